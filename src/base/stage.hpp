// Stage<T>: a running pipeline stage as its creator gets it back: the receiving end of the
// stage's output queue and the thread that feeds it.
//
// The thread has an owner: whoever holds the Stage. Destroying the Stage joins the thread, so
// the owner first makes sure it ends (its input closes, or the owner closes the output, which
// makes the stage's next hand-over fail and the stage close its input and end).
#pragma once

#include <thread>

#include "base/chan.hpp"

namespace base {

template <class T>
struct Stage {
  ChanPtr<T> output;
  std::jthread task;
};

}  // namespace base
