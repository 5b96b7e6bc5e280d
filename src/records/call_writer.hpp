// CallWriter: the call-record stage. Takes completed calls from the call trackers and writes
// each to its record file, one file per second, without ever making a tracker wait.
//
// - Add journals the call (CallJournal, on disk when Add returns) and queues it in memory. The
//   queue has no fixed bound: a completed call is about a hundred bytes, so even a day of
//   backlog at the one-file-per-second pace (86,400 calls) is a few megabytes.
// - The writer task writes the queue in order: it creates a missing calls folder (with its
//   parents), writes the file (WriteCall: whole or not at all, the next free second's name
//   when the name is taken) and pauses, so files are at least `pause` apart. A failed write
//   keeps the call at the head of the queue and is retried after a delay that doubles from
//   `first_retry` up to `max_retry`.
// - Failures are reported once per distinct error: "Error Writing Call: <error>" on the
//   console and `on_error`; the first success after a failure prints "Calls written again" and
//   calls `on_written_again` with the last reported error.
// - A record never appears twice: the journal says which path a file was being moved to
//   before the move and "done" after it; on start a call whose last path holds its exact
//   record counts as written. Where the journal cannot say (its last entries lost or torn by a
//   power cut, a move to another name than the last it gives), the calls folder is looked
//   through once, before the first of those calls is written: a record file that holds
//   exactly a call's record line counts as that call's (see FindRecords).
// - Calls left in the journal by an earlier run (a stop, a crash) are queued first, at start,
//   and written even when the journal cannot be written: they wait in the queue (and count as
//   waiting) until their files exist.
// - Journal faults are said once each, naming the journal: "Error Reading Journal: <error>"
//   (it cannot be read: its calls are unknown to this run, and it is left alone) or "Error
//   Writing Journal: <error>" (entries cannot be appended). While it cannot be written, new
//   calls are kept in memory only, unprotected against a crash; the writer tries again with
//   every call and every file, and once it can, it appends what the journal lacks (the calls
//   still waiting, the "done" of those written meanwhile) and says "Journal written again".
//   Lines of the journal that could not be read are said at start (see CallJournal).
//
// - A stop writes the calls no journal holds before the task ends, bounded in time, and says
//   how many it could not write (see Stop).
//
// Thread-safe: Add, Stop and the counters may be called from any task. The writer owns its
// task; the destructor stops and joins it. One lock guards the queue and the journal; no file
// of the calls folder is touched while it is held, and the counters and the journal's fault
// are read without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "calls/call_tracker.hpp"
#include "records/call_journal.hpp"

namespace records {

using namespace std::chrono_literals;

inline constexpr base::Nanos kCallPause = 1s;
inline constexpr base::Nanos kFirstWriteRetry = 1s;
inline constexpr base::Nanos kMaxWriteRetry = 60s;

struct CallWriterOptions {
  std::string journal_file;  // empty: no journal (calls are kept in memory only)
  // The calls folder, read before every write, so new settings apply to calls still waiting.
  // None while it is not known (the settings file could not be read): the calls wait, and the
  // folder is asked again after `first_retry`. Not given: the current folder.
  std::function<std::optional<std::string>()> folder;
  char separator = '/';
  base::WallClock clock = base::SystemClock();  // names the files
  base::Nanos pause = kCallPause;
  base::Nanos first_retry = kFirstWriteRetry;
  base::Nanos max_retry = kMaxWriteRetry;
  base::Console* console = nullptr;                  // null means standard output
  std::function<void(const base::Error&)> on_error;  // a new write error
  // Says a new write error's status line ("Error Writing Call: ..."); not given: printed on
  // `console`. The service prints it and logs plain words in its place.
  std::function<void(std::string_view line, const base::Error&)> say_error;
  std::function<void(const base::Error&)> on_written_again;  // the first success after it
  // A record file was written (its path); on the writer's task, with no lock held.
  std::function<void(const calls::Call&, const std::string& path)> on_written;
};

class CallWriter {
 public:
  // Opens the journal, queues the calls it holds (those already written are marked done) and
  // starts the writer task. A journal that cannot be opened is reported like a write error;
  // the writer then keeps its calls in memory only.
  explicit CallWriter(CallWriterOptions options);
  ~CallWriter();  // stops taking calls, lets the file in hand finish, joins the task
  CallWriter(const CallWriter&) = delete;
  CallWriter& operator=(const CallWriter&) = delete;

  // Journals the call and queues it. Never waits for a record file. After Stop the call is
  // still journaled (and written on the next start).
  void Add(const calls::Call& call) EXCLUDES(mu_);

  // Stops the writer task. The calls the journal holds stay there for the next start; the
  // file in hand is finished first. The calls no journal holds (the journal cannot be written,
  // or there is none) would be lost with the process: they are written first, at the usual
  // pace and retry delays (a delay grown longer than the pace is cut to it), as long as a try
  // can begin within `unheld_limit` (`limit` when not given). Says how many such calls there are
  // ("Stopping: writing N calls that no journal holds") and how many of them it could not write
  // ("Calls lost at the stop: N ..."). Waits up to `limit` (the try in hand when `unheld_limit`
  // ends included), or `unheld_limit` where that is later, and returns whether the task has
  // stopped.
  bool Stop(base::Nanos limit, std::optional<base::Nanos> unheld_limit = std::nullopt)
      EXCLUDES(mu_);

  // These never wait for the journal's disk (the status reads them).
  std::size_t Waiting() const;    // calls without a record file yet
  std::uint64_t Written() const;  // record files written by this writer
  // The journal's fault in force, or none while it works (or without a journal).
  base::MaybeError JournalError() const EXCLUDES(shown_mu_);
  // Lines of the journal that could not be read at start, and where they were kept (or why
  // they could not be), as one sentence; none when every line was read.
  const std::optional<std::string>& JournalDamage() const { return journal_damage_; }

 private:
  struct Item {
    std::uint64_t id;
    calls::Call call;
    // Left by an earlier run, and not found at the last path the journal gives: its record
    // may be in the calls folder all the same, which is looked through before it is written.
    bool look_first = false;
  };

  // What tells one write fault from another: the error's kind and reason at its path, where a
  // record's path counts as its folder's (with the separator after it), since the record's
  // name changes with every second.
  struct Fault {
    base::ErrorKind kind = base::ErrorKind::kOther;
    std::string path;
    int code = 0;
    friend bool operator==(const Fault&, const Fault&) = default;
  };

  // What changed in the journal's state, to be said once the lock is released.
  struct JournalNews {
    std::optional<base::Error> failed;  // a new fault
    bool mended = false;                // a fault ended
    void Add(const JournalNews& later);
  };

  // Whether the call is in no journal: written by nothing but this writer, in this process.
  bool Unheld(const Item& item) const REQUIRES(mu_);
  std::size_t UnheldCount() const REQUIRES(mu_);
  // The first queued call no journal holds, or the queue's end.
  std::deque<Item>::const_iterator NextUnheld() const REQUIRES(mu_);

  // Opens the journal and queues what it holds; at construction, before the task starts.
  void OpenJournal() EXCLUDES(mu_);
  // Queues the pending calls of a journal just read; those whose record is already where their
  // last move went only owe their "done".
  void QueueJournaled(JournalContent& content) REQUIRES(mu_);
  void Run() EXCLUDES(mu_);
  // Looks through the calls folder for the records of the queued calls marked look_first, and
  // marks those found done; on the writer's task, with mu_ held only to read and change the
  // queue.
  JournalNews LookForRecords(const std::string& folder) EXCLUDES(mu_);
  // One attempt at the head of the queue; the error if it failed, and in `fault` what tells
  // it from another.
  base::Result<std::string> WriteOne(const Item& item, const std::string& folder, JournalNews& news,
                                     Fault& fault);
  base::Result<std::string> TryWrite(const Item& item, const std::string& folder,
                                     base::WallTime when, JournalNews& news);
  // Prints and hands on an error. Never called with mu_ held.
  void Report(const base::Error& error) EXCLUDES(mu_);
  // Prints what changed in the journal's state. Never called with mu_ held.
  void Say(const JournalNews& news) EXCLUDES(mu_);
  // The result of a journal operation: the fault in force is set or cleared.
  JournalNews NoteJournal(const base::Status& status) REQUIRES(mu_);
  // Sets or clears the journal's fault in force, and the copy JournalError reads.
  void SetJournalError(base::MaybeError error) REQUIRES(mu_) EXCLUDES(shown_mu_);
  // Brings a journal that has been at fault up to date: reopens it if need be, then appends
  // what it lacks (entries of the calls queued meanwhile, "done" of those written). Also the
  // usual way to append "done" entries, which wait in `undone_` until this succeeds.
  JournalNews MendJournal() REQUIRES(mu_);

  const CallWriterOptions options_;
  base::Console& console_;

  // Held while the journal is appended to (the loop's Add and this writer's task append in
  // turn, and a completed call is in the journal before Add returns), so nothing that answers
  // a reader takes it. Under it only shown_mu_ is taken, briefly; no callback runs under it.
  mutable base::Mutex mu_;
  base::CondVar changed_;  // a call queued, stopping asked, or the task stopped
  // Null without a journal, and while it cannot be opened for appending.
  std::unique_ptr<CallJournal> journal_ GUARDED_BY(mu_);
  // The journal was read: its ids are known, so it may be appended to once it can be.
  bool journal_known_ GUARDED_BY(mu_) = false;
  std::optional<base::Error> journal_error_ GUARDED_BY(mu_);  // the fault in force
  // Queued calls whose entry is not in the journal, by id; and written calls whose "done" is
  // not (in the order written).
  std::map<std::uint64_t, calls::Call> unjournaled_ GUARDED_BY(mu_);
  std::vector<std::uint64_t> undone_ GUARDED_BY(mu_);
  std::deque<Item> queue_ GUARDED_BY(mu_);  // the head is being written
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  // Copies for the readers, changed under mu_, read without it.
  std::atomic<std::size_t> waiting_{0};  // queue_.size()
  std::atomic<std::uint64_t> written_{0};
  mutable base::Mutex shown_mu_;
  base::MaybeError shown_journal_error_ GUARDED_BY(shown_mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // While stopping, a try may begin until then; only calls no journal holds are still written.
  base::Deadline stop_by_ GUARDED_BY(mu_) = base::Deadline::min();
  bool stopped_ GUARDED_BY(mu_) = false;  // the task has left its loop
  // Set at construction, before the task starts; never changed.
  std::optional<std::string> journal_damage_;

  // The writer task's own state.
  std::optional<base::Error> reported_;  // the write error last reported, until a success
  Fault reported_fault_;                 // what tells it from another

  std::jthread task_;  // last: started once everything above exists
};

}  // namespace records
