// Recorded traffic of real exchanges replayed at its recorded pace over a real socket, followed
// by the real pipeline on the real clocks: every call's length comes out to the second. Each
// conversation is stretched to a whole number of seconds and 10 ms, so a start or an end timed
// a few milliseconds late (an event read after it waited in the socket) shows as a second short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ami/conn.hpp"
#include "calls/call_tracker.hpp"
#include "service/pipeline.hpp"
#include "support/capturing_console.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/recording.hpp"

namespace service {
namespace {

using namespace std::chrono_literals;
using calls::Call;

// Silences longer than this (ringing, a long talk) are cut to it: the bursts stay as recorded.
constexpr base::Nanos kLongestSilence = 150ms;
// What each conversation's length is made to exceed its whole seconds by.
constexpr base::Nanos kOver = 10ms;

// A recording's events, each with when it is sent (from the first), sent together when equal.
struct PacedEvent {
  std::string bytes;
  base::Nanos at;
};

// A conversation of the paced events: where it starts and ends (event indexes) and its length.
struct Conversation {
  std::size_t start, end;
  base::Nanos length;
  std::string caller, other;
};

// The conversations the tracker finds in `events` when each happens at its `at`.
std::vector<Conversation> Conversations(const std::vector<PacedEvent>& events,
                                        const std::vector<ami::MessagePtr>& parsed) {
  // Both clocks count events: a call's start and length tell where it starts and ends.
  calls::CallTracker tracker;
  std::vector<Call> done;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto index = std::chrono::seconds(i);
    tracker.Handle(*parsed[i], {base::WallTime(index), base::SteadyTime(index)}, done);
  }
  tracker.Finish(done);
  std::vector<Conversation> found;
  for (const Call& call : done) {
    const auto start = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(call.start.time_since_epoch()).count());
    const auto end =
        start + static_cast<std::size_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(call.duration).count());
    found.push_back({start, end, events[end].at - events[start].at, call.ext, call.dest});
  }
  std::sort(found.begin(), found.end(),
            [](const Conversation& a, const Conversation& b) { return a.end < b.end; });
  return found;
}

// The events of `name` at their recorded pace, silences cut short, and each conversation then
// stretched to whole seconds and kOver by moving everything from its last silence on. Fails the
// test when the recording does not allow it.
std::vector<PacedEvent> Paced(const std::string& name, std::vector<ami::MessagePtr>& parsed) {
  std::vector<PacedEvent> events;
  base::Nanos at{0};
  std::optional<base::WallTime> last;
  for (const support::RecordedMessage& m : support::LoadRecording(name)) {
    if (!m.arrived || !support::IsEvent(m)) continue;
    if (last) at += std::min<base::Nanos>(*m.arrived - *last, kLongestSilence);
    last = m.arrived;
    events.push_back({m.bytes, at});
    parsed.push_back(support::ParseRecorded(m));
  }
  std::size_t fixed_until = 0;  // events up to here belong to conversations already stretched
  for (std::size_t round = 0;; ++round) {
    const std::vector<Conversation> found = Conversations(events, parsed);
    if (round == found.size()) return events;
    const Conversation& c = found[round];
    // The longest silence inside the conversation, after those already stretched.
    std::size_t cut = 0;
    for (std::size_t i = std::max(c.start, fixed_until) + 1; i <= c.end; ++i) {
      if (cut == 0 || events[i].at - events[i - 1].at > events[cut].at - events[cut - 1].at)
        cut = i;
    }
    if (cut == 0) {
      ADD_FAILURE() << name << ": no silence to stretch in conversation " << round;
      return {};
    }
    const auto whole = std::chrono::floor<std::chrono::seconds>(c.length) + 1s;
    const base::Nanos stretch = whole + kOver - c.length;
    for (std::size_t i = cut; i < events.size(); ++i) events[i].at += stretch;
    fixed_until = c.end;
  }
}

// The events whose arrival stamp is 2 ms or more off the time they were sent, for a failure's
// message.
std::string Late(const std::vector<PacedEvent>& events,
                 const std::vector<std::pair<std::string, base::SteadyTime>>& seen,
                 base::SteadyTime begin) {
  std::string late;
  for (std::size_t i = 0; i < seen.size() && i < events.size(); ++i) {
    const base::Nanos off = seen[i].second - begin - events[i].at;
    if (off < 2ms && off > -2ms) continue;
    late += "\n  " + seen[i].first + " sent at " +
            std::to_string(std::chrono::duration<double, std::milli>(events[i].at).count()) +
            " ms, off by " +
            std::to_string(std::chrono::duration<double, std::milli>(off).count()) + " ms";
  }
  return late;
}

class PacedReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(PacedReplay, GivesEachCallItsLengthToTheSecond) {
  std::vector<ami::MessagePtr> parsed;
  const std::vector<PacedEvent> events = Paced(GetParam(), parsed);
  ASSERT_FALSE(events.empty()) << "fixture missing: " << GetParam();
  const std::vector<Conversation> want = Conversations(events, parsed);
  ASSERT_FALSE(want.empty());

  support::CapturingConsole console;
  support::FakeExchange exchange;
  ami::ConnOptions conn_options;
  conn_options.console = &console;
  base::Result<std::shared_ptr<ami::Conn>> conn = ami::NewConn(exchange.Address(), conn_options);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE(exchange.Accept());
  std::future<base::Status> login =
      std::async(std::launch::async, [&] { return (*conn)->Login("tester", "secret", "call"); });
  base::Result<ami::MessagePtr> sent = exchange.ReceiveLogin();
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_TRUE(exchange.SendResponse("Success", (*sent)->Param("Actionid"), {}));
  ASSERT_TRUE(login.get());

  std::mutex mu;
  std::vector<Call> calls;
  bool ended = false;
  PipelineOptions options;
  options.console = &console;
  options.on_call = [&](Call&& call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  };
  options.on_end = [&] {
    std::lock_guard lock(mu);
    ended = true;
  };
  std::vector<std::pair<std::string, base::SteadyTime>> seen;  // each event and its stamp
  options.on_message = [&](const ami::Message& m) {
    seen.emplace_back(m.value, m.received.steady);
  };
  FollowCalls(**conn, std::move(options));

  // The exchange writes each burst when it is due, as the recording's exchange did.
  const base::SteadyTime begin = base::SteadyClock::now();
  std::string burst;
  for (std::size_t i = 0; i < events.size(); ++i) {
    burst += events[i].bytes;
    if (i + 1 < events.size() && events[i + 1].at == events[i].at) continue;
    std::this_thread::sleep_until(begin + events[i].at);
    ASSERT_TRUE(exchange.SendRaw(burst));
    burst.clear();
  }
  exchange.CloseSession();
  ASSERT_TRUE(support::Eventually([&] {
    std::lock_guard lock(mu);
    return ended;
  }));

  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), want.size());
  for (const Conversation& c : want) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(c.length);
    auto match = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
      return call.ext == c.caller && call.dest == c.other &&
             std::chrono::floor<std::chrono::seconds>(call.duration) == seconds;
    });
    EXPECT_NE(match, calls.end()) << c.caller << " -> " << c.other << ", " << seconds.count()
                                  << " s; events stamped off their sending by 2 ms or more:"
                                  << Late(events, seen, begin);
  }
}

INSTANTIATE_TEST_SUITE_P(Asterisk20Sip, PacedReplay,
                         ::testing::Values("asterisk-20-sip/01-answered-callee-hangs-up.raw",
                                           "asterisk-20-sip/02-answered-caller-hangs-up.raw",
                                           "asterisk-20-sip/05-two-overlapping-calls.raw",
                                           "asterisk-20-sip/06-ringgroup-201-answers.raw",
                                           "asterisk-20-sip/08-blind-transfer-200-to-201.raw"),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(info.param).substr(16, 2)) name += c;
                           return "Recording" + name;
                         });

}  // namespace
}  // namespace service
