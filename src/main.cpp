// The program: starts the service, shows the main window (or, on Linux without a display,
// serves headless until SIGINT or SIGTERM), and ends the process through the exit action.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/entry.hpp"
#include "app/instance.hpp"
#include "base/console.hpp"
#include "base/version.hpp"
#include "gui/window.hpp"
#include "page/site.hpp"
#include "service/server.hpp"
#include "settings/defaults.hpp"

#ifndef _WIN32
#include "app/stop_signal.hpp"
#endif

namespace {

// The service and its page as the entry sees them.
class ServerService final : public app::Service {
 public:
  ServerService(std::unique_ptr<service::Server> server, std::unique_ptr<page::Site> site)
      : server_(std::move(server)), site_(std::move(site)) {}
  std::string Address() const override { return site_->Address(); }
  // The page's listener first, then the service: its connection, its calls, its log.
  void Exit() override {
    site_->Close();
    server_->Exit();
  }
  bool WatchReadable(int fd, std::function<void()> on_readable) override {
    return site_->WatchReadable(fd, std::move(on_readable));
  }

 private:
  std::unique_ptr<service::Server> server_;
  std::unique_ptr<page::Site> site_;  // destroyed first: its requests call into the server
};

// Ends the process at once: no destructors, no waiting for the service's tasks. Standard
// output is flushed first so the last status lines reach whoever captures them.
[[noreturn]] void EndProcess(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts: these answer and end.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (std::optional<app::CommandLineReply> answer = app::CommandLineAnswer(args, base::kVersion)) {
    std::fputs(answer->text.c_str(), answer->to_stderr ? stderr : stdout);
    EndProcess(answer->status);
  }

  app::EntryDeps deps;
  deps.console = &base::StdoutConsole();
  deps.claim_instance = [] { return app::ClaimInstance(settings::PlatformDefaults().config_file); };
  deps.new_server =
      [](const base::MaybeError& held_back) -> base::Result<std::unique_ptr<app::Service>> {
    service::ServerOptions options;
    options.held_back = held_back;
    std::unique_ptr<service::Server> server = service::NewServer(std::move(options));
    auto site = page::Site::Open(*server);
    if (!site) return std::unexpected(site.error());
    return std::make_unique<ServerService>(std::move(server), std::move(*site));
  };
  deps.open_url = gui::OpenUrl;
  deps.exit_process = EndProcess;

#ifdef _WIN32
  deps.window = [](const app::Action& open_page, const app::Action& on_exit) {
    gui::Window(open_page, on_exit);
  };
#else
  // Before the service starts its tasks, so a stop signal never meets the default action.
  auto stop = app::StopSignal::Install();
  if (!stop) {
    base::StdoutConsole().Line(stop.error().Text());
    EndProcess(1);
  }
  const int stop_fd = stop->Fd();
  deps.window = [stop_fd](const app::Action& open_page, const app::Action& on_exit) {
    gui::Window(open_page, on_exit, stop_fd);
  };
  deps.has_display = gui::HasDisplay;
  deps.wait_for_stop = [stop = *stop] { stop.Wait(); };
#endif

  EndProcess(app::Run(deps));
}
