// The settings file as the real service meets it at start: one that cannot be read is said
// (console, status, page), nothing is dialled and no call is written with guessed settings, and
// the file is kept aside before settings saved from the page replace it. Real files in
// temporary folders, the automatic fake exchange on loopback.
#include "service/settings_in_force.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "records/call_journal.hpp"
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
using settings::Config;
using support::Eventually;
using support::ReadAll;
using support::WriteAll;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr base::Nanos kWait = 10s;

class SettingsFileTest : public ::testing::Test {
 protected:
  ServerOptions Options() {
    ServerOptions o;
    o.config_file = settings_.string();
    o.calls_folder = default_calls_.string();
    o.console = &console_;
    o.dial_timeout = 2s;
    o.login_timeout = 2s;
    o.dial_retry = 1h;
    o.login_retry = 1h;
    o.call_pause = 1ms;
    o.first_write_retry = 1ms;
    o.max_write_retry = 1ms;
    return o;
  }

  // Settings that log in to the fake exchange and write into `calls_`.
  Config Working() const {
    return Config{.login = "admin",
                  .password = "secret",
                  .address = exchange_.Address(),
                  .calls_folder = calls_.string()};
  }

  void Start() {
    const base::MaybeError error = support::StartServed(Options(), server_, site_);
    ASSERT_FALSE(error.has_value()) << error->Text();
  }

  // The first attempt has ended: it said why it made no connection.
  bool FirstAttemptEnded() {
    return Eventually([&] {
      const StatusReport r = server_->Status();
      return r.state == ServiceState::kDisconnected && r.error.has_value();
    });
  }

  std::string Page() {
    return site_->Serve(support::PageRequest("GET", "/", {}, {}, {{"host", site_->Address()}}))
        .body;
  }
  std::string StatusJson() {
    return site_
        ->Serve(support::PageRequest("GET", "/status.json", {}, {}, {{"host", site_->Address()}}))
        .body;
  }

  support::TempDir dir_;
  const fs::path settings_ = dir_ / "belvoran.json";
  const fs::path calls_ = dir_ / "calls";
  const fs::path default_calls_ = dir_ / "default-calls";
  support::CapturingConsole console_;
  support::AutoExchange exchange_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<page::Site> site_;  // destroyed first: its requests call into the server

  // Ends the page, then the service.
  void Stop() { support::StopServed(server_, site_); }
};

struct Damage {
  const char* name;
  std::string content;  // "{exchange}" stands for the fake exchange's address
  std::string reason;   // what the saying holds
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedSettingsTest : public SettingsFileTest, public ::testing::WithParamInterface<Damage> {
 protected:
  std::string Content() const {
    std::string content = GetParam().content;
    const std::size_t at = content.find("{exchange}");
    if (at != std::string::npos) content.replace(at, 10, exchange_.Address());
    return content;
  }
};

TEST_P(DamagedSettingsTest, IsSaidAndNothingIsDialled) {
  if (GetParam().content == "(a folder)") {
    fs::create_directory(settings_);
  } else {
    WriteAll(settings_, Content());
  }
  Start();
  ASSERT_TRUE(FirstAttemptEnded()) << console_.Text();

  const std::string said = "Error Reading Settings: ";
  ASSERT_THAT(console_.Text(), HasSubstr(said));
  EXPECT_THAT(console_.Text(), HasSubstr(settings_.string()));
  EXPECT_THAT(console_.Text(), HasSubstr(GetParam().reason));
  EXPECT_THAT(console_.Text(), Not(HasSubstr("Attempting Connection")));
  EXPECT_EQ(exchange_.Stats().connections, 0);

  const StatusReport status = server_->Status();
  ASSERT_TRUE(status.settings_damage.has_value());
  EXPECT_THAT(*status.settings_damage, HasSubstr(GetParam().reason));
  EXPECT_THAT(console_.Text(), HasSubstr(said + *status.settings_damage + "\n"));
  EXPECT_FALSE(status.next_attempt.has_value());
  EXPECT_THAT(StatusJson(), HasSubstr("\"settingsDamage\":"));
  const std::string page = Page();
  EXPECT_THAT(page, Not(HasSubstr("Not configured yet")));
  EXPECT_THAT(page, HasSubstr("Settings file not read ("));
  EXPECT_THAT(page, HasSubstr("<b>Error:</b> "));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedSettingsTest,
    ::testing::Values(
        Damage{"MissingBrace", R"({"Login":"admin","Password":"secret","Address":"{exchange}")",
               "not well-formed JSON"},
        Damage{"Empty", "", "the file is empty"},
        Damage{"WhiteSpaceOnly", "\n", "the file is empty"},
        Damage{"Array", "[1,2]", "a JSON array, not an object"},
        Damage{"ByteOrderMark", "\xEF\xBB\xBF{\"Address\":\"{exchange}\"}", "byte-order mark"},
        Damage{
            "YesNoAsText",
            R"({"Login":"admin","Password":"secret","Address":"{exchange}","LogMessages":"yes"})",
            "\"LogMessages\" is a text, not true or false"},
        Damage{"NumberForAText",
               R"({"Login":"admin","Password":"secret","Address":"{exchange}","CallsFolder":5})",
               "\"CallsFolder\" is a number, not a text"},
        Damage{"ObjectForAText",
               R"({"login":{"name":"admin"},"Password":"secret","Address":"{exchange}"})",
               "\"Login\" is an object, not a text"},
        Damage{"AFolderInItsPlace", "(a folder)",
               "belvoran.json: " /* then the system's own reason, which differs by system */}),
    [](const auto& info) { return std::string(info.param.name); });

// What the stored files rely on stays readable: keys in any letter case, unknown members, null,
// and text after the object. A missing file is a first start, and nothing is said.
TEST_F(SettingsFileTest, ReadableFilesAndAMissingOneAreNoDamage) {
  WriteAll(settings_, "{\"login\":\"admin\",\"PASSWORD\":\"secret\",\"Address\":\"" +
                          exchange_.Address() + "\",\"OutputFile\":null,\"Later\":[1]}\nmore");
  Start();
  ASSERT_TRUE(exchange_.WaitLoggedIn(kWait));
  EXPECT_FALSE(server_->Status().settings_damage.has_value());
  Stop();

  fs::remove(settings_);
  Start();
  EXPECT_EQ(server_->Status().state, ServiceState::kNotConfigured);
  EXPECT_FALSE(server_->Status().settings_damage.has_value());
  EXPECT_THAT(console_.Text(), Not(HasSubstr("Error Reading Settings")));
}

// The first save from the page keeps the damaged file beside it, never over an earlier copy,
// and then replaces it; the saved settings are used at once.
TEST_F(SettingsFileTest, TheDamagedFileIsKeptAsideBeforeASaveReplacesIt) {
  const std::string damaged = R"({"Login":"admin","Password":"sec)";
  WriteAll(settings_, damaged);
  const fs::path earlier = settings_.string() + ".damaged";
  WriteAll(earlier, "kept by an earlier start");
  Start();
  ASSERT_TRUE(FirstAttemptEnded());

  server_->SetConfig(Working());
  ASSERT_TRUE(exchange_.WaitLoggedIn(kWait));
  const fs::path kept = settings_.string() + ".damaged.2";
  EXPECT_EQ(ReadAll(kept), damaged);
  EXPECT_EQ(ReadAll(earlier), "kept by an earlier start");
  EXPECT_EQ(settings::DecodeConfig(ReadAll(settings_)), Working());
  EXPECT_THAT(console_.Text(), HasSubstr("Settings file kept as " + kept.string() + "\n"));
  const StatusReport status = server_->Status();
  EXPECT_EQ(status.settings_kept, kept.string());
  EXPECT_FALSE(status.settings_error.has_value());
  EXPECT_EQ(status.state, ServiceState::kConnected);

  // Kept once: the next save only replaces the file.
  Config next = Working();
  next.login = "other";
  server_->SetConfig(next);
  EXPECT_FALSE(fs::exists(settings_.string() + ".damaged.3"));
  EXPECT_EQ(settings::DecodeConfig(ReadAll(settings_)), next);
}

// A file that cannot be kept aside is not replaced: the save is refused and said as a failed
// save, and the new settings are in force all the same (as after any failed save).
TEST_F(SettingsFileTest, ASaveThatCannotKeepTheFileFirstLeavesIt) {
  fs::create_directory(settings_);
  WriteAll(settings_ / "inside", "what the folder holds");
  Start();
  ASSERT_TRUE(FirstAttemptEnded());

  server_->SetConfig(Working());
  ASSERT_TRUE(exchange_.WaitLoggedIn(kWait));
  const StatusReport status = server_->Status();
  ASSERT_TRUE(status.settings_error.has_value());
  EXPECT_THAT(*status.settings_error,
              HasSubstr("the settings file that could not be read was not replaced"));
  EXPECT_THAT(console_.Text(), HasSubstr("Error Saving: " + *status.settings_error + "\n"));
  EXPECT_FALSE(status.settings_kept.has_value());
  EXPECT_EQ(ReadAll(settings_ / "inside"), "what the folder holds");
  EXPECT_EQ(server_->Config(), Working());
}

// Calls an earlier run left in the journal are not written into a guessed calls folder: they
// wait for settings that can be read, and go where those say.
TEST_F(SettingsFileTest, JournaledCallsWaitForSettingsThatCanBeRead) {
  WriteAll(dir_ / "belvoran-calls.journal", "C 1 0 5000000000 100 300\n");
  WriteAll(settings_, "{\"CallsFolder\":\"" + calls_.string() + "\",");
  Start();
  ASSERT_TRUE(FirstAttemptEnded());
  EXPECT_EQ(server_->CallsWaiting(), 1u);

  server_->SetConfig(Working());
  ASSERT_TRUE(Eventually([&] { return server_->CallsWritten() == 1; }));
  EXPECT_TRUE(fs::exists(calls_));
  EXPECT_FALSE(fs::exists(default_calls_));
}

}  // namespace
}  // namespace service
