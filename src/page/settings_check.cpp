/*
 * Turns the typed fields into one address to dial and one folder, or into a list of refusals.
 * CheckSettings trims first, then takes a port out of the IP field, then judges what is left,
 * because the later checks read the ip and port settled before them. Refusals are gathered instead
 * of returned at the first, so one submit can name several fields.
 */
#include "page/settings_check.hpp"

#include <cctype>

#include "base/address.hpp"
#include "base/text.hpp"

namespace page {

namespace {

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Compared by character, so a sign, a decimal point or an inner blank makes the text no
    // number: "-1" and "50 38" both fail.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Why `port` is no port, or "" when it is one.
std::string PortProblem(std::string_view port) {
  if (!IsDigits(port)) {
    return "\"" + std::string(port) +
           "\" is not a number: enter the port of the manager "
           "interface, from 1 to 65535 (usually 5038).";
  }
  std::size_t at = port.find_first_not_of('0');
  const std::string_view significant = at == std::string_view::npos ? "0" : port.substr(at);
  // Leading zeros are already dropped, so "0005038" is judged as 5038. The length test must come
  // first: std::stoul throws on a number too large for it, and here it sees five digits at most.
  if (significant.size() > 5 || std::stoul(std::string(significant)) > 65535 ||
      significant == "0") {
    return std::string(port) + " is no port: a port is a number from 1 to 65535 (usually 5038).";
  }
  return {};
}

}  // namespace

bool IsWholePath(std::string_view path, char separator) {
  if (separator != '\\') return path.starts_with('/');
  const auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  // The separator after the colon is required, since "C:Calls" depends on the drive's working
  // folder. The cast matters because std::isalpha is undefined for negative char values.
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      is_sep(path[2])) {
    return true;
  }
  return path.size() >= 3 && is_sep(path[0]) && is_sep(path[1]) && !is_sep(path[2]);
}

CheckedSettings CheckSettings(std::string_view ip_field, std::string_view port_field,
                              std::string_view calls_folder, char separator) {
  CheckedSettings checked;
  std::string ip(base::TrimBlanks(ip_field));
  std::string port(base::TrimBlanks(port_field));
  checked.calls_folder = std::string(base::TrimBlanks(calls_folder));

  // "host:port" or "[v6]:port" typed into the IP field; a bare IPv6 literal ("::1", more than
  // one colon and no brackets) stays an address.
  const base::HostPort parts = base::ParseHostPort(ip);
  // Two different colon positions mean more than one colon: "::1" has them at 0 and 1, "pbx:5038"
  // has one position only.
  const bool bare_v6 = !ip.starts_with('[') && ip.find(':') != ip.rfind(':');
  if (!ip.empty() && !parts.missing_port && !bare_v6 && parts.WellFormed()) {
    if (!port.empty() && port != parts.port) {
      checked.problems.push_back(
          {"ip", "holds the port " + parts.port + ", and the Port field says " + port +
                     ": enter the address alone here, and the port in the Port field."});
    } else {
      port = parts.port;
    }
    // Done after a port conflict too, so the checks below judge the host alone.
    ip = parts.host;
  } else if (ip.starts_with('[') && ip.ends_with(']')) {
    ip = ip.substr(1, ip.size() - 2);
  }

  if (ip.empty() && port.empty()) {
    checked.address = ":";  // no exchange: nothing is dialled
  } else if (ip.empty()) {
    checked.problems.push_back({"ip",
                                "is empty: enter the exchange's IP address (such as "
                                "192.168.1.10) or its name."});
  } else if (ip.find_first_of(" \t/\\[]") != std::string::npos) {
    checked.problems.push_back({"ip", "\"" + ip +
                                          "\" is not an address: enter the exchange's IP "
                                          "address (such as 192.168.1.10) or its name."});
  }
  if (port.empty() && !ip.empty()) port = std::string(kDefaultManagerPort);
  if (!port.empty()) {
    if (std::string why = PortProblem(port); !why.empty()) {
      checked.problems.push_back({"port", std::move(why)});
    }
  }
  if (checked.calls_folder.empty()) {
    checked.problems.push_back(
        {"callsFolder", "is empty: enter the folder where the call files go, as a whole path."});
  } else if (!IsWholePath(checked.calls_folder, separator)) {
    checked.problems.push_back(
        {"callsFolder", "\"" + checked.calls_folder + "\" is not a whole path: enter it from " +
                            (separator == '\\' ? "its drive (such as C:\\Calls)."
                                               : "the root (such as /home/you/Calls).")});
  }
  // An address already set is the ":" of two empty fields and must stay as it is.
  if (checked.problems.empty() && checked.address.empty()) {
    checked.address = base::JoinHostPort(ip, port);
  }
  return checked;
}

}  // namespace page
