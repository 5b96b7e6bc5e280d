#include "service/message_log.hpp"

#include <memory>
#include <utility>

#include "store/defaults.hpp"
#include "store/file_io.hpp"

namespace service {

namespace {

using store::AppendFile;

// The batch goes to the file at the end of every batch of messages, or once this much has
// gathered.
constexpr std::size_t kLogBatchBytes = 64 * 1024;

// One message's wire form appended to the batch, which goes to the file once kLogBatchBytes
// have gathered. A failed write loses the log's copy, never the event.
base::Status AppendMessage(AppendFile& file, const ami::Message& message) {
  if (base::Status written = message.Write(file); !written) return written;
  if (file.Pending() >= kLogBatchBytes) return file.Flush();
  return {};
}

// The log's state, shared by the hooks (which are copyable); only the pipeline's task uses it.
struct LogState {
  MessageLogOptions options;
  std::string path;
  std::unique_ptr<AppendFile> file;
  base::Deadline next_open{};
  base::MaybeError reported;  // the error last reported, until the log works again

  void Fail(const base::Error& error) {
    file.reset();
    next_open = base::DeadlineAfter(options.reopen_wait);
    if (reported != error && options.on_error) options.on_error(error);
    reported = error;
  }

  void Open() {
    if (auto made = store::CreateFolders(options.folder); !made) return Fail(made.error());
    base::Result<std::unique_ptr<AppendFile>> opened = AppendFile::Open(path);
    if (!opened) return Fail(opened.error());
    file = std::move(*opened);
  }
};

}  // namespace

void AttachMessageLog(MessageLogOptions options, PipelineOptions& hooks) {
  auto log = std::make_shared<LogState>();
  log->path = store::JoinPath(options.folder, "messages.txt", options.separator);
  log->options = std::move(options);
  log->Open();
  hooks.on_message = [log](const ami::Message& message) {
    if (!log->file && base::SteadyClock::now() >= log->next_open) log->Open();
    if (!log->file) return;
    if (base::Status written = AppendMessage(*log->file, message); !written) {
      log->Fail(written.error());
    }
  };
  // The batch reaching the file is what shows the log works (again).
  hooks.on_batch_end = [log] {
    if (!log->file) return;
    if (base::Status flushed = log->file->Flush(); !flushed) {
      log->Fail(flushed.error());
    } else {
      log->reported.reset();
    }
  };
}

}  // namespace service
