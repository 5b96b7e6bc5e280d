// The configuration page in a real browser: the real service runs against the automatic fake
// exchange, and page_in_browser.py drives headless Chromium through the page (load, type,
// tick, submit). This test then checks what only the service side can see: the saved
// settings file and the login that reached the exchange with the new settings.
//
// StatusBlockFollowsTheExchange runs status_in_browser.py, which brings an exchange of its own
// and watches the page's status block while it comes and goes.
//
// Linux only. BELVORAN_PAGE_SCREENSHOT, when set, names a PNG file for the re-rendered page;
// BELVORAN_STATUS_SCREENSHOT one for the page showing a recorded call (docs/page.png).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "page/site.hpp"
#include "service/server.hpp"
#include "settings/config.hpp"
#include "support/capturing_console.hpp"
#include "support/fake_exchange.hpp"
#include "support/served_page.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Runs a program with its arguments, its output going where this test's goes; its exit
// status, or -1 when it could not be started or did not end normally.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(BrowserTest, SubmitInChromiumSavesReconnectsAndShowsTheNewSettings) {
  support::TempDir dir;
  const std::filesystem::path calls = dir / "Calls & <more>";
  std::filesystem::create_directories(calls);
  const std::filesystem::path settings_file = dir / "belvoran.json";

  // Awkward characters on purpose: they pass through typing, the form post, the settings
  // file, the manager login and the re-rendered page.
  support::AutoExchangeOptions exchange_options;
  exchange_options.username = "belvoran \"desk\"";
  exchange_options.secret = "p&ss<w>rd'";
  support::AutoExchange exchange(exchange_options);
  const std::string exchange_port = exchange.Address().substr(exchange.Address().rfind(':') + 1);

  support::CapturingConsole console;
  service::ServerOptions options;
  options.config_file = settings_file.string();
  options.calls_folder = calls.string();
  options.console = &console;
  options.dial_timeout = 2s;
  options.login_timeout = 2s;
  std::unique_ptr<service::Server> service;
  std::unique_ptr<page::Site> site;  // destroyed first: its requests call into the service
  const base::MaybeError started = support::StartServed(options, service, site);
  ASSERT_FALSE(started.has_value()) << started->Text();

  // Without a settings file there is nothing to dial: the first page says that nothing is
  // configured yet.

  std::vector<std::string> argv = {
      BELVORAN_PYTHON,
      BELVORAN_BROWSER_SCRIPT,
      "http://" + site->Address() + "/",
      "--ip=127.0.0.1",
      "--port=" + exchange_port,
      "--login=" + exchange_options.username,
      "--password=" + exchange_options.secret,
      "--calls-folder=" + calls.string(),
      "--first-start",
  };
  if (const char* shot = std::getenv("BELVORAN_PAGE_SCREENSHOT")) {
    argv.push_back(std::string("--screenshot=") + shot);
  }
  ASSERT_EQ(RunProgram(argv), 0) << "the browser run failed (see its output above)\n"
                                 << console.Text();

  const settings::Config want{.login = exchange_options.username,
                              .password = exchange_options.secret,
                              .address = "127.0.0.1:" + exchange_port,
                              .output_file = "",
                              .listen_port = "",
                              .calls_folder = calls.string(),
                              .log_messages = true};
  EXPECT_EQ(settings::DecodeConfig(ReadFile(settings_file)), want);
  EXPECT_EQ(service->Config(), want);

  // The page came back after the attempt with the new settings, so its login has been made.
  EXPECT_TRUE(exchange.WaitFor([](const support::ExchangeStats& s) { return s.logins >= 1; }));
  EXPECT_EQ(exchange.Stats().failed_logins, 0);
  EXPECT_FALSE(service->Error().has_value());
  // The log box was ticked: the new connection's message log appears in the calls folder
  // (its stage opens the file on a task of its own, so wait for it).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(calls / "messages.txt") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(calls / "messages.txt"));
}

TEST(BrowserTest, StatusBlockFollowsTheExchange) {
  support::TempDir dir;
  const std::filesystem::path calls = dir / "Calls";
  std::filesystem::create_directories(calls);
  const std::string password = "never-shown-Pa55";

  support::CapturingConsole console;
  service::ServerOptions options;
  options.config_file = (dir / "belvoran.json").string();
  options.calls_folder = calls.string();
  options.console = &console;
  options.login_timeout = 90s;  // the script's exchange answers the login when it is ready
  options.idle_period = 1h;     // no pings: the script's exchange does not answer them
  options.dial_retry = 3s;      // the script's exchange comes some time after a failed dial
  options.call_pause = 1ms;
  std::unique_ptr<service::Server> service;
  std::unique_ptr<page::Site> site;  // destroyed first: its requests call into the service
  const base::MaybeError started = support::StartServed(options, service, site);
  ASSERT_FALSE(started.has_value()) << started->Text();

  std::vector<std::string> argv = {
      BELVORAN_PYTHON,
      BELVORAN_STATUS_SCRIPT,
      "http://" + site->Address() + "/",
      "--password=" + password,
      "--calls-folder=" + calls.string(),
  };
  if (const char* shot = std::getenv("BELVORAN_STATUS_SCREENSHOT")) {
    argv.push_back(std::string("--screenshot=") + shot);
  }
  ASSERT_EQ(RunProgram(argv), 0) << "the browser run failed (see its output above)\n"
                                 << console.Text();

  const service::StatusReport status = service->Status();
  EXPECT_NE(status.state, service::ServiceState::kConnected);
  EXPECT_EQ(status.calls_recorded, 1u);
  ASSERT_TRUE(status.last_call.has_value());
  EXPECT_EQ(ReadFile(status.last_call->file).substr(19, 9), ",100,200,");
}

}  // namespace
