#include "store/call_writer.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "store/call_record.hpp"
#include "store/file_io.hpp"

namespace store {

CallWriter::CallWriter(CallWriterOptions options)
    : options_(std::move(options)),
      console_(options_.console ? *options_.console : base::StdoutConsole()) {
  if (!options_.journal_file.empty()) {
    JournalContent content;
    base::Result<std::unique_ptr<CallJournal>> opened =
        CallJournal::Open(options_.journal_file, content);
    if (!opened) {
      // Its calls stay in the file for a run that can mark them done: written now, they would
      // be written again by that run.
      Report(opened.error());
    } else {
      journal_ = std::move(*opened);
      next_id_ = content.last_id + 1;
      for (JournaledCall& entry : content.pending) {
        // Moved before the crash, but not marked done: its exact record is at that path.
        if (!entry.moving_to.empty()) {
          base::Result<std::string> there = ReadWholeFile(entry.moving_to);
          if (there && *there == FormatCallLine(entry.call)) {
            (void)journal_->Done(entry.id);
            continue;
          }
        }
        queue_.push_back({entry.id, std::move(entry.call)});
      }
      if (queue_.empty()) (void)journal_->Clear();
    }
  }
  task_ = std::jthread([this] { Run(); });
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
  std::optional<base::Error> report;
  {
    base::MutexLock lock(mu_);
    const std::uint64_t id = next_id_++;
    if (journal_) report = NoteJournal(journal_->Add(id, call));
    queue_.push_back({id, call});
  }
  changed_.NotifyAll();
  if (report) Report(*report);
}

bool CallWriter::Stop(base::Nanos limit) {
  base::MutexLock lock(mu_);
  stopping_ = true;
  changed_.NotifyAll();
  return changed_.WaitUntil(mu_, base::DeadlineAfter(limit),
                            [&]() REQUIRES(mu_) { return stopped_; });
}

std::size_t CallWriter::Waiting() const {
  base::MutexLock lock(mu_);
  return queue_.size();
}

std::uint64_t CallWriter::Written() const {
  base::MutexLock lock(mu_);
  return written_;
}

std::optional<base::Error> CallWriter::NoteJournal(const base::Status& status) {
  if (status) {
    journal_error_.reset();
    return std::nullopt;
  }
  if (journal_error_ == status.error()) return std::nullopt;
  journal_error_ = status.error();
  return status.error();
}

void CallWriter::Report(const base::Error& error) {
  // Recorded first: whoever reads the line finds the error recorded.
  if (options_.on_error) options_.on_error(error);
  console_.Line("Error Writing Call: " + error.Text());
}

base::Result<std::string> CallWriter::WriteOne(const Item& item,
                                               std::optional<base::Error>& journal_report,
                                               std::string& error_key) {
  const std::string folder = options_.folder ? options_.folder() : std::string();
  const base::WallTime when = options_.clock();
  base::Result<std::string> status = TryWrite(item, folder, when, journal_report);
  if (!status) {
    // The texts name the record's path, which changes with every second: the same fault on
    // the next try is the same error.
    const std::string name = CallFileName(when);
    std::string_view text = status.error().Text();
    error_key.clear();
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name)) {
      error_key.append(text.substr(0, at));
      error_key += '*';
      text.remove_prefix(at + name.size());
    }
    error_key.append(text);
  }
  return status;
}

base::Result<std::string> CallWriter::TryWrite(const Item& item, const std::string& folder,
                                               base::WallTime when,
                                               std::optional<base::Error>& journal_report) {
  auto write = [&] {
    return WriteCall(item.call, folder, when, options_.separator, [&](const std::string& path) {
      base::MutexLock lock(mu_);
      if (!journal_) return;
      if (auto r = NoteJournal(journal_->Moving(item.id, path))) journal_report = r;
    });
  };
  if (auto made = CreateFolders(folder); !made) return std::unexpected(made.error());
  base::Result<std::string> written = write();
  // What stood at the folder's place may have changed between the check and the write (a
  // file in the way removed, the folder moved): checked and tried once more, so a folder being
  // mended does not show as a second, different error.
  if (!written && CreateFolders(folder)) written = write();
  return written;
}

void CallWriter::Run() {
  try {
    base::Nanos retry = options_.first_retry;
    base::Deadline next = base::SteadyClock::now();  // the pace and the retry delay
    base::MutexLock lock(mu_);
    for (;;) {
      changed_.Wait(mu_, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      if (changed_.WaitUntil(mu_, next, [&]() REQUIRES(mu_) { return stopping_; })) break;
      const Item item = queue_.front();
      lock.Unlock();

      std::optional<base::Error> journal_report;
      std::string error_key;
      const base::Result<std::string> status = WriteOne(item, journal_report, error_key);
      std::optional<base::Error> recovered;
      std::optional<base::Error> failed;
      if (status) {
        recovered = std::exchange(reported_, std::nullopt);
        reported_key_.clear();
        retry = options_.first_retry;
        next = base::DeadlineAfter(options_.pause);
      } else {
        if (!reported_ || reported_key_ != error_key) {
          failed = reported_ = status.error();
          reported_key_ = error_key;
        }
        next = base::DeadlineAfter(retry);
        retry = std::min(retry * 2, options_.max_retry);
      }

      lock.Lock();
      if (status) {
        queue_.pop_front();
        ++written_;
        if (journal_) {
          if (auto r = NoteJournal(journal_->Done(item.id))) journal_report = r;
          // Nothing pending: the journal starts afresh, so it never grows with the calls.
          if (queue_.empty()) {
            if (auto r = NoteJournal(journal_->Clear())) journal_report = r;
          }
        }
      }
      lock.Unlock();
      if (journal_report) Report(*journal_report);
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

}  // namespace store
