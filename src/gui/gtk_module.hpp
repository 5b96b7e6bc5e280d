// The GTK window as a loadable module (Linux). The module, libbelvoran-gtk.so beside the
// program, holds everything that needs GTK, so that the program maps GTK and its libraries
// only when it shows a window: headless it stays small.
#pragma once

#include <string>

#include "gui/window.hpp"

namespace gui {

// The module's functions; each does what the function of the same name in gui/window.hpp
// does.
struct GtkModule {
  bool (*has_display)();
  void (*window)(const Action& open_page, const Action& on_exit, int close_fd);
  void (*open_url)(const std::string& url);
};

// The name of the module's one exported symbol: `const GtkModule* belvoran_gtk_module()`.
inline constexpr const char* kGtkModuleSymbol = "belvoran_gtk_module";
inline constexpr const char* kGtkModuleFile = "libbelvoran-gtk.so";

}  // namespace gui
