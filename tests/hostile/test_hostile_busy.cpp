// Servers busy with large bodies, each test with servers of its own (the
// shared ones of the rig are never stopped; the shared core serves as the
// core of a proxy stopped here): SIGTERM while a 32 MiB body of a
// million keys is being decoded ends a core and a proxy within their usual
// shutdown grace, and a proxy decoding twenty bodies of 60,000 keys at once
// still answers small requests beside them.
//
// Before bodies were decoded linearly and on the worker pool, such a SIGTERM
// took 17.3 s and a small request beside the bodies waited 30.5 s. The exit
// waits for a decoding under way (its job on the worker pool works on the
// request's frame), so the SIGTERM tests hold the decoding's length; that it
// runs off the serving loop is what the small requests beside the bodies
// hold (and, for one body, the rows' /health bound).
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/server/app.hpp"
#include "hostile/hostile_rig.hpp"
#include "core/api_server/core_server.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"

namespace hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The shutdown grace of each server as the commands leave it: the core waits
// this long for requests still being answered before its stop steps run, the
// proxy for requests and its background tasks.
const std::chrono::milliseconds kCoreGrace = core::api_server::CoreServerOptions{}.shutdown_grace;
const std::chrono::milliseconds kProxyGrace = proxy::server::AppOptions{}.shutdown_grace;
// What an exit may take beyond the grace: the stop steps that follow it and
// the end of the process, on a loaded machine.
constexpr std::chrono::milliseconds kExitMargin = 1500ms;

// Bytes of the socket from 127.0.0.1:`local_port` to 127.0.0.1:`remote_port`
// that have arrived and that its owner has not read yet (its rx_queue in
// /proc/net/tcp); -1 when there is no such socket.
long unread_bytes(std::uint16_t local_port, std::uint16_t remote_port) {
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", local_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", remote_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from != local || to != remote) continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    return std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

std::uint16_t local_port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Sends `request` on a new connection to `port` and returns the connection
// once the server has read every byte of it: the whole request was handed
// to the socket, the server's side acknowledged it all (our send queue is
// empty) and nothing of it waits unread on the server's socket. A server
// that only decodes a body once it is complete is decoding it then. Fails
// the test (returning -1) when that does not come within `timeout`.
int send_until_read(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int fd = testsupport::connect_loopback(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return -1;
  }
  std::size_t sent = 0;
  while (sent < request.size() && Clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) break;
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const std::uint16_t own_port = local_port_of(fd);
  for (;;) {
    int unacknowledged = -1;
    const bool acknowledged = ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    if (sent == request.size() && acknowledged && unread_bytes(port, own_port) == 0) return fd;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "the server did not read the request within " << timeout.count() << " ms (" << sent << " of "
                << request.size() << " bytes sent)";
  ::close(fd);
  return -1;
}

// Whether an answer (or the connection's end) is waiting on `fd` now.
bool answer_waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Everything still to come on `fd` until the peer closes (or `timeout`
// passes without data).
std::string read_rest(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct StopTiming {
  double sent_s = 0;   // sending the body until the server had read it
  double exit_s = 0;   // SIGTERM until the process had ended
  int exit_status = -1;
  int answer_status = 0;  // of the request being decoded at the SIGTERM
};

// Sends the million-key `request` to a server on `port`, and once the server
// has read it (and is decoding it) calls `terminate`, which sends SIGTERM and
// waits for the exit status; times both.
StopTiming stop_while_decoding(std::uint16_t port, const std::string& request,
                               const std::function<int()>& terminate) {
  StopTiming out;
  const auto start = Clock::now();
  const int fd = send_until_read(port, request, 60s);
  if (fd < 0) return out;
  out.sent_s = seconds_since(start);
  // Were the answer out already, the SIGTERM would not come during the
  // decoding, and the test would not test what it says.
  EXPECT_FALSE(answer_waiting(fd)) << "the server answered before the SIGTERM";
  const auto signalled = Clock::now();
  out.exit_status = terminate();
  out.exit_s = seconds_since(signalled);
  out.answer_status = testsupport::raw_status(read_rest(fd, 1000ms));
  ::close(fd);
  return out;
}

void print_stop(const char* server, const StopTiming& t, std::chrono::milliseconds grace) {
  std::printf("hostile | SIGTERM to the %s decoding a 1M-key body (read in %.3f s): ended after %.3f s "
              "(status %d; grace %.1f s, bound %.1f s), the request answered %d\n",
              server, t.sent_s, t.exit_s, t.exit_status, grace.count() / 1000.0,
              (grace + kExitMargin).count() / 1000.0, t.answer_status);
  std::fflush(stdout);
}

// A core stopped while it decodes the body of a million keys ends within its
// grace, after answering that request.
TEST(HostileBusy, CoreEndsWithinItsGraceWhenStoppedDuringADecode) {
  testsupport::ApiProcess core;
  const std::string request = post(core.port(), "/sessions", million_keys());
  const StopTiming t = stop_while_decoding(core.port(), request, [&] { return core.stop(SIGTERM, 60s); });
  print_stop("core", t, kCoreGrace);
  EXPECT_EQ(t.exit_status, 0);
  EXPECT_LT(t.exit_s, std::chrono::duration<double>(kCoreGrace + kExitMargin).count());
  EXPECT_EQ(t.answer_status, 422);
}

// The same for a proxy decoding a chat of a million keys (refused once
// decoded: its "messages" is no list).
TEST(HostileBusy, ProxyEndsWithinItsGraceWhenStoppedDuringADecode) {
  testsupport::ProxyProcess proxy(
      testsupport::harness_toml(Servers::instance().core().url(""), {{"openai", "http://127.0.0.1:9"}}));
  const std::string request = post(proxy.port(), "/v1/chat/completions", million_keys_chat());
  const StopTiming t = stop_while_decoding(proxy.port(), request, [&] { return proxy.stop(60s); });
  print_stop("proxy", t, kProxyGrace);
  EXPECT_EQ(t.exit_status, 0);
  EXPECT_LT(t.exit_s, std::chrono::duration<double>(kProxyGrace + kExitMargin).count());
  EXPECT_EQ(t.answer_status, 400);
}

// A connection kept open on which small requests are asked one after the
// other: it stays with the serving loop that accepted it, so it sees that
// loop held up, where a new connection would go to a loop that is free.
class KeptConnection {
 public:
  explicit KeptConnection(std::uint16_t port) : port_(port), fd_(testsupport::connect_loopback(port)) {}
  ~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // False once an answer did not come (the connection is closed then).
  bool alive() const { return fd_ >= 0; }

  // Asks GET /health (the proxy has no such route and answers its error
  // reply itself) and returns the milliseconds until the whole answer came;
  // `timeout` as milliseconds when it did not come in time, with `status` 0.
  double ask_health(std::chrono::milliseconds timeout, int& status) {
    status = 0;
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return static_cast<double>(timeout.count());
    std::string in;
    char buf[4096];
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = in.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto length_at = head.find("content-length:");
        if (length_at == std::string::npos) break;  // no length: the connection cannot go on
        const std::size_t length = std::stoul(head.substr(length_at + 15));
        if (in.size() >= head_end + 4 + length) {
          status = testsupport::raw_status(in);
          return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd_);
    fd_ = -1;
    return static_cast<double>(timeout.count());
  }

 private:
  std::uint16_t port_;
  int fd_;
};

// Twenty clients send chats of 60,000 keys over and over (each refused once
// decoded: its "messages" is no list), while small requests are timed beside
// them: chats of a fake provider on new connections one after the other, and
// the proxy's own error reply on connections opened before the load. The
// slowest of each comes within a second, and the error replies' median stays
// below a quarter of what one such body takes alone (sent, decoded and
// answered: 13 to 20 ms here), measured by the test first: a tenth of a
// millisecond when the loops are free, on a loaded machine too, where the
// mean grows with the tens of milliseconds some wait for a processor. A
// proxy that decoded such bodies on its serving threads would hold every
// request of a loop while it decodes: for seconds while decoding was
// quadratic (30.5 s before the fix), and still for much of a decode now that
// it is linear (a median of 16 to 70 ms among twenty clients).
constexpr int kBodyClients = 20;
constexpr std::size_t kBodyKeys = 60'000;
constexpr int kKeptConnections = 32;
constexpr auto kLoadTime = 3000ms;
constexpr double kSlowestMs = 1000;
constexpr double kErrorReplyMedianShare = 0.25;

TEST(HostileBusy, ProxyAnswersSmallRequestsBesideTwentyManyKeyBodies) {
  testsupport::FakeProvider provider;
  testsupport::FakeProvider core;
  core.script_one("/context/injection",
                  {{"body_json", {{"block_text", "PROJECT STATE\nhostile"}, {"block_hash", "feed02"},
                                  {"block_built_at", "2026-12-17T10:00:00Z"}, {"token_count", 5},
                                  {"expiry_hint_s", 3600}}}});
  core.script_one("/sessions", {{"body_json", {{"watcher_session_id", "w"}}}});
  core.script_one("/telemetry/session", {{"body_json", {{"ok", true}}}});
  provider.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
  testsupport::ProxyProcess proxy(testsupport::harness_toml(core.base_url(), {{"openai", provider.base_url()}}));

  const auto chat = [&] {
    common::net::ClientRequest req;
    req.method = "POST";
    req.url = proxy.url("/v1/chat/completions");
    req.headers.add("Content-Type", "application/json");
    req.headers.add("Authorization", "Bearer sk-hostile");
    req.body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]})";
    req.timeouts.connect = 60s;
    req.timeouts.read = 60s;
    const auto start = Clock::now();
    const int status = common::net::fetch_blocking(std::move(req)).status;
    return std::make_pair(status, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  };
  // One chat first: what the first one sets up is not the load's doing.
  ASSERT_EQ(chat().first, 200);
  // The kept connections, spread over the serving loops by the accepts.
  std::vector<std::unique_ptr<KeptConnection>> kept;
  for (int i = 0; i < kKeptConnections; ++i) {
    kept.push_back(std::make_unique<KeptConnection>(proxy.port()));
    int status = 0;
    kept.back()->ask_health(5000ms, status);
    ASSERT_EQ(status, 404) << "the proxy's answer to /health on a kept connection";
  }

  const std::string keys = many_keys(kBodyKeys);
  const std::string request =
      post(proxy.port(), "/v1/chat/completions", keys.substr(0, keys.size() - 1) + ",\"messages\":5}");
  // How long the proxy takes to take in one such body, decode it and
  // answer, with nothing else asked of it (the middle one of three).
  std::vector<double> decode_ms;
  for (int i = 0; i < 3; ++i) {
    const auto sent_at = Clock::now();
    const int status = testsupport::raw_status(testsupport::raw_exchange(proxy.port(), request, 60s));
    decode_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
    ASSERT_EQ(status, 400) << "a lone body";
  }
  const double decode = percentile(decode_ms, 0.5);
  std::atomic<bool> running{true};
  std::atomic<int> refused{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kBodyClients; ++i) {
    clients.emplace_back([&] {
      while (running) {
        const int status = testsupport::raw_status(testsupport::raw_exchange(proxy.port(), request, 60s));
        (status == 400 ? refused : other)++;
      }
    });
  }
  // The small requests start once every client has a body on its way.
  std::this_thread::sleep_for(200ms);
  const auto until = Clock::now() + kLoadTime;
  std::vector<double> reply_ms;
  int reply_not_404 = 0;
  std::thread replies([&] {
    for (std::size_t i = 0; Clock::now() < until; ++i) {
      KeptConnection& connection = *kept[i % kept.size()];
      if (!connection.alive()) continue;
      int status = 0;
      reply_ms.push_back(connection.ask_health(10000ms, status));
      if (status != 404) ++reply_not_404;
    }
  });
  std::vector<double> chat_ms;
  int chat_not_200 = 0;
  while (Clock::now() < until) {
    const auto [status, ms] = chat();
    if (status != 200) ++chat_not_200;
    chat_ms.push_back(ms);
    std::this_thread::sleep_for(5ms);
  }
  replies.join();
  running = false;
  for (auto& t : clients) t.join();
  ASSERT_FALSE(chat_ms.empty());
  ASSERT_FALSE(reply_ms.empty());
  const auto lost = std::count_if(kept.begin(), kept.end(), [](const auto& c) { return !c->alive(); });

  const double slowest_chat = *std::max_element(chat_ms.begin(), chat_ms.end());
  const double slowest_reply = *std::max_element(reply_ms.begin(), reply_ms.end());
  double reply_mean = 0;
  for (double ms : reply_ms) reply_mean += ms / static_cast<double>(reply_ms.size());
  const double reply_median = percentile(reply_ms, 0.5);
  std::printf("hostile | beside %d clients sending %zu-key chats (%zu B; %d refused, %d other): %zu chats, median "
              "%.1f ms, slowest %.1f ms; %zu error replies on %d kept connections, median %.1f ms, mean %.1f ms, "
              "p99 %.1f ms, slowest %.1f ms (bounds: slowest %.0f ms, median of the replies %.1f ms)\n",
              kBodyClients, kBodyKeys, request.size(), refused.load(), other.load(), chat_ms.size(),
              percentile(chat_ms, 0.5), slowest_chat, reply_ms.size(), kKeptConnections,
              reply_median, reply_mean, percentile(reply_ms, 0.99), slowest_reply, kSlowestMs,
              decode * kErrorReplyMedianShare);
  std::printf("hostile | one body decoded and answered alone in %.1f ms\n", decode);
  std::fflush(stdout);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(refused.load(), kBodyClients);
  EXPECT_EQ(chat_not_200, 0);
  EXPECT_EQ(reply_not_404, 0);
  EXPECT_EQ(lost, 0) << "kept connections whose answer did not come within 10 s";
  EXPECT_LT(slowest_chat, kSlowestMs);
  EXPECT_LT(slowest_reply, kSlowestMs);
  EXPECT_LT(reply_median, decode * kErrorReplyMedianShare)
      << "the error replies' median against a quarter of one body's " << decode << " ms";
}

}  // namespace
}  // namespace hostile
