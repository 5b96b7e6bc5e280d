#include "store/config.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/address.hpp"
#include "store/file_io.hpp"
#include "store/json_reader.hpp"
#include "store/json_string.hpp"

namespace store {
namespace {

enum class Field {
  kLogin,
  kPassword,
  kAddress,
  kOutputFile,
  kListenPort,
  kCallsFolder,
  kLogMessages
};

constexpr std::array<std::pair<std::string_view, Field>, 7> kFields{{
    {"Login", Field::kLogin},
    {"Password", Field::kPassword},
    {"Address", Field::kAddress},
    {"OutputFile", Field::kOutputFile},
    {"ListenPort", Field::kListenPort},
    {"CallsFolder", Field::kCallsFolder},
    {"LogMessages", Field::kLogMessages},
}};

// Whether `key` (valid UTF-8) equals the ASCII `name` under Unicode simple case folding.
// Besides the ASCII letters, exactly two characters fold onto ASCII ones: U+017F LATIN SMALL
// LETTER LONG S onto "s" and U+212A KELVIN SIGN onto "k"; every other non-ASCII character
// folds onto a non-ASCII one and so never matches an ASCII name.
bool FoldEquals(std::string_view key, std::string_view name) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  std::size_t i = 0;
  for (const char want : name) {
    if (i >= key.size()) return false;
    char got;
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      got = key[i];
      i += 1;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      got = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      got = 'k';
      i += 3;
    } else {
      return false;
    }
    if (lower(got) != lower(want)) return false;
  }
  return i == key.size();
}

std::optional<Field> MatchField(std::string_view key) {
  for (const auto& [name, field] : kFields) {
    if (key == name) return field;
  }
  for (const auto& [name, field] : kFields) {
    if (FoldEquals(key, name)) return field;
  }
  return std::nullopt;
}

std::string* TextField(Config& config, Field field) {
  switch (field) {
    case Field::kLogin:
      return &config.login;
    case Field::kPassword:
      return &config.password;
    case Field::kAddress:
      return &config.address;
    case Field::kOutputFile:
      return &config.output_file;
    case Field::kListenPort:
      return &config.listen_port;
    case Field::kCallsFolder:
      return &config.calls_folder;
    case Field::kLogMessages:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

std::string EncodeConfig(const Config& config) {
  std::string out = "{";
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"Login", &config.login},
      {"Password", &config.password},
      {"Address", &config.address},
      {"OutputFile", &config.output_file},
      {"ListenPort", &config.listen_port},
      {"CallsFolder", &config.calls_folder},
  };
  for (const auto& [name, value] : texts) {
    out += '"';
    out += name;
    out += "\":";
    AppendJsonString(out, *value);
    out += ',';
  }
  out += "\"LogMessages\":";
  out += config.log_messages ? "true" : "false";
  out += "}\n";
  return out;
}

Config DecodeConfig(std::string_view bytes) {
  Config config;
  const std::optional<std::vector<JsonMember>> members = ReadJsonObject(bytes);
  if (!members) return config;
  for (const JsonMember& member : *members) {
    const std::optional<Field> field = MatchField(member.key);
    if (!field) continue;
    switch (member.kind) {
      case JsonMember::Kind::kString:
        if (std::string* text = TextField(config, *field)) *text = member.text;
        break;
      case JsonMember::Kind::kBool:
        if (*field == Field::kLogMessages) config.log_messages = member.flag;
        break;
      case JsonMember::Kind::kNumber:
        // A number as a field's value ends the reading: later members are not read.
        return config;
    }
  }
  return config;
}

Config LoadConfig(const std::string& path, const std::string& default_calls_folder) {
  Config config;
  if (auto bytes = ReadWholeFile(path)) config = DecodeConfig(*bytes);
  if (config.calls_folder.empty()) config.calls_folder = default_calls_folder;
  return config;
}

base::Status Config::Save(const std::string& path, base::Console& console) const {
  // The file must be writable where it is (a read-only settings file is not replaced), and
  // the temporary file must be creatable beside it; either failure is the open error. A
  // settings file that is a link stays one: the file it leads to is the one replaced.
  std::string file;
  auto pending = [&]() -> base::Result<PendingFile> {
    base::Result<std::string> target = LinkTarget(path);
    if (!target) return std::unexpected(target.error());
    file = std::move(*target);
    if (auto folder = CreateParentFolders(file); !folder) return std::unexpected(folder.error());
    if (auto writable = CheckWritable(file); !writable) return std::unexpected(writable.error());
    return PendingFile::Create(file + ".", FileMode::kOwnerOnly, file);
  }();
  if (!pending) {
    console.Line("Error Saving: " + pending.error().Text());
    return std::unexpected(pending.error());
  }
  console.Line("Saving");
  base::Status saved = pending->WriteAndClose(EncodeConfig(*this));
  if (saved) saved = pending->ReplaceTo(file);
  // Said as an open failure is: otherwise only the page would know the file was not replaced.
  if (!saved) console.Line("Error Saving: " + saved.error().Text());
  return saved;
}

// A host whose brackets are misplaced, like an address without a colon, has no parts; any other
// flaw leaves the host and takes the port.
std::string Config::IP() const {
  const base::HostPort parts = base::ParseHostPort(address);
  return parts.missing_port || parts.misplaced_bracket ? std::string() : parts.host;
}

std::string Config::Port() const {
  const base::HostPort parts = base::ParseHostPort(address);
  return parts.WellFormed() ? parts.port : std::string();
}

}  // namespace store
