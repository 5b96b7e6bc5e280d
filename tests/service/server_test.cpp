// The service core driven in-process against the automatic fake exchange: real sockets on
// loopback, real settings and call files in temporary folders, durations in milliseconds.
#include "service/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "page/status_view.hpp"
#include "settings/config.hpp"
#include "support/capturing_console.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/page_request.hpp"
#include "support/served_page.hpp"
#include "support/tcp.hpp"
#include "support/temp_dir.hpp"

namespace service {

using settings::Config;
using settings::DecodeConfig;
using settings::EncodeConfig;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr base::Nanos kWait = 10s;  // upper bound of every wait; never reached when all is well
// A delay that no test waits out: an attempt that comes after it shows a wrong schedule.
constexpr base::Nanos kNever = 1h;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The call record files of a folder (the message log excluded).
std::vector<fs::path> CallFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".txt" && e.path().filename() != "messages.txt")
      files.push_back(e.path());
  }
  return files;
}

using support::Eventually;

// The page server closes its listener from its own task: wait until nothing answers.
bool PageClosed(const std::string& address) {
  return Eventually(
      [&] { return !support::TcpStream::Dial(address, base::DeadlineAfter(2s)).has_value(); });
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() { fs::create_directory(calls_); }

  ServerOptions Options() {
    ServerOptions o;
    o.config_file = (dir_ / "belvoran.json").string();
    o.calls_folder = calls_.string();
    o.console = &console_;
    o.dial_timeout = 2s;
    o.login_timeout = 2s;
    o.idle_period = kNever;
    o.ping_wait = kNever;
    o.dial_retry = kNever;
    o.login_retry = kNever;
    o.call_pause = 1ms;
    return o;
  }

  // Settings that log in to the fake exchange.
  Config Working() const {
    Config c;
    c.login = "admin";
    c.password = "secret";
    c.address = exchange_.Address();
    c.calls_folder = calls_.string();
    return c;
  }

  void WriteSettings(const Config& c) { WriteFile(dir_ / "belvoran.json", EncodeConfig(c)); }

  // Starts the service and opens its page, as the program does.
  void Start(const ServerOptions& o) {
    const base::MaybeError error = support::StartServed(o, server_, site_);
    ASSERT_FALSE(error.has_value()) << error->Text();
  }

  // Ends the page, then the service.
  void Stop() { support::StopServed(server_, site_); }

  // The program's exit action: the page's listener is closed first, then the service exits.
  void Exit() {
    site_->Close();
    server_->Exit();
  }

  // Starts with working settings and waits for the connection.
  void StartConnected(ServerOptions o, bool log_messages = false) {
    Config c = Working();
    c.log_messages = log_messages;
    WriteSettings(c);
    Start(o);
    ASSERT_TRUE(console_.WaitFor("Error: <nil>\n", kWait));
    ASSERT_TRUE(exchange_.WaitLoggedIn(kWait));
  }

  // One answered call from 100 to `dest` on channel `id`, as the exchange reports it.
  void SendCall(const std::string& id, const std::string& dest) {
    ASSERT_TRUE(exchange_.SendEvent("Newchannel", {{"CallerIDNum", "100"}, {"Uniqueid", id}}));
    ASSERT_TRUE(exchange_.SendEvent("Hangup", {{"Uniqueid", "unrelated"}}));
    ASSERT_TRUE(exchange_.SendEvent("Newstate", {{"ChannelState", "6"}, {"Uniqueid", id}}));
    ASSERT_TRUE(exchange_.SendEvent("Unlink", {{"Uniqueid1", id}, {"CallerID2", dest}}));
  }

  // Two calls in progress: A with B, C with D (1.4 to 11: linked channels).
  void StartTwoCalls() {
    auto channel = [&](const char* id, const char* name, const char* number) {
      return exchange_.SendEvent("Newchannel",
                                 {{"Channel", name}, {"CallerIDNum", number}, {"Uniqueid", id}});
    };
    ASSERT_TRUE(channel("A", "SIP/100-1", "100") && channel("B", "SIP/200-2", "200"));
    ASSERT_TRUE(exchange_.SendEvent("Link", {{"Uniqueid1", "A"}, {"Uniqueid2", "B"}}));
    ASSERT_TRUE(channel("C", "SIP/101-3", "101") && channel("D", "SIP/201-4", "201"));
    ASSERT_TRUE(exchange_.SendEvent("Link", {{"Uniqueid1", "C"}, {"Uniqueid2", "D"}}));
    ASSERT_TRUE(Eventually([&] { return server_->Status().calls_in_progress == 2; }));
  }

  // Two calls in progress (A with B, C with D) when the connection is lost; returns once the
  // next connection has asked which channels are still up.
  void LoseTheConnectionDuringTwoCalls() {
    ASSERT_NO_FATAL_FAILURE(StartTwoCalls());

    exchange_.CloseSession();
    ASSERT_TRUE(console_.WaitFor("Successfully connected\n", kWait, 2));
    ASSERT_TRUE(exchange_.WaitFor(
        [](const auto& stats) { return stats.actions >= 5; }));  // two logins, then the listing
    EXPECT_THAT(exchange_.ReceivedBytes(), HasSubstr("Action: Status\r\n"));
  }

  int Attempts() const { return console_.Count("Attempting Connection\n"); }

  // Starts with settings that point at an exchange that takes the connection and never answers
  // the login; returns the exchange's end of the connection once it has it (null on failure).
  // The attempt waits for `login_timeout`, or until that end is closed.
  std::unique_ptr<support::TcpStream> StartWithAMuteExchange(base::Nanos login_timeout) {
    base::Result<std::unique_ptr<support::TcpListener>> mute =
        support::TcpListener::Listen("127.0.0.1", 0);
    if (!mute) return nullptr;
    mute_ = std::move(*mute);
    Config c = Working();
    c.address = mute_->Address();
    WriteSettings(c);
    ServerOptions o = Options();
    o.login_timeout = login_timeout;
    Start(o);
    base::Result<std::unique_ptr<support::TcpStream>> held = mute_->Accept();
    return held ? std::move(*held) : nullptr;
  }

  support::TempDir dir_;
  const fs::path calls_ = dir_ / "calls";
  support::CapturingConsole console_;
  support::AutoExchange exchange_;
  std::unique_ptr<support::TcpListener> mute_;  // StartWithAMuteExchange's exchange
  std::unique_ptr<Server> server_;    // destroyed after the page: it joins every thread it started
  std::unique_ptr<page::Site> site_;  // destroyed first: its requests call into the server
};

TEST_F(ServerTest, FirstStartWithoutSettingsHasNothingToDialUntilSettingsCome) {
  ServerOptions o = Options();
  o.dial_retry = 1ms;  // a retry, were one asked for, would show at once
  Start(o);
  // The scheduler's first request has been dealt with once new settings are: it came first.
  Config empty_address = Working();
  empty_address.address = ":";
  server_->SetConfig(empty_address);

  EXPECT_EQ(console_.Text(), "Config File: " + o.config_file + "\nSaving\n");
  EXPECT_FALSE(server_->Error().has_value());
  StatusReport status = server_->Status();
  EXPECT_EQ(status.state, ServiceState::kNotConfigured);
  EXPECT_FALSE(status.error.has_value());
  EXPECT_FALSE(status.next_attempt.has_value());
  EXPECT_EQ(exchange_.Stats().connections, 0);
  const std::string address = site_->Address();
  ASSERT_THAT(address, StartsWith("127.0.0.1:"));
  EXPECT_GT(std::stoi(address.substr(10)), 0);

  // An address: the attempt comes at once. Emptied again: the connection goes, and no attempt.
  server_->SetConfig(Working());
  EXPECT_EQ(Attempts(), 1);
  EXPECT_EQ(exchange_.Stats().logins, 1);
  server_->SetConfig(empty_address);
  ASSERT_TRUE(console_.WaitFor("Lost Connection\n", kWait));
  EXPECT_EQ(Attempts(), 1);
  EXPECT_FALSE(server_->Error().has_value());
  EXPECT_EQ(server_->Status().state, ServiceState::kNotConfigured);
}

TEST_F(ServerTest, TheDefaultCallsFolderAppliesWithoutSettings) {
  Start(Options());
  EXPECT_EQ(server_->Config().calls_folder, calls_.string());
}

TEST_F(ServerTest, StartWithWorkingSettingsConnects) {
  StartConnected(Options());
  const std::string text = console_.Text();
  EXPECT_THAT(text,
              StartsWith("Config File: " + Options().config_file + "\nAttempting Connection\n"));
  EXPECT_THAT(text, HasSubstr("Successfully connected\nError: <nil>\n"));
  EXPECT_THAT(text, Not(HasSubstr("secret")));  // the login echo masks it
  EXPECT_FALSE(server_->Error().has_value());
  EXPECT_EQ(exchange_.Stats().logins, 1);
  // The challenge login: the secret never crossed the socket.
  EXPECT_EQ(exchange_.Stats().challenges, 1);
  EXPECT_EQ(exchange_.Stats().plain_logins, 0);
  EXPECT_THAT(exchange_.ReceivedBytes(), Not(HasSubstr("secret")));
  EXPECT_THAT(text, Not(HasSubstr("Login without challenge")));
}

TEST_F(ServerTest, ExchangeWithoutChallengeGetsThePlainLoginAndEachConnectionSaysSo) {
  support::AutoExchangeOptions no_challenge;
  no_challenge.challenge = support::ChallengeMode::kUnsupported;
  exchange_.SetOptions(no_challenge);
  StartConnected(Options());
  EXPECT_EQ(console_.Count("Login without challenge: Invalid/unknown command"), 1);
  EXPECT_EQ(exchange_.Stats().plain_logins, 1);

  exchange_.CloseSession();  // the pipeline asks for a new attempt at once
  ASSERT_TRUE(exchange_.WaitFor([](const auto& s) { return s.logins == 2; }, kWait));
  ASSERT_TRUE(console_.WaitFor("Error: <nil>\n", kWait, 2));
  EXPECT_EQ(console_.Count("Login without challenge: Invalid/unknown command"), 2);
  EXPECT_THAT(console_.Text(), Not(HasSubstr("secret")));  // the echo still masks it
}

TEST_F(ServerTest, WrongPasswordRecordsLoginErrorAndRetriesAfterTheLoginDelay) {
  Config c = Working();
  c.password = "wrong";
  WriteSettings(c);
  ServerOptions o = Options();
  o.login_retry = 20ms;
  Start(o);
  ASSERT_TRUE(exchange_.WaitFor(
      [](const support::ExchangeStats& s) { return s.failed_logins >= 2; }, kWait));
  base::MaybeError error = server_->Error();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Text(), "Error: Authentication failed");
  // Said with one "Error:", on standard output, on the page and in its status.
  EXPECT_THAT(console_.Text(), HasSubstr("\nError: Authentication failed\n"));
  const std::string page =
      site_->Serve(support::PageRequest("GET", "/", {}, {}, {{"host", site_->Address()}})).body;
  EXPECT_THAT(page, HasSubstr("<b>Error:</b> The exchange refused the login."));
  for (const std::string& text : {console_.Text(), page, page::StatusJson(server_->Status())}) {
    EXPECT_THAT(text, Not(HasSubstr("Error: Error"))) << text;
  }
  // A refused key is a failed login, never a reason to send the secret.
  EXPECT_EQ(exchange_.Stats().plain_logins, 0);
  EXPECT_EQ(console_.Count("Login without challenge"), 0);
}

TEST_F(ServerTest, NewSettingsDuringTheLoginDelayConnectAtOnce) {
  Config c = Working();
  c.password = "wrong";
  WriteSettings(c);
  Start(Options());  // the login delay is never waited out
  ASSERT_TRUE(console_.WaitFor("Error: ", kWait));
  ASSERT_TRUE(server_->Error().has_value());

  server_->SetConfig(Working());

  // SetConfig returned after the attempt with the new settings.
  EXPECT_FALSE(server_->Error().has_value());
  EXPECT_EQ(exchange_.Stats().logins, 1);
  EXPECT_EQ(Attempts(), 2);
  EXPECT_EQ(server_->Config(), Working());
  EXPECT_EQ(DecodeConfig(ReadFile(dir_ / "belvoran.json")), Working());
  EXPECT_THAT(console_.Text(), HasSubstr("Saving\n"));
}

TEST_F(ServerTest, NewSettingsDuringAnAttemptWaitForAnAttemptWithThem) {
  // The first attempt runs until its login times out.
  std::unique_ptr<support::TcpStream> held = StartWithAMuteExchange(300ms);
  ASSERT_TRUE(held);

  server_->SetConfig(Working());

  // Released only after an attempt with the new settings, not by the attempt that was running
  // (whose own 300-second retry must not delay the new settings either).
  EXPECT_FALSE(server_->Error().has_value());
  EXPECT_EQ(exchange_.Stats().logins, 1);
}

TEST_F(ServerTest, WhileALoginWaitsTheSettingsTheErrorAndTheStatusAnswer) {
  // The attempt would wait far longer than any wait here.
  std::unique_ptr<support::TcpStream> held = StartWithAMuteExchange(kNever);
  ASSERT_TRUE(held);

  // Each read on a task of its own, as the page's handlers make them: every one answers while
  // the login still waits.
  auto get = [&](const std::string& target) {
    return site_->Serve(support::PageRequest("GET", target, {}, {}, {{"host", site_->Address()}}));
  };
  auto config = std::async(std::launch::async, [&] { return server_->Config(); });
  auto error = std::async(std::launch::async, [&] { return server_->Error(); });
  auto status = std::async(std::launch::async, [&] { return server_->Status(); });
  auto status_json = std::async(std::launch::async, [&] { return get("/status.json"); });
  // Should a read wait for the login after all, the exchange ends it before the futures wait
  // for their reads, so a failure here ends instead of hanging.
  struct EndsTheLogin {
    std::unique_ptr<support::TcpStream>& stream;
    ~EndsTheLogin() { stream.reset(); }
  } ends_the_login{held};
  ASSERT_EQ(config.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(error.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(status.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(status_json.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(config.get().address, mute_->Address());
  EXPECT_FALSE(error.get().has_value());
  EXPECT_EQ(status.get().state, ServiceState::kConnecting);
  EXPECT_THAT(status_json.get().body, HasSubstr(R"("state":"connecting")"));

  // The page itself shows the attempt's outcome: it answers once the login has ended (here the
  // exchange drops the connection).
  auto page = std::async(std::launch::async, [&] { return get("/"); });
  held.reset();
  ASSERT_EQ(page.wait_for(kWait), std::future_status::ready);
  EXPECT_THAT(page.get().body, HasSubstr("<b>Error:</b> "));
}

TEST_F(ServerTest, EveryConcurrentSetConfigCallerIsReleased) {
  Start(Options());
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { server_->SetConfig(Working()); });
  callers.clear();  // joins: each returns once an attempt after its request has run
  EXPECT_FALSE(server_->Error().has_value());
  EXPECT_GE(Attempts(), 2);
}

TEST_F(ServerTest, NewSettingsWhileConnectedReplaceTheConnectionWithoutAnotherAttempt) {
  StartConnected(Options());
  server_->SetConfig(Working());
  ASSERT_TRUE(console_.WaitFor("Lost Connection\n", kWait));
  EXPECT_EQ(exchange_.Stats().connections, 2);

  // A request from the replaced pipeline would show as an extra attempt around this one.
  server_->SetConfig(Working());
  ASSERT_TRUE(console_.WaitFor("Lost Connection\n", kWait, 2));
  EXPECT_EQ(Attempts(), 3);
  EXPECT_EQ(exchange_.Stats().connections, 3);
  EXPECT_FALSE(server_->Error().has_value());
}

// How the exchange's side ends a connection.
enum class EndBy { kClosing, kGoingSilent, kOverlongLine, kColonLessLine, kReset };

struct LostCase {
  const char* name;
  EndBy end;
  bool log_messages;
  base::ErrorKind kind;  // of the cause the status keeps
  std::string said;      // the line before "Lost Connection"
};

class LostConnectionTest : public ServerTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostConnectionTest, ReconnectsAtOnce) {
  ServerOptions o = Options();
  o.idle_period = 30ms;
  o.ping_wait = 30ms;
  StartConnected(o, GetParam().log_messages);
  switch (GetParam().end) {
    case EndBy::kClosing:
      exchange_.CloseSession();
      break;
    case EndBy::kGoingSilent:
      exchange_.SetPingMode(support::PingMode::kSilent);
      break;
    case EndBy::kOverlongLine:
      ASSERT_TRUE(exchange_.SendRaw(support::OverlongLine()));
      break;
    case EndBy::kColonLessLine:
      ASSERT_TRUE(exchange_.SendRaw("Event: Newchannel\r\nChannel: SIP/100-1\r\nwhat?\r\n"));
      break;
    case EndBy::kReset:
      exchange_.ResetSession();
      break;
  }
  // The dial and login delays are never waited out, so only the pipeline's request explains
  // the second connection.
  ASSERT_TRUE(console_.WaitFor("Successfully connected\n", kWait, 2));
  const std::string text = console_.Text();
  const std::size_t lost = text.find("Lost Connection\n");
  ASSERT_NE(lost, std::string::npos);
  EXPECT_LT(lost, text.rfind("Attempting Connection\n"));
  EXPECT_EQ(console_.Count("Ping timeout\n") > 0, GetParam().end == EndBy::kGoingSilent);
  // Why, in a line of its own right before the loss, and in the status.
  EXPECT_THAT(text, HasSubstr("\n" + GetParam().said + "\nLost Connection\n"));
  const StatusReport status = server_->Status();
  ASSERT_TRUE(status.connection_end.has_value());
  EXPECT_EQ(status.connection_end->kind, GetParam().kind);
  EXPECT_EQ(std::string(kConnectionEndedText) + status.connection_end->text, GetParam().said);
  EXPECT_THAT(page::StatusText(status), HasSubstr("onnection lost at "));
  exchange_.SetPingMode(support::PingMode::kWithActionId);
  EXPECT_FALSE(server_->Error().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LostConnectionTest,
    ::testing::Values(
        LostCase{"ExchangeCloses", EndBy::kClosing, false, base::ErrorKind::kPeerClosed,
                 "Connection Ended: the exchange closed the connection"},
        LostCase{"ExchangeGoesSilent", EndBy::kGoingSilent, false, base::ErrorKind::kPingTimeout,
                 "Connection Ended: the exchange did not answer a ping within 30 ms"},
        LostCase{"ExchangeGoesSilentWithMessageLog", EndBy::kGoingSilent, true,
                 base::ErrorKind::kPingTimeout,
                 "Connection Ended: the exchange did not answer a ping within 30 ms"},
        LostCase{"LineTooLong", EndBy::kOverlongLine, false, base::ErrorKind::kLineTooLong,
                 "Connection Ended: the exchange sent a line longer than 64 KiB"},
        LostCase{"LineWithoutColon", EndBy::kColonLessLine, false,
                 base::ErrorKind::kLineWithoutColon,
                 "Connection Ended: the exchange sent a line without a colon: 'what?'"},
        LostCase{"ReadFails", EndBy::kReset, false, base::ErrorKind::kConnection,
                 "Connection Ended: reading from the exchange failed: Connection reset by peer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, BurstOfCallsWritesOneFileEachWhenTheClockStandsStill) {
  ServerOptions o = Options();
  // Every reading is the same second: each file still gets a name of its own.
  o.clock = [] {
    return base::WallTime(std::chrono::sys_days(std::chrono::year{2016} / 3 / 5) + 9h);
  };
  StartConnected(o);
  const int kCalls = 12;  // more than the tracker's queue holds
  for (int i = 0; i < kCalls; ++i) SendCall("id" + std::to_string(i), std::to_string(200 + i));

  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == kCalls; }));
  std::set<std::string> dests;
  for (const fs::path& f : CallFiles(calls_)) {
    const std::string line = ReadFile(f);
    // date,time,caller,other party,duration
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_EQ(fields[2], "100");
    EXPECT_EQ(fields[4], "00:00:00\n");
    dests.insert(fields[3]);
  }
  EXPECT_EQ(dests.size(), static_cast<std::size_t>(kCalls));
  EXPECT_FALSE(server_->Error().has_value());
}

// The calls folder in trouble when calls end: every record arrives once the folder can be
// written, the failure is said once on standard output and shown on the page until then.
struct FolderFault {
  const char* name;
  const char* folder;  // below the test's folder
  bool blocked;        // a file stands where the folder should be, until the test removes it
};

class FolderFaultTest : public ServerTest, public ::testing::WithParamInterface<FolderFault> {};

TEST_P(FolderFaultTest, EveryCallIsWrittenOnceTheFolderWorks) {
  const fs::path folder = dir_ / GetParam().folder;
  if (GetParam().blocked) {
    fs::create_directories(folder.parent_path());
    WriteFile(folder, "in the way");
  }
  Config c = Working();
  c.calls_folder = folder.string();
  WriteSettings(c);
  ServerOptions o = Options();
  o.first_write_retry = 1ms;
  o.max_write_retry = 4ms;
  Start(o);
  ASSERT_TRUE(exchange_.WaitLoggedIn(kWait));
  ASSERT_TRUE(console_.WaitFor("Error: <nil>\n", kWait));
  for (int i = 0; i < 3; ++i) SendCall("id" + std::to_string(i), std::to_string(200 + i));

  if (GetParam().blocked) {
    ASSERT_TRUE(console_.WaitFor("Error Writing Call: ", kWait));
    ASSERT_TRUE(server_->Error().has_value());
    EXPECT_THAT(console_.Text(), HasSubstr("Error Writing Call: " + server_->Error()->Text()));
    EXPECT_THAT(server_->Error()->Text(), HasSubstr(folder.string()));
    fs::remove(folder);
  }
  ASSERT_TRUE(Eventually([&] { return CallFiles(folder).size() == 3; }));
  std::multiset<std::string> dests;
  for (const fs::path& f : CallFiles(folder)) {
    const std::string line = ReadFile(f);
    dests.insert(line.substr(line.find(",100,") + 5, 3));
  }
  EXPECT_EQ(dests, (std::multiset<std::string>{"200", "201", "202"}));
  EXPECT_EQ(console_.Count("Error Writing Call: "), GetParam().blocked ? 1 : 0);
  EXPECT_EQ(console_.Count("Calls written again\n"), GetParam().blocked ? 1 : 0);
  ASSERT_TRUE(Eventually([&] { return !server_->Error().has_value(); }));  // the page's too
  EXPECT_EQ(console_.Count("Lost Connection"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderFaultTest,
    ::testing::Values(FolderFault{"MissingWithItsParents", "share/office/calls", false},
                      FolderFault{"UnwritableForAWhile", "calls-blocked", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A settable wall clock: the connection stamps events by it, the writer names files by it.
struct TestClock {
  std::atomic<std::int64_t> seconds{0};
  base::WallClock Clock() {
    return [this] {
      return base::WallTime(std::chrono::sys_days(std::chrono::year{2016} / 3 / 5) + 9h) +
             std::chrono::seconds(seconds.load());
    };
  }
};

TEST_F(ServerTest, ABacklogOfRecordsDoesNotChangeTheTimesOfCallsEndingMeanwhile) {
  TestClock clock;
  ServerOptions o = Options();
  o.clock = clock.Clock();
  o.call_pause = 5ms;
  StartConnected(o);
  // A call that runs while 40 others end at once.
  ASSERT_TRUE(exchange_.SendEvent("Newchannel", {{"CallerIDNum", "300"}, {"Uniqueid", "long"}}));
  ASSERT_TRUE(exchange_.SendEvent("Newstate", {{"ChannelState", "6"}, {"Uniqueid", "long"}}));
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i) SendCall("id" + std::to_string(i), std::to_string(200 + i));
  ASSERT_TRUE(exchange_.SendEvent("Unlink", {{"Uniqueid1", "long"}, {"CallerID2", "400"}}));
  // Every call has left the tracker while its clock still reads the same second. Had the
  // tracker waited for the files, the end of "long" would be read after the clock moved on.
  ASSERT_TRUE(
      Eventually([&] { return server_->CallsWaiting() + server_->CallsWritten() == kBurst + 1; }));
  clock.seconds = 100;

  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == kBurst + 1; }));
  int found = 0;
  const std::string first_start = ReadFile(CallFiles(calls_)[0]).substr(0, 20);
  for (const fs::path& f : CallFiles(calls_)) {
    const std::string line = ReadFile(f);
    EXPECT_THAT(line, StartsWith(first_start)) << f;  // every call started in that second
    EXPECT_THAT(line, ::testing::EndsWith(",00:00:00\n")) << f;
    if (line.find(",300,400,") != std::string::npos) ++found;
  }
  EXPECT_EQ(found, 1);
  Stop();  // its loops read the clock up to their end, and the clock ends here
}

TEST_F(ServerTest, CallsWaitingAtExitAreWrittenOnceByTheNextStart) {
  ServerOptions o = Options();
  o.call_pause = kNever;  // one file, then every other call waits
  StartConnected(o);
  constexpr int kCalls = 5;
  for (int i = 0; i < kCalls; ++i) SendCall("id" + std::to_string(i), std::to_string(200 + i));
  ASSERT_TRUE(Eventually([&] { return server_->CallsWritten() == 1; }));
  ASSERT_TRUE(
      Eventually([&] { return server_->CallsWaiting() == static_cast<std::size_t>(kCalls - 1); }));
  server_->Exit();
  Stop();
  ASSERT_EQ(CallFiles(calls_).size(), 1u);

  // The next run writes what waited, before anything else.
  Start(Options());
  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == kCalls; }));
  std::multiset<std::string> dests;
  for (const fs::path& f : CallFiles(calls_)) {
    const std::string line = ReadFile(f);
    dests.insert(line.substr(line.find(",100,") + 5, 3));
  }
  EXPECT_EQ(dests, (std::multiset<std::string>{"200", "201", "202", "203", "204"}));
  // A call leaves the journal just after its file is in place.
  EXPECT_TRUE(Eventually([&] { return server_->CallsWaiting() == 0u; }));
}

// A start that cannot make sure it is the only program on its settings file serves the page
// but never logs in, and says why: on the console, in the status and on the page. The calls an
// earlier run left in the journal are not its to write (the other program may be writing them).
TEST_F(ServerTest, HeldBackNeverLogsInAndSaysWhy) {
  {
    ServerOptions o = Options();
    o.call_pause = kNever;  // one file, then the other call waits in the journal
    StartConnected(o);
    SendCall("id0", "200");
    SendCall("id1", "201");
    // One written, and the other waiting (not merely the first call waiting before the second
    // came: the stop would then leave both to the journal).
    ASSERT_TRUE(
        Eventually([&] { return server_->CallsWritten() == 1u && server_->CallsWaiting() == 1u; }));
    server_->Exit();
    Stop();
  }
  const int logins = exchange_.Stats().logins;
  const int connections = exchange_.Stats().connections;
  const int attempts = Attempts();

  ServerOptions o = Options();
  o.held_back = base::Error("Not logging in: no lock");
  Start(o);
  ASSERT_TRUE(console_.WaitFor("Error: Not logging in: no lock\n", kWait));
  server_->SetConfig(Working());  // returns: the attempt it waits for is the held-back one
  EXPECT_EQ(console_.Count("Error: Not logging in: no lock\n"), 2);
  EXPECT_EQ(Attempts(), attempts);
  ASSERT_TRUE(server_->Error().has_value());
  EXPECT_EQ(server_->Error()->Text(), o.held_back->Text());
  StatusReport status = server_->Status();
  EXPECT_EQ(status.state, ServiceState::kDisconnected);
  EXPECT_EQ(status.error, "Not logging in: no lock");
  EXPECT_FALSE(status.next_attempt.has_value());
  const web::HttpResponse page = site_->Serve(web::HttpRequest{
      .method = "GET", .target = "/", .headers = {{"host", site_->Address()}}, .body = {}});
  EXPECT_THAT(page.body, HasSubstr("<b>Error:</b> Not logging in: no lock"));
  EXPECT_THAT(page.body, HasSubstr("Not connected: Not logging in: no lock."));

  server_->Exit();
  Stop();
  EXPECT_EQ(exchange_.Stats().logins, logins);
  EXPECT_EQ(exchange_.Stats().connections, connections);
  EXPECT_EQ(CallFiles(calls_).size(), 1u);  // the call in the journal is left to its owner
  // ... and is still there for the next ordinary start.
  Start(Options());
  EXPECT_TRUE(Eventually([&] { return CallFiles(calls_).size() == 2u; }));
}

TEST_F(ServerTest, ALoginWithoutAnAnswerIsRetriedAfterTheDialDelay) {
  // The exchange restarts: it takes the connection and closes it during the login, then again
  // stays silent. Neither is a refusal, so neither waits the login delay.
  support::FakeExchange restarting;
  Config c = Working();
  c.address = restarting.Address();
  WriteSettings(c);
  ServerOptions o = Options();
  o.login_timeout = 50ms;
  o.dial_retry = 1ms;
  Start(o);
  ASSERT_TRUE(restarting.Accept());
  ASSERT_TRUE(restarting.Receive().has_value());  // the login
  restarting.CloseSession();
  ASSERT_TRUE(restarting.Accept());  // the login delay (never waited out) did not apply
  ASSERT_TRUE(restarting.Receive().has_value());
  ASSERT_TRUE(restarting.Accept());  // nor after the time-out
  EXPECT_THAT(console_.Text(), HasSubstr("Timeout waiting for ActionSingle response."));
}

TEST_F(ServerTest, ConnectionsThatLiveNormallyAreRetriedAtOnce) {
  ServerOptions o = Options();
  o.short_life = 0ns;  // every connection counts as having lived normally
  o.short_life_retry = kNever;
  StartConnected(o);
  for (int drop = 1; drop <= 3; ++drop) {
    exchange_.CloseSession();
    // Connected again: the program has read the login's answer (a close before that would be
    // a login without an answer, retried after the dial delay).
    ASSERT_TRUE(console_.WaitFor("Successfully connected\n", kWait, drop + 1));
  }
}

// A connection lost during two calls: the next connection to the same exchange asks which
// channels are still up. The call it lists is recorded at its real end, whole; the one that
// ended unseen is counted and said, never recorded with a guessed duration.
TEST_F(ServerTest, CallsInProgressGoOnAcrossALostConnection) {
  ServerOptions o = Options();
  o.short_life = 0ns;  // the lost connection is retried at once
  StartConnected(o);
  ASSERT_NO_FATAL_FAILURE(LoseTheConnectionDuringTwoCalls());
  ASSERT_TRUE(exchange_.SendEvent("Status", {{"Channel", "SIP/100-1"}, {"Uniqueid", "A"}}));
  ASSERT_TRUE(exchange_.SendEvent("Status", {{"Channel", "SIP/200-2"}, {"Uniqueid", "B"}}));
  ASSERT_TRUE(exchange_.SendEvent("StatusComplete"));
  ASSERT_TRUE(console_.WaitFor("Calls lost while disconnected: 1\n", kWait));
  ASSERT_TRUE(exchange_.SendEvent("Unlink", {{"Uniqueid1", "A"}, {"Uniqueid2", "B"}}));
  ASSERT_TRUE(exchange_.SendEvent("Hangup", {{"Uniqueid", "A"}}));

  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == 1; }));
  EXPECT_THAT(ReadFile(CallFiles(calls_)[0]), HasSubstr(",100,200,"));
  EXPECT_TRUE(Eventually([&] { return server_->Status().calls_in_progress == 0; }));
  EXPECT_EQ(server_->Status().calls_lost, 1u);
  EXPECT_EQ(CallFiles(calls_).size(), 1u);
}

// An exchange that refuses to list its channels leaves no way to tell which calls went on:
// those from before are counted lost at once instead of staying in progress for ever (one
// more with every lost connection), and their ends, should they come, record nothing.
TEST_F(ServerTest, CallsInProgressAreLostWhenTheExchangeRefusesToListItsChannels) {
  support::AutoExchangeOptions refusing;
  refusing.refuse_status = true;
  exchange_.SetOptions(refusing);
  ServerOptions o = Options();
  o.short_life = 0ns;  // the lost connection is retried at once
  StartConnected(o);
  ASSERT_NO_FATAL_FAILURE(LoseTheConnectionDuringTwoCalls());
  ASSERT_TRUE(console_.WaitFor("Calls lost while disconnected: 2\n", kWait));
  EXPECT_TRUE(Eventually([&] { return server_->Status().calls_in_progress == 0; }));
  EXPECT_TRUE(Eventually([&] { return server_->Status().calls_lost == 2; }));

  ASSERT_TRUE(exchange_.SendEvent("Unlink", {{"Uniqueid1", "A"}, {"Uniqueid2", "B"}}));
  ASSERT_TRUE(exchange_.SendEvent("Hangup", {{"Uniqueid", "A"}}));
  SendCall("E", "202");  // after which every event before it has been handled
  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == 1; }));
  EXPECT_THAT(ReadFile(CallFiles(calls_)[0]), HasSubstr(",100,202,"));
  EXPECT_EQ(server_->Status().calls_in_progress, 0u);
}

TEST_F(ServerTest, ConnectionsDroppedRightAfterTheirLoginAreRetriedWithAGrowingDelay) {
  ServerOptions o = Options();
  o.short_life = kNever;  // every connection counts as short-lived
  o.short_life_retry = 20ms;
  o.max_short_life_retry = 40ms;
  StartConnected(o);
  // The first short life is retried at once, then 20, 40 and 40 ms (the cap) at least.
  const std::vector<base::Nanos> least = {0ms, 20ms, 40ms, 40ms};
  for (std::size_t drop = 0; drop < least.size(); ++drop) {
    const base::Deadline dropped = base::SteadyClock::now();
    exchange_.CloseSession();
    ASSERT_TRUE(exchange_.WaitFor(
        [&](const support::ExchangeStats& s) {
          return s.connections == static_cast<int>(drop) + 2;
        },
        kWait));
    EXPECT_GE(base::SteadyClock::now() - dropped, least[drop]) << "drop " << drop;
    ASSERT_TRUE(console_.WaitFor("Successfully connected\n", kWait, static_cast<int>(drop) + 2));
  }
}

TEST_F(ServerTest, WhileConnectionsDroppedRightAfterTheirLoginWaitTheStatusSaysWhyAndWhen) {
  ServerOptions o = Options();
  o.short_life = kNever;        // every connection counts as short-lived
  o.short_life_retry = kNever;  // the second short life waits longer than the test
  o.max_short_life_retry = kNever;
  StartConnected(o);
  exchange_.CloseSession();  // the first is retried at once
  ASSERT_TRUE(console_.WaitFor("Successfully connected\n", kWait, 2));
  const base::WallTime dropped = base::SystemClock()();
  exchange_.CloseSession();
  ASSERT_TRUE(console_.WaitFor("Lost Connection\n", kWait, 2));
  ASSERT_TRUE(Eventually([&] { return server_->Status().state == ServiceState::kDisconnected; }));

  const StatusReport status = server_->Status();
  ASSERT_TRUE(status.error.has_value());
  EXPECT_THAT(*status.error, HasSubstr("right after the login, 2 times in a row"));
  ASSERT_TRUE(status.next_attempt.has_value());
  EXPECT_GE(*status.next_attempt, dropped + kNever);
  // The page's error is the same.
  ASSERT_TRUE(server_->Error().has_value());
  EXPECT_EQ(server_->Error()->Text(), *status.error);
  EXPECT_EQ(exchange_.Stats().connections, 2);

  // New settings do not wait: the next login clears it all.
  server_->SetConfig(Working());
  EXPECT_FALSE(server_->Error().has_value());
  EXPECT_FALSE(server_->Status().error.has_value());
}

// The settings file cannot be replaced: the new settings are in force for this run, and the
// status and the page say they were not saved, and why, until a save succeeds.
struct SaveFault {
  const char* name;
  bool needs_permissions;  // a read-only file or folder binds no one when run as root
  void (*make)(const fs::path& folder, const fs::path& file);
};

class SaveFaultTest : public ServerTest, public ::testing::WithParamInterface<SaveFault> {};

TEST_P(SaveFaultTest, NewSettingsAreInForceAndThePageSaysTheyWereNotSaved) {
  if (GetParam().needs_permissions && !support::ReadOnly::Works()) {
    GTEST_SKIP() << "permissions bind no one here (root)";
  }
  const fs::path folder = dir_ / "settings";
  const fs::path file = folder / "belvoran.json";
  fs::create_directory(folder);
  ServerOptions o = Options();
  o.config_file = file.string();
  o.journal_file = (dir_ / "belvoran-calls.journal").string();
  Config old_settings = Working();
  old_settings.login = "old";
  WriteFile(file, EncodeConfig(old_settings));
  std::optional<support::ReadOnly> read_only;
  if (std::string(GetParam().name) == "ReadOnlyFile") read_only.emplace(file);
  if (std::string(GetParam().name) == "ReadOnlyFolder") read_only.emplace(folder);
  if (GetParam().make) GetParam().make(folder, file);
  Start(o);

  server_->SetConfig(Working());

  EXPECT_EQ(server_->Config(), Working());  // in force: the attempt used them
  EXPECT_FALSE(server_->Error().has_value());
  // The start's own attempt may run after the new settings are in place and log in with them
  // too, so at least one login.
  EXPECT_GE(exchange_.Stats().logins, 1);
  const StatusReport status = server_->Status();
  ASSERT_TRUE(status.settings_error.has_value());
  EXPECT_THAT(*status.settings_error, HasSubstr(file.string()));
  EXPECT_THAT(console_.Text(), HasSubstr("Error Saving: " + *status.settings_error + "\n"));
  const std::string page =
      site_->Serve(support::PageRequest("GET", "/", {}, {}, {{"host", site_->Address()}})).body;
  EXPECT_THAT(page, HasSubstr("Settings not saved ("));
  EXPECT_THAT(page, HasSubstr("the saved ones come back"));

  // Mended: the next save succeeds and the saying goes.
  read_only.reset();
  if (fs::is_directory(file)) fs::remove_all(file);
  server_->SetConfig(Working());
  EXPECT_FALSE(server_->Status().settings_error.has_value());
  EXPECT_EQ(DecodeConfig(ReadFile(file)), Working());
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveFaultTest,
                         ::testing::Values(SaveFault{"DirectoryInItsPlace", false,
                                                     [](const fs::path&, const fs::path& file) {
                                                       fs::remove(file);
                                                       fs::create_directory(file);
                                                     }},
                                           SaveFault{"ReadOnlyFile", true, nullptr},
                                           SaveFault{"ReadOnlyFolder", true, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The journal beside the settings file cannot be used: the calls it holds and new ones are
// written all the same, and the status and the page name the journal's fault.
struct JournalFault {
  const char* name;
  bool read_only;  // a read-only journal in a read-only folder; otherwise a folder in its place
};

class JournalFaultTest : public ServerTest, public ::testing::WithParamInterface<JournalFault> {};

TEST_P(JournalFaultTest, CallsAreWrittenAndTheFaultIsShown) {
  if (GetParam().read_only && !support::ReadOnly::Works()) {
    GTEST_SKIP() << "permissions bind no one here (root)";
  }
  const fs::path folder = dir_ / "settings";
  const fs::path journal = folder / "belvoran-calls.journal";
  fs::create_directory(folder);
  ServerOptions o = Options();
  o.config_file = (folder / "belvoran.json").string();
  WriteFile(folder / "belvoran.json", EncodeConfig(Working()));
  std::size_t journaled = 0;
  std::optional<support::ReadOnly> file;
  std::optional<support::ReadOnly> settings_folder;
  if (GetParam().read_only) {
    // Calls an earlier run left, as it journaled them.
    WriteFile(journal, "C 1 0 5000000000 100 300\nC 2 0 5000000000 100 301\n");
    journaled = 2;
    file.emplace(journal);
    settings_folder.emplace(folder);
  } else {
    fs::create_directory(journal);
  }
  Start(o);
  // Counted as waiting until written.
  EXPECT_EQ(server_->CallsWaiting() + server_->CallsWritten(), journaled);
  ASSERT_TRUE(exchange_.WaitLoggedIn(kWait));
  SendCall("a", "200");
  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == journaled + 1; }));

  // A call stops waiting just after its file is in place.
  EXPECT_TRUE(Eventually([&] { return server_->Status().calls_waiting == 0; }));
  const StatusReport status = server_->Status();
  ASSERT_TRUE(status.journal_error.has_value());
  EXPECT_THAT(*status.journal_error, HasSubstr(journal.string()));
  EXPECT_THAT(console_.Text(), Not(HasSubstr("Error Writing Call")));
  const std::string page =
      site_->Serve(support::PageRequest("GET", "/", {}, {}, {{"host", site_->Address()}})).body;
  EXPECT_THAT(page, HasSubstr("Call journal not usable ("));
}

INSTANTIATE_TEST_SUITE_P(Faults, JournalFaultTest,
                         ::testing::Values(JournalFault{"DirectoryInItsPlace", false},
                                           JournalFault{"ReadOnlyWithCalls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, MessageLogAppendsEveryEventInWireForm) {
  WriteFile(calls_ / "messages.txt", "earlier log\n");
  StartConnected(Options(), /*log_messages=*/true);
  SendCall("a", "200");
  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == 1; }));
  // The log is written by a thread of its own: the call's last event reaches it in its time.
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(calls_ / "messages.txt").find("Uniqueid1: a\r\n") != std::string::npos;
  }));

  const std::string log = ReadFile(calls_ / "messages.txt");
  EXPECT_THAT(
      log, StartsWith("earlier log\nEvent: Newchannel\r\nCalleridnum: 100\r\nUniqueid: a\r\n\r\n"));
  const std::size_t state = log.find("Event: Newstate\r\n");
  const std::size_t unlink = log.find("Event: Unlink\r\n");
  ASSERT_NE(state, std::string::npos);
  ASSERT_NE(unlink, std::string::npos);
  EXPECT_LT(state, unlink);
  EXPECT_THAT(log, HasSubstr("Event: Hangup\r\n"));
}

TEST_F(ServerTest, NoMessageLogWhenSwitchedOff) {
  StartConnected(Options(), /*log_messages=*/false);
  SendCall("a", "200");
  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == 1; }));
  EXPECT_FALSE(fs::exists(calls_ / "messages.txt"));
}

TEST_F(ServerTest, MessageLogThatCannotBeOpenedIsRecordedAndEventsStillFlow) {
  fs::create_directory(calls_ / "messages.txt");  // a folder where the log should be
  StartConnected(Options(), /*log_messages=*/true);
  SendCall("a", "200");
  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == 1; }));
  // The log's thread reports its failure in its time.
  ASSERT_TRUE(Eventually([&] { return server_->Error().has_value(); }));
  EXPECT_THAT(server_->Error()->Text(), HasSubstr("messages.txt"));
  // The pipeline kept running: no reconnection over it.
  EXPECT_EQ(console_.Count("Lost Connection"), 0);
  EXPECT_EQ(exchange_.Stats().connections, 1);
}

TEST_F(ServerTest, MessageLogIsOpenedAgainWhenItsFolderComesBack) {
  fs::remove(calls_);
  WriteFile(calls_, "in the way");  // neither the log nor the records can be written
  ServerOptions o = Options();
  o.first_write_retry = 1ms;
  o.max_write_retry = 1ms;
  StartConnected(o, /*log_messages=*/true);
  SendCall("a", "200");
  ASSERT_TRUE(console_.WaitFor("Error Writing Call: ", kWait));

  fs::remove(calls_);
  fs::create_directory(calls_);
  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == 1; }));
  SendCall("b", "201");
  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == 2; }));
  // The log is written by a thread of its own: the event reaches it in its time.
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(calls_ / "messages.txt").find("Uniqueid1: b\r\n") != std::string::npos;
  }));
  EXPECT_EQ(console_.Count("Lost Connection"), 0);
}

TEST_F(ServerTest, ExitClosesTheConnectionAndThePageListener) {
  StartConnected(Options());
  const std::string page = site_->Address();
  Exit();
  ASSERT_TRUE(console_.WaitFor("Lost Connection\n", kWait));
  EXPECT_TRUE(PageClosed(page));
}

TEST_F(ServerTest, ExitWithoutAConnectionClosesThePageListener) {
  Start(Options());
  const std::string page = site_->Address();
  Exit();
  EXPECT_TRUE(PageClosed(page));
}

TEST_F(ServerTest, AnAttemptThatCannotStartItsPipelineFailsAndTheSchedulerLivesOn) {
  ServerOptions o = Options();
  const std::error_code no_thread = std::make_error_code(std::errc::resource_unavailable_try_again);
  std::atomic<int> refusals = 1;
  o.before_pipeline_start = [&] {
    if (refusals.fetch_sub(1) > 0) throw std::system_error(no_thread);
  };
  WriteSettings(Working());
  Start(o);
  // A failed attempt: its error recorded and printed.
  ASSERT_TRUE(console_.WaitFor("Error: ", kWait)) << console_.Text();
  base::MaybeError error = server_->Error();
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->Text(), HasSubstr(no_thread.message()));
  EXPECT_THAT(console_.Text(), HasSubstr("Error: " + error->Text() + "\n"));

  // The scheduler still runs attempts: new settings from the page are applied and answered.
  std::atomic<bool> returned = false;
  std::jthread page([&] {
    server_->SetConfig(Working());
    returned = true;
  });
  const bool released = Eventually([&] { return returned.load(); });
  if (!released) Stop();  // releases the page's caller, so the test can end
  ASSERT_TRUE(released) << console_.Text();
  EXPECT_FALSE(server_->Error().has_value());
  EXPECT_EQ(exchange_.Stats().logins, 2);
  SendCall("a", "200");
  EXPECT_TRUE(Eventually([&] { return CallFiles(calls_).size() == 1; }));
}

// Page requests keep arriving while the service is destroyed: those in flight read the page's
// address while the destructor closes the listener (ThreadSanitizer also checks the reads).
TEST_F(ServerTest, DestroyedWhilePageRequestsAreInFlight) {
  for (int round = 0; round < 20; ++round) {
    Start(Options());  // no settings: nothing to dial
    ASSERT_TRUE(console_.WaitFor("Config File: ", kWait, round + 1));
    const std::string address = site_->Address();
    const std::string request = "GET / HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
    std::atomic<int> answered = 0;
    std::atomic<bool> done = false;
    std::vector<std::jthread> browsers;
    for (int i = 0; i < 4; ++i) {
      browsers.emplace_back([&] {
        while (!done) {
          auto stream = support::TcpStream::Dial(address, base::DeadlineAfter(kWait));
          if (!stream) return;  // the listener is gone
          // Requests one after another on one connection, until the server closes it.
          std::string received;
          char buf[4096];
          while (!done && (*stream)->WriteBytes(request)) {
            for (;;) {
              base::Result<std::size_t> n = (*stream)->ReadSome(buf, sizeof buf);
              if (!n || *n == 0) break;
              received.append(buf, *n);
              if (received.find("</html>") != std::string::npos) break;
            }
            if (received.find("</html>") == std::string::npos) break;
            received.clear();
            ++answered;
          }
        }
      });
    }
    ASSERT_TRUE(Eventually([&] { return answered >= 40; }));
    Stop();  // while the browsers keep asking
    done = true;
    browsers.clear();
  }
}

// A stop and a start during a call (an update, a reboot): the next run asks the exchange which
// channels are up, and the call still listed becomes one record at its real end, from its real
// start, with its whole length (by the wall clock across the stop, by the steady clock since).
// The call that ended while the program was stopped is counted lost.
TEST_F(ServerTest, ACallAcrossAStopAndAStartIsOneRecordWithItsWholeLength) {
  TestClock wall;
  std::atomic<std::int64_t> steady_seconds{3600};
  ServerOptions o = Options();
  o.clock = wall.Clock();
  o.steady_clock = [&] { return base::SteadyTime(std::chrono::seconds(steady_seconds.load())); };
  StartConnected(o);
  ASSERT_NO_FATAL_FAILURE(StartTwoCalls());
  server_->Exit();
  Stop();
  ASSERT_THAT(ReadFile(dir_ / "belvoran-calls.journal.live"), HasSubstr("\nL "));

  // The next run starts 100 s later; its steady clock has started anew (a reboot).
  wall.seconds = 100;
  steady_seconds = 20;
  Start(o);
  ASSERT_TRUE(console_.WaitFor("Successfully connected\n", kWait, 2));
  ASSERT_TRUE(Eventually([&] { return server_->Status().calls_in_progress == 2; }));
  ASSERT_TRUE(Eventually([&] {
    const std::string sent = exchange_.ReceivedBytes();
    const std::size_t listing = sent.rfind("Action: Status\r\n");
    return listing != std::string::npos && listing > sent.rfind("Action: login");
  }));
  ASSERT_TRUE(exchange_.SendEvent("Status", {{"Channel", "SIP/100-1"}, {"Uniqueid", "A"}}));
  ASSERT_TRUE(exchange_.SendEvent("Status", {{"Channel", "SIP/200-2"}, {"Uniqueid", "B"}}));
  ASSERT_TRUE(exchange_.SendEvent("StatusComplete"));
  ASSERT_TRUE(console_.WaitFor("Calls lost while disconnected: 1\n", kWait));

  wall.seconds = 130;
  steady_seconds = 50;
  ASSERT_TRUE(exchange_.SendEvent("Unlink", {{"Uniqueid1", "A"}, {"Uniqueid2", "B"}}));
  ASSERT_TRUE(exchange_.SendEvent("Hangup", {{"Uniqueid", "A"}}));
  ASSERT_TRUE(Eventually([&] { return CallFiles(calls_).size() == 1; }));
  // The start is the first run's reading, the length 130 s.
  const std::string first_start = ReadFile(CallFiles(calls_)[0]).substr(0, 20);
  EXPECT_THAT(ReadFile(CallFiles(calls_)[0]), ::testing::EndsWith(",100,200,00:02:10\n"));
  EXPECT_THAT(first_start, ::testing::EndsWith(":00:00,"));
  EXPECT_TRUE(Eventually([&] { return server_->Status().calls_in_progress == 0; }));
  Stop();  // its loops read the clocks up to their end, and the clocks end here
}

}  // namespace
}  // namespace service
