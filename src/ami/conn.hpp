// Conn: one TCP connection to the manager interface.
//
// Owns the socket and the reader task (ReadMessages) that parses every incoming message,
// puts events on Events (capacity 10) and routes responses to pending actions by ActionID.
// Thread-safe: Action, ActionSingle, ActionSingleTimeout, Login, Close and Error may be called
// from any task. Held through std::shared_ptr; the destructor closes the socket and joins the
// reader task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ami/message.hpp"
#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/console.hpp"
#include "base/error.hpp"

namespace ami {

using namespace std::chrono_literals;

inline constexpr base::Nanos kDialTimeout = 5s;
inline constexpr base::Nanos kLoginTimeout = 5s;

struct ConnOptions {
  base::Nanos dial_timeout = kDialTimeout;
  base::Nanos login_timeout = kLoginTimeout;
  // Where every action is echoed (with the secret and key masked); null means standard output.
  base::Console* console = nullptr;
};

// Why a login failed: the exchange refused it (its answer was not a success), or no answer came
// (the connection ended, a write failed, or the login timed out) and the exchange may simply be
// restarting.
enum class LoginFailure { kNoAnswer, kRejected };

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Receiving end of the events queue; closed when the reader task ends.
  const base::ChanPtr<MessagePtr>& Events() const;

  // Registers the action under the next ActionID (set as the message's "ActionID"
  // parameter), writes it and echoes it. Returns the action's response queue (capacity 1).
  base::Result<base::ChanPtr<MessagePtr>> Action(Message& msg);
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
  base::Status Close();
  // The error that ended the reader task; none while it runs or after a clean end.
  base::MaybeError Error() const;

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  friend base::Result<std::shared_ptr<Conn>> NewConn(std::string_view, const ConnOptions&);
  std::unique_ptr<Impl> impl_;
};

// Dials address ("host:port") within the dial timeout and starts the reader task.
base::Result<std::shared_ptr<Conn>> NewConn(std::string_view address,
                                            const ConnOptions& options = {});

}  // namespace ami
