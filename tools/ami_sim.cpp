// ami-sim: a small standalone Asterisk manager-interface (AMI) server for demos, manual tests
// and benchmarks. It greets, checks one login and secret (with Asterisk's MD5 challenge, or
// the plain login), answers pings, and generates
// two-party calls (Newchannel, Newstate, Unlink, with unrelated events around them) on every
// logged-in connection. It listens on the loopback address only.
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
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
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

void Usage() {
  std::cout << "usage: ami-sim --secret SECRET [options]\n"
               "  --port N          port on 127.0.0.1 (default 5038; 0 = any free port)\n"
               "  --login NAME      accepted user name (default belvoran)\n"
               "  --secret SECRET   accepted secret (required)\n"
               "  --interval S      seconds between the starts of two calls (default 5)\n"
               "  --talk S          seconds a call lasts after it is answered (default 3)\n"
               "  --calls N         calls per connection, then only silence (default 0: no limit)\n"
               "  --no-pong         stop answering pings (the client's keep-alive gives up)\n"
               "  --no-challenge    answer \"Action: Challenge\" with an error, as an exchange\n"
               "                    without challenge login does (the client logs in plainly)\n"
               "  --drop-after S    close each connection S seconds after its login\n";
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

// One client connection: the shared exchange session (its reader hands every action to
// Answer) and, after the login, an event generator. Writes from both go through the
// session, a whole message at a time.
class Session {
 public:
  Session(std::unique_ptr<support::TcpStream> stream, const Options& options, int id)
      : options_(options),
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
    Log("connection " + std::to_string(id_) + " opened");
  }

  ~Session() {
    Stop();
    // The reader starts the generator; once the reader is done, the generator is settled.
    while (!io_.WaitEnded()) {
    }
    if (generator_.joinable()) generator_.join();
    Log("connection " + std::to_string(id_) + " closed");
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
      const std::string who = "connection " + std::to_string(id_);
      switch (a->outcome) {
        case support::ExchangeLogin::Outcome::kChallenged:
          Log(who + ": challenge " + login_.Challenge());
          return true;
        case support::ExchangeLogin::Outcome::kAccepted:
          Log(who + " logged in as " + options_.login +
              (a->plain ? " (plain login: the secret crossed the network)" : " (challenge login)"));
          StartGenerator();
          return true;
        case support::ExchangeLogin::Outcome::kRefused:
          if (name != "Login") {
            Log(who + ": challenge refused");
            return true;
          }
          Log(who + ": authentication failed");
          return false;  // as Asterisk does, the connection ends after a failed login
      }
    }
    if (!logged_in_) return reply("Error", {{"Message", "Permission denied"}});
    if (name == "Ping") {
      if (!options_.answer_pings) {
        Log("connection " + std::to_string(id_) + ": ping not answered");
        return true;
      }
      const auto now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%.6f", now.count());
      return reply("Success", {{"Ping", "Pong"}, {"Timestamp", stamp}});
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

  // Waits until `when` or until the session stops; false when it stopped.
  bool WaitUntil(Clock::time_point when) {
    std::unique_lock lock(mu_);
    return !cv_.wait_until(lock, when, [&] { return stopped_; });
  }

  // Produces calls on a timeline: each call is a set of events due at given times, so calls
  // overlap when a call lasts longer than the interval between two starts.
  void Generate() {
    const Clock::time_point start = Clock::now();
    // Never, unless a drop is asked for.
    const Clock::time_point drop =
        options_.drop_after > 0 ? start + Seconds(options_.drop_after) : Clock::time_point::max();
    std::multimap<Clock::time_point, std::string> timeline;
    Clock::time_point next_call = start + Seconds(options_.interval);
    long made = 0;
    for (;;) {
      const bool more_calls = options_.calls == 0 || made < options_.calls;
      Clock::time_point next = Clock::time_point::max();
      if (more_calls) next = next_call;
      if (!timeline.empty() && timeline.begin()->first < next) next = timeline.begin()->first;
      if (drop < next) next = drop;
      if (next == Clock::time_point::max()) {
        // Nothing more to send: stay connected, silent, until the session stops.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_; });
        return;
      }
      if (!WaitUntil(next)) return;
      if (drop != Clock::time_point::max() && Clock::now() >= drop) {
        Log("connection " + std::to_string(id_) + " dropped");
        Stop();
        return;
      }
      if (more_calls && next_call <= Clock::now()) {
        ++made;
        PlanCall(next_call, made, timeline);
        next_call += Seconds(options_.interval);
      }
      while (!timeline.empty() && timeline.begin()->first <= Clock::now()) {
        if (!Send(timeline.begin()->second)) return;
        timeline.erase(timeline.begin());
      }
    }
  }

  void PlanCall(Clock::time_point at, long n,
                std::multimap<Clock::time_point, std::string>& timeline) {
    std::uniform_int_distribution<int> ext_pick(100, 119);
    std::uniform_int_distribution<int> dest_pick(200, 219);
    const std::string ext = std::to_string(ext_pick(rng_));
    const std::string dest = std::to_string(dest_pick(rng_));
    const std::string uid1 = std::to_string(1797450000 + id_) + "." + std::to_string(2 * n);
    const std::string uid2 = std::to_string(1797450000 + id_) + "." + std::to_string(2 * n + 1);
    const std::string chan1 = "SIP/" + ext + "-" + std::to_string(10000 + n);
    const std::string chan2 = "SIP/" + dest + "-" + std::to_string(20000 + n);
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
    const Clock::time_point answer = at + 1s;
    const Clock::time_point end = answer + Seconds(options_.talk);
    // Events of one moment keep their order in the multimap.
    timeline.emplace(at, newchannel(chan1, ext, dest, uid1));
    timeline.emplace(at, newchannel(chan2, dest, "s", uid2));
    timeline.emplace(at, newstate(chan2, dest, "5", "Ringing", uid2));
    timeline.emplace(answer, newstate(chan2, dest, "6", "Up", uid2));
    timeline.emplace(answer, newstate(chan1, ext, "6", "Up", uid1));
    timeline.emplace(answer, event("Link", {{"Privilege", "call,all"},
                                            {"Channel1", chan1},
                                            {"Channel2", chan2},
                                            {"Uniqueid1", uid1},
                                            {"Uniqueid2", uid2}}));
    timeline.emplace(end, event("Unlink", {{"Privilege", "call,all"},
                                           {"Channel1", chan1},
                                           {"Channel2", chan2},
                                           {"Uniqueid1", uid1},
                                           {"Uniqueid2", uid2},
                                           {"CallerID1", ext},
                                           {"CallerID2", dest}}));
    timeline.emplace(end, hangup(chan2, uid2));
    timeline.emplace(end, hangup(chan1, uid1));
    Log("connection " + std::to_string(id_) + ": call " + ext + " -> " + dest);
  }

  const Options& options_;
  const int id_;
  std::mt19937 rng_;              // used by the generator only
  bool logged_in_ = false;        // used by the reader only
  support::ExchangeLogin login_;  // used by the reader only
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;   // guarded by mu_
  std::thread generator_;  // started by the reader; joined by the destructor
  // Last: its reader starts in its constructor, once everything above exists, and is joined
  // by its destructor, before anything above goes.
  support::ExchangeSession io_;
};

std::atomic<bool> g_stop{false};
extern "C" void OnSignal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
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

  std::list<std::unique_ptr<Session>> sessions;
  for (int id = 1;; ++id) {
    base::Result<std::unique_ptr<support::TcpStream>> stream = (*listener)->Accept();
    if (!stream) break;
    // Sessions that have ended are let go here, so a long run does not pile them up.
    std::erase_if(sessions, [](const std::unique_ptr<Session>& s) { return s->Ended(); });
    sessions.push_back(std::make_unique<Session>(std::move(*stream), *options, id));
  }
  done.store(true);
  watcher.join();
  sessions.clear();  // closes every connection and joins its threads
  Log("stopped");
  return 0;
}
