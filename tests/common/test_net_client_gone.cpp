// The server's client-gone signal and the client's cancel: a client that
// hangs up while its handler waits on a silent peer is noticed at once, and
// an outgoing request tied to that signal closes its own connection.
#include <utility>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/net/http.hpp"
#include "support/loopback.hpp"

using namespace common::net;
using namespace std::chrono_literals;
using testsupport::raw_exchange;
using testsupport::ServerThread;

namespace {

using Clock = std::chrono::steady_clock;

// What a handler saw of its client while it waited.
struct Watch {
  std::atomic<bool> fired{false};
  std::atomic<long long> after_ms{-1};
};

// Waits up to `limit` for the signal, polling as a handler on the loop would
// between pieces of work.
Task<void> wait_for_hangup(ResponseWriter& w, Watch& watch, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  auto signal = w.client_gone_signal();
  while (!signal->fired() && Clock::now() - start < limit) co_await sleep_for(5ms);
  watch.fired = signal->fired();
  watch.after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool settle(const std::atomic<long long>& value, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = Clock::now() + timeout;
  while (value < 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return value >= 0;
}

TEST(ClientGone, HangUpWhileTheHandlerWaitsFiresTheSignal) {
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"no body", "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"body read first", "POST /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"},
      {"chunked body", "POST /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watch watch;
    ServerThread server([&](Request& req, ResponseWriter& w) -> Task<void> {
      co_await req.read_body(1024);
      co_await wait_for_hangup(w, watch, 5000ms);
      Response r;
      co_await w.send(std::move(r));
    });
    raw_exchange(server.port(), c.request, 100ms);  // sends, waits 100 ms, hangs up
    ASSERT_TRUE(settle(watch.after_ms));
    EXPECT_TRUE(watch.fired);
    EXPECT_LT(watch.after_ms, 1000);
  }
}

TEST(ClientGone, PipelinedRequestIsKeptNotTakenForAHangUp) {
  std::atomic<int> served{0};
  std::atomic<bool> fired_during_first{false};
  ServerThread server([&](Request& req, ResponseWriter& w) -> Task<void> {
    if (req.path == "/first") {
      co_await sleep_for(200ms);  // the second request arrives meanwhile
      fired_during_first = w.client_gone_signal()->fired();
    }
    ++served;
    Response r;
    r.body = req.path;
    co_await w.send(std::move(r));
  });
  const std::string two = "GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                          "GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string out = raw_exchange(server.port(), two, 2000ms);
  EXPECT_FALSE(fired_during_first);
  EXPECT_EQ(served, 2);
  EXPECT_NE(out.find("/first"), std::string::npos) << out;
  EXPECT_NE(out.find("/second"), std::string::npos) << out;
}

// Reads from `fd` until `marker` has arrived (or a read times out).
std::string read_until(int fd, std::string_view marker) {
  std::string got;
  char buffer[4096];
  while (got.find(marker) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A connection kept alive after its first answer: the hang-up during its
// second request is seen, and a signal a handler kept from the first
// request stays that request's (it neither fires with the second nor is
// given to it).
TEST(ClientGone, HangUpDuringTheSecondRequestOfAKeptAliveConnectionFiresItsSignal) {
  for (const bool first_kept : {false, true}) {
    SCOPED_TRACE(first_kept ? "first signal kept by its handler" : "first signal let go");
    Watch watch;
    std::atomic<bool> waiting{false};
    std::mutex lock;
    std::shared_ptr<CancelSignal> first, second;
    ServerThread server([&](Request& req, ResponseWriter& w) -> Task<void> {
      co_await req.read_body(1024);
      if (req.path == "/wait") {
        {
          std::lock_guard guard(lock);
          second = w.client_gone_signal();
        }
        waiting = true;
        co_await wait_for_hangup(w, watch, 5000ms);
      } else if (first_kept) {
        std::lock_guard guard(lock);
        first = w.client_gone_signal();
      }
      Response r;
      r.body = "answered " + req.path;
      co_await w.send(std::move(r));
    });
    const int fd = testsupport::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string quick = "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, quick.data(), quick.size(), MSG_NOSIGNAL), static_cast<ssize_t>(quick.size()));
    EXPECT_NE(read_until(fd, "answered /quick").find("answered /quick"), std::string::npos);
    const std::string wait = "POST /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello";
    ASSERT_EQ(::send(fd, wait.data(), wait.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wait.size()));
    const auto deadline = Clock::now() + 5000ms;
    while (!waiting && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(waiting);
    ::close(fd);
    ASSERT_TRUE(settle(watch.after_ms));
    EXPECT_TRUE(watch.fired);
    EXPECT_LT(watch.after_ms, 1000);
    std::lock_guard guard(lock);
    if (first_kept) {
      ASSERT_TRUE(first);
      EXPECT_FALSE(first->fired());
      EXPECT_NE(first, second);
    }
  }
}

// What a kept-alive connection does between two requests, after its hang-up
// watch saw the first through: the next request is read whether its head
// comes whole or in pieces, and the connection ends when its client
// half-closes, when it stays idle past the server's time-out and when its
// server goes.
TEST(ClientGone, AKeptAliveConnectionBetweenRequestsReadsTheNextOrEnds) {
  enum class Next { whole, in_pieces, half_close, idle, server_gone };
  struct Case {
    const char* name;
    Next next;
  };
  const std::vector<Case> cases = {
      {"the next head whole", Next::whole},
      {"the next head in pieces", Next::in_pieces},
      {"the client half-closes", Next::half_close},
      {"idle past the time-out", Next::idle},
      {"the server goes", Next::server_gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ServerThread> server;
    server.emplace(
        [](Request& req, ResponseWriter& w) -> Task<void> {
          co_await req.read_body(1024);
          Response r;
          r.body = "answered " + req.path;
          co_await w.send(std::move(r));
        },
        ServerOptions{.idle_timeout = std::chrono::seconds(1)});
    const int fd = testsupport::connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto send_text = [fd](std::string_view text) {
      return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    ASSERT_TRUE(send_text("POST /first HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"));
    ASSERT_NE(read_until(fd, "answered /first").find("answered /first"), std::string::npos);
    switch (c.next) {
      case Next::whole:
        ASSERT_TRUE(send_text("GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_NE(read_until(fd, "answered /second").find("answered /second"), std::string::npos);
        break;
      case Next::in_pieces:
        // The pause lets the first piece arrive alone (were both to come
        // at once, the head would just be read whole).
        ASSERT_TRUE(send_text("GET /second HTTP/1.1\r\nHo"));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(send_text("st: 127.0.0.1\r\n\r\n"));
        EXPECT_NE(read_until(fd, "answered /second").find("answered /second"), std::string::npos);
        break;
      case Next::half_close:
        ::shutdown(fd, SHUT_WR);
        break;
      case Next::idle:
        break;
      case Next::server_gone:
        server.reset();
        break;
    }
    if (c.next == Next::whole || c.next == Next::in_pieces) ::shutdown(fd, SHUT_WR);
    // The server closes its side: the read ends rather than times out.
    char byte;
    errno = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << "recv " << n << " errno " << errno;
    ::close(fd);
  }
}

TEST(ClientGone, NeverFiresForAClientThatWaitsForItsAnswer) {
  std::atomic<bool> fired{true};
  ServerThread server([&](Request&, ResponseWriter& w) -> Task<void> {
    co_await sleep_for(300ms);
    fired = w.client_gone_signal()->fired();
    Response r;
    co_await w.send(std::move(r));
  });
  std::string out = raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3000ms);
  EXPECT_EQ(testsupport::raw_status(out), 200);
  EXPECT_FALSE(fired);
}

// A front server relays to a silent upstream with its client's signal as the
// request's cancel: when the client hangs up, the upstream sees its own
// client (the front) go away.
TEST(ClientGone, CancelClosesTheUpstreamConnectionBeforeAndAfterItsHead) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "after the head" : "before the head");
    Watch upstream_watch;
    ServerThread upstream([&](Request&, ResponseWriter& w) -> Task<void> {
      if (streamed) co_await w.begin_stream(200, {});
      co_await wait_for_hangup(w, upstream_watch, 10000ms);
    });
    std::atomic<int> front_error{0};  // 1: Cancelled
    std::unique_ptr<HttpClient> client;
    ServerThread front([&](Request&, ResponseWriter& w) -> Task<void> {
      ClientRequest req;
      req.url = upstream.url("/");
      req.cancel = w.client_gone_signal();
      try {
        if (streamed) {
          auto stream = co_await client->open(std::move(req));
          while (co_await stream->read_some()) {
          }
        } else {
          co_await client->request(std::move(req));
        }
      } catch (const HttpClientError& e) {
        front_error = e.kind() == "Cancelled" ? 1 : 2;
      }
    });
    client = std::make_unique<HttpClient>(front.server().executor());
    const auto start = Clock::now();
    raw_exchange(front.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 150ms);
    ASSERT_TRUE(settle(upstream_watch.after_ms, 5000ms));
    EXPECT_TRUE(upstream_watch.fired);
    EXPECT_LT(Clock::now() - start, 1000ms);
    for (int i = 0; i < 200 && front_error == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(front_error, 1);
  }
}

TEST(ClientGone, AlreadyFiredSignalCancelsBeforeSending) {
  std::atomic<int> hits{0};
  ServerThread server([&](Request&, ResponseWriter& w) -> Task<void> {
    ++hits;
    Response r;
    co_await w.send(std::move(r));
  });
  auto signal = std::make_shared<CancelSignal>();
  signal->fire();
  ClientRequest req;
  req.url = server.url("/");
  req.cancel = signal;
  try {
    fetch_blocking(std::move(req));
    ADD_FAILURE() << "no error";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), "Cancelled");
  }
  EXPECT_EQ(hits, 0);
}

TEST(CancelSignal, ObserversRunOnceAndLateOnesAtOnce) {
  CancelSignal signal;
  int a = 0, b = 0, late = 0;
  signal.on_fire([&] { ++a; });
  auto token = signal.on_fire([&] { ++b; });
  signal.forget(token);
  signal.fire();
  signal.fire();
  EXPECT_EQ(signal.on_fire([&] { ++late; }), 0u);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(signal.fired());
}

}  // namespace
