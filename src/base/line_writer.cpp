#include "base/line_writer.hpp"

#include <exception>
#include <system_error>
#include <utility>

namespace base {

LineWriter::LineWriter(LineWriterOptions options) : options_(std::move(options)) {}

LineWriter::~LineWriter() {
  std::thread ended;
  std::thread task;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    ended = WakeLocked();    // what was added but not woken is written too
    idle_wake_.NotifyAll();  // a lingering task ends at once
    task = std::move(task_);
  }
  if (ended.joinable()) ended.join();
  if (task.joinable()) task.join();  // it writes what is queued before it ends
}

bool LineWriter::Queue(std::string_view text) {
  if (stopping_) {
    ++skipped_;
    return false;
  }
  if (queued_.size() + text.size() > options_.capacity_bytes) {
    ++skipped_;
    ++untold_;
    return false;
  }
  queued_ += text;
  ++queued_count_;
  ++posted_;
  return true;
}

std::thread LineWriter::WakeLocked() {
  if (options_.skipped_line) untold_woken_ = untold_;
  if (queued_count_ > 0 || untold_woken_ > 0) woken_ = true;
  if (!woken_) return {};
  if (running_) {
    if (idle_) idle_wake_.NotifyOne();  // a task that lingers takes it
    return {};
  }
  try {
    std::thread next([this] { Run(); });
    running_ = true;
    return std::exchange(task_, std::move(next));
  } catch (const std::system_error&) {
    // No thread now: what waits stays queued for the next wake-up to start one.
    return {};
  }
}

bool LineWriter::Post(std::string_view text) {
  std::thread ended;  // the task that ran before, joined with no lock held
  bool queued = false;
  {
    base::MutexLock lock(mu_);
    queued = Queue(text);
    if (!stopping_) ended = WakeLocked();
  }
  if (ended.joinable()) ended.join();  // it has ended, or is returning
  return queued;
}

bool LineWriter::Add(std::string_view text) {
  base::MutexLock lock(mu_);
  return Queue(text);
}

void LineWriter::Wake() {
  std::thread ended;
  {
    base::MutexLock lock(mu_);
    if (stopping_) return;
    ended = WakeLocked();
  }
  if (ended.joinable()) ended.join();
}

bool LineWriter::Flush(base::Deadline deadline) {
  std::thread ended;
  std::uint64_t target = 0;
  {
    base::MutexLock lock(mu_);
    target = posted_;
    if (!stopping_) ended = WakeLocked();
  }
  if (ended.joinable()) ended.join();
  base::MutexLock lock(mu_);
  return changed_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return done_ >= target; });
}

std::uint64_t LineWriter::Skipped() const {
  base::MutexLock lock(mu_);
  return skipped_;
}

base::MaybeError LineWriter::Fault() const {
  base::MutexLock lock(mu_);
  return fault_;
}

void LineWriter::Run() {
  base::MutexLock lock(mu_);
  for (;;) {
    if (!woken_ && !stopping_ && options_.linger > base::Nanos::zero()) {
      idle_ = true;
      idle_wake_.WaitUntil(mu_, base::DeadlineAfter(options_.linger),
                           [&]() REQUIRES(mu_) { return woken_ || stopping_; });
      idle_ = false;
    }
    if (!woken_) {
      // Everything woken is written: the task ends, and the next wake-up starts another. The
      // lock is not taken again on the way out, so a joiner may hold it.
      running_ = false;
      changed_.NotifyAll();
      return;
    }
    woken_ = false;
    std::string batch = std::exchange(queued_, std::string());
    const std::uint64_t count = std::exchange(queued_count_, 0);
    // The drops told are those before the wake-up: a batch taken sooner (by a wake-up for
    // other text) does not cut the count of the texts dropped on the way to the next one.
    const std::uint64_t untold = std::exchange(untold_woken_, 0);
    untold_ -= untold;
    lock.Unlock();

    base::Status written = base::Fail("no sink");
    try {
      if (untold > 0) batch.insert(0, options_.skipped_line(untold));
      if (options_.write) written = options_.write(batch);
    } catch (const std::exception& e) {
      written = base::Fail(e.what());
    }

    lock.Lock();
    bool changed_state = false;
    if (!written) {
      skipped_ += count;
      changed_state = !fault_ || !fault_->SameFault(written.error());
      if (changed_state) fault_ = written.error();
    } else if (fault_) {
      fault_.reset();
      changed_state = true;
    }
    const base::MaybeError news = fault_;
    lock.Unlock();
    // Told before the batch counts as done, so whoever flushed sees the state it caused.
    if (changed_state && options_.on_fault) options_.on_fault(news);
    lock.Lock();
    done_ += count;
    changed_.NotifyAll();
  }
}

}  // namespace base

namespace base {

RotatingFile::RotatingFile(std::string path, std::uint64_t max_bytes, std::uint64_t size_now,
                           bool torn)
    : path_(std::move(path)), max_bytes_(max_bytes), size_(size_now), torn_(torn) {}

base::Status RotatingFile::Rotate() {
  file_.reset();  // Windows cannot move an open file
  if (auto moved = MoveReplacing(path_, PreviousOf(path_)); !moved) return moved;
  size_ = 0;
  torn_ = false;  // a torn line stays behind in the previous file
  return {};
}

base::Status RotatingFile::Append(std::string_view text) {
  std::string bytes;
  if (torn_) bytes += '\n';
  bytes += text;
  if (size_ > 0 && size_ + bytes.size() > max_bytes_) {
    if (auto rotated = Rotate(); !rotated) {
      // The log goes on in its file, past its size, rather than losing what it is given; the
      // rotation is tried again with the next text.
      file_.reset();
    } else {
      bytes.assign(text);
    }
  }
  if (!file_) {
    auto opened = AppendFile::Open(path_, /*buffered=*/false);
    if (!opened) {
      torn_ = false;  // nothing was written
      return std::unexpected(opened.error());
    }
    file_ = std::move(*opened);
  }
  if (auto written = file_->WriteBytes(bytes); !written) {
    file_.reset();
    torn_ = true;
    return written;
  }
  size_ += bytes.size();
  torn_ = false;
  return {};
}

}  // namespace base
