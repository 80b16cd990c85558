// A server of two loops that runs out of descriptors on one of them: the
// idle connections that make room are those of every loop, not only of the
// loop whose accept failed. Which loop serves a connection is steered by
// holding the other one's thread; the shortage is this process's own
// open-file limit, lowered to the descriptors it holds.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/net/http.hpp"
#include "support/loopback.hpp"

namespace {

using namespace common::net;
using namespace std::chrono_literals;

// Holds one loop's thread from the moment the constructor returns until
// release(): nothing of that loop runs meanwhile, and everything it had
// queued before has run.
class HeldLoop {
 public:
  explicit HeldLoop(boost::asio::any_io_executor loop) {
    std::promise<void> holding;
    auto held = holding.get_future();
    boost::asio::post(loop, [&holding, until = released_.get_future().share()] {
      holding.set_value();
      until.wait();
    });
    held.wait();
  }
  ~HeldLoop() { release(); }
  HeldLoop(const HeldLoop&) = delete;
  HeldLoop& operator=(const HeldLoop&) = delete;
  void release() {
    if (!done_) released_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// Everything the loop had queued has run.
void drain(boost::asio::any_io_executor loop) { HeldLoop(std::move(loop)).release(); }

// Sends one request on `fd` and returns the body of its answer ("" when
// none comes within `wait`).
std::string ask(int fd, std::chrono::milliseconds wait = 10s) {
  const std::string request = "GET /loop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (got.find("\r\n\r\n") == std::string::npos || testsupport::raw_body(got).size() < 1) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
  return testsupport::raw_body(got);
}

// How many of `fds` the server has closed (end of stream or reset) within
// `wait` from now.
std::size_t closed_by_server(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  std::size_t closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int fd : fds) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, static_cast<int>(std::max(left.count(), 0L))) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0)
      ++closed;
  }
  return closed;
}

// The lowest descriptor number free now: with the soft limit there, the
// next descriptor the process opens fails with EMFILE.
rlim_t lowest_free_descriptor() {
  const int probe = ::fcntl(0, F_DUPFD, 0);
  ::close(probe);
  return static_cast<rlim_t>(probe);
}

class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftLimit() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(DescriptorPressure, IdleConnectionsOfEveryLoopMakeRoomWhicheverLoopRunsOut) {
  for (const std::size_t pressed : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("the accept fails on loop " + std::to_string(pressed));
    const std::size_t other = 1 - pressed;
    HttpServer* serving = nullptr;
    testsupport::ServerThread server(
        [&](Request&, ResponseWriter& w) -> Task<void> {
          // Which loop this runs on.
          std::string loop = "?";
          for (std::size_t i = 0; i < 2; ++i)
            if (this_thread_server_loop() == serving->loop_executor(i)) loop = std::to_string(i);
          Response r;
          r.status = 200;
          r.body = loop;
          co_await w.send(std::move(r));
        },
        ServerOptions{.threads = 2});
    serving = &server.server();

    // Idle connections on each loop: the other loop's first, while the
    // pressed one is held, then the pressed loop's.
    std::vector<int> idle_on[2];
    auto open_idle = [&](std::size_t loop) {
      for (int k = 0; k < 3; ++k) {
        const int fd = testsupport::connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        idle_on[loop].push_back(fd);
        ASSERT_EQ(ask(fd), std::to_string(loop));
      }
    };
    {
      HeldLoop hold(serving->loop_executor(pressed));
      open_idle(other);
    }
    HeldLoop hold_other(serving->loop_executor(other));
    open_idle(pressed);
    drain(serving->loop_executor(pressed));

    // A new client while no descriptor is left: only the pressed loop runs,
    // so it is the one whose accept fails.
    const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fresh, 0);
    {
      SoftLimit none_left(lowest_free_descriptor());
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(server.port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fresh, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      EXPECT_EQ(ask(fresh), std::to_string(pressed)) << "the new client was not served";
    }
    hold_other.release();
    EXPECT_EQ(closed_by_server(idle_on[pressed], 10s), 3u) << "idle connections of the loop that ran out";
    EXPECT_EQ(closed_by_server(idle_on[other], 10s), 3u) << "idle connections of the other loop";
    ::close(fresh);
    for (const auto& fds : idle_on)
      for (int fd : fds) ::close(fd);
  }
}

}  // namespace
