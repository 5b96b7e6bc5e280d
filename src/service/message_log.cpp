#include "service/message_log.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/file_io.hpp"
#include "base/line_writer.hpp"
#include "settings/defaults.hpp"

namespace service {

namespace {

using base::AppendFile;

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

// messages.txt as the writer's task sees it: opened again after a failure once `reopen_wait`
// has passed; until then what it is given is lost, as a skipped message is (the log's copy,
// never the event). Used by the writer's task only.
class LogFile {
 public:
  explicit LogFile(const MessageLogOptions& options)
      : folder_(options.folder),
        path_(settings::JoinPath(options.folder, "messages.txt", options.separator)),
        reopen_wait_(options.reopen_wait) {}

  // Writes `text` (whole messages) and hands it to the system; an empty text only opens the
  // file. The error is the one that closed the file, still in force while it stays closed.
  base::Status Write(std::string_view text) {
    if (!file_ && base::SteadyClock::now() >= next_open_) {
      if (base::Status opened = Open(); !opened) return Fail(opened.error());
    }
    if (!file_) return std::unexpected(*closed_by_);
    if (text.empty()) return {};
    // Unbuffered: the batch goes to the system in one write, so a reader sees whole messages.
    if (base::Status written = file_->WriteBytes(text); !written) return Fail(written.error());
    return {};
  }

 private:
  base::Status Open() {
    if (auto made = base::CreateFolders(folder_); !made) return made;
    base::Result<std::unique_ptr<AppendFile>> opened = AppendFile::Open(path_, /*buffered=*/false);
    if (!opened) return std::unexpected(opened.error());
    file_ = std::move(*opened);
    return {};
  }

  base::Status Fail(const base::Error& error) {
    file_.reset();
    next_open_ = base::DeadlineAfter(reopen_wait_);
    closed_by_ = error;
    return std::unexpected(error);
  }

  const std::string folder_;
  const std::string path_;
  const base::Nanos reopen_wait_;
  std::unique_ptr<AppendFile> file_;
  base::Deadline next_open_{};
  base::MaybeError closed_by_;
};

// How long the writer's task waits for the next batch before it ends: a live exchange's events
// keep one task (a wake-up is then a signal, not a thread's start), an idle log holds none.
constexpr base::Nanos kWriterLinger = std::chrono::seconds(10);

// The loop's side: each message's wire form goes to the writer's queue, and each batch's end
// wakes the writer's task once.
class MessageLog {
 public:
  explicit MessageLog(const MessageLogOptions& options)
      : file_(options),
        writer_(base::LineWriterOptions{
            .capacity_bytes = options.buffer_limit,
            .write = [this](std::string_view text) { return file_.Write(text); },
            // Told of each new error; a batch that reaches the file again ends the fault.
            .on_fault =
                [on_error = options.on_error](const base::MaybeError& fault) {
                  if (fault && on_error) on_error(*fault);
                },
            .skipped_line = [](std::uint64_t count) { return SkippedLine(count); },
            .linger = kWriterLinger,
        }) {
    // An empty text: the writer's task opens the file now, so it is there from the start, as
    // a user who switched the log on expects.
    (void)writer_.Post("");
  }

  void Add(const ami::Message& message) {
    scratch_.clear();
    TextSink sink(scratch_);
    (void)message.Write(sink);
    (void)writer_.Add(scratch_);  // dropped when the queue is full: counted for the log's line
  }

  void BatchEnd() { writer_.Wake(); }

 private:
  LogFile file_;  // before the writer, whose task uses it
  std::string scratch_;
  base::LineWriter writer_;  // last: its destructor writes what is queued and joins its task
};

}  // namespace

std::string SkippedLine(std::size_t count) {
  return "Belvoran: " + std::to_string(count) +
         " messages not logged, the disk did not keep up\r\n\r\n";
}

void AttachMessageLog(MessageLogOptions options, PipelineOptions& hooks) {
  auto log = std::make_shared<MessageLog>(options);
  hooks.on_message = [log](const ami::Message& message) { log->Add(message); };
  hooks.on_batch_end = [log] { log->BatchEnd(); };
}

}  // namespace service
