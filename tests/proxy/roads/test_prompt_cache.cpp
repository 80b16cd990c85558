// Providers' prompt caches key on a prompt's first bytes, and the context
// block is the first thing of every prompt the proxy forwards. Through the
// real executable: requests that carry the same block, sent seconds apart,
// reach the provider as the same bytes on every road; and a coding agent's
// tool loop on the Messages road, priced with Anthropic's cache rules, costs
// through the proxy about what it costs direct (the client's own cache
// breakpoints kept beside the block's), not more than without caching.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <thread>
#include <unordered_set>

#include "road_fixture.hpp"

using nlohmann::json;
using roadtest::Road;
using testsupport::FakeProvider;
using testsupport::raw_status;

namespace {

const std::string kHash = "5eed0123abcd4567";
// A context block of about 700 tokens.
const std::string kBlock = [] {
  std::string s = "## Project memory\n";
  for (int i = 0; i < 40; ++i) s += "- fact " + std::to_string(i) + ": the parser keeps line numbers in tokens.\n";
  return s;
}();

// What one request costs under a provider's prompt cache, in tokens.
struct CacheBill {
  std::int64_t uncached = 0, written = 0, read = 0;
  std::int64_t total() const { return uncached + written + read; }
  // Anthropic's prices relative to base input: a cache write 1.25x, a cache
  // read 0.1x, the rest 1x.
  double units() const { return static_cast<double>(uncached) + 1.25 * static_cast<double>(written) +
                                0.1 * static_cast<double>(read); }
};

// Anthropic's prompt cache, simplified: the prompt is the sequence of tool
// definitions, system blocks and message content blocks; each breakpoint
// (a block with "cache_control", or a tool result whose content holds one)
// writes the prefix through its block; a request reads the longest written
// prefix that ends at one of its breakpoints or up to 20 blocks before it;
// prefixes under 1024 tokens are not cached. A block's tokens: its JSON
// bytes (without the breakpoint itself) over 4.
class PromptCacheModel {
 public:
  CacheBill bill(const json& body) {
    struct Block {
      std::size_t key;
      std::int64_t tokens;
      bool breakpoint;
    };
    std::vector<Block> blocks;
    std::size_t key = 0;
    auto add = [&](json item, const std::string& role) {
      bool breakpoint = item.is_object() && item.contains("cache_control");
      if (item.is_object()) {
        item.erase("cache_control");
        if (item.contains("content") && item["content"].is_array())
          for (auto& part : item["content"])
            if (part.is_object() && part.contains("cache_control")) {
              part.erase("cache_control");
              breakpoint = true;
            }
      }
      const std::string text = role + item.dump();
      key = std::hash<std::string>{}(std::to_string(key) + text);
      blocks.push_back({key, static_cast<std::int64_t>(text.size() / 4), breakpoint});
    };
    for (const auto& tool : body.value("tools", json::array())) add(tool, "tool:");
    if (body.contains("system")) {
      if (body["system"].is_string()) add(json{{"type", "text"}, {"text", body["system"]}}, "system:");
      else for (const auto& b : body["system"]) add(b, "system:");
    }
    for (const auto& m : body["messages"]) {
      const std::string role = m["role"].get<std::string>() + ":";
      if (m["content"].is_string()) add(json{{"type", "text"}, {"text", m["content"]}}, role);
      else for (const auto& b : m["content"]) add(b, role);
    }
    std::vector<std::int64_t> through(blocks.size());
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) through[i] = sum += blocks[i].tokens;

    std::optional<std::size_t> read_end, last_write;
    for (std::size_t p = 0; p < blocks.size(); ++p) {
      if (!blocks[p].breakpoint || through[p] < 1024) continue;
      last_write = p;
      for (std::size_t j = p + 1; j-- > 0 && j + 20 >= p;) {
        if (written_.count(blocks[j].key)) {
          if (!read_end || j > *read_end) read_end = j;
          break;
        }
      }
    }
    CacheBill bill;
    bill.read = read_end ? through[*read_end] : 0;
    if (last_write && (!read_end || *last_write > *read_end)) bill.written = through[*last_write] - bill.read;
    bill.uncached = sum - bill.read - bill.written;
    for (std::size_t p = 0; p < blocks.size(); ++p)
      if (blocks[p].breakpoint && through[p] >= 1024) written_.insert(blocks[p].key);
    return bill;
  }

 private:
  std::unordered_set<std::size_t> written_;
};

json tool(const std::string& name, const std::string& what) {
  std::string description = what + "\n";
  for (int i = 0; i < 30; ++i) description += "Usage note " + std::to_string(i) + ": " + what + " with care.\n";
  return {{"name", name}, {"description", description},
          {"input_schema", {{"type", "object"}, {"properties", {{"file_path", {{"type", "string"}}}}}}}};
}

json ephemeral() { return {{"type", "ephemeral"}}; }

// A Claude Code-like request of a tool loop after `calls` tool calls: tools,
// a system of three blocks (two with breakpoints), the conversation with the
// breakpoint on the last message's last block.
json tool_loop_request(int calls) {
  std::string instructions = "You are an interactive CLI tool that helps users with software engineering tasks.\n";
  for (int i = 0; i < 120; ++i) instructions += "Rule " + std::to_string(i) + ": keep answers short and exact.\n";
  json body = {{"model", "claude-sonnet-4"}, {"max_tokens", 32000}, {"stream", false}};
  body["tools"] = json::array({tool("Read", "Reads a file"), tool("Edit", "Edits a file"), tool("Bash", "Runs a command")});
  body["system"] = json::array({
      {{"type", "text"}, {"text", "x-anthropic-billing-header: cc_version=2.1.0; cc_entrypoint=cli"}},
      {{"type", "text"}, {"text", "You are Claude Code, Anthropic's official CLI for Claude."}, {"cache_control", ephemeral()}},
      {{"type", "text"}, {"text", instructions}, {"cache_control", ephemeral()}},
  });
  json messages = json::array();
  messages.push_back({{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "Fix the off-by-one in parser.py"}}})}});
  for (int k = 0; k < calls; ++k) {
    const std::string id = "toolu_" + std::to_string(k);
    messages.push_back({{"role", "assistant"},
                        {"content", json::array({{{"type", "text"}, {"text", "Reading step " + std::to_string(k)}},
                                                 {{"type", "tool_use"}, {"id", id}, {"name", "Read"},
                                                  {"input", {{"file_path", "/src/parser.py"}}}}})}});
    std::string file;
    for (int line = 0; line < 80; ++line) file += std::to_string(line) + "\tdef step_" + std::to_string(k) + "(): pass\n";
    messages.push_back({{"role", "user"},
                        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", file}}})}});
  }
  messages.back()["content"].back()["cache_control"] = ephemeral();
  body["messages"] = std::move(messages);
  return body;
}

}  // namespace

TEST(PromptCache, SameBlockSameBytesOnEveryRoadAndAToolLoopKeepsItsCache) {
  Road road({"openai", "anthropic", "gemini", "ollama"});
  roadtest::script_core(road.fake, kHash, kBlock);
  const json json_type = json::array({json::array({"Content-Type", "application/json"})});
  road.fake.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 10, 1)}, {"headers", json_type}});
  road.fake.script_one("/v1/responses", {{"body_json", {{"output", json::array()}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}},
                                         {"headers", json_type}});
  road.fake.script_one("/v1/messages", testsupport::anthropic_message("ok", {10, 1, 0, 0}));
  road.fake.script_one("/v1beta/models/gemini-2.0-flash:generateContent", testsupport::gemini_answer("ok", {10, 1, 0, 0}));
  road.fake.script_one("/api/chat", {{"body_json", {{"message", {{"role", "assistant"}, {"content", "ok"}}}, {"done", true}}},
                                     {"headers", json_type}});

  struct Identical {
    std::string target, fake_path, body;
  };
  const std::vector<Identical> identical = {
      {"/v1/chat/completions", "/v1/chat/completions",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be exact."},{"role":"user","content":"hi"}]})"},
      {"/v1/responses", "/v1/responses", R"({"model":"gpt-4o","instructions":"Be exact.","input":"hi"})"},
      {"/v1/messages", "/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":8,"system":"Be exact.","messages":[{"role":"user","content":"hi"}]})"},
      {"/v1beta/models/gemini-2.0-flash:generateContent", "/v1beta/models/gemini-2.0-flash:generateContent",
       R"({"systemInstruction":{"parts":[{"text":"Be exact."}]},"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"/api/chat", "/api/chat",
       R"({"model":"llama3","stream":false,"messages":[{"role":"system","content":"Be exact."},{"role":"user","content":"hi"}]})"},
  };

  // Four rounds, a little over a second apart: the three identical requests
  // of every road in the first three, one call of the tool loop in each.
  constexpr int kCalls = 4;
  for (int round = 0; round < kCalls; ++round) {
    if (round) std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    if (round < 3) {
      for (const auto& r : identical) ASSERT_EQ(raw_status(road.exchange("POST", r.target, r.body)), 200) << r.target;
    }
    const std::string loop = tool_loop_request(round).dump();
    ASSERT_EQ(raw_status(road.exchange("POST", "/providers/anthropic/v1/messages", loop,
                                       {{"x-api-key", "sk-ant-client"}, {"x-session-id", "tool-loop"}})),
              200);
  }

  for (const auto& r : identical) {
    SCOPED_TRACE(r.target);
    std::vector<json> sent;
    for (const auto& record : road.fake.requests(r.fake_path))  // the tool loop's calls left out
      if (record["body"].get<std::string>().find("Be exact.") != std::string::npos) sent.push_back(record);
    ASSERT_EQ(sent.size(), 3u);
    const std::string first = sent[0]["body"].get<std::string>();
    EXPECT_NE(first.find("<!-- ty:hash=" + kHash + " ts="), std::string::npos);
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i]["body"].get<std::string>(), first) << "request " << i;
  }

  // The tool loop, priced as the provider would bill it.
  std::vector<json> all;
  for (const auto& record : road.fake.requests("/v1/messages"))
    if (record["body"].get<std::string>().find("off-by-one") != std::string::npos) all.push_back(record);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kCalls));
  PromptCacheModel direct_cache, proxy_cache;
  double direct = 0, proxied = 0, direct_plain = 0, proxied_plain = 0;
  std::int64_t block_tokens = 0;
  for (int k = 0; k < kCalls; ++k) {
    SCOPED_TRACE("call " + std::to_string(k));
    const json forwarded = FakeProvider::body_json(all[static_cast<std::size_t>(k)]);
    const std::string first_block = forwarded["system"][0]["text"].get<std::string>();
    ASSERT_TRUE(roadtest::holds_block(first_block, kHash, kBlock));
    block_tokens = static_cast<std::int64_t>(first_block.size() / 4);
    std::size_t breakpoints = 0;
    for (const auto& b : forwarded["system"]) breakpoints += b.contains("cache_control");
    breakpoints += forwarded["messages"].back()["content"].back().contains("cache_control");
    EXPECT_EQ(breakpoints, 4u);  // the block's and the client's three

    const CacheBill d = direct_cache.bill(tool_loop_request(k));
    const CacheBill p = proxy_cache.bill(forwarded);
    direct += d.units();
    proxied += p.units();
    direct_plain += static_cast<double>(d.total());
    proxied_plain += static_cast<double>(p.total());
    // After the first call the proxied prompt is read from the cache at
    // least as far as the direct one (it holds the block besides).
    if (k > 0) {
      EXPECT_GE(p.read, d.read + block_tokens / 2);
    }
  }
  std::cout << "[ priced ] tool loop of " << kCalls << " calls in base-input token units: direct " << direct << " ("
            << direct / direct_plain << "x of no caching), through the proxy " << proxied << " ("
            << proxied / proxied_plain << "x of no caching)\n";
  EXPECT_LT(proxied / proxied_plain, 0.75);
  // What the proxy adds is the block: written once, read on every later call.
  EXPECT_LE(proxied - direct, 1.25 * static_cast<double>(block_tokens) * kCalls);
}
