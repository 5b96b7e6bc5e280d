// The bounded background writer and the size-rotated file under it: order, the bound that
// never makes a caller wait, faults told once, rotation, and a full disk.
#include "base/line_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

base::Deadline Soon() { return base::DeadlineAfter(10s); }

// A sink that can be held (a slow disk) and made to fail (a full one).
class Sink {
 public:
  base::Status Write(std::string_view text) {
    std::unique_lock lock(mu_);
    entered_ = true;
    entered_cv_.notify_all();
    released_cv_.wait(lock, [&] { return !held_; });
    if (failing_) return base::Fail("write log: No space left on device");
    written_ += text;
    ++writes_;
    tasks_.insert(std::this_thread::get_id());
    return {};
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
    entered_ = false;
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    entered_cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    released_cv_.notify_all();
  }
  void Fail(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  std::string Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::size_t Tasks() {  // distinct threads that wrote
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable entered_cv_, released_cv_;
  bool held_ = false, entered_ = false, failing_ = false;
  std::string written_;
  int writes_ = 0;
  std::set<std::thread::id> tasks_;
};

struct Faults {
  std::mutex mu;
  std::vector<std::string> told;  // "" for "works again"
  void Tell(const base::MaybeError& e) {
    std::lock_guard lock(mu);
    told.push_back(e ? e->Text() : "");
  }
  std::vector<std::string> Told() {
    std::lock_guard lock(mu);
    return told;
  }
};

LineWriterOptions WriteTo(Sink& sink, std::size_t capacity = kLineQueueBytes) {
  LineWriterOptions options;
  options.capacity_bytes = capacity;
  options.write = [&sink](std::string_view text) { return sink.Write(text); };
  return options;
}

TEST(LineWriterTest, WritesInOrderAndFlushWaitsForIt) {
  Sink sink;
  LineWriter writer(WriteTo(sink));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(writer.Post("line " + std::to_string(i) + "\n"));
  ASSERT_TRUE(writer.Flush(Soon()));
  std::string want;
  for (int i = 0; i < 100; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(sink.Written(), want);
  EXPECT_EQ(writer.Skipped(), 0u);
}

TEST(LineWriterTest, AFullQueueDropsAndCountsInsteadOfWaiting) {
  Sink sink;
  LineWriter writer(WriteTo(sink, 10));
  sink.Hold();
  ASSERT_TRUE(writer.Post("first\n"));  // taken by the task, which then waits on the "disk"
  sink.WaitEntered();
  EXPECT_TRUE(writer.Post("12345\n"));   // 6 of 10 bytes queued
  EXPECT_FALSE(writer.Post("67890\n"));  // would make 12: dropped, and Post returned at once
  EXPECT_FALSE(writer.Post("abcdef\n"));
  EXPECT_EQ(writer.Skipped(), 2u);
  sink.Release();
  ASSERT_TRUE(writer.Flush(Soon()));
  EXPECT_EQ(sink.Written(), "first\n12345\n");
  EXPECT_TRUE(writer.Post("after\n"));  // room again
  ASSERT_TRUE(writer.Flush(Soon()));
  EXPECT_EQ(sink.Written(), "first\n12345\nafter\n");
}

TEST(LineWriterTest, AFailingSinkIsToldOnceAndItsMendingToo) {
  Sink sink;
  Faults faults;
  LineWriterOptions options = WriteTo(sink);
  options.on_fault = [&](const base::MaybeError& e) { faults.Tell(e); };
  LineWriter writer(options);
  sink.Fail(true);
  ASSERT_TRUE(writer.Post("a\n"));
  ASSERT_TRUE(writer.Flush(Soon()));
  ASSERT_TRUE(writer.Post("b\n"));
  ASSERT_TRUE(writer.Flush(Soon()));
  ASSERT_TRUE(writer.Fault().has_value());
  EXPECT_THAT(writer.Fault()->Text(), HasSubstr("No space left on device"));
  EXPECT_EQ(writer.Skipped(), 2u);  // what the sink refused is lost, and counted
  sink.Fail(false);
  ASSERT_TRUE(writer.Post("c\n"));
  ASSERT_TRUE(writer.Flush(Soon()));
  EXPECT_FALSE(writer.Fault().has_value());
  EXPECT_EQ(sink.Written(), "c\n");
  EXPECT_THAT(faults.Told(), ElementsAre("write log: No space left on device", ""));
}

TEST(LineWriterTest, TheEndWritesWhatIsQueued) {
  Sink sink;
  {
    LineWriter writer(WriteTo(sink));
    sink.Hold();
    ASSERT_TRUE(writer.Post("one\n"));
    sink.WaitEntered();
    ASSERT_TRUE(writer.Post("two\n"));
    sink.Release();
  }
  EXPECT_EQ(sink.Written(), "one\ntwo\n");
}

TEST(LineWriterTest, AddedTextGoesWithTheNextWakeUpInOneWrite) {
  Sink sink;
  LineWriter writer(WriteTo(sink));
  // Add starts no task: the three texts wait for the wake-up, which hands them over at once.
  for (const char* text : {"a\n", "b\n", "c\n"}) ASSERT_TRUE(writer.Add(text));
  writer.Wake();
  ASSERT_TRUE(support::Eventually([&] { return sink.Written() == "a\nb\nc\n"; }));
  EXPECT_EQ(sink.Writes(), 1);
}

TEST(LineWriterTest, TheSkippedLineHeadsTheNextBatch) {
  Sink sink;
  LineWriterOptions options = WriteTo(sink, 10);
  options.skipped_line = [](std::uint64_t n) { return "[" + std::to_string(n) + " lost]\n"; };
  LineWriter writer(options);
  sink.Hold();
  ASSERT_TRUE(writer.Post("first\n"));
  sink.WaitEntered();
  EXPECT_TRUE(writer.Add("12345\n"));
  EXPECT_FALSE(writer.Add("67890\n"));
  EXPECT_FALSE(writer.Add("abcdef\n"));
  sink.Release();
  writer.Wake();
  ASSERT_TRUE(writer.Flush(Soon()));
  EXPECT_EQ(sink.Written(), "first\n[2 lost]\n12345\n");
  EXPECT_EQ(writer.Skipped(), 2u);

  // A text too long for the queue on its own: the line alone, once, then the count starts anew.
  EXPECT_FALSE(writer.Add("far too long\n"));
  writer.Wake();
  ASSERT_TRUE(support::Eventually([&] { return sink.Written().ends_with("[1 lost]\n"); }));
  ASSERT_TRUE(writer.Post("next\n"));
  ASSERT_TRUE(writer.Flush(Soon()));
  EXPECT_EQ(sink.Written(), "first\n[2 lost]\n12345\n[1 lost]\nnext\n");
  EXPECT_EQ(writer.Skipped(), 3u);
}

TEST(LineWriterTest, TheEndWritesWhatWasAddedAndNeverWoken) {
  Sink sink;
  LineWriterOptions options = WriteTo(sink, 4);
  options.skipped_line = [](std::uint64_t n) { return "[" + std::to_string(n) + " lost]\n"; };
  {
    LineWriter writer(options);
    ASSERT_TRUE(writer.Add("one\n"));
    EXPECT_FALSE(writer.Add("two\n"));
  }
  EXPECT_EQ(sink.Written(), "[1 lost]\none\n");
}

TEST(LineWriterTest, ALingeringTaskTakesTheNextWakeUpAndTheEndStopsItsWait) {
  Sink sink;
  LineWriterOptions options = WriteTo(sink);
  options.linger = 1h;  // the end must not wait for it
  LineWriter writer(options);
  for (const char* text : {"a\n", "b\n", "c\n"}) {
    ASSERT_TRUE(writer.Post(text));
    ASSERT_TRUE(writer.Flush(Soon()));
  }
  ASSERT_TRUE(writer.Add("d\n"));
  writer.Wake();
  ASSERT_TRUE(writer.Flush(Soon()));
  EXPECT_EQ(sink.Written(), "a\nb\nc\nd\n");
  EXPECT_EQ(sink.Tasks(), 1u);  // one task took every wake-up
}

TEST(RotatingFileTest, KeepsOnePreviousFile) {
  support::TempDir dir;
  const std::string path = (dir / "belvoran-activity.log").string();
  RotatingFile file(path, 20, 0);
  for (const char* line : {"0123456789\n", "abcdefghi\n", "second file\n", "third file\n"}) {
    ASSERT_TRUE(file.Append(line));
  }
  // Each line after the first would take the file past 20 bytes: each rotates, and only the
  // latest previous file stays.
  EXPECT_EQ(support::ReadAll(RotatingFile::PreviousOf(path)), "second file\n");
  EXPECT_EQ(support::ReadAll(path), "third file\n");
}

TEST(RotatingFileTest, CountsWhatTheFileHeldAtStart) {
  support::TempDir dir;
  const std::string path = (dir / "log").string();
  support::WriteAll(path, "earlier run\n");
  RotatingFile file(path, 20, 12);
  ASSERT_TRUE(file.Append("new run, long\n"));
  EXPECT_EQ(support::ReadAll(RotatingFile::PreviousOf(path)), "earlier run\n");
  EXPECT_EQ(support::ReadAll(path), "new run, long\n");
}

TEST(RotatingFileTest, AnUnwritableFolderFailsAndAMendedOneWorks) {
  support::TempDir dir;
  support::WriteAll(dir / "blocked", "a file where the folder should be");
  const std::string path = (dir / "blocked" / "log").string();
  RotatingFile file(path, 1000, 0);
  base::Status failed = file.Append("lost\n");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr(path));
  std::filesystem::remove(dir / "blocked");
  std::filesystem::create_directory(dir / "blocked");
  ASSERT_TRUE(file.Append("kept\n"));
  EXPECT_EQ(support::ReadAll(path), "kept\n");
}

#ifndef _WIN32
TEST(RotatingFileTest, AFullDiskIsAnError) {
  // /dev/full refuses every write with ENOSPC, as a full disk does.
  RotatingFile file("/dev/full", 1000, 0);
  base::Status failed = file.Append("line\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "write /dev/full: No space left on device");
}
#endif

}  // namespace
}  // namespace base
