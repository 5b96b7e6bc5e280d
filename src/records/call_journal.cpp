#include "records/call_journal.hpp"

#include <map>
#include <optional>
#include <utility>

#include "records/field_text.hpp"

namespace records {

std::string CallEntry(std::uint64_t id, const calls::Call& call) {
  return "C " + std::to_string(id) + ' ' + std::to_string(call.start.time_since_epoch().count()) +
         ' ' + std::to_string(call.duration.count()) + ' ' + EncodeField(call.ext) + ' ' +
         EncodeField(call.dest) + '\n';
}

std::string DamagedFileOf(const std::string& journal_path) { return journal_path + ".damaged"; }

namespace {

// Reads one entry into `pending`; false when the line does not parse. An entry that parses but
// concerns no pending call (a move or "done" of a call already done) changes nothing.
bool ReadEntry(std::string_view line, std::map<std::uint64_t, JournaledCall>& pending,
               std::uint64_t& last_id) {
  const std::vector<std::string_view> f = SplitFields(line);
  if (f.size() < 2 || f[0].size() != 1) return false;
  const std::optional<std::uint64_t> id = ParseInt<std::uint64_t>(f[1]);
  if (!id) return false;
  switch (f[0][0]) {
    case 'C': {
      if (f.size() != 6) return false;
      const auto start = ParseInt<std::int64_t>(f[2]);
      const auto duration = ParseInt<std::int64_t>(f[3]);
      std::optional<std::string> ext = DecodeField(f[4]);
      std::optional<std::string> dest = DecodeField(f[5]);
      if (!start || !duration || !ext || !dest || ext->empty()) return false;
      JournaledCall& entry = pending[*id];
      entry.id = *id;
      entry.call.ext = std::move(*ext);
      entry.call.dest = std::move(*dest);
      entry.call.start = base::WallTime(base::Nanos(*start));
      entry.call.duration = base::Nanos(*duration);
      break;
    }
    case 'M': {
      if (f.size() != 3) return false;
      std::optional<std::string> path = DecodeField(f[2]);
      if (!path) return false;
      auto it = pending.find(*id);
      if (it == pending.end()) return true;
      it->second.moving_to = std::move(*path);
      break;
    }
    case 'D':
      if (f.size() != 2) return false;
      pending.erase(*id);
      break;
    default:
      return false;
  }
  if (*id > last_id) last_id = *id;
  return true;
}

// Appends `lines` to the side file at `path` (created owner-only: the lines hold numbers).
base::Status AppendLines(const std::string& path, const std::vector<std::string>& lines) {
  if (auto made = base::CheckWritable(path); !made) return made;
  base::Result<std::unique_ptr<base::AppendFile>> file =
      base::AppendFile::Open(path, /*buffered=*/false);
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  for (const std::string& line : lines) bytes += line + '\n';
  return (*file)->WriteBytes(bytes);
}

}  // namespace

JournalContent ParseJournal(std::string_view text) {
  JournalContent content;
  // Pending calls by id, in the order of their ids (which is the order they were added).
  std::map<std::uint64_t, JournaledCall> pending;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    // A last line without its line feed is a torn entry: never read, but kept as damaged.
    const std::string_view line = text.substr(begin, end - begin);
    const bool whole = end != std::string_view::npos;
    begin = whole ? end + 1 : text.size();
    // An empty line is what an append that failed before writing anything leaves.
    if (line.empty()) continue;
    if (!whole || !ReadEntry(line, pending, content.last_id)) {
      content.damaged.emplace_back(line);
    }
  }
  for (auto& [id, entry] : pending) content.pending.push_back(std::move(entry));
  return content;
}

base::Result<std::unique_ptr<CallJournal>> CallJournal::Open(const std::string& path,
                                                             JournalContent& content) {
  content = {};
  std::unique_ptr<CallJournal> journal(new CallJournal(path, nullptr));
  base::Result<std::string> text = base::ReadWholeFile(path);
  if (!text) {
    // Missing on a first start. A journal that exists and cannot be read fails here too (its
    // calls are not ours to drop, and its ids are unknown): the caller keeps this run's calls
    // in memory.
    if (auto created = base::CheckWritable(path); !created) return std::unexpected(created.error());
    text = base::ReadWholeFile(path);
    if (!text) return std::unexpected(text.error());
  }
  content = ParseJournal(*text);
  content.read = true;
  if (!content.damaged.empty()) {
    const std::string side = DamagedFileOf(path);
    if (auto kept = AppendLines(side, content.damaged); kept) {
      content.damaged_kept_in = side;
    } else {
      content.damaged_error = kept.error();
      journal->keep_ = true;  // this file is the only copy of them
    }
  }
  if (!text->empty() && !journal->keep_) {
    // The pending calls keep their last move: the record may already be at that path.
    std::string kept;
    for (const JournaledCall& entry : content.pending) {
      kept += CallEntry(entry.id, entry.call);
      if (!entry.moving_to.empty()) {
        kept += "M " + std::to_string(entry.id) + ' ' + EncodeField(entry.moving_to) + '\n';
      }
    }
    // A journal that cannot be rewritten (a read-only folder) is appended to as it is.
    if (journal->Rewrite(kept)) return journal;
  }
  base::Result<std::unique_ptr<base::AppendFile>> file =
      base::AppendFile::Open(path, /*buffered=*/false);
  if (!file) return std::unexpected(file.error());
  journal->file_ = std::move(*file);
  // A torn last line must not join the next entry.
  journal->torn_ = !text->empty() && !text->ends_with('\n');
  return journal;
}

base::Result<std::unique_ptr<CallJournal>> CallJournal::Reopen(const std::string& path) {
  base::Result<std::unique_ptr<base::AppendFile>> file =
      base::AppendFile::Open(path, /*buffered=*/false);
  if (!file) return std::unexpected(file.error());
  std::unique_ptr<CallJournal> journal(new CallJournal(path, std::move(*file)));
  journal->torn_ = true;  // whatever ends the file now, the next entry starts a line
  return journal;
}

base::Status CallJournal::Append(const std::string& line) {
  if (!file_) {
    base::Result<std::unique_ptr<base::AppendFile>> file =
        base::AppendFile::Open(path_, /*buffered=*/false);
    if (!file) return std::unexpected(file.error());
    file_ = std::move(*file);
    torn_ = true;  // whatever the failed rewrite left must not join this entry
  }
  // After a failed append part of the line may be in the file: a line feed first ends it, so
  // it is skipped as a torn entry and this one stands on its own line.
  const std::string bytes = torn_ ? '\n' + line : line;
  if (auto written = file_->WriteBytes(bytes); !written) {
    torn_ = true;
    return written;
  }
  torn_ = false;
  return {};
}

base::Status CallJournal::Add(std::uint64_t id, const calls::Call& call) {
  return Append(CallEntry(id, call));
}

base::Status CallJournal::Moving(std::uint64_t id, const std::string& path) {
  return Append("M " + std::to_string(id) + ' ' + EncodeField(path) + '\n');
}

base::Status CallJournal::Done(std::uint64_t id) {
  return Append("D " + std::to_string(id) + '\n');
}

base::Status CallJournal::Clear() {
  if (keep_) return {};
  if (!file_) return Rewrite(std::string());
  // Cut in place: quick, and an entry appended next starts a clean file.
  if (auto cut = file_->Truncate(); !cut) return cut;
  torn_ = false;
  return {};
}

base::Status CallJournal::Rewrite(const std::string& content) {
  // Closed first: Windows replaces no file that is open.
  file_.reset();
  auto pending = base::PendingFile::Create(path_ + ".", base::FileMode::kOwnerOnly, path_);
  if (!pending) return std::unexpected(pending.error());
  if (auto written = pending->WriteAndClose(content); !written) return written;
  if (auto moved = pending->ReplaceTo(path_); !moved) return moved;
  base::Result<std::unique_ptr<base::AppendFile>> file =
      base::AppendFile::Open(path_, /*buffered=*/false);
  if (!file) return std::unexpected(file.error());
  file_ = std::move(*file);
  torn_ = false;
  return {};
}

}  // namespace records
