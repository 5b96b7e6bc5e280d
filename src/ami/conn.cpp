#include "ami/conn.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/line_scanner.hpp"
#include "base/md5.hpp"
#include "base/mutex.hpp"
#include "base/tcp.hpp"

namespace ami {
namespace {

constexpr std::size_t kEventsCapacity = 10;
constexpr std::string_view kSecretMask = "********";
constexpr char kTimeoutText[] = "Timeout waiting for ActionSingle response.";

// The process-wide pseudo-random generator from which every connection draws its ActionID
// prefix; seeded again by each NewConn.
struct PrefixRandom {
  base::Mutex mu;
  std::mt19937 rng GUARDED_BY(mu);
};
PrefixRandom& Random() {
  static PrefixRandom r;
  return r;
}

// Base 32 with digits 0-9 then a-v, no leading zeros ("0" for zero).
std::string Base32(std::uint32_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 32]);
    n /= 32;
  } while (n != 0);
  return out;
}

std::string NewActionIdPrefix() {
  PrefixRandom& r = Random();
  base::MutexLock lock(r.mu);
  const auto now = base::SystemNow().time_since_epoch().count();
  r.rng.seed(static_cast<std::mt19937::result_type>(now ^ (now >> 32)));
  return Base32(std::uniform_int_distribution<std::uint32_t>(0, 32767)(r.rng));
}

bool EndsInComplete(std::string_view status) { return status.ends_with("complete"); }

// Collects the echo of an action so it reaches the console in one piece.
class EchoBuffer : public base::ByteSink {
 public:
  base::Status WriteBytes(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

// The reader's view of the socket: before every read, which may block, the events parsed
// from the bytes read so far are handed over (`hand_over`), so no event waits for the network.
template <class HandOver>
class HandingOverSource : public base::ByteSource {
 public:
  HandingOverSource(base::ByteSource& source, HandOver hand_over)
      : source_(source), hand_over_(std::move(hand_over)) {}
  base::Result<std::size_t> ReadSome(char* buf, std::size_t size) override {
    hand_over_();
    return source_.ReadSome(buf, size);
  }

 private:
  base::ByteSource& source_;
  HandOver hand_over_;
};

}  // namespace

// One pending action.
struct ActionReceiver {
  std::string value;  // canonical value of the action ("Ping" for a ping)
  base::ChanPtr<MessagePtr> response;
  bool multiple = false;  // a "Follows" came: more responses follow until one ends in complete
};

struct Conn::Impl {
  Impl(std::unique_ptr<base::TcpStream> stream, const ConnOptions& options)
      : conn(std::move(stream)),
        events(base::MakeChan<MessagePtr>(kEventsCapacity)),
        source(*conn, HandOverEvents{this}),
        scanner(source),
        action_id_prefix(NewActionIdPrefix()),
        console(options.console ? options.console : &base::StdoutConsole()),
        login_timeout(options.login_timeout) {
    batch.reserve(kEventsCapacity);
  }

  void ReadMessages(base::ChanPtr<MessagePtr> events_out) EXCLUDES(action_mu, deliver_mu);
  void Route(MessagePtr msg) EXCLUDES(action_mu, deliver_mu);
  // Sends msg on ch. The send may block (a full queue); Stop releases it by closing ch.
  bool Deliver(const base::ChanPtr<MessagePtr>& ch, const MessagePtr& msg) EXCLUDES(deliver_mu);
  // Puts the parsed events not yet handed over on Events, under one lock and with one wake-up
  // (waiting for room while the queue is full, as a single send would). Reader task only.
  void HandOver() EXCLUDES(deliver_mu);
  struct HandOverEvents {
    Impl* impl;
    void operator()() const { impl->HandOver(); }
  };
  // Releases the reader from any queue it waits on; used by the destructor only.
  void Stop() EXCLUDES(deliver_mu);

  const std::unique_ptr<base::TcpStream> conn;  // read only by the reader task
  const base::ChanPtr<MessagePtr> events;
  // Reader task only: the events parsed and not yet handed over (at most kEventsCapacity),
  // the pool their storage comes from and goes back to, and the socket's scanner.
  std::vector<MessagePtr> batch;
  MessagePool pool;
  HandingOverSource<HandOverEvents> source;
  base::LineScanner scanner;
  const std::string action_id_prefix;
  base::Console* const console;
  const base::Nanos login_timeout;

  // The action lock: writers of the socket hold it, and the reader while it routes a
  // response. Lock order: action_mu, then deliver_mu (Route delivers under the action lock);
  // never the other way round.
  mutable base::Mutex action_mu;
  std::int32_t action_count GUARDED_BY(action_mu) = 0;
  // Present until the reader task ends.
  std::optional<std::unordered_map<std::string, ActionReceiver>> action_receivers
      GUARDED_BY(action_mu){std::in_place};
  base::MaybeError error GUARDED_BY(action_mu);

  // Taken after action_mu when both are held.
  base::Mutex deliver_mu ACQUIRED_AFTER(action_mu);
  // The queue the reader is sending on, if any.
  base::ChanPtr<MessagePtr> delivering GUARDED_BY(deliver_mu);
  bool stopping GUARDED_BY(deliver_mu) = false;  // the owner is going away

  std::jthread reader;
};

bool Conn::Impl::Deliver(const base::ChanPtr<MessagePtr>& ch, const MessagePtr& msg) {
  {
    base::MutexLock lock(deliver_mu);
    if (stopping) {
      ch->Close();
      return false;
    }
    delivering = ch;
  }
  const bool sent = ch->Send(msg);
  base::MutexLock lock(deliver_mu);
  delivering.reset();
  return sent;
}

void Conn::Impl::HandOver() {
  if (batch.empty()) return;
  {
    base::MutexLock lock(deliver_mu);
    if (stopping) {
      events->Close();
      batch.clear();
      return;
    }
    delivering = events;
  }
  // A consumer that closed Events gets nothing more; the batch is dropped.
  (void)events->SendAll(batch);
  base::MutexLock lock(deliver_mu);
  delivering.reset();
}

void Conn::Impl::Stop() {
  base::MutexLock lock(deliver_mu);
  stopping = true;
  if (delivering) delivering->Close();
}

void Conn::Impl::Route(MessagePtr msg) {
  if (msg->type == "Event") {
    // Handed over with the others of its socket read before the next read
    // (HandingOverSource), or once a queue's worth has gathered. No lock is held while
    // waiting for room; a consumer that closed Events gets nothing more, and the reader goes
    // on routing responses.
    batch.push_back(std::move(msg));
    if (batch.size() >= kEventsCapacity) HandOver();
    return;
  }
  if (msg->type != "Response") return;
  // Whoever waits for this response sees the events that came before it.
  HandOver();
  const std::string action_id(msg->Param("Actionid"));
  base::MutexLock lock(action_mu);
  auto& receivers = *action_receivers;
  auto it = receivers.find(action_id);
  if (it != receivers.end()) {
    ActionReceiver& r = it->second;
    if (msg->value == "Follows") {
      r.multiple = true;
      return;
    }
    if (EndsInComplete(msg->value)) {
      r.multiple = false;
    } else {
      (void)Deliver(r.response, msg);
    }
    if (!r.multiple) {
      r.response->Close();
      receivers.erase(it);
    }
    return;
  }
  if (!action_id.empty()) return;  // nobody waits for it
  // The ping fallback: exchanges that do not echo the ActionID still answer "Ping: Pong".
  if (msg->Param("Ping") != "Pong") return;
  for (auto i = receivers.begin(); i != receivers.end();) {
    if (i->second.value == "Ping") {
      (void)Deliver(i->second.response, msg);
      i->second.response->Close();
      i = receivers.erase(i);
    } else {
      ++i;
    }
  }
}

void Conn::Impl::ReadMessages(base::ChanPtr<MessagePtr> events_out) {
  base::MaybeError end_error;
  try {
    for (;;) {
      base::Result<MessagePtr> msg = ParseMessage(scanner, &pool);
      if (!msg) {
        end_error = msg.error();
        break;
      }
      if (!*msg) break;  // the peer closed the connection
      Route(std::move(*msg));
    }
  } catch (const std::exception& e) {
    end_error = base::Error(e.what());
  }
  // The events read before the end reach the consumer before the close.
  try {
    HandOver();
  } catch (const std::exception&) {
    batch.clear();
  }
  // End steps.
  events_out->Close();
  {
    base::MutexLock lock(action_mu);
    if (end_error) error = end_error;
    for (auto& [id, r] : *action_receivers) r.response->Close();
    action_receivers.reset();
  }
  (void)conn->Close();
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  (void)impl_->conn->Close();
  impl_->Stop();
  impl_->events->Close();
  if (impl_->reader.joinable()) impl_->reader.join();
}

const base::ChanPtr<MessagePtr>& Conn::Events() const { return impl_->events; }

base::Result<base::ChanPtr<MessagePtr>> Conn::Action(Message& msg) {
  Impl& c = *impl_;
  base::MutexLock lock(c.action_mu);
  if (!c.action_receivers) return base::Fail("Connection closed1");
  ++c.action_count;
  std::string action_id = c.action_id_prefix + std::to_string(c.action_count);
  if (!msg.params) msg.params.emplace();
  msg.params->Set("ActionID", action_id);
  auto response = base::MakeChan<MessagePtr>(1);
  (*c.action_receivers)[action_id] = ActionReceiver{Canonical(msg.value), response, false};
  if (base::Status s = msg.Write(*c.conn); !s) return std::unexpected(s.error());

  // The echo shows the secret and the challenge login's key masked (the key would let anyone
  // who sees the output try secrets against it); the message and the socket keep the real
  // values.
  Message echo{msg.head, msg.type, msg.value, ParamTable()};
  for (const auto& [key, value] : *msg.params) {
    const std::string canonical = Canonical(key);
    echo.params->Set(key, canonical == "Secret" || canonical == "Key" ? kSecretMask : value);
  }
  EchoBuffer text;
  text.text.push_back('\n');
  (void)echo.Write(text);
  text.text.push_back('\n');
  (void)c.console->WriteBytes(text.text);
  return response;
}

base::Result<MessagePtr> Conn::ActionSingle(Message& msg) {
  auto response = Action(msg);
  if (!response) return std::unexpected(response.error());
  std::optional<MessagePtr> r = (*response)->Receive();
  if (!r) return base::Fail("Connection closed2");
  return *r;
}

base::Result<MessagePtr> Conn::ActionSingleTimeout(Message& msg, base::Nanos timeout) {
  auto response = Action(msg);
  if (!response) return std::unexpected(response.error());
  base::Received<MessagePtr> r = (*response)->ReceiveUntil(base::DeadlineAfter(timeout));
  switch (r.status) {
    case base::RecvStatus::kValue:
      return *r.value;
    case base::RecvStatus::kClosed:
      return base::Fail("Connection closed3");
    case base::RecvStatus::kTimeout:
      break;
  }
  return base::Fail(kTimeoutText);
}

namespace {

// What is left of the login's time limit; none once it has passed.
std::optional<base::Nanos> Remaining(base::Deadline deadline) {
  const base::Nanos left = deadline - base::SteadyClock::now();
  if (left <= base::Nanos::zero()) return std::nullopt;
  return left;
}

// Sends one action of the login within what is left of its time limit; the errors are those
// of ActionSingleTimeout.
base::Result<MessagePtr> LoginStep(Conn& conn, Message& action, base::Deadline deadline) {
  const std::optional<base::Nanos> left = Remaining(deadline);
  if (!left) return base::Fail(kTimeoutText);
  return conn.ActionSingleTimeout(action, *left);
}

// The answer to a login action: no error for the status "Success" (canonical, so any letter
// case on the wire), else the status and the exchange's explanation.
base::Status LoginOutcome(const Message& response) {
  if (response.value == "Success") return {};
  return base::Fail(response.value + ": " + std::string(response.Param("Message")));
}

// How the exchange answered "Action: Challenge".
struct ChallengeAnswer {
  std::string challenge;               // the text to hash with the secret
  std::optional<std::string> refusal;  // set when it answered with an error: its message
};

// `failure` (when given) is set to kRejected when the exchange answered in a way that ends the
// login (it stays as it was when no answer came).
base::Result<ChallengeAnswer> RequestChallenge(Conn& conn, base::Deadline deadline,
                                               LoginFailure* failure) {
  Message request;
  request.type = "Action";
  request.value = "Challenge";
  request.params.emplace();
  request.params->Set("AuthType", "MD5");
  auto response = LoginStep(conn, request, deadline);
  if (!response) return std::unexpected(response.error());
  const Message& answer = **response;
  if (answer.value == "Error") return ChallengeAnswer{{}, std::string(answer.Param("Message"))};
  if (answer.value != "Success") {
    if (failure) *failure = LoginFailure::kRejected;
    return std::unexpected(LoginOutcome(answer).error());
  }
  // A success without a challenge is a broken answer, never a reason to send the secret.
  if (answer.Param("Challenge").empty()) {
    if (failure) *failure = LoginFailure::kRejected;
    return base::Fail("Success: challenge answer without a challenge");
  }
  return ChallengeAnswer{std::string(answer.Param("Challenge")), std::nullopt};
}

}  // namespace

// The challenge login: "Action: Challenge" with "AuthType: MD5"; the exchange answers with a
// challenge text, and the login carries the MD5 of the challenge followed by the secret as
// "Key", so the secret itself never crosses the network. Only an exchange that answers the
// challenge with an error (one without challenge support) gets the plain login with "Secret";
// a refused key is a failed login like a refused secret. The whole login, both actions
// together, has the one time limit, and its errors are those of the plain login.
base::Status Conn::Login(std::string_view username, std::string_view secret,
                         std::string_view events, LoginFailure* failure) {
  if (failure) *failure = LoginFailure::kNoAnswer;
  const base::Deadline deadline = base::DeadlineAfter(impl_->login_timeout);
  auto challenge = RequestChallenge(*this, deadline, failure);
  if (!challenge) return std::unexpected(challenge.error());
  Message login;
  login.type = "Action";
  login.value = "login";
  login.params.emplace();
  if (challenge->refusal) {
    impl_->console->Line("Login without challenge: " + *challenge->refusal);
    login.params->Set("Username", std::string(username));
    login.params->Set("Secret", std::string(secret));
  } else {
    login.params->Set("AuthType", "MD5");
    login.params->Set("Username", std::string(username));
    login.params->Set("Key", base::Md5Hex(challenge->challenge + std::string(secret)));
  }
  login.params->Set("Events", std::string(events));
  auto response = LoginStep(*this, login, deadline);
  if (!response) return std::unexpected(response.error());
  base::Status outcome = LoginOutcome(**response);
  if (!outcome && failure) *failure = LoginFailure::kRejected;
  return outcome;
}

base::Status Conn::Close() { return impl_->conn->Close(); }

base::MaybeError Conn::Error() const {
  base::MutexLock lock(impl_->action_mu);
  return impl_->error;
}

base::Result<std::shared_ptr<Conn>> NewConn(std::string_view address, const ConnOptions& options) {
  auto stream = base::TcpStream::Dial(address, base::DeadlineAfter(options.dial_timeout));
  if (!stream) return std::unexpected(stream.error());
  auto impl = std::make_unique<Conn::Impl>(std::move(*stream), options);
  Conn::Impl* c = impl.get();
  std::shared_ptr<Conn> conn(new Conn(std::move(impl)));
  c->reader = std::jthread([c] { c->ReadMessages(c->events); });
  return conn;
}

}  // namespace ami
