/*
 * Appends what is written to one string under a mutex and wakes waiting threads after each write,
 * so a test can read, count or wait for text.
 */
#include "support/capturing_console.hpp"

namespace support {

base::Status CapturingConsole::WriteBytes(std::string_view bytes) {
  {
    base::MutexLock lock(mu_);
    text_.append(bytes);
  }
  changed_.NotifyAll();
  return {};
}

std::string CapturingConsole::Text() const {
  base::MutexLock lock(mu_);
  return text_;
}

int CapturingConsole::Count(std::string_view needle) const {
  base::MutexLock lock(mu_);
  return CountIn(text_, needle);
}

bool CapturingConsole::WaitFor(std::string_view needle, base::Nanos timeout, int times) const {
  base::MutexLock lock(mu_);
  return changed_.WaitUntil(mu_, base::DeadlineAfter(timeout),
                            [&]() REQUIRES(mu_) { return CountIn(text_, needle) >= times; });
}

int CapturingConsole::CountIn(std::string_view text, std::string_view needle) {
  // An empty needle would match without advancing and loop forever.
  if (needle.empty()) return 0;
  int n = 0;
  // Each search resumes past the whole match: "aa" in "aaaa" counts 2.
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace support
