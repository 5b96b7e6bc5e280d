// The conversations going on, kept in a file beside the call journal, so that a call in
// progress when the program stops (an update, a reboot, a crash) is recorded once at its real
// end, with its real start, by the next run (see CallTracker::Restore).
//
// The file holds one snapshot, replaced whole (a new file moved over it, so a reader finds the
// last snapshot or the one before, never a mix):
//   belvoran calls in progress 1
//   X <exchange>                                       the exchange they are on
//   L <start> <caller> <other party> <channels>        one per conversation, then its chain:
//   H <id> <number> <device> <flags> <bridge>          one per channel, in order
// The start is a nanosecond count of the wall clock; texts are percent-encoded as in the
// journal; flags are "-" or letters: 'l' a Local half, 'n' a device that is a phone's number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "calls/call_tracker.hpp"

namespace records {

struct KeptCalls {
  std::string exchange;
  std::vector<calls::LiveCall> calls;
};

// The file of the calls in progress beside a journal: its path and ".live".
std::string LiveFileOf(const std::string& journal_path);

std::string FormatLiveCalls(const KeptCalls& kept);
// Reads a snapshot; an error for a file that is not one (its first line) or breaks off. A
// conversation whose lines do not parse is left out, the others are read.
base::Result<KeptCalls> ParseLiveCalls(std::string_view text);

// Writes the snapshots it is given to the file, the newest only, on a task of its own: Post
// never waits for the disk. A fault is told through `on_fault` when it changes (the error,
// then none once a snapshot is written again). Thread-safe; the destructor writes what was
// posted last, then joins its task.
class LiveCallsFile {
 public:
  LiveCallsFile(std::string path, std::function<void(const base::MaybeError&)> on_fault = {});
  ~LiveCallsFile();
  LiveCallsFile(const LiveCallsFile&) = delete;
  LiveCallsFile& operator=(const LiveCallsFile&) = delete;

  // Reads the file as the last run left it: nothing when it is missing.
  base::Result<KeptCalls> Read() const;
  void Post(const KeptCalls& kept);
  // Waits until what was posted before is written (or refused), or the deadline passes.
  bool Flush(base::Deadline deadline);
  const std::string& Path() const { return path_; }

 private:
  class Impl;
  const std::string path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace records
