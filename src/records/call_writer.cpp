#include "records/call_writer.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "base/file_io.hpp"
#include "records/call_record.hpp"
#include "settings/defaults.hpp"

namespace records {

CallWriter::CallWriter(CallWriterOptions options)
    : options_(std::move(options)),
      console_(options_.console ? *options_.console : base::StdoutConsole()) {
  if (!options_.journal_file.empty()) OpenJournal();
  task_ = std::jthread([this] { Run(); });
}

void CallWriter::OpenJournal() {
  JournalContent content;
  base::Result<std::unique_ptr<CallJournal>> opened =
      CallJournal::Open(options_.journal_file, content);
  if (!content.damaged.empty()) {
    const std::size_t n = content.damaged.size();
    std::string note = std::to_string(n) + (n == 1 ? " line" : " lines") + " of the journal " +
                       options_.journal_file + " could not be read";
    if (content.damaged_error) {
      note += " and could not be kept in " + DamagedFileOf(options_.journal_file) + " (" +
              content.damaged_error->Text() + "); the journal is left as it is";
    } else {
      note += "; kept in " + content.damaged_kept_in;
    }
    console_.Line("Error Reading Journal: " + note);
    journal_damage_ = std::move(note);
  }
  if (!opened) {
    // Unread, its calls are not known to this run: they stay in it for a run that can read
    // it, and nothing is appended to it (the ids of new entries could repeat its own).
    console_.Line((content.read ? "Error Writing Journal: " : "Error Reading Journal: ") +
                  opened.error().Text());
  }
  JournalNews news;
  {
    base::MutexLock lock(mu_);
    if (!opened) {
      SetJournalError(opened.error());
      if (!content.read) return;
    } else {
      journal_ = std::move(*opened);
    }
    journal_known_ = true;
    QueueJournaled(content);
    // Written out now when the journal can be written; otherwise once it can.
    if (journal_) news = MendJournal();
    if (journal_ && !journal_error_ && queue_.empty()) news.Add(NoteJournal(journal_->Clear()));
  }
  Say(news);
}

void CallWriter::QueueJournaled(JournalContent& content) {
  next_id_ = content.last_id + 1;
  for (JournaledCall& entry : content.pending) {
    // Moved before the crash, but not marked done: its exact record is at that path.
    if (!entry.moving_to.empty()) {
      base::Result<std::string> there = base::ReadWholeFile(entry.moving_to);
      if (there && *there == FormatCallLine(entry.call)) {
        undone_.push_back(entry.id);
        continue;
      }
    }
    queue_.push_back({entry.id, std::move(entry.call), /*look_first=*/true});
    waiting_.store(queue_.size());
  }
}

CallWriter::~CallWriter() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.NotifyAll();
  if (task_.joinable()) task_.join();
}

void CallWriter::Add(const calls::Call& call) {
  JournalNews news;
  {
    base::MutexLock lock(mu_);
    const std::uint64_t id = next_id_++;
    queue_.push_back({id, call});
    waiting_.store(queue_.size());
    if (journal_known_) {
      // After a fault, what the journal lacks goes first, so its entries keep their order.
      if (journal_error_) news = MendJournal();
      base::Status added = base::Fail("");
      if (!journal_error_) {
        added = journal_->Add(id, call);
        news.Add(NoteJournal(added));
      }
      if (!added) unjournaled_.emplace(id, call);
    }
  }
  changed_.NotifyAll();
  Say(news);
}

namespace {

std::string Calls(std::size_t n) { return std::to_string(n) + (n == 1 ? " call" : " calls"); }

// How far before its answer a call's record may be named: the local time's rules (a summer
// time's end) can set the names back an hour.
constexpr base::Nanos kNameSlack = std::chrono::hours(2);

}  // namespace

bool CallWriter::Unheld(const Item& item) const {
  return !journal_known_ || unjournaled_.contains(item.id);
}

std::size_t CallWriter::UnheldCount() const {
  if (!journal_known_) return queue_.size();
  return static_cast<std::size_t>(std::count_if(
      queue_.begin(), queue_.end(),
      [&](const Item& item) REQUIRES(mu_) { return unjournaled_.contains(item.id); }));
}

std::deque<CallWriter::Item>::const_iterator CallWriter::NextUnheld() const {
  return std::find_if(queue_.begin(), queue_.end(),
                      [&](const Item& item) REQUIRES(mu_) { return Unheld(item); });
}

bool CallWriter::Stop(base::Nanos limit, std::optional<base::Nanos> unheld_limit) {
  const base::Deadline in_hand_by = base::DeadlineAfter(limit);
  const base::Deadline unheld_by = base::DeadlineAfter(unheld_limit.value_or(limit));
  JournalNews news;
  std::size_t unheld;
  {
    base::MutexLock lock(mu_);
    // A journal that can be written again takes them all.
    if (journal_error_) news = MendJournal();
    unheld = UnheldCount();
    stopping_ = true;
    stop_by_ = unheld_by;
  }
  changed_.NotifyAll();
  Say(news);
  if (unheld > 0) console_.Line("Stopping: writing " + Calls(unheld) + " that no journal holds");

  base::MutexLock lock(mu_);
  // Tries end at `unheld_by`; the one in hand then still has until `in_hand_by` to finish.
  const base::Deadline until = unheld > 0 ? std::max(unheld_by, in_hand_by) : in_hand_by;
  const bool stopped = changed_.WaitUntil(mu_, until, [&]() REQUIRES(mu_) { return stopped_; });
  const std::size_t lost = UnheldCount();
  lock.Unlock();
  if (lost > 0) {
    console_.Line("Calls lost at the stop: " + std::to_string(lost) +
                  " (no record file, and no journal holds them)");
  }
  return stopped;
}

std::size_t CallWriter::Waiting() const { return waiting_.load(); }

std::uint64_t CallWriter::Written() const { return written_.load(); }

base::MaybeError CallWriter::JournalError() const {
  base::MutexLock lock(shown_mu_);
  return shown_journal_error_;
}

void CallWriter::SetJournalError(base::MaybeError error) {
  journal_error_ = error;
  base::MutexLock lock(shown_mu_);
  shown_journal_error_ = std::move(error);
}

void CallWriter::JournalNews::Add(const JournalNews& later) {
  if (later.failed) {
    failed = later.failed;
    mended = false;
  } else if (later.mended) {
    mended = !failed;
    failed.reset();
  }
}

CallWriter::JournalNews CallWriter::NoteJournal(const base::Status& status) {
  JournalNews news;
  if (status) {
    news.mended = journal_error_.has_value();
    SetJournalError(std::nullopt);
    return news;
  }
  if (!journal_error_ || !journal_error_->SameFault(status.error())) news.failed = status.error();
  SetJournalError(status.error());
  return news;
}

CallWriter::JournalNews CallWriter::MendJournal() {
  if (!journal_known_) return {};
  if (!journal_) {
    base::Result<std::unique_ptr<CallJournal>> reopened =
        CallJournal::Reopen(options_.journal_file);
    if (!reopened) return NoteJournal(std::unexpected(reopened.error()));
    journal_ = std::move(*reopened);
  }
  for (auto it = unjournaled_.begin(); it != unjournaled_.end(); it = unjournaled_.erase(it)) {
    if (auto added = journal_->Add(it->first, it->second); !added) return NoteJournal(added);
  }
  for (auto it = undone_.begin(); it != undone_.end(); it = undone_.erase(it)) {
    if (auto done = journal_->Done(*it); !done) return NoteJournal(done);
  }
  return NoteJournal({});
}

void CallWriter::Say(const JournalNews& news) {
  if (news.failed) console_.Line("Error Writing Journal: " + news.failed->Text());
  if (news.mended) console_.Line("Journal written again");
}

void CallWriter::Report(const base::Error& error) {
  // Recorded first: whoever reads the line finds the error recorded.
  if (options_.on_error) options_.on_error(error);
  const std::string line = "Error Writing Call: " + error.Text();
  if (options_.say_error) {
    options_.say_error(line, error);
  } else {
    console_.Line(line);
  }
}

base::Result<std::string> CallWriter::WriteOne(const Item& item, const std::string& folder,
                                               JournalNews& news, Fault& fault) {
  const base::WallTime when = options_.clock();
  base::Result<std::string> status = TryWrite(item, folder, when, news);
  if (!status) {
    const base::Error& error = status.error();
    fault = Fault{error.Kind(), error.Path(), error.Code()};
    // A path inside the folder is a record's, whose name changes with every second: the same
    // fault on the next try names another record.
    const std::string in_folder = settings::JoinPath(folder, "", options_.separator);
    if (fault.path.size() > in_folder.size() && fault.path.starts_with(in_folder)) {
      fault.path = in_folder;
    }
  }
  return status;
}

base::Result<std::string> CallWriter::TryWrite(const Item& item, const std::string& folder,
                                               base::WallTime when, JournalNews& news) {
  auto write = [&] {
    return WriteCall(item.call, folder, when, options_.separator, [&](const std::string& path) {
      base::MutexLock lock(mu_);
      // A call without its entry needs no move entry; a journal at fault gets none.
      if (!journal_ || journal_error_ || unjournaled_.contains(item.id)) return;
      news.Add(NoteJournal(journal_->Moving(item.id, path)));
    });
  };
  if (auto made = base::CreateFolders(folder); !made) return std::unexpected(made.error());
  base::Result<std::string> written = write();
  // What stood at the folder's place may have changed between the check and the write (a
  // file in the way removed, the folder moved): checked and tried once more, so a folder being
  // mended does not show as a second, different error.
  if (!written && base::CreateFolders(folder)) written = write();
  return written;
}

CallWriter::JournalNews CallWriter::LookForRecords(const std::string& folder) {
  std::vector<std::uint64_t> ids;
  std::vector<std::string> lines;
  base::WallTime earliest = base::WallTime::max();
  {
    base::MutexLock lock(mu_);
    for (const Item& item : queue_) {
      if (!item.look_first) continue;
      ids.push_back(item.id);
      lines.push_back(FormatCallLine(item.call));
      earliest = std::min(earliest, item.call.start);
    }
  }
  const base::WallTime not_before =
      earliest < base::WallTime::min() + kNameSlack ? base::WallTime::min() : earliest - kNameSlack;
  // A folder that cannot be looked through leaves the calls to be written: a record twice is
  // better than a record lost.
  std::set<std::uint64_t> there;
  if (!ids.empty()) {
    base::Result<std::vector<std::string>> found =
        FindRecords(folder, options_.separator, lines, not_before);
    for (std::size_t i = 0; found && i < found->size(); ++i) {
      if (!(*found)[i].empty()) there.insert(ids[i]);
    }
  }

  JournalNews news;
  base::MutexLock lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (!there.contains(it->id)) {
      it->look_first = false;
      ++it;
      continue;
    }
    undone_.push_back(it->id);  // written by the earlier run: only its "done" is owed
    it = queue_.erase(it);
  }
  waiting_.store(queue_.size());
  if (journal_known_ && !there.empty()) {
    news.Add(MendJournal());
    if (queue_.empty() && !journal_error_) news.Add(NoteJournal(journal_->Clear()));
  }
  return news;
}

void CallWriter::Run() {
  try {
    base::Nanos retry = options_.first_retry;
    base::Deadline next = base::SteadyClock::now();  // the pace and the retry delay
    // Stopping, only the calls no journal holds are still written, and only while a try can
    // begin in the time the stop allows; the journal keeps the others for the next start.
    const auto must_end = [&]() REQUIRES(mu_) {
      return stopping_ && (next > stop_by_ || NextUnheld() == queue_.end());
    };
    bool stop_seen = false;
    base::MutexLock lock(mu_);
    for (;;) {
      changed_.Wait(mu_, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      if (stopping_ && !stop_seen) {
        // A retry delay grown long waits no longer than the pace now: the folder may be back,
        // and the calls no journal holds have only the stop's time left.
        stop_seen = true;
        next = std::min(next, base::DeadlineAfter(options_.pause));
      }
      if (must_end()) break;
      if (changed_.WaitUntil(mu_, next, [&]() REQUIRES(mu_) { return stopping_ && !stop_seen; })) {
        continue;  // the stop came meanwhile: the wait is looked at again
      }
      if (must_end()) break;
      const Item item = stopping_ ? *NextUnheld() : queue_.front();
      lock.Unlock();
      const std::optional<std::string> folder =
          options_.folder ? options_.folder() : std::optional<std::string>(std::string());
      if (!folder) {
        next = base::DeadlineAfter(options_.first_retry);  // asked again then
        lock.Lock();
        continue;
      }
      if (item.look_first) {
        Say(LookForRecords(*folder));
        lock.Lock();
        continue;
      }

      JournalNews news;
      Fault fault;
      const base::Result<std::string> status = WriteOne(item, *folder, news, fault);
      std::optional<base::Error> recovered;
      std::optional<base::Error> failed;
      if (status) {
        recovered = std::exchange(reported_, std::nullopt);
        retry = options_.first_retry;
        next = base::DeadlineAfter(options_.pause);
      } else {
        if (!reported_ || reported_fault_ != fault) {
          failed = reported_ = status.error();
          reported_fault_ = std::move(fault);
        }
        next = base::DeadlineAfter(retry);
        retry = std::min(retry * 2, options_.max_retry);
      }

      lock.Lock();
      if (status) {
        // The head, unless the stop took a call further back.
        const auto done = std::find_if(queue_.begin(), queue_.end(),
                                       [&](const Item& queued) { return queued.id == item.id; });
        if (done != queue_.end()) queue_.erase(done);
        waiting_.store(queue_.size());
        ++written_;
        if (journal_known_) {
          // A call that never had its entry needs no "done".
          if (unjournaled_.erase(item.id) == 0) undone_.push_back(item.id);
          news.Add(MendJournal());
          // Nothing pending: the journal starts afresh, so it never grows with the calls.
          if (queue_.empty() && !journal_error_) news.Add(NoteJournal(journal_->Clear()));
        }
      } else if (journal_error_) {
        news.Add(MendJournal());  // tried again at the writer's pace
      }
      lock.Unlock();
      Say(news);
      if (failed) Report(*failed);
      if (status && options_.on_written) options_.on_written(item.call, *status);
      if (recovered) {
        if (options_.on_written_again) options_.on_written_again(*recovered);
        console_.Line("Calls written again");
      }
      lock.Lock();
    }
  } catch (const std::exception& e) {
    console_.Line(std::string("Error Writing Call: ") + e.what());
  }
  base::MutexLock lock(mu_);
  stopped_ = true;
  changed_.NotifyAll();
}

}  // namespace records
