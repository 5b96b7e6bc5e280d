// A fake Asterisk manager interface on loopback, for tests and the exchange simulator.
//
// Two forms share one session type:
// - FakeExchange: the test scripts every step. Accept a connection (the greeting is sent),
//   Receive what the client sent as parsed messages (with a deadline), send responses, events,
//   raw bytes, an over-long or colon-less line, stay silent, close.
// - AutoExchange: serves every connection by itself: greeting, login check (challenge or
//   plain, see ExchangeLogin), ping answers (with or without ActionID, or none), an error
//   response to any other action; the test pushes events or raw bytes to the current
//   session, closes it, and reads counters.
//
// Thread-safe: every public member may be called from any task. Each owns its listener thread
// and its session threads; the destructor closes every socket and joins them all. Nothing here
// depends on a test framework.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ami/chan.hpp"
#include "ami/message.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "support/tcp.hpp"

namespace support {

using namespace std::chrono_literals;

inline constexpr std::string_view kGreeting = "Asterisk Call Manager/11.0.0";
inline constexpr base::Nanos kWait = 5s;  // default deadline of the waits below
// The challenge FakeExchange::ReceiveLogin hands out; Asterisk's are decimal numbers too.
inline constexpr std::string_view kChallenge = "1804289383";

using ParamList = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builders of the messages an exchange sends.
ami::Message MakeEvent(std::string_view name, ParamList params = {});
// A response; the ActionID line is left out when action_id is empty.
ami::Message MakeResponse(std::string_view status, std::string_view action_id,
                          ParamList params = {});
// The wire form of a message (CR LF line ends), parameters in the given order.
std::string WireForm(const ami::Message& msg);
// One line of 65,536 bytes before its CR LF: over the line limit.
std::string OverlongLine();

// How an exchange answers "Action: Challenge".
enum class ChallengeMode {
  kMd5,          // as Asterisk: "Success", the ActionID and "Challenge: <decimal number>"
  kUnsupported,  // as an exchange without it: "Error", "Invalid/unknown command: ..."
};

// The accepted credentials of an exchange and how it answers a challenge.
struct LoginRules {
  std::string username;
  std::string secret;
  ChallengeMode challenge = ChallengeMode::kMd5;
};

// One session's side of the login, as Asterisk plays it: "Action: Challenge" with
// "AuthType: MD5" gets a challenge (the same one for the whole session); "Action: Login"
// with "AuthType: MD5" is accepted when its "Key" is the lower-case hexadecimal MD5 of that
// challenge followed by the secret, and one without AuthType when its "Secret" is the secret.
// A refusal is "Error" / "Authentication failed" (the exchange then closes the connection).
// Not thread-safe: one session's reader uses it.
class ExchangeLogin {
 public:
  enum class Outcome { kChallenged, kAccepted, kRefused };
  struct Answer {
    Outcome outcome;
    bool plain = false;  // a login that carried the secret itself
    std::string reply;   // the response in wire form
  };
  // Answers a "Challenge" or "Login" action; nothing for any other action.
  std::optional<Answer> Handle(const LoginRules& rules, const ami::Message& action);
  // The challenge handed out on this session; empty before the first.
  const std::string& Challenge() const { return challenge_; }

 private:
  std::string challenge_;
};

// One accepted connection. Its reader thread parses what the client sends and hands every
// message to the handler, then a null message once at the end; the session ends when the
// client closes, on a read or parse error, or on Close.
class ExchangeSession {
 public:
  using Handler = std::function<void(ExchangeSession&, const ami::MessagePtr&)>;

  ExchangeSession(std::unique_ptr<TcpStream> stream, Handler on_message);
  ~ExchangeSession();  // closes the socket and joins the reader thread
  ExchangeSession(const ExchangeSession&) = delete;
  ExchangeSession& operator=(const ExchangeSession&) = delete;

  // Writes bytes as one piece (never interleaved with another Send of this session).
  bool SendRaw(std::string_view bytes);
  bool Send(const ami::Message& msg) { return SendRaw(WireForm(msg)); }
  // Closes the socket; the reader thread ends soon after.
  void Close();
  // Closes it abortively (the client's read fails with a reset).
  void Reset();
  bool Ended() const;
  // Waits until the reader thread has seen the end of the connection.
  bool WaitEnded(base::Nanos timeout = kWait) const;
  // Why the reader ended: the parse or read error, or none for a clean end or before the end.
  std::string EndError() const;
  // The bytes the client sent so far, exactly as they arrived (the first kKeptBytes of them).
  std::string ReceivedBytes() const;
  static constexpr std::size_t kKeptBytes = 64 * 1024;

 private:
  void Run(Handler on_message);

  std::shared_ptr<TcpStream> stream_;
  base::Mutex write_mu_;  // serialises SendRaw; never held with mu_
  // Taken after an AutoExchange's lock when both are held (AutoExchange::WaitLoggedIn).
  mutable base::Mutex mu_;
  mutable base::CondVar ended_cv_;  // ended_ became true
  bool ended_ GUARDED_BY(mu_) = false;
  std::string end_error_ GUARDED_BY(mu_);
  std::string received_ GUARDED_BY(mu_);
  std::jthread reader_;
};

// Accepts connections on 127.0.0.1 with a system-chosen port and hands each to a callback.
class ExchangeListener {
 public:
  using OnAccept = std::function<void(std::unique_ptr<TcpStream>)>;
  explicit ExchangeListener(OnAccept on_accept);
  ~ExchangeListener();  // closes the listener and joins the accept thread
  std::string Address() const { return address_; }
  void Close();

 private:
  std::unique_ptr<TcpListener> listener_;
  std::string address_;
  std::jthread acceptor_;
};

// The scripted exchange.
class FakeExchange {
 public:
  FakeExchange();
  ~FakeExchange();

  // "127.0.0.1:PORT", for NewConn.
  std::string Address() const { return listener_.Address(); }

  // Waits for the next connection and makes it the current session; sends the greeting line
  // unless told not to. False when no client connected in time.
  bool Accept(base::Nanos timeout = kWait, bool greet = true);
  // The next message the client sent on the current session; an error on time-out
  // ("timeout") or when the session ended ("closed").
  base::Result<ami::MessagePtr> Receive(base::Nanos timeout = kWait);
  // Receives the next message and returns its ActionID (empty on time-out or end).
  std::string ReceiveActionId(base::Nanos timeout = kWait);
  // Plays the exchange's side of a challenge login up to the login action: receives the
  // client's "Action: Challenge", answers it as Asterisk does with `challenge`, and returns
  // the action that follows (the test answers it). An error when the first action is not a
  // challenge, or on time-out or end.
  base::Result<ami::MessagePtr> ReceiveLogin(std::string_view challenge = kChallenge,
                                             base::Nanos timeout = kWait);
  // The bytes the client sent on the current session so far.
  std::string ReceivedBytes() const;

  bool SendRaw(std::string_view bytes);
  bool Send(const ami::Message& msg) { return SendRaw(WireForm(msg)); }
  bool SendEvent(std::string_view name, ParamList params = {}) {
    return Send(MakeEvent(name, params));
  }
  bool SendResponse(std::string_view status, std::string_view action_id, ParamList params = {}) {
    return Send(MakeResponse(status, action_id, params));
  }
  // "Ping: Pong" answer; without ActionID line when action_id is empty.
  bool SendPong(std::string_view action_id);

  // Closes the current session's socket; ResetSession abortively (the client's read fails).
  void CloseSession();
  void ResetSession();
  // Waits until the client has closed the current session (or it ended otherwise).
  bool WaitSessionEnded(base::Nanos timeout = kWait);
  // Connections accepted so far.
  int Connections() const;

 private:
  std::shared_ptr<ExchangeSession> Current() const;

  struct Accepted {
    std::shared_ptr<ExchangeSession> session;
    ami::ChanPtr<ami::MessagePtr> received;
  };

  mutable base::Mutex mu_;
  std::vector<Accepted> sessions_ GUARDED_BY(mu_);  // every session, owned until the end
  Accepted current_ GUARDED_BY(mu_);
  ami::ChanPtr<Accepted> accepted_ = ami::MakeChan<Accepted>(64);
  ExchangeListener listener_;  // last: its thread stops first
};

// How an AutoExchange answers a ping.
enum class PingMode {
  kWithActionId,     // "Response: Success", the ActionID, "Ping: Pong"
  kWithoutActionId,  // the same without ActionID line (older exchanges)
  kSilent,           // no answer at all
};

struct AutoExchangeOptions {
  std::string username = "admin";
  std::string secret = "secret";
  ChallengeMode challenge = ChallengeMode::kMd5;
  std::string greeting = std::string(kGreeting);
  PingMode ping = PingMode::kWithActionId;
  bool answer_login = true;              // false: a login gets no response at all
  bool close_after_failed_login = true;  // as a real exchange does
  // "Action: Status": "Success" (the test sends the listing's events), or refused with
  // "Permission denied", as for a manager user without the right to ask.
  bool refuse_status = false;
};

// Counters of an AutoExchange.
struct ExchangeStats {
  int connections = 0;
  int logins = 0;         // accepted logins
  int failed_logins = 0;  // refused logins
  int challenges = 0;     // challenges handed out
  int plain_logins = 0;   // login actions that carried the secret, accepted or not
  int pings = 0;          // ping actions received
  int actions = 0;        // every action received
};

class AutoExchange {
 public:
  explicit AutoExchange(AutoExchangeOptions options = {});
  ~AutoExchange();

  std::string Address() const { return listener_.Address(); }

  void SetPingMode(PingMode mode);
  void SetOptions(AutoExchangeOptions options);

  // Sends to the latest connection if it is still open; false otherwise.
  bool SendRaw(std::string_view bytes);
  bool Send(const ami::Message& msg) { return SendRaw(WireForm(msg)); }
  bool SendEvent(std::string_view name, ParamList params = {}) {
    return Send(MakeEvent(name, params));
  }
  // Closes the latest connection; ResetSession abortively (the client's read fails).
  void CloseSession();
  void ResetSession();

  ExchangeStats Stats() const;
  // Waits until the counters satisfy `pred`; false when the time-out passed first.
  bool WaitFor(const std::function<bool(const ExchangeStats&)>& pred, base::Nanos timeout = kWait);
  // Waits until a logged-in session is open (the latest connection has logged in).
  bool WaitLoggedIn(base::Nanos timeout = kWait);
  // The bytes the client sent on the latest connection so far.
  std::string ReceivedBytes() const;

 private:
  void Serve(std::unique_ptr<TcpStream> stream);
  void Handle(ExchangeSession& session, const ami::MessagePtr& msg);

  // Lock order: this lock, then a session's own (WaitLoggedIn asks the current session whether
  // it has ended while holding it); a session never takes this one while holding its own.
  mutable base::Mutex mu_;
  base::CondVar changed_;  // stats_ or the current session's login state changed
  AutoExchangeOptions options_ GUARDED_BY(mu_);
  ExchangeStats stats_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<ExchangeSession>> sessions_ GUARDED_BY(mu_);
  std::shared_ptr<ExchangeSession> current_ GUARDED_BY(mu_);
  // Each open session's login state, dropped when the session ends.
  std::unordered_map<const ExchangeSession*, ExchangeLogin> logins_ GUARDED_BY(mu_);
  bool current_logged_in_ GUARDED_BY(mu_) = false;
  ExchangeListener listener_;  // last: its thread stops first
};

}  // namespace support
