// The message log of one pipeline: every event the pipeline takes, in its wire form, appended
// to messages.txt in the calls folder. Opened for appending, never truncated.
//
// Written by a base::LineWriter (a bounded queue, and a task that ends after a while without
// messages): the connection's loop only copies each message into the queue and, at the end of
// each socket read's batch, wakes the writer's task, which writes what is queued to the file in
// one write. The loop never waits for the disk: when the queue is full (the disk does not keep
// up) messages are skipped, and the log says how many in one line before the next ones it
// writes. The writer is owned by the pipeline's hooks: it writes what is queued, closes the
// file and joins its task when the last of them is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "service/pipeline.hpp"

namespace service {

struct MessageLogOptions {
  std::string folder;  // where messages.txt is written; created when missing
  char separator = '/';
  // How long after a failure the file is opened again (on a later batch).
  base::Nanos reopen_wait{};
  // A failure to open or write the file, once per distinct error, on the writer's task; events
  // flow on unlogged.
  std::function<void(const base::Error&)> on_error;
  // Bytes the loop may queue for the writer before it skips messages.
  std::size_t buffer_limit = 1 << 20;
};

// The line the log writes where it had to skip `count` messages.
std::string SkippedLine(std::size_t count);

// Sets `hooks.on_message` and `hooks.on_batch_end` so the pipeline logs its messages. A
// reader of the file sees whole messages only.
void AttachMessageLog(MessageLogOptions options, PipelineOptions& hooks);

}  // namespace service
