// The configuration page and its request handler.
#include "page/page.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <random>

#include "base/address.hpp"
#include "base/text.hpp"
#include "page/today_view.hpp"
#include "service/plain_words.hpp"
#include "web/form.hpp"

namespace page {

using service::ServiceState;
using service::StatusReport;
using service::WordsFor;
using settings::Config;
using web::Form;
using web::HttpRequest;
using web::HttpResponse;

namespace {

using base::AsciiLower;

// RenderPage shows this as the field's placeholder, not its value, so a browser never submits it.
// ServePage carries out what it promises by putting the stored password in place of an empty one.
constexpr std::string_view kPasswordPlaceholder = "kept when left empty";

// The refusal of `field` in the last submit, if any.
const FieldProblem* ProblemOf(const FormOutcome& outcome, std::string_view field) {
  // The first match wins: a field refused twice shows one reason beside its input, while the list
  // above the form shows both. The pointer refers into `outcome.problems` and holds only while
  // that vector stays unchanged.
  for (const FieldProblem& problem : outcome.problems) {
    if (problem.field == field) return &problem;
  }
  return nullptr;
}

// Appends one table row. `id` serves as element id, form name and key into the outcome's problems,
// so it must equal the name ServePage reads and the `field` of a FieldProblem. `id` and `label`
// are written as they are and must be plain literals; `value` and the reason may hold typed text
// and are escaped.
void AppendInput(std::string& page, std::string_view id, std::string_view label,
                 std::string_view value, const FormOutcome& outcome) {
  const FieldProblem* problem = ProblemOf(outcome, id);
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
  page += "\"";
  // For a refused "port" this points at "port-why", the id that the span below carries. Both
  // blocks hang on the same condition, so the reference has a target.
  if (problem) {
    page += " aria-invalid=\"true\" aria-describedby=\"";
    page += id;
    page += "-why\"";
  }
  page += ">";
  if (problem) {
    page += "<span class=\"why\" id=\"";
    page += id;
    page += "-why\">";
    page += EscapeHtml(problem->why);
    page += "</span>";
  }
  page += "</td></tr>\n";
}

// These names repeat the labels RenderPage gives AppendInput and must change with them. Any other
// field comes back as its own name; that view refers to the caller's string, which must outlive
// it.
std::string_view LabelOf(std::string_view field) {
  if (field == "ip") return "IP Address";
  if (field == "port") return "Port";
  if (field == "callsFolder") return "Calls Folder";
  return field;
}

// Host names under which the page may be requested: anything else may be a foreign name
// pointed at 127.0.0.1 (DNS rebinding) and must not read or change the settings.
bool IsOwnHost(std::string_view host, std::string_view port) {
  // With an empty port the comparison below would accept a Host that ends in a bare colon.
  if (port.empty()) return false;
  // Host names ignore case, so "LocalHost:8080" passes when the port is "8080". The port must be
  // there and match: "localhost" alone is refused.
  std::string lower = AsciiLower(host);
  return lower == "127.0.0.1:" + std::string(port) || lower == "localhost:" + std::string(port);
}

// A submit must come from the page itself, not from a foreign site's form or image.
bool IsSameSite(const HttpRequest& request, std::string_view host) {
  // Browsers leave Origin out of many plain GETs, so a missing header passes. When present it must
  // match scheme, name and port; the "null" that a browser sends for an opaque origin fails too.
  if (const std::string* origin = request.Header("origin")) {
    if (AsciiLower(*origin) != "http://" + AsciiLower(host)) return false;
  }
  // "none" is what a browser sends when the user typed the address or used a bookmark. "same-site"
  // is refused, because a page served from another port of the same host also counts as that.
  if (const std::string* site = request.Header("sec-fetch-site")) {
    std::string lower = AsciiLower(*site);
    if (lower != "same-origin" && lower != "none") return false;
  }
  return true;
}

// Call this once per response: the headers are appended, so a second call would send them twice.
// The policy has neither default-src nor style-src, which is why the inline style of RenderPage
// works; an inline script would be blocked, so scripts are served under paths of their own.
void AddPageHeaders(HttpResponse& response, std::string_view content_type) {
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.headers.emplace_back("X-Frame-Options", "DENY");
  // Scripts only from the page's own address (/status.js), which may fetch /status.json.
  response.headers.emplace_back("Content-Security-Policy",
                                "frame-ancestors 'none'; script-src 'self'; connect-src 'self'");
  // Keeps the form's token and the settings out of caches, and makes each fetch of the status a
  // fresh one.
  response.headers.emplace_back("Cache-Control", "no-store");
}

// The same answer serves a wrong Host, a foreign site and a wrong token, so the reply does not
// tell which check refused.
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
  // Lacking port and login, the text reads: lacks "port", "login". The names come from
  // kRequiredFields, not from the request.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) response.body += ", ";
    response.body += "\"" + std::string(missing[i]) + "\"";
  }
  response.body += ". Nothing was changed; reload the page and submit it again.\n";
  return response;
}

// `why` is sent as plain text, so it goes in without HTML escaping; a caller that changes the
// content type to HTML would have to escape it.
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
  // `path` must be one of the three: the last branch takes anything else for /calls.csv. ServePage
  // makes sure of that before it calls.
  HttpResponse response;
  if (path == "/today") {
    AddPageHeaders(response, "text/html; charset=utf-8");
    response.body = RenderToday(service.Today());
  } else if (path == "/today.js") {
    AddPageHeaders(response, "text/javascript; charset=utf-8");
    response.body = kTodayScript;
  } else {
    // The query string alone: a GET or HEAD has no form body.
    const Form query = Form::Parse(request);
    // The first and last day asked for, as integers of the form YYYYMMDD. A bound the query does
    // not name stays empty and is handed on that way.
    std::optional<int> bounds[2];
    const std::string_view names[2] = {"from", "to"};
    for (int i = 0; i < 2; ++i) {
      // Tests presence, not content: "from=" with nothing after it still goes to ParseDay instead
      // of counting as no bound.
      if (!query.Has(names[i])) continue;
      base::Result<int> day = ParseDay(query.Value(names[i]));
      if (!day) return BadRequest(std::string(names[i]) + ": " + day.error().Text());
      bounds[i] = *day;
    }
    // Year, month and day stand in falling weight, so comparing the integers compares the days.
    // Equal bounds pass and ask for a single day.
    if (bounds[0] && bounds[1] && *bounds[0] > *bounds[1]) {
      return BadRequest("from: the first day comes after the last (to)");
    }
    // A record is written after its call was answered: the log's entries from two days
    // before the first day on (whatever the time zones) hold every record the range asks for.
    std::optional<base::WallTime> since;
    if (bounds[0]) {
      // A number ending in 0301 gives month 3 (the middle digits, by / 100 % 100) and day 1 (by %
      // 100); the digits before them are the year.
      const int day = *bounds[0];
      const std::chrono::year_month_day first{std::chrono::year(day / 10000),
                                              std::chrono::month(day / 100 % 100),
                                              std::chrono::day(day % 100)};
      // Subtracting on sys_days carries over month and year ends, which subtracting from the
      // integer would not: from the first of March it reaches the second-last day of February, at
      // midnight UTC.
      since = base::WallTime(std::chrono::sys_days(first) - std::chrono::days(2));
    }
    // `since` only limits how far back the log is read; the exact range is applied to each record
    // by CallsCsvLine. Opening the log here, before any of the body is sent, lets a failure still
    // be answered with status 500.
    base::Result<activity::RecordReader> opened = service.RecordedCalls(since);
    if (!opened) {
      HttpResponse failed;
      failed.status = 500;
      AddPageHeaders(failed, "text/plain; charset=utf-8");
      failed.body = "The activity log cannot be read: " + opened.error().Text() + "\n";
      return failed;
    }
    // The stream callback runs after this function has returned, so it shares ownership of the
    // reader and holds copies of the bounds; references to locals would dangle.
    auto records = std::make_shared<activity::RecordReader>(std::move(*opened));
    AddPageHeaders(response, "text/csv; charset=utf-8");
    // Sent as it is read: a log of any size takes a block's memory, not its own.
    response.stream = [records, from = bounds[0],
                       to = bounds[1]](const std::function<bool(std::string_view)>& write) {
      // A false from `write` ends the work: if the header line is not taken, no record is read.
      if (!write(kCallsCsvHeader)) return;
      (void)records->Each([&](const activity::ActivityRecord& record) {
        // An empty line means the record is left out, and true keeps the reading going. Otherwise
        // the result of `write` is passed back to Each.
        const std::string line = CallsCsvLine(record, from, to);
        return line.empty() || write(line);
      });
    };
  }
  return response;
}

}  // namespace

// Eight words of 32 bits make 256 random bits, written as 64 hex digits. ServePage expects the
// token back in the form's hidden field and compares it with SameToken.
std::string NewPageToken() {
  std::random_device source;  // the system's random source (getrandom, RtlGenRandom)
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int word = 0; word < 8; ++word) {
    const std::uint32_t bits = source();
    // Takes the lowest four bits first, so 0x1234ABCD becomes "dcba4321". The order does not
    // matter, as the digits are never turned back into a number.
    for (int nibble = 0; nibble < 8; ++nibble) token += kHex[(bits >> (4 * nibble)) & 15];
  }
  return token;
}

bool SameToken(std::string_view posted, std::string_view own) {
  // The length is no secret (every token has the same); the bytes are all compared, so the
  // time taken does not tell how much of a guess was right.
  if (posted.size() != own.size()) return false;
  // Each XOR is zero only for equal bytes, and OR keeps any bit once set: 'a' against 'b' leaves
  // 3, whatever follows. Two empty strings compare equal, so ServePage refuses an empty own token
  // before it calls.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    difference |= static_cast<unsigned char>(posted[i] ^ own[i]);
  }
  return difference == 0;
}

// Fits both element text and quoted attribute values. One pass over the input keeps the ampersands
// it writes from being escaped again, but calling it twice on the same text would turn "&lt;" into
// "&amp;lt;". UTF-8 bytes pass unchanged.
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

// Builds the whole page from its arguments alone. Without `status` the state section, its link and
// its script are left out; an empty `today` does the same for that part. `today` is inserted as
// finished HTML, so its maker must have escaped it. `config` may hold the values of a refused
// submit instead of the stored ones.
std::string RenderPage(const Config& config, const base::MaybeError& error, std::string_view token,
                       const std::optional<StatusReport>& status, std::string_view today,
                       const FormOutcome& outcome) {
  // The fallback is never shown: every use of `summary` below lies behind a test of `status`.
  const Summary summary = status ? Summarize(*status) : Summary::kNotConfigured;
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  if (status) {
    page += SummaryWords(summary);
    page += " \u00b7 ";
  }
  page += "Belvoran</title>\n<style>\n";
  page += kPageStyle;
  page += "</style>\n</head>\n<body>\n<header>\n<h1>Belvoran <small>call recorder</small></h1>\n";
  page += "<nav aria-label=\"Page\"><a href=\"#settings\">Settings</a>";
  if (!today.empty())
    page += " <a href=\"#today\">Today</a> <a href=\"/calls.csv\">Calls (CSV)</a>";
  if (status) page += " <a href=\"/status.json\">Status (JSON)</a>";
  page += "</nav>\n</header>\n<main>\n";

  const bool show_error = error && !(status && status->state == ServiceState::kNotConfigured);
  std::string error_paragraph;
  // Built ahead because it has two possible places: inside the state section, or directly under
  // the header when there is none. The address comes from `status` if possible, since after a
  // refused submit `config` holds what was typed, not what is in use.
  if (show_error) {
    error_paragraph = "<p id=\"error\"><b>Error:</b> ";
    error_paragraph += EscapeHtml(base::EscapeControls(
        WordsFor(*error, status ? status->address : config.address).Sentence()));
    error_paragraph += "</p>\n";
  }
  if (status) {
    page += "<section id=\"state\" class=\"state state-";
    // The name completes a class such as "state-recording" that kPageStyle colours. A new Summary
    // value needs a rule there, or it keeps the idle colour that .state sets.
    page += SummaryName(summary);
    page += "\" aria-labelledby=\"state-word\">\n<p id=\"state-word\">";
    page += SummaryWords(summary);
    page += "</p>\n<p id=\"status\">";
    page += EscapeHtml(StatusText(*status));
    page += "</p>\n";
    page += error_paragraph;
    // While recording there is nothing to mend; the page's script shows it again when the
    // state changes.
    page += "<p class=\"to-settings\"";
    if (summary == Summary::kRecording) page += " hidden";
    page += "><a href=\"#settings\">Change the settings</a></p>\n";
    page += "</section>\n";
  } else {
    page += error_paragraph;
  }

  page +=
      "<section id=\"settings\" aria-labelledby=\"settings-title\">\n"
      "<h2 id=\"settings-title\">Settings</h2>\n";
  // ServePage sets `saved` or fills `problems`, never both; a plain view has neither and shows no
  // notice.
  if (outcome.saved) {
    page +=
        "<p id=\"saved\" class=\"notice saved\" role=\"status\">Saved. Belvoran uses the "
        "new settings: the state above shows how the connection went.</p>\n";
  } else if (!outcome.problems.empty()) {
    page +=
        "<div id=\"refused\" class=\"notice refused\" role=\"alert\"><p>Not saved: "
        "nothing was changed. Please correct:</p>\n<ul>\n";
    for (const FieldProblem& problem : outcome.problems) {
      // The link jumps to the input whose id is the field name, which is why AppendInput uses that
      // name as the id.
      page += "<li><a href=\"#" + problem.field + "\">";
      page += LabelOf(problem.field);
      page += "</a> ";
      page += EscapeHtml(problem.why);
      page += "</li>\n";
    }
    page += "</ul>\n</div>\n";
  }
  // With no action attribute the form posts back to the address the page was loaded from.
  page += "<form method=\"post\">\n<input type=\"hidden\" name=\"";
  page += kTokenField;
  page += "\" value=\"";
  page += EscapeHtml(token);
  page += "\">\n<table>\n<caption>Asterisk Config</caption>\n";
  AppendInput(page, "ip", "IP Address", config.IP(), outcome);
  AppendInput(page, "port", "Port", config.Port(), outcome);
  AppendInput(page, "login", "Login", config.login, outcome);
  // The stored password never goes into the page; an empty field keeps it.
  page +=
      "<tr><th><label for=\"password\">Password</label></th><td><input type=\"password\" "
      "id=\"password\" name=\"password\" placeholder=\"";
  page += kPasswordPlaceholder;
  page += "\"></td></tr>\n";
  AppendInput(page, "callsFolder", "Calls Folder", config.calls_folder, outcome);
  page +=
      "<tr><th><label for=\"logMessages\">Log Messages</label></th><td><input "
      "type=\"checkbox\" id=\"logMessages\" name=\"logMessages\"";
  // A browser sends the box only when ticked, so ServePage reads its absence as off.
  if (config.log_messages) page += " checked=\"checked\"";
  page += "></td></tr>\n";
  page += "<tr><th></th><td><input type=\"submit\" name=\"submit\" value=\"Submit\"></td></tr>\n";
  page += "</table>\n</form>\n</section>\n";
  page += today;
  page += "</main>\n";
  // ServePage serves /status.js under the same setting that fills `status`, so the page asks for
  // the script only where it exists. `defer` runs it once the document is parsed.
  if (status) page += "<script src=\"/status.js\" defer></script>\n";
  if (!today.empty()) page += "<script src=\"/today.js\" defer></script>\n";
  page += "</body>\n</html>\n";
  return page;
}

// Checks run from the outside in: the Host first, for every request, then the paths with content
// of their own, then a submit, and last the page is drawn. A path not matched on the way gets the
// configuration page. The Host check must stay first, because IsSameSite measures Origin against
// that Host.
HttpResponse ServePage(const HttpRequest& request, PageService& service, const PageSetup& setup) {
  // One Host only: with two, which one a check reads and which one another part trusts may
  // differ (HTTP/1.1 says 400).
  const auto hosts = std::ranges::count_if(
      request.headers, [](const auto& header) { return header.first == "host"; });
  if (hosts > 1) return BadRequest("More than one Host header");
  const std::string* host = request.Header("host");
  // The page's own port: "PORT" of "127.0.0.1:PORT".
  const std::string own_port = base::ParseHostPort(setup.address).port;
  if (host == nullptr || !IsOwnHost(*host, own_port)) return Forbidden();

  if (setup.status && (request.method == "GET" || request.method == "HEAD")) {
    // Cuts the query off: "/status.json?x=1" gives "/status.json". Without a '?' find returns
    // npos, and substr then takes the whole target.
    std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (path == "/status.json" || path == "/status.js") {
      if (!IsSameSite(request, *host)) return Forbidden();
      HttpResponse response;
      if (path == "/status.json") {
        AddPageHeaders(response, "application/json");
        response.body = StatusJson(service.Status());
      } else {
        AddPageHeaders(response, "text/javascript; charset=utf-8");
        response.body = kStatusScript;
      }
      return response;
    }
  }

  if (setup.today && (request.method == "GET" || request.method == "HEAD")) {
    std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (path == "/today" || path == "/today.js" || path == "/calls.csv") {
      if (!IsSameSite(request, *host)) return Forbidden();
      return ServeToday(request, path, service);
    }
  }

  Form form = Form::Parse(request);
  FormOutcome outcome;
  std::optional<Config> refused;  // a refused submit's values, shown again to be corrected
  // Only the page's own form, posted, changes the settings; any other request only views them.
  if (request.method == "POST" && !form.Value("submit").empty()) {
    // Only a submit needs this check here: a plain view passes without it, so a link on another
    // site can still open the page.
    if (!IsSameSite(request, *host)) return Forbidden();
    // A setup without a token refuses every submit; otherwise an empty posted token would match
    // it.
    if (setup.token.empty() || !SameToken(form.Value(kTokenField), setup.token)) {
      return Forbidden();
    }
    std::vector<std::string_view> missing;
    for (std::string_view field : kRequiredFields) {
      // Has, not Value: a field sent empty is present and goes on to the checks, as the password
      // needs, where empty means keep.
      if (!form.Has(field)) missing.push_back(field);
    }
    if (!missing.empty()) return MissingFields(missing);
    // Starts from defaults, not from the stored settings, so a member added to Config must be
    // filled here too or each submit would reset it.
    Config settings;
    settings.login = form.Value("login");
    settings.password = form.Value("password");
    settings.log_messages = !form.Value("logMessages").empty();
    CheckedSettings checked = CheckSettings(form.Value("ip"), form.Value("port"),
                                            form.Value("callsFolder"), setup.separator);
    settings.calls_folder = checked.calls_folder;
    // A bare IPv6 literal gets its brackets back (the page shows it without them), so that an
    // unedited submit keeps a dialable address.
    settings.address = checked.problems.empty()
                           ? checked.address
                           : base::JoinHostPort(form.Value("ip"), form.Value("port"));
    if (checked.problems.empty()) {
      // Happens only once the checks have passed. It also means that this form cannot set an empty
      // password.
      if (settings.password.empty()) settings.password = service.Config().password;
      // Comes before Error, Status and Config are read below, so the reply describes the service
      // after the change.
      service.SetConfig(settings);
      outcome.saved = true;
    } else {
      // Nothing is saved: the page comes back with the values as typed (never a password).
      settings.password.clear();
      refused = settings;
      outcome.problems = std::move(checked.problems);
    }
  }

  HttpResponse response;
  if (!outcome.problems.empty()) response.status = 400;
  AddPageHeaders(response, "text/html; charset=utf-8");
  try {
    base::MaybeError error = service.Error();
    std::optional<StatusReport> status;
    if (setup.status) status = service.Status();
    std::string today;
    if (setup.today) today = RenderToday(service.Today());
    // After a refusal the form shows the submitted values; in other cases it shows what the
    // service now holds.
    response.body = RenderPage(refused ? *refused : service.Config(), error, setup.token, status,
                               today, outcome);
  } catch (const std::exception& e) {
    std::cerr << e.what();
  }
  return response;
}

// RenderPage puts this inside a style element, so it must not contain that element's closing tag.
// The state classes only set --c, which colours the border, the word and its dot. They are as
// specific as .state and win by coming after it, so that order must stay.
const std::string_view kPageStyle =
    R"css(:root{--ok:#1b7a43;--bad:#b3261e;--warn:#9a5800;--idle:#56606e;
--busy:#1d5fa8;--line:#d7dce2;--soft:#f3f5f7;--ink:#1b1f24}
*{box-sizing:border-box}
body{margin:0;color:var(--ink);background:#fff;font:16px/1.5 system-ui,-apple-system,"Segoe UI",
Roboto,"Helvetica Neue",Arial,sans-serif}
header,main{max-width:54rem;margin:0 auto;padding:0 1rem}
header{display:flex;flex-wrap:wrap;align-items:baseline;justify-content:space-between;
gap:.25rem 1rem;padding-top:.75rem;padding-bottom:.5rem;border-bottom:1px solid var(--line)}
h1{font-size:1.3rem;margin:0}
h1 small{font-weight:400;color:var(--idle);font-size:.9rem}
nav a{margin-right:.9rem;white-space:nowrap}
a{color:var(--busy)}
section{margin:1.25rem 0}
h2{font-size:1.15rem;margin:0 0 .5rem;padding-bottom:.2rem;border-bottom:1px solid var(--line)}
h3{font-size:1rem;margin:1.25rem 0 .4rem}
.state{--c:var(--idle);padding:.8rem 1.1rem;border-radius:.5rem;border-left:.55rem solid var(--c);
background:var(--soft)}
.state-recording{--c:var(--ok)}.state-not-connected{--c:var(--bad)}
.state-needs-attention{--c:var(--warn)}.state-connecting{--c:var(--busy)}
.state-not-configured{--c:var(--idle)}
#state-word{margin:0;font-size:1.6rem;font-weight:700;color:var(--c)}
#state-word::before{content:"";display:inline-block;width:.8em;height:.8em;margin-right:.4em;
border-radius:50%;background:var(--c)}
#status,#error,.to-settings{margin:.35rem 0 0}
.notice{padding:.5rem .8rem;border-radius:.35rem;margin:.5rem 0}
.notice p,.notice ul{margin:.2rem 0}
.saved{background:#e5f3ea;color:#0e4f2b}
.refused{background:#fbeaea;color:#7f1d18}
form table{border-collapse:collapse;width:100%;max-width:38rem}
caption{text-align:left;font-weight:600;padding-bottom:.4rem}
form th{text-align:left;font-weight:500;padding:.3rem .8rem .3rem 0;white-space:nowrap;
width:9.5rem;vertical-align:top}
form td{padding:.3rem 0}
input:not([type]),input[type=password]{width:100%;font:inherit;padding:.4rem .55rem;
border:1px solid #a9b0ba;border-radius:.3rem}
input[aria-invalid=true]{border-color:var(--bad);outline:1px solid var(--bad)}
.why{display:block;color:var(--bad);font-size:.9rem}
input[type=checkbox]{width:1.15rem;height:1.15rem}
input[type=submit]{font:inherit;font-weight:600;padding:.45rem 1.6rem;border:0;border-radius:.3rem;
background:var(--busy);color:#fff;cursor:pointer}
#today svg{max-width:100%;height:auto}
#latest-calls{border-collapse:collapse;width:100%;max-width:38rem}
#latest-calls caption{font-size:1rem}
#latest-calls th,#latest-calls td{text-align:left;padding:.25rem .5rem .25rem 0;
border-bottom:1px solid var(--line)}
#activity{padding-left:1.6rem;font-size:.95rem}
#connection-periods{padding-left:1.3rem;margin:.3rem 0}
@media (max-width:600px){form th,form td{display:block;width:auto;padding:.1rem 0}
form th:empty{display:none}form td{padding-bottom:.4rem}body{font-size:17px}}
)css";

}  // namespace page
