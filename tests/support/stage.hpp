// Stage<T>: a running pipeline stage as its creator gets it back: the receiving end of the
// stage's output queue and the thread that feeds it.
//
// Not thread-safe: the Stage, and with it the thread, has one owner, whoever holds it.
// Destroying the Stage joins the thread, so the owner first makes sure it ends (its input
// closes, or the owner closes the output, which makes the stage's next hand-over fail and the
// stage close its input and end). The output channel itself is thread-safe.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "ami/chan.hpp"

namespace support {

template <class T>
struct Stage {
  ami::ChanPtr<T> output;
  std::jthread task;
};

// Starts a stage's task: runs `body` (the stage's loop) on a thread of its own, then closes the
// output and the input, whether the body returned or threw, so the consumer sees the end and a
// producer blocked handing the stage a message is released. A failure inside the body (out of
// memory) ends the stage like any other end. When no thread can be started, the stage is over
// before it began: both queues are closed at once.
template <class In, class Out, class Body>
Stage<Out> StartStage(ami::ChanPtr<In> input, ami::ChanPtr<Out> output, Body body) {
  try {
    std::jthread task([input, output, body = std::move(body)]() mutable {
      try {
        body();
      } catch (const std::exception&) {
      }
      output->Close();
      input->Close();
    });
    return {std::move(output), std::move(task)};
  } catch (const std::system_error&) {
    output->Close();
    input->Close();
    return {std::move(output), std::jthread()};
  }
}

}  // namespace support
