// Micro-benchmarks of the message path: the parser against a plain memchr line split over
// the same bytes, the canonical form, the writer, and the call tracker per event.
//
// The input is the recorded Asterisk 22 traffic of the fixtures folder (every .raw session,
// concatenated): the realistic mix of event sizes and key spellings an exchange sends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ami/line_scanner.hpp"
#include "ami/message.hpp"
#include "bench/flood.hpp"
#include "calls/call_tracker.hpp"

namespace {

// Serves bytes from memory as a socket would: as much as the reader has room for.
class MemorySource : public base::ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  base::Result<std::size_t> ReadSome(char* buf, std::size_t size) override {
    const std::size_t n = std::min(size, data_.size());
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// Counts the bytes written and keeps nothing.
class NullSink : public base::ByteSink {
 public:
  base::Status WriteBytes(std::string_view bytes) override {
    bytes_ += bytes.size();
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
  std::size_t bytes_ = 0;
};

// A file opened for appending, flushed after every message as the message log does.
class FileSink : public base::ByteSink {
 public:
  explicit FileSink(const std::string& path) : file_(std::fopen(path.c_str(), "ab")) {}
  ~FileSink() override {
    if (file_) std::fclose(file_);
  }
  bool Ok() const { return file_ != nullptr; }
  base::Status WriteBytes(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      return base::Fail("write failed");
    }
    return {};
  }
  void Flush() { std::fflush(file_); }

 private:
  std::FILE* file_;
};

// The realistic mix: every recorded session, in name order, and what it holds.
struct Mix {
  std::string bytes;
  std::size_t lines = 0;
  std::size_t messages = 0;
  std::vector<ami::MessagePtr> parsed;
  std::vector<std::string> raw_keys;  // every key as received, before the canonical form
};

const Mix& TheMix() {
  static const Mix mix = [] {
    Mix m;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(BELVORAN_FIXTURES)) {
      if (entry.path().extension() == ".raw") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      base::Result<std::string> raw = bench::ReadFixture(f.filename().string());
      if (raw) m.bytes += *raw;
    }
    for (std::size_t pos = 0; pos < m.bytes.size();) {
      std::size_t eol = m.bytes.find('\n', pos);
      if (eol == std::string::npos) eol = m.bytes.size();
      std::string_view line(m.bytes.data() + pos, eol - pos);
      if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        m.raw_keys.emplace_back(line.substr(0, colon));
      }
      ++m.lines;
      pos = eol + 1;
    }
    MemorySource source(m.bytes);
    ami::LineScanner scanner(source);
    for (;;) {
      base::Result<ami::MessagePtr> msg = ami::ParseMessage(scanner);
      if (!msg) {
        std::fprintf(stderr, "the mix does not parse: %s\n", msg.error().Text().c_str());
        std::abort();
      }
      if (!*msg) break;
      m.parsed.push_back(*msg);
    }
    m.messages = m.parsed.size();
    return m;
  }();
  return mix;
}

void SetLineCounters(benchmark::State& state, const Mix& mix) {
  const double lines = static_cast<double>(mix.lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mix.bytes.size()));
  state.counters["lines/s"] =
      benchmark::Counter(lines, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["s/line"] = benchmark::Counter(
      lines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(mix.messages),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// The reference: a plain memchr split of the same bytes into lines (CR before LF dropped),
// doing nothing else with them.
void BM_MemchrLineSplit(benchmark::State& state) {
  const Mix& mix = TheMix();
  for (auto _ : state) {
    const char* p = mix.bytes.data();
    const char* const end = p + mix.bytes.size();
    std::size_t lines = 0;
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!lf) lf = end;
      std::size_t len = lf - p;
      if (len > 0 && p[len - 1] == '\r') --len;
      std::string_view line(p, len);
      benchmark::DoNotOptimize(line);
      ++lines;
      p = lf + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  SetLineCounters(state, mix);
}
BENCHMARK(BM_MemchrLineSplit);

// The line scanner alone: the reference plus copying from the source into its buffer.
void BM_LineScanner(benchmark::State& state) {
  const Mix& mix = TheMix();
  for (auto _ : state) {
    MemorySource source(mix.bytes);
    ami::LineScanner scanner(source);
    for (;;) {
      auto line = scanner.Next();
      if (!line || !*line) break;
      benchmark::DoNotOptimize(**line);
    }
  }
  SetLineCounters(state, mix);
}
BENCHMARK(BM_LineScanner);

// As the connection's reader parses: into messages recycled through a pool (each message is
// dropped before the next is parsed, so the storage comes straight back).
void BM_ParseMessage(benchmark::State& state) {
  const Mix& mix = TheMix();
  ami::MessagePool pool;
  for (auto _ : state) {
    MemorySource source(mix.bytes);
    ami::LineScanner scanner(source);
    for (;;) {
      base::Result<ami::MessagePtr> msg = ami::ParseMessage(scanner, &pool);
      if (!msg || !*msg) break;
      benchmark::DoNotOptimize(msg->get());
    }
  }
  SetLineCounters(state, mix);
}
BENCHMARK(BM_ParseMessage);

// Without a pool: every message allocated and freed.
void BM_ParseMessageAllocating(benchmark::State& state) {
  const Mix& mix = TheMix();
  for (auto _ : state) {
    MemorySource source(mix.bytes);
    ami::LineScanner scanner(source);
    for (;;) {
      base::Result<ami::MessagePtr> msg = ami::ParseMessage(scanner);
      if (!msg || !*msg) break;
      benchmark::DoNotOptimize(msg->get());
    }
  }
  SetLineCounters(state, mix);
}
BENCHMARK(BM_ParseMessageAllocating);

void BM_Canonical(benchmark::State& state) {
  const Mix& mix = TheMix();
  for (auto _ : state) {
    for (const std::string& key : mix.raw_keys) {
      std::string canonical = ami::Canonical(key);
      benchmark::DoNotOptimize(canonical.data());
    }
  }
  state.counters["keys/s"] = benchmark::Counter(static_cast<double>(mix.raw_keys.size()),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Canonical);

// Write of every parsed message of the mix to a sink that keeps nothing: the framing alone.
void BM_Write(benchmark::State& state) {
  const Mix& mix = TheMix();
  NullSink sink;
  for (auto _ : state) {
    for (const ami::MessagePtr& m : mix.parsed) (void)m->Write(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes_));
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(mix.messages),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Write);

// Write to a file flushed after every message: what the message log costs per message.
void BM_WriteLogFile(benchmark::State& state) {
  const Mix& mix = TheMix();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("belvoran-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::size_t bytes = 0;
  {
    FileSink sink((dir / "messages.txt").string());
    if (!sink.Ok()) {
      state.SkipWithError("cannot open the log file");
      return;
    }
    NullSink counter;
    for (auto _ : state) {
      for (const ami::MessagePtr& m : mix.parsed) {
        (void)m->Write(sink);
        sink.Flush();
      }
    }
    for (const ami::MessagePtr& m : mix.parsed) (void)m->Write(counter);
    bytes = counter.bytes_ * state.iterations();
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(mix.messages),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WriteLogFile);

// The call tracker per event, over flood cycles of the recorded call sessions (renumbered
// channels, so its tables see new channels as on a live exchange).
void BM_TrackerPerEvent(benchmark::State& state) {
  base::Result<bench::FloodPlan> plan = bench::FloodPlan::Load(bench::Mix::kAll);
  if (!plan) {
    state.SkipWithError(plan.error().Text().c_str());
    return;
  }
  constexpr std::size_t kCycles = 32;
  std::string bytes;
  for (std::size_t c = 0; c < kCycles; ++c) plan->Render(c, bytes);
  std::vector<ami::MessagePtr> events;
  MemorySource source(bytes);
  ami::LineScanner scanner(source);
  while (auto msg = ami::ParseMessage(scanner)) {
    if (!*msg) break;
    events.push_back(*msg);
  }
  const base::WallTime fixed{};
  calls::CallTracker tracker(base::Clocks::FollowingWall([fixed] { return fixed; }));
  std::size_t calls = 0;
  std::vector<calls::Call> done;
  for (auto _ : state) {
    for (const ami::MessagePtr& m : events) {
      tracker.Handle(*m, done);
      calls += done.size();
      done.clear();
    }
  }
  if (calls != plan->CallsPerCycle() * kCycles * state.iterations()) {
    state.SkipWithError("the tracker completed a different number of calls");
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["channels"] = static_cast<double>(tracker.Channels());
}
BENCHMARK(BM_TrackerPerEvent);

}  // namespace

BENCHMARK_MAIN();
