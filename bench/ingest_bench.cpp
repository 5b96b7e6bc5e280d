// ingest_bench: the event path end to end over a loopback connection.
//
// A flood peer (bench/flood.hpp) accepts the login and then writes N realistic call events as
// fast as they are read. The real chain reads them: NewConn -> Login -> FollowCalls (the
// message log writing messages.txt in a temporary folder, the keep-alive and the call tracker on
// the connection's loop, as the service runs them) -> a sink that counts the completed calls. The
// run reports events per second, CPU seconds per million events and peak resident memory, once with
// the message log off and once with it on. A run whose count of calls differs from the number the
// peer generated is a failure (exit status 1): a fast wrong result does not count.
//
// Each measured run is a process of its own, and the peer runs in a child process, so the CPU
// time and the peak memory are those of the chain alone.
//
// The same peer serves other clients (the side-by-side comparison, the headless program) as
// the program flood_peer.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ami/chan.hpp"
#include "ami/conn.hpp"
#include "ami/message.hpp"
#include "base/console.hpp"
#include "base/file_io.hpp"
#include "bench/flood.hpp"
#include "calls/call_tracker.hpp"
#include "records/call_record.hpp"
#include "service/message_log.hpp"
#include "service/pipeline.hpp"

namespace {

struct Options {
  std::size_t events = 1'000'000;
  enum class Log { kOff, kOn, kBoth } log = Log::kBoth;
  bench::Mix mix = bench::Mix::kAll;
  // Instead of the flood: a steady load of this many events a second (the CPU it costs), or
  // this many single calls (the delay from a call's last event to its record file).
  double steady_rate = 0;
  std::size_t latency_calls = 0;
};

// Between two single calls of the delay run: the calls never overlap, and the chain is idle
// when the next one comes.
constexpr double kCallGapSeconds = 0.05;

void Usage() {
  std::fputs(
      "usage: ingest_bench [--events N] [--log off|on|both] [--mix all|unanswered]\n"
      "                    [--steady RATE | --latency CALLS]\n"
      "  --events N   events in the flood, rounded up to whole cycles (default 1000000)\n"
      "  --log        run the chain without, with, or both without and with the message log\n"
      "  --mix        all recorded call sessions, or only those without an answered call\n"
      "  --steady R   instead of a flood, R events a second, each written alone (N events):\n"
      "               CPU time per 1,000 events\n"
      "  --latency C  instead of a flood, C single answered calls, each in one write, 50 ms\n"
      "               apart; the chain writes record files: delay from the write of a call's\n"
      "               last event to its record file\n",
      stderr);
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--events" && value) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value, &end, 10);
      if (*end != '\0' || n == 0) return std::nullopt;
      o.events = n;
      ++i;
    } else if (a == "--log" && value) {
      const std::string_view v = value;
      if (v == "off") {
        o.log = Options::Log::kOff;
      } else if (v == "on") {
        o.log = Options::Log::kOn;
      } else if (v == "both") {
        o.log = Options::Log::kBoth;
      } else {
        return std::nullopt;
      }
      ++i;
    } else if (a == "--steady" && value) {
      o.steady_rate = std::strtod(value, nullptr);
      if (!(o.steady_rate > 0)) return std::nullopt;
      ++i;
    } else if (a == "--latency" && value) {
      o.latency_calls = std::strtoull(value, nullptr, 10);
      if (o.latency_calls == 0) return std::nullopt;
      ++i;
    } else if (a == "--mix" && value) {
      const std::string_view v = value;
      if (v == "all") {
        o.mix = bench::Mix::kAll;
      } else if (v == "unanswered") {
        o.mix = bench::Mix::kUnanswered;
      } else {
        return std::nullopt;
      }
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// The action echo is not part of what is measured.
class NullConsole : public base::Console {
 public:
  base::Status WriteBytes(std::string_view) override { return {}; }
};

double CpuSeconds(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Serves the flood in a child process; the parent learns the counts through a pipe.
// The pipe carries the FloodResult, then the count and the send times of the cycles (ns).
bool ReadFull(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool WriteFull(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct PeerProcess {
  pid_t pid = -1;
  int result_fd = -1;
  std::vector<std::int64_t> cycle_sent_ns;

  std::optional<bench::FloodResult> Wait() {
    bench::FloodResult r;
    std::uint64_t count = 0;
    bool got = ReadFull(result_fd, &r, sizeof r) && ReadFull(result_fd, &count, sizeof count);
    if (got) {
      cycle_sent_ns.resize(count);
      got = ReadFull(result_fd, cycle_sent_ns.data(), count * sizeof(std::int64_t));
    }
    ::close(result_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return r;
  }
};

std::optional<PeerProcess> StartPeer(bench::FloodPeer& peer, const bench::FloodPlan& plan,
                                     std::size_t cycles, const Options& options) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    std::vector<std::int64_t> sent_ns;
    bench::FloodPeer::Options serve;
    serve.cycles = cycles;
    serve.events_per_second = options.steady_rate;
    if (options.latency_calls > 0) {
      serve.cycle_gap_seconds = kCallGapSeconds;
      serve.cycle_sent_ns = &sent_ns;
    }
    base::Result<bench::FloodResult> r = peer.Serve(plan, serve);
    if (!r) {
      std::fprintf(stderr, "flood peer: %s\n", r.error().Text().c_str());
      ::_exit(1);
    }
    const std::uint64_t count = sent_ns.size();
    const bool sent = WriteFull(fds[1], &*r, sizeof *r) &&
                      WriteFull(fds[1], &count, sizeof count) &&
                      WriteFull(fds[1], sent_ns.data(), count * sizeof(std::int64_t));
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  return PeerProcess{pid, fds[0], {}};
}

// One measured run of the chain, in this process. Returns the exit status.
int RunChain(const Options& options, bool log) {
  base::Result<bench::FloodPlan> plan =
      bench::FloodPlan::Load(options.latency_calls > 0 ? bench::Mix::kAnswered : options.mix);
  if (!plan) {
    std::fprintf(stderr, "ingest_bench: %s\n", plan.error().Text().c_str());
    return 1;
  }
  const std::size_t cycles =
      options.latency_calls > 0 ? options.latency_calls : plan->CyclesFor(options.events);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("belvoran-ingest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string log_path = (dir / "messages.txt").string();

  NullConsole console;
  service::PipelineOptions keep_alive;
  keep_alive.console = &console;
  if (log) {
    // The service's own message log, as the service attaches it: the loop queues each
    // message's wire form, and the log's writer task appends them to messages.txt.
    service::AttachMessageLog({.folder = dir.string(),
                               .separator = '/',
                               .on_error =
                                   [](const base::Error& error) {
                                     std::fprintf(stderr, "ingest_bench: message log: %s\n",
                                                  error.Text().c_str());
                                   }},
                              keep_alive);
  }

  std::optional<PeerProcess> peer_process;
  std::string address;
  {
    base::Result<bench::FloodPeer> peer = bench::FloodPeer::Listen();
    if (!peer) {
      std::fprintf(stderr, "ingest_bench: %s\n", peer.error().Text().c_str());
      return 1;
    }
    address = "127.0.0.1:" + std::to_string(peer->Port());
    // Forked before this process starts any thread.
    peer_process = StartPeer(*peer, *plan, cycles, options);
    if (!peer_process) {
      std::perror("ingest_bench: fork");
      return 1;
    }
  }  // this process's copy of the listener is closed; the peer keeps its own

  std::uint64_t calls = 0;
  std::vector<std::int64_t> file_ns;  // when each call's record file was written
  const base::WallTime names_from = base::SystemNow();
  double seconds = 0;
  double cpu = 0;
  double switches = 0;  // voluntary context switches: a task blocked and was woken again
  std::string error;
  {
    base::Result<std::shared_ptr<ami::Conn>> conn = ami::NewConn(address, {.console = &console});
    if (!conn) {
      error = conn.error().Text();
    } else if (base::Status s = (*conn)->Login("bench", "bench", "call"); !s) {
      error = s.error().Text();
      (void)(*conn)->Close();
    } else {
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      const auto start = std::chrono::steady_clock::now();
      {
        // The loop hands each call on as the service's record writer takes it: into a queue
        // another thread works off.
        ami::ChanPtr<calls::Call> completed = ami::MakeChan<calls::Call>(1024);
        keep_alive.on_call = [completed](calls::Call&& call) { (void)completed->Send(call); };
        keep_alive.on_end = [completed] { completed->Close(); };
        service::FollowCalls(**conn, std::move(keep_alive));
        while (std::optional<calls::Call> call = completed->Receive()) {
          ++calls;
          if (options.latency_calls == 0) continue;
          // The record file, as the call-record stage writes it, minus its pause; each call
          // named after a second of its own, so no name is tried twice.
          base::Result<std::string> written = records::WriteCall(
              *call, dir.string(), names_from + std::chrono::seconds(calls), '/');
          if (!written) error = written.error().Text();
          file_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
        }
        // The chain has ended: the peer closed the stream.
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      cpu = CpuSeconds(after) - CpuSeconds(before);
      switches = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
      if (base::MaybeError e = (*conn)->Error()) error = e->Text();
      (void)(*conn)->Close();
    }
  }
  const std::optional<bench::FloodResult> sent = peer_process->Wait();
  std::uintmax_t log_bytes = 0;
  if (log) {
    std::error_code ec;
    log_bytes = std::filesystem::file_size(log_path, ec);
  }
  std::filesystem::remove_all(dir);

  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const std::uint64_t events = sent ? sent->events : 0;
  const std::uint64_t expected = sent ? sent->calls : cycles * plan->CallsPerCycle();
  const bool ok = sent && error.empty() && calls == expected;
  if (options.steady_rate > 0) {
    std::printf(
        "steady rate=%.0f events=%llu seconds=%.3f cpu_ms_per_1000=%.3f sleeps_per_event=%.2f "
        "calls=%llu expected_calls=%llu result=%s\n",
        options.steady_rate, static_cast<unsigned long long>(events), seconds,
        events > 0 ? cpu * 1e3 / (events / 1e3) : 0.0, events > 0 ? switches / events : 0.0,
        static_cast<unsigned long long>(calls), static_cast<unsigned long long>(expected),
        ok ? "ok" : "FAILED");
  } else if (options.latency_calls > 0) {
    std::vector<double> delays_us;
    if (ok && peer_process->cycle_sent_ns.size() == file_ns.size()) {
      for (std::size_t i = 0; i < file_ns.size(); ++i) {
        delays_us.push_back((file_ns[i] - peer_process->cycle_sent_ns[i]) / 1e3);
      }
      std::sort(delays_us.begin(), delays_us.end());
    }
    auto at = [&](double q) {
      return delays_us.empty()
                 ? 0.0
                 : delays_us[std::min(delays_us.size() - 1,
                                      static_cast<std::size_t>(q * delays_us.size()))];
    };
    const bool delay_ok = ok && !delays_us.empty();
    std::printf("latency calls=%llu median_us=%.0f p99_us=%.0f max_us=%.0f result=%s\n",
                static_cast<unsigned long long>(calls), at(0.5), at(0.99),
                delays_us.empty() ? 0.0 : delays_us.back(), delay_ok ? "ok" : "FAILED");
  } else {
    std::printf(
        "ingest log=%s events=%llu calls=%llu expected_calls=%llu seconds=%.3f events_per_s=%.0f "
        "mb_per_s=%.1f cpu_s_per_M=%.3f sleeps_per_event=%.2f peak_rss_kib=%ld log_bytes=%llu "
        "result=%s\n",
        log ? "on" : "off", static_cast<unsigned long long>(events),
        static_cast<unsigned long long>(calls), static_cast<unsigned long long>(expected), seconds,
        seconds > 0 ? events / seconds : 0.0,
        seconds > 0 && sent ? sent->bytes / seconds / 1e6 : 0.0,
        events > 0 ? cpu / (events / 1e6) : 0.0, events > 0 ? switches / events : 0.0,
        self.ru_maxrss, static_cast<unsigned long long>(log_bytes), ok ? "ok" : "FAILED");
  }
  if (!error.empty()) std::fprintf(stderr, "ingest_bench: connection error: %s\n", error.c_str());
  if (!sent) std::fprintf(stderr, "ingest_bench: the flood peer failed\n");
  if (sent && calls != expected) {
    std::fprintf(stderr, "ingest_bench: counted %llu calls, the peer generated %llu\n",
                 static_cast<unsigned long long>(calls), static_cast<unsigned long long>(expected));
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}

// Runs one measured chain in a child process of its own.
int RunChainProcess(const Options& options, bool log) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("ingest_bench: fork");
    return 1;
  }
  if (pid == 0) {
    const int status = RunChain(options, log);
    std::fflush(stdout);
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  if (options->steady_rate > 0 || options->latency_calls > 0) {
    return RunChainProcess(*options, false);
  }
  int status = 0;
  if (options->log != Options::Log::kOn) status |= RunChainProcess(*options, false);
  if (options->log != Options::Log::kOff) status |= RunChainProcess(*options, true);
  return status;
}
