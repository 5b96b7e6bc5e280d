// The service's status: the ServiceStatus object through a connection's life (each state's JSON and
// words), and the real service against the automatic fake exchange.
#include "service/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/version.hpp"
#include "page/status_view.hpp"
#include "service/server.hpp"
#include "support/capturing_console.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/fixed_zone.hpp"
#include "support/temp_dir.hpp"

namespace service {

using base::kVersion;
using page::IsoLocalTime;
using page::StatusJson;
using page::StatusText;
using settings::Config;
using settings::EncodeConfig;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using support::FixedZone;

// 2026-12-17 09:07:03 in the +05:30 zone.
const base::WallTime kMorning =
    base::WallTime(std::chrono::sys_days(std::chrono::year{2026} / 12 / 17) + 3h + 37min + 3s);

// The reading's JSON, which always carries the block's words for the page's script.
json::object Json(const StatusReport& report) {
  const std::string text = StatusJson(report);
  EXPECT_TRUE(text.ends_with("\n"));
  json::object j = json::parse(text).as_object();
  EXPECT_EQ(j["statusText"], StatusText(report).c_str());
  return j;
}

std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  return keys;
}

TEST(IsoLocalTimeTest, OffsetEastWestAndUtc) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"IST-05:30", "2026-12-17T09:07:03+05:30"},
      {"EST+05", "2026-12-16T22:37:03-05:00"},
      {"UTC0", "2026-12-17T03:37:03+00:00"},
  };
  for (const Case& c : cases) {
    FixedZone zone(c.tz);
    EXPECT_EQ(IsoLocalTime(kMorning + 999ms), c.want) << c.tz;
  }
}

class StatusTest : public ::testing::Test {
 protected:
  FixedZone zone_{"IST-05:30"};  // 5:30 east of UTC, no daylight saving time
  base::WallTime now_ = kMorning;
  std::uint64_t waiting_ = 0;  // the record writer's count of calls waiting for their files
  ServiceStatus status_{[this] { return now_; }, [this] { return waiting_; }};

  Config Settings(std::string address) {
    Config c;
    c.address = std::move(address);
    c.login = "belvoran";
    c.password = "s3cret-Pa55";
    return c;
  }
};

TEST_F(StatusTest, EachStateThroughAConnectionsLife) {
  const std::vector<std::string> kKeys = {
      "state",           "address",        "login",         "since",          "error",
      "errorText",       "nextAttempt",    "connectionEnd", "eventsReceived", "lastEventAt",
      "callsInProgress", "callsRecorded",  "callsWaiting",  "callsLost",      "lastCall",
      "settingsError",   "settingsDamage", "settingsKept",  "journalError",   "journalDamage",
      "version",         "healthy",        "summary",       "statusText"};

  // First start: no settings, the attempt's dial fails.
  status_.AttemptStarted(Settings(":"));
  status_.AttemptFailed(base::Error("address : missing port in address"), now_ + 30s);
  json::object j = Json(status_.Report());
  EXPECT_EQ(Keys(j), kKeys);
  EXPECT_EQ(j["state"], "not configured");
  EXPECT_EQ(j["error"], "address : missing port in address");
  EXPECT_EQ(j["nextAttempt"], "2026-12-17T09:07:33+05:30");
  EXPECT_EQ(j["lastCall"], nullptr);
  EXPECT_EQ(j["version"], kVersion);
  EXPECT_EQ(StatusText(status_.Report()),
            "Not configured yet: enter the exchange's address, port, login and password.");

  // New settings: connecting since the attempt began; the old retry is gone.
  now_ += 5s;
  status_.AttemptStarted(Settings("10.0.0.5:5038"));
  j = Json(status_.Report());
  EXPECT_EQ(j["state"], "connecting");
  EXPECT_EQ(j["address"], "10.0.0.5:5038");
  EXPECT_EQ(j["login"], "belvoran");
  EXPECT_EQ(j["since"], "2026-12-17T09:07:08+05:30");
  EXPECT_EQ(j["nextAttempt"], nullptr);
  EXPECT_EQ(StatusText(status_.Report()),
            "Connecting to 10.0.0.5:5038 as belvoran since 09:07:08.");

  // A refused login: disconnected, with the error and the next attempt.
  now_ += 2s;
  status_.AttemptFailed(base::Error("Authentication failed."), now_ + 300s);
  j = Json(status_.Report());
  EXPECT_EQ(j["state"], "disconnected");
  EXPECT_EQ(j["since"], "2026-12-17T09:07:10+05:30");
  EXPECT_EQ(j["error"], "Authentication failed.");
  EXPECT_EQ(j["nextAttempt"], "2026-12-17T09:12:10+05:30");
  EXPECT_EQ(StatusText(status_.Report()),
            "Not connected: Authentication failed. Next attempt at 09:12:10.");

  // Connected: the error is cleared; the keep-alive task's figures show.
  now_ += 10s;
  status_.AttemptStarted(Settings("10.0.0.5:5038"));
  std::shared_ptr<service::StageFigures> figures = status_.Connected();
  for (int i = 0; i < 1204; ++i) figures->CountMessage();
  figures->calls_in_progress = 2;
  j = Json(status_.Report());
  EXPECT_EQ(j["state"], "connected");
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(j["eventsReceived"], 1204);
  EXPECT_EQ(j["lastEventAt"], "2026-12-17T09:07:20+05:30");
  EXPECT_EQ(j["callsInProgress"], 2);
  EXPECT_EQ(StatusText(status_.Report()),
            "Connected to 10.0.0.5:5038 as belvoran since 09:07:20 \u00b7 1,204 events \u00b7 2 "
            "calls in progress");

  // Two calls handed on; one file written, the other waits; then a failed file.
  calls::Call call{.ext = "100", .start = now_, .duration = 75s, .dest = "200"};
  waiting_ = 1;
  status_.CallDone(call, "/calls/20261217090720.txt");
  j = Json(status_.Report());
  EXPECT_EQ(j["callsRecorded"], 1);
  EXPECT_EQ(j["callsWaiting"], 1);
  EXPECT_EQ(j["lastCall"], json::parse(R"({"file":"/calls/20261217090720.txt","caller":"100",
      "other":"200","answered":"2026-12-17T09:07:20+05:30","duration":"00:01:15"})"));
  EXPECT_THAT(StatusText(status_.Report()),
              HasSubstr("\u00b7 1 call recorded, last 09:07:20 100 \u2192 200 (00:01:15) \u00b7 1 "
                        "call waiting to be written"));
  status_.ErrorRecorded(base::Error("open /calls/x.txt: permission denied"));
  waiting_ = 0;
  status_.CallDone(call, "");
  j = Json(status_.Report());
  EXPECT_EQ(j["callsRecorded"], 1);
  EXPECT_EQ(j["callsWaiting"], 0);
  EXPECT_EQ(j["error"], "open /calls/x.txt: permission denied");

  // Calls that ended while an earlier connection was down: counted, said, never recorded.
  EXPECT_EQ(j["callsLost"], 0);
  figures->calls_lost->fetch_add(2);
  EXPECT_EQ(Json(status_.Report())["callsLost"], 2);
  EXPECT_THAT(StatusText(status_.Report()), HasSubstr("\u00b7 2 calls lost while disconnected"));

  // A replaced connection's pipeline ends late: nothing changes.
  service::StageFigures stale;
  status_.ConnectionLost(&stale, std::nullopt, now_);
  EXPECT_EQ(Json(status_.Report())["state"], "connected");

  // The current one is lost: disconnected, an attempt at once; its figures stay readable.
  now_ += 1min;
  status_.ConnectionLost(figures.get(), std::nullopt, now_);
  j = Json(status_.Report());
  EXPECT_EQ(j["state"], "disconnected");
  EXPECT_EQ(j["nextAttempt"], "2026-12-17T09:08:20+05:30");
  EXPECT_EQ(j["eventsReceived"], 1204);
  EXPECT_EQ(j["callsInProgress"], 0);
  EXPECT_EQ(StatusText(status_.Report()),
            "Not connected: open /calls/x.txt: permission denied. Next attempt at 09:08:20. 1 call "
            "recorded, last 09:07:20 100 \u2192 200 (00:01:15) \u00b7 2 calls lost while "
            "disconnected.");  // the lost calls stay counted for the program's life

  // Never the password, in any state seen above or now.
  EXPECT_THAT(StatusJson(status_.Report()), Not(HasSubstr("s3cret")));
}

// Why the latest connection ended is kept as a value (its kind, its words, its time) and said
// after the status line, also once the next connection is up; a replaced connection's end
// changes nothing.
TEST_F(StatusTest, TheLatestConnectionEndIsKeptWithItsKind) {
  status_.AttemptStarted(Settings("10.0.0.5:5038"));
  std::shared_ptr<service::StageFigures> figures = status_.Connected();
  EXPECT_EQ(Json(status_.Report())["connectionEnd"], nullptr);
  now_ += 1min;
  status_.ConnectionLost(figures.get(), std::nullopt, now_,
                         base::Error(base::ErrorKind::kLineTooLong, {}, 0,
                                     "the exchange sent a line longer than 64 KiB"));
  StatusReport r = status_.Report();
  ASSERT_TRUE(r.connection_end.has_value());
  EXPECT_EQ(r.connection_end->kind, base::ErrorKind::kLineTooLong);
  json::object j = Json(r);
  EXPECT_EQ(j["connectionEnd"].as_object()["reason"], "lineTooLong");
  EXPECT_EQ(j["connectionEnd"].as_object()["text"], "the exchange sent a line longer than 64 KiB");
  EXPECT_EQ(j["connectionEnd"].as_object()["at"], "2026-12-17T09:08:03+05:30");
  EXPECT_EQ(StatusText(r),
            "Not connected. Next attempt at 09:08:03. Connection lost at 09:08:03: the exchange "
            "sent a line longer than 64 KiB.");

  status_.AttemptStarted(Settings("10.0.0.5:5038"));
  figures = status_.Connected();
  EXPECT_THAT(StatusText(status_.Report()),
              HasSubstr(" Previous connection lost at 09:08:03: the exchange sent a line longer "
                        "than 64 KiB."));
  service::StageFigures stale;
  status_.ConnectionLost(&stale, std::nullopt, now_,
                         base::Error(base::ErrorKind::kPeerClosed, {}, 0, "closed"));
  EXPECT_EQ(status_.Report().connection_end->kind, base::ErrorKind::kLineTooLong);
}

TEST_F(StatusTest, AConnectionLostWithAWaitSaysWhyAndWhen) {
  status_.AttemptStarted(Settings("10.0.0.5:5038"));
  std::shared_ptr<service::StageFigures> figures = status_.Connected();
  status_.ConnectionLost(figures.get(), base::Error("the exchange ended the connection."),
                         now_ + 4s);
  json::object j = Json(status_.Report());
  EXPECT_EQ(j["state"], "disconnected");
  EXPECT_EQ(j["error"], "the exchange ended the connection.");
  EXPECT_EQ(j["nextAttempt"], "2026-12-17T09:07:07+05:30");
  EXPECT_EQ(StatusText(status_.Report()),
            "Not connected: the exchange ended the connection. Next attempt at 09:07:07.");
}

// Standing faults follow the status line in every state, and show in the JSON until mended.
TEST_F(StatusTest, StandingFaultsFollowTheLineInEveryState) {
  const std::string faults =
      " Settings not saved (open /cfg/belvoran.json: Permission denied): they are in use until "
      "Belvoran ends, then the saved ones come back. Settings file not read (/cfg/belvoran.json: "
      "the file is empty): it is kept aside before settings saved here replace it. Call journal "
      "not usable (read "
      "/cfg/belvoran-calls.journal: Is a directory): new calls are not protected against a "
      "crash until their files are written. 1 line of the journal /j could not be read; kept "
      "in /j.damaged.";
  StatusReport r;
  r.address = "10.0.0.5:5038";
  r.login = "belvoran";
  r.since = kMorning;
  r.settings_error = "open /cfg/belvoran.json: Permission denied";
  r.settings_damage = "/cfg/belvoran.json: the file is empty";
  r.journal_error = "read /cfg/belvoran-calls.journal: Is a directory.";
  r.journal_damage = "1 line of the journal /j could not be read; kept in /j.damaged";
  const struct {
    ServiceState state;
    const char* line;
  } cases[] = {
      {ServiceState::kNotConfigured,
       "Not configured yet: enter the exchange's address, port, login and password."},
      {ServiceState::kConnecting, "Connecting to 10.0.0.5:5038 as belvoran since 09:07:03."},
      {ServiceState::kConnected,
       "Connected to 10.0.0.5:5038 as belvoran since 09:07:03 \u00b7 0 events."},
      {ServiceState::kDisconnected, "Not connected."},
  };
  for (const auto& c : cases) {
    r.state = c.state;
    EXPECT_EQ(StatusText(r), std::string(c.line) + faults);
  }
  json::object j = Json(r);
  EXPECT_EQ(j["settingsError"], "open /cfg/belvoran.json: Permission denied");
  EXPECT_EQ(j["journalError"], "read /cfg/belvoran-calls.journal: Is a directory.");
  EXPECT_EQ(j["journalDamage"], "1 line of the journal /j could not be read; kept in /j.damaged");

  EXPECT_EQ(j["settingsDamage"], "/cfg/belvoran.json: the file is empty");
  EXPECT_EQ(j["settingsKept"], nullptr);
  // Once the file is kept aside, the sentence says where; the damage is said for the whole run.
  r.settings_error.reset();
  r.journal_error.reset();
  r.journal_damage.reset();
  r.settings_kept = "/cfg/belvoran.json.damaged";
  r.state = ServiceState::kDisconnected;
  EXPECT_EQ(StatusText(r),
            "Not connected. Settings file not read at start (/cfg/belvoran.json: the file is "
            "empty): kept as /cfg/belvoran.json.damaged.");

  status_.SettingsSaved(base::Error("open /cfg/belvoran.json: Permission denied"));
  EXPECT_EQ(Json(status_.Report())["settingsError"], "open /cfg/belvoran.json: Permission denied");
  status_.SettingsSaved(std::nullopt);
  EXPECT_EQ(Json(status_.Report())["settingsError"], nullptr);
}

// Settings from a file that could not be read: "disconnected", saying why nothing is dialled,
// until an attempt with saved settings; the damage and the kept copy stay in the report.
TEST_F(StatusTest, UnreadSettingsSayWhyNothingIsDialled) {
  status_.SettingsDamaged("/cfg/belvoran.json: the file is empty");
  status_.SettingsUnread();
  StatusReport r = status_.Report();
  EXPECT_EQ(r.state, ServiceState::kDisconnected);
  EXPECT_EQ(r.error, std::string(kUnreadSettings));
  EXPECT_FALSE(r.next_attempt.has_value());
  EXPECT_EQ(StatusText(r),
            "Not connected: the settings file could not be read, so nothing is dialled until "
            "settings are saved on this page. Settings file not read (/cfg/belvoran.json: the "
            "file is empty): it is kept aside before settings saved here replace it.");

  status_.SettingsKept("/cfg/belvoran.json.damaged");
  status_.AttemptStarted(Settings("10.0.0.5:5038"));
  static_cast<void>(status_.Connected());
  r = status_.Report();
  EXPECT_EQ(r.state, ServiceState::kConnected);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.settings_damage, "/cfg/belvoran.json: the file is empty");
  EXPECT_EQ(r.settings_kept, "/cfg/belvoran.json.damaged");
}

// A call file's error shows until the writer says that very fault has ended; an error recorded
// since then stays.
TEST_F(StatusTest, AnErrorIsClearedOnlyByItsOwnEnd) {
  const base::Error denied(base::ErrorKind::kOpen, "/calls/20261217090703.txt", EACCES,
                           "open /calls/20261217090703.txt: Permission denied");
  const struct {
    const char* name;
    base::MaybeError since;  // recorded after `denied`
    const char* shown;       // the error left after `denied` ended
  } cases[] = {
      {"TheSameFault", std::nullopt, nullptr},
      {"ALoginRefusedSince", base::Error("Authentication failed"), "Authentication failed"},
      {"AnotherFileSince",
       base::Error(base::ErrorKind::kOpen, "/calls/x.txt", EACCES,
                   "open /calls/x.txt: Permission denied"),
       "open /calls/x.txt: Permission denied"},
      {"TheSameFileForAnotherReason",
       base::Error(base::ErrorKind::kOpen, "/calls/20261217090703.txt", ENOSPC,
                   "open /calls/20261217090703.txt: No space left on device"),
       "open /calls/20261217090703.txt: No space left on device"},
      {"TheSameFileAnotherStep",
       base::Error(base::ErrorKind::kRename, "/calls/20261217090703.txt", EACCES,
                   "rename /calls/20261217090703.txt: Permission denied"),
       "rename /calls/20261217090703.txt: Permission denied"},
  };
  for (const auto& c : cases) {
    ServiceStatus status([this] { return now_; });
    status.ErrorRecorded(denied);
    EXPECT_EQ(Json(status.Report())["error"], denied.Text().c_str()) << c.name;
    if (c.since) status.ErrorRecorded(*c.since);
    status.ErrorCleared(denied);
    if (c.shown) {
      EXPECT_EQ(Json(status.Report())["error"], c.shown) << c.name;
    } else {
      EXPECT_EQ(Json(status.Report())["error"], nullptr) << c.name;
    }
  }
}

// Healthy only while connected with no standing fault: a call waiting on a calls folder that
// cannot be written is one, also across a reconnect, until a file is written again.
TEST_F(StatusTest, HealthyOnlyConnectedWithoutAStandingFault) {
  const base::Error denied(base::ErrorKind::kOpen, "/calls/20261217090703.txt", EACCES,
                           "open /calls/20261217090703.txt: Permission denied");
  status_.AttemptStarted(Settings("10.0.0.5:5038"));
  EXPECT_EQ(Json(status_.Report())["healthy"], false);
  static_cast<void>(status_.Connected());
  json::object j = Json(status_.Report());
  EXPECT_EQ(j["healthy"], true);
  EXPECT_EQ(j["summary"], "Recording");

  status_.WriteFailed(denied);
  status_.AttemptStarted(Settings("10.0.0.5:5038"));
  static_cast<void>(status_.Connected());  // a reconnect clears the error, not the fault
  StatusReport r = status_.Report();
  j = Json(r);
  EXPECT_EQ(j["state"], "connected");
  EXPECT_EQ(j["healthy"], false);
  EXPECT_EQ(j["summary"], "Needs attention");
  EXPECT_THAT(std::string(j["statusText"].as_string()),
              HasSubstr("Calls not written: A file cannot be written (open "
                        "/calls/20261217090703.txt: Permission denied). Check that the calls "
                        "folder exists"));
  status_.ErrorCleared(denied);
  EXPECT_EQ(Json(status_.Report())["healthy"], true);

  // Each standing fault of the report.
  const std::function<void(StatusReport&)> faults[] = {
      [](StatusReport& s) { s.settings_error = "x"; },
      [](StatusReport& s) { s.settings_damage = "x"; },
      [](StatusReport& s) { s.journal_error = "x"; },
      [](StatusReport& s) { s.journal_damage = "x"; },
      [](StatusReport& s) { s.activity_error = "x"; },
      [](StatusReport& s) { s.write_error = "x"; },
  };
  for (const auto& fault : faults) {
    StatusReport s = status_.Report();
    ASSERT_TRUE(page::Healthy(s));
    fault(s);
    EXPECT_FALSE(page::Healthy(s));
    EXPECT_EQ(page::Summarize(s), page::Summary::kNeedsAttention);
  }
}

TEST(StatusJsonTest, TextIsEscaped) {
  StatusReport r;
  r.state = ServiceState::kDisconnected;
  r.login = "a\"b\\c\n";
  r.error = "<x> & \"y\"";
  json::object j = json::parse(StatusJson(r)).as_object();
  EXPECT_EQ(j["login"], "a\"b\\c\n");
  EXPECT_EQ(j["error"], "<x> & \"y\"");
}

// --- The real service ----------------------------------------------------------------------

constexpr base::Nanos kWait = 10s;

using support::Eventually;

class ServedStatusTest : public ::testing::Test {
 protected:
  ServedStatusTest() { fs::create_directory(calls_); }

  void Start(const Config* settings, base::Nanos login_retry = 1h) {
    if (settings) {
      std::ofstream(dir_ / "belvoran.json", std::ios::binary) << EncodeConfig(*settings);
    }
    ServerOptions o;
    o.config_file = (dir_ / "belvoran.json").string();
    o.calls_folder = calls_.string();
    o.console = &console_;
    o.dial_timeout = 2s;
    o.login_timeout = 30s;  // the scripted exchange answers when the test says so
    o.dial_retry = 1h;
    o.login_retry = login_retry;
    o.call_pause = 1ms;
    server_ = NewServer(o);
  }

  Config Working() const {
    Config c;
    c.login = "admin";
    c.password = "secret";
    c.address = exchange_.Address();
    c.calls_folder = calls_.string();
    return c;
  }

  json::object Json() { return json::parse(StatusJson(server_->Status())).as_object(); }
  std::string State() { return std::string(Json()["state"].as_string()); }

  support::TempDir dir_;
  const fs::path calls_ = dir_ / "calls";
  support::CapturingConsole console_;
  support::AutoExchange exchange_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServedStatusTest, FirstStartIsNotConfiguredWithoutErrorOrAttempt) {
  Start(nullptr);
  // New settings that name no exchange either: once they are in, the first request is done.
  Config empty;
  empty.address = ":";
  server_->SetConfig(empty);
  json::object j = Json();
  EXPECT_EQ(j["state"], "not configured");
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(j["nextAttempt"], nullptr);
  EXPECT_EQ(console_.Count("Attempting Connection"), 0);
  EXPECT_EQ(console_.Count("Error:"), 0);
}

TEST_F(ServedStatusTest, CountsEventsAndCallsAndFollowsTheConnection) {
  const Config working = Working();
  Start(&working);
  ASSERT_TRUE(exchange_.WaitLoggedIn(kWait));
  ASSERT_TRUE(Eventually([&] { return State() == "connected"; }));

  ASSERT_TRUE(exchange_.SendEvent("Newchannel", {{"CallerIDNum", "100"}, {"Uniqueid", "u1"}}));
  ASSERT_TRUE(exchange_.SendEvent("Newstate", {{"ChannelState", "6"}, {"Uniqueid", "u1"}}));
  ASSERT_TRUE(Eventually([&] { return Json()["callsInProgress"] == 1; }));
  ASSERT_TRUE(exchange_.SendEvent("Unlink", {{"Uniqueid1", "u1"}, {"CallerID2", "200"}}));
  ASSERT_TRUE(Eventually([&] { return Json()["callsRecorded"] == 1; }));

  json::object j = Json();
  EXPECT_EQ(j["eventsReceived"], 3);
  EXPECT_TRUE(j["lastEventAt"].is_string());
  EXPECT_EQ(j["callsInProgress"], 0);
  EXPECT_EQ(j["callsWaiting"], 0);
  json::object last = j["lastCall"].as_object();
  EXPECT_EQ(last["caller"], "100");
  EXPECT_EQ(last["other"], "200");
  EXPECT_TRUE(fs::exists(std::string(last["file"].as_string())));
  EXPECT_EQ(j["address"], json::value(exchange_.Address()));
  EXPECT_EQ(j["login"], "admin");
  EXPECT_THAT(StatusJson(server_->Status()), Not(HasSubstr("secret")));

  // The exchange refuses the next login: the lost connection is followed by an attempt that
  // ends disconnected, with the login error and the retry's time.
  support::AutoExchangeOptions refusing;
  refusing.secret = "other";
  exchange_.SetOptions(refusing);
  exchange_.CloseSession();
  ASSERT_TRUE(exchange_.WaitFor([](const auto& s) { return s.failed_logins == 1; }));
  ASSERT_TRUE(Eventually([&] { return State() == "disconnected" && Json()["error"].is_string(); }));
  j = Json();
  EXPECT_TRUE(j["nextAttempt"].is_string());
  EXPECT_EQ(j["eventsReceived"], 3);  // of the lost connection
  EXPECT_EQ(j["callsRecorded"], 1);   // since the start
  EXPECT_EQ(std::string(j["error"].as_string()), server_->Error()->Text());
}

// The example of /status.json in the README: the JSON after its "$ curl" line, indented, its
// lines joined by blanks (the text breaks inside "statusText" stand for blanks too).
json::object ReadmeStatusExample() {
  std::ifstream in(BELVORAN_README, std::ios::binary);
  std::string line, example;
  bool in_example = false;
  while (std::getline(in, line)) {
    if (line.ends_with("$ curl -s http://127.0.0.1:PORT/status.json")) {
      in_example = true;
    } else if (in_example) {
      const std::size_t text = line.find_first_not_of(' ');
      if (text == std::string::npos) break;
      example += (example.empty() ? "" : " ") + line.substr(text);
    }
  }
  EXPECT_FALSE(example.empty()) << "no /status.json example in " << BELVORAN_README;
  boost::system::error_code error;
  json::value parsed = json::parse(example, error);
  EXPECT_FALSE(error) << error.message() << ": " << example;
  return parsed.is_object() ? parsed.as_object() : json::object();
}

// The README shows what the program sends: the same keys in the same order (those of
// "lastCall" too), each value of the same kind where neither is null, the same version.
TEST_F(ServedStatusTest, TheReadmeExampleMatchesWhatIsSent) {
  const Config working = Working();
  Start(&working);
  ASSERT_TRUE(exchange_.WaitLoggedIn(kWait));
  ASSERT_TRUE(exchange_.SendEvent("Newchannel", {{"CallerIDNum", "100"}, {"Uniqueid", "u1"}}));
  ASSERT_TRUE(exchange_.SendEvent("Newstate", {{"ChannelState", "6"}, {"Uniqueid", "u1"}}));
  ASSERT_TRUE(exchange_.SendEvent("Unlink", {{"Uniqueid1", "u1"}, {"CallerID2", "200"}}));
  ASSERT_TRUE(Eventually([&] { return Json()["callsRecorded"] == 1; }));
  json::object sent = Json();
  json::object shown = ReadmeStatusExample();
  EXPECT_EQ(Keys(shown), Keys(sent));
  ASSERT_TRUE(shown["lastCall"].is_object() && sent["lastCall"].is_object());
  EXPECT_EQ(Keys(shown["lastCall"].as_object()), Keys(sent["lastCall"].as_object()));
  for (const auto& member : sent) {
    const json::value* example = shown.if_contains(member.key());
    if (example && !example->is_null() && !member.value().is_null()) {
      EXPECT_EQ(example->kind(), member.value().kind()) << member.key();
    }
  }
  EXPECT_EQ(shown["version"], json::value(kVersion));
}

TEST_F(ServedStatusTest, ConnectingWhileTheLoginWaits) {
  support::FakeExchange scripted;  // answers only when told to
  Config c = Working();
  c.address = scripted.Address();
  Start(&c);
  ASSERT_TRUE(scripted.Accept());
  base::Result<ami::MessagePtr> login = scripted.ReceiveLogin();
  ASSERT_TRUE(login.has_value()) << login.error().Text();
  const std::string login_id((*login)->Param("Actionid"));
  EXPECT_EQ(State(), "connecting");  // the attempt waits for its login; the status does not
  ASSERT_TRUE(scripted.SendResponse("Success", login_id));
  EXPECT_TRUE(Eventually([&] { return State() == "connected"; }));
}

}  // namespace
}  // namespace service
