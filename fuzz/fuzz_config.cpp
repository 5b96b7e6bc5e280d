// libFuzzer target for the settings reader and writer: no input may crash the reader or make
// it hang, and what it reads must survive a save and a reload unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The input as a settings file.
  const settings::Config decoded = settings::DecodeConfig(bytes);
  // Every text read is valid UTF-8, so writing and reading it again gives it back exactly.
  if (settings::DecodeConfig(settings::EncodeConfig(decoded)) != decoded) std::abort();
  (void)decoded.IP();
  (void)decoded.Port();

  // The input as the text of fields: the writer must always produce a file the reader takes
  // whole, and a second round must change nothing.
  settings::Config raw;
  raw.login = std::string(bytes);
  raw.address = std::string(bytes);
  raw.log_messages = true;
  const settings::Config back = settings::DecodeConfig(settings::EncodeConfig(raw));
  if (!back.log_messages || back.login != back.address || back.password != "") std::abort();
  if (back.login.empty() != raw.login.empty()) std::abort();
  if (settings::DecodeConfig(settings::EncodeConfig(back)) != back) std::abort();
  (void)raw.IP();
  (void)raw.Port();
  return 0;
}
