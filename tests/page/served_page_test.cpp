// The configuration page served by the real service: a page asked for during an attempt, a
// submit that reconnects, and requests the page refuses, each against a scripted exchange.
#include "support/served_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "page/site.hpp"
#include "service/server.hpp"
#include "settings/config.hpp"
#include "support/capturing_console.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/page_request.hpp"
#include "support/tcp.hpp"
#include "support/temp_dir.hpp"
#include "web/http.hpp"

#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace service {
namespace {

using namespace std::chrono_literals;
using settings::Config;
using settings::LoadConfig;
using support::FormEncode;
using support::kFormType;
using support::PageRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using web::HttpRequest;
using web::HttpResponse;

class ServedPageTest : public ::testing::Test {
 protected:
  // Starts the service with a settings file that points at `exchange_address`, and its page.
  void Start(const std::string& exchange_address) {
    const Config initial{.login = "admin",
                         .password = "secret",
                         .address = exchange_address,
                         .calls_folder = dir_.Path().string()};
    EXPECT_TRUE(initial.Save((dir_ / "belvoran.json").string(), console_).has_value());
    ServerOptions options;
    options.config_file = (dir_ / "belvoran.json").string();
    options.calls_folder = dir_.Path().string();
    options.console = &console_;
    options.dial_timeout = 5s;
    options.login_timeout = 30s;  // the scripted exchange answers when the test says so
    options.dial_retry = 1h;      // no retry interferes with a test
    options.login_retry = 1h;
    const base::MaybeError error = support::StartServed(options, server_, site_);
    EXPECT_FALSE(error.has_value()) << error->Text();
  }

  HttpRequest Get(std::string target = "/") {
    return PageRequest("GET", std::move(target), {}, {}, {{"host", site_->Address()}});
  }

  // The form token, read from the page as a browser has it.
  std::string Token() {
    const std::string page = site_->Serve(Get()).body;
    std::smatch match;
    if (!std::regex_search(page, match, std::regex("name=\"token\" value=\"([0-9a-f]+)\""))) {
      ADD_FAILURE() << "no token in the page: " << page;
      return {};
    }
    return match[1];
  }

  support::TempDir dir_;
  support::CapturingConsole console_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<page::Site> site_;  // destroyed first: its requests call into the server
};

TEST_F(ServedPageTest, PageRequestedDuringAnAttemptShowsItsOutcome) {
  support::FakeExchange exchange;
  Start(exchange.Address());
  ASSERT_TRUE(exchange.Accept());
  auto login = exchange.ReceiveLogin();
  ASSERT_TRUE(login) << login.error().Text();  // the first attempt now waits for its answer
  const std::string login_id((*login)->Param("Actionid"));

  HttpResponse page;
  std::jthread second_tab([&] { page = site_->Serve(Get()); });
  ASSERT_TRUE(exchange.SendResponse("Error", login_id, {{"Message", "Authentication failed"}}));
  second_tab.join();
  // The refusal in plain words, with what to do.
  EXPECT_THAT(page.body, HasSubstr("<b>Error:</b> The exchange refused the login. Check the login "
                                   "and the password"));
}

// The names of the process's threads, as the system lists them (Linux only).
std::vector<std::string> ProcessThreads() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name = support::ReadAll(task.path() / "comm");
    if (name.ends_with('\n')) name.pop_back();
    names.push_back(name);
  }
  return names;
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += "[" + name + "] ";
  return text;
}

// Ten page requests wait for an attempt (the exchange took the connection and says nothing):
// the whole process runs on a few threads all the same. The requests beyond the page's
// handler threads wait their turn, and each one is answered once the attempt has ended.
TEST_F(ServedPageTest, TenRequestsWaitingForAnAttemptRunOnAtMostEightThreads) {
#ifndef __linux__
  GTEST_SKIP() << "the threads are counted in /proc/self/task";
#else
  constexpr std::size_t kMostThreads = 8;
  constexpr int kRequests = 10;
  // A bare listener, with no thread of its own: the system takes the service's connection,
  // and the attempt waits for the exchange's greeting.
  auto listener = support::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().Text();
  Start((*listener)->Address());  // the first attempt has begun
  auto exchange = (*listener)->Accept();
  ASSERT_TRUE(exchange) << exchange.error().Text();

  // The tabs' sockets are plain blocking ones: a client here must add no thread to the count.
  const std::string page = site_->Address();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(page.substr(page.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> tabs;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{tabs};
  for (int i = 0; i < kRequests; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    tabs.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /?tab=" + std::to_string(i) + " HTTP/1.1\r\nHost: " + page +
                                "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  // Every handler thread holds a request waiting for the attempt; the others wait in turn.
  const auto handlers = [] {
    const std::vector<std::string> names = ProcessThreads();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "page handler"));
  };
  ASSERT_TRUE(support::Eventually([&] { return handlers() == web::HttpLimits{}.handler_threads; }))
      << Listed(ProcessThreads());
  EXPECT_LE(ProcessThreads().size(), kMostThreads) << Listed(ProcessThreads());

  // The exchange hangs up: the attempt ends, and every tab gets its page with the error.
  ASSERT_TRUE((*exchange)->Close());
  for (const int tab : tabs) {
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(tab, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(answer, HasSubstr("<b>Error:</b> "));
    EXPECT_LE(ProcessThreads().size(), kMostThreads) << Listed(ProcessThreads());
  }
  EXPECT_EQ(console_.Count("Attempting Connection"), 1);
#endif
}

TEST_F(ServedPageTest, SubmitReconnectsAndTheAnswerShowsTheAttempt) {
  support::AutoExchange exchange;  // admin / secret
  Start("127.0.0.1:1");
  ASSERT_TRUE(console_.WaitFor("Error:", 10s));
  const std::string ip = "127.0.0.1";
  const std::string port = exchange.Address().substr(exchange.Address().rfind(':') + 1);
  const std::string token = Token();
  auto submit = [&](const std::string& password) {
    return site_->Serve(PageRequest(
        "POST", "/",
        "ip=" + ip + "&port=" + port + "&login=admin&password=" + password +
            "&callsFolder=" + FormEncode(dir_.Path().string()) + "&submit=Submit&token=" + token,
        kFormType, {{"host", site_->Address()}, {"origin", "http://" + site_->Address()}}));
  };

  HttpResponse refused = submit("wrong");
  EXPECT_THAT(refused.body, HasSubstr("<b>Error:</b> ")) << console_.Text();
  EXPECT_TRUE(exchange.WaitFor([](const auto& s) { return s.failed_logins == 1; }));

  // The field left empty keeps the stored (wrong) password: still refused.
  HttpResponse kept = submit("");
  EXPECT_THAT(kept.body, HasSubstr("<b>Error:</b> ")) << console_.Text();
  EXPECT_TRUE(exchange.WaitFor([](const auto& s) { return s.failed_logins == 2; }));

  HttpResponse accepted = submit("secret");
  EXPECT_THAT(accepted.body, Not(HasSubstr("Error:"))) << console_.Text();
  EXPECT_EQ(exchange.Stats().logins, 1);
  Config saved = LoadConfig((dir_ / "belvoran.json").string(), "unused").config;
  EXPECT_EQ(saved.address, ip + ":" + port);
  EXPECT_EQ(saved.password, "secret");
  EXPECT_FALSE(saved.log_messages);
}

TEST_F(ServedPageTest, RefusedRequestsChangeNothing) {
  support::AutoExchange exchange;
  Start(exchange.Address());
  ASSERT_TRUE(exchange.WaitLoggedIn(10s));
  const std::string before = support::ReadAll(dir_ / "belvoran.json");
  const std::string own = site_->Address();
  const std::string token = Token();
  struct Refused {
    HttpRequest request;
    int status;
  };
  const Refused refused[] = {
      {PageRequest("GET", "/?submit=1&ip=evil", {}, {}, {{"host", "attacker.example:80"}}), 403},
      {PageRequest("POST", "/", "ip=evil&submit=1&token=" + token, kFormType,
                   {{"host", own}, {"origin", "http://attacker.example"}}),
       403},
      // A bare GET with a submit once wiped the settings and dropped the connection.
      {PageRequest("GET", "/?submit=Submit", {}, {}, {{"host", own}}), 200},
      {PageRequest("POST", "/", "ip=evil&port=1&login=&password=&callsFolder=&submit=Submit",
                   kFormType, {{"host", own}, {"referer", "http://attacker.example/"}}),
       403},
      {PageRequest("POST", "/", "ip=evil&submit=Submit&token=" + token, kFormType, {{"host", own}}),
       400},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(site_->Serve(r.request).status, r.status) << r.request.target;
  }
  EXPECT_EQ(server_->Config().address, exchange.Address());
  EXPECT_EQ(support::ReadAll(dir_ / "belvoran.json"), before);
  EXPECT_EQ(exchange.Stats().connections, 1);
  EXPECT_EQ(console_.Count("Attempting Connection"), 1);
}

}  // namespace
}  // namespace service
