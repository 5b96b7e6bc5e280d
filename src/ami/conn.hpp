// Conn: one TCP connection to the manager interface, served by an event loop of its own.
//
// The loop is one owned thread running an Asio io_context over a non-blocking socket. On it
// the connection reads, parses every message, routes responses to their actions by ActionID,
// and hands each event to its watcher (Watch); events that come before a watcher is set wait
// for it. Once watched, the keep-alive runs on the loop too: a ping after idle_period without
// a message, "Ping timeout" and the end of the connection when ping_wait passes without an
// answer. Nothing on the loop waits for a disk or another thread; a watcher must not either.
//
// Thread-safe: every member may be called from any task. The blocking ones (ActionSingle,
// ActionSingleTimeout, Login, and the Result of Action's queue) must not be used on the loop
// itself. Held through std::shared_ptr; the destructor closes the socket and joins the loop,
// so it must not run on the loop (a watcher never drops the last reference).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ami/chan.hpp"
#include "ami/message.hpp"
#include "base/clock.hpp"
#include "base/console.hpp"
#include "base/error.hpp"

namespace ami {

using namespace std::chrono_literals;

inline constexpr base::Nanos kDialTimeout = 5s;
inline constexpr base::Nanos kLoginTimeout = 5s;
inline constexpr base::Nanos kIdlePeriod = 60s;
inline constexpr base::Nanos kPingWait = 5s;

struct ConnOptions {
  base::Nanos dial_timeout = kDialTimeout;
  base::Nanos login_timeout = kLoginTimeout;
  // Where every action is echoed (with the secret and key masked) and "Ping timeout" goes;
  // null means standard output.
  base::Console* console = nullptr;
  // Stamp every message read with the time its bytes arrived (Message::received).
  base::Clocks clocks;
};

// Why a login failed: the exchange refused it (its answer was not a success), or no answer came
// (the connection ended, a write failed, or the login timed out) and the exchange may simply be
// restarting.
enum class LoginFailure { kNoAnswer, kRejected };

// What follows a connection's traffic, on its loop. Every member may be empty.
struct Watcher {
  // Each event, in order.
  std::function<void(const MessagePtr&)> on_event;
  // After the messages of one socket read (a batch), before the loop waits again.
  std::function<void()> on_batch_end;
  // Once, when the connection has ended (closed by either side, a read error, a ping
  // timeout), after the last event; with the error that ended it, if any. The socket is closed.
  std::function<void()> on_end;
  base::Nanos idle_period = kIdlePeriod;
  base::Nanos ping_wait = kPingWait;
};

// The ping action: a fresh message for every ping, since Action adds its ActionID to it.
Message PingMessage();

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sets the watcher (once): the events read so far reach it first, then every later one, and
  // the keep-alive starts. On a connection that has ended already, only on_end is called.
  void Watch(Watcher watcher);

  // Registers the action under the next ActionID (set as the message's "ActionID"
  // parameter), writes it and echoes it. Returns the action's response queue, which closes
  // after its last response (or when the connection ends).
  base::Result<ami::ChanPtr<MessagePtr>> Action(Message& msg);
  // The same, for a caller on any task that must not wait: `on_response` runs on the loop
  // with each response, then once with nullptr when no more will come.
  base::Status ActionThen(Message& msg, std::function<void(MessagePtr)> on_response);
  base::Result<MessagePtr> ActionSingle(Message& msg);
  base::Result<MessagePtr> ActionSingleTimeout(Message& msg, base::Nanos timeout);
  // Logs in with the challenge (the secret never crosses the network): "Action: Challenge"
  // with "AuthType: MD5", then "Action: login" with the MD5 key. Only when the exchange
  // answers the challenge with an error does it log in with the secret, and says so once on
  // the console. The whole login has the options' login_timeout; errors: the action errors,
  // or the refusal as "<status>: <message>". On failure, `failure` (when given) says whether
  // the exchange answered and refused, or no answer came.
  base::Status Login(std::string_view username, std::string_view secret, std::string_view events,
                     LoginFailure* failure = nullptr);
  // Closes the socket; the loop then ends the connection. A second close returns the
  // platform's error for a closed socket.
  base::Status Close();
  // The error that ended the connection; none while it runs or after a clean end.
  base::MaybeError Error() const;
  // Why the connection ended, in words for the user, with a kind of its own
  // (base::ErrorKind): the exchange closed it (kPeerClosed), sent a line over 64 KiB
  // (kLineTooLong) or a line without a colon where a parameter belongs (kLineWithoutColon),
  // reading or writing failed (kConnection), or a ping went unanswered (kPingTimeout). None
  // while it runs, and when it was closed here (Close, or the destructor).
  base::MaybeError EndCause() const;
  // Whether the connection has ended (on_end has run or is about to).
  bool Ended() const;

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  friend base::Result<std::shared_ptr<Conn>> NewConn(std::string_view, const ConnOptions&);
  std::unique_ptr<Impl> impl_;
};

// Dials address ("host:port") within the dial timeout and starts the connection's loop.
base::Result<std::shared_ptr<Conn>> NewConn(std::string_view address,
                                            const ConnOptions& options = {});

}  // namespace ami
