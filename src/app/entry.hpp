// The program entry: starts the service, hands the open-page and exit actions to the main
// window, and ends the process when the window is closed.
//
// Everything the entry touches outside itself (the service, the window, the URL opener, the
// end of the process, standard output) comes in through EntryDeps, so the entry and both
// actions run in tests without any window toolkit. Not thread-safe: Run is called once, on the
// program's main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/instance.hpp"
#include "base/console.hpp"
#include "base/error.hpp"

namespace app {

// The part of the service the entry uses. The program adapts service::Server and its page
// (page::Site) to it.
class Service {
 public:
  virtual ~Service() = default;
  // "127.0.0.1:PORT" of the page's listener. Takes no lock.
  virtual std::string Address() const = 0;
  // Closes the manager-interface connection, if any, and the listener.
  virtual void Exit() = 0;
  // Calls `on_readable` on one of the service's loops whenever `fd` is readable; false (and
  // nothing happens) where the service cannot watch a descriptor.
  virtual bool WatchReadable(int fd, std::function<void()> on_readable) {
    (void)fd;
    (void)on_readable;
    return false;
  }
};

using Action = std::function<void()>;

struct EntryDeps {
  // Claims the settings file for this process before the service starts (app/instance.hpp):
  // with another program running on it, this start only points at that one's page. Null
  // means no check.
  std::function<InstanceClaim()> claim_instance;
  // Creates the service; fails only when the page's listener cannot be opened. With
  // `held_back` set, the service never logs in and shows that error instead (on standard
  // output and on the page).
  std::function<base::Result<std::unique_ptr<Service>>(const base::MaybeError& held_back)>
      new_server;
  // Shows the main window until it is closed, then runs on_exit (gui::Window).
  std::function<void(const Action& open_page, const Action& on_exit)> window;
  // Whether a window can be shown at all. Null means always.
  std::function<bool()> has_display;
  // Blocks until the program is asked to stop (SIGINT or SIGTERM). Null means this platform
  // has no headless mode, and a missing display goes to the window, which then exits at once.
  std::function<void()> wait_for_stop;
  // Asks the desktop to open a URL with its default handler, without waiting; failures are
  // the opener's to ignore.
  std::function<void(const std::string& url)> open_url;
  // Flushes standard output and ends the process with the status. Never returns in the
  // program; a test's stand-in returns, and so does Run then.
  std::function<void(int status)> exit_process;
  // Where the entry's own lines go (standard output in the program).
  base::Console* console = nullptr;
};

// "http://" and the listener's address: no path, no trailing slash.
std::string PageUrl(std::string_view address);

// The line printed when the program runs without a window.
std::string HeadlessLine(std::string_view address);

// The line printed by a start that finds the program running with its settings file:
// "Already running: " and the running one's page URL ("Already running" alone when that
// program has not published its address).
std::string AlreadyRunningLine(std::string_view address);

// The answer to a command line that does not start the program: the text, where it goes and
// the exit status.
struct CommandLineReply {
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

// The usage text "--help" prints.
extern const std::string_view kUsage;

// What the command line asks for before anything starts: "--help" (or "-h") the usage text,
// "--version" the program's name and `version`, on standard output with status 0; the first of
// them decides. An option it does not know (an argument that begins with "-", other than "-"
// itself, before any "--") gets the usage on standard error and status 2, wherever it stands.
// Nullopt runs the program; arguments that are not options are ignored, as they always were
// (a desktop entry's unexpanded field code, for one).
std::optional<CommandLineReply> CommandLineAnswer(const std::vector<std::string_view>& args,
                                                  std::string_view version);

// Why the service does not log in when no instance lock could be had (`no_lock`).
base::Error HeldBackError(const base::Error& no_lock);

// Runs the program: the claim on the settings file, the service, then the window (or,
// without a display where the platform has a headless mode, the wait for a stop signal), then
// the exit action. When another program holds the settings file, prints AlreadyRunningLine,
// opens that program's page where a window could be shown, and ends with status 0 without
// starting a service. When no lock can be had at all, the service starts held back: it serves
// the page but never logs in (two programs would record every call twice), and says why.
// Returns the exit status only when deps.exit_process returns.
int Run(const EntryDeps& deps);

}  // namespace app
