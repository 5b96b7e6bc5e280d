// The main window on Linux, with GTK 3: the loadable module (libbelvoran-gtk.so) that
// window_linux.cpp loads when there is a display. Its entry points are the functions of
// gui/gtk_module.hpp, which match those of gui/window.hpp.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "gui/gtk_module.hpp"
#include "gui/text.hpp"

namespace gui::gtk {
namespace {

struct Loop {
  const Action* open_page;
  GtkWidget* window = nullptr;
  guint close_watch = 0;  // 0 once the watch has fired or was never made
};

void OnClicked(GtkButton* /*button*/, gpointer data) { (*static_cast<Loop*>(data)->open_page)(); }

void OnDestroy(GtkWidget* /*window*/, gpointer data) {
  auto* loop = static_cast<Loop*>(data);
  loop->window = nullptr;
  gtk_main_quit();
}

gboolean OnCloseFd(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* loop = static_cast<Loop*>(data);
  loop->close_watch = 0;
  if (loop->window != nullptr) gtk_widget_destroy(loop->window);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool HasDisplay() {
  // Repeated calls are cheap: once GTK is initialised it answers at once.
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

void Window(const Action& open_page, const Action& on_exit, int close_fd) {
  if (!HasDisplay()) {
    on_exit();
    return;
  }
  Loop loop{&open_page};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  loop.window = window;
  gtk_window_set_title(GTK_WINDOW(window), text::kTitle);
  GdkGeometry hints{};
  hints.min_width = text::kMinWidth;
  hints.min_height = text::kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(window, text::kMinWidth, text::kMinHeight);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, text::kSpacing);
  gtk_container_set_border_width(GTK_CONTAINER(box), text::kMargin);
  gtk_container_add(GTK_CONTAINER(window), box);

  // The button keeps its natural height and the box's full width, centred in the height.
  GtkWidget* button = gtk_button_new_with_label(text::kOpenButton);
  gtk_box_pack_start(GTK_BOX(box), button, TRUE, FALSE, 0);
  g_signal_connect(button, "clicked", G_CALLBACK(OnClicked), &loop);
  g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), &loop);

  if (close_fd >= 0) loop.close_watch = g_unix_fd_add(close_fd, G_IO_IN, OnCloseFd, &loop);

  gtk_widget_show_all(window);
  gtk_main();

  if (loop.close_watch != 0) g_source_remove(loop.close_watch);
  // The window leaves the screen now: the exit action may take a while (a stop first writes
  // the calls no journal holds), and a window that no longer answers must not stay meanwhile.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  on_exit();
}

void OpenUrl(const std::string& url) {
  // Starts the handler named by the desktop's settings and returns once it is spawned.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) g_clear_error(&error);
}

}  // namespace gui::gtk

extern "C" __attribute__((visibility("default"))) const gui::GtkModule* belvoran_gtk_module() {
  static const gui::GtkModule module{gui::gtk::HasDisplay, gui::gtk::Window, gui::gtk::OpenUrl};
  return &module;
}
