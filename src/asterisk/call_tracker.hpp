// The call tracker: turns channel events into completed calls.
#pragma once

#include <string>

#include "asterisk/message.hpp"
#include "base/clock.hpp"
#include "base/stage.hpp"

namespace asterisk {

// One completed call.
struct Call {
  std::string Ext;                 // caller number; never empty
  base::WallTime Start{};          // when the answer was handled
  base::Nanos Duration{0};         // wall-clock time from Start to the end of the call
  std::string Dest;                // the other party; may be empty
};

inline constexpr std::size_t kCallsCapacity = 10;

// Starts the tracker task monitorCalls over input; its output (capacity 10) carries every
// completed call and is closed after the input closes. `clock` gives Start and Duration.
base::Stage<Call> MonitorCalls(base::ChanPtr<MessagePtr> input,
                               base::WallClock clock = base::SystemClock());

}  // namespace asterisk
