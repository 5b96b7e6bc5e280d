/*
 * Keeps a log of timed text entries in memory and, when a path is set, in a file from which the
 * next run rebuilds its memory. Add is the way in: it formats the entry, passes it to Remember
 * under mu_, then posts the line to the writer. Remember derives three further lists from the text
 * alone: call records, connection attempts and state changes. The constructor feeds entries read
 * from the files through the same Remember, so a reloaded log and a live one agree. View turns
 * those lists into today's picture.
 */
#include "store/activity_log.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "store/call_record.hpp"
#include "store/file_io.hpp"
#include "store/json_string.hpp"

namespace store {

namespace {

using namespace std::chrono_literals;

// How long records and state changes are kept in memory, counted back from the newest entry:
// enough for the chart's 24 hours and for today's strip.
constexpr base::Nanos kKeepRecords = 25h;
constexpr base::Nanos kKeepChanges = 48h;

// RecordText writes these pieces and ParseRecord looks for them, so changing one makes the records
// in existing files unreadable.
constexpr std::string_view kRecordPrefix = "Call recorded: ";
constexpr std::string_view kRecordMark = "; record: ";
constexpr std::string_view kArrow = " \u2192 ";
// "2026-12-17T09:07:03+01:00"
constexpr std::size_t kStampSize = 25;

std::string Stamp(base::WallTime when) {
  const base::LocalTime t = base::ToLocal(when);
  // The sign is printed separately, so the hours and minutes come from the magnitude: -19800
  // seconds gives 19800 / 3600 = 5 and 330 % 60 = 30, written "-05:30".
  const int offset = t.utc_offset_seconds < 0 ? -t.utc_offset_seconds : t.utc_offset_seconds;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.utc_offset_seconds < 0 ? '-' : '+',
                offset / 3600, offset / 60 % 60);
  return text;
}

// Digits at text[at, at + n) as a number, or -1.
int Digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Reads back what Stamp writes. The size is tested first, which makes the fixed positions valid to
// index. The offset comes from the stamp itself, so a line written before a change of time zone
// keeps its instant.
std::optional<base::WallTime> ParseStamp(std::string_view s) {
  if (s.size() != kStampSize || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || (s[19] != '+' && s[19] != '-') || s[22] != ':') {
    return std::nullopt;
  }
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  const int off_h = Digits(s, 20, 2), off_m = Digits(s, 23, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || off_h < 0 ||
      off_m < 0 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  // Turns down dates the calendar lacks, such as 30 February or month 0. A second of 60 has passed
  // the check above and simply runs into the next minute.
  if (!ymd.ok()) return std::nullopt;
  const auto offset = std::chrono::hours(off_h) + std::chrono::minutes(off_m);
  const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + std::chrono::seconds(second);
  // Local time east of Greenwich is ahead of UTC: 09:07:03+01:00 becomes 08:07:03.
  const auto utc = s[19] == '+' ? local - offset : local + offset;
  return base::WallTime(utc);
}

// Only line breaks force the escaped form, since they would split an entry in two. A text with
// just tabs or backslashes is written as it stands.
bool NeedsEscape(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The escapes are the settings file's backslash escapes (json_string.hpp).
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Backslashes are doubled along with the line breaks; otherwise a backslash followed by the
    // letter n in the text would come back as a line feed.
    if (const std::string_view escape = BackslashEscape(c); !escape.empty()) {
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// Strict inverse of Escape: a backslash at the very end or before an unknown letter fails the
// whole text, and ParseActivityLine then rejects the line.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    const std::optional<char> c = BackslashUnescape(text[i]);
    if (!c) return std::nullopt;
    out += *c;
  }
  return out;
}

// The fields of a record line (RFC 4180: a field may be quoted, its quotes doubled), or nullopt
// when it is not exactly five fields of a record's shape.
std::optional<std::vector<std::string>> SplitRecord(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  for (;;) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') {
          // A doubled quote is one quote of the field, and a single one closes it: "a ""b""" reads
          // as a "b". After the closing quote only a comma or the end of the line is accepted.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      if (i < line.size() && line[i] != ',') return std::nullopt;
    } else {
      // Without a further comma the field runs to the end of the line. After a trailing comma i
      // equals the size, which yields one last empty field.
      const std::size_t end = std::min(line.find(',', i), line.size());
      field.assign(line.substr(i, end - i));
      i = end;
    }
    fields.push_back(std::move(field));
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  if (fields.size() != 5) return std::nullopt;
  auto shaped = [](const std::string& f, char sep, std::size_t a, std::size_t b) {
    // A date such as 17/12/2026 has 10 characters and a time such as 09:07:03 has 8, both with
    // separators at 2 and 5. The size test comes first, so the indexing stays in range. The digits
    // are not checked.
    return f.size() == 10 - (sep == ':' ? 2 : 0) && f[a] == sep && f[b] == sep;
  };
  if (!shaped(fields[0], '/', 2, 5) || !shaped(fields[1], ':', 2, 5) ||
      !shaped(fields[4], ':', 2, 5)) {
    return std::nullopt;
  }
  return fields;
}

// Derives the link state from the wording of an entry, so these texts must stay in step with what
// is logged. When `changes` comes back false, the returned state means nothing.
LinkState StateAfter(std::string_view text, bool& changes) {
  changes = true;
  if (text.starts_with(kStartText)) return LinkState::kNotConnected;
  if (text == kConnectedText) return LinkState::kConnected;
  if (text.starts_with(kLostText)) return LinkState::kNotConnected;
  if (text.starts_with(kDisconnectedText)) return LinkState::kNotConnected;
  if (text.starts_with(kNotConfiguredText)) return LinkState::kNotConfigured;
  // An attempt has an exchange to dial: whatever came before, it is not connected yet.
  if (text == kAttemptText) return LinkState::kNotConnected;
  if (text == kStoppedText) return LinkState::kNotRunning;
  changes = false;
  return LinkState::kNotRunning;
}

std::string BaseName(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// The entries of one file, in order; none when it cannot be read.
std::vector<ActivityLine> ReadEntries(const std::string& path, std::uint64_t* size = nullptr,
                                      bool* torn = nullptr) {
  std::vector<ActivityLine> entries;
  base::Result<std::string> content = ReadWholeFile(path);
  // On a failed read `size` and `torn` keep the values the caller gave them, so they must be set
  // beforehand.
  if (!content) return entries;
  if (size) *size = content->size();
  // A last line without its line feed was cut short while being written; it is still parsed below
  // and kept if it is well formed.
  if (torn) *torn = !content->empty() && content->back() != '\n';
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (auto entry = ParseActivityLine(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

std::string FormatActivityLine(base::WallTime when, std::string_view text) {
  std::string line = Stamp(when);
  // The character after the stamp tells the reader which form follows: a space for plain text, a
  // tab for escaped text.
  if (NeedsEscape(text)) {
    line += '\t';
    line += Escape(text);
  } else {
    line += ' ';
    line += text;
  }
  line += '\n';
  return line;
}

std::optional<ActivityLine> ParseActivityLine(std::string_view line) {
  // This takes off the carriage return of a CRLF line ending. It cannot eat part of an entry,
  // because a text holding one is written escaped.
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A bare stamp has no separator and is refused; a stamp and a separator make an entry with empty
  // text.
  if (line.size() <= kStampSize) return std::nullopt;
  std::optional<base::WallTime> when = ParseStamp(line.substr(0, kStampSize));
  if (!when) return std::nullopt;
  const std::string_view text = line.substr(kStampSize + 1);
  if (line[kStampSize] == ' ') return ActivityLine{*when, std::string(text)};
  if (line[kStampSize] != '\t') return std::nullopt;
  std::optional<std::string> unescaped = Unescape(text);
  if (!unescaped) return std::nullopt;
  return ActivityLine{*when, std::move(*unescaped)};
}

// The readable words repeat the caller, the other party and the duration of the record line.
// ParseRecord depends on that repetition to find where the words end.
std::string RecordText(const calls::Call& call, std::string_view path) {
  std::string line = FormatCallLine(call);
  line.pop_back();  // its line feed
  return std::string(kRecordPrefix) + BaseName(path) + ": " + call.ext + std::string(kArrow) +
         call.dest + " (" + FormatDuration(call.duration) + ")" + std::string(kRecordMark) + line;
}

std::optional<ActivityRecord> ParseRecord(const ActivityLine& entry) {
  std::string_view text = entry.text;
  if (!text.starts_with(kRecordPrefix)) return std::nullopt;
  text.remove_prefix(kRecordPrefix.size());
  const std::size_t colon = text.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view file = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 2);
  // The caller and the other party may hold the mark themselves: the split is the one whose
  // record line says what the words before it say.
  for (std::size_t at = rest.find(kRecordMark); at != std::string_view::npos;
       at = rest.find(kRecordMark, at + 1)) {
    const std::string_view words = rest.substr(0, at);
    const std::string_view line = rest.substr(at + kRecordMark.size());
    std::optional<std::vector<std::string>> fields = SplitRecord(line);
    // A wrong split usually fails here or at the comparison below, and the search goes on from the
    // next mark. With a caller named "a; record: b", the first mark leaves only "a" as the words,
    // which cannot match.
    if (!fields) continue;
    const std::string said =
        (*fields)[2] + std::string(kArrow) + (*fields)[3] + " (" + (*fields)[4] + ")";
    if (said != words) continue;
    return ActivityRecord{.when = entry.when,
                          .file = std::string(file),
                          .line = std::string(line),
                          .date = (*fields)[0],
                          .time = (*fields)[1],
                          .caller = (*fields)[2],
                          .other = (*fields)[3],
                          .duration = (*fields)[4]};
  }
  return std::nullopt;
}

base::WallTime LocalDayStart(base::WallTime when) {
  const base::LocalTime t = base::ToLocal(when);
  // Fractions of a second go first, as LocalTime is subtracted in whole units: 09:07:03.5 is
  // floored to 09:07:03, and taking off 9 h, 7 min and 3 s leaves 00:00:00.
  const auto whole = std::chrono::floor<std::chrono::seconds>(when);
  return base::WallTime(whole - std::chrono::hours(t.hour) - std::chrono::minutes(t.minute) -
                        std::chrono::seconds(t.second));
}

ActivityLog::ActivityLog(ActivityLogOptions options) : options_(std::move(options)) {
  std::uint64_t size = 0;
  bool torn = false;
  if (!options_.path.empty()) {
    // The previous file holds the older entries, so it is remembered first: Remember prunes by the
    // newest entry and expects them in time order.
    std::vector<ActivityLine> earlier = ReadEntries(RotatingFile::PreviousOf(options_.path));
    std::vector<ActivityLine> current = ReadEntries(options_.path, &size, &torn);
    base::MutexLock lock(mu_);
    for (const ActivityLine& line : earlier) Remember(line);
    for (const ActivityLine& line : current) Remember(line);
  }
  // Without a path the log lives in memory only, and the other methods treat a null writer_ as
  // nothing to flush and no fault.
  if (options_.path.empty()) return;
  file_ = std::make_unique<RotatingFile>(options_.path, options_.max_bytes, size, torn);
  writer_ = std::make_unique<LineWriter>(LineWriterOptions{
      .capacity_bytes = options_.queue_bytes,
      .write = [file = file_.get()](std::string_view text) { return file->Append(text); },
      .on_fault = options_.on_fault});
}

// The writer's callback holds file_ as a raw pointer, so the writer has to go while the file still
// exists.
ActivityLog::~ActivityLog() { writer_.reset(); }

// Folds the newest lines into the same lines just before them, trying the shortest run first. Only
// texts are compared, not times. With A, B, A, B a run of 1 fails (B against A) and a run of 2
// matches, so the second pair is erased and the first B gets one more repeat, with `until` set to
// the newest time.
void ActivityLog::FoldRepeats() {
  const std::size_t n = lines_.size();
  for (std::size_t run = 1; run <= kFoldedRun && 2 * run <= n; ++run) {
    bool again = true;
    for (std::size_t i = 0; i < run && again; ++i) {
      again = lines_[n - run + i].text == lines_[n - 2 * run + i].text;
    }
    if (!again) continue;
    ActivityLine& last = lines_[n - run - 1];
    ++last.repeats;
    last.until = lines_.back().when;
    lines_.erase(lines_.end() - static_cast<std::ptrdiff_t>(run), lines_.end());
    return;
  }
}

void ActivityLog::Remember(const ActivityLine& line) {
  // Folding and the length limit touch lines_ alone. The lists below work from `line` itself, so a
  // folded repeat still counts as a record, an attempt or a change.
  lines_.push_back(line);
  FoldRepeats();
  while (lines_.size() > kActivityShown) lines_.pop_front();
  if (std::optional<ActivityRecord> record = ParseRecord(line)) {
    // The record just added carries the time of `line` and is never older than the limit, so the
    // loop below stops before the deque is empty.
    records_.push_back(std::move(*record));
    while (records_.front().when < line.when - kKeepRecords) records_.pop_front();
  }
  if (line.text == kAttemptText) {
    attempts_.push_back(line.when);
    while (attempts_.front() < line.when - kKeepChanges) attempts_.pop_front();
  }
  bool changes = false;
  const LinkState state = StateAfter(line.text, changes);
  // Lines a run prints while it ends, after its "Stopped" (a connection closed by the end),
  // do not start it again: only the next start does.
  if (changes && !changes_.empty() && changes_.back().state == LinkState::kNotRunning &&
      !line.text.starts_with(kStartText)) {
    changes = false;
  }
  if (changes) {
    // With changes 50, 49 and 10 hours back, the one at 50 is dropped and the one at 49 stays, as
    // it gives the state at the 48-hour mark.
    changes_.push_back({line.when, state});
    // The latest change before the kept stretch stays: it says the state at its start.
    while (changes_.size() >= 2 && changes_[1].when < line.when - kKeepChanges) {
      changes_.pop_front();
    }
  }
}

void ActivityLog::Add(base::WallTime when, std::string text) {
  // Formatted before the text is moved away below. The line is posted after mu_ is released, so
  // readers of the memory do not wait for the writer's queue.
  std::string formatted = FormatActivityLine(when, text);
  {
    base::MutexLock lock(mu_);
    Remember(ActivityLine{when, std::move(text)});
  }
  if (writer_) (void)writer_->Post(std::move(formatted));
}

void ActivityLog::Line(std::string_view text) { Add(options_.clock(), std::string(text)); }

void ActivityLog::Recorded(const calls::Call& call, std::string_view path) {
  Add(options_.clock(), RecordText(call, path));
}

bool ActivityLog::Flush(base::Deadline deadline) {
  return writer_ ? writer_->Flush(deadline) : true;
}

base::MaybeError ActivityLog::Fault() const {
  return writer_ ? writer_->Fault() : base::MaybeError();
}

ActivityView ActivityLog::View() const {
  ActivityView view;
  // The clock is read once, so the day's start, the record window and the end of the last period
  // all refer to the same moment.
  view.now = options_.clock();
  view.day_start = LocalDayStart(view.now);
  if (writer_) {
    if (base::MaybeError fault = writer_->Fault()) view.fault = fault->Text();
    view.skipped = writer_->Skipped();
  }
  base::MutexLock lock(mu_);
  view.lines.assign(lines_.begin(), lines_.end());
  for (const ActivityRecord& record : records_) {
    // Pruning counts back from the newest entry, not from now, so older records may still be here.
    // Records later than now, possible once the clock was set back, are left out too.
    if (record.when < view.now - 25h || record.when > view.now) continue;
    view.records.push_back(record);
    if (record.when >= view.day_start) ++view.calls_today;
  }
  // The state at the day's start is that of the last change before it; with none, the program
  // was not running (as far as the log knows).
  LinkState state = LinkState::kNotRunning;
  base::WallTime from = view.day_start;
  // Ends the stretch that began at `from` in the current state, so it must run before `state`
  // takes its new value. Empty stretches are skipped and neighbours in the same state merge.
  // Connected at 08:00, lost at 09:30 and viewed at 10:00 gives three periods and 1.5 hours
  // connected.
  auto close = [&](base::WallTime to) {
    if (to <= from) return;
    if (!view.periods.empty() && view.periods.back().state == state) {
      view.periods.back().to = to;
    } else {
      view.periods.push_back({from, to, state});
    }
    if (state == LinkState::kConnected) view.connected_today += to - from;
    from = to;
  };
  for (const Change& change : changes_) {
    if (change.when > view.now) break;
    // Changes up to the day's start only set the state that the first period begins with.
    if (change.when > view.day_start) close(change.when);
    state = change.state;
  }
  close(view.now);
  // Each attempt counts in the period it began in.
  auto period = view.periods.begin();
  // One forward pass serves both lists, as attempts and periods are in time order. A period's end
  // is exclusive: an attempt at the very moment of a change belongs to the period that starts
  // there.
  for (const base::WallTime when : attempts_) {
    if (when < view.day_start || when > view.now) continue;
    while (period != view.periods.end() && when >= period->to) ++period;
    if (period == view.periods.end()) break;
    if (when >= period->from) ++period->attempts;
  }
  return view;
}

std::vector<ActivityRecord> ActivityLog::Records() const {
  if (options_.path.empty()) {
    base::MutexLock lock(mu_);
    return {records_.begin(), records_.end()};
  }
  std::vector<ActivityRecord> records;
  // Reading the files again reaches further back than the records kept in memory. The previous
  // file comes first so that the result runs from oldest to newest, and mu_ is not held during the
  // reading.
  for (const std::string& path : {RotatingFile::PreviousOf(options_.path), options_.path}) {
    for (const ActivityLine& line : ReadEntries(path)) {
      if (std::optional<ActivityRecord> record = ParseRecord(line)) {
        records.push_back(std::move(*record));
      }
    }
  }
  return records;
}

}  // namespace store
