#include "activity/activity_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "records/call_record.hpp"

namespace activity {

namespace {

using namespace std::chrono_literals;

// How long records and state changes are kept in memory, counted back from the newest entry:
// enough for the chart's 24 hours and for today's strip.
constexpr base::Nanos kKeepRecords = 25h;
constexpr base::Nanos kKeepChanges = 48h;

constexpr std::string_view kRecordPrefix = "Call recorded: ";
constexpr std::string_view kRecordMark = "; record: ";
constexpr std::string_view kArrow = " \u2192 ";
// "2026-12-17T09:07:03+01:00"
constexpr std::size_t kStampSize = 25;

std::string Stamp(base::WallTime when) {
  const base::LocalTime t = base::ToLocal(when);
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
  if (!ymd.ok()) return std::nullopt;
  const auto offset = std::chrono::hours(off_h) + std::chrono::minutes(off_m);
  const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + std::chrono::seconds(second);
  const auto utc = s[19] == '+' ? local - offset : local + offset;
  return base::WallTime(utc);
}

// A text with a control byte (a line break, an ESC from the exchange) is written escaped, so
// that every entry stays one line and the file holds no control byte.
bool NeedsEscape(std::string_view text) { return base::HasControlBytes(text); }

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
    return f.size() == 10 - (sep == ':' ? 2 : 0) && f[a] == sep && f[b] == sep;
  };
  if (!shaped(fields[0], '/', 2, 5) || !shaped(fields[1], ':', 2, 5) ||
      !shaped(fields[4], ':', 2, 5)) {
    return std::nullopt;
  }
  return fields;
}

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

// The size of the blocks the files are read in.
constexpr std::size_t kBlock = 64 * 1024;
// No entry is nearly this long; a longer line (a damaged file) is passed over unread.
constexpr std::size_t kMaxEntry = 1024 * 1024;
// How far before the page's stretch the start of a run is looked for: the state that stretch
// begins with. Beyond it, the state is taken from the changes found.
constexpr std::uint64_t kLookBack = 1024 * 1024;

// Calls on_line(line, offset) with each line of the file, the last first (without its LF;
// the empty piece after a last LF is no line), reading it from its end in blocks. Stops when
// on_line returns false.
template <class OnLine>
base::Status EachLineBackward(base::FileReader& file, OnLine&& on_line) {
  std::uint64_t pos = file.Size();
  std::string chunk;
  std::string partial;    // the end of a line whose start lies before pos
  bool skipping = false;  // partial belongs to a line too long to be an entry
  bool at_end = true;     // no piece seen yet: the next is the one after the file's last LF
  while (pos > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, pos));
    pos -= n;
    chunk.resize(n);
    base::Result<std::size_t> got = file.ReadAt(pos, chunk.data(), n);
    if (!got) return std::unexpected(got.error());
    if (*got != n) return {};  // the file was cut meanwhile: nothing more to trust
    chunk += partial;
    std::size_t end = chunk.size();
    for (;;) {
      const std::size_t lf = end == 0 ? std::string::npos : chunk.rfind('\n', end - 1);
      if (lf == std::string::npos) break;
      const std::string_view line(chunk.data() + lf + 1, end - lf - 1);
      const bool skip = skipping || (at_end && line.empty());
      skipping = false;
      at_end = false;
      if (!skip && !on_line(line, pos + lf + 1)) return {};
      end = lf;
    }
    partial.assign(chunk, 0, end);
    if (partial.size() > kMaxEntry) {
      partial.clear();
      skipping = true;
    }
  }
  if (!skipping && !(at_end && partial.empty())) (void)on_line(std::string_view(partial), 0);
  return {};
}

// Calls on_line with each line of the file from `offset` on, in order, reading in blocks.
// Stops when on_line returns false.
template <class OnLine>
base::Status EachLineForward(base::FileReader& file, std::uint64_t offset, OnLine&& on_line) {
  std::string buffer;     // bytes read and not yet taken
  bool skipping = false;  // buffer's start belongs to a line too long to be an entry
  std::string block(kBlock, '\0');
  while (offset < file.Size()) {
    base::Result<std::size_t> got = file.ReadAt(offset, block.data(), block.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    offset += *got;
    buffer.append(block.data(), *got);
    std::size_t start = 0;
    for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
      if (!skipping && !on_line(std::string_view(buffer).substr(start, lf - start))) return {};
      skipping = false;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxEntry) {
      buffer.clear();
      skipping = true;
    }
  }
  if (!skipping && !buffer.empty()) (void)on_line(std::string_view(buffer));
  return {};
}

// Opens a file of the log: nullopt when it is missing, an error when it cannot be read.
base::Result<std::optional<base::FileReader>> OpenLogFile(const std::string& path) {
  base::Result<base::FileReader> file = base::FileReader::Open(path);
  if (file) return std::optional<base::FileReader>(std::move(*file));
  if (base::IsMissing(file.error())) return std::optional<base::FileReader>();
  return std::unexpected(file.error());
}

// A run's start or its normal end: the state after it depends on nothing before it.
bool StartsOrEndsRun(std::string_view text) {
  return text.starts_with(kStartText) || text == kStoppedText;
}

// What the page needs of the files, read back from their ends.
struct Tail {
  std::vector<ActivityLine> entries;  // oldest first
  std::uint64_t size = 0;             // of the current file
  bool torn = false;                  // its last line has no LF
  std::vector<base::Error> faults;
};

Tail ReadTail(const std::string& path, std::size_t shown, base::Nanos keep) {
  Tail tail;
  std::vector<ActivityLine> newest_first;
  std::optional<base::WallTime> cutoff;  // entries before it matter only as state changes
  std::size_t parsed = 0;
  std::uint64_t looked_back = 0;
  bool done = false;
  for (const std::string& name : {path, base::RotatingFile::PreviousOf(path)}) {
    if (done) break;
    base::Result<std::optional<base::FileReader>> file = OpenLogFile(name);
    if (!file) {
      tail.faults.push_back(file.error());
      continue;
    }
    if (!*file) continue;
    base::FileReader& reader = **file;
    if (name == path && reader.Size() > 0) {
      tail.size = reader.Size();
      char last = '\n';
      base::Result<std::size_t> got = reader.ReadAt(reader.Size() - 1, &last, 1);
      tail.torn = got && *got == 1 && last != '\n';
    }
    base::Status read = EachLineBackward(reader, [&](std::string_view line, std::uint64_t) {
      std::optional<ActivityLine> entry = ParseActivityLine(line);
      if (entry) {
        if (!cutoff) cutoff = entry->when - keep;
        if (++parsed <= shown || entry->when >= *cutoff) {
          newest_first.push_back(std::move(*entry));
          return true;
        }
        // Before the stretch: only the state it begins with, from the changes back to the
        // start (or the end) of a run.
        bool changes = false;
        (void)StateAfter(entry->text, changes);
        if (changes) {
          const bool anchor = StartsOrEndsRun(entry->text);
          newest_first.push_back(std::move(*entry));
          if (anchor) {
            done = true;
            return false;
          }
        }
      }
      if (cutoff) {
        looked_back += line.size() + 1;
        if (looked_back > kLookBack) {
          done = true;
          return false;
        }
      }
      return true;
    });
    if (!read) tail.faults.push_back(read.error());
  }
  tail.entries.assign(newest_first.rbegin(), newest_first.rend());
  return tail;
}

}  // namespace

std::string FormatActivityLine(base::WallTime when, std::string_view text) {
  std::string line = Stamp(when);
  if (NeedsEscape(text)) {
    line += '\t';
    line += base::EscapeControls(text);
  } else {
    line += ' ';
    line += text;
  }
  line += '\n';
  return line;
}

std::optional<ActivityLine> ParseActivityLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() <= kStampSize) return std::nullopt;
  std::optional<base::WallTime> when = ParseStamp(line.substr(0, kStampSize));
  if (!when) return std::nullopt;
  const std::string_view text = line.substr(kStampSize + 1);
  if (line[kStampSize] == ' ') return ActivityLine{*when, std::string(text)};
  if (line[kStampSize] != '\t') return std::nullopt;
  std::optional<std::string> unescaped = base::UnescapeControls(text);
  if (!unescaped) return std::nullopt;
  return ActivityLine{*when, std::move(*unescaped)};
}

std::string RecordText(const calls::Call& call, std::string_view path) {
  std::string line = records::FormatCallLine(call);
  line.pop_back();  // its line feed
  return std::string(kRecordPrefix) + BaseName(path) + ": " + call.ext + std::string(kArrow) +
         call.dest + " (" + records::FormatDuration(call.duration) + ")" +
         std::string(kRecordMark) + line;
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
  const auto whole = std::chrono::floor<std::chrono::seconds>(when);
  return base::WallTime(whole - std::chrono::hours(t.hour) - std::chrono::minutes(t.minute) -
                        std::chrono::seconds(t.second));
}

ActivityLog::ActivityLog(ActivityLogOptions options) : options_(std::move(options)) {
  if (options_.path.empty()) return;
  Tail tail = ReadTail(options_.path, kActivityShown, kKeepChanges);
  read_faults_ = std::move(tail.faults);
  {
    base::MutexLock lock(mu_);
    for (const ActivityLine& line : tail.entries) Remember(line);
  }
  file_ =
      std::make_unique<base::RotatingFile>(options_.path, options_.max_bytes, tail.size, tail.torn);
  writer_ = std::make_unique<base::LineWriter>(base::LineWriterOptions{
      .capacity_bytes = options_.queue_bytes,
      .write = [file = file_.get()](std::string_view text) { return file->Append(text); },
      .on_fault = options_.on_fault});
}

ActivityLog::~ActivityLog() { writer_.reset(); }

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
  lines_.push_back(line);
  FoldRepeats();
  while (lines_.size() > kActivityShown) lines_.pop_front();
  if (std::optional<ActivityRecord> record = ParseRecord(line)) {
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
    changes_.push_back({line.when, state});
    // The latest change before the kept stretch stays: it says the state at its start.
    while (changes_.size() >= 2 && changes_[1].when < line.when - kKeepChanges) {
      changes_.pop_front();
    }
  }
}

void ActivityLog::Add(base::WallTime when, std::string text) {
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
  view.now = options_.clock();
  view.day_start = LocalDayStart(view.now);
  if (writer_) {
    if (base::MaybeError fault = writer_->Fault()) view.fault = fault->Text();
    view.skipped = writer_->Skipped();
  }
  base::MutexLock lock(mu_);
  view.lines.assign(lines_.begin(), lines_.end());
  for (const ActivityRecord& record : records_) {
    if (record.when < view.now - 25h || record.when > view.now) continue;
    view.records.push_back(record);
    if (record.when >= view.day_start) ++view.calls_today;
  }
  // The state at the day's start is that of the last change before it; with none, the program
  // was not running (as far as the log knows).
  LinkState state = LinkState::kNotRunning;
  base::WallTime from = view.day_start;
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
    if (change.when > view.day_start) close(change.when);
    state = change.state;
  }
  close(view.now);
  // Each attempt counts in the period it began in.
  auto period = view.periods.begin();
  for (const base::WallTime when : attempts_) {
    if (when < view.day_start || when > view.now) continue;
    while (period != view.periods.end() && when >= period->to) ++period;
    if (period == view.periods.end()) break;
    if (when >= period->from) ++period->attempts;
  }
  return view;
}

// One file of the records, from an offset on; or the records kept in memory.
struct RecordReader::Part {
  std::optional<base::FileReader> file;
  std::uint64_t offset = 0;
  std::vector<ActivityRecord> kept;
};

RecordReader::RecordReader(std::vector<Part> parts) : parts_(std::move(parts)) {}

RecordReader RecordReader::Of(std::vector<ActivityRecord> records) {
  std::vector<Part> parts(1);
  parts[0].kept = std::move(records);
  return RecordReader(std::move(parts));
}
RecordReader::RecordReader(RecordReader&&) noexcept = default;
RecordReader& RecordReader::operator=(RecordReader&&) noexcept = default;
RecordReader::~RecordReader() = default;

base::Status RecordReader::Each(const std::function<bool(const ActivityRecord&)>& on_record) {
  bool more = true;
  for (Part& part : parts_) {
    if (!more) break;
    if (!part.file) {
      for (const ActivityRecord& record : part.kept) {
        if (!(more = on_record(record))) break;
      }
      continue;
    }
    base::Status read = EachLineForward(*part.file, part.offset, [&](std::string_view line) {
      if (!line.contains(kRecordPrefix)) return true;  // most lines: no parse needed
      std::optional<ActivityLine> entry = ParseActivityLine(line);
      if (!entry) return true;
      std::optional<ActivityRecord> record = ParseRecord(*entry);
      if (!record) return true;
      more = on_record(*record);
      return more;
    });
    if (!read) return read;
  }
  return {};
}

base::Result<RecordReader> ActivityLog::ReadRecords(std::optional<base::WallTime> since) const {
  std::vector<RecordReader::Part> parts;
  if (options_.path.empty()) {
    std::vector<ActivityRecord> kept;
    base::MutexLock lock(mu_);
    for (const ActivityRecord& record : records_) {
      if (!since || record.when >= *since) kept.push_back(record);
    }
    return RecordReader::Of(std::move(kept));
  }
  // Both files are opened before anything is read: what /calls.csv gives comes from one
  // pair, whatever a rotation does meanwhile.
  std::optional<base::FileReader> files[2];
  const std::string names[2] = {base::RotatingFile::PreviousOf(options_.path), options_.path};
  for (int i = 0; i < 2; ++i) {
    base::Result<std::optional<base::FileReader>> file = OpenLogFile(names[i]);
    if (!file) return std::unexpected(file.error());
    files[i] = std::move(*file);
  }
  std::uint64_t offsets[2] = {0, 0};
  bool skip_previous = false;
  if (since) {
    // From the newest back to the last entry written before `since`: the reading starts
    // behind it, and the previous file is left out when the current one holds it.
    for (int i = 1; i >= 0; --i) {
      if (!files[i]) continue;
      bool found = false;
      base::Status searched =
          EachLineBackward(*files[i], [&](std::string_view line, std::uint64_t offset) {
            std::optional<ActivityLine> entry = ParseActivityLine(line);
            if (!entry || entry->when >= *since) return true;
            offsets[i] = offset + line.size() + 1;
            found = true;
            return false;
          });
      if (!searched) return std::unexpected(searched.error());
      if (found) {
        if (i == 1) skip_previous = true;
        break;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!files[i] || (i == 0 && skip_previous)) continue;
    RecordReader::Part part;
    part.file = std::move(files[i]);
    part.offset = offsets[i];
    parts.push_back(std::move(part));
  }
  return RecordReader(std::move(parts));
}

std::vector<ActivityRecord> ActivityLog::Records() const {
  std::vector<ActivityRecord> records;
  base::Result<RecordReader> reader = ReadRecords();
  if (!reader) return records;
  (void)reader->Each([&](const ActivityRecord& record) {
    records.push_back(record);
    return true;
  });
  return records;
}

}  // namespace activity
