// Per-event cost of the call tracker with few and with very many channels alive.
//
// The tracker first sees a "Newchannel" for each of N channels that stay up (an exchange busy
// with N other channels). The measured loop then handles whole calls of both generations: a
// desk phone calling another (Newchannel, Dial, Link, Unlink, Hangup), and a call through a
// Local channel on 12 and later (DialBegin, DialEnd, BridgeEnter, BridgeLeave, Hangup), each
// channel hung up at the end. Every event costs O(1) on average, so the time per event should
// not grow with N beyond what the larger tables cost in cache misses.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ami/message.hpp"
#include "calls/call_tracker.hpp"

namespace {

using ami::Message;
using ami::MessagePtr;

MessagePtr Ev(std::string value, std::vector<std::pair<std::string, std::string>> params) {
  auto msg = std::make_shared<Message>();
  msg->type = "Event";
  msg->value = std::move(value);
  msg->params.emplace();
  for (auto& [key, val] : params) msg->params->Set(std::move(key), std::move(val));
  return msg;
}

MessagePtr Chan(const std::string& id, const std::string& name, const std::string& number) {
  return Ev("Newchannel", {{"Uniqueid", id}, {"Channel", name}, {"Calleridnum", number}});
}

// The events of one cycle: two calls, every channel named after the cycle.
std::vector<MessagePtr> Cycle(std::size_t c) {
  const std::string n = std::to_string(c);
  const std::string a = "a" + n, b = "b" + n, x = "x" + n, l1 = "l1-" + n, l2 = "l2-" + n,
                    y = "y" + n, bridge_in = "in" + n, bridge_out = "out" + n;
  return {
      // 1.4 to 11: a desk phone calls another.
      Chan(a, "SIP/100-" + n, "100"),
      Chan(b, "SIP/200-" + n, "200"),
      Ev("Dial", {{"Subevent", "Begin"}, {"Uniqueid", a}, {"Destuniqueid", b}}),
      Ev("Newstate", {{"Uniqueid", b}, {"Channelstate", "6"}, {"Calleridnum", "200"}}),
      Ev("Link", {{"Uniqueid1", a}, {"Uniqueid2", b}, {"Callerid1", "100"}, {"Callerid2", "200"}}),
      Ev("Unlink",
         {{"Uniqueid1", a}, {"Uniqueid2", b}, {"Callerid1", "100"}, {"Callerid2", "200"}}),
      Ev("Hangup", {{"Uniqueid", b}}),
      Ev("Hangup", {{"Uniqueid", a}}),
      // 12 and later: a call to a ring group member through a Local channel.
      Chan(x, "PJSIP/101-" + n, "101"),
      Chan(l1, "Local/201@grp-" + n + ";1", "<unknown>"),
      Chan(l2, "Local/201@grp-" + n + ";2", "101"),
      Chan(y, "PJSIP/201-" + n, "201"),
      Ev("Dialbegin", {{"Uniqueid", x}, {"Destuniqueid", l1}}),
      Ev("Dialbegin", {{"Uniqueid", l2}, {"Destuniqueid", y}}),
      Ev("Dialend", {{"Uniqueid", l2}, {"Destuniqueid", y}, {"Dialstatus", "ANSWER"}}),
      Ev("Bridgeenter", {{"Uniqueid", y}, {"Bridgeuniqueid", bridge_in}}),
      Ev("Bridgeenter", {{"Uniqueid", l2}, {"Bridgeuniqueid", bridge_in}}),
      Ev("Dialend", {{"Uniqueid", x}, {"Destuniqueid", l1}, {"Dialstatus", "ANSWER"}}),
      Ev("Bridgeenter", {{"Uniqueid", l1}, {"Bridgeuniqueid", bridge_out}}),
      Ev("Bridgeenter", {{"Uniqueid", x}, {"Bridgeuniqueid", bridge_out}}),
      Ev("Bridgeleave", {{"Uniqueid", x}, {"Bridgeuniqueid", bridge_out}}),
      Ev("Hangup", {{"Uniqueid", x}}),
      Ev("Bridgeleave", {{"Uniqueid", l1}, {"Bridgeuniqueid", bridge_out}}),
      Ev("Hangup", {{"Uniqueid", l1}}),
      Ev("Bridgeleave", {{"Uniqueid", l2}, {"Bridgeuniqueid", bridge_in}}),
      Ev("Hangup", {{"Uniqueid", l2}}),
      Ev("Bridgeleave", {{"Uniqueid", y}, {"Bridgeuniqueid", bridge_in}}),
      Ev("Hangup", {{"Uniqueid", y}}),
  };
}

constexpr std::size_t kCycles = 2048;

void BM_TrackerEvent(benchmark::State& state) {
  const auto alive = static_cast<std::size_t>(state.range(0));
  calls::CallTracker tracker;
  std::vector<calls::Call> done;
  for (std::size_t i = 0; i < alive; ++i) {
    const std::string id = "1797452719." + std::to_string(i);
    tracker.Handle(*Chan(id, "SIP/" + std::to_string(100 + i % 900) + "-" + id, "100"), done);
  }
  std::vector<MessagePtr> events;
  for (std::size_t c = 0; c < kCycles; ++c) {
    for (MessagePtr& event : Cycle(c)) events.push_back(std::move(event));
  }

  std::size_t next = 0, calls = 0;
  for (auto _ : state) {
    tracker.Handle(*events[next], done);
    calls += done.size();
    done.clear();
    if (++next == events.size()) next = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["channels"] = static_cast<double>(tracker.Channels());
  state.counters["calls"] = static_cast<double>(calls);
}

BENCHMARK(BM_TrackerEvent)->Arg(10)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
