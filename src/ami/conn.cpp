#include "ami/conn.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ami/dial_error.hpp"
#include "ami/line_scanner.hpp"
#include "ami/md5.hpp"
#include "base/address.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"

namespace ami {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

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

// The bytes of a message as written, collected in one string: the socket gets them in one
// write and the console in one piece.
class TextSink : public base::ByteSink {
 public:
  base::Status WriteBytes(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

base::Error ClosedSocketError() {
  return base::Error(asio::error::make_error_code(asio::error::bad_descriptor).message());
}

// How long a read may wait for more events to gather when they come close together.
constexpr base::Nanos kGather = std::chrono::milliseconds(25);
// The socket's low-water mark while a gathering waits: more than a busy exchange sends in it,
// but soon reached by a flood.
constexpr int kGatherMark = 16 * 1024;
// A read this small is a few events: traffic worth gathering when it comes often.
constexpr std::size_t kSmallRead = 8 * 1024;

// The most of a line without a colon that the end's cause quotes.
constexpr std::size_t kQuotedLine = 120;

// A wait as the end's cause says it: "5 seconds", "1 second", "300 ms".
std::string WaitText(base::Nanos wait) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

// The queue behind Action: capacity for the responses of a listing, which a caller takes
// one by one; the loop never waits for room (a response that finds it full is dropped).
constexpr std::size_t kResponseQueue = 64;

}  // namespace

Message PingMessage() {
  Message m;
  m.type = "Action";
  m.value = "ping";
  return m;
}

// One pending action.
struct ActionReceiver {
  std::string value;  // canonical value of the action ("Ping" for a ping)
  std::function<void(MessagePtr)> on_response;
  bool multiple = false;  // a "Follows" came: more responses follow until one ends in complete
};

struct Conn::Impl {
  explicit Impl(const ConnOptions& options)
      : action_id_prefix(NewActionIdPrefix()),
        console(options.console ? options.console : &base::StdoutConsole()),
        login_timeout(options.login_timeout),
        clocks(options.clocks) {}

  // --- on the loop ---
  void StartRead();
  void OnRead(const error_code& ec, std::size_t n);
  // Handles every message the scanner holds, then reads on; `small_read`: the last read was
  // small (see StartGathering).
  void Process(bool small_read);
  // Reads what waits in the socket without waiting for more (none when the read fails: the
  // next read meets its error).
  void TakeWaiting();
  // Bytes came: the keep-alive's idle period starts again, and a ping's wait ends.
  void NoteRead();
  void Route(MessagePtr msg);
  void Deliver(ActionReceiver& receiver, MessagePtr msg);
  void Send(std::string bytes);
  void WriteOut();
  void StartWatch(Watcher w);
  bool StartGathering();
  void EndGathering();
  void ArmKeepAlive(base::Deadline at);
  void OnKeepAlive();
  void Shut();
  // Ends the connection once: closes the socket, records `error` and the end's `cause` (none
  // when the connection was closed here; the ping's when one went unanswered), closes every
  // pending action and tells the watcher.
  void End(base::MaybeError error, base::MaybeError cause);
  // End for the outcome of reading: the reader's error, or none at the clean end.
  void EndReading(base::MaybeError error);

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::socket socket{io};
  asio::steady_timer keep_alive{io};

  const std::string action_id_prefix;
  base::Console* const console;
  const base::Nanos login_timeout;
  const base::Clocks clocks;

  // The loop's own state, touched by nothing else.
  ami::LineScanner scanner;
  MessagePool pool;
  // The exchange ends its lines with CR LF (its greeting says so): an LF alone is in a value.
  MessageReader reader{&pool, MessageReader::LineEnds::kAsFirstLine};
  std::unordered_map<std::string, ActionReceiver> receivers;
  std::vector<MessagePtr> backlog;  // events read before a watcher was set
  std::optional<Watcher> watcher;
  std::string out;      // bytes waiting for the write in flight
  std::string writing;  // the bytes of the write in flight
  bool write_busy = false;
  bool ended_here = false;
  base::Deadline last_read{};      // when the last bytes arrived
  base::Deadline previous_read{};  // when the bytes before them arrived
  asio::steady_timer gather{io};   // the end of the gathering in progress
  bool gathering = false;          // the socket's low-water mark is high (see StartGathering)
  bool held = false;               // the scanner holds bytes of a gathering, not yet handled
  bool gather_next = false;        // the traffic is close: the next bytes begin a gathering
  bool restarting_read = false;    // the read in flight was cancelled to be started again
  bool ping_pending = false;
  base::Deadline ping_sent{};
  base::Nanos ping_wait{};      // of the ping pending
  base::MaybeError shut_cause;  // why the loop closed the socket itself (a ping unanswered)

  // Shared with the callers' tasks.
  mutable base::Mutex mu;
  std::int32_t action_count GUARDED_BY(mu) = 0;
  bool ended GUARDED_BY(mu) = false;   // the loop has ended the connection: no more actions
  bool closed GUARDED_BY(mu) = false;  // the socket is closed or being closed
  base::MaybeError error GUARDED_BY(mu);
  base::MaybeError cause GUARDED_BY(mu);

  std::thread thread;  // runs `io`; joined by ~Conn
};

void Conn::Impl::StartRead() {
  const std::span<char> room = scanner.Room();
  socket.async_read_some(asio::buffer(room.data(), room.size()),
                         [this](const error_code& ec, std::size_t n) { OnRead(ec, n); });
}

void Conn::Impl::OnRead(const error_code& ec, std::size_t n) {
  if (ended_here) return;
  // A cancel asked for by the gathering's timer has reached the read it was meant for.
  const bool restarting = std::exchange(restarting_read, false);
  if (ec == asio::error::operation_aborted && restarting) {
    if (!held) return StartRead();
    // The gathering's time is up: what came in it (still in the socket under the high mark)
    // joins what it holds, and all of it goes on.
    TakeWaiting();
    return Process(true);
  }
  if (ec) {
    scanner.End(ec == asio::error::eof
                    ? std::nullopt
                    : std::optional<base::Error>(
                          base::Error(base::ErrorKind::kConnection, {}, ec.value(), ec.message())));
    return Process(false);
  }
  scanner.Filled(n);
  // Bytes read at once were waiting at most as long as the loop took to wake; bytes held by a
  // gathering arrived in it, just after its first bytes.
  if (!held) reader.BytesArrived(clocks.Now());
  NoteRead();
  if (gather_next && !held) {
    gather_next = false;
    if (StartGathering()) return StartRead();
  }
  Process(n < kSmallRead);
}

void Conn::Impl::TakeWaiting() {
  for (;;) {
    error_code e;
    const std::size_t waiting = socket.available(e);
    const std::span<char> room = scanner.Room();
    if (e || waiting == 0 || room.empty()) return;
    const std::size_t n =
        socket.read_some(asio::buffer(room.data(), std::min(room.size(), waiting)), e);
    if (e) return;  // the next read meets the error again
    scanner.Filled(n);
    NoteRead();
  }
}

void Conn::Impl::NoteRead() {
  previous_read = last_read;
  last_read = base::SteadyClock::now();
  if (ping_pending) {
    // A sign of life ends the ping's wait; the idle period starts again.
    ping_pending = false;
    ArmKeepAlive(last_read + watcher->idle_period);
  }
}

void Conn::Impl::Process(bool small_read) {
  held = false;
  try {
    for (;;) {
      base::Result<MessagePtr> msg = reader.Next(scanner);
      if (!msg) return EndReading(msg.error());
      if (!*msg) {
        if (scanner.Starved()) break;
        return EndReading(std::nullopt);  // the peer closed the connection
      }
      Route(std::move(*msg));
      if (ended_here) return;
    }
    if (watcher && watcher->on_batch_end) watcher->on_batch_end();
  } catch (const std::exception& e) {
    return End(base::Error(e.what()), base::Error(base::ErrorKind::kConnection, {}, 0,
                                                  std::string("reading failed: ") + e.what()));
  }
  if (gathering) EndGathering();
  // Reads within two gatherings of each other are close: the read that ends a gathering comes
  // kGather after the one that began it, and the traffic has not thinned. A big read is a
  // flood, read as it comes.
  gather_next = watcher && small_read && last_read - previous_read < 2 * kGather;
  StartRead();
}

// Events that come close together, each in a write of its own (a busy exchange), are read in
// gatherings, so that each wake-up of the loop serves many events instead of one. A gathering
// begins with the first bytes that arrive once the traffic is close (they are read, and their
// arrival taken, at once) and holds them while the socket's receive low-water mark is raised
// for kGather: the system wakes the loop again only once kGatherMark bytes wait or the time is
// up. Then everything is handled, stamped with the gathering's first arrival. An exchange
// sends an event's burst (the answer, the hang-up: a few events within a millisecond or two)
// together, so the burst that starts or ends a conversation is timed by its first bytes, never
// by when the gathering ended; only events that arrive later within the same kGather count as
// arrived with the first ones. A flood reaches the mark at once; sparse events are read as they
// come. Where the platform refuses the mark, reads complete as before. Returns whether the
// gathering began (the bytes are held).
bool Conn::Impl::StartGathering() {
  error_code refused;
  socket.set_option(asio::socket_base::receive_low_watermark(kGatherMark), refused);
  if (refused) return false;
  held = true;
  gathering = true;
  gather.expires_at(last_read + kGather);
  gather.async_wait([this](const error_code& e) {
    if (e || ended_here || !gathering) return;
    EndGathering();
    // The read waiting under the high mark is started again under the low one (once what the
    // gathering holds is handled): it reads whatever has come meanwhile, or waits.
    restarting_read = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  return true;
}

void Conn::Impl::EndGathering() {
  gathering = false;
  gather.cancel();
  error_code ignored;
  socket.set_option(asio::socket_base::receive_low_watermark(1), ignored);
}

void Conn::Impl::Route(MessagePtr msg) {
  if (msg->type == "Event") {
    if (!watcher) {
      backlog.push_back(std::move(msg));
    } else if (watcher->on_event) {
      watcher->on_event(msg);
    }
    return;
  }
  if (msg->type != "Response") return;
  const std::string_view action_id = msg->Param("Actionid");
  if (auto it = receivers.find(std::string(action_id)); it != receivers.end()) {
    ActionReceiver& r = it->second;
    if (msg->value == "Follows") {
      r.multiple = true;
      return;
    }
    if (EndsInComplete(msg->value)) {
      r.multiple = false;
    } else {
      r.on_response(msg);
    }
    if (!r.multiple) {
      r.on_response(nullptr);
      receivers.erase(it);
    }
    return;
  }
  if (!action_id.empty()) return;  // nobody waits for it
  // The ping fallback: exchanges that do not echo the ActionID still answer "Ping: Pong".
  if (msg->Param("Ping") != "Pong") return;
  for (auto i = receivers.begin(); i != receivers.end();) {
    if (i->second.value == "Ping") {
      i->second.on_response(msg);
      i->second.on_response(nullptr);
      i = receivers.erase(i);
    } else {
      ++i;
    }
  }
}

void Conn::Impl::Send(std::string bytes) {
  out.append(bytes);
  if (!write_busy) WriteOut();
}

void Conn::Impl::WriteOut() {
  writing.swap(out);
  out.clear();
  write_busy = true;
  asio::async_write(socket, asio::buffer(writing), [this](const error_code& ec, std::size_t) {
    write_busy = false;
    writing.clear();
    if (ec) {
      return End(base::Error(ec.message()),
                 base::Error(base::ErrorKind::kConnection, {}, ec.value(),
                             "writing to the exchange failed: " + ec.message()));
    }
    if (!out.empty()) WriteOut();
  });
}

void Conn::Impl::StartWatch(Watcher w) {
  if (ended_here) {
    if (w.on_end) w.on_end();
    return;
  }
  watcher = std::move(w);
  std::vector<MessagePtr> early = std::move(backlog);
  backlog.clear();
  if (watcher->on_event) {
    for (const MessagePtr& msg : early) watcher->on_event(msg);
  }
  if (!early.empty() && watcher->on_batch_end) watcher->on_batch_end();
  last_read = base::SteadyClock::now();
  ArmKeepAlive(last_read + watcher->idle_period);
}

void Conn::Impl::ArmKeepAlive(base::Deadline at) {
  keep_alive.expires_at(at);
  keep_alive.async_wait([this](const error_code& ec) {
    if (!ec) OnKeepAlive();
  });
}

// The timer is armed once per period, not once per message: each read only notes its time,
// and the timer, when it fires, waits on for what is left of the period.
void Conn::Impl::OnKeepAlive() {
  if (ended_here) return;
  const base::Deadline now = base::SteadyClock::now();
  if (ping_pending && last_read > ping_sent) ping_pending = false;  // a sign of life came
  if (ping_pending) {
    console->Line("Ping timeout");
    shut_cause = base::Error(base::ErrorKind::kPingTimeout, {}, 0,
                             "the exchange did not answer a ping within " + WaitText(ping_wait));
    Shut();
    return;
  }
  if (now < last_read + watcher->idle_period) {
    ArmKeepAlive(last_read + watcher->idle_period);
    return;
  }
  Message ping = PingMessage();
  std::string id;
  {
    base::MutexLock lock(mu);
    id = action_id_prefix + std::to_string(++action_count);
  }
  ping.params.emplace();
  ping.params->Set("ActionID", id);
  TextSink wire;
  (void)ping.Write(wire);
  console->WriteBytes("\n" + wire.text + "\n");
  receivers[id] = ActionReceiver{"Ping", [](MessagePtr) {}, false};
  Send(std::move(wire.text));
  ping_pending = true;
  ping_sent = now;
  ping_wait = watcher->ping_wait;
  ArmKeepAlive(now + watcher->ping_wait);
}

void Conn::Impl::Shut() {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void Conn::Impl::EndReading(base::MaybeError end_error) {
  base::MaybeError why;
  if (!end_error) {
    why = base::Error(base::ErrorKind::kPeerClosed, {}, 0, "the exchange closed the connection");
  } else {
    switch (end_error->Kind()) {
      case base::ErrorKind::kLineTooLong:
        why = base::Error(base::ErrorKind::kLineTooLong, {}, 0,
                          "the exchange sent a line longer than 64 KiB");
        break;
      case base::ErrorKind::kLineWithoutColon: {
        // The line as the error quotes it, shortened and with its control bytes visible.
        std::string_view quoted = end_error->Text();
        if (const std::size_t at = quoted.find('\''); at != std::string_view::npos) {
          quoted.remove_prefix(at);
        }
        std::string shown = base::EscapeControls(quoted);
        if (shown.size() > kQuotedLine) shown = shown.substr(0, kQuotedLine) + "...'";
        why = base::Error(base::ErrorKind::kLineWithoutColon, {}, 0,
                          "the exchange sent a line without a colon: " + shown);
        break;
      }
      default:
        why = base::Error(base::ErrorKind::kConnection, end_error->Path(), end_error->Code(),
                          "reading from the exchange failed: " + end_error->Text());
    }
  }
  End(std::move(end_error), std::move(why));
}

void Conn::Impl::End(base::MaybeError end_error, base::MaybeError end_cause) {
  if (ended_here) return;
  ended_here = true;
  keep_alive.cancel();
  gather.cancel();
  Shut();
  {
    base::MutexLock lock(mu);
    ended = true;
    // A close of our own (Close, the destructor) is no cause to tell; a ping unanswered is the
    // cause of whatever the read then met.
    if (shut_cause) {
      cause = std::move(shut_cause);
    } else if (!closed) {
      cause = std::move(end_cause);
    }
    closed = true;
    if (end_error) error = std::move(end_error);
  }
  for (auto& [id, r] : receivers) r.on_response(nullptr);
  receivers.clear();
  if (watcher && watcher->on_end) watcher->on_end();
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  Impl& c = *impl_;
  {
    base::MutexLock lock(c.mu);
    c.closed = true;
  }
  asio::post(c.io, [&c] { c.Shut(); });
  c.work.reset();
  if (c.thread.joinable()) c.thread.join();
}

void Conn::Watch(Watcher watcher) {
  asio::post(impl_->io,
             [c = impl_.get(), w = std::move(watcher)]() mutable { c->StartWatch(std::move(w)); });
}

base::Status Conn::ActionThen(Message& msg, std::function<void(MessagePtr)> on_response) {
  Impl& c = *impl_;
  std::string action_id;
  {
    base::MutexLock lock(c.mu);
    if (c.ended) return base::Fail("Connection closed1");
    action_id = c.action_id_prefix + std::to_string(++c.action_count);
  }
  if (!msg.params) msg.params.emplace();
  msg.params->Set("ActionID", action_id);
  TextSink wire;
  (void)msg.Write(wire);

  // The echo shows the secret and the challenge login's key masked (the key would let anyone
  // who sees the output try secrets against it); the message and the socket keep the real
  // values.
  Message echo{msg.head, msg.type, msg.value, ParamTable()};
  for (const auto& [key, value] : *msg.params) {
    const std::string canonical = Canonical(key);
    echo.params->Set(key, canonical == "Secret" || canonical == "Key" ? kSecretMask : value);
  }
  TextSink text;
  text.text.push_back('\n');
  (void)echo.Write(text);
  text.text.push_back('\n');

  asio::post(c.io, [&c, action_id = std::move(action_id), value = Canonical(msg.value),
                    bytes = std::move(wire.text), on_response = std::move(on_response)]() mutable {
    if (c.ended_here) {
      on_response(nullptr);
      return;
    }
    c.receivers[action_id] = ActionReceiver{std::move(value), std::move(on_response), false};
    c.Send(std::move(bytes));
  });
  (void)c.console->WriteBytes(text.text);
  return {};
}

base::Result<ami::ChanPtr<MessagePtr>> Conn::Action(Message& msg) {
  auto response = ami::MakeChan<MessagePtr>(kResponseQueue);
  base::Status sent = ActionThen(msg, [response](MessagePtr r) {
    if (r) {
      (void)response->TrySend(std::move(r));
    } else {
      response->Close();
    }
  });
  if (!sent) return std::unexpected(sent.error());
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
  ami::Received<MessagePtr> r = (*response)->ReceiveUntil(base::DeadlineAfter(timeout));
  switch (r.status) {
    case ami::RecvStatus::kValue:
      return *r.value;
    case ami::RecvStatus::kClosed:
      return base::Fail("Connection closed3");
    case ami::RecvStatus::kTimeout:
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
    login.params->Set("Key", ami::Md5Hex(challenge->challenge + std::string(secret)));
  }
  login.params->Set("Events", std::string(events));
  auto response = LoginStep(*this, login, deadline);
  if (!response) return std::unexpected(response.error());
  base::Status outcome = LoginOutcome(**response);
  if (!outcome && failure) *failure = LoginFailure::kRejected;
  return outcome;
}

base::Status Conn::Close() {
  Impl& c = *impl_;
  {
    base::MutexLock lock(c.mu);
    if (c.closed) return std::unexpected(ClosedSocketError());
    c.closed = true;
  }
  // The read in progress ends with the close, and the loop ends the connection.
  asio::post(c.io, [&c] { c.Shut(); });
  return {};
}

base::MaybeError Conn::Error() const {
  base::MutexLock lock(impl_->mu);
  return impl_->error;
}

base::MaybeError Conn::EndCause() const {
  base::MutexLock lock(impl_->mu);
  return impl_->cause;
}

bool Conn::Ended() const {
  base::MutexLock lock(impl_->mu);
  return impl_->ended;
}

base::Result<std::shared_ptr<Conn>> NewConn(std::string_view address, const ConnOptions& options) {
  auto parts = base::SplitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  // Resolution runs on this task with an io_context of its own that ends with it: the resolver
  // keeps a thread as long as its io_context lives, and the loop's must not carry one for the
  // connection's whole life. The connection is made on the loop's io_context (a Windows
  // socket cannot move to another), run on this task until the loop's thread takes over.
  const base::Deadline deadline = base::DeadlineAfter(options.dial_timeout);
  auto failed = [&](const error_code& ec) { return std::unexpected(DialError(address, ec)); };
  tcp::resolver::results_type endpoints;
  {
    asio::io_context resolve_io;
    tcp::resolver resolver(resolve_io);
    std::optional<error_code> resolved;
    resolver.async_resolve(parts->first, parts->second,
                           [&](const error_code& ec, tcp::resolver::results_type found) {
                             resolved = ec;
                             endpoints = std::move(found);
                           });
    resolve_io.run_until(deadline);
    if (!resolved) {
      resolver.cancel();
      resolve_io.restart();
      resolve_io.run();
      resolved = asio::error::timed_out;
    }
    if (*resolved) return failed(*resolved);
  }
  auto impl = std::make_unique<Conn::Impl>(options);
  Conn::Impl& c = *impl;
  std::shared_ptr<Conn> conn(new Conn(std::move(impl)));
  std::optional<error_code> connected;
  asio::async_connect(c.socket, endpoints,
                      [&](const error_code& ec, const tcp::endpoint&) { connected = ec; });
  while (!connected && c.io.run_one_until(deadline) > 0) {
  }
  if (!connected) {
    // The deadline passed first: abandon the connection and let its handler end.
    error_code ignored;
    c.socket.close(ignored);
    while (!connected) c.io.run_one();
    connected = asio::error::timed_out;
  }
  if (*connected) return failed(*connected);
  c.io.restart();
  c.StartRead();  // runs once the loop does
  c.thread = std::thread([&c] {
    // A throw out of a handler (out of memory) ends the connection, not the program.
    for (;;) {
      try {
        c.io.run();
        return;
      } catch (const std::exception& e) {
        c.End(base::Error(e.what()),
              base::Error(base::ErrorKind::kConnection, {}, 0,
                          std::string("the connection failed: ") + e.what()));
      }
    }
  });

  return conn;
}

}  // namespace ami
