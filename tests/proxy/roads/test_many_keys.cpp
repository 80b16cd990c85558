// A request body of many top-level keys costs the proxy time linear in
// their number on every road whose shim rebuilds the body (Chat
// Completions, Messages, Ollama chat, Gemini), through the real executable:
// four times the keys cost about four times the CPU, not sixteen. The keys
// reach the provider in the client's order, values untouched.
#include <gtest/gtest.h>

#include <iostream>

#include "road_fixture.hpp"

using nlohmann::json;
using roadtest::Road;
using testsupport::raw_status;

namespace {

// `prefix` (an object's opening members, without the closing brace) followed
// by `keys` members "k<i>": i.
std::string with_keys(const std::string& prefix, int keys) {
  std::string body = prefix;
  body.reserve(prefix.size() + static_cast<std::size_t>(keys) * 12);
  for (int i = 0; i < keys; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  return body + "}";
}

struct RoadCase {
  std::string target, fake_path, prefix;
};

}  // namespace

TEST(ManyKeys, ProxyCpuGrowsLinearlyWithTheBodysTopLevelKeys) {
  Road road({"openai", "anthropic", "ollama", "gemini"});
  const json ok = {{"body", "{}"}, {"headers", json::array({json::array({"Content-Type", "application/json"})})}};
  const std::vector<RoadCase> roads = {
      {"/v1/chat/completions", "/v1/chat/completions", R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}])"},
      {"/v1/messages", "/v1/messages", R"({"model":"claude-sonnet-4","messages":[{"role":"user","content":"hi"}])"},
      {"/api/chat", "/api/chat", R"({"model":"llama3","stream":false,"messages":[{"role":"user","content":"hi"}])"},
      {"/v1beta/models/gemini-2.0-flash:generateContent", "/v1beta/models/gemini-2.0-flash:generateContent",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}])"},
  };
  auto script = [&] {
    for (const auto& r : roads) road.fake.script_one(r.fake_path, ok);
  };
  script();

  constexpr int kSmall = 10000;
  constexpr int kLarge = 40000;
  constexpr int kRepeats = 2;
  // CPU ticks of the proxy spent on `keys`-key bodies, every road kRepeats times.
  auto ticks_for = [&](int keys) {
    std::vector<std::string> bodies;
    for (const auto& r : roads) bodies.push_back(with_keys(r.prefix, keys));
    const long before = road.proxy.cpu_ticks();
    for (int n = 0; n < kRepeats; ++n)
      for (std::size_t i = 0; i < roads.size(); ++i)
        EXPECT_EQ(raw_status(road.exchange("POST", roads[i].target, bodies[i])), 200) << roads[i].target;
    return road.proxy.cpu_ticks() - before;
  };
  ticks_for(1000);  // warm: tokenizer tables, connections
  const long small = ticks_for(kSmall);
  const long large = ticks_for(kLarge);
  std::cout << "[ ticks  ] proxy CPU for " << kRepeats << " bodies on each of " << roads.size() << " roads: " << kSmall
            << " keys " << small << " ticks, " << kLarge << " keys " << large << " ticks\n";
  // Linear work grows 4x (fixed costs make it less); quadratic work 16x.
  EXPECT_LE(large, 8 * std::max(small, 5L));

  // What goes upstream keeps every key, in the client's order (a smaller
  // body: the fake's records of the large ones are slow to fetch).
  constexpr int kChecked = 3000;
  road.fake.reset();
  script();
  for (const auto& r : roads) {
    SCOPED_TRACE(r.target);
    ASSERT_EQ(raw_status(road.exchange("POST", r.target, with_keys(r.prefix, kChecked))), 200);
    const auto sent = road.fake.requests(r.fake_path);
    ASSERT_EQ(sent.size(), 1u);
    const auto forwarded = roadtest::sent_body(sent.back());
    int next = 0;
    for (auto it = forwarded.begin(); it != forwarded.end(); ++it) {
      if (it.key().front() != 'k' || it.key().size() < 2 || !std::isdigit(static_cast<unsigned char>(it.key()[1]))) continue;
      ASSERT_EQ(it.key(), "k" + std::to_string(next));
      ASSERT_EQ(it.value(), next);
      ++next;
    }
    EXPECT_EQ(next, kChecked);
  }
}
