#include "service/message_log.hpp"

#include <memory>
#include <thread>
#include <utility>

#include "base/mutex.hpp"
#include "store/defaults.hpp"
#include "store/file_io.hpp"

namespace service {

namespace {

using store::AppendFile;

// Collects a message's wire form.
class TextSink : public base::ByteSink {
 public:
  explicit TextSink(std::string& text) : text_(text) {}
  base::Status WriteBytes(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }

 private:
  std::string& text_;
};

// The buffer between the loop and the log's thread, and the thread. Add and BatchEnd belong
// to the loop; the rest of the state to the thread. Its lock is taken alone.
class LogWriter {
 public:
  explicit LogWriter(MessageLogOptions options)
      : options_(std::move(options)),
        path_(store::JoinPath(options_.folder, "messages.txt", options_.separator)),
        thread_([this] { Run(); }) {}

  ~LogWriter() {
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
    }
    changed_.NotifyAll();
    thread_.join();
  }

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void Add(const ami::Message& message) EXCLUDES(mu_) {
    scratch_.clear();
    TextSink sink(scratch_);
    (void)message.Write(sink);
    base::MutexLock lock(mu_);
    if (buffered_.size() + scratch_.size() > options_.buffer_limit) {
      ++skipped_;
      return;
    }
    buffered_ += scratch_;
  }

  void BatchEnd() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      // Already told, the thread takes this batch with the one it was told of: no wake-up.
      if (ready_ || (buffered_.empty() && skipped_ == 0)) return;
      ready_ = true;
    }
    changed_.NotifyAll();
  }

 private:
  void Run() EXCLUDES(mu_) {
    try {
      Open();  // the file is there from the start, as a user who switched the log on expects
      std::string batch;
      for (;;) {
        std::size_t skipped = 0;
        bool last = false;
        {
          base::MutexLock lock(mu_);
          changed_.Wait(mu_, [&]() REQUIRES(mu_) { return ready_ || stopping_; });
          batch.swap(buffered_);
          buffered_.clear();
          skipped = skipped_;
          skipped_ = 0;
          ready_ = false;
          last = stopping_;
        }
        Write(skipped, batch);
        if (last) return;
      }
    } catch (const std::exception&) {
      // Out of memory: the log ends, the events go on.
    }
  }

  // Writes one batch, with the line about the messages skipped before it, if any. A batch
  // that cannot be written is lost, as a skipped one is: the log's copy, never the event.
  void Write(std::size_t skipped, const std::string& batch) {
    if (batch.empty() && skipped == 0) return;
    if (!file_ && base::SteadyClock::now() >= next_open_) Open();
    if (!file_) return;
    base::Status written = {};
    if (skipped > 0) written = file_->WriteBytes(SkippedLine(skipped));
    if (written) written = file_->WriteBytes(batch);
    if (written) written = file_->Flush();
    if (!written) return Fail(written.error());
    reported_.reset();  // the batch reaching the file shows the log works (again)
  }

  void Fail(const base::Error& error) {
    file_.reset();
    next_open_ = base::DeadlineAfter(options_.reopen_wait);
    if ((!reported_ || !reported_->SameFault(error)) && options_.on_error) options_.on_error(error);
    reported_ = error;
  }

  void Open() {
    if (auto made = store::CreateFolders(options_.folder); !made) return Fail(made.error());
    base::Result<std::unique_ptr<AppendFile>> opened = AppendFile::Open(path_);
    if (!opened) return Fail(opened.error());
    file_ = std::move(*opened);
  }

  const MessageLogOptions options_;
  const std::string path_;
  std::string scratch_;  // the loop's

  base::Mutex mu_;
  base::CondVar changed_;  // a batch is ready, or the log stops
  std::string buffered_ GUARDED_BY(mu_);
  std::size_t skipped_ GUARDED_BY(mu_) = 0;
  bool ready_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;

  // The thread's.
  std::unique_ptr<AppendFile> file_;
  base::Deadline next_open_{};
  base::MaybeError reported_;  // the error last reported, until the log works again

  std::thread thread_;  // last: starts once everything above is made
};

}  // namespace

std::string SkippedLine(std::size_t count) {
  return "Belvoran: " + std::to_string(count) +
         " messages not logged, the disk did not keep up\r\n\r\n";
}

void AttachMessageLog(MessageLogOptions options, PipelineOptions& hooks) {
  auto log = std::make_shared<LogWriter>(std::move(options));
  hooks.on_message = [log](const ami::Message& message) { log->Add(message); };
  hooks.on_batch_end = [log] { log->BatchEnd(); };
}

}  // namespace service
