// flood_peer: the benchmarks' flood peer as a program of its own, for clients that are not
// part of this build (the AMI client libraries of the side-by-side comparison, the headless
// program). Prints "listening 127.0.0.1:PORT", serves one connection (greeting, any login,
// the flood), then prints "sent events=N calls=C bytes=B" and ends.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "bench/flood.hpp"

namespace {

// Defaults describe a full-speed flood of the whole mix that ends the connection afterwards.
struct Options {
  std::size_t events = 1'000'000;
  bench::Mix mix = bench::Mix::kAll;
  bool hold = false;
  double delay = 0;
  double rate = 0;  // events a second; 0: a flood
};

void Usage() {
  std::fputs(
      "usage: flood_peer [--events N] [--mix all|unanswered] [--hold] [--delay S] [--rate R]\n"
      "  --events N   events in the flood, rounded up to whole cycles (default 1000000)\n"
      "  --mix        all recorded call sessions, or only those without an answered call\n"
      "  --hold       keep the connection open after the flood, answering pings\n"
      "  --delay S    wait S seconds between the login response and the flood\n"
      "  --rate R     instead of a flood, R events a second, each written alone\n",
      stderr);
}

// Walks the arguments once, and an option that takes a value steps `i` past it. One bad argument
// discards the whole result, so main never runs with half-read options.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Null for the last argument: a trailing "--events" fails its `&& value` test and falls
    // through to the final branch, which rejects it.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    char* end = nullptr;
    if (a == "--hold") {
      o.hold = true;
    } else if (a == "--events" && value) {
      const unsigned long long n = std::strtoull(value, &end, 10);
      // `end` must reach the terminator, so "10k" is refused; an empty value parses as 0 and is
      // refused too.
      if (*end != '\0' || n == 0) return std::nullopt;
      o.events = n;
      ++i;
    } else if (a == "--delay" && value) {
      o.delay = std::strtod(value, &end);
      if (*end != '\0' || o.delay < 0) return std::nullopt;
      ++i;
    } else if (a == "--rate" && value) {
      o.rate = std::strtod(value, &end);
      // Written as a negated comparison so that NaN is refused along with zero and negatives.
      if (*end != '\0' || !(o.rate > 0)) return std::nullopt;
      ++i;
    } else if (a == "--mix" && value && std::string_view(value) == "all") {
      o.mix = bench::Mix::kAll;
      ++i;
    } else if (a == "--mix" && value && std::string_view(value) == "unanswered") {
      o.mix = bench::Mix::kUnanswered;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  // Loaded before listening, so unreadable fixtures end the program before an address is
  // announced.
  base::Result<bench::FloodPlan> plan = bench::FloodPlan::Load(options->mix);
  if (!plan) {
    std::fprintf(stderr, "flood_peer: %s\n", plan.error().Text().c_str());
    return 1;
  }
  base::Result<bench::FloodPeer> peer = bench::FloodPeer::Listen();
  if (!peer) {
    std::fprintf(stderr, "flood_peer: %s\n", peer.error().Text().c_str());
    return 1;
  }
  std::printf("listening 127.0.0.1:%u\n", peer->Port());
  // Serve blocks next, and a piped stdout is buffered: without the flush, a script waiting for the
  // port would not see it. The socket already listens, so a client may connect at once.
  std::fflush(stdout);
  // Whole cycles only: with 300 events per cycle, a request for 1000 gives (1000 + 299) / 300 = 4
  // cycles, 1200 events. The callback runs only with `hold`.
  base::Result<bench::FloodResult> r = peer->Serve(
      *plan, {.cycles = plan->CyclesFor(options->events),
              .hold = options->hold,
              .delay_seconds = options->delay,
              .events_per_second = options->rate,
              .flood_received = [](const bench::FloodResult& r) {
                std::printf("received events=%llu\n", static_cast<unsigned long long>(r.events));
                // Flushed because Serve goes on answering pings until the client leaves.
                std::fflush(stdout);
              }});
  if (!r) {
    std::fprintf(stderr, "flood_peer: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("sent events=%llu calls=%llu bytes=%llu\n",
              static_cast<unsigned long long>(r->events), static_cast<unsigned long long>(r->calls),
              static_cast<unsigned long long>(r->bytes));
  return 0;
}
