#include "app/entry.hpp"

#include <utility>

namespace app {

std::string PageUrl(std::string_view address) {
  std::string url = "http://";
  url += address;
  return url;
}

std::string HeadlessLine(std::string_view address) { return "Web Interface: " + PageUrl(address); }

std::string AlreadyRunningLine(std::string_view address) {
  if (address.empty()) return "Already running";
  return "Already running: " + PageUrl(address);
}

const std::string_view kUsage =
    "Usage: belvoran [--help] [--version]\n"
    "\n"
    "Logs in to an Asterisk manager interface (AMI), follows its call events and\n"
    "writes one CSV record file per answered call into the calls folder. Settings are\n"
    "changed on the program's page on 127.0.0.1: the window's button opens it, and\n"
    "without a display the program prints its address. The settings file is\n"
    "$XDG_CONFIG_HOME/belvoran.json, else ~/.config/belvoran.json (on Windows\n"
    "%APPDATA%\\belvoran.json). One program runs per settings file.\n"
    "\n"
    "  --help     print this text and end\n"
    "  --version  print the version and end\n";

std::optional<CommandLineReply> CommandLineAnswer(const std::vector<std::string_view>& args,
                                                  std::string_view version) {
  // An unknown option refuses the whole line, even after one that would answer: a mistyped
  // command must not pass for a working one.
  bool options_end = false;
  for (std::string_view arg : args) {
    if (options_end) break;
    if (arg == "--") {
      options_end = true;
    } else if (arg.starts_with("-") && arg != "-" && arg != "--version" && arg != "--help" &&
               arg != "-h") {
      return CommandLineReply{std::string(kUsage), true, 2};
    }
  }
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "--version") return CommandLineReply{"Belvoran " + std::string(version) + "\n"};
    if (arg == "--help" || arg == "-h") return CommandLineReply{std::string(kUsage)};
  }
  return std::nullopt;
}

base::Error HeldBackError(const base::Error& no_lock) {
  return base::Error("Not logging in: another program on this settings file cannot be ruled out (" +
                     no_lock.Text() + ")");
}

int Run(const EntryDeps& deps) {
  base::Console& console = deps.console != nullptr ? *deps.console : base::StdoutConsole();

  // Held until the process ends, so that later starts with this settings file find it.
  std::unique_ptr<InstanceLock> instance;
  base::MaybeError held_back;
  if (deps.claim_instance) {
    InstanceClaim claim = deps.claim_instance();
    if (claim.no_lock) {
      held_back = HeldBackError(*claim.no_lock);
    } else if (!claim.lock) {
      console.Line(AlreadyRunningLine(claim.running_address));
      if (!claim.running_address.empty() && (!deps.has_display || deps.has_display())) {
        deps.open_url(PageUrl(claim.running_address));
      }
      deps.exit_process(0);
      return 0;
    }
    instance = std::move(claim.lock);
  }

  base::Result<std::unique_ptr<Service>> created = deps.new_server(held_back);
  if (!created) {
    console.Line(created.error().Text());
    deps.exit_process(1);
    return 1;
  }
  // The program never destroys the service: the exit action ends the process while its tasks
  // still run. It is kept alive here until Run returns, which only a test's stand-in allows.
  std::unique_ptr<Service> service = std::move(*created);
  // A failure leaves later starts without the address: they say "Already running" alone.
  if (instance) {
    (void)instance->Publish(service->Address());
    // Later starts are answered on the service's page loop: the lock holds no thread. The
    // lock outlives the service here (declared first), so the loop never calls a freed lock.
    if (const int fd = instance->AnswerFd(); fd >= 0) {
      (void)service->WatchReadable(fd, [lock = instance.get()] { lock->Answer(); });
    }
  }

  const Action open_page = [&] { deps.open_url(PageUrl(service->Address())); };
  const Action on_exit = [&] {
    service->Exit();
    deps.exit_process(0);
  };

  if (deps.has_display && deps.wait_for_stop && !deps.has_display()) {
    console.Line(HeadlessLine(service->Address()));
    deps.wait_for_stop();
    on_exit();
    return 0;
  }
  deps.window(open_page, on_exit);
  return 0;
}

}  // namespace app
