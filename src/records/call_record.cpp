/*
 * Turns a completed call into one CSV line, publishes that line as a file of its own, and later
 * matches such files back to calls by their content. WriteCall formats the line, writes it under a
 * temporary name and then moves it to a name made from the time, stepping on a second while names
 * are taken. FindRecords depends on the same two formats, selecting files by name and comparing
 * their whole text, so a change to the line or the name stops it from recognising records written
 * earlier.
 */
#include "records/call_record.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>

#include "base/file_io.hpp"
#include "settings/defaults.hpp"

namespace records {

std::string FormatDuration(base::Nanos duration) {
  // Whole seconds towards minus infinity, modulo one day.
  constexpr std::int64_t kDay = 86'400;
  const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(duration).count();
  // The remainder of a negative number is negative in C++, so a day is added and the remainder
  // taken again: -1 s gives -1, then 86399, shown as 23:59:59; 86405 s gives 5, shown as 00:00:05.
  const std::int64_t clock = ((secs % kDay) + kDay) % kDay;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(clock / 3600),
                static_cast<int>(clock / 60 % 60), static_cast<int>(clock % 60));
  return text;
}

namespace {

// Appends a text field as CSV (RFC 4180): as it is, unless it holds a comma, a double quote or
// a line break, which would split the record; such a field is enclosed in double quotes, with
// each quote inside doubled.
void AppendField(std::string& line, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    line += field;
    return;
  }
  line += '"';
  for (char c : field) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

}  // namespace

std::string FormatCallLine(const calls::Call& call) {
  const base::LocalTime start = base::ToLocal(call.start);
  char date_time[64];
  std::snprintf(date_time, sizeof date_time, "%02d/%02d/%04d,%02d:%02d:%02d", start.day,
                start.month, start.year, start.hour, start.minute, start.second);
  std::string line = date_time;
  line += ',';
  AppendField(line, call.ext);
  line += ',';
  AppendField(line, call.dest);
  line += ',';
  line += FormatDuration(call.duration);
  line += '\n';
  return line;
}

std::string CallFileName(base::WallTime when) {
  const base::LocalTime t = base::ToLocal(when);
  char name[64];
  std::snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d.txt", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return name;
}

bool IsCallFileName(std::string_view name) {
  constexpr std::size_t kDigits = 14;
  // The length is tested first, so the digit scan cannot run past the end of a short name. Only
  // the form is checked: fourteen nines pass, though they name no real time.
  return name.size() == kDigits + 4 && name.ends_with(".txt") &&
         std::all_of(name.begin(), name.begin() + kDigits,
                     [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::vector<std::string>> FindRecords(const std::string& folder, char separator,
                                                   const std::vector<std::string>& lines,
                                                   base::WallTime not_before,
                                                   std::size_t max_reads) {
  // Sized like `lines` from the start, so the early returns also give one empty path per line.
  std::vector<std::string> found(lines.size());
  if (lines.empty()) return found;
  base::Result<std::vector<std::string>> names = base::FolderNames(folder);
  if (!names) {
    if (base::IsMissing(names.error())) return found;
    return std::unexpected(names.error());
  }
  // Names of one length in digits sort as the times they name.
  const std::string first = CallFileName(not_before);
  std::vector<std::string> candidates;
  for (std::string& name : *names) {
    if (IsCallFileName(name) && name >= first) candidates.push_back(std::move(name));
  }
  std::sort(candidates.begin(), candidates.end());
  // Cut only after sorting, so the latest names are the ones dropped; a line held only by a
  // dropped file comes back empty.
  if (candidates.size() > max_reads) candidates.resize(max_reads);

  // The lines still unaccounted for, each with the indexes that hold it, in order.
  std::map<std::string_view, std::deque<std::size_t>> sought;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    sought[lines[i]].push_back(i);
    longest = std::max(longest, lines[i].size());
  }
  for (const std::string& name : candidates) {
    const std::string path = settings::JoinPath(folder, name, separator);
    base::Result<std::string> content = base::ReadWholeFile(path);
    // An unreadable file is passed over rather than failing the whole search.
    if (!content || content->size() > longest) continue;
    auto it = sought.find(*content);
    if (it == sought.end()) continue;
    found[it->second.front()] = path;
    it->second.pop_front();
    // A used-up key is removed, so front() above never meets an empty queue and a further
    // identical file matches nothing.
    if (it->second.empty()) sought.erase(it);
    if (sought.empty()) break;
  }
  return found;
}

base::Result<std::string> WriteCall(
    const calls::Call& call, const std::string& folder, base::WallTime when, char separator,
    const std::function<void(const std::string& path)>& before_move) {
  const std::string first_path = settings::JoinPath(folder, CallFileName(when), separator);
  // Programs that watch the folder for ".txt" files never see the temporary name.
  auto pending = base::PendingFile::Create(settings::JoinPath(folder, ".belvoran-", separator),
                                           base::FileMode::kOrdinary, first_path);
  if (!pending) return std::unexpected(pending.error());
  if (auto written = pending->WriteAndClose(FormatCallLine(call)); !written) {
    return std::unexpected(written.error());
  }
  // The finished temporary file is reused for each name; only the name advances, never the times
  // inside the record.
  for (int k = 0; k <= kCallNameAttempts; ++k) {
    const std::string path =
        k == 0
            ? first_path
            : settings::JoinPath(folder, CallFileName(when + std::chrono::seconds(k)), separator);
    if (before_move) before_move(path);
    auto moved = pending->MoveToNew(path);
    if (!moved) return std::unexpected(moved.error());
    // False means the name was taken, so the next second is tried; an error from the move ends the
    // search at once.
    if (*moved) return path;
  }
  return std::unexpected(
      base::Error(base::ErrorKind::kRename, first_path, 0,
                  "rename " + first_path + ": no free file name in the following day"));
}

}  // namespace records
