// Per-event cost of the call tracker with a small and with a very large number table.
//
// The tracker first sees one "Newchannel" for each of N distinct numbers. The measured loop
// then handles calls of both shapes on randomly chosen numbers: a repeated "Newchannel", an
// answering "Newstate" and its "Unlink", and an answered "DialEnd" ended by a "Hangup". Every
// event costs O(1) on average, so the time per event should not grow with N beyond what the
// larger tables cost in cache misses.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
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

std::string Number(std::size_t i) { return std::to_string(100 + i); }
std::string Channel(std::size_t i) { return "1797452719." + std::to_string(i); }

// One cycle of events per chosen number: 6 events.
constexpr std::size_t kEventsPerCycle = 6;
constexpr std::size_t kCycles = 4096;

void BM_TrackerEvent(benchmark::State& state) {
  const auto numbers = static_cast<std::size_t>(state.range(0));
  calls::CallTracker tracker;
  for (std::size_t i = 0; i < numbers; ++i) {
    tracker.Handle(*Ev("Newchannel", {{"Calleridnum", Number(i)}, {"Uniqueid", Channel(i)}}));
  }

  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::size_t> pick(0, numbers - 1);
  std::vector<MessagePtr> events;
  events.reserve(kCycles * kEventsPerCycle);
  for (std::size_t c = 0; c < kCycles; ++c) {
    const std::size_t k = pick(random);
    const std::string id = Channel(k);
    const std::string a = "d" + std::to_string(c), b = "e" + std::to_string(c);
    events.push_back(Ev("Newchannel", {{"Calleridnum", Number(k)}, {"Uniqueid", id}}));
    events.push_back(Ev("Newstate", {{"Channelstate", "6"}, {"Uniqueid", id}}));
    events.push_back(Ev("Unlink", {{"Uniqueid1", id}, {"Callerid2", "200"}}));
    events.push_back(Ev("Dialend", {{"Dialstatus", "ANSWER"},
                                    {"Uniqueid", a},
                                    {"Destuniqueid", b},
                                    {"Calleridnum", Number(k)},
                                    {"Connectedlinenum", "200"}}));
    events.push_back(Ev("Newcallerid", {{"Uniqueid", id}}));
    events.push_back(Ev("Hangup", {{"Uniqueid", b}}));
  }

  std::size_t next = 0, calls = 0;
  for (auto _ : state) {
    std::optional<calls::Call> call = tracker.Handle(*events[next]);
    calls += call.has_value();
    benchmark::DoNotOptimize(call);
    if (++next == events.size()) next = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["numbers"] = static_cast<double>(tracker.Numbers());
  state.counters["calls"] = static_cast<double>(calls);
}

BENCHMARK(BM_TrackerEvent)->Arg(10)->Arg(1'000'000);

// Reference: what one answering "Newstate" would cost if it searched the whole number table
// for the channel instead of asking the reverse index.
void BM_NumberTableScanReference(benchmark::State& state) {
  const auto numbers = static_cast<std::size_t>(state.range(0));
  std::unordered_map<std::string, std::string> table;
  for (std::size_t i = 0; i < numbers; ++i) table.emplace(Number(i), Channel(i));
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::size_t> pick(0, numbers - 1);
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < 1024; ++i) wanted.push_back(Channel(pick(random)));
  std::size_t next = 0;
  for (auto _ : state) {
    for (const auto& [number, channel] : table) {
      if (channel == wanted[next]) {
        benchmark::DoNotOptimize(number);
        break;
      }
    }
    if (++next == wanted.size()) next = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_NumberTableScanReference)->Arg(10)->Arg(1'000'000);

}  // namespace

BENCHMARK_MAIN();
