// CallJournal: the completed calls that have no record file yet, kept in a small text file so
// that a stop, a crash or a kill loses none of them.
//
// The file is a log of one-line entries, each appended with one write and handed to the system
// at once (so it survives the end of the process, though not a power cut before the system
// writes it out):
//   C <id> <start> <duration> <caller> <other party>   a completed call, waiting for its file
//   M <id> <path>                                      its complete file is being moved to path
//   D <id>                                             its record file exists
// Times are nanosecond counts; texts are percent-encoded (blanks, control bytes, '%', DEL), so
// an entry is always one line of blank-separated fields. A line that does not parse (the torn
// last line of a killed process, or a line damaged on the disk) is skipped, and kept: it is
// appended to a side file beside the journal (DamagedFileOf) before the journal is rewritten, so
// the evidence of a call it may have held is never lost. When the side file cannot be written,
// the journal is never rewritten or emptied by this object.
//
// Not thread-safe: one owner (the call-file writer, under its lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "calls/call_tracker.hpp"

namespace records {

// A call the journal holds without its "done" entry.
struct JournaledCall {
  std::uint64_t id = 0;
  calls::Call call;
  // The last path the call's file was being moved to, empty if none: after a crash between the
  // move and its "done" entry the record may exist there.
  std::string moving_to;
};

// What a journal held when it was opened.
struct JournalContent {
  std::vector<JournaledCall> pending;  // in the order they were added
  std::uint64_t last_id = 0;           // the highest id in the file; new ids continue from it
  // Lines that did not parse, without their line feeds, in file order (a torn last line too).
  std::vector<std::string> damaged;
  // Set by CallJournal::Open: whether the file was read (false: its calls and ids are unknown,
  // and nothing may be appended to it), and what became of the damaged lines.
  bool read = false;
  std::string damaged_kept_in;     // the side file that now holds them; empty when not kept
  base::MaybeError damaged_error;  // why they could not be kept there
};

// The side file that keeps a journal's unreadable lines: the journal's path and ".damaged".
std::string DamagedFileOf(const std::string& journal_path);

// Reads the entries of a journal's text (a missing last line feed marks a torn entry).
JournalContent ParseJournal(std::string_view text);

class CallJournal {
 public:
  // Opens the journal at `path`, creating it when missing, and returns it with what it held.
  // Lines that do not parse are first appended to the side file. A journal that holds entries
  // is then rewritten with only its pending calls (a new file moved over it). When it cannot be
  // rewritten (a read-only folder), or its damaged lines could not be kept, it is appended to as
  // it is, the next entry starting on a line of its own. Fails when the file cannot be read
  // (`content.read` false) or cannot be appended to (`content` holds what was read).
  static base::Result<std::unique_ptr<CallJournal>> Open(const std::string& path,
                                                         JournalContent& content);
  // Opens a journal whose content is already known (read by Open) for appending, as it is: for
  // a journal that could not be written at first and may be now.
  static base::Result<std::unique_ptr<CallJournal>> Reopen(const std::string& path);

  // Appends an entry; each is on the system's side of the process when these return.
  base::Status Add(std::uint64_t id, const calls::Call& call);
  base::Status Moving(std::uint64_t id, const std::string& path);
  base::Status Done(std::uint64_t id);

  // Empties the file: to be called only when no call is pending. Does nothing while the file
  // holds damaged lines that could not be kept elsewhere.
  base::Status Clear();

  const std::string& Path() const { return path_; }

 private:
  CallJournal(std::string path, std::unique_ptr<base::AppendFile> file)
      : path_(std::move(path)), file_(std::move(file)) {}
  base::Status Append(const std::string& line);
  // Replaces the file with `content` and reopens it for appending.
  base::Status Rewrite(const std::string& content);

  std::string path_;
  std::unique_ptr<base::AppendFile> file_;  // null after a failed rewrite: the next Append reopens
  bool torn_ = false;                       // an append failed: part of its line may be in the file
  bool keep_ = false;                       // holds damaged lines kept nowhere else: never cut it
};

// The journal entry of a call: "C <id> ..." with its line feed.
std::string CallEntry(std::uint64_t id, const calls::Call& call);

}  // namespace records
