// The main window: one button that opens the page; closing the window ends the program.
//
// Window builds the window from the texts and measures in gui/text.hpp, runs its event loop on
// the calling thread until the user closes it, then calls on_exit. A click runs open_page on
// that same thread, inside the loop. A window that cannot be created calls on_exit at once.
// Not thread-safe: one window per process, created and run by the program's main thread.
//
// Linux: GTK 3. Windows: the Win32 API.
#pragma once

#include <functional>
#include <string>

namespace gui {

using Action = std::function<void()>;

// Returns only if on_exit returns. When close_fd is a file descriptor (POSIX), the window
// closes, as if by the user, once it becomes readable: this is how a stop signal reaches it.
void Window(const Action& open_page, const Action& on_exit, int close_fd = -1);

// Whether a window can be shown in this session. Linux: whether GTK could open the display
// (the check initialises GTK for Window). Windows: always.
bool HasDisplay();

// Asks the desktop to open `url` (UTF-8) with its default handler and returns without waiting
// for the handler. A failure is ignored: nothing is reported and nothing changes.
void OpenUrl(const std::string& url);

}  // namespace gui
