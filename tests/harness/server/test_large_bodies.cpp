// 32 MiB JSON bodies of small values against the real executable: they are
// decoded off the server's threads (another client keeps being answered at
// once), only as many are handled at a time as the large-body budget allows,
// and their memory goes back to the system afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "harness/roads/road_fixture.hpp"

using roadtest::Road;
using namespace std::chrono_literals;

namespace {

// {"model":...,"messages":[...],"x":[0,0,...]} of just under 32 MiB.
std::string small_values_body() {
  std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"x":[0)";
  const std::size_t target = (32u << 20) - 16;
  body.reserve(target + 2);
  while (body.size() + 2 < target) body += ",0";
  return body + "]}";
}

std::string post(std::uint16_t port, const std::string& body) {
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Authorization: Bearer sk-client\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  return testsupport::raw_exchange(port, request, 60s);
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

TEST(LargeBodies, DecodedOffTheServerThreadsWithinABudgetAndGivenBack) {
  Road road({"openai"});
  road.fake.script_one("/v1/chat/completions", {{"body", "{}"}, {"headers", {{"Content-Type", "application/json"}}}});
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

  // Three at once: at most two are held together; the third waits its
  // turn (or, after waiting too long, gets 503 with the usual error).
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
  EXPECT_LT(three_peak, 5 * one_peak / 2);

  // And the memory goes back.
  const long after = road.proxy.rss_kib() - base;
  std::cout << "resident afterwards: " << after / 1024 << " MiB above the start\n";
  EXPECT_LT(after, 128 * 1024);
}

}  // namespace
