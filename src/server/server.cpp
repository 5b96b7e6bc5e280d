// The service core: reconnect scheduler, connection attempts, monitoring pipelines, message
// log and call files.
//
// Threads and their owners (all owned by Server::Impl and joined by its destructor):
// - the scheduler task (`retryServer`), which runs every connection attempt (`connect`);
// - one pipeline task per successful attempt, which owns the stage of its chain (message log,
//   keep-alive and call tracker, one task) and runs the call-record stage (`LogCalls`) itself;
// - the page server's threads, owned by the HttpServer.
#include "server/server.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "asterisk/call_tracker.hpp"
#include "asterisk/keep_alive.hpp"
#include "base/chan.hpp"
#include "base/stage.hpp"
#include "server/call_record.hpp"
#include "server/defaults.hpp"
#include "server/file_io.hpp"

namespace server {
namespace {

// Reconnect requests, in seconds, as posted on retryAfter.
constexpr std::int64_t kNothingPending = -2;
constexpr std::int64_t kRequestSetConfig = -1;
constexpr std::int64_t kRequestNow = 0;
constexpr std::int64_t kRequestAfterDial = 30;
constexpr std::int64_t kRequestAfterLogin = 300;

// The message log hands its batch to the file at the end of every batch of messages, or once
// this much has gathered: whole messages only, so a reader of the file sees whole messages.
constexpr std::size_t kLogBatchBytes = 64 * 1024;

// The message log's work for one message, on the keep-alive's task: its wire form appended to
// the batch. A failed write loses the log's copy, never the event.
void logMessages(AppendFile& file, const asterisk::Message& msg) {
  (void)msg.Write(file);
  if (file.Pending() >= kLogBatchBytes) file.Flush();
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions opts, Defaults defaults)
      : options(std::move(opts)),
        console(options.console ? *options.console : base::StdoutConsole()),
        config_file(options.config_file.empty() ? defaults.config_file : options.config_file),
        default_calls_folder(options.calls_folder.empty() ? defaults.calls_folder
                                                          : options.calls_folder),
        separator(options.separator ? options.separator : defaults.separator) {}

  ~Impl();

  // --- service lock and the state it guards ---
  base::MaybeError Error() const {
    std::lock_guard lock(mu);
    return error;
  }
  server::Config Config() const {
    std::lock_guard lock(mu);
    return config;
  }
  void setError(const base::MaybeError& err);
  void SetConfig(const server::Config& settings);
  void Exit();

  // --- scheduler and attempts ---
  void retryServer();
  // One attempt. Returns the retry request the attempt posts (30 or 300), if any.
  std::optional<std::int64_t> connect();
  base::Nanos RequestDelay(std::int64_t request) const;

  // --- pipeline ---
  void StartPipeline(std::shared_ptr<asterisk::Conn> conn, bool log_messages);
  void pipeline(std::shared_ptr<asterisk::Conn> conn, bool log_messages);
  // The message log of one pipeline: writes each message it is given to messages.txt in
  // `folder`. Empty when the file cannot be opened (the error is recorded; the events
  // still flow, unlogged, so the calls are kept).
  // Sets the message log's hooks in `options`; none when the log cannot be opened.
  void LogMessages(const std::string& folder, asterisk::KeepAliveOptions& options);
  void LogCalls(const base::ChanPtr<asterisk::Call>& calls, const std::string& folder);
  void ReapPipelines();

  const ServerOptions options;
  base::Console& console;
  const std::string config_file;
  const std::string default_calls_folder;
  const char separator;

  // The service lock. Held for a whole attempt; never held while waiting on a queue.
  mutable std::mutex mu;
  server::Config config;   // guarded by mu
  base::MaybeError error;  // guarded by mu
  // The current connection. Written under mu and exit_mu together, so an attempt (holding
  // mu) and Exit (taking exit_mu alone, which is never held for long) never race.
  std::shared_ptr<asterisk::Conn> AstriskConn;  // guarded by mu (writes also hold exit_mu)
  mutable std::mutex exit_mu;
  bool exited = false;  // guarded by exit_mu; after Exit no attempt connects and none is asked for

  std::unique_ptr<HttpServer> WebConn;  // set once by NewServer, before serving starts

  // Reconnect requests in seconds; closed by the destructor, which ends the scheduler.
  const base::ChanPtr<std::int64_t> retryAfter = base::MakeChan<std::int64_t>(1);

  // Releases SetConfig callers: attempts are numbered as they take the service lock; a caller
  // that installed its settings when `started` was s waits until attempt s+1 has finished.
  // Every attempt numbered above s took the lock after the install, so it used those settings
  // (or later ones), and the caller's -1 guarantees that such an attempt comes.
  struct {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t started = 0;   // guarded by mu; written with the service lock held
    std::uint64_t finished = 0;  // guarded by mu
    bool stopping = false;       // guarded by mu; the destructor releases every waiter
  } finishedConnect;

  // Closed by the destructor: interrupts the pause between call files.
  const base::ChanPtr<int> stop = base::MakeChan<int>(0);

  std::jthread scheduler;

  struct PipelineTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex pipelines_mu;
  std::list<PipelineTask> pipelines;  // guarded by pipelines_mu
};

Server::Impl::~Impl() {
  {
    std::lock_guard lock(finishedConnect.mu);
    finishedConnect.stopping = true;
  }
  finishedConnect.cv.notify_all();
  stop->Close();
  // Page requests may wait for the lock or inside SetConfig; both are released by now or once
  // a running attempt ends.
  if (WebConn) {
    WebConn->Close();
    WebConn.reset();
  }
  // Ends the scheduler after its current attempt, and releases pipelines posting a 0.
  retryAfter->Close();
  if (scheduler.joinable()) scheduler.join();

  std::shared_ptr<asterisk::Conn> conn;
  {
    std::lock_guard lock(mu);
    std::lock_guard exit_lock(exit_mu);
    exited = true;
    conn = std::move(AstriskConn);
  }
  if (conn) {
    (void)conn->Close();
    conn->Events()->Close();
  }
  std::list<PipelineTask> tasks;
  {
    std::lock_guard lock(pipelines_mu);
    tasks.swap(pipelines);
  }
  tasks.clear();  // joins every pipeline; each ends once its connection is closed
}

void Server::Impl::setError(const base::MaybeError& err) {
  if (!err) return;
  std::lock_guard lock(mu);
  error = err;
}

void Server::Impl::SetConfig(const server::Config& settings) {
  std::uint64_t installed_at;
  {
    std::lock_guard lock(mu);
    config = settings;
    (void)config.Save(config_file, console);
    std::lock_guard fc(finishedConnect.mu);
    installed_at = finishedConnect.started;
  }
  if (!retryAfter->Send(kRequestSetConfig)) return;  // the service is being destroyed
  std::unique_lock fc(finishedConnect.mu);
  finishedConnect.cv.wait(
      fc, [&] { return finishedConnect.stopping || finishedConnect.finished > installed_at; });
}

void Server::Impl::Exit() {
  std::shared_ptr<asterisk::Conn> conn;
  {
    std::lock_guard lock(exit_mu);
    exited = true;
    conn = AstriskConn;
  }
  if (conn) (void)conn->Close();
  if (WebConn) WebConn->Close();
}

base::Nanos Server::Impl::RequestDelay(std::int64_t request) const {
  if (request == kRequestAfterDial) return options.dial_retry;
  if (request == kRequestAfterLogin) return options.login_retry;
  return std::chrono::seconds(request);
}

void Server::Impl::retryServer() {
  try {
    std::int64_t pending = kNothingPending;  // P
    base::Deadline due{};
    auto arm = [&](std::int64_t request) {
      pending = request;
      if (request > 0) due = base::DeadlineAfter(RequestDelay(request));
    };
    for (;;) {
      base::Received<std::int64_t> r;
      if (pending == kNothingPending) {
        std::optional<std::int64_t> v = retryAfter->Receive();
        r = v ? base::Received<std::int64_t>{base::RecvStatus::kValue, v}
              : base::Received<std::int64_t>{base::RecvStatus::kClosed, std::nullopt};
      } else if (pending <= 0) {
        r = retryAfter->TryReceive();  // a queued request still replaces the pending one
      } else {
        r = retryAfter->ReceiveUntil(due);
      }
      if (r.status == base::RecvStatus::kClosed) return;
      if (r.status == base::RecvStatus::kValue) {
        arm(*r.value);
        continue;
      }
      // The pending request fell due. Callers of SetConfig are released by attempt count,
      // so a -1 that a later request replaced still has its caller released.
      std::optional<std::int64_t> retry = connect();
      pending = kNothingPending;
      // The attempt's own retry request. It cannot wait in the queue (this task is the only
      // receiver); a request queued meanwhile is taken next and replaces it, and such a
      // request (0 or -1) is always the earlier due.
      if (retry) arm(*retry);
    }
  } catch (...) {
    // Nothing here throws by design; a failure must not take the process down with it.
  }
}

std::optional<std::int64_t> Server::Impl::connect() {
  {
    std::lock_guard lock(exit_mu);
    if (exited) {
      // After Exit the process is ending: count the attempt so no SetConfig caller hangs.
      std::lock_guard fc(finishedConnect.mu);
      ++finishedConnect.started;
      ++finishedConnect.finished;
      finishedConnect.cv.notify_all();
      return std::nullopt;
    }
  }
  console.Line("Attempting Connection");
  std::optional<std::int64_t> retry;
  {
    std::unique_lock lock(mu);
    {
      std::lock_guard fc(finishedConnect.mu);
      ++finishedConnect.started;
    }
    if (AstriskConn) {
      std::shared_ptr<asterisk::Conn> old;
      {
        std::lock_guard exit_lock(exit_mu);
        old = std::move(AstriskConn);
        AstriskConn.reset();
      }
      (void)old->Close();
      // A connection that never got a pipeline has nobody reading its events.
      old->Events()->Close();
    }
    ReapPipelines();

    asterisk::ConnOptions conn_options;
    conn_options.dial_timeout = options.dial_timeout;
    conn_options.login_timeout = options.login_timeout;
    conn_options.console = &console;
    base::Result<std::shared_ptr<asterisk::Conn>> dialled =
        asterisk::NewConn(config.Address, conn_options);
    if (!dialled) {
      error = dialled.error();
      retry = kRequestAfterDial;
    } else {
      std::shared_ptr<asterisk::Conn> conn = std::move(*dialled);
      bool exiting;
      {
        std::lock_guard exit_lock(exit_mu);
        exiting = exited;
        if (!exiting) AstriskConn = conn;
      }
      if (exiting) {
        // Exit ran during the dial: this connection must not outlive it.
        (void)conn->Close();
        conn->Events()->Close();
      } else {
        base::Status login = conn->Login(config.Login, config.Password, "call");
        if (!login) {
          error = login.error();
          retry = kRequestAfterLogin;
        } else {
          error.reset();
          console.Line("Successfully connected");
          StartPipeline(conn, config.LogMessages);
        }
      }
    }
    console.Line("Error: " + (error ? error->Text() : std::string("<nil>")));
  }
  {
    std::lock_guard fc(finishedConnect.mu);
    ++finishedConnect.finished;
  }
  finishedConnect.cv.notify_all();
  return retry;
}

void Server::Impl::ReapPipelines() {
  std::lock_guard lock(pipelines_mu);
  // A finished task has only its return left, so joining it here is immediate.
  pipelines.remove_if([](const PipelineTask& t) { return t.done->load(); });
}

void Server::Impl::StartPipeline(std::shared_ptr<asterisk::Conn> conn, bool log_messages) {
  std::lock_guard lock(pipelines_mu);
  PipelineTask& task = pipelines.emplace_back();
  task.done = std::make_shared<std::atomic<bool>>(false);
  task.thread = std::jthread([this, conn = std::move(conn), log_messages,
                              done = task.done]() mutable {
    pipeline(std::move(conn), log_messages);
    done->store(true);
  });
}

void Server::Impl::pipeline(std::shared_ptr<asterisk::Conn> conn, bool log_messages) {
  try {
    asterisk::KeepAliveOptions keep_alive_options;
    keep_alive_options.idle_period = options.idle_period;
    keep_alive_options.ping_wait = options.ping_wait;
    keep_alive_options.console = &console;
    // One reading of the settings, so the log and the call files share a folder.
    const std::string folder = Config().CallsFolder;
    if (log_messages) LogMessages(folder, keep_alive_options);
    // The message log, the keep-alive and the call tracker run on one task: each stage's
    // output was a hand-over (capacity 0) to the next, so calling the next in place behaves
    // the same and saves a thread and a sleep and wake-up per event for each hand-over. When
    // the keep-alive ends, the log ends with it and its file is closed. The task has ended
    // before LogCalls returns, since the end travels down the chain, so joining it here does
    // not wait.
    base::Stage<asterisk::Call> tracker = asterisk::KeepAliveTracker(
        conn->Events(), conn, std::move(keep_alive_options), options.clock);
    LogCalls(tracker.output, folder);
    console.Line("Lost Connection");
    bool ended_by_itself;
    {
      // A replacing attempt holds the lock until it has installed its own connection, so
      // this sees either that one or none; an ended connection that is still current ended
      // by itself.
      std::lock_guard lock(mu);
      std::lock_guard exit_lock(exit_mu);
      ended_by_itself = AstriskConn == conn && !exited;
    }
    if (ended_by_itself) (void)retryAfter->Send(kRequestNow);  // fails only on destruction
  } catch (const std::exception& e) {
    console.Line(std::string("Lost Connection: ") + e.what());
  } catch (...) {
  }
}

void Server::Impl::LogMessages(const std::string& folder, asterisk::KeepAliveOptions& options) {
  base::Result<std::unique_ptr<AppendFile>> opened =
      AppendFile::Open(JoinPath(folder, "messages.txt", separator));
  if (!opened) {
    setError(opened.error());  // shown on the page
    return;
  }
  // Shared, since the hooks are copyable; only the keep-alive's task calls them. The file is
  // flushed and closed when the stage ends and drops its hooks.
  auto file = std::shared_ptr<AppendFile>(std::move(*opened));
  options.on_message = [file](const asterisk::Message& msg) { logMessages(*file, msg); };
  options.on_batch_end = [file] { file->Flush(); };
}

void Server::Impl::LogCalls(const base::ChanPtr<asterisk::Call>& calls, const std::string& folder) {
  while (std::optional<asterisk::Call> call = calls->Receive()) {
    if (stop->Closed()) continue;  // shutting down: drain without writing or pausing
    base::Result<std::string> written = WriteCall(*call, folder, options.clock(), separator);
    if (!written) setError(written.error());
    // The pause keeps one file per second of the clock; the destructor cuts it short.
    (void)stop->ReceiveUntil(base::DeadlineAfter(options.call_pause));
  }
}

// --- Server ---

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

server::Config Server::Config() const { return impl_->Config(); }
void Server::SetConfig(const server::Config& settings) { impl_->SetConfig(settings); }
base::MaybeError Server::Error() const { return impl_->Error(); }
void Server::Exit() { impl_->Exit(); }
std::string Server::Address() const { return impl_->WebConn->Address(); }

base::Result<std::unique_ptr<Server>> NewServer(ServerOptions options) {
  Defaults defaults = PlatformDefaults();
  auto impl = std::make_unique<Server::Impl>(std::move(options), std::move(defaults));
  impl->console.Line("Config File: " + impl->config_file);
  impl->config = LoadConfig(impl->config_file, impl->default_calls_folder);
  std::unique_ptr<Server> server(new Server(std::move(impl)));
  Server::Impl& s = *server->impl_;
  s.scheduler = std::jthread([&s] { s.retryServer(); });
  (void)s.retryAfter->Send(kRequestNow);

  base::Result<std::unique_ptr<HttpServer>> listener = HttpServer::Listen();
  if (!listener) return std::unexpected(listener.error());
  s.WebConn = std::move(*listener);
  Server* handler = server.get();
  s.WebConn->Serve([handler](const HttpRequest& request) { return handler->ServeHTTP(request); });
  return server;
}

}  // namespace server
