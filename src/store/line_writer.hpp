// LineWriter: text handed over by any task, written to a sink by a thread of its own behind a
// bounded queue. For logs that must never make their writers wait on a disk: the activity log
// now, the message log later.
//
// - Post never waits for the sink: it queues the text and returns. When the queue already holds
//   `capacity_bytes`, the text is dropped and counted (Skipped), never blocking the caller.
// - The writer's task takes everything queued at once and hands it to `write` in one call, so a
//   burst costs one write. Text the sink refuses (a full disk, a folder gone) is dropped and
//   counted too: a log's copy is not worth holding its writers up.
// - The sink's state is told through `on_fault` when it changes: the first failure and any
//   failure with a different text (the error), and the first success after failures (none).
//   Callbacks run on the writer's task with no lock held.
//
// The writer's task runs only while there is text to write: Post starts it when it is not
// running, and it ends once the queue is empty, so an idle log holds no thread.
//
// Thread-safe: Post, Flush, Skipped and Fault may be called from any task. The LineWriter owns
// its task; the destructor lets it write what is still queued, then joins it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "store/file_io.hpp"

namespace store {

inline constexpr std::size_t kLineQueueBytes = 256 * 1024;

struct LineWriterOptions {
  // Queued text beyond which Post drops what it is given.
  std::size_t capacity_bytes = kLineQueueBytes;
  // Where the text goes; called on the writer's task only, with the concatenation of one or
  // more posted texts, in order.
  std::function<base::Status(std::string_view)> write;
  // The sink failed (the error) or works again (none), as described above.
  std::function<void(const base::MaybeError&)> on_fault;
};

class LineWriter {
 public:
  explicit LineWriter(LineWriterOptions options);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `text` for the sink. Returns false when it was dropped: the queue is full, or the
  // writer is stopping.
  bool Post(std::string text) EXCLUDES(mu_);
  // Waits until everything posted before this call has been handed to the sink (written or
  // refused), or the deadline passes; returns whether it was.
  bool Flush(base::Deadline deadline) EXCLUDES(mu_);
  // Posted texts that were dropped: for lack of room, or refused by the sink.
  std::uint64_t Skipped() const EXCLUDES(mu_);
  // The sink's failure in force, or none while it works.
  base::MaybeError Fault() const EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const LineWriterOptions options_;

  // Taken alone; never held while the sink writes or a callback runs.
  mutable base::Mutex mu_;
  base::CondVar changed_;  // text queued, a batch done, or stopping asked
  std::string queued_ GUARDED_BY(mu_);
  std::uint64_t queued_count_ GUARDED_BY(mu_) = 0;  // texts in queued_
  std::uint64_t posted_ GUARDED_BY(mu_) = 0;        // texts accepted, ever
  std::uint64_t done_ GUARDED_BY(mu_) = 0;          // of those, handed to the sink
  std::uint64_t skipped_ GUARDED_BY(mu_) = 0;
  base::MaybeError fault_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // the task runs, or is about to
  // The task; joined by the next start or by the destructor, once it has ended.
  std::thread task_ GUARDED_BY(mu_);
};

}  // namespace store

namespace store {

// A log file kept to a size: text is appended to `path`; when what is to be appended would take
// the file past `max_bytes`, the file first becomes `path` + ".1" (replacing the previous one)
// and `path` starts anew. So the log holds at most about twice `max_bytes`. A failed write
// leaves the file closed (it is opened again for the next text), and the next text starts on a
// line of its own, so a torn line never runs into the next one. Error texts name the path.
// Belongs to one thread at a time (a LineWriter's task).
class RotatingFile {
 public:
  // `size_now` is the size of the file at `path` as it stands (0 when missing); `torn`, that
  // its last line has no line feed (a run that ended in the middle of a write).
  RotatingFile(std::string path, std::uint64_t max_bytes, std::uint64_t size_now,
               bool torn = false);

  base::Status Append(std::string_view text);

  // The previous file of the log at `path`.
  static std::string PreviousOf(const std::string& path) { return path + ".1"; }

 private:
  base::Status Rotate();

  const std::string path_;
  const std::uint64_t max_bytes_;
  std::uint64_t size_;
  bool torn_ = false;                 // the last write failed: it may have left half a line
  std::unique_ptr<AppendFile> file_;  // open while writes succeed
};

}  // namespace store
