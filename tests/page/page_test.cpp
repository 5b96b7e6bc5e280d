// The configuration page: rendering, and the request handler's decisions (what a request does
// to the settings, and what the answer holds). Form reading: form_test.cpp.
#include "page/page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/page_request.hpp"

namespace page {

using service::ServiceState;
using service::StatusReport;
using service::WordsFor;
using settings::Config;
using web::HttpRequest;
using web::HttpResponse;

namespace {

using support::FormEncode;
using support::kFormType;
using support::kMultipartType;
using support::Multipart;
using support::PageRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// The address the fake's page setup is given. kHost, which the requests send as their Host header,
// holds the same text. The two must change together, or the requests built with Own() would be
// refused as foreign.
constexpr char kAddress[] = "127.0.0.1:43210";
constexpr char kHost[] = "127.0.0.1:43210";
// Has the shape NewPageToken gives: 64 lowercase hex digits. The tests spoil it by setting its
// first digit to f or its last to 0, so it must not begin with f or end with 0. kFullForm spells
// it out again and has to be kept equal.
constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// --- Rendering ------------------------------------------------------------------------------

Config Stored() {
  // The password is a word found nowhere else in the page's text, so a plain search for it proves
  // whether it leaked. It is also what the handler cases expect back when a form posts an empty
  // password.
  return Config{.login = "admin",
                .password = "s3cret",
                .address = "10.0.0.5:5038",
                .output_file = "",
                .listen_port = "",
                .calls_folder = "/home/u/Calls",
                .log_messages = false};
}

// The value attribute of the input with this id, with character references resolved.
std::optional<std::string> InputValue(const std::string& page, const std::string& id) {
  // The match holds iterators into `page`, so the group is copied into a string before anything
  // else is done with it.
  std::smatch match;
  // The id goes into the pattern as it is, so it must hold no regex characters. The value has to
  // be followed at once by the closing bracket: an input with a further attribute after its value
  // gives nullopt, and so does a value holding an unescaped double quote.
  std::regex input("<input id=\"" + id + "\" name=\"" + id + "\" value=\"([^\"]*)\">");
  if (!std::regex_search(page, match, input)) return std::nullopt;
  std::string value = match[1];
  // These five references are resolved; an ampersand that begins none of them stays in the result
  // as plain text, so an unexpected escape shows up as a difference.
  static const std::pair<std::string, std::string> kRefs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  std::string out;
  // One pass from left to right, and text put out for a reference is not read again. So "&amp;lt;"
  // becomes "&lt;" and not "<": the first five characters give "&", then "lt;" is copied.
  // Replacing one kind of reference after another over the whole string could resolve twice and
  // hide a missing escape.
  for (std::size_t i = 0; i < value.size();) {
    bool replaced = false;
    for (const auto& [ref, text] : kRefs) {
      // Near the end of the value, compare() takes just the characters that are left, so a cut-off
      // reference does not match and nothing is read past the end.
      if (value.compare(i, ref.size(), ref) == 0) {
        out += text;
        i += ref.size();
        replaced = true;
        break;
      }
    }
    // Copies one character and moves on by one. With the jump over a whole reference above, each
    // round advances, so the loop ends.
    if (!replaced) out += value[i++];
  }
  return out;
}

TEST(RenderPageTest, ElementsInOrder) {
  // The stored settings have the log off; it is turned on here so that the ticked form of the
  // checkbox can be looked for.
  Config config = Stored();
  config.log_messages = true;
  std::string page = RenderPage(config, std::nullopt, kToken);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_THAT(page, Not(HasSubstr("Error:")));
  // Its own stylesheet, nothing fetched from elsewhere.
  EXPECT_THAT(page, Not(HasSubstr("http://")));
  EXPECT_THAT(page, Not(HasSubstr("https://")));
  // The pieces must stand in page order. Some stop before the end of their tag, as the settings
  // section does, so that attributes after that point are left free.
  const std::string in_order[] = {
      "<title>Belvoran</title>",
      "<style>",
      "<body>",
      "<a href=\"#settings\">Settings</a>",
      "<section id=\"settings\"",
      "<form method=\"post\">",
      std::string("<input type=\"hidden\" name=\"token\" value=\"") + kToken + "\">",
      "<caption>Asterisk Config</caption>",
      "<label for=\"ip\">IP Address</label>",
      "<input id=\"ip\" name=\"ip\" value=\"10.0.0.5\">",
      "<label for=\"port\">Port</label>",
      "<input id=\"port\" name=\"port\" value=\"5038\">",
      "<label for=\"login\">Login</label>",
      "<input id=\"login\" name=\"login\" value=\"admin\">",
      "<label for=\"password\">Password</label>",
      "type=\"password\" id=\"password\" name=\"password\"",
      "<label for=\"callsFolder\">Calls Folder</label>",
      "<input id=\"callsFolder\" name=\"callsFolder\" value=\"/home/u/Calls\">",
      "<label for=\"logMessages\">Log Messages</label>",
      "type=\"checkbox\" id=\"logMessages\" name=\"logMessages\" checked=\"checked\">",
      "<th></th><td><input type=\"submit\" name=\"submit\" value=\"Submit\">",
      "</form>",
  };
  std::size_t at = 0;
  for (const std::string& piece : in_order) {
    // The search starts where the previous piece ended, so a piece that appears too early in the
    // page does not count, and two pieces cannot share characters.
    std::size_t found = page.find(piece, at);
    // Stops the test at the first miss: npos plus the piece's length would wrap round to a small
    // position, and the later searches would start from a meaningless place.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + piece.size();
  }
  // A form without an action posts to the URL of the page it is on.
  EXPECT_THAT(page, Not(HasSubstr("action=")));
}

// Uses the stored settings as they are, with the log off. The word "checked" may then stand
// nowhere in the page, its stylesheet and texts included, or the second search fails.
TEST(RenderPageTest, PasswordNeverInPageAndBoxUntickedWhenOff) {
  std::string page = RenderPage(Stored(), std::nullopt, kToken);
  EXPECT_THAT(page, Not(HasSubstr("s3cret")));
  EXPECT_THAT(page, Not(HasSubstr("checked")));
}

TEST(RenderPageTest, ErrorParagraphEscaped) {
  // Holds the characters that HTML gives a meaning, and no full stop at its end: the expected
  // paragraph shows them as references and a stop added after "refused".
  std::string page = RenderPage(Stored(), base::Error("dial tcp <host> & \"x\": refused"), kToken);
  EXPECT_THAT(page, HasSubstr("<p id=\"error\"><b>Error:</b> dial tcp &lt;host&gt; &amp; "
                              "&#34;x&#34;: refused.</p>"));
  EXPECT_LT(page.find("Error:"), page.find("<form"));
  // A refusal that says "Error:" itself is said with one prefix, its control bytes escaped.
  page = RenderPage(Stored(), base::Error("Error: Authentication \x1b[5mfailed"), kToken);
  // The error holds one real escape byte; the page must show it as the four visible characters
  // \x1b. The "Error: " the text came with is dropped, since the paragraph has its own.
  EXPECT_THAT(page, HasSubstr("<p id=\"error\"><b>Error:</b> Authentication \\x1b[5mfailed.</p>"));
  EXPECT_THAT(page, Not(HasSubstr("Error: Error")));
}

// --- The handler ----------------------------------------------------------------------------

// A service that records what the handler asks of it. SetConfig installs the settings and
// the error an attempt with them would record. Its page shows neither the status nor the day
// unless a test turns them on.
class FakeService final : public PageService {
 public:
  // Inside this class Config names the member function below, so the settings type has to be
  // written with its namespace.
  explicit FakeService(settings::Config stored = Stored()) : stored_(std::move(stored)) {}

  settings::Config Config() const override { return stored_; }
  base::MaybeError Error() const override { return error_; }
  // Leaves the fake as after a finished attempt. The answer to the same request is rendered from
  // Config() and Error(), so it shows the new settings and their outcome. An empty attempt_error_
  // clears an error left by an earlier submit.
  void SetConfig(const settings::Config& settings) override {
    submitted_.push_back(settings);
    stored_ = settings;
    error_ = attempt_error_;
  }
  StatusReport Status() const override { return status_; }
  activity::ActivityView Today() const override { return {}; }
  // Any day asked for gives a reader over no records, so the result is a success with nothing in
  // it and not a failure.
  base::Result<activity::RecordReader> RecordedCalls(std::optional<base::WallTime>) const override {
    return activity::RecordReader::Of({});
  }

  // A test may change this before it calls Serve, which hands it over anew with each request. The
  // token must be kToken, as the posted forms carry that one.
  PageSetup setup_{.address = kAddress,
                   .token = kToken,
                   .status = false,
                   .today = false,
                   // Windows' rule for whole paths, on every platform: the folder below is
                   // C:\Calls.
                   .separator = '\\'};
  settings::Config stored_;
  base::MaybeError error_;
  // What the next SetConfig will put into error_. Setting it alone changes nothing on the page.
  base::MaybeError attempt_error_;
  // The settings of each SetConfig call, oldest first. It stays empty when a request was refused
  // or was only a view, which is how the tests tell that nothing changed.
  std::vector<settings::Config> submitted_;
  StatusReport status_;
};

// The handler's answer to `request`, with the fake's page.
HttpResponse Serve(const HttpRequest& request, FakeService& fake) {
  // The fake is passed as the service and also supplies the setup, so one object holds all the
  // state a test needs to prepare and to look at.
  return ServePage(request, fake, fake.setup_);
}

// Compares names exactly, capitals included, and gives the first match. A missing header gives an
// empty string, the same as a header with an empty value.
std::string Header(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

// One request and what must come of it. An empty `submitted` is a demand too: SetConfig must not
// have been called.
struct HandlerCase {
  std::string name;
  HttpRequest request;
  int status;
  std::optional<Config> submitted;  // the settings passed to SetConfig, if any
};

std::vector<std::pair<std::string, std::string>> Own(
    std::vector<std::pair<std::string, std::string>> more = {}) {
  // The host goes in front of the caller's headers. Own(Own()) therefore sends the same host
  // twice, and Own with a foreign host sends the page's own first and the foreign one second.
  more.insert(more.begin(), {"host", kHost});
  return more;
}

// What the page's form posts: every field, then the box when ticked, the button and the token.
constexpr char kFullForm[] =
    "ip=192.168.1.9&port=5038&login=me&password=pw&callsFolder=C%3A%5CCalls&logMessages=on"
    "&submit=Submit&token=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Every field empty, the box not ticked; `more` is put in front (the first pair of a name
// counts).
std::string EmptyForm(const std::string& more = {}) {
  // Because the first pair of a name counts, "login=body&" in front gives the login "body"
  // although an empty login follows. Each pair in `more` must end with "&" or it runs into "ip=".
  // The folder is filled in because these forms are meant to pass the handler's checks.
  return more + "ip=&port=&login=&password=&callsFolder=C%3A%5CCalls&submit=Submit&token=" + kToken;
}

Config Posted(std::string address, std::string login, std::string password, std::string folder,
              bool log) {
  // The form has no field for the output file or the listen port, so they are expected as they
  // were stored, which is empty.
  return Config{.login = std::move(login),
                .password = std::move(password),
                .address = std::move(address),
                .output_file = "",
                .listen_port = "",
                .calls_folder = std::move(folder),
                .log_messages = log};
}

TEST(ServePageTest, WhatEachRequestDoes) {
  // Some results come from joining or keeping fields. Empty ip and port fields join to the address
  // ":". An empty password keeps the stored one. A "submit" that is present but empty counts as no
  // submit, so that row gets the page with status 200 and is not told of its missing fields.
  const HandlerCase cases[] = {
      {"plain page", PageRequest("GET", "/", {}, {}, Own()), 200, std::nullopt},
      {"icon request of any method", PageRequest("DELETE", "/favicon.ico", {}, {}, Own()), 200,
       std::nullopt},
      {"empty submit changes nothing",
       PageRequest("POST", "/", "login=x&submit=&token=" + std::string(kToken), kFormType, Own()),
       200, std::nullopt},
      {"full form", PageRequest("POST", "/", kFullForm, kFormType, Own()), 200,
       Posted("192.168.1.9:5038", "me", "pw", "C:\\Calls", true)},
      {"box not ticked, both address fields empty, password kept",
       PageRequest("POST", "/", EmptyForm(), kFormType, Own()), 200,
       Posted(":", "", "s3cret", "C:\\Calls", false)},
      {"any non-empty logMessages turns the log on",
       PageRequest("POST", "/", EmptyForm("logMessages=0&"), kFormType, Own()), 200,
       Posted(":", "", "s3cret", "C:\\Calls", true)},
      {"body value wins over query value",
       PageRequest("POST", "/?login=query", EmptyForm("login=body&"), kFormType, Own()), 200,
       Posted(":", "body", "s3cret", "C:\\Calls", false)},
      {"IPv6 literal gets its brackets back",
       PageRequest("POST", "/", EmptyForm("ip=%3A%3A1&port=5038&"), kFormType, Own()), 200,
       Posted("[::1]:5038", "", "s3cret", "C:\\Calls", false)},
      {"multipart post",
       PageRequest("POST", "/",
                   Multipart({{"ip", ""},
                              {"port", ""},
                              {"login", "mp"},
                              {"password", ""},
                              {"callsFolder", "C:\\Calls"},
                              {"submit", "1"},
                              {"token", kToken}}),
                   kMultipartType, Own()),
       200, Posted(":", "mp", "s3cret", "C:\\Calls", false)},
      {"localhost host name accepted",
       PageRequest("POST", "/", EmptyForm(), kFormType, {{"host", "LocalHost:43210"}}), 200,
       Posted(":", "", "s3cret", "C:\\Calls", false)},
      {"own origin and same-origin fetch accepted",
       PageRequest("POST", "/", kFullForm, kFormType,
                   Own({{"origin", "http://127.0.0.1:43210"}, {"sec-fetch-site", "same-origin"}})),
       200, Posted("192.168.1.9:5038", "me", "pw", "C:\\Calls", true)},
      {"fetch site none accepted",
       PageRequest("POST", "/", EmptyForm("login=typed&"), kFormType,
                   Own({{"sec-fetch-site", "none"}})),
       200, Posted(":", "typed", "s3cret", "C:\\Calls", false)},
      {"cross-site page view is only a view",
       PageRequest("GET", "/", {}, {}, Own({{"sec-fetch-site", "cross-site"}})), 200, std::nullopt},
      // Only viewed: no method but POST submits, whatever its query or body says.
      {"bare GET with a submit", PageRequest("GET", "/?submit=Submit", {}, {}, Own()), 200,
       std::nullopt},
      {"GET whose query holds the whole form",
       PageRequest("GET", "/?" + EmptyForm("login=q&"), {}, {}, Own()), 200, std::nullopt},
      {"cross-site image with a query",
       PageRequest("GET", "/?submit=1&ip=evil", {}, {}, Own({{"sec-fetch-site", "cross-site"}})),
       200, std::nullopt},
      {"PUT of the whole form", PageRequest("PUT", "/", kFullForm, kFormType, Own()), 200,
       std::nullopt},
      // Refused: nothing changes.
      {"no host", PageRequest("POST", "/", kFullForm, kFormType), 403, std::nullopt},
      {"foreign host name (DNS rebinding)",
       PageRequest("POST", "/", kFullForm, kFormType, {{"host", "evil.example:43210"}}), 403,
       std::nullopt},
      {"other port", PageRequest("GET", "/", {}, {}, {{"host", "127.0.0.1:80"}}), 403,
       std::nullopt},
      {"host without port", PageRequest("GET", "/", {}, {}, {{"host", "127.0.0.1"}}), 403,
       std::nullopt},
      // Two Host headers: which one is the request's is anybody's guess.
      {"own host twice", PageRequest("POST", "/", kFullForm, kFormType, Own(Own())), 400,
       std::nullopt},
      {"own host, then a foreign one",
       PageRequest("GET", "/", {}, {}, Own({{"host", "evil.example:43210"}})), 400, std::nullopt},
      {"foreign origin",
       PageRequest("POST", "/", kFullForm, kFormType, Own({{"origin", "http://evil.example"}})),
       403, std::nullopt},
      {"opaque origin", PageRequest("POST", "/", kFullForm, kFormType, Own({{"origin", "null"}})),
       403, std::nullopt},
      {"origin of the other host name",
       PageRequest("POST", "/", kFullForm, kFormType, Own({{"origin", "http://localhost:43210"}})),
       403, std::nullopt},
      {"same-site but not same-origin",
       PageRequest("POST", "/", kFullForm, kFormType, Own({{"sec-fetch-site", "same-site"}})), 403,
       std::nullopt},
      {"no token, only a foreign referer",
       PageRequest("POST", "/", "ip=evil&port=1&login=&password=&callsFolder=&submit=Submit",
                   kFormType, Own({{"referer", "http://evil.example/page.html"}})),
       403, std::nullopt},
      {"empty token",
       PageRequest("POST", "/",
                   "ip=&port=&login=&password=&callsFolder=&submit=1&token=", kFormType, Own()),
       403, std::nullopt},
      {"token off by its last digit",
       PageRequest("POST", "/",
                   "ip=&port=&login=&password=&callsFolder=&submit=1&token=" +
                       std::string(kToken).substr(0, 63) + "0",
                   kFormType, Own()),
       403, std::nullopt},
      {"token one digit short",
       PageRequest("POST", "/",
                   "ip=&port=&login=&password=&callsFolder=&submit=1&token=" +
                       std::string(kToken).substr(0, 63),
                   kFormType, Own()),
       403, std::nullopt},
      {"a field missing",
       PageRequest("POST", "/",
                   "ip=h&login=&password=&callsFolder=&submit=1&token=" + std::string(kToken),
                   kFormType, Own()),
       400, std::nullopt},
  };
  for (const HandlerCase& c : cases) {
    // A new fake for each row, so settings saved by one request cannot show in the checks of the
    // next.
    FakeService fake;
    HttpResponse response = Serve(c.request, fake);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.submitted) {
      // Demands exactly one call, with settings equal in every compared field; a second save of
      // the same form would fail as well.
      EXPECT_THAT(fake.submitted_, ::testing::ElementsAre(*c.submitted)) << c.name;
    } else {
      EXPECT_THAT(fake.submitted_, ::testing::IsEmpty()) << c.name;
    }
    // These headers are checked before the status is looked at, so a refusal has to carry them
    // just as the page does.
    EXPECT_EQ(Header(response, "X-Frame-Options"), "DENY") << c.name;
    EXPECT_THAT(Header(response, "Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"))
        << c.name;
    // A page with the form holds the token, so no copy of it may be kept by a browser or a proxy.
    EXPECT_EQ(Header(response, "Cache-Control"), "no-store") << c.name;
    // Each 200 in this table is the full page with its form and token, the icon path included. A
    // refusal must not show the form.
    if (c.status == 200) {
      EXPECT_EQ(Header(response, "Content-Type"), "text/html; charset=utf-8") << c.name;
      EXPECT_THAT(response.body, HasSubstr("<caption>Asterisk Config</caption>")) << c.name;
      EXPECT_THAT(response.body, HasSubstr(kToken)) << c.name;
    } else {
      EXPECT_THAT(response.body, Not(HasSubstr("Asterisk Config"))) << c.name;
    }
  }
}

TEST(ServePageTest, PageShowsTheOutcomeOfTheSubmittedAttempt) {
  FakeService fake;
  // SetConfig copies this into error_ during the submit, so the answer to that same request
  // already has the error to show.
  fake.attempt_error_ = base::Error("Authentication failed");
  HttpResponse failed = Serve(
      PageRequest("POST", "/", EmptyForm("ip=10.1.1.1&port=1&login=bad&"), kFormType, Own()), fake);
  EXPECT_THAT(failed.body, HasSubstr("<b>Error:</b> Authentication failed"));
  // The stored settings began with another address, so finding the submitted one proves that the
  // page was rendered after the settings were taken over.
  EXPECT_EQ(InputValue(failed.body, "ip"), "10.1.1.1");
  EXPECT_EQ(InputValue(failed.body, "login"), "bad");

  // The same fake is used again: the second submit has to replace the first one's error, and the
  // page must lose its error paragraph.
  fake.attempt_error_ = std::nullopt;
  HttpResponse succeeded = Serve(
      PageRequest("POST", "/", EmptyForm("ip=10.1.1.1&port=5038&login=good&"), kFormType, Own()),
      fake);
  EXPECT_THAT(succeeded.body, Not(HasSubstr("Error:")));
}

// --- Status block and status paths ----------------------------------------------------------

StatusReport Report(ServiceState state, std::optional<std::string> error = std::nullopt) {
  StatusReport r;
  r.state = state;
  r.address = "10.0.0.5:5038";
  // The angle brackets show how each output writes the login: as references in the HTML status
  // line, and as they are in the JSON.
  r.login = "<admin>";
  r.error = std::move(error);
  return r;
}

TEST(RenderPageTest, StatusBlockAboveTheFormWithItsScript) {
  // The error is given twice, for the error paragraph and in the status report, because the page
  // must say it in both places.
  const std::string page = RenderPage(Stored(), base::Error("refused"), kToken,
                                      Report(ServiceState::kDisconnected, "refused"));
  const std::size_t block = page.find("<p id=\"status\">Not connected: refused.</p>");
  ASSERT_NE(block, std::string::npos) << page;
  EXPECT_LT(block, page.find("<b>Error:</b> refused"));  // the error paragraph stays
  EXPECT_LT(page.find("<b>Error:</b>"), page.find("<form"));
  EXPECT_GT(page.find("<script src=\"/status.js\" defer></script>"), page.find("</form>"));

  const std::string connected =
      RenderPage(Stored(), std::nullopt, kToken, Report(ServiceState::kConnected));
  EXPECT_THAT(connected, HasSubstr("Connected to 10.0.0.5:5038 as &lt;admin&gt; since "));

  // Before anything was configured, the failed dial of the empty address is no error of the
  // user's: the block says what to do instead.
  const std::string first =
      RenderPage(Config{}, base::Error("address : missing port in address"), kToken,
                 Report(ServiceState::kNotConfigured, "address : ..."));
  // The apostrophe in the sentence is expected as a reference, so the status words pass through
  // the escaping like any other text.
  EXPECT_THAT(first, HasSubstr(">Not configured yet: enter the exchange&#39;s address, port, "
                               "login and password.</p>"));
  EXPECT_THAT(first, Not(HasSubstr("Error:")));
  EXPECT_THAT(first, Not(HasSubstr("missing port")));
}

// The state comes first, in words and a colour (its class), with the page's title; then the
// settings; then the day. What is wrong is said in plain words, not in the system's text.
TEST(RenderPageTest, StateFirstInWordsAndColourThenSettingsThenToday) {
  // `words` is what a reader sees, in the title and the state line; `name_in_class` is the ending
  // of the CSS class. They are kept apart because the class is in small letters with hyphens.
  struct Case {
    std::string name;
    StatusReport report;
    base::MaybeError error;
    std::string words, name_in_class;
  };
  // Still connected, but with two calls waiting and a write error. The fault has to win over the
  // connection, so the expected words are "Needs attention" and not "Recording".
  StatusReport waiting_on_folder = Report(ServiceState::kConnected);
  waiting_on_folder.calls_waiting = 2;
  waiting_on_folder.write_error = "A file cannot be written (open /c/x: Permission denied).";
  // Carries a kind beside its text. The page's sentence has to be made from the kind and the
  // address, while the text with "dial tcp" must not reach the reader.
  const base::Error refused_dial(base::ErrorKind::kRefused, "", 0,
                                 "dial tcp 10.0.0.5:5038: refused");
  StatusReport not_connected = Report(ServiceState::kDisconnected, refused_dial.Text());
  // The report holds both forms, the raw text in `error` and the plain words here; the status line
  // must use the plain words.
  not_connected.error_words = WordsFor(refused_dial, not_connected.address);
  const Case cases[] = {
      {"recording", Report(ServiceState::kConnected), std::nullopt, "Recording", "recording"},
      {"refused", not_connected, refused_dial, "Not connected", "not-connected"},
      {"calls wait on a fault", waiting_on_folder, std::nullopt, "Needs attention",
       "needs-attention"},
      {"nothing configured", Report(ServiceState::kNotConfigured), std::nullopt, "Not configured",
       "not-configured"},
      {"connecting", Report(ServiceState::kConnecting), std::nullopt, "Connecting", "connecting"},
  };
  for (const Case& c : cases) {
    // The day's section is handed over as finished HTML. An empty one is enough, since only its
    // place after the form is checked.
    const std::string page =
        RenderPage(Stored(), c.error, kToken, c.report, "<section id=\"today\"></section>");
    EXPECT_THAT(page, HasSubstr("<title>" + c.words + " \u00b7 Belvoran</title>")) << c.name;
    // The piece ends at the class's closing quote, so further attributes may follow, but no
    // further class.
    const std::size_t state =
        page.find("<section id=\"state\" class=\"state state-" + c.name_in_class + "\"");
    ASSERT_NE(state, std::string::npos) << c.name << page;
    // Together these comparisons fix the order from the top: state word, status line, settings
    // section, form, and the day last.
    EXPECT_LT(state, page.find("<p id=\"state-word\">" + c.words + "</p>")) << c.name;
    EXPECT_LT(page.find("<p id=\"status\">"), page.find("<section id=\"settings\"")) << c.name;
    EXPECT_LT(page.find("<form"), page.find("<section id=\"today\">")) << c.name;
    // The way to the settings, while something is to be done.
    EXPECT_THAT(page, HasSubstr(std::string("<p class=\"to-settings\"") +
                                (c.name_in_class == "recording" ? " hidden" : "") +
                                "><a href=\"#settings\">Change the settings</a></p>"))
        << c.name;
    EXPECT_THAT(page, HasSubstr("<a href=\"/calls.csv\">")) << c.name;
    EXPECT_THAT(page, HasSubstr("<a href=\"/status.json\">")) << c.name;
  }
  // Takes the second row of the table, the refused dial, by its index, so a row put in before it
  // changes what is checked here.
  const std::string refused = RenderPage(Stored(), cases[1].error, kToken, cases[1].report);
  EXPECT_THAT(refused, HasSubstr("<p id=\"status\">Not connected: Nothing answers at "
                                 "10.0.0.5:5038: the connection was refused."));
  EXPECT_THAT(refused, HasSubstr("<p id=\"error\"><b>Error:</b> Nothing answers at "
                                 "10.0.0.5:5038: the connection was refused. Check the port"));
  EXPECT_THAT(refused, Not(HasSubstr("dial tcp")));
}

// A submit that cannot work is refused: each field and why, the values as typed, nothing
// saved. One that can is saved and says so.
TEST(ServePageTest, SubmitIsCheckedAndSaidSavedOrRefused) {
  FakeService fake;
  // Two faults in one form: a port above 65535 and a folder that is not a whole path. The answer
  // has to name both, so checking must not stop at the first.
  HttpResponse refused = Serve(
      PageRequest("POST", "/",
                  "ip=10.0.0.7&port=99999&login=me&password=new&callsFolder=Calls&submit=Submit"
                  "&token=" +
                      std::string(kToken),
                  kFormType, Own()),
      fake);
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(fake.submitted_, ::testing::IsEmpty());
  EXPECT_THAT(refused.body, HasSubstr("Not saved: nothing was changed."));
  EXPECT_THAT(refused.body, HasSubstr("<a href=\"#port\">Port</a> 99999 is no port"));
  EXPECT_THAT(refused.body, HasSubstr("<a href=\"#callsFolder\">Calls Folder</a> &#34;Calls&#34; "
                                      "is not a whole path"));
  // This input has an attribute after its value, which InputValue does not match, so the tag is
  // searched for as text.
  EXPECT_THAT(refused.body, HasSubstr("name=\"port\" value=\"99999\" aria-invalid=\"true\""));
  // The typed address is shown although it was not saved; the fake still holds the old one.
  EXPECT_EQ(InputValue(refused.body, "ip"), "10.0.0.7");
  // The search is for the bare letters, so no other text in the refusal may contain "new" either.
  EXPECT_THAT(refused.body, Not(HasSubstr("new")));  // a typed password is never shown
  EXPECT_THAT(refused.body, Not(HasSubstr("id=\"saved\"")));

  // The ip field holds a host and a port together, and the port field is empty. The port must be
  // taken out of the ip field, so the page afterwards shows 5039 as the port.
  HttpResponse saved = Serve(
      PageRequest("POST", "/", EmptyForm("ip=10.0.0.7%3A5039&login=me&"), kFormType, Own()), fake);
  EXPECT_EQ(saved.status, 200);
  // The fake is the one the refused form went to, so a count of one also proves that the refusal
  // saved nothing. It guards the index below, too.
  ASSERT_EQ(fake.submitted_.size(), 1u);
  EXPECT_EQ(fake.submitted_[0].address, "10.0.0.7:5039");  // taken apart
  EXPECT_THAT(saved.body,
              HasSubstr("<p id=\"saved\" class=\"notice saved\" role=\"status\">Saved."));
  EXPECT_EQ(InputValue(saved.body, "port"), "5039");
}

TEST(ServePageTest, StatusPathsFollowThePageRules) {
  struct Case {
    std::string name;
    HttpRequest request;
    int status;
    std::string content_type;  // of a 200 answer
  };
  // Stricter than for the page: a cross-site GET may view the page, but the same headers on the
  // status or its script give 403. A POST to the status path gets the HTML page, and as it has no
  // form in its body it submits nothing.
  const Case cases[] = {
      {"status", PageRequest("GET", "/status.json", {}, {}, Own()), 200, "application/json"},
      {"status with a query", PageRequest("GET", "/status.json?t=1", {}, {}, Own()), 200,
       "application/json"},
      {"fetched by the page",
       PageRequest("GET", "/status.json", {}, {},
                   Own({{"origin", "http://127.0.0.1:43210"}, {"sec-fetch-site", "same-origin"}})),
       200, "application/json"},
      {"script", PageRequest("GET", "/status.js", {}, {}, Own({{"sec-fetch-site", "same-origin"}})),
       200, "text/javascript; charset=utf-8"},
      {"other methods get the page", PageRequest("POST", "/status.json", {}, {}, Own()), 200,
       "text/html; charset=utf-8"},
      {"no host", PageRequest("GET", "/status.json"), 403, {}},
      {"foreign host name (DNS rebinding)",
       PageRequest("GET", "/status.json", {}, {}, {{"host", "evil.example:43210"}}),
       403,
       {}},
      {"foreign origin",
       PageRequest("GET", "/status.json", {}, {}, Own({{"origin", "http://evil.example"}})),
       403,
       {}},
      {"cross-site fetch",
       PageRequest("GET", "/status.json", {}, {}, Own({{"sec-fetch-site", "cross-site"}})),
       403,
       {}},
      {"same-site but not same-origin",
       PageRequest("GET", "/status.json", {}, {}, Own({{"sec-fetch-site", "same-site"}})),
       403,
       {}},
      {"cross-site script",
       PageRequest("GET", "/status.js", {}, {}, Own({{"sec-fetch-site", "cross-site"}})),
       403,
       {}},
  };
  for (const Case& c : cases) {
    FakeService fake;
    // The fake has the status turned off, so it must be turned on before the request.
    fake.setup_.status = true;
    fake.status_ = Report(ServiceState::kConnected);
    HttpResponse response = Serve(c.request, fake);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(Header(response, "Cache-Control"), "no-store") << c.name;
    EXPECT_THAT(Header(response, "Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"))
        << c.name;
    EXPECT_THAT(response.body, Not(HasSubstr("s3cret"))) << c.name;  // the stored password
    if (c.status == 200) {
      EXPECT_EQ(Header(response, "Content-Type"), c.content_type) << c.name;
    } else {
      // A refusal must not give away even the name of a status field.
      EXPECT_THAT(response.body, Not(HasSubstr("state"))) << c.name;
    }
    // Refused rows have an empty content type, so they skip this. The brackets in the login stay
    // as they are, since JSON needs no HTML references.
    if (c.content_type == "application/json") {
      EXPECT_THAT(response.body, HasSubstr("\"state\":\"connected\"")) << c.name;
      EXPECT_THAT(response.body, HasSubstr("\"login\":\"<admin>\"")) << c.name;
    }
  }
}

TEST(ServePageTest, AwkwardValuesShowExactlyAndPostBackUnchanged) {
  // The login contains the text "&amp;" itself. The page must write it as "&amp;amp;", which
  // InputValue resolves once, back to "&amp;". Escaping that skipped existing references would
  // lose the difference.
  Config awkward{.login = "a\"b'c&d<e>f &amp; \"\"",
                 .password = "p\"w",
                 .address = "h<o>st&\"'x:5038",
                 .output_file = "",
                 .listen_port = "",
                 .calls_folder = "C:\\Calls\\<&>\"'",
                 .log_messages = true};
  FakeService fake(awkward);
  HttpResponse page = Serve(PageRequest("GET", "/", {}, {}, Own()), fake);
  std::map<std::string, std::string> shown;
  // The password is left out because the page does not show it, and the box because it has no text
  // value.
  for (const char* id : {"ip", "port", "login", "callsFolder"}) {
    auto value = InputValue(page.body, id);
    ASSERT_TRUE(value.has_value()) << id;
    shown[id] = *value;
  }
  EXPECT_EQ(shown["ip"], awkward.IP());
  EXPECT_EQ(shown["port"], awkward.Port());
  EXPECT_EQ(shown["login"], awkward.login);
  EXPECT_EQ(shown["callsFolder"], awkward.calls_folder);

  // Post the form back as a browser would: every shown value, the box, an untouched password.
  std::string body;
  for (const auto& [id, value] : shown) {
    // The values hold "&" and quotes, which would break the body into wrong pairs if they were not
    // encoded. Each pair ends with "&" so that the fixed fields can follow.
    body += id + "=" + FormEncode(value) + "&";
  }
  body += "password=&logMessages=on&submit=Submit&token=" + std::string(kToken);
  Serve(PageRequest("POST", "/", body, kFormType, Own()), fake);
  ASSERT_EQ(fake.submitted_.size(), 1u);
  // Compares the whole settings. The password box was posted empty, so its stored value, quote
  // included, must have been kept, and the address must have been joined again from its two
  // fields.
  EXPECT_EQ(fake.submitted_[0], awkward);
}

TEST(ServePageTest, SubmitLackingFieldsIsRefusedNamingThem) {
  FakeService fake;
  // Sends a valid token and a non-empty submit, so the request gets past those checks and fails on
  // its missing fields.
  HttpResponse refused =
      Serve(PageRequest("POST", "/", "login=x&submit=Submit&token=" + std::string(kToken),
                        kFormType, Own()),
            fake);
  EXPECT_EQ(refused.status, 400);
  // The four fields are named in the form's order. The log box is absent too but is not named,
  // because a browser sends nothing for a box that is not ticked.
  EXPECT_EQ(refused.body,
            "Not saved: the submitted form lacks \"ip\", \"port\", \"password\", "
            "\"callsFolder\". Nothing was changed; reload the page and submit it again.\n");
  EXPECT_THAT(fake.submitted_, ::testing::IsEmpty());
}

TEST(PageTokenTest, NewTokensAreLongRandomHex) {
  const std::string first = NewPageToken();
  // 64 hex digits stand for 32 bytes.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(first, [](char c) {
    // isxdigit also accepts A to F, so capitals are ruled out separately.
    return std::isxdigit(c) && !std::isupper(c);
  })) << first;
  EXPECT_NE(NewPageToken(), first);
}

TEST(PageTokenTest, SameTokenComparesWhole) {
  const std::string own = kToken;
  EXPECT_TRUE(SameToken(own, own));
  std::string first_differs = own;
  // Changes at both ends are tried, so a comparison that skipped the first or the last digit would
  // be noticed.
  first_differs[0] = 'f';
  std::string last_differs = own;
  last_differs.back() = '0';
  // The 63-digit value is the beginning of the token and the 65-digit one begins with it.
  // Comparing just the shared length would accept both, and the empty string as well.
  for (const std::string& other :
       {first_differs, last_differs, own.substr(0, 63), own + "0", std::string()}) {
    EXPECT_FALSE(SameToken(other, own)) << other;
  }
}

}  // namespace
}  // namespace page
