// The main window on Linux: the functions of gui/window.hpp, carried out by the GTK module
// (gui/gtk_module.hpp). The module is loaded the first time one of them is called, and only
// when the session names a display; a program that runs headless never maps GTK.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui/gtk_module.hpp"
#include "gui/window.hpp"

namespace gui {
namespace {

// The folder of the running program, with a trailing slash, or empty. The module is looked
// for there and nowhere else: no search path that the environment could point elsewhere.
std::string ProgramFolder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

// Whether the environment names a display for GTK to open (X11, Wayland, or a backend chosen
// by hand).
bool SessionNamesDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

const GtkModule* LoadModule() {
  if (!SessionNamesDisplay()) return nullptr;
  const std::string path = ProgramFolder() + kGtkModuleFile;
  // Stays loaded for the life of the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "Window: %s\n", ::dlerror());
    return nullptr;
  }
  auto* entry = reinterpret_cast<const GtkModule* (*)()>(::dlsym(handle, kGtkModuleSymbol));
  if (entry == nullptr) {
    std::fprintf(stderr, "Window: %s\n", ::dlerror());
    return nullptr;
  }
  return entry();
}

// The module, or null when the session has no display or the module could not be loaded
// (said once on standard error; the program then runs as without a display).
const GtkModule* Module() {
  static const GtkModule* const module = LoadModule();
  return module;
}

}  // namespace

bool HasDisplay() {
  const GtkModule* module = Module();
  return module != nullptr && module->has_display();
}

void Window(const Action& open_page, const Action& on_exit, int close_fd) {
  const GtkModule* module = Module();
  if (module == nullptr) {
    on_exit();
    return;
  }
  module->window(open_page, on_exit, close_fd);
}

void OpenUrl(const std::string& url) {
  if (const GtkModule* module = Module()) module->open_url(url);
}

}  // namespace gui
