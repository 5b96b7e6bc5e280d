// The service core: reconnect scheduler, connection attempts, monitoring pipelines and the
// message log. Call files are the CallWriter's (call_writer.hpp).
//
// Threads and their owners (all owned by Server::Impl and joined by its destructor):
// - the scheduler task (`retryServer`), which runs every connection attempt (`connect`);
// - one pipeline task per successful attempt, which owns the stage of its chain (message log,
//   keep-alive and call tracker, one task, which hands each completed call to the writer) and
//   waits for its end;
// - the call writer's task, owned by the CallWriter;
// - the page server's threads, owned by the HttpServer.
#include "service/server.hpp"

#include <algorithm>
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

#include "calls/call_tracker.hpp"
#include "service/pipeline.hpp"
#include "base/chan.hpp"
#include "base/stage.hpp"
#include "store/call_writer.hpp"
#include "store/defaults.hpp"
#include "store/file_io.hpp"
#include "service/status.hpp"
#include "web/page.hpp"

namespace service {

using store::AppendFile;
using store::CallWriter;
using store::CallWriterOptions;
using store::Config;
using store::CreateFolders;
using store::CreateParentFolders;
using store::Defaults;
using store::JoinPath;
using store::LoadConfig;
using store::PlatformDefaults;
using web::HttpRequest;
using web::HttpServer;
using web::NewPageToken;
using web::StatusReport;

namespace {

// Reconnect requests, in seconds, as posted on retryAfter.
constexpr std::int64_t kNothingPending = -2;
constexpr std::int64_t kRequestSetConfig = -1;
constexpr std::int64_t kRequestNow = 0;
constexpr std::int64_t kRequestAfterDial = 30;
constexpr std::int64_t kRequestAfterLogin = 300;
// After connections that ended soon after their login, again: the delay grows (short_delay).
constexpr std::int64_t kRequestAfterShortLife = 1;

// The message log hands its batch to the file at the end of every batch of messages, or once
// this much has gathered: whole messages only, so a reader of the file sees whole messages.
constexpr std::size_t kLogBatchBytes = 64 * 1024;

// The message log's work for one message, on the keep-alive's task: its wire form appended to
// the batch, which goes to the file once kLogBatchBytes have gathered (and at the end of every
// batch). A failed write loses the log's copy, never the event.
base::Status logMessages(AppendFile& file, const ami::Message& msg) {
  if (base::Status written = msg.Write(file); !written) return written;
  if (file.Pending() >= kLogBatchBytes) return file.Flush();
  return {};
}

// The journal's default place: beside the settings file.
std::string JournalBeside(const std::string& config_file) {
  const std::size_t sep = config_file.find_last_of("/\\");
  const std::string folder = sep == std::string::npos ? std::string() : config_file.substr(0, sep + 1);
  return folder + "belvoran-calls.journal";
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions opts, Defaults defaults)
      : options(std::move(opts)),
        console(options.console ? *options.console : base::StdoutConsole()),
        config_file(options.config_file.empty() ? defaults.config_file : options.config_file),
        default_calls_folder(options.calls_folder.empty() ? defaults.calls_folder
                                                          : options.calls_folder),
        separator(options.separator ? options.separator : defaults.separator),
        status(options.clock) {}

  ~Impl();

  // --- service lock and the state it guards ---
  base::MaybeError Error() const {
    std::lock_guard lock(mu);
    return error;
  }
  store::Config Config() const {
    std::lock_guard lock(mu);
    return config;
  }
  void setError(const base::MaybeError& err);
  // Clears the recorded error if it is still `err` (a call file error, once files are written
  // again); any other error stays.
  void ClearError(const base::Error& err);
  // The calls folder in force, for the call writer. Its own lock: an attempt holds the service
  // lock for seconds, and the writer must not wait for that.
  std::string CallsFolder() const {
    std::lock_guard lock(folder_mu);
    return calls_folder;
  }
  void SetConfig(const store::Config& settings);
  void Exit();

  // --- scheduler and attempts ---
  void retryServer();
  // One attempt. Returns the retry request the attempt posts (30 or 300), if any.
  std::optional<std::int64_t> connect();
  base::Nanos RequestDelay(std::int64_t request) const;

  // --- pipeline ---
  void StartPipeline(std::shared_ptr<ami::Conn> conn, bool log_messages,
                     std::shared_ptr<StageFigures> figures);
  void pipeline(std::shared_ptr<ami::Conn> conn, bool log_messages,
                std::shared_ptr<StageFigures> figures);
  // The message log of one pipeline: writes each message it is given to messages.txt in
  // `folder`, through the hooks it sets in `options`. When the file cannot be opened or
  // written, the error is recorded, the events still flow unlogged (so the calls are kept),
  // and the file is opened again (its folder created) on a later message, at most once per
  // first_write_retry.
  void LogMessages(const std::string& folder, PipelineOptions& options);
  // The request after a connection that ended by itself `lived` after its login.
  std::int64_t RequestAfterLoss(base::Nanos lived);
  void ReapPipelines();
  // Waits until every pipeline task has finished, or the deadline.
  void WaitPipelines(base::Deadline deadline);
  // One attempt that cannot end the scheduler: a thread that cannot start (the connection's
  // reader, the pipeline) throws out of connect, and the attempt then ends as a failed dial
  // does (AttemptFailed: error recorded and printed, waiting callers released, retry asked).
  std::optional<std::int64_t> Attempt();
  void AttemptFailed(const std::string& what);

  const ServerOptions options;
  base::Console& console;
  const std::string config_file;
  const std::string default_calls_folder;
  const char separator;
  // What the page's status block and /status.json show; told of every change below.
  ServiceStatus status;

  // The service lock. Held for a whole attempt; never held while waiting on a queue.
  mutable std::mutex mu;
  store::Config config;   // guarded by mu
  base::MaybeError error;  // guarded by mu
  // The current connection. Written under mu and exit_mu together, so an attempt (holding
  // mu) and Exit (taking exit_mu alone, which is never held for long) never race.
  std::shared_ptr<ami::Conn> AstriskConn;  // guarded by mu (writes also hold exit_mu)
  mutable std::mutex exit_mu;
  bool exited = false;  // guarded by exit_mu; after Exit no attempt connects and none is asked for

  std::unique_ptr<HttpServer> WebConn;  // set once by NewServer, before serving starts
  // WebConn's address and the page's form token, set by NewServer before serving starts and
  // never changed: page requests read them while the destructor closes WebConn.
  std::string page_address;
  std::string page_token;

  mutable std::mutex folder_mu;
  std::string calls_folder;  // guarded by folder_mu; written with mu held as well

  // Connections in a row that ended soon after their login, and the delay before the next
  // attempt. Written by pipeline tasks under mu; the delay is read by the scheduler.
  int short_lives = 0;  // guarded by mu
  std::atomic<std::int64_t> short_delay_ns{0};

  // Created by NewServer before any task; destroyed after every pipeline has been joined.
  std::unique_ptr<CallWriter> writer;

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

  std::jthread scheduler;

  struct PipelineTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex pipelines_mu;
  std::condition_variable pipeline_ended;  // with pipelines_mu
  std::list<PipelineTask> pipelines;  // guarded by pipelines_mu
};

Server::Impl::~Impl() {
  {
    std::lock_guard lock(finishedConnect.mu);
    finishedConnect.stopping = true;
  }
  finishedConnect.cv.notify_all();
  // Page requests may wait for the lock or inside SetConfig; both are released by now or once
  // a running attempt ends.
  if (WebConn) {
    WebConn->Close();
    WebConn.reset();
  }
  // Ends the scheduler after its current attempt, and releases pipelines posting a 0.
  retryAfter->Close();
  if (scheduler.joinable()) scheduler.join();

  std::shared_ptr<ami::Conn> conn;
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
  writer.reset();  // the file in hand is finished; waiting calls stay in the journal
}

void Server::Impl::setError(const base::MaybeError& err) {
  if (!err) return;
  std::lock_guard lock(mu);
  error = err;
  status.ErrorRecorded(*err);
}

void Server::Impl::ClearError(const base::Error& err) {
  std::lock_guard lock(mu);
  if (error == err) error.reset();
  status.ErrorCleared(err);
}

void Server::Impl::SetConfig(const store::Config& settings) {
  std::uint64_t installed_at;
  {
    std::lock_guard lock(mu);
    config = settings;
    {
      std::lock_guard folder_lock(folder_mu);
      calls_folder = config.calls_folder;
    }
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
  std::shared_ptr<ami::Conn> conn;
  {
    std::lock_guard lock(exit_mu);
    exited = true;
    conn = AstriskConn;
  }
  if (conn) (void)conn->Close();
  if (WebConn) WebConn->Close();
  // The closed connection's events still run down its chain: calls they complete are
  // journaled before its pipeline ends. Then the writer finishes the file in hand.
  const base::Deadline deadline = base::DeadlineAfter(options.stop_wait);
  WaitPipelines(deadline);
  const auto left = std::chrono::duration_cast<base::Nanos>(deadline - base::SteadyClock::now());
  if (writer) (void)writer->Stop(std::max(base::Nanos(0), left));
}

void Server::Impl::WaitPipelines(base::Deadline deadline) {
  std::unique_lock lock(pipelines_mu);
  pipeline_ended.wait_until(lock, deadline, [&] {
    for (const PipelineTask& t : pipelines) {
      if (!t.done->load()) return false;
    }
    return true;
  });
}

base::Nanos Server::Impl::RequestDelay(std::int64_t request) const {
  if (request == kRequestAfterDial) return options.dial_retry;
  if (request == kRequestAfterLogin) return options.login_retry;
  if (request == kRequestAfterShortLife) return base::Nanos(short_delay_ns.load());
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
      std::optional<std::int64_t> retry = Attempt();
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
    status.AttemptStarted(config);
    if (AstriskConn) {
      std::shared_ptr<ami::Conn> old;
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

    ami::ConnOptions conn_options;
    conn_options.dial_timeout = options.dial_timeout;
    conn_options.login_timeout = options.login_timeout;
    conn_options.console = &console;
    base::Result<std::shared_ptr<ami::Conn>> dialled =
        ami::NewConn(config.address, conn_options);
    if (!dialled) {
      error = dialled.error();
      retry = kRequestAfterDial;
    } else {
      std::shared_ptr<ami::Conn> conn = std::move(*dialled);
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
        ami::LoginFailure failure = ami::LoginFailure::kNoAnswer;
        base::Status login = conn->Login(config.login, config.password, "call", &failure);
        if (!login) {
          error = login.error();
          // Only a refusal waits long; a connection that ended or stayed silent during the
          // login is an exchange restarting, retried like a failed dial.
          retry = failure == ami::LoginFailure::kRejected ? kRequestAfterLogin
                                                               : kRequestAfterDial;
        } else {
          error.reset();
          console.Line("Successfully connected");
          StartPipeline(conn, config.log_messages, status.Connected());
        }
      }
    }
    // The scheduler arms the retry as soon as this returns.
    if (retry) status.AttemptFailed(error, options.clock() + RequestDelay(*retry));
    console.Line("Error: " + (error ? error->Text() : std::string("<nil>")));
  }
  {
    std::lock_guard fc(finishedConnect.mu);
    ++finishedConnect.finished;
  }
  finishedConnect.cv.notify_all();
  return retry;
}

std::optional<std::int64_t> Server::Impl::Attempt() {
  try {
    return connect();
  } catch (const std::exception& e) {
    AttemptFailed(e.what());
  } catch (...) {
    AttemptFailed("connection attempt failed");
  }
  return kRequestAfterDial;
}

void Server::Impl::AttemptFailed(const std::string& what) {
  {
    std::lock_guard lock(mu);
    error = base::Error(what);
    // A connection without its pipeline has nobody reading it: close it now. It stays
    // current, as a failed login's does, until the next attempt.
    if (AstriskConn) {
      (void)AstriskConn->Close();
      AstriskConn->Events()->Close();
    }
    status.AttemptFailed(error, options.clock() + RequestDelay(kRequestAfterDial));
    console.Line("Error: " + error->Text());
  }
  {
    std::lock_guard fc(finishedConnect.mu);
    ++finishedConnect.finished;  // the attempt counted as started has ended
  }
  finishedConnect.cv.notify_all();
}

void Server::Impl::ReapPipelines() {
  std::lock_guard lock(pipelines_mu);
  // A finished task has only its return left, so joining it here is immediate.
  pipelines.remove_if([](const PipelineTask& t) { return t.done->load(); });
}

void Server::Impl::StartPipeline(std::shared_ptr<ami::Conn> conn, bool log_messages,
                                 std::shared_ptr<StageFigures> figures) {
  if (options.before_pipeline_start) options.before_pipeline_start();
  std::lock_guard lock(pipelines_mu);
  PipelineTask& task = pipelines.emplace_back();
  task.done = std::make_shared<std::atomic<bool>>(false);
  try {
    task.thread = std::jthread([this, conn = std::move(conn), log_messages,
                                figures = std::move(figures), done = task.done]() mutable {
      pipeline(std::move(conn), log_messages, std::move(figures));
      {
        std::lock_guard lock(pipelines_mu);
        done->store(true);
      }
      pipeline_ended.notify_all();
    });
  } catch (...) {
    pipelines.pop_back();  // no thread to join; the attempt records the failure
    throw;
  }
}

void Server::Impl::pipeline(std::shared_ptr<ami::Conn> conn, bool log_messages,
                            std::shared_ptr<StageFigures> figures) {
  try {
    const base::Deadline logged_in = base::SteadyClock::now();
    PipelineOptions keep_alive_options;
    keep_alive_options.idle_period = options.idle_period;
    keep_alive_options.ping_wait = options.ping_wait;
    keep_alive_options.console = &console;
    keep_alive_options.figures = figures.get();  // outlives the stage: joined before we return
    if (log_messages) LogMessages(CallsFolder(), keep_alive_options);
    // Each completed call is journaled and queued on the tracker's own task: it never waits
    // for a record file, so every start and duration is the time its event was read.
    keep_alive_options.on_call = [w = writer.get()](calls::Call&& call) { w->Add(call); };
    // The message log, the keep-alive and the call tracker run on one task: each stage's
    // output was a hand-over (capacity 0) to the next, so calling the next in place behaves
    // the same and saves a thread and a sleep and wake-up per event for each hand-over. When
    // the keep-alive ends, the log ends with it and its file is closed.
    base::Stage<calls::Call> tracker = KeepAliveTracker(
        conn->Events(), conn, std::move(keep_alive_options), options.clock);
    // The calls go to the writer, so the output only closes, once the chain has ended.
    while (tracker.output->Receive()) {
    }
    console.Line("Lost Connection");
    {
      // After Exit the process is ending: nothing to ask for, and no lock to wait for.
      std::lock_guard exit_lock(exit_mu);
      if (exited) return;
    }
    std::optional<std::int64_t> request;
    {
      // A replacing attempt holds the lock until it has installed its own connection, so
      // this sees either that one or none; an ended connection that is still current ended
      // by itself.
      std::lock_guard lock(mu);
      std::lock_guard exit_lock(exit_mu);
      if (AstriskConn == conn && !exited) {
        request = RequestAfterLoss(base::SteadyClock::now() - logged_in);
      }
    }
    status.ConnectionLost(figures.get(), request == kRequestNow);
    if (request) (void)retryAfter->Send(*request);  // fails only on destruction
  } catch (const std::exception& e) {
    console.Line(std::string("Lost Connection: ") + e.what());
  } catch (...) {
  }
}

std::int64_t Server::Impl::RequestAfterLoss(base::Nanos lived) {
  if (lived >= options.short_life) {
    short_lives = 0;
    return kRequestNow;
  }
  // The first short life may be chance; from the second in a row the exchange is dropping us
  // at once, and reconnecting at once would loop.
  if (++short_lives < 2) return kRequestNow;
  base::Nanos delay = options.short_life_retry;
  for (int i = 2; i < short_lives && delay < options.max_short_life_retry; ++i) delay *= 2;
  short_delay_ns.store(std::min(delay, options.max_short_life_retry).count());
  return kRequestAfterShortLife;
}

void Server::Impl::LogMessages(const std::string& folder, PipelineOptions& hooks) {
  // The log's state, shared since the hooks are copyable; only the keep-alive's task calls
  // them. The file is flushed and closed when the stage ends and drops its hooks.
  struct Log {
    std::string folder;
    std::string path;
    std::unique_ptr<AppendFile> file;
    base::Deadline next_open{};
    base::MaybeError reported;  // the error last recorded, until the log works again
  };
  auto log = std::make_shared<Log>();
  log->folder = folder;
  log->path = JoinPath(folder, "messages.txt", separator);
  auto fail = [this](Log& l, const base::Error& err) {
    l.file.reset();
    l.next_open = base::DeadlineAfter(options.first_write_retry);
    if (l.reported != err) setError(err);  // shown on the page, once per distinct error
    l.reported = err;
  };
  auto open = [fail](Log& l) {
    if (auto made = CreateFolders(l.folder); !made) return fail(l, made.error());
    base::Result<std::unique_ptr<AppendFile>> opened = AppendFile::Open(l.path);
    if (!opened) return fail(l, opened.error());
    l.file = std::move(*opened);
  };
  open(*log);
  hooks.on_message = [log, open, fail](const ami::Message& msg) {
    if (!log->file && base::SteadyClock::now() >= log->next_open) open(*log);
    if (!log->file) return;
    if (base::Status written = logMessages(*log->file, msg); !written) fail(*log, written.error());
  };
  // The batch reaching the file is what shows the log works (again).
  hooks.on_batch_end = [log, fail] {
    if (!log->file) return;
    if (base::Status flushed = log->file->Flush(); !flushed) {
      fail(*log, flushed.error());
    } else {
      log->reported.reset();
    }
  };
}

// --- Server ---

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

store::Config Server::Config() const { return impl_->Config(); }
void Server::SetConfig(const store::Config& settings) { impl_->SetConfig(settings); }
base::MaybeError Server::Error() const { return impl_->Error(); }
StatusReport Server::Status() const {
  StatusReport report = impl_->status.Report();
  // The writer's own count: it includes the calls an earlier run left in the journal.
  report.calls_waiting = impl_->writer->Waiting();
  return report;
}
void Server::Exit() { impl_->Exit(); }
std::size_t Server::CallsWaiting() const { return impl_->writer->Waiting(); }
std::uint64_t Server::CallsWritten() const { return impl_->writer->Written(); }
std::string Server::Address() const { return impl_->page_address; }
std::string_view Server::PageToken() const { return impl_->page_token; }

web::HttpResponse Server::ServeHTTP(const web::HttpRequest& request) {
  web::PageService service{
      .config = [this] { return Config(); },
      .error = [this] { return Error(); },
      .set_config = [this](const store::Config& settings) { SetConfig(settings); },
      .address = Address(),
      .token = std::string(PageToken()),
      .status = [this] { return Status(); },
  };
  return web::ServePage(request, service);
}

base::Result<std::unique_ptr<Server>> NewServer(ServerOptions options) {
  Defaults defaults = PlatformDefaults();
  auto impl = std::make_unique<Server::Impl>(std::move(options), std::move(defaults));
  impl->console.Line("Config File: " + impl->config_file);
  impl->config = LoadConfig(impl->config_file, impl->default_calls_folder);
  impl->calls_folder = impl->config.calls_folder;
  std::unique_ptr<Server> server(new Server(std::move(impl)));
  Server::Impl& s = *server->impl_;
  // Before the first attempt: calls an earlier run left in the journal are written first.
  CallWriterOptions writer_options;
  writer_options.journal_file =
      s.options.journal_file.empty() ? JournalBeside(s.config_file) : s.options.journal_file;
  (void)CreateParentFolders(writer_options.journal_file);
  writer_options.folder = [&s] { return s.CallsFolder(); };
  writer_options.separator = s.separator;
  writer_options.clock = s.options.clock;
  writer_options.pause = s.options.call_pause;
  writer_options.first_retry = s.options.first_write_retry;
  writer_options.max_retry = s.options.max_write_retry;
  writer_options.console = &s.console;
  writer_options.on_error = [&s](const base::Error& err) { s.setError(err); };
  writer_options.on_written_again = [&s](const base::Error& err) { s.ClearError(err); };
  writer_options.on_written = [&s](const calls::Call& call, const std::string& path) {
    s.status.CallDone(call, path);
  };
  s.writer = std::make_unique<CallWriter>(std::move(writer_options));
  s.scheduler = std::jthread([&s] { s.retryServer(); });
  (void)s.retryAfter->Send(kRequestNow);

  base::Result<std::unique_ptr<HttpServer>> listener = HttpServer::Listen();
  if (!listener) return std::unexpected(listener.error());
  s.WebConn = std::move(*listener);
  s.page_address = s.WebConn->Address();
  s.page_token = NewPageToken();
  Server* handler = server.get();
  s.WebConn->Serve([handler](const HttpRequest& request) { return handler->ServeHTTP(request); });
  return server;
}

}  // namespace service
