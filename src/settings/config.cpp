#include "settings/config.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/address.hpp"
#include "base/file_io.hpp"
#include "settings/json_reader.hpp"
#include "settings/json_string.hpp"

namespace settings {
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

// Most copies of unreadable settings files KeepAside keeps beside each other.
constexpr int kKeptCopies = 1000;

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

namespace {

// How a fault names what a member holds.
std::string_view KindName(JsonMember::Kind kind) {
  switch (kind) {
    case JsonMember::Kind::kString:
      return "a text";
    case JsonMember::Kind::kBool:
      return "true or false";
    case JsonMember::Kind::kNumber:
      return "a number";
    case JsonMember::Kind::kNull:
      return "null";
    case JsonMember::Kind::kObject:
      return "an object";
    case JsonMember::Kind::kArray:
      return "an array";
  }
  return "a value";
}

std::string_view FieldName(Field field) {
  for (const auto& [name, f] : kFields) {
    if (f == field) return name;
  }
  return {};
}

}  // namespace

ReadSettings ReadConfig(std::string_view bytes) {
  ReadSettings read;
  base::Result<std::vector<JsonMember>> members = ReadJsonObject(bytes);
  if (!members) {
    read.fault = members.error().Text();
    return read;
  }
  Config& config = read.config;
  for (const JsonMember& member : *members) {
    const std::optional<Field> field = MatchField(member.key);
    if (!field || member.kind == JsonMember::Kind::kNull) continue;
    const JsonMember::Kind wanted =
        *field == Field::kLogMessages ? JsonMember::Kind::kBool : JsonMember::Kind::kString;
    if (member.kind != wanted && !read.fault) {
      std::string& fault = read.fault.emplace("\"");
      fault += FieldName(*field);
      fault += "\" is ";
      fault += KindName(member.kind);
      fault += ", not ";
      fault += KindName(wanted);
    }
    switch (member.kind) {
      case JsonMember::Kind::kString:
        if (std::string* text = TextField(config, *field)) *text = member.text;
        break;
      case JsonMember::Kind::kBool:
        if (*field == Field::kLogMessages) config.log_messages = member.flag;
        break;
      case JsonMember::Kind::kNumber:
        // A number as a field's value ends the reading: later members are not read.
        return read;
      case JsonMember::Kind::kNull:
      case JsonMember::Kind::kObject:
      case JsonMember::Kind::kArray:
        break;  // the field stays as it was
    }
  }
  return read;
}

Config DecodeConfig(std::string_view bytes) { return ReadConfig(bytes).config; }

LoadedConfig LoadConfig(const std::string& path, const std::string& default_calls_folder) {
  LoadedConfig loaded;
  base::Result<std::string> bytes = base::ReadWholeFile(path);
  if (bytes) {
    ReadSettings read = ReadConfig(*bytes);
    loaded.config = std::move(read.config);
    if (read.fault) {
      loaded.unreadable =
          base::Error(base::ErrorKind::kRead, path, 0, path + ": " + std::move(*read.fault));
    }
  } else if (!base::IsMissing(bytes.error())) {
    loaded.unreadable = bytes.error();
  }
  if (loaded.config.calls_folder.empty()) loaded.config.calls_folder = default_calls_folder;
  return loaded;
}

base::Result<std::string> KeepAside(const std::string& path) {
  base::Result<std::string> bytes = base::ReadWholeFile(path);
  if (!bytes) {
    if (base::IsMissing(bytes.error())) return std::string();
    return std::unexpected(bytes.error());
  }
  const std::string first = path + ".damaged";
  base::Result<base::PendingFile> copy =
      base::PendingFile::Create(path + ".", base::FileMode::kOwnerOnly, first);
  if (!copy) return std::unexpected(copy.error());
  if (auto written = copy->WriteAndClose(*bytes); !written) return std::unexpected(written.error());
  for (int n = 1; n <= kKeptCopies; ++n) {
    const std::string name = n == 1 ? first : first + "." + std::to_string(n);
    base::Result<bool> moved = copy->MoveToNew(name);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return name;
    // Taken: by this very content (kept by an earlier start), or by another copy to keep.
    if (base::Result<std::string> there = base::ReadWholeFile(name); there && *there == *bytes) {
      return name;
    }
  }
  return std::unexpected(base::Error(
      base::ErrorKind::kRename, first, 0,
      "rename " + first + ": every name up to ." + std::to_string(kKeptCopies) + " is taken"));
}

base::Status Config::Save(const std::string& path, base::Console& console) const {
  // The file must be writable where it is (a read-only settings file is not replaced), and
  // the temporary file must be creatable beside it; either failure is the open error. A
  // settings file that is a link stays one: the file it leads to is the one replaced.
  std::string file;
  auto pending = [&]() -> base::Result<base::PendingFile> {
    base::Result<std::string> target = base::LinkTarget(path);
    if (!target) return std::unexpected(target.error());
    file = std::move(*target);
    if (auto folder = base::CreateParentFolders(file); !folder)
      return std::unexpected(folder.error());
    if (auto writable = base::CheckWritable(file); !writable)
      return std::unexpected(writable.error());
    return base::PendingFile::Create(file + ".", base::FileMode::kOwnerOnly, file);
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

}  // namespace settings
