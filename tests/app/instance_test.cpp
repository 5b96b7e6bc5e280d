// One program per settings file: the real lock (flock, or the named mutex under wine) and the
// page file in a temporary folder, a second claimant on another thread (a Windows mutex is
// owned per thread; a flock per open file), and the claim's waiting with scripted steps.
#include "app/instance.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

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

  Found second = ClaimOnAnotherThread(settings_);
  EXPECT_FALSE(second.got_lock);
  EXPECT_EQ(second.running_address, "127.0.0.1:40123");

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

TEST_F(InstanceTest, APageFileLeftByAKilledProgramIsDroppedByTheNextHolder) {
  ASSERT_TRUE(PublishAddress(settings_, "127.0.0.1:1").has_value());
  ASSERT_EQ(ReadPublishedAddress(settings_), "127.0.0.1:1");
  auto lock = TryLockInstance(settings_);
  ASSERT_TRUE(lock.has_value() && *lock != nullptr);
  EXPECT_EQ(ReadPublishedAddress(settings_), std::nullopt);
}

TEST_F(InstanceTest, OnlyAWholeLineIsAnAddress) {
  for (const char* content : {"", "127.0.0.1:4", "\n"}) {
    std::ofstream(PageFilePath(settings_), std::ios::binary) << content;
    EXPECT_EQ(ReadPublishedAddress(settings_), std::nullopt) << content;
  }
  std::ofstream(PageFilePath(settings_), std::ios::binary) << "127.0.0.1:4\n";
  EXPECT_EQ(ReadPublishedAddress(settings_), "127.0.0.1:4");
}

#ifndef _WIN32
TEST_F(InstanceTest, AMissingSettingsFolderIsCreated) {
  const std::string nested = (dir_ / "config" / "sub" / "belvoran.json").string();
  auto lock = TryLockInstance(nested);
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();
  EXPECT_NE(*lock, nullptr);
}
#endif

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
  const auto ignore = [](const base::Error&) {};
  {
    SCOPED_TRACE("the holder publishes on the third look");
    Script s{.address_from = 3};
    InstanceClaim claim = Claim(s.Steps(), far, ignore);
    EXPECT_EQ(claim.lock, nullptr);
    EXPECT_EQ(claim.running_address, "127.0.0.1:5");
    EXPECT_EQ(s.looks, 3);
  }
  {
    SCOPED_TRACE("the holder ends before publishing: this start takes over");
    Script s{.free_from = 2};
    InstanceClaim claim = Claim(s.Steps(), far, ignore);
    EXPECT_NE(claim.lock, nullptr);
  }
  {
    SCOPED_TRACE("nothing published by the deadline");
    Script s;
    InstanceClaim claim = Claim(s.Steps(), base::SteadyClock::now(), ignore);
    EXPECT_EQ(claim.lock, nullptr);
    EXPECT_EQ(claim.running_address, "");
  }
}

TEST(ClaimTest, ALockThatCannotBeMadeLetsTheProgramRunUnchecked) {
  Script s{.lock_fails = true};
  std::string said;
  InstanceClaim claim =
      Claim(s.Steps(), base::SteadyClock::now(), [&](const base::Error& e) { said = e.Text(); });
  ASSERT_NE(claim.lock, nullptr);
  EXPECT_TRUE(claim.lock->Publish("127.0.0.1:5").has_value());
  EXPECT_EQ(said, "open /x/belvoran.json.lock: Permission denied");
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
