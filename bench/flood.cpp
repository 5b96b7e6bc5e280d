#include "bench/flood.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace bench {
namespace {

// Unique ids are "EPOCH.SEQ"; per cycle the sequence number moves on by this stride, which is
// larger than any sequence number of one recorded session.
constexpr std::uint64_t kSeqStride = 64;
constexpr std::string_view kGreeting = "Asterisk Call Manager/11.0.0\r\n";
constexpr std::string_view kEnd = "\r\n\r\n";
// How long the peer waits for the client at each step before it gives up.
constexpr int kWaitMillis = 60'000;

std::unexpected<base::Error> SystemError(const char* what) {
  return base::Fail(std::string(what) + ": " + std::generic_category().message(errno));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The event messages of a recorded session, each with its closing empty line. The greeting
// and the responses (login, logoff) are left out.
std::vector<std::string_view> EventsOf(std::string_view raw) {
  std::vector<std::string_view> events;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find(kEnd, pos);
    end = end == std::string_view::npos ? raw.size() : end + kEnd.size();
    std::string_view block = raw.substr(pos, end - pos);
    pos = end;
    if (block.starts_with("Event:")) events.push_back(block);
  }
  return events;
}

// True for a "DialEnd" that answered a call between two channels: the recorded sessions show
// exactly one such event per completed call.
bool IsAnsweredCall(std::string_view event) {
  if (!event.starts_with("Event: DialEnd\r\n")) return false;
  auto value = [&](std::string_view key) -> std::string_view {
    const std::string needle = "\r\n" + std::string(key) + ": ";
    const std::size_t at = event.find(needle);
    if (at == std::string_view::npos) return {};
    const std::size_t begin = at + needle.size();
    return event.substr(begin, event.find("\r\n", begin) - begin);
  };
  return value("DialStatus") == "ANSWER" && !value("Uniqueid").empty() &&
         !value("DestUniqueid").empty();
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads whole messages (up to their empty line) from the client.
class ActionReader {
 public:
  explicit ActionReader(int fd) : fd_(fd) {}

  // The next message's text, or an empty text at the end of the stream, on an error or when
  // the client stays silent for `wait_millis`.
  std::string Next(int wait_millis) {
    for (;;) {
      const std::size_t end = buf_.find(kEnd);
      if (end != std::string::npos) {
        std::string msg = buf_.substr(0, end + 2);
        buf_.erase(0, end + kEnd.size());
        return msg;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait_millis) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// The value of `key` in a message's text, the key matched without regard to letter case.
std::string ValueOf(std::string_view msg, std::string_view key) {
  std::size_t pos = 0;
  while (pos < msg.size()) {
    std::size_t eol = msg.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = msg.size();
    const std::string_view line = msg.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    if (colon != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) {
      same = same && (line[i] | 0x20) == (key[i] | 0x20);
    }
    if (!same) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

std::string Response(std::string_view status, std::string_view action_id, std::string_view extra) {
  std::string r = "Response: " + std::string(status) + "\r\n";
  if (!action_id.empty()) r += "ActionID: " + std::string(action_id) + "\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

}  // namespace

base::Result<std::string> ReadFixture(std::string_view name) {
  const std::string path = std::string(BELVORAN_FIXTURES) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Result<FloodPlan> FloodPlan::Load(Mix mix) {
  std::vector<std::string_view> names = {"call-busy.raw", "call-noanswer.raw"};
  if (mix == Mix::kAnswered) names.clear();
  if (mix != Mix::kUnanswered) {
    names.insert(names.begin(), "call-answered-callee-hangs-up.raw");
    if (mix == Mix::kAll) names.push_back("calls-overlapping.raw");
  }
  FloodPlan plan;
  std::string literal;
  for (std::string_view name : names) {
    base::Result<std::string> raw = ReadFixture(name);
    if (!raw) return std::unexpected(raw.error());
    for (std::string_view event : EventsOf(*raw)) {
      ++plan.events_per_cycle_;
      if (IsAnsweredCall(event)) ++plan.calls_per_cycle_;
      plan.bytes_per_cycle_ += event.size();
      // Split at every unique id: ten digits, a dot, then the sequence number.
      std::size_t i = 0;
      while (i < event.size()) {
        const bool id_here = i + 11 < event.size() && (i == 0 || !IsDigit(event[i - 1])) &&
                             event[i + 10] == '.' && IsDigit(event[i + 11]) && [&] {
                               for (std::size_t k = i; k < i + 10; ++k) {
                                 if (!IsDigit(event[k])) return false;
                               }
                               return true;
                             }();
        if (!id_here) {
          literal.push_back(event[i++]);
          continue;
        }
        literal.append(event.substr(i, 11));
        i += 11;
        std::uint64_t seq = 0;
        while (i < event.size() && IsDigit(event[i])) seq = seq * 10 + (event[i++] - '0');
        plan.pieces_.push_back(Piece{std::move(literal), true, seq});
        literal.clear();
      }
    }
  }
  if (!literal.empty()) plan.pieces_.push_back(Piece{std::move(literal), false, 0});
  if (plan.events_per_cycle_ == 0) return base::Fail("no events in the recorded sessions");
  return plan;
}

void FloodPlan::Render(std::uint64_t cycle, std::string& out) const {
  char digits[24];
  for (const Piece& p : pieces_) {
    out.append(p.text);
    if (!p.has_id) continue;
    const auto [end, ec] =
        std::to_chars(digits, digits + sizeof digits, cycle * kSeqStride + p.seq);
    out.append(digits, end);
  }
}

FloodPeer::FloodPeer(FloodPeer&& other) noexcept
    : listen_fd_(std::exchange(other.listen_fd_, -1)), port_(other.port_) {}

FloodPeer::~FloodPeer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

base::Result<FloodPeer> FloodPeer::Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket");
  FloodPeer peer(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return SystemError("bind");
  if (::listen(fd, 4) != 0) return SystemError("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return SystemError("getsockname");
  }
  peer.port_ = ntohs(addr.sin_port);
  return peer;
}

base::Result<FloodResult> FloodPeer::Serve(const FloodPlan& plan, const Options& options) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, kWaitMillis) <= 0) return base::Fail("no client connected");
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return SystemError("accept");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (!SendAll(fd, kGreeting)) return SystemError("send greeting");
  ActionReader reader(fd);
  std::string login = reader.Next(kWaitMillis);
  std::string action = ValueOf(login, "Action");
  for (char& ch : action) ch = static_cast<char>(ch | 0x20);
  if (action == "challenge") {
    // The challenge login: any key is accepted, so the challenge's value does not matter.
    if (!SendAll(fd,
                 Response("Success", ValueOf(login, "ActionID"), "Challenge: 1804289383\r\n"))) {
      return SystemError("send challenge");
    }
    login = reader.Next(kWaitMillis);
  }
  if (login.empty()) return base::Fail("no login from the client");
  if (!SendAll(fd, Response("Success", ValueOf(login, "ActionID"),
                            "Message: Authentication accepted\r\n"))) {
    return SystemError("send login response");
  }
  if (options.delay_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(options.delay_seconds));
  }

  FloodResult result;
  std::string buf;
  buf.reserve(2 * plan.BytesPerCycle() + 4096);
  const auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sent_events = 0;  // for the steady load's schedule
  for (std::size_t c = 0; c < options.cycles; ++c) {
    buf.clear();
    plan.Render(c, buf);
    if (options.events_per_second > 0) {
      // One write per event, each at its time in the schedule.
      std::string_view rest = buf;
      while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n\r\n");
        const std::size_t n = end == std::string_view::npos ? rest.size() : end + 4;
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(sent_events / options.events_per_second)));
        if (options.cycle_sent_ns && n == rest.size()) options.cycle_sent_ns->push_back(now_ns());
        if (!SendAll(fd, rest.substr(0, n))) return SystemError("send events");
        ++sent_events;
        rest.remove_prefix(n);
      }
    } else {
      if (options.cycle_sent_ns) options.cycle_sent_ns->push_back(now_ns());
      if (!SendAll(fd, buf)) return SystemError("send events");
      if (options.cycle_gap_seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.cycle_gap_seconds));
      }
    }
    result.events += plan.EventsPerCycle();
    result.calls += plan.CallsPerCycle();
    result.bytes += buf.size();
  }

  if (!options.hold) {
    // Finish the stream, then wait for the client to close its side, so the end of the
    // stream reaches it after every event (closing with unread input would reset it).
    ::shutdown(fd, SHUT_WR);
    while (!reader.Next(kWaitMillis).empty()) {
    }
    return result;
  }
  // Hold: a connected exchange that has gone quiet; answer pings until the client leaves.
  if (options.flood_received) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);
    int unacknowledged = 0;
    while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    options.flood_received(result);
  }
  for (;;) {
    const std::string action = reader.Next(-1);
    if (action.empty()) return result;
    const std::string id = ValueOf(action, "ActionID");
    std::string name = ValueOf(action, "Action");
    for (char& ch : name) ch = static_cast<char>(ch | 0x20);
    const std::string reply = name == "ping" ? Response("Success", id, "Ping: Pong\r\n")
                                             : Response("Error", id, "Message: Invalid\r\n");
    if (!SendAll(fd, reply)) return result;
  }
}

}  // namespace bench
