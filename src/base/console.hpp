// Console: where status lines go (standard output in the program).
//
// Thread-safe: each WriteBytes call reaches the output whole, never interleaved with another
// task's. Tests substitute a CapturingConsole (tests/support) to read what was printed.
#pragma once

#include <string>
#include <string_view>

#include "base/io.hpp"

namespace base {

class Console : public ByteSink {
 public:
  // One status line: the text and a line feed, written as one piece.
  void Line(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)WriteBytes(line);
  }
};

// The process's standard output. Every write is flushed, so lines are seen at once by
// whoever captures the output.
Console& StdoutConsole();

}  // namespace base
