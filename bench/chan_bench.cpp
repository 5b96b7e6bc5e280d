// The floor of a hand-off between two tasks: one thread hands items to another through a Chan
// of capacity 10, one Send per item; the other takes them one by one. No parsing, no tracking,
// no allocation: what is left is the cost of the two threads meeting at the queue (locks,
// sleeps and wake-ups), which bounds the end-to-end rate of a two-task pipeline on this
// machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "ami/chan.hpp"

namespace {

long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

void BM_ChanHandOff(benchmark::State& state) {
  constexpr std::int64_t kItems = 200'000;
  const auto item = std::make_shared<const int>(1);
  std::int64_t items = 0;
  long switches = 0;
  for (auto _ : state) {
    auto chan = ami::MakeChan<std::shared_ptr<const int>>(10);
    const long switches_before = VoluntarySwitches();
    std::jthread consumer([&chan] {
      std::int64_t taken = 0;
      while (auto got = chan->Receive()) benchmark::DoNotOptimize(taken += **got);
    });
    for (std::int64_t i = 0; i < kItems; ++i) chan->Send(item);
    chan->Close();
    consumer.join();
    switches += VoluntarySwitches() - switches_before;
    items += kItems;
  }
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
  state.counters["s/item"] = benchmark::Counter(
      static_cast<double>(items), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["sleeps/item"] = static_cast<double>(switches) / static_cast<double>(items);
}
BENCHMARK(BM_ChanHandOff)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
