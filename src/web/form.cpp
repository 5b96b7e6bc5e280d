/*
 * Collects the fields of an HTTP request into one ordered list of name and value pairs, from the
 * query string and from a URL-encoded or multipart body. Form::Parse picks the body parser by
 * method and content type, and the order in which it appends the sources decides which one wins,
 * because Value returns the first match. Undecodable URL-encoded pairs are skipped one by one,
 * while a malformed multipart body contributes nothing.
 */
#include "web/form.hpp"

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/src.hpp>  // Boost.URL is compiled here, and only here

#include "base/text.hpp"

namespace web {
namespace {

using base::AsciiLower;
using base::TrimBlanks;

// Turns "a+b%21" into "a b!". A broken escape such as "%G1" gives nullopt.
std::optional<std::string> DecodeFormText(std::string_view text) {
  auto encoded = boost::urls::make_pct_string_view(text);
  if (!encoded) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return encoded->decode(options);
}

// A header value of the form `type/subtype; name=value; name="quoted value"`.
struct MediaType {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  // `name` must be in lower case, as the stored names are. The first match wins; a missing
  // parameter and an empty one both give an empty string.
  std::string Param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return value;
    }
    return {};
  }
};

// Reads a quoted-string starting at text[0] == '"'; advances `text` past it.
std::optional<std::string> ReadQuoted(std::string_view& text) {
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    // A backslash makes the next character literal, so "a\"b" in quotes reads as a"b.
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return out;
    } else {
      out += text[i];
    }
  }
  // No closing quote was found; `text` is left unchanged.
  return std::nullopt;
}

// Quoted values may contain semicolons: form-data; name="a;b" gives the type "form-data" and one
// parameter with the value a;b. An empty type, or a parameter without '=', gives nullopt; a single
// trailing ';' is accepted.
std::optional<MediaType> ParseMediaType(std::string_view text) {
  MediaType result;
  std::size_t semi = text.find(';');
  result.type = AsciiLower(TrimBlanks(text.substr(0, semi)));
  if (result.type.empty()) return std::nullopt;
  text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (!(text = TrimBlanks(text)).empty()) {
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = AsciiLower(TrimBlanks(text.substr(0, eq)));
    text = TrimBlanks(text.substr(eq + 1));
    std::string value;
    if (!text.empty() && text.front() == '"') {
      auto quoted = ReadQuoted(text);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
      text = TrimBlanks(text);
      if (!text.empty() && text.front() != ';') return std::nullopt;
    } else {
      std::size_t end = text.find(';');
      value = std::string(TrimBlanks(text.substr(0, end)));
      // Keeps the ';' in front, as the quoted branch does, so that the shared step below can
      // remove it.
      text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    if (!text.empty()) text.remove_prefix(1);  // the ';'
    result.params.emplace_back(std::move(name), std::move(value));
  }
  return result;
}

bool HasFormBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

// "a=1&&b&c=%zz" gives (a, 1) and (b, empty): the empty piece and the undecodable pair are
// skipped. The split is at the first '=', so "x=1=2" has the value "1=2". Splitting comes before
// decoding, so an escaped '&' or '=' stays part of its text.
FormPairs ParseUrlEncoded(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto decoded_name = DecodeFormText(name);
    auto decoded_value = DecodeFormText(value);
    if (!decoded_name || !decoded_value) continue;
    pairs.emplace_back(std::move(*decoded_name), std::move(*decoded_value));
  }
  return pairs;
}

// Multipart bodies are split here by hand: none of the kept libraries (Asio, Beast, URL)
// parses multipart/form-data. Only what a form post needs is read: each part's
// Content-Disposition name, and whether the part is a file.
std::optional<FormPairs> ParseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  const std::string dash = "--" + std::string(boundary);
  // The line break before a delimiter belongs to it, not to the content of the part.
  const std::string delimiter = "\r\n" + dash;

  // The first delimiter starts the body or follows a preamble's CRLF.
  std::size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += delimiter.size();
  }

  FormPairs pairs;
  for (;;) {
    std::string_view rest = body.substr(pos);
    // Anything after the closing delimiter is ignored.
    if (rest.starts_with("--")) return pairs;  // the closing delimiter
    // Blanks may follow a delimiter before its line end.
    std::size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos || !TrimBlanks(rest.substr(0, line_end)).empty()) {
      return std::nullopt;
    }
    rest.remove_prefix(line_end + 2);

    std::size_t next = rest.find(delimiter);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view part = rest.substr(0, next);
    // Turns the position within `rest` back into one within `body`. With a body of 100 bytes, a
    // rest of 60, next at 20 and a delimiter of 8, pos is 40 + 20 + 8 = 68.
    pos = (body.size() - rest.size()) + next + delimiter.size();

    std::size_t headers_end;
    // A part that starts with the blank line has no headers; without a disposition it is skipped
    // below.
    if (part.starts_with("\r\n")) {
      headers_end = 0;
    } else {
      headers_end = part.find("\r\n\r\n");
      if (headers_end == std::string_view::npos) return std::nullopt;
      // Keeps the last header's CRLF, so each header line ends in one and the search in the loop
      // below always succeeds. For "A: b", a blank line and "xy", the match is at 4, the headers
      // take 6 bytes and the content starts at 8.
      headers_end += 2;
    }
    std::string_view headers = part.substr(0, headers_end);
    std::string_view content = part.substr(headers_end + 2);

    std::optional<MediaType> disposition;
    while (!headers.empty()) {
      std::size_t end = headers.find("\r\n");
      std::string_view line = headers.substr(0, end);
      headers.remove_prefix(end + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      if (AsciiLower(TrimBlanks(line.substr(0, colon))) == "content-disposition") {
        // Content-Disposition has the same shape as a media type, with "form-data" in the place of
        // the type.
        disposition = ParseMediaType(line.substr(colon + 1));
        if (!disposition) return std::nullopt;
      }
    }
    if (!disposition || disposition->type != "form-data") continue;
    // The parameter's presence alone marks a file, even when its value is empty.
    bool is_file = std::ranges::any_of(disposition->params,
                                       [](const auto& param) { return param.first == "filename"; });
    std::string name = disposition->Param("name");
    if (is_file || name.empty()) continue;
    pairs.emplace_back(std::move(name), std::string(content));
  }
}

Form Form::Parse(const HttpRequest& request) {
  Form form;
  std::string_view target = request.target;
  std::size_t question = target.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  // Drops a fragment; without '#' the whole query is kept.
  query = query.substr(0, query.find('#'));

  std::optional<MediaType> media;
  if (HasFormBody(request.method)) {
    if (const std::string* type = request.Header("content-type")) media = ParseMediaType(*type);
  }
  if (media && media->type == "application/x-www-form-urlencoded") {
    // Added before the query, so a body field wins over a query field of the same name.
    form.pairs_ = ParseUrlEncoded(request.body);
  }
  for (auto& pair : ParseUrlEncoded(query)) form.pairs_.push_back(std::move(pair));
  if (media && media->type == "multipart/form-data") {
    // Added after the query, so here the query's value wins. If the body cannot be parsed, the
    // query's pairs remain.
    if (auto fields = ParseMultipart(request.body, media->Param("boundary"))) {
      for (auto& pair : *fields) form.pairs_.push_back(std::move(pair));
    }
  }
  return form;
}

// Gives an empty string for a missing field as well as for an empty one; Has tells them apart.
std::string Form::Value(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return value;
  }
  return {};
}

bool Form::Has(std::string_view name) const {
  return std::ranges::any_of(pairs_, [&](const auto& pair) { return pair.first == name; });
}

}  // namespace web
