/*
 * Parses channel names into a Local half or a device, and ranks a channel's known numbers to
 * choose the one a call record shows; no channel is changed here.
 */
#include "calls/tracker_records.hpp"

#include <algorithm>

namespace calls {

int LocalHalf(std::string_view name, std::string_view& base) {
  // Nine characters is the shortest fit: "Local/", one character of name, then ";1". On 0, `base`
  // stays untouched.
  if (!name.starts_with("Local/") || name.size() < 9) return 0;
  const char sep = name[name.size() - 2];
  const char half = name.back();
  if ((sep != ';' && sep != ',') || (half != '1' && half != '2')) return 0;
  base = name.substr(0, name.size() - 2);
  return half - '0';
}

std::string_view DeviceOf(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view rest = name.substr(slash + 1);
  // The last dash is cut, so a device may hold dashes itself: "SIP/front-desk-0000003c" gives
  // "front-desk".
  const std::size_t dash = rest.rfind('-');
  if (dash != std::string_view::npos) rest = rest.substr(0, dash);
  return rest;
}

bool NumberedDevice(std::string_view name) {
  const std::string_view tech = name.substr(0, name.find('/'));
  if (tech != "SIP" && tech != "IAX2" && tech != "PJSIP" && tech != "SCCP") return false;
  std::string_view digits = DeviceOf(name);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string PartyNumber(const Channel& ch) {
  // A number learned only later does not displace the phone's own.
  if (!ch.made_with_number && ch.numbered_device) return ch.device;
  if (!ch.number.empty()) return ch.number;
  if (!ch.device.empty()) return ch.device;
  return ch.link_number;
}

std::string CallerNumber(const Channel& ch) {
  if (!ch.callee && !ch.link_number.empty()) return ch.link_number;
  // A callee can still get its link number here, when nothing else is known.
  return PartyNumber(ch);
}

}  // namespace calls
