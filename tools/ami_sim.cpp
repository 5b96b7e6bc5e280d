// ami-sim: a small standalone Asterisk manager-interface (AMI) server for demos, manual tests
// and benchmarks. It greets, checks one login and secret (with Asterisk's MD5 challenge, or
// the plain login), answers pings, and generates two-party calls (Newchannel, Newstate, Link,
// Unlink, Hangup) on every logged-in connection. It answers "Action: Status" as Asterisk 1.8
// and 11 do: "Response: Success", an "Event: Status" per live channel, "Event: StatusComplete".
// Calls belong to the simulated exchange, not to the connection that saw them start: when a
// connection ends (dropped, closed by the client), its calls go on, and the next connection to
// log in follows them (their remaining events, and the channels its Status lists). It listens
// on the loopback address only.
//
// Threads: the accept loop (main thread), one reader and one event generator per connection,
// and a watcher that closes the listener on SIGINT/SIGTERM. Every thread is joined before
// the program ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ami/message.hpp"
#include "support/fake_exchange.hpp"
#include "support/tcp.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  unsigned short port = 5038;
  std::string login = "belvoran";
  std::string secret;
  double interval = 5;  // seconds between the starts of two calls
  double talk = 3;      // seconds from answer to Unlink
  long calls = 0;       // calls per connection; 0 = no limit
  bool answer_pings = true;
  bool challenge = true;  // answers "Action: Challenge" as Asterisk does
  double drop_after = 0;  // seconds after login to drop the connection; 0 = never
};

void Usage(std::ostream& out) {
  out << "usage: ami-sim --secret SECRET [options]\n"
         "  --port N          port on 127.0.0.1 (default 5038; 0 = any free port)\n"
         "  --login NAME      accepted user name (default belvoran)\n"
         "  --secret SECRET   accepted secret (required)\n"
         "  --interval S      seconds between the starts of two calls (default 5)\n"
         "  --talk S          seconds a call lasts after it is answered (default 3)\n"
         "  --calls N         calls per connection, then only silence (default 0: no limit)\n"
         "  --no-pong         stop answering pings (the client's keep-alive gives up)\n"
         "  --no-challenge    answer \"Action: Challenge\" with an error, as an exchange\n"
         "                    without challenge login does (the client logs in plainly)\n"
         "  --drop-after S    close each connection S seconds after its login; its calls\n"
         "                    go on, and the next connection to log in follows them\n"
         "\n"
         "\"Action: Status\" is answered as Asterisk 11 does (an \"Event: Status\" per channel\n"
         "up, then \"StatusComplete\"): a client that reconnects learns which calls went on.\n";
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  auto number = [](const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= 0;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    double v = 0;
    if (a == "--no-pong") {
      o.answer_pings = false;
    } else if (a == "--no-challenge") {
      o.challenge = false;
    } else if (a == "--port" && has_value && number(argv[++i], v) && v <= 65535) {
      o.port = static_cast<unsigned short>(v);
    } else if (a == "--login" && has_value) {
      o.login = argv[++i];
    } else if (a == "--secret" && has_value) {
      o.secret = argv[++i];
    } else if (a == "--interval" && has_value && number(argv[++i], v) && v > 0) {
      o.interval = v;
    } else if (a == "--talk" && has_value && number(argv[++i], v)) {
      o.talk = v;
    } else if (a == "--calls" && has_value && number(argv[++i], v)) {
      o.calls = static_cast<long>(v);
    } else if (a == "--drop-after" && has_value && number(argv[++i], v)) {
      o.drop_after = v;
    } else {
      return std::nullopt;
    }
  }
  if (o.secret.empty()) return std::nullopt;  // no built-in secret
  return o;
}

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

void Log(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << "ami-sim: " << line << std::endl;
}

using support::MakeEvent;
using support::MakeResponse;
using support::WireForm;

// One call of the simulated exchange: the caller's channel runs the dial plan and dials the
// other party's. Its three moments decide its events and what Status says of it at any time.
struct SimCall {
  std::string caller, dest;                  // numbers
  std::string caller_channel, dest_channel;  // "SIP/100-10001"
  std::string caller_uid, dest_uid;
  Clock::time_point start;   // both channels made; the other party's rings
  Clock::time_point answer;  // both up and linked
  Clock::time_point end;     // unlinked, both hung up
};
using CallPtr = std::shared_ptr<const SimCall>;
// Wire forms of events by the time they are due; events of one moment keep their order.
using Timeline = std::multimap<Clock::time_point, std::string>;

// The calls of connections that ended. They go on at the exchange, seen by nobody, until the
// next connection logs in and follows them. Thread-safe.
class Exchange {
 public:
  void Leave(std::vector<CallPtr> calls, Timeline events) {
    std::lock_guard lock(mu_);
    calls_.insert(calls_.end(), std::make_move_iterator(calls.begin()),
                  std::make_move_iterator(calls.end()));
    events_.merge(events);
  }

  // The calls still going on at `now`, with their events due after it: those due until then
  // happened while nobody listened.
  std::pair<std::vector<CallPtr>, Timeline> Take(Clock::time_point now) {
    std::lock_guard lock(mu_);
    std::erase_if(calls_, [&](const CallPtr& call) { return call->end <= now; });
    events_.erase(events_.begin(), events_.upper_bound(now));
    return {std::exchange(calls_, {}), std::exchange(events_, {})};
  }

 private:
  std::mutex mu_;
  std::vector<CallPtr> calls_;  // guarded by mu_
  Timeline events_;             // guarded by mu_
};

// What an "Action: Status" asked for.
struct StatusRequest {
  std::string action_id;
  std::string channel;  // one channel by name; empty: every channel
};

// One client connection: the shared exchange session (its reader hands every action to
// Answer) and, after the login, an event generator that also answers Status, so a listing
// always agrees with the events sent before it. Writes from both go through the session, a
// whole message at a time.
class Session {
 public:
  Session(std::unique_ptr<support::TcpStream> stream, const Options& options, Exchange& exchange,
          int id)
      : options_(options),
        exchange_(exchange),
        id_(id),
        rng_(std::random_device{}()),
        io_(Greeted(std::move(stream)),
            [this](support::ExchangeSession& s, const ami::MessagePtr& msg) {
              if (!msg) {
                Stop();  // the client closed, or the connection failed
              } else if (msg->type == "Action" && !Answer(s, *msg)) {
                s.Close();
              }
            }) {
    Log(Who() + " opened");
  }

  ~Session() {
    Stop();
    // The reader starts the generator; once the reader is done, the generator is settled.
    while (!io_.WaitEnded()) {
    }
    if (generator_.joinable()) generator_.join();
    Log(Who() + " closed");
  }

  bool Ended() const { return io_.Ended(); }

  // Closes the connection; the reader and the generator end.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    io_.Close();
  }

 private:
  // The greeting goes out before the session's reader starts, so no answer overtakes it.
  static std::unique_ptr<support::TcpStream> Greeted(std::unique_ptr<support::TcpStream> stream) {
    (void)stream->WriteBytes(std::string(support::kGreeting) + "\r\n");
    return stream;
  }

  std::string Who() const { return "connection " + std::to_string(id_); }

  bool Send(std::string_view bytes) { return io_.SendRaw(bytes); }

  // Answers one action (on the reader); false when the connection is to be closed.
  bool Answer(support::ExchangeSession& s, const ami::Message& action) {
    const std::string_view id = action.Param("Actionid");
    const std::string& name = action.value;  // canonical in a parsed message
    auto reply = [&](std::string_view status, support::ParamList params) {
      return s.SendRaw(WireForm(MakeResponse(status, id, params)));
    };
    const support::LoginRules rules{
        options_.login, options_.secret,
        options_.challenge ? support::ChallengeMode::kMd5 : support::ChallengeMode::kUnsupported};
    if (std::optional<support::ExchangeLogin::Answer> a = login_.Handle(rules, action)) {
      if (!s.SendRaw(a->reply)) return false;
      switch (a->outcome) {
        case support::ExchangeLogin::Outcome::kChallenged:
          Log(Who() + ": challenge " + login_.Challenge());
          return true;
        case support::ExchangeLogin::Outcome::kAccepted:
          Log(Who() + " logged in as " + options_.login +
              (a->plain ? " (plain login: the secret crossed the network)" : " (challenge login)"));
          StartGenerator();
          return true;
        case support::ExchangeLogin::Outcome::kRefused:
          if (name != "Login") {
            Log(Who() + ": challenge refused");
            return true;
          }
          Log(Who() + ": authentication failed");
          return false;  // as Asterisk does, the connection ends after a failed login
      }
    }
    if (!logged_in_) return reply("Error", {{"Message", "Permission denied"}});
    if (name == "Ping") {
      if (!options_.answer_pings) {
        Log(Who() + ": ping not answered");
        return true;
      }
      const auto now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%.6f", now.count());
      return reply("Success", {{"Ping", "Pong"}, {"Timestamp", stamp}});
    }
    if (name == "Status") {
      {
        std::lock_guard lock(mu_);
        status_requests_.push_back({std::string(id), std::string(action.Param("Channel"))});
      }
      cv_.notify_all();  // the generator answers
      return true;
    }
    if (name == "Logoff") {
      (void)reply("Goodbye", {{"Message", "Thanks for all the fish."}});
      return false;
    }
    return reply("Error", {{"Message", "Invalid/unknown command"}});
  }

  void StartGenerator() {
    if (logged_in_) return;
    logged_in_ = true;
    generator_ = std::thread([this] { Generate(); });
  }

  // Waits until `when` (Clock::time_point::max(): no time), a Status request or the session's
  // stop; false when it stopped.
  bool WaitUntil(Clock::time_point when) {
    std::unique_lock lock(mu_);
    auto woken = [&] { return stopped_ || !status_requests_.empty(); };
    if (when == Clock::time_point::max()) {
      cv_.wait(lock, woken);
    } else {
      cv_.wait_until(lock, when, woken);
    }
    return !stopped_;
  }

  // Produces calls on a timeline: each call is a set of events due at given times, so calls
  // overlap when a call lasts longer than the interval between two starts. The calls of
  // connections that ended before this one logged in go on here; this connection's calls that
  // have not ended when it ends are left to the next.
  void Generate() {
    const Clock::time_point start = Clock::now();
    std::tie(calls_, timeline_) = exchange_.Take(start);
    if (!calls_.empty()) {
      Log(Who() + " follows " + std::to_string(calls_.size()) +
          " call(s) of an earlier connection");
    }
    // Never, unless a drop is asked for.
    const Clock::time_point drop =
        options_.drop_after > 0 ? start + Seconds(options_.drop_after) : Clock::time_point::max();
    Clock::time_point next_call = start + Seconds(options_.interval);
    long made = 0;
    for (;;) {
      const bool more_calls = options_.calls == 0 || made < options_.calls;
      Clock::time_point next = Clock::time_point::max();
      if (more_calls) next = next_call;
      if (!timeline_.empty() && timeline_.begin()->first < next) next = timeline_.begin()->first;
      if (drop < next) next = drop;
      if (!WaitUntil(next)) break;
      const Clock::time_point now = Clock::now();
      if (more_calls && next_call <= now) {
        ++made;
        PlanCall(next_call, made);
        next_call += Seconds(options_.interval);
      }
      if (!SendDue(now) || !AnswerStatus(now)) break;
      if (now >= drop) {
        // What was due by the drop has gone out. The calls are left before the close, so a
        // client that reconnects at once finds them.
        LeaveCalls(now);
        Log(Who() + " dropped");
        Stop();
        return;
      }
    }
    LeaveCalls(Clock::now());
  }

  // Leaves the calls going on at `now`, with their events not sent yet, to the exchange.
  void LeaveCalls(Clock::time_point now) {
    std::erase_if(calls_, [&](const CallPtr& call) { return call->end <= now; });
    if (!calls_.empty()) {
      Log(Who() + " leaves " + std::to_string(calls_.size()) + " call(s) going on");
    }
    exchange_.Leave(std::exchange(calls_, {}), std::exchange(timeline_, {}));
  }

  // Sends the events due by `now`; the calls they ended are let go.
  bool SendDue(Clock::time_point now) {
    while (!timeline_.empty() && timeline_.begin()->first <= now) {
      if (!Send(timeline_.begin()->second)) return false;
      timeline_.erase(timeline_.begin());
    }
    std::erase_if(calls_, [&](const CallPtr& call) { return call->end <= now; });
    return true;
  }

  // Answers the Status requests received so far with the channels up at `now`.
  bool AnswerStatus(Clock::time_point now) {
    std::vector<StatusRequest> requests;
    {
      std::lock_guard lock(mu_);
      requests.swap(status_requests_);
    }
    for (const StatusRequest& request : requests) {
      if (!Send(StatusAnswer(request, now))) return false;
    }
    return true;
  }

  // The answer of Asterisk 1.8 and 11 to "Action: Status": "Response: Success", an
  // "Event: Status" per channel, then "Event: StatusComplete" with the count ("Items"). A
  // channel running the dial plan (the caller) has the long form, with its state as a number,
  // its place in the dial plan and "Seconds" since it was made; a dialled channel (no dial
  // plan of its own) has the short form, its state in words. Bridged channels name each other.
  std::string StatusAnswer(const StatusRequest& request, Clock::time_point now) const {
    auto with_id = [&](ami::Message& msg) {
      if (!request.action_id.empty()) msg.params->Set("ActionID", request.action_id);
    };
    std::vector<ami::Message> items;
    for (const CallPtr& call : calls_) {
      const bool up = now >= call->answer;
      const std::string seconds = std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(now - call->start).count());
      auto item = [&](const std::string& channel, const std::string& number,
                      const std::string& other_number, const std::string& other_channel,
                      const std::string& other_uid, bool dial_plan, const std::string& uid) {
        if (!request.channel.empty() && request.channel != channel) return;
        ami::Message& m = items.emplace_back(
            MakeEvent("Status", {{"Privilege", "Call"},
                                 {"Channel", channel},
                                 {"CallerIDNum", number},
                                 {"CallerIDName", "Extension " + number},
                                 {"ConnectedLineNum", other_number},
                                 {"ConnectedLineName", "Extension " + other_number}}));
        if (dial_plan) {
          m.params->Set("Accountcode", "");
          m.params->Set("ChannelState", up ? "6" : "0");
          m.params->Set("ChannelStateDesc", up ? "Up" : "Down");
          m.params->Set("Context", "from-internal");
          m.params->Set("Extension", call->dest);
          m.params->Set("Priority", "1");
          m.params->Set("Seconds", seconds);
        } else {
          m.params->Set("Account", "");
          m.params->Set("State", up ? "Up" : "Ringing");
        }
        if (up) {
          m.params->Set("BridgedChannel", other_channel);
          m.params->Set("BridgedUniqueid", other_uid);
        }
        m.params->Set("Uniqueid", uid);
        with_id(m);
      };
      item(call->caller_channel, call->caller, call->dest, call->dest_channel, call->dest_uid, true,
           call->caller_uid);
      item(call->dest_channel, call->dest, call->caller, call->caller_channel, call->caller_uid,
           false, call->dest_uid);
    }
    if (!request.channel.empty() && items.empty()) {
      return WireForm(MakeResponse("Error", request.action_id, {{"Message", "No such channel"}}));
    }
    std::string answer = WireForm(
        MakeResponse("Success", request.action_id, {{"Message", "Channel status will follow"}}));
    for (const ami::Message& m : items) answer += WireForm(m);
    ami::Message complete = MakeEvent("StatusComplete");
    with_id(complete);
    complete.params->Set("Items", std::to_string(items.size()));
    answer += WireForm(complete);
    Log(Who() + ": status of " + std::to_string(items.size()) + " channel(s)");
    return answer;
  }

  void PlanCall(Clock::time_point at, long n) {
    std::uniform_int_distribution<int> ext_pick(100, 119);
    std::uniform_int_distribution<int> dest_pick(200, 219);
    auto call = std::make_shared<SimCall>();
    call->caller = std::to_string(ext_pick(rng_));
    call->dest = std::to_string(dest_pick(rng_));
    call->caller_uid = std::to_string(1797450000 + id_) + "." + std::to_string(2 * n);
    call->dest_uid = std::to_string(1797450000 + id_) + "." + std::to_string(2 * n + 1);
    call->caller_channel = "SIP/" + call->caller + "-" + std::to_string(10000 + n);
    call->dest_channel = "SIP/" + call->dest + "-" + std::to_string(20000 + n);
    call->start = at;
    call->answer = at + 1s;
    call->end = call->answer + Seconds(options_.talk);
    const std::string& ext = call->caller;
    const std::string& dest = call->dest;
    const std::string& chan1 = call->caller_channel;
    const std::string& chan2 = call->dest_channel;
    const std::string& uid1 = call->caller_uid;
    const std::string& uid2 = call->dest_uid;
    auto event = [](std::string_view name, support::ParamList params) {
      return WireForm(MakeEvent(name, params));
    };
    auto newchannel = [&](const std::string& chan, const std::string& num, const std::string& exten,
                          const std::string& uid) {
      const std::string caller_name = "Extension " + num;
      return event("Newchannel", {{"Privilege", "call,all"},
                                  {"Channel", chan},
                                  {"ChannelState", "0"},
                                  {"ChannelStateDesc", "Down"},
                                  {"CallerIDNum", num},
                                  {"CallerIDName", caller_name},
                                  {"Context", "from-internal"},
                                  {"Exten", exten},
                                  {"Uniqueid", uid}});
    };
    auto newstate = [&](const std::string& chan, const std::string& num, const char* state,
                        const char* desc, const std::string& uid) {
      return event("Newstate", {{"Privilege", "call,all"},
                                {"Channel", chan},
                                {"ChannelState", state},
                                {"ChannelStateDesc", desc},
                                {"CallerIDNum", num},
                                {"Uniqueid", uid}});
    };
    auto hangup = [&](const std::string& chan, const std::string& uid) {
      return event("Hangup", {{"Privilege", "call,all"},
                              {"Channel", chan},
                              {"Uniqueid", uid},
                              {"Cause", "16"},
                              {"Cause-txt", "Normal Clearing"}});
    };
    timeline_.emplace(call->start, newchannel(chan1, ext, dest, uid1));
    timeline_.emplace(call->start, newchannel(chan2, dest, "s", uid2));
    timeline_.emplace(call->start, newstate(chan2, dest, "5", "Ringing", uid2));
    timeline_.emplace(call->answer, newstate(chan2, dest, "6", "Up", uid2));
    timeline_.emplace(call->answer, newstate(chan1, ext, "6", "Up", uid1));
    timeline_.emplace(call->answer, event("Link", {{"Privilege", "call,all"},
                                                   {"Channel1", chan1},
                                                   {"Channel2", chan2},
                                                   {"Uniqueid1", uid1},
                                                   {"Uniqueid2", uid2}}));
    timeline_.emplace(call->end, event("Unlink", {{"Privilege", "call,all"},
                                                  {"Channel1", chan1},
                                                  {"Channel2", chan2},
                                                  {"Uniqueid1", uid1},
                                                  {"Uniqueid2", uid2},
                                                  {"CallerID1", ext},
                                                  {"CallerID2", dest}}));
    timeline_.emplace(call->end, hangup(chan2, uid2));
    timeline_.emplace(call->end, hangup(chan1, uid1));
    Log(Who() + ": call " + ext + " -> " + dest);
    calls_.push_back(std::move(call));
  }

  const Options& options_;
  Exchange& exchange_;
  const int id_;
  std::mt19937 rng_;              // used by the generator only
  std::vector<CallPtr> calls_;    // going on; used by the generator only
  Timeline timeline_;             // events not sent yet; used by the generator only
  bool logged_in_ = false;        // used by the reader only
  support::ExchangeLogin login_;  // used by the reader only
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;                        // guarded by mu_
  std::vector<StatusRequest> status_requests_;  // guarded by mu_; answered by the generator
  std::thread generator_;                       // started by the reader; joined by the destructor
  // Last: its reader starts in its constructor, once everything above exists, and is joined
  // by its destructor, before anything above goes.
  support::ExchangeSession io_;
};

std::atomic<bool> g_stop{false};
extern "C" void OnSignal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    Usage(std::cout);
    return 0;
  }
  std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage(std::cerr);
    return 2;
  }
  base::Result<std::unique_ptr<support::TcpListener>> listener =
      support::TcpListener::Listen("127.0.0.1", options->port);
  if (!listener) {
    std::cout << "ami-sim: " << listener.error().Text() << std::endl;
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  Log("listening on " + (*listener)->Address() + " (login " + options->login + ")");

  // Closes the listener on a signal, which ends the accept loop below.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load() && !g_stop.load()) std::this_thread::sleep_for(100ms);
    (void)(*listener)->Close();
  });

  Exchange exchange;  // outlives every session, which leaves its calls to it
  std::list<std::unique_ptr<Session>> sessions;
  for (int id = 1;; ++id) {
    base::Result<std::unique_ptr<support::TcpStream>> stream = (*listener)->Accept();
    if (!stream) break;
    // Sessions that have ended are let go here, so a long run does not pile them up.
    std::erase_if(sessions, [](const std::unique_ptr<Session>& s) { return s->Ended(); });
    sessions.push_back(std::make_unique<Session>(std::move(*stream), *options, exchange, id));
  }
  done.store(true);
  watcher.join();
  sessions.clear();  // closes every connection and joins its threads
  Log("stopped");
  return 0;
}
