// What a tool loop costs through the proxy when the block follows the
// agent's edits, against a provider that bills its prompt cache as the real
// ones do (tests/fakes/fake_provider.py, "cache_pricing": prefix caching by
// bytes with breakpoints for Messages, automatic prefix caching for the
// others). The same conversation is sent straight to a second such provider
// and through the proxy, the core's block changing every second call: the
// proxy's bill stays within the direct one plus the block's allowance (the
// block written once, then read from the cache; what changed at full
// price), and the conversation's head is the same bytes on every call.
#include <gtest/gtest.h>

#include <functional>

#include "common/pytext.hpp"
#include "road_fixture.hpp"
#include "support/loopback.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using roadtest::Road;
using testsupport::FakeProvider;
using testsupport::raw_status;

namespace {

constexpr int kCalls = 6;
const std::string kQuestion = "Add a helper that formats cents as a price and use it in the checkout summary.";

// A text of about `bytes` bytes, the same for the same seed.
std::string filler(const std::string& seed, std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += seed + " line " + std::to_string(i) + ": the loader reads each row and keeps its totals in cents.\n";
  return out;
}

// The core's block for the `n`-th call: the project's memory and code
// recall, a new entry after every second call (the helper the agent wrote,
// then its use) and a warning once a fact went stale.
std::string block_for(int n) {
  const int version = (n - 1) / 2;
  std::string block = "# Project memory: shop\n## Key facts\n- money is kept in integer cents\n- tests run with pytest\n"
                      "[WARNED \xE2\x80\x94 code recall (current source, staleness-gated; verify by reading)]\n"
                      "- checkout.py:1-40 summary\n" +
                      filler("checkout", 3000) + "- orders.py:1-30 Order\n" + filler("orders", 2000);
  if (version >= 1) block += "- pricing.py:1-6 format_price\ndef format_price(cents, symbol=\"$\"):\n    return f\"{symbol}{cents / 100:.2f}\"\n";
  if (version >= 2)
    block = "WARNING: checkout.py changed since indexing \xE2\x80\x94 rely on the CURRENT source.\n\n" + block +
            "- checkout.py:12-14 summary (edited)\n    return f\"Total: {format_price(order.total_cents)}\"\n";
  return block;
}

// The same for a project that starts small: its first block is a few lines,
// and what the agent writes makes each later one many times larger.
std::string small_then_grown_block_for(int n) {
  const int version = (n - 1) / 2;
  std::string block = "# Project memory: shop\n## Key facts\n- tests run with pytest\n";
  if (version >= 1) block += "- pricing.py:1-60 format_price\n" + filler("pricing", 4000);
  if (version >= 2) block += "- checkout.py:1-40 summary (edited)\n" + filler("checkout", 3000);
  return block;
}

struct LoopRoad {
  std::string name;
  std::string path;
  std::string pricing;  // the fake's cache_pricing kind
  double first_price;   // of the block on its first call
  double read_price;    // of the block read from the cache
  // The client's request of the `n`-th call of the loop (from 1).
  std::function<ordered_json(int n)> request;
};

std::string tool_output(int step) { return filler("result " + std::to_string(step), 2500); }

ordered_json messages_request(int n) {
  ordered_json messages = ordered_json::array({{{"role", "user"}, {"content", ordered_json::array({{{"type", "text"}, {"text", kQuestion}}})}}});
  for (int step = 1; step < n; ++step) {
    const std::string id = "toolu_" + std::to_string(step);
    messages.push_back({{"role", "assistant"},
                        {"content", ordered_json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Edit"},
                                                          {"input", {{"file_path", "pricing.py"}, {"step", step}}}}})}});
    messages.push_back({{"role", "user"},
                        {"content", ordered_json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", tool_output(step)}}})}});
  }
  // Claude Code's breakpoint: the last block of the newest message.
  messages.back()["content"].back()["cache_control"] = {{"type", "ephemeral"}};
  return {{"model", "claude-sonnet-4"},
          {"max_tokens", 1024},
          {"system", ordered_json::array({{{"type", "text"}, {"text", "You are Claude Code."}},
                                          {{"type", "text"}, {"text", filler("instructions", 6000)}, {"cache_control", {{"type", "ephemeral"}}}}})},
          {"tools", ordered_json::array({{{"name", "Edit"}, {"description", filler("edit", 1500)}, {"input_schema", {{"type", "object"}}}}})},
          {"messages", messages}};
}

ordered_json chat_messages(int n, bool ollama) {
  ordered_json messages = ordered_json::array({{{"role", "system"}, {"content", filler("instructions", 6000)}},
                                               {{"role", "user"}, {"content", kQuestion}}});
  for (int step = 1; step < n; ++step) {
    const std::string id = "call_" + std::to_string(step);
    if (ollama) {
      messages.push_back({{"role", "assistant"}, {"content", ""},
                          {"tool_calls", ordered_json::array({{{"function", {{"name", "edit"}, {"arguments", {{"step", step}}}}}}})}});
      messages.push_back({{"role", "tool"}, {"content", tool_output(step)}});
    } else {
      messages.push_back({{"role", "assistant"}, {"content", nullptr},
                          {"tool_calls", ordered_json::array({{{"id", id}, {"type", "function"},
                                                               {"function", {{"name", "edit"}, {"arguments", "{\"step\":" + std::to_string(step) + "}"}}}}})}});
      messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", tool_output(step)}});
    }
  }
  return messages;
}

ordered_json responses_request(int n) {
  ordered_json input = ordered_json::array({{{"type", "message"}, {"role", "user"},
                                             {"content", ordered_json::array({{{"type", "input_text"}, {"text", kQuestion}}})}}});
  for (int step = 1; step < n; ++step) {
    const std::string id = "call_" + std::to_string(step);
    input.push_back({{"type", "function_call"}, {"name", "shell"}, {"arguments", "{\"step\":" + std::to_string(step) + "}"}, {"call_id", id}});
    input.push_back({{"type", "function_call_output"}, {"call_id", id}, {"output", tool_output(step)}});
  }
  return {{"model", "gpt-5-codex"}, {"instructions", filler("instructions", 6000)}, {"input", input}, {"store", false}};
}

ordered_json gemini_request(int n) {
  ordered_json contents = ordered_json::array({{{"role", "user"}, {"parts", ordered_json::array({{{"text", kQuestion}}})}}});
  for (int step = 1; step < n; ++step) {
    contents.push_back({{"role", "model"}, {"parts", ordered_json::array({{{"functionCall", {{"name", "replace"}, {"args", {{"step", step}}}}}}})}});
    contents.push_back({{"role", "user"}, {"parts", ordered_json::array({{{"functionResponse", {{"name", "replace"}, {"response", {{"output", tool_output(step)}}}}}}})}});
  }
  return {{"contents", contents}, {"systemInstruction", {{"parts", ordered_json::array({{{"text", filler("instructions", 6000)}}})}}}};
}

std::vector<LoopRoad> loop_roads() {
  return {
      {"messages", "/v1/messages", "anthropic", 1.25, 0.1, messages_request},
      {"chat", "/v1/chat/completions", "openai", 1.0, 0.1,
       [](int n) { return ordered_json{{"model", "gpt-4o"}, {"messages", chat_messages(n, false)}}; }},
      {"responses", "/v1/responses", "responses", 1.0, 0.1, responses_request},
      {"gemini", "/v1beta/models/gemini-2.5-pro:generateContent", "gemini", 1.0, 0.25, gemini_request},
      {"ollama chat", "/api/chat", "openai", 1.0, 0.1,
       [](int n) { return ordered_json{{"model", "qwen2.5-coder"}, {"stream", false}, {"messages", chat_messages(n, true)}}; }},
  };
}

std::string post(std::uint16_t port, const std::string& path, const std::string& body) {
  return testsupport::raw_exchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                         "User-Agent: agent/1.0\r\nAuthorization: Bearer sk-client\r\nx-api-key: sk-client\r\n"
                                         "Content-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The bytes of the first stretch of `prompt` from `open` through the next
// close marker (0 when there is none).
std::size_t marked_bytes(const std::string& prompt, const std::string& open) {
  const auto start = prompt.find(open);
  if (start == std::string::npos) return 0;
  const auto end = prompt.find("<!-- /ty -->", start);
  return end == std::string::npos ? 0 : end + 12 - start;
}

double units(const std::vector<json>& records) {
  double total = 0;
  for (const auto& r : records) total += r["cache"]["units"].get<double>();
  return total;
}

TEST(PromptCacheLoop, AChangingBlockCostsTheDirectRunPlusItsAllowanceOnEveryRoad) {
  struct Run {
    const char* project;
    std::string (*block_of)(int);
    LoopRoad road_case;
  };
  std::vector<Run> runs;
  for (const auto& [project, block_of] : {std::pair<const char*, std::string (*)(int)>{"a project of some size", block_for},
                                          {"a project that starts small", small_then_grown_block_for}})
    for (const auto& road_case : loop_roads()) runs.push_back({project, block_of, road_case});
  for (const auto& [project, block_of, road_case] : runs) {
    SCOPED_TRACE(std::string(project) + ", " + road_case.name);
    const json priced = {{"cache_pricing", road_case.pricing}};
    FakeProvider direct;
    direct.script_one(road_case.path, priced);
    Road road({"openai", "anthropic", "gemini", "ollama"});
    road.fake.script_one(road_case.path, priced);
    for (int n = 1; n <= kCalls; ++n) {
      const std::string body = road_case.request(n).dump();
      ASSERT_EQ(raw_status(post(direct.port(), road_case.path, body)), 200);
      roadtest::script_core(road.fake, "b10c" + std::to_string((n - 1) / 2), block_of(n));
      const std::string raw = post(road.proxy.port(), road_case.path, body);
      ASSERT_EQ(raw_status(raw), 200) << raw;
    }
    const auto straight = direct.wait_requests(road_case.path, kCalls);
    const auto proxied = road.fake.wait_requests(road_case.path, kCalls);
    ASSERT_EQ(proxied.size(), static_cast<std::size_t>(kCalls));

    // The head: every call's prompt opens with the same bytes through the
    // end of the block.
    const std::string first = proxied[0]["cache"]["prompt"];
    const auto head_end = first.find("<!-- /ty -->");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = first.substr(0, head_end + 12);
    for (const auto& r : proxied) EXPECT_EQ(r["cache"]["prompt"].get<std::string>().substr(0, head.size()), head);

    // The allowance: the block at its first price once, then at the read
    // price; each call's change at full price; a little for the cache's
    // steps and the delta's own framing.
    double allowance = 0;
    for (int i = 0; i < kCalls; ++i) {
      const std::string prompt = proxied[i]["cache"]["prompt"];
      const double block = static_cast<double>(marked_bytes(prompt, "<!-- ty:hash="));
      const double tail = static_cast<double>(marked_bytes(prompt, "<!-- ty:delta"));
      EXPECT_GT(block, 0) << i;
      EXPECT_EQ(tail > 0, i >= 2) << i;  // the block changed from the third call on
      allowance += (i == 0 ? road_case.first_price : road_case.read_price) * block + tail + 200;
    }
    const double straight_units = units(straight);
    const double proxied_units = units(proxied);
    EXPECT_LE(proxied_units, straight_units + allowance)
        << "direct " << straight_units << ", through the proxy " << proxied_units << ", allowance " << allowance;
    std::cout << project << ", " << road_case.name << ": direct " << straight_units << " units, through the proxy " << proxied_units
              << ", allowance " << allowance << "\n";
  }
}

// A Responses client that continues a stored response sends only what is
// new: its short input is no dropped history, and the conversation keeps its
// head while the change rides at the end of the input.
TEST(PromptCacheLoop, AStepThatContinuesAStoredResponseKeepsTheHead) {
  Road road({"openai"});
  road.fake.script_one("/v1/responses", {{"cache_pricing", "responses"}});
  const std::vector<std::pair<std::string, std::string>> session = {{"x-session-id", "ses-stored"}};
  roadtest::script_core(road.fake, "b10c0", block_for(1));
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/responses", responses_request(3).dump(), session)), 200);
  roadtest::script_core(road.fake, "b10c1", block_for(3));
  const ordered_json step = {{"model", "gpt-5-codex"},
                             {"instructions", responses_request(1)["instructions"]},
                             {"previous_response_id", "resp_cache"},
                             {"input", ordered_json::array({{{"type", "function_call_output"}, {"call_id", "call_3"},
                                                             {"output", tool_output(3)}}})}};
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/responses", step.dump(), session)), 200);
  const auto sent = road.fake.wait_requests("/v1/responses", 2);
  ASSERT_EQ(sent.size(), 2u);
  const auto first = roadtest::sent_body(sent[0]);
  const auto next = roadtest::sent_body(sent[1]);
  EXPECT_EQ(next["instructions"], first["instructions"]);
  const std::string tail = next["input"].back()["content"][0]["text"];
  EXPECT_EQ(tail.rfind("<!-- ty:delta from_hash=b10c0 to_hash=b10c1 ts=", 0), 0u) << tail;
  EXPECT_NE(tail.find("def format_price(cents"), std::string::npos) << tail;
}

}  // namespace

// The turn's record counts what the request carried of the context: the
// head as first placed, plus the change at the tail once the block moved on
// (the core's current block, counted whole, is not what the provider read).
TEST(PromptCacheLoop, TheRecordCountsTheHeadAndTheTailTheRequestCarried) {
  struct Case {
    std::string name, path, pricing;
    std::function<ordered_json(int)> request;
    std::function<std::string(const ordered_json&)> last_text;  // of the newest item sent
  };
  const std::vector<Case> cases = {
      {"chat", "/v1/chat/completions", "openai",
       [](int n) { return ordered_json{{"model", "gpt-4o"}, {"messages", chat_messages(n, false)}}; },
       [](const ordered_json& body) {
         const auto& content = body["messages"].back()["content"];
         return content.is_string() ? content.get<std::string>() : std::string();
       }},
      {"responses", "/v1/responses", "responses", responses_request,
       [](const ordered_json& body) {
         const auto& item = body["input"].back();
         return item.contains("content") ? item["content"][0].value("text", std::string()) : std::string();
       }},
  };
  constexpr int kSteps = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road({"openai"});
    road.fake.script_one(c.path, {{"cache_pricing", c.pricing}});
    const std::vector<std::pair<std::string, std::string>> session = {{"x-session-id", "ses-counted-" + c.name}};
    for (int n = 1; n <= kSteps; ++n) {
      roadtest::script_core(road.fake, "b10c" + std::to_string((n - 1) / 2), block_for(n),
                            {{"token_count", n == 1 ? 40 : 900 + n}});
      ASSERT_EQ(raw_status(road.exchange("POST", c.path, c.request(n).dump(), session)), 200);
    }
    const auto sent = road.fake.wait_requests(c.path, kSteps);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kSteps));
    const auto rows = roadtest::telemetry_rows_in_turn_order(road.fake, kSteps);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kSteps));
    for (int i = 0; i < kSteps; ++i) {
      SCOPED_TRACE(i);
      const std::string last = c.last_text(roadtest::sent_body(sent[i]));
      const bool has_tail = last.rfind("<!-- ty:delta", 0) == 0;
      EXPECT_EQ(has_tail, i >= 2);
      const std::int64_t tail_tokens = has_tail ? static_cast<std::int64_t>(common::cp_len(last)) * 2 / 7 : 0;
      EXPECT_EQ(rows[i]["injected_context_tokens"].get<std::int64_t>(), 40 + tail_tokens);
    }
  }
}
