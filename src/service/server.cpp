// The service core: composes the settings in force, the connection slot, the status, the
// scheduler, the followed connections and the call writer, and runs each connection attempt.
//
// Threads and their owners (all owned by Server::Impl and joined by its destructor):
// - the scheduler's task (Scheduler), which runs every connection attempt (Attempt);
// - the loop of each connection (ami::Conn), which reads, keeps the connection alive and
//   follows its calls (FollowCalls), handing each completed call to the writer; a followed
//   connection is kept (Pipelines) until its loop has told the service of its end;
// - the call writer's task, owned by the CallWriter.
//
// Locks: each piece (SettingsInForce, ConnectionSlot, ServiceStatus, Scheduler, Pipelines,
// TrackerSlot, the record writer) has its own, held only for a few steps of its own. None is
// held while another is taken, nor across a dial, a login, a save or any other wait on a
// socket or a disk: an attempt works from a snapshot of the settings, so reading the service
// never waits for it.
#include "service/server.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "activity/activity_log.hpp"
#include "base/file_io.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"
#include "calls/call_tracker.hpp"
#include "records/call_writer.hpp"
#include "records/live_calls.hpp"
#include "service/activity_console.hpp"
#include "service/connection_slot.hpp"
#include "service/message_log.hpp"
#include "service/pipeline.hpp"
#include "service/pipelines.hpp"
#include "service/plain_words.hpp"
#include "service/retry_request.hpp"
#include "service/scheduler.hpp"
#include "service/settings_in_force.hpp"
#include "service/status.hpp"
#include "service/tracker_slot.hpp"
#include "settings/defaults.hpp"

namespace service {

namespace {

// The journal's default place: beside the settings file.
std::string JournalBeside(const std::string& config_file) {
  const std::size_t sep = config_file.find_last_of("/\\");
  const std::string folder =
      sep == std::string::npos ? std::string() : config_file.substr(0, sep + 1);
  return folder + "belvoran-calls.journal";
}

// The activity log's options: beside the settings file unless told otherwise. Held back,
// another program may be writing it: the entries are kept in memory only.
activity::ActivityLogOptions ActivityLogFor(const ServerOptions& options,
                                            const settings::Defaults& defaults,
                                            std::function<void(const base::MaybeError&)> on_fault) {
  activity::ActivityLogOptions log;
  if (!options.held_back) {
    log.path = options.activity_file;
    if (log.path.empty()) {
      const std::string& config_file =
          options.config_file.empty() ? defaults.config_file : options.config_file;
      const std::size_t sep = config_file.find_last_of("/\\");
      log.path = (sep == std::string::npos ? std::string() : config_file.substr(0, sep + 1)) +
                 "belvoran-activity.log";
    }
    // A new account's settings folder does not exist yet; the journal is made there too.
    (void)base::CreateParentFolders(log.path);
  }
  log.clock = options.clock;
  log.on_fault = std::move(on_fault);
  return log;
}

// Settings that name no exchange at all (a first start, or the page submitted with both address
// fields empty): there is nothing to dial, so no attempt is made and no error recorded.
bool NamesNoExchange(const settings::Config& settings) {
  return settings.address.empty() || settings.address == ":";
}

// The "Error:" status line for an error's text, which may carry the prefix itself (a refused
// login's text begins with the exchange's status, "Error: Authentication failed").
std::string ErrorLine(std::string_view text) {
  return "Error: " + std::string(base::WithoutErrorPrefix(text));
}

// Why the next attempt after connections that each ended right after their login waits.
base::Error ShortLivesError(int in_a_row, const base::MaybeError& end) {
  std::string text = "the exchange ended the connection right after the login, " +
                     std::to_string(in_a_row) + " times in a row";
  if (end) text += " (" + end->Text() + ")";
  return base::Error(std::move(text));
}

// `error` as of `kind`, unless it has a kind already (the one who made it knew better).
base::Error OfKind(const base::Error& error, base::ErrorKind kind) {
  if (error.Kind() != base::ErrorKind::kOther) return error;
  return base::Error(kind, error.Path(), error.Code(), error.Text());
}

// The activity log's words for a failed attempt: plain, with what to do.
std::string NotConnectedWords(const base::Error& error, const std::string& address) {
  return "Not connected: " + WordsFor(error, address).Sentence();
}

// Prints where the settings come from, then loads them, and says so when they could not be
// read.
settings::LoadedConfig LoadAnnounced(base::Console& console, const std::string& config_file,
                                     const std::string& default_calls_folder) {
  console.Line("Config File: " + config_file);
  settings::LoadedConfig loaded = settings::LoadConfig(config_file, default_calls_folder);
  if (loaded.unreadable) console.Line("Error Reading Settings: " + loaded.unreadable->Text());
  return loaded;
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions options, const settings::Defaults& defaults)
      : options_(std::move(options)),
        // The log's faults are printed on the console it copies, which outlives it (its writer
        // may tell one while it ends, after the service's own console is gone).
        activity_(ActivityLogFor(
            options_, defaults,
            [&printed = options_.console ? *options_.console
                                         : base::StdoutConsole()](const base::MaybeError& fault) {
              printed.Line(fault ? "Error Writing Activity Log: " + fault->Text()
                                 : "Activity log written again");
            })),
        activity_console_(options_.console ? *options_.console : base::StdoutConsole(), &activity_),
        console_(activity_console_),
        config_file_(options_.config_file.empty() ? defaults.config_file : options_.config_file),
        separator_(options_.separator ? options_.separator : defaults.separator),
        status_(options_.clock, [this] { return writer_->Waiting(); }),
        settings_(
            config_file_,
            LoadAnnounced(
                console_, config_file_,
                options_.calls_folder.empty() ? defaults.calls_folder : options_.calls_folder),
            console_, [this](const base::MaybeError& error) { status_.SettingsSaved(error); },
            [this](const std::string& copy) { status_.SettingsKept(copy); }),
        slot_(ShortLifeBackoff(options_.short_life, options_.short_life_retry,
                               options_.max_short_life_retry)),
        retry_delays_{.after_dial = options_.dial_retry, .after_login = options_.login_retry},
        scheduler_(retry_delays_) {}
  ~Impl();

  // Creates the call writer (which queues the calls an earlier run left in the journal) and
  // starts the scheduler with an attempt at once.
  void Start();
  // Reads the calls in progress the last run kept in `path` into a tracker for their exchange,
  // and keeps this run's there from now on.
  void KeepLiveCalls(const std::string& path);
  // Records an error outside an attempt (a call file, the message log).
  void RecordError(const base::MaybeError& error);
  void SetConfig(const settings::Config& settings);
  void Exit();

  // --- attempts, on the scheduler's task, with no lock held ---
  // What an attempt ends with: the retry it asks for, if any, and the error it recorded.
  struct Outcome {
    std::optional<RetryRequest> retry;
    base::MaybeError error;
  };
  // One attempt with the settings in force when it begins; releases the SetConfig callers
  // waiting for those settings when it ends. It cannot end the scheduler: a thread that cannot
  // start (the connection's loop, the pipeline) throws out of Connect, and the attempt then
  // ends as a failed dial does (AttemptFailed: error recorded and printed, retry asked).
  std::optional<RetryRequest> Attempt();
  std::optional<RetryRequest> AttemptFailed(const std::string& what);
  std::optional<RetryRequest> Connect(const SettingsInForce::Snapshot& settings);
  // Dials and, unless Exit ran meanwhile, logs in and starts the pipeline.
  Outcome DialAndLogIn(const settings::Config& config);
  Outcome LogIn(const std::shared_ptr<ami::Conn>& conn, const settings::Config& config);
  base::WallTime DueAt(const RetryRequest& retry) const;
  // The service's clocks: events are stamped and calls timed by them.
  base::Clocks Clocks() const { return {options_.clock, options_.steady_clock}; }

  // --- pipelines ---
  // `exchange` is the address dialled: a later connection to it takes the calls up.
  void StartPipeline(std::shared_ptr<ami::Conn> conn, const settings::Config& config,
                     std::shared_ptr<StageFigures> figures);
  // On the loop of `conn`, once it has ended: leaves the tracker for the next connection to
  // `exchange` and asks for an attempt if the connection was lost by itself.
  void PipelineEnded(const ami::Conn& conn, const std::string& exchange,
                     std::shared_ptr<calls::CallTracker> tracker, const StageFigures* figures,
                     base::Nanos lived);
  PipelineOptions PipelineOptionsFor(const settings::Config& config, StageFigures* figures);
  // After the chain of `conn` ended `lived` after its login: the request to make, if any. The
  // status is told, and when the request waits (connections that end right after their
  // login), why it waits is recorded as the error.
  std::optional<RetryRequest> RequestAfterEnd(const ami::Conn& conn, const StageFigures* figures,
                                              base::Nanos lived, bool& lost);
  // The activity log's words for the end of `conn`: lost by itself (`lost`), with the reason
  // its error gives in plain words, or ended by new settings.
  static std::string LostWords(const ami::Conn& conn, const std::string& exchange, bool lost);

  const ServerOptions options_;
  // Every status line and every record written; destroyed after everything that prints.
  activity::ActivityLog activity_;
  ActivityConsole activity_console_;  // prints, and keeps each status line in activity_
  base::Console& console_;
  const std::string config_file_;
  const char separator_;
  // What the page's status block and /status.json show, and the recorded error; told of every
  // change.
  ServiceStatus status_;
  SettingsInForce settings_;
  ConnectionSlot slot_;
  const RetryDelays retry_delays_;
  Scheduler scheduler_;
  Pipelines pipelines_;
  // The call tracker a lost connection leaves for the next one to the same exchange.
  TrackerSlot trackers_;

  // Set once by Start, before any task; destroyed after every pipeline has been joined.
  std::unique_ptr<records::CallWriter> writer_;
  // The calls in progress, kept for the next run; none without a journal. Set once by Start.
  std::unique_ptr<records::LiveCallsFile> live_;
};

Server::Impl::~Impl() {
  // Callers may wait inside SetConfig: released now.
  settings_.Release();
  // Ends the scheduler after its current attempt, and releases pipelines asking for one.
  scheduler_.Stop();

  if (std::shared_ptr<ami::Conn> conn = slot_.ExitAndTake()) (void)conn->Close();
  pipelines_.JoinAll();  // each ends once its connection is closed
  writer_.reset();       // the file in hand is finished; waiting calls stay in the journal
}

void Server::Impl::Start() {
  if (const base::MaybeError& unreadable = settings_.Unreadable()) {
    status_.SettingsDamaged(unreadable->Text());
  }
  // A file of the activity log that could not be read back (or was refused: a device or a FIFO
  // in its place) leaves the page's history short; the log itself goes on.
  for (const base::Error& fault : activity_.ReadFaults()) {
    console_.Line("Error Reading Activity Log: " + fault.Text());
  }
  records::CallWriterOptions writer_options;
  writer_options.journal_file =
      options_.journal_file.empty() ? JournalBeside(config_file_) : options_.journal_file;
  // Held back, another program may own the journal: its calls are that program's to write.
  if (options_.held_back) writer_options.journal_file.clear();
  if (!writer_options.journal_file.empty()) {
    (void)base::CreateParentFolders(writer_options.journal_file);
  }
  // Settings whose file could not be read name no folder the calls may go to: they wait.
  writer_options.folder = [this]() -> std::optional<std::string> {
    const SettingsInForce::Snapshot now = settings_.Now();
    if (settings_.Unread(now)) return std::nullopt;
    return now.config->calls_folder;
  };
  writer_options.separator = separator_;
  writer_options.clock = options_.clock;
  writer_options.pause = options_.call_pause;
  writer_options.first_retry = options_.first_write_retry;
  writer_options.max_retry = options_.max_write_retry;
  writer_options.console = &console_;
  writer_options.on_error = [this](const base::Error& error) { status_.WriteFailed(error); };
  writer_options.say_error = [this](std::string_view line, const base::Error& error) {
    activity_console_.Say(line, "Calls not written: " + WordsFor(error, {}).Sentence());
  };
  // Files are written again: the error goes, if it is still the one recorded.
  writer_options.on_written_again = [this](const base::Error& error) {
    status_.ErrorCleared(error);
  };
  writer_options.on_written = [this](const calls::Call& call, const std::string& path) {
    status_.CallDone(call, path);
    activity_.Recorded(call, path);
  };
  const std::string journal = writer_options.journal_file;
  writer_ = std::make_unique<records::CallWriter>(std::move(writer_options));
  if (!journal.empty()) KeepLiveCalls(records::LiveFileOf(journal));
  scheduler_.Start([this] { return Attempt(); });
  // The first attempt has taken the loaded settings before anyone can install others: new
  // settings then ask for an attempt of their own, as they would on a running service.
  if (scheduler_.Request(RetryRequest::Now())) settings_.WaitBegun(1);
}

void Server::Impl::KeepLiveCalls(const std::string& path) {
  live_ = std::make_unique<records::LiveCallsFile>(path, [this](const base::MaybeError& fault) {
    if (fault) {
      console_.Line("Error Writing Calls In Progress: " + fault->Text());
      RecordError(fault);
    }
  });
  base::Result<records::KeptCalls> kept = live_->Read();
  if (!kept) {
    console_.Line("Error Reading Calls In Progress: " + kept.error().Text());
    return;
  }
  if (kept->calls.empty()) return;
  // The calls in progress when the last run ended go on with the first connection to their
  // exchange, whose listing says which are still up.
  auto tracker = std::make_shared<calls::CallTracker>(Clocks());
  tracker->Restore(kept->calls);
  trackers_.Leave(std::move(kept->exchange), std::move(tracker));
}

void Server::Impl::RecordError(const base::MaybeError& error) {
  if (error) status_.ErrorRecorded(*error);
}

void Server::Impl::SetConfig(const settings::Config& settings) {
  const std::uint64_t generation = settings_.Install(settings);
  if (!scheduler_.Request(RetryRequest::NewSettings())) return;  // being destroyed
  settings_.WaitTried(generation);
}

void Server::Impl::Exit() {
  const base::Deadline began = base::SteadyClock::now();
  if (std::shared_ptr<ami::Conn> conn = slot_.Exit()) (void)conn->Close();
  // The closed connection's events still run down its chain: calls they complete are
  // journaled before its pipeline ends. Then the writer finishes the file in hand, and writes
  // the calls no journal holds (they would be lost with the process) while time allows.
  const base::Deadline deadline = began + options_.stop_wait;
  pipelines_.Wait(deadline);
  const auto left = [](base::Deadline until) {
    return std::max(base::Nanos(0),
                    std::chrono::duration_cast<base::Nanos>(until - base::SteadyClock::now()));
  };
  if (writer_) (void)writer_->Stop(left(deadline), left(began + options_.unjournaled_wait));
  // The end of the run, for the day's connection strip; then the log reaches its file (with
  // time of its own: the writer may have used all of the stop's).
  activity_.Line(activity::kStoppedText);
  (void)activity_.Flush(base::DeadlineAfter(options_.stop_wait));
}

std::optional<RetryRequest> Server::Impl::Attempt() {
  const SettingsInForce::Snapshot settings = settings_.BeginAttempt();
  std::optional<RetryRequest> retry;
  try {
    retry = Connect(settings);
  } catch (const std::exception& e) {
    retry = AttemptFailed(e.what());
  } catch (...) {
    retry = AttemptFailed("connection attempt failed");
  }
  pipelines_.Reap();
  settings_.EndAttempt(settings.generation);
  return retry;
}

std::optional<RetryRequest> Server::Impl::AttemptFailed(const std::string& what) {
  const base::Error error(what);
  // A connection without its pipeline has nobody reading it: close it now. It stays current,
  // as a failed login's does, until the next attempt.
  if (std::shared_ptr<ami::Conn> conn = slot_.Current()) (void)conn->Close();
  const RetryRequest retry = RetryRequest::AfterDial();
  status_.AttemptFailed(error, DueAt(retry));
  activity_console_.Say(ErrorLine(error.Text()), NotConnectedWords(error, {}));
  return retry;
}

std::optional<RetryRequest> Server::Impl::Connect(const SettingsInForce::Snapshot& settings) {
  const settings::Config& config = *settings.config;
  // After Exit the process is ending: the attempt only releases SetConfig callers.
  if (slot_.Exited()) return std::nullopt;
  if (options_.held_back) {
    // Never logs in; SetConfig callers are still released by this attempt.
    status_.HeldBack(*options_.held_back);
    console_.Line(ErrorLine(options_.held_back->Text()));
    return std::nullopt;
  }
  if (settings_.Unread(settings)) {
    // What a damaged file seemed to hold is no ground to dial: nothing until settings are saved
    // from the page (said at load; no retry).
    status_.SettingsUnread();
    return std::nullopt;
  }
  // The replaced connection is closed at once, and let go of at the end: its loop may still be
  // telling the service of its end.
  std::shared_ptr<ami::Conn> dropped;
  if (NamesNoExchange(config)) {
    // Nothing to dial: no attempt, no error, no retry; new settings ask for the next one.
    dropped = slot_.Take();
    if (dropped) (void)dropped->Close();
    status_.NothingToDial(config);
    activity_.Line(std::string(activity::kNotConfiguredText) +
                   ": no exchange address in the settings");
    return std::nullopt;
  }
  console_.Line("Attempting Connection");
  status_.AttemptStarted(config);
  dropped = slot_.Take();
  if (dropped) (void)dropped->Close();
  const Outcome outcome = DialAndLogIn(config);
  // The scheduler arms the retry as soon as the attempt returns.
  if (outcome.retry) status_.AttemptFailed(outcome.error, DueAt(*outcome.retry));
  // Standard output says every attempt's outcome as it always has, "<nil>" for none; the
  // activity log only a failure, in plain words.
  if (outcome.error) {
    activity_console_.Say(ErrorLine(outcome.error->Text()),
                          NotConnectedWords(*outcome.error, config.address));
  } else {
    activity_console_.Say("Error: <nil>", {});
  }
  return outcome.retry;
}

Server::Impl::Outcome Server::Impl::DialAndLogIn(const settings::Config& config) {
  ami::ConnOptions conn_options;
  conn_options.dial_timeout = options_.dial_timeout;
  conn_options.login_timeout = options_.login_timeout;
  conn_options.console = &console_;
  conn_options.clocks = Clocks();
  base::Result<std::shared_ptr<ami::Conn>> dialled = ami::NewConn(config.address, conn_options);
  if (!dialled) return {RetryRequest::AfterDial(), OfKind(dialled.error(), base::ErrorKind::kDial)};
  std::shared_ptr<ami::Conn> conn = std::move(*dialled);
  if (!slot_.Install(conn)) {
    // Exit ran during the dial: this connection must not outlive it.
    (void)conn->Close();
    return {};
  }
  return LogIn(conn, config);
}

Server::Impl::Outcome Server::Impl::LogIn(const std::shared_ptr<ami::Conn>& conn,
                                          const settings::Config& config) {
  ami::LoginFailure failure = ami::LoginFailure::kNoAnswer;
  base::Status login = conn->Login(config.login, config.password, "call", &failure);
  if (!login) {
    // Only a refusal waits long; a connection that ended or stayed silent during the login is
    // an exchange restarting, retried like a failed dial.
    // The kind says which for the plain words: refused; the connection ended after the
    // greeting (another service on the port, or the manager interface refusing this
    // computer); or no answer in time.
    const base::ErrorKind kind = failure == ami::LoginFailure::kRejected
                                     ? base::ErrorKind::kLoginRefused
                                 : conn->Ended() ? base::ErrorKind::kClosedAtLogin
                                                 : base::ErrorKind::kLoginTimeout;
    return {failure == ami::LoginFailure::kRejected ? RetryRequest::AfterLogin()
                                                    : RetryRequest::AfterDial(),
            OfKind(login.error(), kind)};
  }
  console_.Line(activity::kConnectedText);
  StartPipeline(conn, config, status_.Connected());
  return {};
}

base::WallTime Server::Impl::DueAt(const RetryRequest& retry) const {
  return options_.clock() + retry.Delay(retry_delays_);
}

void Server::Impl::StartPipeline(std::shared_ptr<ami::Conn> conn, const settings::Config& config,
                                 std::shared_ptr<StageFigures> figures) {
  const std::string& exchange = config.address;
  if (options_.before_pipeline_start) options_.before_pipeline_start();
  // The calls that were in progress when an earlier connection to this exchange was lost
  // go on: the exchange lists the channels still up, and the tracker settles the rest.
  auto [tracker, resumed] = trackers_.Take(exchange, Clocks());
  // A connection that takes up calls in progress (a lost connection's, or those the last run
  // kept) asks which channels are up: each goes on or is counted lost.
  if (resumed) tracker->Resume();
  PipelineOptions pipeline_options = PipelineOptionsFor(config, figures.get());
  pipeline_options.tracker = tracker;
  pipeline_options.on_end = [this, conn = conn.get(), exchange, tracker, figures,
                             logged_in = base::SteadyClock::now(),
                             ended = pipelines_.Add(conn)]() mutable {
    PipelineEnded(*conn, exchange, std::move(tracker), figures.get(),
                  base::SteadyClock::now() - logged_in);
    ended();  // the last step: the connection may be destroyed from here on
  };
  pipeline_options.list_channels = resumed;
  if (live_) {
    // A call that completes leaves the calls in progress once it is in the journal, never
    // before: a crash in between must find it in one or the other.
    pipeline_options.on_live_change = [live = live_.get(), writer = writer_.get(),
                                       exchange](const calls::CallTracker& t) {
      writer->AfterJournal(
          [live, kept = records::KeptCalls{exchange, t.LiveCalls()}] { live->Post(kept); });
    };
  }
  FollowCalls(*conn, std::move(pipeline_options), Clocks());
}

void Server::Impl::PipelineEnded(const ami::Conn& conn, const std::string& exchange,
                                 std::shared_ptr<calls::CallTracker> tracker,
                                 const StageFigures* figures, base::Nanos lived) {
  try {
    trackers_.Leave(exchange, std::move(tracker));
    // Why it ended, in a line of its own before the loss on standard output (none when it was
    // closed here); the activity log says it with the loss, in plain words.
    if (const base::MaybeError cause = conn.EndCause()) {
      activity_console_.Say(std::string(kConnectionEndedText) + cause->Text(), {});
    }
    // Standard output says "Lost Connection" for every end; the activity log says whether the
    // program ended it (its stop, new settings) or the connection was lost, and why.
    // After Exit the process is ending: nothing to ask for, and no lock to wait for.
    if (slot_.Exited()) {
      activity_console_.Say(activity::kLostText,
                            std::string(activity::kDisconnectedText) + "Belvoran is stopping");
      return;
    }
    bool lost = false;
    std::optional<RetryRequest> request = RequestAfterEnd(conn, figures, lived, lost);
    activity_console_.Say(activity::kLostText, LostWords(conn, exchange, lost));
    if (request) (void)scheduler_.Request(*request);  // fails only on destruction
  } catch (const std::exception& e) {
    console_.Line(std::string("Lost Connection: ") + e.what());
  } catch (...) {
  }
}

PipelineOptions Server::Impl::PipelineOptionsFor(const settings::Config& config,
                                                 StageFigures* figures) {
  PipelineOptions pipeline_options;
  pipeline_options.idle_period = options_.idle_period;
  pipeline_options.ping_wait = options_.ping_wait;
  pipeline_options.console = &console_;
  pipeline_options.figures = figures;
  if (config.log_messages) {
    AttachMessageLog({.folder = config.calls_folder,
                      .separator = separator_,
                      .reopen_wait = options_.first_write_retry,
                      .on_error = [this](const base::Error& error) { RecordError(error); }},
                     pipeline_options);
  }
  // Each completed call is handed to the writer on the tracker's own task: it never waits for
  // the journal or a record file, so every start and duration is the time its event was read.
  pipeline_options.on_call = [writer = writer_.get()](calls::Call&& call) { writer->Add(call); };
  return pipeline_options;
}

std::string Server::Impl::LostWords(const ami::Conn& conn, const std::string& exchange, bool lost) {
  if (!lost) return std::string(activity::kDisconnectedText) + "new settings";
  // The end reason, where the connection knows one. An end without an error (the exchange
  // closed it) is said as printed.
  const base::MaybeError why = conn.EndCause();
  if (!why) return std::string(activity::kLostText);
  return std::string(activity::kLostText) + ": " + WordsFor(*why, exchange).Sentence();
}

std::optional<RetryRequest> Server::Impl::RequestAfterEnd(const ami::Conn& conn,
                                                          const StageFigures* figures,
                                                          base::Nanos lived, bool& lost) {
  // A replacing attempt takes the current connection out before closing it, so a connection
  // that is still current when it ends ended by itself.
  const std::optional<ConnectionSlot::Loss> loss = slot_.Ended(&conn, lived);
  lost = loss.has_value();
  if (!loss) {
    status_.ConnectionLost(figures, std::nullopt, std::nullopt, conn.EndCause());
    return std::nullopt;
  }
  base::MaybeError why;
  if (!loss->request.AtOnce()) {
    // The next attempt waits: the page and the status say why, as after a failed dial.
    why = ShortLivesError(loss->short_lives_in_a_row, conn.Error());
  }
  status_.ConnectionLost(figures, why, DueAt(loss->request), conn.EndCause());
  return loss->request;
}

// --- Server ---

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

settings::Config Server::Config() const { return *impl_->settings_.Current(); }
void Server::SetConfig(const settings::Config& settings) { impl_->SetConfig(settings); }
base::MaybeError Server::Error() const { return impl_->status_.Error(); }
base::MaybeError Server::SettledError() const {
  impl_->settings_.WaitAttemptInProgress();
  return Error();
}
StatusReport Server::Status() const {
  StatusReport report = impl_->status_.Report();
  if (base::MaybeError journal = impl_->writer_->JournalError()) {
    report.journal_error = journal->Text();
  }
  report.journal_damage = impl_->writer_->JournalDamage();
  const activity::ActivityView today = impl_->activity_.View();
  report.today =
      StatusReport::Today{.calls = today.calls_today, .connected = today.connected_today};
  report.activity_error = today.fault;
  return report;
}
void Server::Exit() { impl_->Exit(); }
std::size_t Server::CallsWaiting() const { return impl_->writer_->Waiting(); }
std::uint64_t Server::CallsWritten() const { return impl_->writer_->Written(); }
activity::ActivityView Server::Activity() const { return impl_->activity_.View(); }
base::Result<activity::RecordReader> Server::RecordedCalls(
    std::optional<base::WallTime> since) const {
  return impl_->activity_.ReadRecords(since);
}
void Server::Release() { impl_->settings_.Release(); }

std::unique_ptr<Server> NewServer(ServerOptions options) {
  auto impl = std::make_unique<Server::Impl>(std::move(options), settings::PlatformDefaults());
  Server::Impl& s = *impl;
  std::unique_ptr<Server> server(new Server(std::move(impl)));
  // Before the first attempt: calls an earlier run left in the journal are written first.
  s.Start();
  return server;
}

}  // namespace service
