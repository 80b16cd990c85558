// 32 MiB JSON bodies of small values against the real executable: they are
// decoded off the server's threads (another client keeps being answered at
// once), only as many are handled at a time as the large-body budget allows,
// and their memory goes back to the system afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <fstream>
#include <iostream>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "proxy/roads/road_fixture.hpp"
#include "proxy/server/body_reader.hpp"
#include "support/sanitizers.hpp"

using roadtest::Road;
using namespace std::chrono_literals;

namespace {

// `head` (an object's text without its closing brace) with "x":[0,0,...]
// added, just under 32 MiB in all.
std::string small_values_body(std::string head = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}])",
                              std::size_t target = (32u << 20) - 16) {
  std::string body = std::move(head) + R"(,"x":[0)";
  body.reserve(target + 2);
  while (body.size() + 2 < target) body += ",0";
  return body + "]}";
}

std::string post(std::uint16_t port, const std::string& body, const std::string& target = "/v1/chat/completions") {
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Authorization: Bearer sk-client\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  return testsupport::raw_exchange(port, request, 60s);
}

// The resident size once the previous request's memory has gone back (the
// server drops a request after its answer is out): once three
// readings 50 ms apart agree within 1 MiB (or after 5 s).
long settled_rss_kib(const testsupport::ProxyProcess& proxy) {
  long last = proxy.rss_kib();
  int stable = 0;
  for (int i = 0; i < 100 && stable < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    const long now = proxy.rss_kib();
    stable = std::abs(now - last) < 1024 ? stable + 1 : 0;
    last = now;
  }
  return last;
}

// Polls GET / while `busy` holds; returns the slowest answer.
std::chrono::milliseconds slowest_liveness(std::uint16_t port, const std::atomic<bool>& busy) {
  std::chrono::milliseconds slowest{0};
  while (busy) {
    const auto started = std::chrono::steady_clock::now();
    testsupport::raw_exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10s);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started));
    std::this_thread::sleep_for(5ms);
  }
  return slowest;
}

// The goal: a body's peak at most 8 times its size above the resident size
// before it came. The measured peak is about 5 times, 6 for a chat stream
// (the body as read, its decoded form and the road's copies of it, the
// forwarded text); the rest is
// room for what the measure also catches, such as a worker thread's first
// allocation arena (up to 64 MiB reserved, a few MiB touched) and the
// allocator's per-thread caches.
constexpr long kGoalKib = 8 * 32 * 1024;

TEST(LargeBodies, DecodedOffTheServerThreadsWithinABudgetAndGivenBack) {
  Road road({"openai", "anthropic", "ollama", "gemini"});
  for (const char* path : {"/v1/chat/completions", "/v1/responses", "/v1/messages", "/api/chat",
                           "/v1beta/models/gemini-2.0-flash:generateContent"})
    road.fake.script_one(path, {{"body", "{}"}, {"headers", {{"Content-Type", "application/json"}}}});
  const std::string body = small_values_body();
  const long base = road.proxy.rss_kib();

  // One body, another client meanwhile.
  std::atomic<bool> busy{true};
  auto other = std::async(std::launch::async, [&] { return slowest_liveness(road.proxy.port(), busy); });
  const std::string raw = post(road.proxy.port(), body);
  busy = false;
  const auto slowest = other.get();
  EXPECT_EQ(testsupport::raw_status(raw), 200) << raw.substr(0, 300);
  const long one_peak = road.proxy.peak_rss_kib() - base;
  std::cout << "one 32 MiB body: peak " << one_peak / 1024 << " MiB above the start ("
            << one_peak / 1024.0 / 32 << " times the body), slowest other answer " << slowest.count() << " ms\n";
  EXPECT_LT(slowest, 250ms);
  if (testsupport::kResidentSetBoundsHold) { EXPECT_LT(one_peak, kGoalKib); }

  // Three at once: at most two are held together; the third waits its
  // turn before its body is read (or, after waiting too long, gets 503 with
  // the usual error).
  std::vector<std::future<std::string>> three;
  for (int i = 0; i < 3; ++i) three.push_back(std::async(std::launch::async, [&] { return post(road.proxy.port(), body); }));
  int served = 0;
  for (auto& f : three) {
    const std::string answer = f.get();
    const int status = testsupport::raw_status(answer);
    EXPECT_TRUE(status == 200 || status == 503) << answer.substr(0, 300);
    served += status == 200;
  }
  EXPECT_GE(served, 2);
  const long three_peak = road.proxy.peak_rss_kib() - base;
  std::cout << "three at once: peak " << three_peak / 1024 << " MiB, " << served << " served\n";
  if (testsupport::kResidentSetBoundsHold) { EXPECT_LT(three_peak, 5 * one_peak / 2); }

  // The same goal on every road. Each body is measured from its own start:
  // the peak is reset first (writing 5 to clear_refs restarts VmHWM).
  struct RoadCase {
    const char* target;
    std::string head;
  };
  const std::vector<RoadCase> roads = {
      {"/v1/chat/completions", R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}])"},
      {"/v1/responses", R"({"model":"gpt-4o","input":"hi")"},
      {"/v1/messages", R"({"model":"claude-sonnet-4","max_tokens":5,"messages":[{"role":"user","content":"hi"}])"},
      {"/api/chat", R"({"model":"llama3","stream":false,"messages":[{"role":"user","content":"hi"}])"},
      {"/v1beta/models/gemini-2.0-flash:generateContent", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}])"},
  };
  for (const auto& [target, head] : roads) {
    const std::string road_body = small_values_body(head);
    const long start = settled_rss_kib(road.proxy);
    std::ofstream("/proc/" + std::to_string(road.proxy.pid()) + "/clear_refs") << "5";
    const std::string answer = post(road.proxy.port(), road_body, target);
    EXPECT_EQ(testsupport::raw_status(answer), 200) << target << ": " << answer.substr(0, 300);
    const long peak = road.proxy.peak_rss_kib() - start;
    std::cout << target << ": peak " << peak / 1024 << " MiB (" << peak / 1024.0 / 32 << " times the body)\n";
    if (testsupport::kResidentSetBoundsHold) { EXPECT_LT(peak, kGoalKib) << target; }
  }

  // And the memory goes back.
  const long after = road.proxy.rss_kib() - base;
  std::cout << "resident afterwards: " << after / 1024 << " MiB above the start\n";
  if (testsupport::kResidentSetBoundsHold) { EXPECT_LT(after, 128 * 1024); }
}

}  // namespace

// Sends all of `bytes` on `fd`, as a client that reads its answer only once
// its request is out; false when the connection failed first.
bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A large body that does not get its turn in time is refused before it is
// read, and a client that sends its whole request before reading gets the
// refusal, not a reset.
TEST(LargeBodies, ABodyThatWaitsPastItsTurnIsRefusedUnreadWithAReason) {
  Road road({"openai"});
  // The provider holds the two first requests until they are given up.
  road.fake.script_one("/v1/chat/completions", {{"hang", "before_head"}});
  const std::string body = small_values_body();
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Authorization: Bearer sk-client\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Each send ends only once the proxy has read most of the body, which it
  // does only while the body holds its share of the budget.
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(testsupport::connect_loopback(road.proxy.port()));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(send_all(held.back(), request));
  }

  const int third = testsupport::connect_loopback(road.proxy.port());
  ASSERT_GE(third, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(send_all(third, request));
  const std::string refused = read_to_end(third);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::close(third);
  for (int fd : held) ::close(fd);
  EXPECT_EQ(testsupport::raw_status(refused), 503) << refused.substr(0, 300);
  EXPECT_NE(refused.find("Too many large request bodies at once; retry shortly"), std::string::npos)
      << refused.substr(0, 300);
  EXPECT_GE(waited, proxy::server::LARGE_BODY_WAIT - 100ms);

  // Once they are given up, a large body is served again.
  road.fake.script_one("/v1/chat/completions", {{"body", "{}"}, {"headers", {{"Content-Type", "application/json"}}}});
  EXPECT_EQ(testsupport::raw_status(post(road.proxy.port(), body)), 200);
}

namespace {

constexpr const char* kChatHead = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                  "Authorization: Bearer sk-client\r\nContent-Type: application/json\r\n";

// `body` sent without a length, in chunks of 64 KiB, then the answer read
// to its end (what arrived before a reset, if one came).
std::string post_chunked(std::uint16_t port, const std::string& body) {
  const int fd = testsupport::connect_loopback(port);
  if (fd < 0) return {};
  std::string head = std::string(kChatHead) + "Transfer-Encoding: chunked\r\n\r\n";
  bool sent = send_all(fd, head);
  for (std::size_t at = 0; sent && at < body.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    sent = send_all(fd, size + body.substr(at, n) + "\r\n");
  }
  if (sent) send_all(fd, "0\r\n\r\n");
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

}  // namespace

// Bodies without a length take their share of the large-body budget as
// they grow, not once they are read whole: many clients sending 31 MiB
// chunked at once hold the proxy's memory to about what bodies with
// lengths do. Those that find no room are refused with the usual 503 and
// read it; at least two are served.
TEST(LargeBodies, ChunkedBodiesTakeTheirShareAsTheyGrow) {
  Road road({"openai"});
  road.fake.script_one("/v1/chat/completions", {{"body", "{}"}, {"headers", {{"Content-Type", "application/json"}}}});
  const std::string body =
      small_values_body(R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}])", 31u << 20);
  constexpr int kClients = 24;
  const long base = settled_rss_kib(road.proxy);
  std::ofstream("/proc/" + std::to_string(road.proxy.pid()) + "/clear_refs") << "5";
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::async(std::launch::async, [&] { return post_chunked(road.proxy.port(), body); }));
  int served = 0, refused = 0;
  for (auto& f : clients) {
    const std::string answer = f.get();
    const int status = testsupport::raw_status(answer);
    EXPECT_TRUE(status == 200 || status == 503) << answer.substr(0, 300);
    if (status == 503) {
      EXPECT_NE(answer.find("Too many large request bodies at once; retry shortly"), std::string::npos) << answer;
    }
    served += status == 200;
    refused += status == 503;
  }
  const long peak = road.proxy.peak_rss_kib() - base;
  std::cout << kClients << " chunked 31 MiB bodies at once: peak " << peak / 1024 << " MiB above the start, "
            << served << " served, " << refused << " refused\n";
  EXPECT_GE(served, 2);
  // Two bodies at a time as they are decoded and relayed (about 5 times
  // their size each), and the first MiB of each before it is counted.
  if (testsupport::kResidentSetBoundsHold) { EXPECT_LT(peak, 2 * kGoalKib); }
  // Served again once they are done.
  EXPECT_EQ(testsupport::raw_status(post_chunked(road.proxy.port(), body)), 200);
}

// A share is charged for bytes that arrive, not for a length announced:
// two clients that announce 32 MiB each (the whole budget) and then
// trickle hold it only while their bytes keep the pace that would bring
// their whole body in time. Another client's 2 MiB conversation is then
// served, well before a refused body's wait would end.
TEST(LargeBodies, AnnouncedBodiesThatTrickleDoNotHoldTheBudget) {
  Road road({"openai"});
  road.fake.script_one("/v1/chat/completions", {{"body", "{}"}, {"headers", {{"Content-Type", "application/json"}}}});
  std::vector<int> tricklers;
  for (int i = 0; i < 2; ++i) {
    const int fd = testsupport::connect_loopback(road.proxy.port());
    ASSERT_GE(fd, 0);
    // The proxy asks for the body (100 Continue) once the body has its share.
    ASSERT_TRUE(send_all(fd, std::string(kChatHead) + "Expect: 100-continue\r\nContent-Length: " +
                                 std::to_string(proxy::server::MAX_BODY_BYTES) + "\r\n\r\n"));
    std::string got;
    char buf[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue")) << got;
    ASSERT_TRUE(send_all(fd, R"({"model":"gpt-4o","messages":[{"role":"user","content":")" + std::string(100 << 10, 'a')));
    tricklers.push_back(fd);
  }
  const std::string conversation =
      R"({"model":"gpt-4o","messages":[{"role":"user","content":")" + std::string(2u << 20, 'q') + R"("}]})";
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = post(road.proxy.port(), conversation);
  const auto waited = std::chrono::steady_clock::now() - started;
  for (int fd : tricklers) ::close(fd);
  std::cout << "a 2 MiB conversation beside two trickling 32 MiB announcements: "
            << testsupport::raw_status(answer) << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
  EXPECT_EQ(testsupport::raw_status(answer), 200) << answer.substr(0, 300);
  EXPECT_LT(waited, proxy::server::LARGE_BODY_WAIT / 2);
}
