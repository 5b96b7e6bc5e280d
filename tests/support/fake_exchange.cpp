/*
 * Plays the server end of the manager protocol over loopback TCP. An accept thread hands each
 * stream to a callback that wraps it in a session, and the session's own reader thread parses
 * messages and passes them to a handler. The scripted form queues them until the test receives and
 * answers them; the automatic form answers them on the reader thread and keeps counters. Teardown
 * stops the listener first, so no session is added while the existing ones are closed and joined.
 */
#include "support/fake_exchange.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include "ami/line_scanner.hpp"
#include "ami/md5.hpp"

namespace support {

using ami::Message;
using ami::MessagePtr;

using ami::Message;
using ami::MessagePtr;

Message MakeEvent(std::string_view name, ParamList params) {
  Message m;
  m.type = "Event";
  m.value = std::string(name);
  m.params.emplace();
  for (const auto& [k, v] : params) m.params->Set(std::string(k), std::string(v));
  return m;
}

Message MakeResponse(std::string_view status, std::string_view action_id, ParamList params) {
  Message m;
  m.type = "Response";
  m.value = std::string(status);
  m.params.emplace();
  if (!action_id.empty()) m.params->Set("ActionID", std::string(action_id));
  for (const auto& [k, v] : params) m.params->Set(std::string(k), std::string(v));
  return m;
}

namespace {

class StringCollector : public base::ByteSink {
 public:
  base::Status WriteBytes(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

}  // namespace

std::string WireForm(const Message& msg) {
  StringCollector out;
  (void)msg.Write(out);
  return std::move(out.text);
}

std::string OverlongLine() { return std::string(ami::LineScanner::kMaxLine, 'x') + "\r\n"; }

// ---------------------------------------------------------------------------------------------

namespace {

// A decimal number below 2^31, as Asterisk's challenges are.
std::string NewChallenge() {
  thread_local std::mt19937 rng(std::random_device{}());
  return std::to_string(std::uniform_int_distribution<long>(0, 0x7fffffff)(rng));
}

}  // namespace

// The challenge is kept between calls, so one object must serve one session and see the Challenge
// before an MD5 Login. If the challenge is "123" and the secret "secret", the Key must be
// Md5Hex("123secret").
std::optional<ExchangeLogin::Answer> ExchangeLogin::Handle(const LoginRules& rules,
                                                           const Message& action) {
  const std::string_view id = action.Param("Actionid");
  auto answer = [&](Outcome outcome, std::string_view status, ParamList params) {
    return Answer{outcome, false, WireForm(MakeResponse(status, id, params))};
  };
  if (action.value == "Challenge") {
    if (rules.challenge == ChallengeMode::kUnsupported) {
      return answer(Outcome::kRefused, "Error",
                    {{"Message",
                      "Invalid/unknown command: Challenge. Use Action: ListCommands to show "
                      "available commands."}});
    }
    if (ami::Canonical(action.Param("Authtype")) != "Md5") {
      return answer(Outcome::kRefused, "Error", {{"Message", "Must specify AuthType"}});
    }
    if (challenge_.empty()) challenge_ = NewChallenge();
    return answer(Outcome::kChallenged, "Success", {{"Challenge", challenge_}});
  }
  if (action.value != "Login") return std::nullopt;
  bool accepted = action.Param("Username") == rules.username;
  bool plain = false;
  if (ami::Canonical(action.Param("Authtype")) == "Md5") {
    // Without a challenge handed out there is nothing to check a key against.
    accepted = accepted && !challenge_.empty() &&
               action.Param("Key") == ami::Md5Hex(challenge_ + rules.secret);
  } else {
    // Noted from the presence of a Secret alone, so a login with a wrong name or secret is marked
    // plain too.
    plain = action.params && action.params->Find("Secret").has_value();
    accepted = accepted && action.Param("Secret") == rules.secret;
  }
  Answer a = accepted
                 ? answer(Outcome::kAccepted, "Success", {{"Message", "Authentication accepted"}})
                 : answer(Outcome::kRefused, "Error", {{"Message", "Authentication failed"}});
  a.plain = plain;
  return a;
}

// ---------------------------------------------------------------------------------------------

ExchangeSession::ExchangeSession(std::unique_ptr<TcpStream> stream, Handler on_message)
    : stream_(std::move(stream)) {
  // The reader starts here and may call the handler before the constructor returns, so a handler
  // must not rely on its creator having stored the session yet.
  reader_ = std::jthread([this, h = std::move(on_message)]() mutable { Run(std::move(h)); });
}

// Closing first ends a read the reader may be blocked in; otherwise the join would last as long as
// the client stays connected. The last owner must not let go on the reader thread, which cannot
// join itself.
ExchangeSession::~ExchangeSession() {
  Close();
  if (reader_.joinable()) reader_.join();
}

namespace {

// Keeps a copy of what is read, up to a limit.
class RecordingSource : public base::ByteSource {
 public:
  // `out` is guarded by `mu`.
  RecordingSource(base::ByteSource& source, base::Mutex& mu, std::string* out)
      : source_(source), mu_(mu), out_(out) {}
  base::Result<std::size_t> ReadSome(char* buf, std::size_t size) override {
    base::Result<std::size_t> n = source_.ReadSome(buf, size);
    if (n && *n > 0) {
      base::MutexLock lock(mu_);
      // Taking the minimum keeps the unsigned subtraction from wrapping. With 65,530 bytes kept
      // and 100 read, room is 6: 6 are recorded, while the caller still gets all 100.
      const std::size_t kept = std::min(out_->size(), ExchangeSession::kKeptBytes);
      const std::size_t room = ExchangeSession::kKeptBytes - kept;
      out_->append(buf, std::min(*n, room));
    }
    return n;
  }

 private:
  base::ByteSource& source_;
  base::Mutex& mu_;
  std::string* const out_ PT_GUARDED_BY(mu_);
};

}  // namespace

// Parses until a null message marks a clean end or an error stops it. Both ways lead to the
// handler's null message, and only then is ended_ set, so a thread woken by WaitEnded finds the
// handler done.
void ExchangeSession::Run(Handler on_message) {
  std::string error;
  try {
    RecordingSource source(*stream_, mu_, &received_);
    ami::LineScanner scanner(source);
    for (;;) {
      base::Result<MessagePtr> msg = ami::ParseMessage(scanner);
      if (!msg) {
        error = msg.error().Text();
        break;
      }
      if (!*msg) break;
      on_message(*this, *msg);
    }
    on_message(*this, nullptr);
  } catch (const std::exception& e) {
    error = e.what();
  }
  {
    base::MutexLock lock(mu_);
    ended_ = true;
    end_error_ = error;
  }
  ended_cv_.NotifyAll();
}

bool ExchangeSession::SendRaw(std::string_view bytes) {
  // A separate lock from mu_: a write stalled by a slow client then does not stop the reader from
  // recording bytes or Ended from answering.
  base::MutexLock lock(write_mu_);
  return stream_->WriteBytes(bytes).has_value();
}

void ExchangeSession::Close() { (void)stream_->Close(); }

void ExchangeSession::Reset() { (void)stream_->Reset(); }

bool ExchangeSession::Ended() const {
  base::MutexLock lock(mu_);
  return ended_;
}

bool ExchangeSession::WaitEnded(base::Nanos timeout) const {
  base::MutexLock lock(mu_);
  return ended_cv_.WaitUntil(mu_, base::DeadlineAfter(timeout),
                             [&]() REQUIRES(mu_) { return ended_; });
}

std::string ExchangeSession::EndError() const {
  base::MutexLock lock(mu_);
  return end_error_;
}

std::string ExchangeSession::ReceivedBytes() const {
  base::MutexLock lock(mu_);
  return received_;
}

// ---------------------------------------------------------------------------------------------

ExchangeListener::ExchangeListener(OnAccept on_accept) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  if (!listener) throw std::runtime_error("fake exchange: " + listener.error().Text());
  listener_ = std::move(*listener);
  // Read back after the bind, when the real port is known, and fixed before the thread starts, so
  // Address() needs no lock.
  address_ = listener_->Address();
  // The callback runs on this thread, one connection at a time, and possibly before the owner's
  // constructor is done. The members it uses must therefore be declared before the listener.
  acceptor_ = std::jthread([this, cb = std::move(on_accept)] {
    try {
      for (;;) {
        auto stream = listener_->Accept();
        if (!stream) return;  // closed
        cb(std::move(*stream));
      }
    } catch (...) {
      // The listener ends; sessions already accepted stay with their owner.
    }
  });
}

ExchangeListener::~ExchangeListener() { Close(); }

// Once this returns no callback is running. An owner's destructor calls it and ~ExchangeListener
// calls it again, when there is no thread left to join.
void ExchangeListener::Close() {
  (void)listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
}

// ---------------------------------------------------------------------------------------------

FakeExchange::FakeExchange()
    : listener_([this](std::unique_ptr<TcpStream> stream) {
        // With 4096 messages unread, the reader blocks until the test receives one or the queue is
        // closed.
        auto received = ami::MakeChan<MessagePtr>(4096);
        auto session = std::make_shared<ExchangeSession>(
            std::move(stream), [received](ExchangeSession&, const MessagePtr& msg) {
              if (msg) {
                received->Send(msg);
              } else {
                received->Close();
              }
            });
        Accepted a{session, received};
        {
          base::MutexLock lock(mu_);
          sessions_.push_back(a);
        }
        // Sent without mu_, since a full queue would block here and hold up callers that need the
        // lock.
        accepted_->Send(std::move(a));
      }) {}

FakeExchange::~FakeExchange() {
  listener_.Close();
  accepted_->Close();
  std::vector<Accepted> sessions;
  {
    base::MutexLock lock(mu_);
    sessions.swap(sessions_);
    current_ = {};
  }
  for (Accepted& a : sessions) {
    a.received->Close();  // a reader blocked on a full queue is released
    a.session->Close();
  }
  // Leaving scope joins every reader thread.
}

// The result is also false when the greeting cannot be written, and the new session is current by
// then.
bool FakeExchange::Accept(base::Nanos timeout, bool greet) {
  ami::Received<Accepted> r = accepted_->ReceiveUntil(base::DeadlineAfter(timeout));
  if (r.status != ami::RecvStatus::kValue) return false;
  {
    base::MutexLock lock(mu_);
    current_ = *r.value;
  }
  if (greet) return r.value->session->SendRaw(std::string(kGreeting) + "\r\n");
  return true;
}

base::Result<MessagePtr> FakeExchange::Receive(base::Nanos timeout) {
  ami::ChanPtr<MessagePtr> received;
  {
    // Only the pointer is taken under the lock. A wait in progress stays with its session's queue
    // even if another Accept changes the current one.
    base::MutexLock lock(mu_);
    received = current_.received;
  }
  if (!received) return base::Fail("no session");
  ami::Received<MessagePtr> r = received->ReceiveUntil(base::DeadlineAfter(timeout));
  if (r.status == ami::RecvStatus::kTimeout) return base::Fail("timeout");
  if (r.status == ami::RecvStatus::kClosed) return base::Fail("closed");
  return *r.value;
}

std::string FakeExchange::ReceiveActionId(base::Nanos timeout) {
  auto msg = Receive(timeout);
  if (!msg) return {};
  return std::string((*msg)->Param("Actionid"));
}

base::Result<MessagePtr> FakeExchange::ReceiveLogin(std::string_view challenge,
                                                    base::Nanos timeout) {
  // One deadline covers both receives: of 5 s, a Challenge that took 2 s leaves 3 s for the login.
  const base::Deadline deadline = base::DeadlineAfter(timeout);
  auto request = Receive(timeout);
  if (!request) return request;
  if ((*request)->value != "Challenge" || (*request)->Param("Authtype") != "MD5") {
    return base::Fail("expected Action: Challenge with AuthType: MD5, got " + WireForm(**request));
  }
  if (!SendResponse("Success", (*request)->Param("Actionid"), {{"Challenge", challenge}})) {
    return base::Fail("closed");
  }
  return Receive(std::max(base::Nanos::zero(), deadline - base::SteadyClock::now()));
}

std::string FakeExchange::ReceivedBytes() const {
  auto session = Current();
  return session ? session->ReceivedBytes() : std::string();
}

// The returned pointer keeps the session alive for the caller, who can then write or wait without
// holding mu_.
std::shared_ptr<ExchangeSession> FakeExchange::Current() const {
  base::MutexLock lock(mu_);
  return current_.session;
}

bool FakeExchange::SendRaw(std::string_view bytes) {
  auto session = Current();
  return session && session->SendRaw(bytes);
}

bool FakeExchange::SendPong(std::string_view action_id) {
  return SendResponse("Success", action_id, {{"Ping", "Pong"}, {"Timestamp", "1797452713.659708"}});
}

void FakeExchange::CloseSession() {
  if (auto session = Current()) session->Close();
}

void FakeExchange::ResetSession() {
  if (auto session = Current()) session->Reset();
}

bool FakeExchange::WaitSessionEnded(base::Nanos timeout) {
  auto session = Current();
  return session && session->WaitEnded(timeout);
}

int FakeExchange::Connections() const {
  base::MutexLock lock(mu_);
  // Ended sessions are not removed before the destructor, so the size is the number accepted so
  // far.
  return static_cast<int>(sessions_.size());
}

// ---------------------------------------------------------------------------------------------

AutoExchange::AutoExchange(AutoExchangeOptions options)
    : options_(std::move(options)),
      listener_([this](std::unique_ptr<TcpStream> stream) { Serve(std::move(stream)); }) {}

// The sessions are moved out first because joining a reader under mu_ could deadlock: its handler
// takes that lock, also for the final null message.
AutoExchange::~AutoExchange() {
  listener_.Close();
  std::vector<std::shared_ptr<ExchangeSession>> sessions;
  {
    base::MutexLock lock(mu_);
    sessions.swap(sessions_);
    current_.reset();
  }
  for (auto& s : sessions) s->Close();
  // Leaving scope joins every session thread (none holds mu_ while we wait).
}

void AutoExchange::Serve(std::unique_ptr<TcpStream> stream) {
  {
    base::MutexLock lock(mu_);
    // Sessions that ended are let go, so a long-running simulator does not pile them up.
    const ExchangeSession* current = current_.get();
    // Erasing may join a reader while mu_ is held. That cannot deadlock, because ended_ is set
    // after the handler's last call. The session current until now is spared and can go at a later
    // accept.
    std::erase_if(sessions_, [&](const auto& s) { return s.get() != current && s->Ended(); });
    // The greeting goes out before the session's reader starts, and the session is current
    // before its first message is handled (Handle takes mu_): no answer overtakes the
    // greeting, and a quick login still counts for this session.
    if (!options_.greeting.empty()) (void)stream->WriteBytes(options_.greeting + "\r\n");
    auto session = std::make_shared<ExchangeSession>(
        std::move(stream), [this](ExchangeSession& s, const MessagePtr& msg) {
          if (msg) {
            Handle(s, msg);
          } else {
            base::MutexLock lock(mu_);
            // The key is an address, which a later session may get again; a leftover entry would
            // hand it the old challenge.
            logins_.erase(&s);
          }
        });
    sessions_.push_back(session);
    current_ = session;
    current_logged_in_ = false;
    ++stats_.connections;
  }
  changed_.NotifyAll();
}

// The reply and the decision to close are made under mu_ but carried out after it, so a slow
// client does not block other sessions. Counters change before the reply goes out: a client that
// has its answer is already counted, while a thread woken by WaitFor may run before the client has
// it.
void AutoExchange::Handle(ExchangeSession& session, const MessagePtr& msg) {
  if (msg->type != "Action") return;
  const std::string action_id(msg->Param("Actionid"));
  std::string reply;
  bool close = false;
  {
    base::MutexLock lock(mu_);
    ++stats_.actions;
    const bool login_action = msg->value == "Login" || msg->value == "Challenge";
    if (login_action && !options_.answer_login) {
      // silent
    } else if (login_action) {
      // Built anew for each login action, so SetOptions also affects sessions already open.
      const LoginRules rules{options_.username, options_.secret, options_.challenge};
      // The entry is created on first use. Dereferencing is allowed because Handle returns an
      // answer for Login and Challenge, the two actions that get here.
      const ExchangeLogin::Answer a = *logins_[&session].Handle(rules, *msg);
      reply = a.reply;
      if (a.plain) ++stats_.plain_logins;
      if (msg->value == "Challenge") {
        if (a.outcome == ExchangeLogin::Outcome::kChallenged) ++stats_.challenges;
      } else if (a.outcome == ExchangeLogin::Outcome::kAccepted) {
        ++stats_.logins;
        // An older session's login is counted too, but does not satisfy WaitLoggedIn.
        if (current_.get() == &session) current_logged_in_ = true;
      } else {
        ++stats_.failed_logins;
        close = options_.close_after_failed_login;
      }
    } else if (msg->value == "Ping") {
      ++stats_.pings;
      if (options_.ping != PingMode::kSilent) {
        const bool with_id = options_.ping == PingMode::kWithActionId;
        reply = WireForm(MakeResponse("Success", with_id ? action_id : std::string_view(),
                                      {{"Ping", "Pong"}, {"Timestamp", "1797452713.659708"}}));
      }
    } else if (msg->value == "Status") {
      reply = WireForm(
          options_.refuse_status
              ? MakeResponse("Error", action_id, {{"Message", "Permission denied"}})
              : MakeResponse("Success", action_id, {{"Message", "Channel status will follow"}}));
    } else if (msg->value == "Logoff") {
      reply =
          WireForm(MakeResponse("Goodbye", action_id, {{"Message", "Thanks for all the fish."}}));
      close = true;
    } else {
      reply = WireForm(MakeResponse("Error", action_id, {{"Message", "Invalid/unknown command"}}));
    }
  }
  changed_.NotifyAll();
  // Sent before the close, so a refused login or a Logoff still gets its response. An empty reply
  // means silence.
  if (!reply.empty()) session.SendRaw(reply);
  if (close) session.Close();
}

void AutoExchange::SetPingMode(PingMode mode) {
  base::MutexLock lock(mu_);
  options_.ping = mode;
}

// Replaces everything, including a mode set by SetPingMode. A new greeting reaches later
// connections only.
void AutoExchange::SetOptions(AutoExchangeOptions options) {
  base::MutexLock lock(mu_);
  options_ = std::move(options);
}

bool AutoExchange::SendRaw(std::string_view bytes) {
  std::shared_ptr<ExchangeSession> session;
  {
    base::MutexLock lock(mu_);
    session = current_;
  }
  // Ended is asked first because a write can still succeed locally after the client has closed.
  return session && !session->Ended() && session->SendRaw(bytes);
}

void AutoExchange::CloseSession() {
  std::shared_ptr<ExchangeSession> session;
  {
    base::MutexLock lock(mu_);
    session = current_;
  }
  if (session) session->Close();
}

void AutoExchange::ResetSession() {
  std::shared_ptr<ExchangeSession> session;
  {
    base::MutexLock lock(mu_);
    session = current_;
  }
  if (session) session->Reset();
}

ExchangeStats AutoExchange::Stats() const {
  base::MutexLock lock(mu_);
  return stats_;
}

bool AutoExchange::WaitFor(const std::function<bool(const ExchangeStats&)>& pred,
                           base::Nanos timeout) {
  // pred runs with mu_ held, so it should judge by its argument; calling Stats() in it would take
  // the lock a second time.
  base::MutexLock lock(mu_);
  return changed_.WaitUntil(mu_, base::DeadlineAfter(timeout),
                            [&]() REQUIRES(mu_) { return pred(stats_); });
}

std::string AutoExchange::ReceivedBytes() const {
  std::shared_ptr<ExchangeSession> session;
  {
    base::MutexLock lock(mu_);
    session = current_;
  }
  return session ? session->ReceivedBytes() : std::string();
}

bool AutoExchange::WaitLoggedIn(base::Nanos timeout) {
  base::MutexLock lock(mu_);
  // The login flag stays set when the session ends, hence the Ended check. Ending sends no
  // notification on changed_, and none is needed: it can only make this condition false.
  return changed_.WaitUntil(mu_, base::DeadlineAfter(timeout), [&]() REQUIRES(mu_) {
    return current_logged_in_ && current_ && !current_->Ended();
  });
}

}  // namespace support
