#include "store/config.hpp"

#include <array>
#include <cstdint>
#include <optional>

// The reader uses Boost.JSON's SAX parser; the library is compiled here, in this file only.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include "store/file_io.hpp"

namespace store {
namespace {

// ---- UTF-8 -------------------------------------------------------------------------------

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not
// begin one (a stray continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF, or a sequence cut short).
std::size_t ValidSequenceLength(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = ValidSequenceLength(s);
    if (n == 0) {
      out += kReplacementChar;
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

// ---- writing -----------------------------------------------------------------------------

// The writer is ours rather than a library's: its escaping is specific to this file (HTML
// characters and U+2028/U+2029 as \u escapes, invalid UTF-8 as \ufffd).
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const std::size_t n = ValidSequenceLength(s);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        (static_cast<unsigned char>(s[2]) & 0xFE) == 0xA8) {
      out += "\\u202";
      out += static_cast<unsigned char>(s[2]) == 0xA8 ? '8' : '9';
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

// ---- reading -----------------------------------------------------------------------------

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

using boost::json::error_code;
using boost::json::string_view;

// SAX handler that fills a Config from the members of a top-level object. Values reach the
// caller only when the parser reports one complete, well-formed value.
class ConfigHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (depth_ == 0) top_is_object_ = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) {
      buf_.append(s.data(), s.size());
      member_ = MatchField(SanitizeUtf8(buf_));
      buf_.clear();
    }
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (IsMemberValue()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (IsMemberValue()) {
      buf_.append(s.data(), s.size());
      if (std::string* text = TextField(config_, *member_); text != nullptr && !stopped_) {
        *text = SanitizeUtf8(buf_);
      }
      buf_.clear();
    }
    return true;
  }

  bool on_bool(bool b, error_code&) {
    if (IsMemberValue() && *member_ == Field::kLogMessages && !stopped_) config_.log_messages = b;
    return true;
  }
  bool on_null(error_code&) { return true; }

  // A number as a field's value ends the reading: later members are not read.
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return OnNumber(); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return OnNumber(); }
  bool on_double(double, string_view, error_code&) { return OnNumber(); }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool TopIsObject() const { return top_is_object_; }
  Config& Result() { return config_; }

 private:
  bool IsMemberValue() const { return top_is_object_ && depth_ == 1 && member_.has_value(); }
  bool OnNumber() {
    if (IsMemberValue()) stopped_ = true;
    return true;
  }

  Config config_;
  int depth_ = 0;
  bool top_is_object_ = false;
  bool stopped_ = false;
  std::optional<Field> member_;  // the field of the current top-level member, if any
  std::string buf_;              // parts of the current key or string
};

// Nesting deeper than this is not a settings file: such input reads nothing.
constexpr std::size_t kMaxDepth = 1000;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at the start of `s`, if there is one.
std::optional<unsigned> UnicodeEscape(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int h = HexValue(s[i]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return v;
}

// Boost 1.81's parser rejects a \u escape of a surrogate that is not half of a pair, which
// the JSON grammar allows and an ordinary decoder reads as U+FFFD. Such escapes are rewritten
// to "\ufffd" (same length) before parsing. Only text inside strings is touched; where the
// text is not valid JSON the parser fails at that point, whatever was rewritten after it.
std::string_view MendLoneSurrogates(std::string_view in, std::string& storage) {
  bool in_string = false;
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const std::optional<unsigned> unit = UnicodeEscape(in.substr(i));
    if (!unit) {
      i += 2;  // a two-character escape (or a syntax error the parser reports)
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::optional<unsigned> next = UnicodeEscape(in.substr(i + 6));
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 12;  // a pair
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      i += 6;
      continue;
    }
    if (storage.empty()) storage.assign(in);
    storage.replace(i + 2, 4, "fffd");
    in = storage;
    i += 6;
  }
  return in;
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits an address at its last colon; a host in brackets is an IPv6 literal. Malformed
// addresses give empty parts as described case by case.
HostPort SplitAddress(std::string_view address) {
  constexpr auto kNpos = std::string_view::npos;
  const std::size_t colon = address.rfind(':');
  if (colon == kNpos) return {};
  std::string_view host;
  bool port_allowed;
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == kNpos || end + 1 == address.size() || end + 1 != colon) return {};
    host = address.substr(1, end - 1);
    port_allowed = address.find('[', 1) == kNpos && address.find(']', end + 1) == kNpos;
  } else {
    host = address.substr(0, colon);
    port_allowed = host.find_first_of(":%") == kNpos && address.find_first_of("[]") == kNpos;
  }
  HostPort parts{std::string(host), {}};
  if (port_allowed) parts.port = std::string(address.substr(colon + 1));
  return parts;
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
    AppendQuoted(out, *value);
    out += ',';
  }
  out += "\"LogMessages\":";
  out += config.log_messages ? "true" : "false";
  out += "}\n";
  return out;
}

Config DecodeConfig(std::string_view bytes) {
  std::string mended;
  const std::string_view input = MendLoneSurrogates(bytes, mended);

  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD, as the reader promises
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<ConfigHandler> parser(options);
  error_code ec;
  // With more=false the parser stops after the first complete value; what follows is ignored.
  parser.write_some(false, input.data(), input.size(), ec);
  if (ec || !parser.done() || !parser.handler().TopIsObject()) return Config{};
  return std::move(parser.handler().Result());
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

std::string Config::IP() const { return SplitAddress(address).host; }

std::string Config::Port() const { return SplitAddress(address).port; }

}  // namespace store
