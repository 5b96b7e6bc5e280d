// ActivityLog: what the program did, kept on disk beside the settings file
// (belvoran-activity.log), so that the page can say what happened today, also after a restart
// and on Windows, where the program has no console.
//
// One line per entry: the local date and time with its offset from UTC, a blank, and the text:
//   2026-12-17T09:07:03+01:00 Successfully connected
//   2026-12-17T09:15:41+01:00 Call recorded: 20261217091541.txt: 100 → 200 (00:01:15); record:
//   17/12/2026,09:14:25,100,200,00:01:15
// The texts are the status lines the program prints, as printed; a record file written (its
// name, caller → other party, duration, then the record's own line); and "Stopped" when the
// program ends normally. A text holding a control byte (a caller with a line break, an ESC from
// the exchange) is written after a tab instead of the blank, with backslash escapes (\\, \n,
// \r, \t, and \x with two hex digits for the others; base::EscapeControls), so that every entry
// stays one line and no control byte reaches the file; every other text is written byte for
// byte.
//
// Entries are written off the caller's task by a base::LineWriter (a bounded queue; see
// line_writer.hpp): Line and Recorded never wait on the disk. The file is rotated by size (to
// belvoran-activity.log.1, one previous file kept). A failure to write is told through
// `on_fault` and Fault; the entries go on being kept in memory for the page. At start both files
// are read back from their ends, in blocks, only as far as the page needs (its latest lines,
// the records of the last 25 hours, the connection's changes of the last 48 hours and the
// start of the run before them), so the page shows the day's earlier entries after a restart
// however big a log has grown (its rotation failing). A file that cannot be read is said by
// ReadFaults, and so is anything but a regular file in a file's place (a device such as
// /dev/zero, a FIFO), which is not read at all. /calls.csv reads the records the same way, in
// blocks, from where its range begins (RecordReader).
//
// Thread-safe: every member may be called from any task. One lock guards the entries in
// memory; it is never held while the disk is touched or a callback runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/line_writer.hpp"
#include "base/mutex.hpp"
#include "calls/call_tracker.hpp"

namespace activity {

inline constexpr std::uint64_t kActivityLogBytes = 1024 * 1024;
// Lines and calls the page shows.
inline constexpr std::size_t kActivityShown = 20;

// Texts that tell the connection's state: the program's start ("Config File: ..."), its login,
// the end of a connection ("Lost Connection" and what follows it), and its normal end.
inline constexpr std::string_view kStartText = "Config File: ";
inline constexpr std::string_view kConnectedText = "Successfully connected";
inline constexpr std::string_view kLostText = "Lost Connection";
inline constexpr std::string_view kStoppedText = "Stopped";
// A connection the program ended itself (new settings, its stop), and settings that name no
// exchange: logged only, standard output says neither.
inline constexpr std::string_view kDisconnectedText = "Disconnected: ";
inline constexpr std::string_view kNotConfiguredText = "Not configured";
// An attempt to connect, counted in the connection's periods.
inline constexpr std::string_view kAttemptText = "Attempting Connection";

struct ActivityLine {
  base::WallTime when;
  std::string text;
  // The page's view only: the line ends a run of up to kFoldedRun lines that came again this
  // many times after it (retries that fail alike, a connection that keeps dropping), the last
  // time at `until`; the repeats are not listed again.
  std::uint64_t repeats = 0;
  base::WallTime until{};
  friend bool operator==(const ActivityLine&, const ActivityLine&) = default;
};

// The longest run of lines the page's view folds when it comes again and again (an attempt,
// its login, the end of its connection).
inline constexpr std::size_t kFoldedRun = 3;

// A record file written, as the log holds it.
struct ActivityRecord {
  base::WallTime when;  // written
  std::string file;     // the record file's name
  std::string line;     // the record's line, without its line feed
  // Its five fields: answer date (DD/MM/YYYY) and time, caller, other party, duration.
  std::string date, time, caller, other, duration;
  friend bool operator==(const ActivityRecord&, const ActivityRecord&) = default;
};

// What the connection was doing over a stretch of time.
enum class LinkState { kNotRunning, kConnected, kNotConnected, kNotConfigured };
struct LinkPeriod {
  base::WallTime from, to;
  LinkState state;
  std::uint64_t attempts = 0;  // attempts to connect that began in it
  friend bool operator==(const LinkPeriod&, const LinkPeriod&) = default;
};

// What the page shows of the log, at one instant.
struct ActivityView {
  base::WallTime now;
  base::WallTime day_start;  // local midnight of today
  // Records written in the last 25 hours and the latest lines (at most kActivityShown; a run
  // of lines that repeats the one before it is folded into it), each oldest first.
  std::vector<ActivityRecord> records;
  std::vector<ActivityLine> lines;
  // From day_start to now, oldest first; neighbours differ in state.
  std::vector<LinkPeriod> periods;
  std::uint64_t calls_today = 0;  // records written since day_start
  base::Nanos connected_today{0};
  std::optional<std::string> fault;  // the log cannot be written: why
  std::uint64_t skipped = 0;         // entries not written to the file
};

// --- the line format (pure functions) ---

// One entry as written, with its line feed.
std::string FormatActivityLine(base::WallTime when, std::string_view text);
// An entry read back; nullopt for a line that is not one (a torn line, another file's).
std::optional<ActivityLine> ParseActivityLine(std::string_view line);
// The text of a record written to `path` (its folder is not logged, only the name).
std::string RecordText(const calls::Call& call, std::string_view path);
// The record an entry stands for, or nullopt when it is no record's entry.
std::optional<ActivityRecord> ParseRecord(const ActivityLine& line);
// Local midnight of the day of `when`.
base::WallTime LocalDayStart(base::WallTime when);

struct ActivityLogOptions {
  std::string path;  // empty: entries are kept in memory only
  std::uint64_t max_bytes = kActivityLogBytes;
  std::size_t queue_bytes = base::kLineQueueBytes;
  base::WallClock clock = base::SystemClock();
  // The file cannot be written (the error), or can again (none); on the writer's task.
  std::function<void(const base::MaybeError&)> on_fault;
};

// The records of the log's files, read in blocks as they are taken (see ActivityLog::ReadRecords).
// Holds the files open, so a rotation meanwhile changes nothing it reads. Move-only; one task.
class RecordReader {
 public:
  // Records already in memory (a log without a file), given as they are.
  static RecordReader Of(std::vector<ActivityRecord> records);

  RecordReader(RecordReader&&) noexcept;
  RecordReader& operator=(RecordReader&&) noexcept;
  ~RecordReader();
  // Calls `on_record` with each record, oldest first, until it returns false. Fails when a
  // file cannot be read on the way (the records before were given).
  base::Status Each(const std::function<bool(const ActivityRecord&)>& on_record);

 private:
  friend class ActivityLog;
  struct Part;
  explicit RecordReader(std::vector<Part> parts);
  std::vector<Part> parts_;
};

class ActivityLog {
 public:
  // Reads back what the files hold, then starts the writer.
  explicit ActivityLog(ActivityLogOptions options);
  ~ActivityLog();  // writes what is queued, then joins the writer
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // A status line, as printed (without its line feed).
  void Line(std::string_view text) EXCLUDES(mu_);
  // A record file was written to `path`.
  void Recorded(const calls::Call& call, std::string_view path) EXCLUDES(mu_);
  // Waits until what was handed over before has reached the file (or failed), up to the
  // deadline.
  bool Flush(base::Deadline deadline);

  ActivityView View() const EXCLUDES(mu_);
  // The records the files still hold (read from the disk, oldest first); without a file, those
  // of the last 25 hours in memory.
  std::vector<ActivityRecord> Records() const EXCLUDES(mu_);
  // The same, to be read in blocks: with `since`, only the entries from the last one written
  // before `since` on are read (the files are searched from their ends for it). Fails, before
  // anything is read, when a file in place cannot be opened or is not a regular file.
  base::Result<RecordReader> ReadRecords(std::optional<base::WallTime> since = std::nullopt) const
      EXCLUDES(mu_);
  base::MaybeError Fault() const;
  // What could not be read back at start, each naming its file (none: both were read, or are
  // missing).
  const std::vector<base::Error>& ReadFaults() const { return read_faults_; }

 private:
  struct Change {
    base::WallTime when;
    LinkState state;
  };
  // Takes in one entry, from the files or new.
  void Remember(const ActivityLine& line) REQUIRES(mu_);
  // The latest lines end with a run that repeats the run before it: counted there instead.
  void FoldRepeats() REQUIRES(mu_);
  void Add(base::WallTime when, std::string text) EXCLUDES(mu_);

  const ActivityLogOptions options_;
  std::vector<base::Error> read_faults_;  // set by the constructor

  mutable base::Mutex mu_;                              // taken alone
  std::deque<ActivityLine> lines_ GUARDED_BY(mu_);      // the latest kActivityShown
  std::deque<ActivityRecord> records_ GUARDED_BY(mu_);  // of the last 25 hours, by newest
  // State changes of the last two days; the first may be older, giving the state before.
  std::deque<Change> changes_ GUARDED_BY(mu_);
  std::deque<base::WallTime> attempts_ GUARDED_BY(mu_);  // of the last two days

  std::unique_ptr<base::RotatingFile> file_;  // used by the writer's task only
  std::unique_ptr<base::LineWriter> writer_;  // last: its task uses file_
};

}  // namespace activity
