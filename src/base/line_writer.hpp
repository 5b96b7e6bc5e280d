// LineWriter: text handed over by any task, written to a sink by a thread of its own behind a
// bounded queue. For logs that must never make their writers wait on a disk: the activity log
// and the message log.
//
// - Post and Add never wait for the sink: they queue the text and return. When the queue
//   already holds `capacity_bytes`, the text is dropped and counted (Skipped), never blocking
//   the caller. With `skipped_line` set, the log itself tells of those drops: the line it makes
//   of their count heads the next batch.
// - The writer's task takes everything queued at once and hands it to `write` in one call, so a
//   burst costs one write. Text the sink refuses (a full disk, a folder gone) is dropped and
//   counted too: a log's copy is not worth holding its writers up.
// - Post wakes the task for its text; Add only queues it, for a writer that hands over many
//   texts at a time and then wakes the task once (Wake): one hand-off per batch, not per text.
// - The sink's state is told through `on_fault` when it changes: the first failure and any
//   failure with a different text (the error), and the first success after failures (none).
//   Callbacks run on the writer's task with no lock held.
//
// The writer's task runs only while there is text to write: a wake-up starts it when it is not
// running, and it ends once nothing woken is left (or `linger` later, when no wake-up came
// meanwhile), so an idle log holds no thread.
//
// Thread-safe: every method may be called from any task. The LineWriter owns its task; the
// destructor lets it write what is still queued (woken or not), then joins it.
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
#include "base/file_io.hpp"
#include "base/mutex.hpp"

namespace base {

inline constexpr std::size_t kLineQueueBytes = 256 * 1024;

struct LineWriterOptions {
  // Queued text beyond which Post drops what it is given.
  std::size_t capacity_bytes = kLineQueueBytes;
  // Where the text goes; called on the writer's task only, with the concatenation of one or
  // more posted texts, in order.
  std::function<base::Status(std::string_view)> write;
  // The sink failed (the error) or works again (none), as described above.
  std::function<void(const base::MaybeError&)> on_fault;
  // When set, the texts dropped for lack of room are told by the text this makes of their
  // count, written at the head of the batch that the next wake-up (Post, Wake) hands over, alone
  // when nothing else waits; it goes or is lost with that batch. Called on the writer's task
  // with no lock held.
  std::function<std::string(std::uint64_t)> skipped_line = {};  // unset: drops only counted
  // How long the task waits for the next wake-up once everything is written, before it ends: a
  // log woken many times a second keeps its task instead of starting one per wake-up.
  base::Nanos linger{0};
};

class LineWriter {
 public:
  explicit LineWriter(LineWriterOptions options);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `text` for the sink and wakes the writer's task for it. Returns false when it was
  // dropped: the queue is full, or the writer is stopping.
  bool Post(std::string_view text) EXCLUDES(mu_);
  // Queues `text` as Post does, without waking the task: it goes with the next wake-up (or
  // sooner, with a batch a running task takes meanwhile).
  bool Add(std::string_view text) EXCLUDES(mu_);
  // Has the task take what is queued, and the line about drops, if any; starts it when it is
  // not running. Never waits for the sink.
  void Wake() EXCLUDES(mu_);
  // Wakes the task, then waits until everything queued before this call has been handed to the
  // sink (written or refused), or the deadline passes; returns whether it was.
  bool Flush(base::Deadline deadline) EXCLUDES(mu_);
  // Posted texts that were dropped: for lack of room, or refused by the sink.
  std::uint64_t Skipped() const EXCLUDES(mu_);
  // The sink's failure in force, or none while it works.
  base::MaybeError Fault() const EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);
  // Queues `text`, or counts it dropped.
  bool Queue(std::string_view text) REQUIRES(mu_);
  // Marks what waits as woken and starts the task when it is not running. Returns the task that
  // ran before, which has ended or is returning: the caller joins it with no lock held.
  [[nodiscard]] std::thread WakeLocked() REQUIRES(mu_);

  const LineWriterOptions options_;

  // Taken alone; never held while the sink writes or a callback runs.
  mutable base::Mutex mu_;
  base::CondVar changed_;    // a batch done, or the task ended
  base::CondVar idle_wake_;  // for a lingering task: woken, or stopping asked
  std::string queued_ GUARDED_BY(mu_);
  std::uint64_t queued_count_ GUARDED_BY(mu_) = 0;  // texts in queued_
  std::uint64_t posted_ GUARDED_BY(mu_) = 0;        // texts accepted, ever
  std::uint64_t done_ GUARDED_BY(mu_) = 0;          // of those, handed to the sink
  std::uint64_t skipped_ GUARDED_BY(mu_) = 0;
  std::uint64_t untold_ GUARDED_BY(mu_) = 0;        // dropped for lack of room, not yet told
  std::uint64_t untold_woken_ GUARDED_BY(mu_) = 0;  // of those, dropped before the last wake-up
  base::MaybeError fault_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;  // what waits is to be taken
  bool idle_ GUARDED_BY(mu_) = false;   // the task lingers, waiting for a wake-up
  bool stopping_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // the task runs, or is about to
  // The task; joined by the next start or by the destructor, once it has ended.
  std::thread task_ GUARDED_BY(mu_);
};

}  // namespace base

namespace base {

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

}  // namespace base
