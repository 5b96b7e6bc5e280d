// The configuration page: rendering the page, and the request handler the page's Site serves
// every request with (a request's form is read by web/form.hpp).
//
// Everything here is a pure function of its arguments (ServePage asks only the service it is
// given), so all of it is safe to call from any number of tasks at once.
//
// Safety rules the handler applies on top of the page's own behaviour:
//  - the stored password is never written into the page; an empty posted password keeps the
//    stored one;
//  - only requests whose Host is 127.0.0.1:PORT or localhost:PORT (PORT of the listener) are
//    answered, others get 403 (stops DNS rebinding); a request with more than one Host header
//    gets 400;
//  - only a POST submits: a request of any other method is answered with the page and changes
//    nothing, whatever its query string says;
//  - a submit is applied only when it comes from the page itself: it carries the page's form
//    token (a random value made once per process, compared in constant time), and it is not
//    cross-site (an Origin header, when present, must be the page's own origin, and
//    Sec-Fetch-Site, when present, "same-origin" or "none"); otherwise 403 and nothing changes;
//  - a submit must carry every field of the form (the box aside, which a browser leaves out
//    when it is not ticked); otherwise 400 with the missing fields named, and nothing changes;
//  - a submit is saved only when its settings can work (settings_check.hpp); otherwise the
//    page comes back with status 400, the values as typed and each refused field said, and
//    nothing changes;
//  - every answer carries X-Frame-Options, a frame-ancestors policy and Cache-Control no-store.
//
// Two paths answer with something else than the page, for GET and HEAD: /status.json (the
// service's status, see status_view.hpp) and /status.js (the page's script that refreshes its
// status block). Both follow the Host rule and refuse cross-site requests as a submit does. With
// the day's view (PageSetup::today), so do /today (the page's Today part alone), /today.js (its
// script) and /calls.csv (the recorded calls the activity log holds, sent as they are read;
// `from` and `to`, YYYY-MM-DD, bound the answer dates, and a bad date is answered 400; a log
// that cannot be read, 500).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity/activity_log.hpp"
#include "base/error.hpp"
#include "page/settings_check.hpp"
#include "page/status_view.hpp"
#include "service/status.hpp"
#include "settings/config.hpp"
#include "web/http.hpp"

namespace page {

// Replaces & < > " ' by character references: safe both as HTML text and inside a
// double-quoted attribute value.
std::string EscapeHtml(std::string_view text);

// The name of the form's hidden field that carries the page's token.
inline constexpr std::string_view kTokenField = "token";

// A new form token: 256 bits from the system's random source, as hex digits.
std::string NewPageToken();

// Whether a posted token is the page's own, in time that does not depend on where they differ.
bool SameToken(std::string_view posted, std::string_view own);

// What the page says of the form just submitted: nothing (no submit), "Saved", or which
// fields were refused and why (nothing was saved).
struct FormOutcome {
  bool saved = false;
  std::vector<FieldProblem> problems;
};

// The stylesheet in the page's head: system fonts, no external resource, a layout that reads
// on a laptop and on a phone.
extern const std::string_view kPageStyle;

// The whole page for one settings copy and the recorded error (if any, in plain words); the
// form carries `token` in a hidden field. With a status report, the state first (a headline in
// words and colour, the status block and its refreshing script), then the settings, then the
// day. While the service is not configured the error paragraph is left out: the status block
// says what to do instead. `today`, when not empty, is the Today part (today_view.hpp), placed
// after the settings with its refreshing script. `outcome` says whether a submit was saved or
// refused; a refused submit's values are those given in `config`.
std::string RenderPage(const settings::Config& config, const base::MaybeError& error,
                       std::string_view token,
                       const std::optional<service::StatusReport>& status = std::nullopt,
                       std::string_view today = {}, const FormOutcome& outcome = {});

// What the page reads of the service and asks of it. The page's Site answers from
// service::Server's own members; the page's tests give a fake. Called from any page task.
class PageService {
 public:
  virtual ~PageService() = default;
  // A copy of the settings in force.
  virtual settings::Config Config() const = 0;
  // The recorded error, or none, read once the attempt in progress (if any) has ended: the page
  // shows an attempt's outcome.
  virtual base::MaybeError Error() const = 0;
  // Installs and saves the settings; returns after the attempt it asks for.
  virtual void SetConfig(const settings::Config& settings) = 0;
  // What the service is doing (only asked with PageSetup::status).
  virtual service::StatusReport Status() const = 0;
  // The activity log's view (only asked with PageSetup::today).
  virtual activity::ActivityView Today() const = 0;
  // The records of /calls.csv, read in blocks as the answer is sent; with a time, only those
  // the log wrote from then on need be given (see activity::ActivityLog::ReadRecords).
  virtual base::Result<activity::RecordReader> RecordedCalls(
      std::optional<base::WallTime> since) const = 0;
};

// The page's own facts: where it is served, its form's token, and which parts it shows.
struct PageSetup {
  std::string address;  // "127.0.0.1:PORT" of the page's listener
  std::string token;    // the page's form token
  bool status = true;   // the status block, /status.json and /status.js
  bool today = true;    // the Today part, /today, /today.js and /calls.csv
  // The platform's path separator: which calls folders are whole paths (settings_check.hpp).
#ifdef _WIN32
  char separator = '\\';
#else
  char separator = '/';
#endif
};

// Answers one request: applies a submitted form through `service.SetConfig`, then renders the
// page from one `Error()` and one `Config()` call. A rendering failure is written to standard
// error.
web::HttpResponse ServePage(const web::HttpRequest& request, PageService& service,
                            const PageSetup& setup);

}  // namespace page
