// The service's activity log, end to end against the automatic fake exchange: every status
// line and every record written reach belvoran-activity.log beside the settings file, the
// status and the page show the day, a restart shows the earlier entries, and a log that cannot
// be written shows in the status while the calls are recorded all the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "page/status_view.hpp"
#include "service/server.hpp"
#include "settings/config.hpp"
#include "support/capturing_console.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/page_request.hpp"
#include "support/served_page.hpp"
#include "support/temp_dir.hpp"

namespace service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr base::Nanos kWait = 10s;  // upper bound of every wait; never reached when all is well
constexpr base::Nanos kNever = 1h;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class ActivityTest : public ::testing::Test {
 protected:
  ActivityTest() { fs::create_directory(calls_); }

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

  void StartConnected(const ServerOptions& o, int logins = 1) {
    settings::Config c;
    c.login = "admin";
    c.password = "secret-Pa55";
    c.address = exchange_.Address();
    c.calls_folder = calls_.string();
    support::WriteAll(dir_ / "belvoran.json", settings::EncodeConfig(c));
    const base::MaybeError error = support::StartServed(o, server_, site_);
    ASSERT_FALSE(error.has_value()) << error->Text();
    ASSERT_TRUE(console_.WaitFor("Successfully connected\n", kWait, logins));
  }

  void SendCall(const std::string& id, const std::string& dest) {
    ASSERT_TRUE(exchange_.SendEvent("Newchannel", {{"CallerIDNum", "100"}, {"Uniqueid", id}}));
    ASSERT_TRUE(exchange_.SendEvent("Newstate", {{"ChannelState", "6"}, {"Uniqueid", id}}));
    ASSERT_TRUE(exchange_.SendEvent("Unlink", {{"Uniqueid1", id}, {"CallerID2", dest}}));
  }

  std::vector<fs::path> CallFiles() const {
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(calls_)) {
      if (e.path().extension() == ".txt") files.push_back(e.path());
    }
    return files;
  }

  web::HttpResponse Get(const std::string& target) {
    return site_->Serve(support::PageRequest("GET", target, {}, {}, {{"host", site_->Address()}}));
  }

  std::string Log() const { return support::ReadAll(log_); }

  support::TempDir dir_;
  const fs::path calls_ = dir_ / "calls";
  const fs::path log_ = dir_ / "belvoran-activity.log";
  support::CapturingConsole console_;
  support::AutoExchange exchange_{[] {
    support::AutoExchangeOptions options;
    options.username = "admin";
    options.secret = "secret-Pa55";
    return options;
  }()};
  std::unique_ptr<Server> server_;    // destroyed after the page: it joins every thread it started
  std::unique_ptr<page::Site> site_;  // destroyed first: its requests call into the server

  // Ends the page, then the service.
  void Stop() { support::StopServed(server_, site_); }
};

TEST_F(ActivityTest, StatusLinesAndRecordsReachTheLogBesideTheSettings) {
  StartConnected(Options());
  SendCall("u1", "200");
  // Read once whole: a file listed may not open yet for another program (Windows), and an
  // empty read must not pass for a record.
  std::string record;
  ASSERT_TRUE(Eventually([&] {
    const std::vector<fs::path> files = CallFiles();
    if (files.size() == 1) record = support::ReadAll(files[0]);
    return record.ends_with('\n');
  }));
  const fs::path file = CallFiles()[0];
  record.pop_back();  // its line feed
  const std::string entry = "Call recorded: " + file.filename().string() +
                            ": 100 \u2192 200 (00:00:00); record: " + record + "\n";
  ASSERT_TRUE(Eventually([&] { return Log().find(entry) != std::string::npos; }));

  exchange_.CloseSession();
  ASSERT_TRUE(console_.WaitFor("Error: <nil>\n", kWait, 2));
  const StatusReport status = server_->Status();
  ASSERT_TRUE(status.today.has_value());
  EXPECT_EQ(status.today->calls, 1u);
  EXPECT_GT(status.today->connected, 0ns);
  EXPECT_FALSE(status.activity_error.has_value());

  // Once the service is gone, every task has printed all it will and the log is written out.
  server_->Exit();
  Stop();
  const std::string log = Log();
  // Every status line, each after its local date and time; a successful attempt's "Error:
  // <nil>" is printed only, and the end the stop made is said as such.
  for (const char* line : {"Config File: ", "Attempting Connection\n", "Successfully connected\n",
                           "Lost Connection: The exchange closed the connection.",
                           "Disconnected: Belvoran is stopping\n", "Stopped\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  EXPECT_THAT(log, Not(HasSubstr("<nil>")));
  EXPECT_EQ(console_.Count("Lost Connection\n"), 2);
  // The same lines as printed (the echoes of actions aside: their lines end in CR LF), in
  // the order each task printed them.
  std::vector<std::string> printed, logged;
  // The reason a connection ended is printed on a line of its own, and logged with the loss.
  for (const std::string& line : Lines(console_.Text())) {
    if (!line.empty() && !line.ends_with('\r') && line != "Error: <nil>" &&
        !line.starts_with("Connection Ended: ")) {
      printed.push_back(line);
    }
  }
  for (const std::string& line : Lines(log)) {
    ASSERT_GT(line.size(), 26u) << line;
    const std::string text = line.substr(26);
    if (text == "Disconnected: Belvoran is stopping" || text.starts_with("Lost Connection: ")) {
      logged.push_back("Lost Connection");
    } else if (!text.starts_with("Call recorded: ") && text != "Stopped") {
      logged.push_back(text);
    }
  }
  std::sort(printed.begin(), printed.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, printed);
  EXPECT_THAT(log, Not(HasSubstr("secret-Pa55")));
  EXPECT_THAT(log, Not(HasSubstr("Action: ")));
}

// The activity log says in plain words what a user must know: why an attempt failed and what
// to do, and that new settings ended the connection (standard output keeps its own texts).
TEST_F(ActivityTest, FailuresAndSettingsChangesInPlainWords) {
  StartConnected(Options());
  settings::Config wrong = server_->Config();
  wrong.password = "wrong";
  server_->SetConfig(wrong);
  ASSERT_TRUE(console_.WaitFor("Lost Connection\n", kWait));
  settings::Config right = server_->Config();
  right.password = "secret-Pa55";
  server_->SetConfig(right);
  ASSERT_TRUE(console_.WaitFor("Successfully connected\n", kWait, 2));
  server_->Exit();
  Stop();

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" Disconnected: new settings\n"));
  EXPECT_THAT(log, HasSubstr(" Not connected: The exchange refused the login. Check the login "
                             "and the password"));
  EXPECT_THAT(log, Not(HasSubstr("Authentication failed")));
  EXPECT_THAT(log, Not(HasSubstr(" Lost Connection")));
  // Standard output as it always was.
  EXPECT_THAT(console_.Text(), HasSubstr("\nError: "));
  EXPECT_THAT(console_.Text(), HasSubstr("Authentication failed"));
  EXPECT_EQ(console_.Count("Lost Connection\n"), 2);
}

// The ends a user cannot read from the system's words: a line too long for a message, and a
// service that greets and hangs up before the login (another service on the port, or a
// manager interface that refuses this computer).
TEST_F(ActivityTest, ALineTooLongAndAHangUpAfterTheGreetingInPlainWords) {
  StartConnected(Options());
  ASSERT_TRUE(exchange_.SendRaw(std::string(70000, 'x')));
  ASSERT_TRUE(console_.WaitFor("Lost Connection\n", kWait));

  support::FakeExchange other;
  std::thread greeting([&] {
    if (!other.Accept()) return;
    (void)other.Receive();  // the login's first action
    other.CloseSession();
  });
  settings::Config settings = server_->Config();
  settings.address = other.Address();
  server_->SetConfig(settings);
  greeting.join();
  server_->Exit();
  Stop();

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" Lost Connection: The exchange sent a line too long to read. Check "
                             "that the port is the manager interface's"));
  EXPECT_THAT(log, HasSubstr(" Not connected: Something at " + other.Address() +
                             " answered, then hung up before the login. The port may belong to "
                             "another service"));
  EXPECT_THAT(log, Not(HasSubstr("Connection closed")));
  EXPECT_THAT(log, Not(HasSubstr("line too long\n")));
  // Standard output keeps the system's texts.
  EXPECT_THAT(console_.Text(), HasSubstr("Connection closed"));
}

// A calls folder that cannot be written: the calls wait, the status is not healthy even while
// connected, and the log says what to do.
TEST_F(ActivityTest, ACallsFolderThatCannotBeWrittenNeedsAttention) {
  StartConnected(Options());
  const fs::path not_a_folder = dir_ / "not-a-folder";
  support::WriteAll(not_a_folder, "a file where the calls folder should be\n");
  settings::Config settings = server_->Config();
  settings.calls_folder = not_a_folder.string();
  server_->SetConfig(settings);
  ASSERT_TRUE(console_.WaitFor("Successfully connected\n", kWait, 2));
  SendCall("u1", "200");
  ASSERT_TRUE(console_.WaitFor("Error Writing Call: ", kWait));
  const StatusReport status = server_->Status();
  EXPECT_EQ(status.state, ServiceState::kConnected);
  EXPECT_FALSE(page::Healthy(status));
  EXPECT_EQ(page::Summarize(status), page::Summary::kNeedsAttention);
  EXPECT_THAT(page::StatusText(status), HasSubstr("Calls not written: A file cannot be written ("));

  server_->Exit();
  Stop();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" Calls not written: A file cannot be written ("));
  EXPECT_THAT(log, HasSubstr("Check that the calls folder exists, that Belvoran may write there"));
  EXPECT_THAT(log, Not(HasSubstr("Error Writing Call")));
}

TEST_F(ActivityTest, ARestartShowsTheDaysEarlierEntriesAndCalls) {
  StartConnected(Options());
  SendCall("u1", "201");
  ASSERT_TRUE(Eventually([&] { return CallFiles().size() == 1; }));
  std::string record = support::ReadAll(CallFiles()[0]);
  server_->Exit();
  Stop();
  fs::remove(CallFiles()[0]);  // the software that picks the files up took it

  StartConnected(Options(), 2);
  const web::HttpResponse today = Get("/today");
  EXPECT_EQ(today.status, 200);
  EXPECT_THAT(today.body, HasSubstr("100 \u2192 201"));
  EXPECT_THAT(today.body, HasSubstr(" Stopped</li>"));
  EXPECT_EQ(server_->Status().today->calls, 1u);
  const web::HttpResponse csv = Get("/calls.csv");
  EXPECT_EQ(support::ResponseBody(csv),
            std::string("Date,Time,Caller,Other Party,Duration\n") + record);
  // The page itself holds the Today part under the status block.
  EXPECT_THAT(Get("/").body, HasSubstr("<section id=\"today\""));
}

TEST_F(ActivityTest, AnUnwritableLogShowsInTheStatusAndCallsAreStillRecorded) {
  support::WriteAll(dir_ / "blocked", "a file where the folder should be");
  ServerOptions o = Options();
  o.activity_file = (dir_ / "blocked" / "belvoran-activity.log").string();
  StartConnected(o);
  SendCall("u1", "200");
  ASSERT_TRUE(Eventually([&] { return CallFiles().size() == 1; }));
  ASSERT_TRUE(console_.WaitFor("Error Writing Activity Log: open " + o.activity_file, kWait));
  ASSERT_TRUE(Eventually([&] { return server_->Status().today->calls == 1; }));
  const StatusReport status = server_->Status();
  ASSERT_TRUE(status.activity_error.has_value());
  EXPECT_THAT(*status.activity_error, HasSubstr(o.activity_file));
  EXPECT_THAT(page::StatusJson(status), HasSubstr("\"activityLogError\":\"open "));
  EXPECT_THAT(page::StatusText(status), HasSubstr(" Activity log not written (open "));
  EXPECT_EQ(console_.Count("Error Writing Activity Log: "), 1);
  EXPECT_FALSE(server_->Error().has_value());  // the page's error is the exchange's alone

  // Once its folder is there, the log is written again.
  fs::remove(dir_ / "blocked");
  fs::create_directory(dir_ / "blocked");
  SendCall("u2", "201");
  ASSERT_TRUE(console_.WaitFor("Activity log written again\n", kWait));
  EXPECT_TRUE(Eventually([&] { return !server_->Status().activity_error.has_value(); }));
}

}  // namespace
}  // namespace service
