#include "settings/json_reader.hpp"

#include <cstddef>
#include <cstdint>

// Boost.JSON is compiled here, in this file only.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include "settings/lone_surrogates.hpp"
#include "settings/utf8.hpp"

namespace settings {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// SAX handler that collects the members of a top-level object. They reach the caller only
// when the parser reports one complete, well-formed value.
class MemberHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (depth_ == 0) top_is_object_ = true;
    if (IsMemberValue()) Add(JsonMember::Kind::kObject);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    if (depth_ == 0) top_ = "a JSON array";
    if (IsMemberValue()) Add(JsonMember::Kind::kArray);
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
      key_ = SanitizeUtf8(buf_);
      buf_.clear();
    }
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (IsMemberValue()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (depth_ == 0) top_ = "a JSON string";
    if (IsMemberValue()) {
      buf_.append(s.data(), s.size());
      Add(JsonMember::Kind::kString).text = SanitizeUtf8(buf_);
      buf_.clear();
    }
    return true;
  }

  bool on_bool(bool b, error_code&) {
    if (depth_ == 0) top_ = b ? "true" : "false";
    if (IsMemberValue()) Add(JsonMember::Kind::kBool).flag = b;
    return true;
  }
  bool on_null(error_code&) {
    if (depth_ == 0) top_ = "null";
    if (IsMemberValue()) Add(JsonMember::Kind::kNull);
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return OnNumber(); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return OnNumber(); }
  bool on_double(double, string_view, error_code&) { return OnNumber(); }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool TopIsObject() const { return top_is_object_; }
  // What the top-level value is when it is not an object: "a JSON array", "null", ...
  const char* Top() const { return top_; }
  std::vector<JsonMember>& Members() { return members_; }

 private:
  // A value directly under the top-level object (keys exist at depth 1 only there).
  bool IsMemberValue() const { return top_is_object_ && depth_ == 1; }
  JsonMember& Add(JsonMember::Kind kind) {
    JsonMember& member = members_.emplace_back();
    member.key = key_;
    member.kind = kind;
    return member;
  }
  bool OnNumber() {
    if (depth_ == 0) top_ = "a JSON number";
    if (IsMemberValue()) Add(JsonMember::Kind::kNumber);
    return true;
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  const char* top_ = "nothing";
  std::string key_;  // the key of the current top-level member
  std::string buf_;  // parts of the current key or string
  std::vector<JsonMember> members_;
};

// Nesting deeper than this is not a settings file: such input reads nothing.
constexpr std::size_t kMaxDepth = 1000;

}  // namespace

base::Result<std::vector<JsonMember>> ReadJsonObject(std::string_view bytes) {
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail("the file is empty");
  }
  // Not JSON: said by name, since a text editor may add one unseen.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return base::Fail("the file begins with a byte-order mark");
  std::string mended;
  const std::string_view input = MendLoneSurrogates(bytes, mended);

  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // invalid bytes reach SanitizeUtf8 and become U+FFFD
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<MemberHandler> parser(options);
  error_code ec;
  // With more=false the parser stops after the first complete value; what follows is ignored.
  const std::size_t read = parser.write_some(false, input.data(), input.size(), ec);
  if (ec || !parser.done()) {
    return base::Fail("the file is not well-formed JSON (" + ec.message() + " at byte " +
                      std::to_string(read + 1) + ")");
  }
  if (!parser.handler().TopIsObject()) {
    return base::Fail(std::string("the file holds ") + parser.handler().Top() + ", not an object");
  }
  return std::move(parser.handler().Members());
}

}  // namespace settings
