// The message log of one pipeline: every message the pipeline takes, in its wire form,
// appended to messages.txt in the calls folder. Opened for appending, never truncated.
//
// Not a thread of its own: AttachMessageLog sets the pipeline's hooks, which run on the
// pipeline's task only. The file is flushed and closed when the pipeline ends and drops them.
#pragma once

#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "service/pipeline.hpp"

namespace service {

struct MessageLogOptions {
  std::string folder;  // where messages.txt is written; created when missing
  char separator = '/';
  // How long after a failure the file is opened again (on a later message).
  base::Nanos reopen_wait{};
  // A failure to open or write the file, once per distinct error; events flow on unlogged.
  std::function<void(const base::Error&)> on_error;
};

// Sets `hooks.on_message` and `hooks.on_batch_end` so the pipeline logs its messages. The
// messages of a batch reach the file at its end (or every 64 KiB), whole messages only, so a
// reader of the file sees whole messages.
void AttachMessageLog(MessageLogOptions options, PipelineOptions& hooks);

}  // namespace service
