// One program per settings file: the real lock (an abstract Unix socket, or the named mutex
// under wine) with settings in a temporary folder, a second claimant on another thread (a
// Windows mutex is owned per thread), and the claim's waiting with scripted steps.
#include "app/instance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "support/temp_dir.hpp"

namespace app {
namespace {

// What a second start on another thread finds; its lock, if it got one, is released there.
struct Found {
  bool got_lock;
  std::string running_address;
};

Found ClaimOnAnotherThread(const std::string& settings_path) {
  Found found{};
  std::thread([&] {
    InstanceClaim claim = ClaimInstance(settings_path);
    found = {claim.lock != nullptr, claim.running_address};
  }).join();
  return found;
}

// Stands in for the program's page loop: while it lives, later starts that ask `lock` for the
// address are answered (a lock that answers by other means needs nothing).
class Answerer {
 public:
  explicit Answerer(InstanceLock* lock) {
#ifndef _WIN32
    if (lock == nullptr || lock->AnswerFd() < 0 || ::pipe(stop_) != 0) return;
    thread_ = std::thread([this, lock] {
      for (;;) {
        pollfd fds[2] = {{stop_[0], POLLIN, 0}, {lock->AnswerFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) lock->Answer();
      }
    });
#else
    (void)lock;
#endif
  }
  ~Answerer() { Stop(); }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  // Ends the answering; before the lock goes.
  void Stop() {
#ifndef _WIN32
    if (!thread_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
#endif
  }

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

class InstanceTest : public ::testing::Test {
 protected:
  support::TempDir dir_;
  std::string settings_ = (dir_ / "belvoran.json").string();
};

TEST_F(InstanceTest, ASecondStartFindsThePublishedPageUntilTheHolderEnds) {
  auto lock = TryLockInstance(settings_);
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();
  ASSERT_NE(*lock, nullptr);
  ASSERT_TRUE((*lock)->Publish("127.0.0.1:40123").has_value());
  Answerer answering(lock->get());

  Found second = ClaimOnAnotherThread(settings_);
  EXPECT_FALSE(second.got_lock);
  EXPECT_EQ(second.running_address, "127.0.0.1:40123");

  answering.Stop();
  lock->reset();  // the holder ends
  EXPECT_TRUE(ClaimOnAnotherThread(settings_).got_lock);
}

TEST_F(InstanceTest, OtherSettingsFilesRunSideBySide) {
  support::TempDir other;
  auto lock = TryLockInstance(settings_);
  ASSERT_TRUE(lock.has_value() && *lock != nullptr);
  // Another folder, or another name in the same folder, is another program's.
  EXPECT_TRUE(ClaimOnAnotherThread((other / "belvoran.json").string()).got_lock);
  EXPECT_TRUE(ClaimOnAnotherThread((dir_ / "other.json").string()).got_lock);
}

#ifndef _WIN32
// The lock needs no file: a settings folder where nothing can be made, a directory in the
// place of the old lock file, or a folder that does not exist (and cannot be made) still lock,
// and the holder's address still reaches a second start.
TEST_F(InstanceTest, TheLockHoldsWhereNoFileCanBeMade) {
  namespace fs = std::filesystem;
  fs::create_directory(settings_ + ".lock");  // what root's run of an old version left
  std::ofstream(dir_ / "plain") << "x";
  const std::string cases[] = {settings_, (dir_ / "plain" / "sub" / "belvoran.json").string()};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    auto lock = TryLockInstance(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().Text();
    ASSERT_NE(*lock, nullptr);
    ASSERT_TRUE((*lock)->Publish("127.0.0.1:40124").has_value());
    Answerer answering(lock->get());
    Found second = ClaimOnAnotherThread(path);
    EXPECT_FALSE(second.got_lock);
    EXPECT_EQ(second.running_address, "127.0.0.1:40124");
  }
  EXPECT_FALSE(fs::exists(settings_ + ".page"));
}

// One settings file is one lock however its path is spelt (XDG_CONFIG_HOME with a trailing
// slash, a linked folder).
TEST_F(InstanceTest, EverySpellingOfTheSettingsPathIsOneLock) {
  namespace fs = std::filesystem;
  fs::create_directory_symlink(dir_.Path(), dir_ / "link");
  auto lock = TryLockInstance(settings_);
  ASSERT_TRUE(lock.has_value() && *lock != nullptr);
  const std::string folder = dir_.Path().string();
  for (const std::string& spelling :
       {folder + "//belvoran.json", folder + "/./belvoran.json", folder + "/link/belvoran.json"}) {
    auto other = TryLockInstance(spelling);
    ASSERT_TRUE(other.has_value()) << other.error().Text();
    EXPECT_EQ(*other, nullptr) << spelling;
  }
}

// Before it publishes, the holder answers nothing: a second start waits, then takes its
// address once there is one.
TEST_F(InstanceTest, NothingIsAnsweredBeforeTheHolderPublishes) {
  auto lock = TryLockInstance(settings_);
  ASSERT_TRUE(lock.has_value() && *lock != nullptr);
  Answerer answering(lock->get());
  EXPECT_EQ(AskRunningAddress(settings_), std::nullopt);
  ASSERT_TRUE((*lock)->Publish("127.0.0.1:7").has_value());
  EXPECT_EQ(AskRunningAddress(settings_), "127.0.0.1:7");
  answering.Stop();
  lock->reset();
  EXPECT_EQ(AskRunningAddress(settings_), std::nullopt);
}
#endif

#ifdef _WIN32
TEST_F(InstanceTest, APageFileLeftByAKilledProgramIsDroppedByTheNextHolder) {
  ASSERT_TRUE(PublishAddress(settings_, "127.0.0.1:1").has_value());
  ASSERT_EQ(ReadPublishedAddress(settings_), "127.0.0.1:1");
  auto lock = TryLockInstance(settings_);
  ASSERT_TRUE(lock.has_value() && *lock != nullptr);
  EXPECT_EQ(ReadPublishedAddress(settings_), std::nullopt);
}
#endif

TEST_F(InstanceTest, OnlyAWholeLineIsAnAddress) {
  for (const char* content : {"", "127.0.0.1:4", "\n"}) {
    std::ofstream(PageFilePath(settings_), std::ios::binary) << content;
    EXPECT_EQ(ReadPublishedAddress(settings_), std::nullopt) << content;
  }
  std::ofstream(PageFilePath(settings_), std::ios::binary) << "127.0.0.1:4\n";
  EXPECT_EQ(ReadPublishedAddress(settings_), "127.0.0.1:4");
}

// A lock that publishes nothing; stands for "this process got it".
class HeldLock final : public InstanceLock {
 public:
  base::Status Publish(std::string_view) override { return {}; }
};

// Scripted steps: the lock is free from look number `free_from` on (0: never), the address
// appears from look `address_from` on (0: never); looks are counted by pauses.
struct Script {
  int free_from = 0;
  int address_from = 0;
  bool lock_fails = false;
  int looks = 1;

  ClaimSteps Steps() {
    ClaimSteps steps;
    steps.try_lock = [this]() -> base::Result<std::unique_ptr<InstanceLock>> {
      if (lock_fails) return base::Fail("open /x/belvoran.json.lock: Permission denied");
      if (free_from != 0 && looks >= free_from) return std::make_unique<HeldLock>();
      return nullptr;
    };
    steps.read_address = [this]() -> std::optional<std::string> {
      if (address_from != 0 && looks >= address_from) return "127.0.0.1:5";
      return std::nullopt;
    };
    steps.pause = [this] { ++looks; };
    return steps;
  }
};

TEST(ClaimTest, WaitsForTheHolderToPublishOrToEnd) {
  const auto far = base::DeadlineAfter(std::chrono::hours(1));
  {
    SCOPED_TRACE("the holder publishes on the third look");
    Script s{.address_from = 3};
    InstanceClaim claim = Claim(s.Steps(), far);
    EXPECT_EQ(claim.lock, nullptr);
    EXPECT_EQ(claim.running_address, "127.0.0.1:5");
    EXPECT_EQ(s.looks, 3);
  }
  {
    SCOPED_TRACE("the holder ends before publishing: this start takes over");
    Script s{.free_from = 2};
    InstanceClaim claim = Claim(s.Steps(), far);
    EXPECT_NE(claim.lock, nullptr);
  }
  {
    SCOPED_TRACE("nothing published by the deadline");
    Script s;
    InstanceClaim claim = Claim(s.Steps(), base::SteadyClock::now());
    EXPECT_EQ(claim.lock, nullptr);
    EXPECT_EQ(claim.running_address, "");
  }
}

TEST(ClaimTest, ALockThatCannotBeMadeEndsTheClaimWithItsError) {
  Script s{.address_from = 1, .lock_fails = true};
  InstanceClaim claim = Claim(s.Steps(), base::DeadlineAfter(std::chrono::hours(1)));
  EXPECT_EQ(claim.lock, nullptr);
  EXPECT_EQ(claim.running_address, "");
  ASSERT_TRUE(claim.no_lock.has_value());
  EXPECT_EQ(claim.no_lock->Text(), "open /x/belvoran.json.lock: Permission denied");
  EXPECT_EQ(s.looks, 1);
}

TEST(PathKeyTest, NamesEachPathApartAndFoldsCaseOnlyWhereAsked) {
  EXPECT_EQ(PathKey("", false), "cbf29ce484222325");  // the FNV-1a offset basis
  EXPECT_EQ(PathKey("C:\\Users\\A\\belvoran.json", true),
            PathKey("c:\\users\\a\\BELVORAN.JSON", true));
  EXPECT_NE(PathKey("/home/A/belvoran.json", false), PathKey("/home/a/belvoran.json", false));
  EXPECT_NE(PathKey("/home/a/belvoran.json", false), PathKey("/home/b/belvoran.json", false));
}

}  // namespace
}  // namespace app
