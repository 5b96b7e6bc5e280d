#include "base/clock.hpp"

namespace base {

WallTime SystemNow() {
  return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now());
}

}  // namespace base
