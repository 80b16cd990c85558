// The rewrite route's wait for a stalled model server: a client that hangs
// up ends it at once, and while many such calls wait the core's other routes
// answer as quickly as ever.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "chat_fixture.hpp"
#include "support/loopback.hpp"

namespace {

using chattest::ChatCore;
using chattest::json;
using namespace std::chrono;
using namespace std::chrono_literals;

// A raw client connection that hangs up when it goes out of scope.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = testsupport::connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("connect");
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void send(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send");
  }

 private:
  int fd_ = -1;
};

std::string rewrite_request(std::uint16_t port) {
  const std::string body = R"({"external_session_id":"c1","draft_prompt":"a long enough draft","provider_id":"claude"})";
  return "POST /context/for-chat-rewrite HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool until(const std::function<bool()>& cond, milliseconds limit) {
  for (auto end = steady_clock::now() + limit; steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (cond()) return true;
  }
  return cond();
}

struct Stalled {
  ChatCore chat;
  Stalled() {
    chat.turn("claude", "c1", std::string(80, 'x'));
    chat.ollama->set_mode("hang");
  }
  std::uint16_t port() { return chat.core->server.port(); }
  std::size_t in_progress() { return chat.core->server.server().requests_in_progress(); }
};

TEST(RewriteWaits, AClientThatHangsUpEndsTheWaitWithinASecond) {
  Stalled s;
  {
    Client client(s.port());
    client.send(rewrite_request(s.port()));
    ASSERT_TRUE(until([&] { return s.chat.ollama->stats()["embed_requests"].get<int>() >= 1; }, 5s));
    EXPECT_EQ(s.in_progress(), 1u);
  }
  const auto hung_up = steady_clock::now();
  ASSERT_TRUE(until([&] { return s.in_progress() == 0; }, 3s));
  EXPECT_LT(steady_clock::now() - hung_up, 1200ms);
}

// p99 of 200 sequential /health calls, in milliseconds.
double health_p99(ChatCore& chat) {
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto start = steady_clock::now();
    auto answer = chat.core->request("GET", "/health");
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    if (answer.status != 200) ADD_FAILURE() << "/health answered " << answer.status;
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() * 99 / 100];
}

TEST(RewriteWaits, OtherRoutesStayQuickWhileSixtyFourCallsWait) {
  Stalled s;
  const double idle = health_p99(s.chat);
  const int embeds_before = s.chat.ollama->stats()["embed_requests"].get<int>();
  std::vector<std::unique_ptr<Client>> waiting;
  const auto first_sent = steady_clock::now();
  for (int i = 0; i < 64; ++i) {
    waiting.push_back(std::make_unique<Client>(s.port()));
    waiting.back()->send(rewrite_request(s.port()));
  }
  ASSERT_TRUE(until([&] { return s.in_progress() == 64; }, 5s)) << s.in_progress();
  // Measure once every call waits on the model: before that, their short
  // database steps are still queued, and on a loaded machine a route behind
  // them waits its turn, which says nothing about the wait itself.
  ASSERT_TRUE(until([&] { return s.chat.ollama->stats()["embed_requests"].get<int>() >= embeds_before + 64; }, 20s));

  const double busy = health_p99(s.chat);
  std::cout << "/health p99: " << idle << " ms idle, " << busy << " ms with 64 rewrite calls waiting\n";
  // 20 ms; on a machine so loaded that /health alone takes longer, the
  // waiting calls must at least not slow it down further.
  EXPECT_LT(busy, std::max(20.0, 3 * idle));
  // Routes with a database connection are not starved either: a blocking
  // wait would hold the database pool's threads until the 10 s time-out.
  const auto start = steady_clock::now();
  EXPECT_EQ(s.chat.core->request("GET", "/context?project_id=p").status, 200);
  EXPECT_LT(steady_clock::now() - start, 2s);
  // The calls give up on the model after 10 s; on a machine so loaded that
  // getting here took longer, some have rightly ended by now.
  const auto waited = steady_clock::now() - first_sent;
  if (waited < 9s) {
    EXPECT_EQ(s.in_progress(), 64u) << "the calls still wait";
  } else {
    std::cout << "reached after " << duration<double>(waited).count()
              << " s, past the model wait: not judging whether the calls still wait\n";
  }

  waiting.clear();
  EXPECT_TRUE(until([&] { return s.in_progress() == 0; }, 2s)) << s.in_progress();
}

}  // namespace
