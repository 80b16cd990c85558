// A large chat request through the real proxy goes upstream as the client's
// own bytes plus the proxy's two messages (the conversation's block first,
// what changed since last): cut those out and what remains is what the
// client sent, byte for byte, on the first call of a conversation and on a
// later one whose block has changed.
#include <gtest/gtest.h>

#include "proxy/roads/road_fixture.hpp"
#include "proxy/roads/relay/relay_answers.hpp"

using nlohmann::json;
using roadtest::Road;
using testsupport::raw_status;

namespace {

// `text` without its first stretch from `open` through `close` (both
// included); `text` unchanged (and a failure) when there is none.
std::string cut(const std::string& text, const std::string& open, const std::string& close) {
  const auto start = text.find(open);
  const auto end = start == std::string::npos ? start : text.find(close, start);
  if (end == std::string::npos) {
    ADD_FAILURE() << "no " << open << " in " << text.substr(0, 300);
    return text;
  }
  return text.substr(0, start) + text.substr(end + close.size());
}

std::string long_turn(int i) {
  std::string out;
  while (out.size() < proxy::roads::SPLICE_FROM_BYTES)
    out += "Turn " + std::to_string(i) + " reads each row \\u00e9 \\/ \\\"quoted\\\" and keeps cents. ";
  return out;
}

// Whether `sent` is `client`, and else where they part (bodies are long).
testing::AssertionResult same_bytes(const std::string& sent, const std::string& client) {
  if (sent == client) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < sent.size() && at < client.size() && sent[at] == client[at]) ++at;
  return testing::AssertionFailure() << "they part at byte " << at << " of " << client.size() << ": sent \""
                                     << sent.substr(at, 80) << "\", the client's \"" << client.substr(at, 80) << "\"";
}

}  // namespace

TEST(SplicedChatBytes, TheClientsBytesOutsideTheBlockAndTheChange) {
  Road road({"openai"});
  road.fake.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 30, 2)}});
  const std::vector<std::pair<std::string, std::string>> session = {{"x-session-id", "ses-bytes"},
                                                                    {"Authorization", "Bearer sk-client"}};
  // Written as a client may write it: blanks, escapes, "stream": false.
  const std::string head =
      "{\n  \"model\" : \"gpt-4o\",\n  \"stream\" : false,\n  \"messages\" : [\n    {\"role\" : \"system\", \"content\" : "
      "\"Caf\\u00e9 rules \\/ be terse\"},\n    {\"role\":\"user\",\"content\":\"" + long_turn(1) + "\"}";
  const std::string first = head + "\n  ],\n  \"temperature\" : 0.50\n}\n";
  const std::string second = head + ",\n    {\"role\":\"assistant\",\"content\":\"" + long_turn(2) +
                             "\"},\n    {\"role\":\"user\",\"content\":\"And the totals?\"}\n  ],\n  \"temperature\" : 0.50\n}\n";

  roadtest::script_core(road.fake, "aa11", "Notes:\n- money in cents\n- tests with pytest\n- orders.py: Order");
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/chat/completions", first, session)), 200);
  roadtest::script_core(road.fake, "bb22", "Notes:\n- money in cents\n- tests with pytest\n- orders.py: Order\n- pricing.py: format_price");
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/chat/completions", second, session)), 200);

  const auto sent = road.fake.wait_requests("/v1/chat/completions", 2);
  ASSERT_EQ(sent.size(), 2u);
  const std::string block_open = R"({"role":"system","content":"<!-- ty:hash=aa11 )";
  const std::string block_close = R"(<!-- /ty -->"},)";
  EXPECT_TRUE(same_bytes(cut(sent[0]["body"], block_open, block_close), first));
  // The same head on the later call; the change comes last.
  const std::string later = cut(sent[1]["body"], block_open, block_close);
  EXPECT_NE(sent[1]["body"].get<std::string>().find("- pricing.py: format_price"), std::string::npos);
  EXPECT_TRUE(same_bytes(
      cut(later, R"(,{"role":"user","content":"<!-- ty:delta from_hash=aa11 to_hash=bb22 )", R"(<!-- /ty -->"})"), second));
}
