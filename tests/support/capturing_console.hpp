// CapturingConsole: a base::Console that keeps everything written to it, for tests that check
// status lines and action echoes.
//
// Thread-safe: tasks under test write while the test thread reads and waits.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/console.hpp"
#include "base/mutex.hpp"

namespace support {

class CapturingConsole : public base::Console {
 public:
  base::Status WriteBytes(std::string_view bytes) override;

  // Everything written so far.
  std::string Text() const;
  // How many times `needle` occurs in the text (non-overlapping).
  int Count(std::string_view needle) const;
  // Waits until the text holds `needle` at least `times` times; false when the time-out
  // passed first.
  bool WaitFor(std::string_view needle, base::Nanos timeout, int times = 1) const;

 private:
  static int CountIn(std::string_view text, std::string_view needle);

  mutable base::Mutex mu_;
  mutable base::CondVar changed_;  // text_ grew
  std::string text_ GUARDED_BY(mu_);
};

}  // namespace support
