// The entry and its two actions, run against stand-ins for the service, the window, the URL
// opener and the end of the process: no window toolkit involved.
#include "app/entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include "app/stop_signal.hpp"
#endif

namespace app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CapturingConsole final : public base::Console {
 public:
  base::Status WriteBytes(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Everything the stand-ins see, in the order they see it.
struct Log {
  std::vector<std::string> events;
};

class FakeService final : public Service {
 public:
  FakeService(Log& log, std::string address) : log_(log), address_(std::move(address)) {}
  std::string Address() const override { return address_; }
  void Exit() override { log_.events.push_back("Exit"); }

 private:
  Log& log_;
  std::string address_;
};

// A lock that records what it publishes.
class FakeLock final : public InstanceLock {
 public:
  explicit FakeLock(Log& log) : log_(log) {}
  base::Status Publish(std::string_view address) override {
    log_.events.push_back("publish " + std::string(address));
    return {};
  }

 private:
  Log& log_;
};

// A harness whose window is a script: it runs the given steps with the two actions.
struct Harness {
  Log log;
  CapturingConsole console;
  std::string address = "127.0.0.1:40123";
  bool listener_fails = false;
  bool display = true;
  // The claim's outcome: this process holds the settings file, or another one runs with it
  // (at running_address, which may be empty).
  bool another_runs = false;
  std::string running_address;
  base::MaybeError no_lock;  // no lock could be had
  std::function<void(const Action& open_page, const Action& on_exit)> user;

  EntryDeps Deps() {
    EntryDeps deps;
    deps.console = &console;
    deps.claim_instance = [this] {
      log.events.push_back("claim");
      if (no_lock) return InstanceClaim{nullptr, {}, no_lock};
      if (another_runs) return InstanceClaim{nullptr, running_address, {}};
      return InstanceClaim{std::make_unique<FakeLock>(log), {}, {}};
    };
    deps.new_server =
        [this](const base::MaybeError& held_back) -> base::Result<std::unique_ptr<Service>> {
      log.events.push_back(held_back ? "NewServer held back: " + held_back->Text() : "NewServer");
      if (listener_fails) return base::Fail("listen tcp 127.0.0.1:0: bind: address in use");
      return std::make_unique<FakeService>(log, address);
    };
    deps.window = [this](const Action& open_page, const Action& on_exit) {
      log.events.push_back("Window");
      user(open_page, on_exit);
    };
    deps.has_display = [this] { return display; };
    deps.wait_for_stop = [this] { log.events.push_back("WaitForStop"); };
    deps.open_url = [this](const std::string& url) { log.events.push_back("open " + url); };
    deps.exit_process = [this](int status) {
      log.events.push_back("exit " + std::to_string(status));
    };
    return deps;
  }
};

TEST(EntryTest, ClicksOpenThePageAndClosingExitsWithZero) {
  Harness h;
  h.user = [](const Action& open_page, const Action& on_exit) {
    open_page();
    open_page();
    on_exit();
  };
  EXPECT_EQ(app::Run(h.Deps()), 0);
  // Each click opens the page anew; Exit of the service comes before the end of the process.
  // The address is published for later starts before the window shows.
  EXPECT_THAT(h.log.events, ElementsAre("claim", "NewServer", "publish 127.0.0.1:40123", "Window",
                                        "open http://127.0.0.1:40123",
                                        "open http://127.0.0.1:40123", "Exit", "exit 0"));
  EXPECT_EQ(h.console.Text(), "");
}

// A start that finds another program on its settings file starts no service (no second login
// to the exchange): it points at the running one's page and ends with status 0.
TEST(EntryTest, AnotherProgramOnTheSettingsFileIsPointedAtAndNothingStarts) {
  struct Case {
    const char* name;
    std::string running_address;
    bool display;
    std::vector<std::string> events;
    std::string output;
  };
  const Case cases[] = {
      {"with a display the page opens",
       "127.0.0.1:40999",
       true,
       {"claim", "open http://127.0.0.1:40999", "exit 0"},
       "Already running: http://127.0.0.1:40999\n"},
      {"headless only the line",
       "127.0.0.1:40999",
       false,
       {"claim", "exit 0"},
       "Already running: http://127.0.0.1:40999\n"},
      {"no address published in time", "", true, {"claim", "exit 0"}, "Already running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.another_runs = true;
    h.running_address = c.running_address;
    h.display = c.display;
    h.user = [](const Action&, const Action&) { FAIL() << "no window expected"; };
    EXPECT_EQ(app::Run(h.Deps()), 0);
    EXPECT_EQ(h.log.events, c.events);
    EXPECT_EQ(h.console.Text(), c.output);
  }
}

// Without a lock, a second program may run unseen: this one starts, serves its page and runs
// its window, but its service never logs in (two would record every call twice) and says why.
TEST(EntryTest, WithoutAnyLockTheServiceIsHeldBack) {
  Harness h;
  h.no_lock = base::Error("instance lock for /x/belvoran.json: socket: Permission denied");
  h.user = [](const Action& open_page, const Action& on_exit) {
    open_page();
    on_exit();
  };
  EXPECT_EQ(app::Run(h.Deps()), 0);
  EXPECT_THAT(h.log.events,
              ElementsAre("claim",
                          "NewServer held back: Not logging in: another program on this settings "
                          "file cannot be ruled out (instance lock for /x/belvoran.json: socket: "
                          "Permission denied)",
                          "Window", "open http://127.0.0.1:40123", "Exit", "exit 0"));
}

TEST(EntryTest, WithoutAHeadlessModeAnotherProgramsPageAlwaysOpens) {
  // Windows: no display check, so the running program's page opens on every second start.
  Harness h;
  h.another_runs = true;
  h.running_address = "127.0.0.1:40999";
  EntryDeps deps = h.Deps();
  deps.has_display = nullptr;
  deps.wait_for_stop = nullptr;
  EXPECT_EQ(app::Run(deps), 0);
  EXPECT_THAT(h.log.events, ElementsAre("claim", "open http://127.0.0.1:40999", "exit 0"));
}

TEST(EntryTest, ListenerFailurePrintsTheErrorAndEndsWithOneWithoutAWindow) {
  Harness h;
  h.listener_fails = true;
  h.user = [](const Action&, const Action&) { FAIL() << "no window expected"; };
  EXPECT_EQ(app::Run(h.Deps()), 1);
  EXPECT_THAT(h.log.events, ElementsAre("claim", "NewServer", "exit 1"));
  EXPECT_EQ(h.console.Text(), "listen tcp 127.0.0.1:0: bind: address in use\n");
}

TEST(EntryTest, WithoutADisplayServesHeadlessUntilStoppedThenExitsWithZero) {
  Harness h;
  h.display = false;
  h.user = [](const Action&, const Action&) { FAIL() << "no window expected"; };
  EXPECT_EQ(app::Run(h.Deps()), 0);
  EXPECT_THAT(h.log.events, ElementsAre("claim", "NewServer", "publish 127.0.0.1:40123",
                                        "WaitForStop", "Exit", "exit 0"));
  EXPECT_EQ(h.console.Text(), "Web Interface: http://127.0.0.1:40123\n");
}

TEST(EntryTest, WithoutAHeadlessModeAMissingDisplayIsLeftToTheWindow) {
  // Windows has no headless mode: the window itself fails and runs the exit action at once.
  Harness h;
  h.display = false;
  h.user = [](const Action&, const Action& on_exit) { on_exit(); };
  EntryDeps deps = h.Deps();
  deps.wait_for_stop = nullptr;
  EXPECT_EQ(app::Run(deps), 0);
  EXPECT_THAT(h.log.events, ElementsAre("claim", "NewServer", "publish 127.0.0.1:40123", "Window",
                                        "Exit", "exit 0"));
  EXPECT_THAT(h.console.Text(), IsEmpty());
}

TEST(EntryTest, HelpAndVersionAnswerBeforeAnythingStarts) {
  using Args = std::vector<std::string_view>;
  std::optional<CommandLineReply> version = CommandLineAnswer(Args{"--version"}, "3.2.0");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->text, "Belvoran 3.2.0\n");
  EXPECT_FALSE(version->to_stderr);
  EXPECT_EQ(version->status, 0);
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--help", "--version"}}) {
    std::optional<CommandLineReply> answer = CommandLineAnswer(args, "3.2.0");
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(answer->text, ::testing::StartsWith("Usage: belvoran [--help] [--version]\n"));
    EXPECT_THAT(answer->text, ::testing::HasSubstr("--version  print the version and end\n"));
    EXPECT_FALSE(answer->to_stderr);
    EXPECT_EQ(answer->status, 0);
  }
  // Arguments that are not options run the program, as before.
  EXPECT_EQ(CommandLineAnswer(Args{}, "3.2.0"), std::nullopt);
  EXPECT_EQ(CommandLineAnswer(Args{"%U", "-"}, "3.2.0"), std::nullopt);
  EXPECT_EQ(CommandLineAnswer(Args{"--", "--bogus"}, "3.2.0"), std::nullopt);
}

// An option the program does not know is refused wherever it stands, even beside one it
// knows: the usage on standard error, status 2, and nothing starts.
TEST(EntryTest, UnknownOptionsAreRefusedWithTheUsage) {
  using Args = std::vector<std::string_view>;
  for (const Args& args :
       {Args{"--bogus"}, Args{"-x"}, Args{"--Help"}, Args{"--version=1"}, Args{"%U", "-psn_0_1"},
        Args{"--version", "--bogus"}, Args{"--bogus", "--help"}}) {
    std::optional<CommandLineReply> answer = CommandLineAnswer(args, "3.2.0");
    ASSERT_TRUE(answer.has_value()) << args.front();
    EXPECT_EQ(answer->text, kUsage);
    EXPECT_TRUE(answer->to_stderr);
    EXPECT_EQ(answer->status, 2);
  }
}

TEST(EntryTest, PageUrlHasNothingBehindThePort) {
  EXPECT_EQ(PageUrl("127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(HeadlessLine("127.0.0.1:1"), "Web Interface: http://127.0.0.1:1");
}

#ifndef _WIN32
// A stop signal becomes readable on the pipe instead of killing the process, and stays there
// for every later waiter (the window's watch and the headless wait see the same stop).
TEST(StopSignalTest, SigtermAndSigintAreCaughtAndRemembered) {
  auto stop = StopSignal::Install();
  ASSERT_TRUE(stop.has_value()) << stop.error().Text();
  for (int signo : {SIGTERM, SIGINT}) {
    ASSERT_EQ(raise(signo), 0);
    stop->Wait();
    stop->Wait();
  }
  char byte = 0;
  EXPECT_EQ(read(stop->Fd(), &byte, 1), 1);
}
#endif

}  // namespace
}  // namespace app
