// ami-sim: a small standalone Asterisk manager-interface (AMI) server for demos, manual tests
// and benchmarks. It greets, checks one login and secret, answers pings, and generates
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

#include "asterisk/message.hpp"
#include "base/line_scanner.hpp"
#include "base/tcp.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kGreeting = "Asterisk Call Manager/11.0.0\r\n";

struct Options {
  unsigned short port = 5038;
  std::string login = "belvoran";
  std::string secret;
  double interval = 5;  // seconds between the starts of two calls
  double talk = 3;      // seconds from answer to Unlink
  long calls = 0;       // calls per connection; 0 = no limit
  bool answer_pings = true;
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

// One AMI message in wire form, built line by line.
class Wire {
 public:
  Wire& Add(std::string_view key, std::string_view value) {
    text_.append(key).append(": ").append(value).append("\r\n");
    return *this;
  }
  std::string Done() { return text_ + "\r\n"; }

 private:
  std::string text_;
};

// One client connection: its reader (actions in, responses out) and, after the login, its
// event generator. Writes from both go through one lock, a message at a time.
class Session {
 public:
  Session(std::unique_ptr<base::TcpStream> stream, const Options& options, int id)
      : stream_(std::move(stream)), options_(options), id_(id), rng_(std::random_device{}()) {}

  ~Session() {
    Stop();
    if (generator_.joinable()) generator_.join();
  }

  // The reader; returns when the client or this side has closed the connection.
  void Run() {
    Log("connection " + std::to_string(id_) + " opened");
    if (Send(std::string(kGreeting))) Read();
    Stop();
    Log("connection " + std::to_string(id_) + " closed");
  }

  // Closes the connection; the reader and the generator end.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    (void)stream_->Close();
  }

 private:
  bool Send(const std::string& bytes) {
    std::lock_guard lock(write_mu_);
    return stream_->WriteBytes(bytes).has_value();
  }

  void Read() {
    base::LineScanner scanner(*stream_);
    for (;;) {
      base::Result<asterisk::MessagePtr> msg = asterisk::ParseMessage(scanner);
      if (!msg || !*msg) return;
      if ((*msg)->Type != "Action") continue;
      if (!Answer(**msg)) return;
    }
  }

  // Answers one action; false when the connection is to be closed.
  bool Answer(const asterisk::Message& action) {
    const std::string action_name = asterisk::Canonical(action.Value);
    const std::string_view id = action.Param("Actionid");
    Wire w;
    if (action_name == "Login") {
      if (action.Param("Username") == options_.login && action.Param("Secret") == options_.secret) {
        w.Add("Response", "Success");
        if (!id.empty()) w.Add("ActionID", id);
        if (!Send(w.Add("Message", "Authentication accepted").Done())) return false;
        Log("connection " + std::to_string(id_) + " logged in as " + options_.login);
        StartGenerator();
        return true;
      }
      w.Add("Response", "Error");
      if (!id.empty()) w.Add("ActionID", id);
      (void)Send(w.Add("Message", "Authentication failed").Done());
      Log("connection " + std::to_string(id_) + ": authentication failed");
      return false;  // as Asterisk does, the connection ends after a failed login
    }
    if (!logged_in_) {
      w.Add("Response", "Error");
      if (!id.empty()) w.Add("ActionID", id);
      return Send(w.Add("Message", "Permission denied").Done());
    }
    if (action_name == "Ping") {
      if (!options_.answer_pings) {
        Log("connection " + std::to_string(id_) + ": ping not answered");
        return true;
      }
      w.Add("Response", "Success");
      if (!id.empty()) w.Add("ActionID", id);
      const auto now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%.6f", now.count());
      return Send(w.Add("Ping", "Pong").Add("Timestamp", stamp).Done());
    }
    if (action_name == "Logoff") {
      w.Add("Response", "Goodbye");
      if (!id.empty()) w.Add("ActionID", id);
      (void)Send(w.Add("Message", "Thanks for all the fish.").Done());
      return false;
    }
    w.Add("Response", "Error");
    if (!id.empty()) w.Add("ActionID", id);
    return Send(w.Add("Message", "Invalid/unknown command").Done());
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
    auto newchannel = [](const std::string& chan, const std::string& num, const std::string& exten,
                         const std::string& uid) {
      return Wire()
          .Add("Event", "Newchannel")
          .Add("Privilege", "call,all")
          .Add("Channel", chan)
          .Add("ChannelState", "0")
          .Add("ChannelStateDesc", "Down")
          .Add("CallerIDNum", num)
          .Add("CallerIDName", "Extension " + num)
          .Add("Context", "from-internal")
          .Add("Exten", exten)
          .Add("Uniqueid", uid)
          .Done();
    };
    auto newstate = [](const std::string& chan, const std::string& num, const char* state,
                       const char* desc, const std::string& uid) {
      return Wire()
          .Add("Event", "Newstate")
          .Add("Privilege", "call,all")
          .Add("Channel", chan)
          .Add("ChannelState", state)
          .Add("ChannelStateDesc", desc)
          .Add("CallerIDNum", num)
          .Add("Uniqueid", uid)
          .Done();
    };
    auto hangup = [](const std::string& chan, const std::string& uid) {
      return Wire()
          .Add("Event", "Hangup")
          .Add("Privilege", "call,all")
          .Add("Channel", chan)
          .Add("Uniqueid", uid)
          .Add("Cause", "16")
          .Add("Cause-txt", "Normal Clearing")
          .Done();
    };
    const Clock::time_point answer = at + 1s;
    const Clock::time_point end = answer + Seconds(options_.talk);
    timeline.emplace(at, newchannel(chan1, ext, dest, uid1));
    timeline.emplace(at, newchannel(chan2, dest, "s", uid2));
    timeline.emplace(at, newstate(chan2, dest, "5", "Ringing", uid2));
    timeline.emplace(answer, newstate(chan2, dest, "6", "Up", uid2));
    timeline.emplace(answer, newstate(chan1, ext, "6", "Up", uid1));
    timeline.emplace(answer, Wire()
                                 .Add("Event", "Link")
                                 .Add("Privilege", "call,all")
                                 .Add("Channel1", chan1)
                                 .Add("Channel2", chan2)
                                 .Add("Uniqueid1", uid1)
                                 .Add("Uniqueid2", uid2)
                                 .Done());
    timeline.emplace(end, Wire()
                              .Add("Event", "Unlink")
                              .Add("Privilege", "call,all")
                              .Add("Channel1", chan1)
                              .Add("Channel2", chan2)
                              .Add("Uniqueid1", uid1)
                              .Add("Uniqueid2", uid2)
                              .Add("CallerID1", ext)
                              .Add("CallerID2", dest)
                              .Done());
    timeline.emplace(end, hangup(chan2, uid2));
    timeline.emplace(end, hangup(chan1, uid1));
    Log("connection " + std::to_string(id_) + ": call " + ext + " -> " + dest);
  }

  std::unique_ptr<base::TcpStream> stream_;
  const Options& options_;
  const int id_;
  std::mt19937 rng_;        // used by the generator only
  bool logged_in_ = false;  // used by the reader only
  std::mutex write_mu_;     // one message at a time on the socket
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;   // guarded by mu_
  std::thread generator_;  // joined by the destructor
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
  base::Result<std::unique_ptr<base::TcpListener>> listener =
      base::TcpListener::Listen("127.0.0.1", options->port);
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

  struct Running {
    std::unique_ptr<Session> session;
    std::thread reader;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  };
  std::list<Running> sessions;
  for (int id = 1;; ++id) {
    base::Result<std::unique_ptr<base::TcpStream>> stream = (*listener)->Accept();
    if (!stream) break;
    // Sessions that have ended are joined here, so a long run does not pile them up.
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (!it->finished->load()) {
        ++it;
        continue;
      }
      it->reader.join();
      it = sessions.erase(it);
    }
    Running& r = sessions.emplace_back();
    r.session = std::make_unique<Session>(std::move(*stream), *options, id);
    r.reader = std::thread([s = r.session.get(), finished = r.finished] {
      s->Run();
      finished->store(true);
    });
  }
  done.store(true);
  watcher.join();
  for (Running& r : sessions) {
    r.session->Stop();
    r.reader.join();
  }
  Log("stopped");
  return 0;
}
