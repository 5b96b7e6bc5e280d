// Server: the service core. Owns the manager-interface connection, the reconnect scheduler
// (the program's main loop), the monitoring pipeline of each connection, the call writer and
// the activity log. Whoever shows it (the page) reads and changes it through these members.
//
// Thread-safe: every member may be called from any task. An attempt works from a snapshot of
// the settings and holds no lock while it dials or logs in, so Config, Error, Status and Exit
// never wait for it; only SetConfig waits (for an attempt with its settings), and
// SettledError, which gives an attempt's outcome once it has ended. The pieces it is made of
// (settings_in_force.hpp, connection_slot.hpp, status.hpp, scheduler.hpp, pipelines.hpp) each
// say what their own lock guards; each is taken alone.
//
// The program creates one Server and never destroys it (the exit action ends the process
// right after Exit). Tests destroy it: the destructor stops the scheduler and every pipeline
// and joins all their threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activity/activity_log.hpp"
#include "ami/conn.hpp"
#include "base/clock.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "records/call_writer.hpp"
#include "service/status.hpp"
#include "settings/config.hpp"

namespace service {

using namespace std::chrono_literals;

inline constexpr base::Nanos kDialRetry = 30s;
inline constexpr base::Nanos kLoginRetry = 300s;
// A connection that ends sooner than this after its login lived "short"; short lives in a row
// are retried after a delay that doubles from kShortLifeRetry up to kMaxShortLifeRetry.
inline constexpr base::Nanos kShortLife = 5s;
inline constexpr base::Nanos kShortLifeRetry = 1s;
inline constexpr base::Nanos kMaxShortLifeRetry = 30s;
// How long Exit waits for the pipelines to hand on their last calls, and for the call writer
// to finish the file in hand. Calls not written by then stay in the journal.
inline constexpr base::Nanos kStopWait = 5s;
// How long, from its start, Exit goes on writing the calls that no journal holds (the journal
// cannot be written): at one file a second, a burst of about 30 calls that end with the stop.
// Well inside the 90 s a system service manager gives a stop by default; a Windows session's
// end may cut it shorter (the system ends the program when the user or its own time limit
// says so).
inline constexpr base::Nanos kUnjournaledWait = 30s;

// The status line before "Lost Connection" that says why a connection ended by itself
// (ami::Conn::EndCause), such as "Connection Ended: the exchange closed the connection".
inline constexpr std::string_view kConnectionEndedText = "Connection Ended: ";

struct ServerOptions {
  std::string config_file;   // settings file; empty means this platform's default
  std::string calls_folder;  // default calls folder; empty means this platform's default
  // The journal of calls waiting for their record files; empty means "belvoran-calls.journal"
  // beside the settings file.
  std::string journal_file;
  // The activity log (what the program said, and the records written); empty means
  // "belvoran-activity.log" beside the settings file.
  std::string activity_file;
  // When set, the service never logs in: the page may be served and every attempt only records
  // this error (printed as the "Error:" line, shown on the page and in the status) and asks
  // for no retry. Nor is the journal read: another program may be writing its calls. For a
  // start that cannot make sure it is the only program on its settings file.
  base::MaybeError held_back;
  char separator = 0;                // path separator; 0 means this platform's
  base::Console* console = nullptr;  // status lines; null means standard output
  base::WallClock clock = base::SystemClock();
  // Lengths of time: a call's duration. Dates and times of day come from `clock`.
  base::SteadySource steady_clock = base::SystemSteady();
  // Fixed durations, overridable so tests run in milliseconds.
  base::Nanos dial_timeout = ami::kDialTimeout;
  base::Nanos login_timeout = ami::kLoginTimeout;
  base::Nanos idle_period = 60s;
  base::Nanos ping_wait = 5s;
  base::Nanos dial_retry = kDialRetry;
  base::Nanos login_retry = kLoginRetry;
  base::Nanos call_pause = records::kCallPause;
  base::Nanos first_write_retry = records::kFirstWriteRetry;
  base::Nanos max_write_retry = records::kMaxWriteRetry;
  base::Nanos short_life = kShortLife;
  base::Nanos short_life_retry = kShortLifeRetry;
  base::Nanos max_short_life_retry = kMaxShortLifeRetry;
  base::Nanos stop_wait = kStopWait;
  base::Nanos unjournaled_wait = kUnjournaledWait;
  // Tests only: runs where an attempt starts its pipeline's thread; a throw stands for a
  // thread that cannot start.
  std::function<void()> before_pipeline_start;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A copy of the settings in force.
  settings::Config Config() const;
  // Installs and saves a copy of `settings`, asks for an attempt at once, and returns after
  // an attempt that began after this call has run.
  void SetConfig(const settings::Config& settings);
  // The last recorded error, or none.
  base::MaybeError Error() const;
  // The same, read once the attempt in progress, if any, has ended (or Release has run): what
  // a page shows after a submit. No lock is held meanwhile: only the caller waits.
  base::MaybeError SettledError() const;
  // What the service is doing now. Never waits for a connection attempt.
  StatusReport Status() const;
  // The activity log's view of the day, at the clock's instant.
  activity::ActivityView Activity() const;
  // The records the activity log holds, read in blocks; with a time, only those the log wrote
  // from then on need be given (activity::ActivityLog::ReadRecords).
  base::Result<activity::RecordReader> RecordedCalls(std::optional<base::WallTime> since) const;
  // Lets every caller waiting in SetConfig or SettledError return at once, now and from now on
  // (settings are still installed; only the wait is given up): for a page that is closing,
  // whose tasks must end before the service does. Idempotent.
  void Release();
  // Closes the current connection, if any; then lets the pipelines hand on the calls of the
  // events already received and stops the call writer (each wait bounded by stop_wait). The
  // calls no journal holds are written first, for up to unjournaled_wait from the start; those
  // it could not write are said with their count. Every other completed call is then in a
  // record file or in the journal, so the process may end. Never waits for an attempt.
  void Exit();
  // Calls waiting for their record files, and record files written since start.
  std::size_t CallsWaiting() const;
  std::uint64_t CallsWritten() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  friend std::unique_ptr<Server> NewServer(ServerOptions options);
  std::unique_ptr<Impl> impl_;
};

// Prints the settings path, loads the settings, and starts the call writer (with the calls an
// earlier run left in the journal) and the scheduler with an attempt at once.
std::unique_ptr<Server> NewServer(ServerOptions options = {});

}  // namespace service
