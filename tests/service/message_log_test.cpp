#include "service/message_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/temp_dir.hpp"

namespace service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ami::Message Event(int n) {
  ami::Message m = support::MakeEvent("Newstate");
  m.params->Set("N", std::to_string(n));
  return m;
}

// The loop's side is played by the test: messages, batch ends, then the hooks are dropped,
// which writes what is buffered and joins the log's thread.
TEST(MessageLogTest, WritesEveryEventInWireFormInOrder) {
  support::TempDir dir;
  {
    PipelineOptions hooks;
    MessageLogOptions options;
    options.folder = (dir / "calls").string();
    AttachMessageLog(options, hooks);
    for (int i = 0; i < 100; ++i) {
      hooks.on_message(Event(i));
      if (i % 7 == 0) hooks.on_batch_end();
    }
    hooks.on_batch_end();
  }
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    expected += "Event: Newstate\r\nN: " + std::to_string(i) + "\r\n\r\n";
  }
  EXPECT_EQ(ReadAll(dir / "calls" / "messages.txt"), expected);
}

TEST(MessageLogTest, MessagesThatFindTheBufferFullAreSkippedAndCounted) {
  // A buffer too small for any message: the loop never waits, and the log says how many it
  // lost instead.
  support::TempDir dir;
  {
    PipelineOptions hooks;
    MessageLogOptions options;
    options.folder = dir.Path().string();
    options.buffer_limit = 8;
    AttachMessageLog(options, hooks);
    for (int i = 0; i < 5; ++i) hooks.on_message(Event(i));
    hooks.on_batch_end();
  }
  const std::string log = ReadAll(dir / "messages.txt");
  EXPECT_EQ(log, SkippedLine(5));
  EXPECT_THAT(log, Not(HasSubstr("Newstate")));
}

TEST(MessageLogTest, TheSkippedLineComesBeforeTheNextMessagesAndCountsAnew) {
  support::TempDir dir;
  const std::filesystem::path path = dir / "messages.txt";
  const auto wire = [](int n) { return "Event: Newstate\r\nN: " + std::to_string(n) + "\r\n\r\n"; };
  {
    PipelineOptions hooks;
    MessageLogOptions options;
    options.folder = dir.Path().string();
    options.buffer_limit = wire(0).size();  // room for one message at a time
    AttachMessageLog(options, hooks);
    // The file is there from the start, before any message.
    ASSERT_TRUE(support::Eventually([&] { return std::filesystem::exists(path); }));
    for (int i = 0; i < 3; ++i) hooks.on_message(Event(i));  // 1 and 2 find the queue full
    hooks.on_batch_end();
    ASSERT_TRUE(support::Eventually([&] { return ReadAll(path) == SkippedLine(2) + wire(0); }))
        << ReadAll(path);
    for (int i = 3; i < 7; ++i) hooks.on_message(Event(i));  // 4, 5 and 6 skipped
    hooks.on_batch_end();
  }
  EXPECT_EQ(ReadAll(path), SkippedLine(2) + wire(0) + SkippedLine(3) + wire(3));
}

TEST(MessageLogTest, AnUnwritableLogIsReportedOnceAndEventsGoOn) {
  support::TempDir dir;
  std::filesystem::create_directory(dir / "messages.txt");  // a folder where the log should be
  std::vector<std::string> errors;
  {
    PipelineOptions hooks;
    AttachMessageLog({.folder = dir.Path().string(),
                      .reopen_wait = std::chrono::hours(1),
                      .on_error = [&](const base::Error& e) { errors.push_back(e.Text()); }},
                     hooks);
    for (int i = 0; i < 3; ++i) {
      hooks.on_message(Event(i));
      hooks.on_batch_end();
    }
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("messages.txt"));
}

}  // namespace
}  // namespace service
