// The configuration page and its request handler.
#include "web/page.hpp"

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/src.hpp>  // Boost.URL is compiled here, and only here
#include <cstdint>
#include <exception>
#include <iostream>
#include <random>

#include "base/text.hpp"
#include "web/today_view.hpp"

namespace web {

using store::Config;

namespace {

using base::AsciiLower;
using base::TrimBlanks;

// Turns one name or value of a form into plain text: `+` becomes a blank and `%21` becomes `!`, so
// `a+b%21` gives `a b!`. A broken escape such as `%4` gives nullopt, on which ParseUrlEncoded
// drops that pair.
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

  // The comparison is exact and the stored names are in lower case, so `name` must be given in
  // lower case too. The first match wins. A missing parameter and an empty one both give "", which
  // the callers treat alike.
  std::string Param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return value;
    }
    return {};
  }
};

// Reads a quoted-string starting at text[0] == '"'; advances `text` past it.
std::optional<std::string> ReadQuoted(std::string_view& text) {
  // From `"a\"b"; x` this returns `a"b` and leaves `text` at `; x`. The backslash is dropped and
  // the character after it is taken as it stands, so an escaped quote does not end the string.
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return out;
    } else {
      out += text[i];
    }
  }
  // No closing quote was found. `text` is left where it was, and ParseMediaType gives up on the
  // whole header value.
  return std::nullopt;
}

// Splits off the type, then takes one parameter per round of the loop. `Form-Data; name="a;b"`
// gives the type `form-data` and the parameter `name` = `a;b`. Any malformed parameter makes the
// whole value nullopt rather than a partial result.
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
    // A quoted value has to be read character by character, as it may hold a `;` that does not end
    // the parameter. The unquoted branch can simply cut at the next `;`.
    if (!text.empty() && text.front() == '"') {
      auto quoted = ReadQuoted(text);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
      text = TrimBlanks(text);
      // After the closing quote only the end or a `;` may follow. This check is what lets the
      // shared step below drop one character without looking at it.
      if (!text.empty() && text.front() != ';') return std::nullopt;
    } else {
      std::size_t end = text.find(';');
      value = std::string(TrimBlanks(text.substr(0, end)));
      text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    if (!text.empty()) text.remove_prefix(1);  // the ';'
    result.params.emplace_back(std::move(name), std::move(value));
  }
  return result;
}

// The body is read as a form for these methods only. For a GET or HEAD, Form::Parse sees nothing
// but the query string.
bool HasFormBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

constexpr std::string_view kPasswordPlaceholder = "kept when left empty";

// Appends one table row with a text field. Only `value` is escaped; `id` and `label` go in as they
// are, so pass fixed strings there. `id` also becomes the field's name, under which ServePage
// looks it up in the submitted form.
void AppendInput(std::string& page, std::string_view id, std::string_view label,
                 std::string_view value) {
  page += "<tr><th><label for=\"";
  page += id;
  page += "\">";
  page += label;
  page += "</label></th><td><input id=\"";
  page += id;
  page += "\" name=\"";
  page += id;
  page += "\" value=\"";
  page += EscapeHtml(value);
  page += "\"></td></tr>\n";
}

// "PORT" of "127.0.0.1:PORT".
std::string_view PortOf(std::string_view address) {
  // The last colon is the one that counts, so `[::1]:8080` gives `8080` as well. An address
  // without a colon gives an empty port, and IsOwnHost then refuses every host.
  std::size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
}

// Host names under which the page may be requested: anything else may be a foreign name
// pointed at 127.0.0.1 (DNS rebinding) and must not read or change the settings.
bool IsOwnHost(std::string_view host, std::string_view port) {
  // Without this check an empty port would make `localhost:` an accepted host.
  if (port.empty()) return false;
  std::string lower = AsciiLower(host);
  return lower == "127.0.0.1:" + std::string(port) || lower == "localhost:" + std::string(port);
}

// A submit must come from the page itself, not from a foreign site's form or image.
bool IsSameSite(const HttpRequest& request, std::string_view host) {
  // A header that is absent is not held against the request, since not every client sends these
  // two; one that is present has to match. For a submit ServePage asks for the page's token as
  // well.
  if (const std::string* origin = request.Header("origin")) {
    if (AsciiLower(*origin) != "http://" + AsciiLower(host)) return false;
  }
  if (const std::string* site = request.Header("sec-fetch-site")) {
    std::string lower = AsciiLower(*site);
    // Browsers send `none` when the user opened the address directly, for example by typing it, so
    // no other site is involved.
    if (lower != "same-origin" && lower != "none") return false;
  }
  return true;
}

// Appends without looking for earlier entries, so call it once per response. Every response built
// in this file gets its headers here.
void AddPageHeaders(HttpResponse& response, std::string_view content_type) {
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.headers.emplace_back("X-Frame-Options", "DENY");
  // Scripts only from the page's own address (/status.js), which may fetch /status.json.
  response.headers.emplace_back("Content-Security-Policy",
                                "frame-ancestors 'none'; script-src 'self'; connect-src 'self'");
  response.headers.emplace_back("Cache-Control", "no-store");
}

HttpResponse Forbidden() {
  HttpResponse response;
  response.status = 403;
  AddPageHeaders(response, "text/plain; charset=utf-8");
  response.body = "Forbidden\n";
  return response;
}

// The fields every submit of the page's form carries. The box (logMessages) is not among
// them: a browser leaves an unticked box out.
constexpr std::string_view kRequiredFields[] = {"ip", "port", "login", "password", "callsFolder"};

// 400 naming the fields a submit lacks: saving it would store them empty.
HttpResponse MissingFields(const std::vector<std::string_view>& missing) {
  HttpResponse response;
  response.status = 400;
  AddPageHeaders(response, "text/plain; charset=utf-8");
  response.body = "Not saved: the submitted form lacks ";
  // For `ip` and `port` missing the text reads: lacks "ip", "port". The names come from
  // kRequiredFields and not from the request.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) response.body += ", ";
    response.body += "\"" + std::string(missing[i]) + "\"";
  }
  response.body += ". Nothing was changed; reload the page and submit it again.\n";
  return response;
}

// Joins the page's two address fields. A bare IPv6 literal gets its brackets back (the page
// shows it without them), so that an unedited submit keeps a dialable address.
std::string JoinAddress(const std::string& ip, const std::string& port) {
  if (ip.find(':') != std::string::npos && !ip.starts_with('[')) {
    return "[" + ip + "]:" + port;
  }
  return ip + ":" + port;
}

// `why` goes out unescaped, which fits because the body is sent as plain text and not as HTML.
HttpResponse BadRequest(const std::string& why) {
  HttpResponse response;
  response.status = 400;
  AddPageHeaders(response, "text/plain; charset=utf-8");
  response.body = why + "\n";
  return response;
}

// /today, /today.js and /calls.csv; the Host and cross-site rules are already applied.
HttpResponse ServeToday(const HttpRequest& request, std::string_view path,
                        const PageService& service) {
  HttpResponse response;
  if (path == "/today") {
    AddPageHeaders(response, "text/html; charset=utf-8");
    // Calls service.today without a check; ServePage comes here only when it is set.
    response.body = RenderToday(service.today());
  } else if (path == "/today.js") {
    AddPageHeaders(response, "text/javascript; charset=utf-8");
    response.body = kTodayScript;
  } else {
    // The query string alone: a GET or HEAD has no form body.
    const Form query = Form::Parse(request);
    std::optional<int> bounds[2];
    const std::string_view names[2] = {"from", "to"};
    for (int i = 0; i < 2; ++i) {
      // An absent bound stays nullopt and is handed to CallsCsv like that. A bound that is present
      // but empty (`from=`) still goes through ParseDay, because Has looks only for the name.
      if (!query.Has(names[i])) continue;
      base::Result<int> day = ParseDay(query.Value(names[i]));
      if (!day) return BadRequest(std::string(names[i]) + ": " + day.error().Text());
      bounds[i] = *day;
    }
    // Checked only when both bounds are given. Equal days pass, which asks for that single day.
    if (bounds[0] && bounds[1] && *bounds[0] > *bounds[1]) {
      return BadRequest("from: the first day comes after the last (to)");
    }
    AddPageHeaders(response, "text/csv; charset=utf-8");
    std::vector<store::ActivityRecord> records;
    // Without a source of records the answer is still a CSV, made from an empty list.
    if (service.recorded_calls) records = service.recorded_calls();
    response.body = CallsCsv(records, bounds[0], bounds[1]);
  }
  return response;
}

}  // namespace

// Splits at `&`, then each pair at its first `=`. `a=1&&b&c=x=y` gives a=`1`, b=`` and c=`x=y`:
// empty pairs are skipped, and a name without `=` gets an empty value. Order and duplicates are
// kept, which matters because Form::Value takes the first match.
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
    // Decoding comes after the splitting, so an encoded `%26` or `%3D` inside a value is not
    // mistaken for a separator.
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
  // The line break before a boundary belongs to the delimiter and not to the part. That is why a
  // field's value comes out without a trailing CRLF.
  const std::string delimiter = "\r\n" + dash;

  // The first delimiter starts the body or follows a preamble's CRLF.
  std::size_t pos;
  if (body.starts_with(dash)) {
    // From here on `pos` stands just behind a boundary, at the start of each round. What follows
    // there decides between the end (`--`) and another part.
    pos = dash.size();
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += delimiter.size();
  }

  FormPairs pairs;
  for (;;) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return pairs;  // the closing delimiter
    // Blanks may follow a delimiter before its line end.
    std::size_t line_end = rest.find("\r\n");
    // This also catches a longer boundary that merely begins like ours: with the boundary `ab`,
    // the line `--abc` leaves `c` here, and the whole body is refused.
    if (line_end == std::string_view::npos || !TrimBlanks(rest.substr(0, line_end)).empty()) {
      return std::nullopt;
    }
    rest.remove_prefix(line_end + 2);

    std::size_t next = rest.find(delimiter);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view part = rest.substr(0, next);
    // Turns the offset within `rest` back into one within `body`. With a body of 100 bytes and 60
    // left in `rest`, `rest` begins at 40; a delimiter of 8 bytes found at 10 puts `pos` at 58.
    pos = (body.size() - rest.size()) + next + delimiter.size();

    std::size_t headers_end;
    // A part that opens with the blank line has no headers. It needs its own case because the
    // search for a double CRLF would miss that blank line or find a later one in the content.
    if (part.starts_with("\r\n")) {
      headers_end = 0;
    } else {
      headers_end = part.find("\r\n\r\n");
      if (headers_end == std::string_view::npos) return std::nullopt;
      // Keeps the CRLF of the last header line. For `A: b`, a blank line and `v`, the search gives
      // 4, so the headers are 6 bytes and the content starts at 8. The loop below relies on it:
      // every header line ends in CRLF, so its `find` succeeds.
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
        disposition = ParseMediaType(line.substr(colon + 1));
        if (!disposition) return std::nullopt;
      }
    }
    // A part without a usable disposition is passed over, while a malformed header above refuses
    // the whole body.
    if (!disposition || disposition->type != "form-data") continue;
    bool is_file = std::ranges::any_of(disposition->params,
                                       [](const auto& param) { return param.first == "filename"; });
    std::string name = disposition->Param("name");
    // Files are left out, and so are parts without a name, since nothing could ask for them.
    if (is_file || name.empty()) continue;
    pairs.emplace_back(std::move(name), std::string(content));
  }
}

// Collects the pairs in a fixed order: URL-encoded body, query string, multipart body. As Value
// returns the first match, a URL-encoded field wins over one of the same name in the query, while
// the query wins over a multipart field.
Form Form::Parse(const HttpRequest& request) {
  Form form;
  std::string_view target = request.target;
  std::size_t question = target.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  query = query.substr(0, query.find('#'));

  std::optional<MediaType> media;
  if (HasFormBody(request.method)) {
    if (const std::string* type = request.Header("content-type")) media = ParseMediaType(*type);
  }
  if (media && media->type == "application/x-www-form-urlencoded") {
    form.pairs_ = ParseUrlEncoded(request.body);
  }
  for (auto& pair : ParseUrlEncoded(query)) form.pairs_.push_back(std::move(pair));
  if (media && media->type == "multipart/form-data") {
    // A multipart body that cannot be parsed adds no fields at all; the pairs of the query stay.
    if (auto fields = ParseMultipart(request.body, media->Param("boundary"))) {
      for (auto& pair : *fields) form.pairs_.push_back(std::move(pair));
    }
  }
  return form;
}

// Gives "" both for a missing field and for an empty one. Where the difference counts, as for the
// required fields of a submit, ask Has.
std::string Form::Value(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return value;
  }
  return {};
}

bool Form::Has(std::string_view name) const {
  return std::ranges::any_of(pairs_, [&](const auto& pair) { return pair.first == name; });
}

// Eight words of 32 bits make 256 random bits, written as 64 hex digits. Each word is written from
// its lowest four bits up, so 0x1234abcd becomes `dcba4321`; the order has no meaning, as tokens
// are only compared.
std::string NewPageToken() {
  std::random_device source;  // the system's random source (getrandom, RtlGenRandom)
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int word = 0; word < 8; ++word) {
    const std::uint32_t bits = source();
    for (int nibble = 0; nibble < 8; ++nibble) token += kHex[(bits >> (4 * nibble)) & 15];
  }
  return token;
}

bool SameToken(std::string_view posted, std::string_view own) {
  // The length is no secret (every token has the same); the bytes are all compared, so the
  // time taken does not tell how much of a guess was right.
  if (posted.size() != own.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    // A bit once set stays set: `a` against `b` gives 3, and later equal bytes cannot clear it.
    // Two empty strings count as equal, which is why ServePage checks for an empty token first.
    difference |= static_cast<unsigned char>(posted[i] ^ own[i]);
  }
  return difference == 0;
}

// Works for element text and for quoted attribute values, hence both kinds of quotes. Each
// character is replaced once in a single pass, so the `&` of an entity just written is not escaped
// again. Call it once per text, as a second call would escape the entities.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RenderPage(const Config& config, const base::MaybeError& error, std::string_view token,
                       const std::optional<StatusReport>& status, std::string_view today) {
  std::string page = "<html>\n<body>\n";
  if (status) {
    page += "<p id=\"status\">";
    page += EscapeHtml(StatusText(*status));
    page += "</p>\n";
  }
  // While nothing is configured, the status line already says so, and the error paragraph is left
  // out. Without a status the error is always shown.
  if (error && !(status && status->state == ServiceState::kNotConfigured)) {
    page += "<p><b>Error:</b> ";
    page += EscapeHtml(error->Text());
    page += "</p>\n";
  }
  // Goes in unescaped: `today` has to be finished HTML, as RenderToday makes it, or empty.
  page += today;
  // The form names no action, so the browser posts it to the address the page was loaded from. The
  // hidden field carries the token that ServePage compares on a submit.
  page += "<form method=\"post\">\n<input type=\"hidden\" name=\"";
  page += kTokenField;
  page += "\" value=\"";
  page += EscapeHtml(token);
  page += "\">\n<table>\n<caption>Asterisk Config</caption>\n";
  AppendInput(page, "ip", "IP Address", config.IP());
  AppendInput(page, "port", "Port", config.Port());
  AppendInput(page, "login", "Login", config.login);
  // The stored password never goes into the page; an empty field keeps it.
  page +=
      "<tr><th><label for=\"password\">Password</label></th><td><input type=\"password\" "
      "id=\"password\" name=\"password\" placeholder=\"";
  page += kPasswordPlaceholder;
  page += "\"></td></tr>\n";
  AppendInput(page, "callsFolder", "Calls Folder", config.calls_folder);
  page +=
      "<tr><th><label for=\"logMessages\">Log Messages</label></th><td><input "
      "type=\"checkbox\" id=\"logMessages\" name=\"logMessages\"";
  if (config.log_messages) page += " checked=\"checked\"";
  page += "></td></tr>\n";
  page += "<tr><th></th><td><input type=\"submit\" name=\"submit\" value=\"Submit\"></td></tr>\n";
  page += "</table>\n</form>\n";
  // The scripts are linked only when their part of the page exists. ServePage passes a status or a
  // day's view only if the service has the matching function, which is also its condition for
  // serving /status.js and /today.js.
  if (status) page += "<script src=\"/status.js\" defer></script>\n";
  if (!today.empty()) page += "<script src=\"/today.js\" defer></script>\n";
  page += "</body>\n</html>\n";
  return page;
}

// Checks the host first, for every request. Then come the read-only paths, each of which returns
// at once, then a submit if there is one, and last the page itself, which also answers a
// successful submit.
HttpResponse ServePage(const HttpRequest& request, const PageService& service) {
  const std::string* host = request.Header("host");
  // Comes before anything is read from the service, so a request under a foreign host name gets
  // neither the status nor the page.
  if (host == nullptr || !IsOwnHost(*host, PortOf(service.address))) return Forbidden();

  if (service.status && (request.method == "GET" || request.method == "HEAD")) {
    // Compares the path without its query, so `/status.json?x=1` is served too. Without a `?`,
    // find gives npos and substr keeps the whole target.
    std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (path == "/status.json" || path == "/status.js") {
      if (!IsSameSite(request, *host)) return Forbidden();
      HttpResponse response;
      if (path == "/status.json") {
        AddPageHeaders(response, "application/json");
        response.body = StatusJson(service.status());
      } else {
        AddPageHeaders(response, "text/javascript; charset=utf-8");
        response.body = kStatusScript;
      }
      return response;
    }
  }

  if (service.today && (request.method == "GET" || request.method == "HEAD")) {
    std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (path == "/today" || path == "/today.js" || path == "/calls.csv") {
      if (!IsSameSite(request, *host)) return Forbidden();
      return ServeToday(request, path, service);
    }
  }

  Form form = Form::Parse(request);
  // Only the page's own form, posted, changes the settings; any other request only views them.
  if (request.method == "POST" && !form.Value("submit").empty()) {
    if (!IsSameSite(request, *host)) return Forbidden();
    // A service without a token accepts no submit. Without the first test, a posted empty token
    // would equal the empty one of the service.
    if (service.token.empty() || !SameToken(form.Value(kTokenField), service.token)) {
      return Forbidden();
    }
    std::vector<std::string_view> missing;
    for (std::string_view field : kRequiredFields) {
      // Asks Has and not Value: a field sent empty is a valid input, for example a password left
      // blank, whereas an absent one means the form did not arrive whole.
      if (!form.Has(field)) missing.push_back(field);
    }
    if (!missing.empty()) return MissingFields(missing);
    Config settings;
    settings.login = form.Value("login");
    settings.password = form.Value("password");
    std::string ip = form.Value("ip");
    std::string port = form.Value("port");
    settings.calls_folder = form.Value("callsFolder");
    // An unticked box is not sent at all, so any non-empty value means ticked. The input has no
    // value of its own, and browsers then send `on`.
    settings.log_messages = !form.Value("logMessages").empty();
    settings.address = JoinAddress(ip, port);
    // The page never shows the stored password, so an empty field means unchanged. It has to be
    // filled in before set_config, which would otherwise receive an empty password.
    if (settings.password.empty()) settings.password = service.config().password;
    service.set_config(settings);
  }

  HttpResponse response;
  AddPageHeaders(response, "text/html; charset=utf-8");
  // Covers the drawing of the page only; an exception from set_config above leaves this function.
  // If drawing fails, the body stays empty, as it is assigned in one step at the end, and the
  // headers still go out.
  try {
    base::MaybeError error = service.error();
    std::optional<StatusReport> status;
    if (service.status) status = service.status();
    std::string today;
    if (service.today) today = RenderToday(service.today());
    // Reads the settings from the service again instead of using `settings`, so after a submit the
    // page shows what the service now holds.
    response.body = RenderPage(service.config(), error, service.token, status, today);
  } catch (const std::exception& e) {
    std::cerr << e.what();
  }
  return response;
}

}  // namespace web
