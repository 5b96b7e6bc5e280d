// Flood: realistic manager-interface traffic for the benchmarks, built from the recorded
// Asterisk 22 sessions (the fixtures folder), and a loopback peer that serves it.
//
// A flood is a number of cycles; one cycle replays the events of the recorded call sessions in
// their recorded order, with every unique id renumbered so that no two cycles share a channel.
// The number of completed calls in a flood is known from the recordings themselves (one
// answered "DialEnd" naming both channels per call), independently of the code under test.
//
// FloodPlan is immutable after Load and may be read by any thread. FloodPeer serves one
// connection from the thread that calls Serve; it is not thread-safe otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace bench {

// The recorded sessions of calls, in replay order: answered, busy, not answered, overlapping.
enum class Mix {
  kAll,         // every recorded call session (answered calls included)
  kUnanswered,  // only the busy and the not answered sessions: no call is completed
  kAnswered,    // only the answered call: one completed call per cycle, no overlap
};

// The raw bytes of one fixture file of the recorded traffic; an error when it cannot be read.
base::Result<std::string> ReadFixture(std::string_view name);

class FloodPlan {
 public:
  // Builds the cycle template from the fixture files of `mix`.
  static base::Result<FloodPlan> Load(Mix mix);

  std::size_t EventsPerCycle() const { return events_per_cycle_; }
  std::size_t CallsPerCycle() const { return calls_per_cycle_; }
  std::size_t BytesPerCycle() const { return bytes_per_cycle_; }
  // The number of whole cycles that carry at least `events` events.
  std::size_t CyclesFor(std::size_t events) const {
    return (events + events_per_cycle_ - 1) / events_per_cycle_;
  }

  // Appends the wire form of cycle `cycle` (its events, CR LF line ends) to `out`.
  void Render(std::uint64_t cycle, std::string& out) const;

 private:
  // A piece of the template: literal text, then (when has_id) a unique id whose sequence
  // number is renumbered per cycle.
  struct Piece {
    std::string text;
    bool has_id = false;
    std::uint64_t seq = 0;
  };
  std::vector<Piece> pieces_;
  std::size_t events_per_cycle_ = 0;
  std::size_t calls_per_cycle_ = 0;
  std::size_t bytes_per_cycle_ = 0;
};

// Counts of a served flood.
struct FloodResult {
  std::uint64_t events = 0;
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
};

// A loopback manager-interface peer for benchmarks: accepts one connection, greets, accepts
// any login (plain, or a challenge login with any key), then writes `cycles` cycles of the
// plan as fast as the client reads them. After the flood it either closes the connection at
// once or, with `hold`, keeps it open and answers pings until the client closes it.
class FloodPeer {
 public:
  FloodPeer(const FloodPeer&) = delete;
  FloodPeer& operator=(const FloodPeer&) = delete;
  FloodPeer(FloodPeer&& other) noexcept;
  ~FloodPeer();

  // Listens on 127.0.0.1 with a port the system chooses.
  static base::Result<FloodPeer> Listen();
  unsigned short Port() const { return port_; }

  struct Options {
    std::size_t cycles = 0;
    bool hold = false;         // keep the connection open after the flood
    double delay_seconds = 0;  // pause between the login response and the flood
    // Steady load instead of a flood: each event written alone, this many a second (0: as
    // fast as the client reads).
    double events_per_second = 0;
    // Single calls instead of a flood: each cycle in one write, then this pause (0: none).
    double cycle_gap_seconds = 0;
    // When set, gets the steady-clock time (ns since its epoch, the same in every process of
    // the machine) taken just before the write of each cycle's last event.
    std::vector<std::int64_t>* cycle_sent_ns = nullptr;
    // With hold: called once the client has received the whole flood (every byte sent has
    // been acknowledged), before the peer goes quiet.
    std::function<void(const FloodResult&)> flood_received;
  };
  // Serves one connection; returns what was sent, or the error that stopped it.
  base::Result<FloodResult> Serve(const FloodPlan& plan, const Options& options);

 private:
  FloodPeer(int listen_fd, unsigned short port) : listen_fd_(listen_fd), port_(port) {}
  int listen_fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace bench
