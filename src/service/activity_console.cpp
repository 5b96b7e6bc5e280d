#include "service/activity_console.hpp"

namespace service {

bool ActivityConsole::IsStatusLine(std::string_view bytes) {
  return bytes.size() >= 2 && bytes.back() == '\n' && bytes.find('\n') == bytes.size() - 1;
}

base::Status ActivityConsole::WriteBytes(std::string_view bytes) {
  // Printed first: the log is a copy, and its failure never stops the printing.
  base::Status printed = printed_.WriteBytes(bytes);
  if (log_ && IsStatusLine(bytes)) log_->Line(bytes.substr(0, bytes.size() - 1));
  return printed;
}

void ActivityConsole::Say(std::string_view printed, std::string_view logged) {
  std::string line(printed);
  line += '\n';
  (void)printed_.WriteBytes(line);
  if (log_ && !logged.empty()) log_->Line(logged);
}

}  // namespace service
