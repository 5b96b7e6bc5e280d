// The main window: one button that opens the page; closing the window ends the program.
//
// Window builds the window, runs its event loop on the calling thread until the user closes
// it, then calls on_exit. A window that cannot be created calls on_exit at once.
#pragma once

#include <functional>

namespace gui {

using Action = std::function<void()>;

// Returns only if on_exit returns.
void Window(const Action& open_page, const Action& on_exit);

}  // namespace gui
