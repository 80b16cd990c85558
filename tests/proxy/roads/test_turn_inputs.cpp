// The input figures of the turn records of the Messages, Ollama and Gemini
// roads: the no-context baseline, and the input estimate a record falls back
// to when the provider reports no input count, equal their plain definitions
// applied to the client's messages and to the body that went upstream (with
// its context block), whenever and wherever the road counts them.
#include <gtest/gtest.h>

#include <functional>

#include "common/json_text.hpp"
#include "proxy/memory_client/turn_telemetry.hpp"
#include "proxy/roads/ollama/ollama.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/kept_messages.hpp"
#include "proxy/tokenizers/anthropic_counter.hpp"
#include "proxy/tokenizers/bpe.hpp"
#include "proxy/tokenizers/estimate_counter.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"
#include "proxy/upstream/token_estimates.hpp"
#include "road_fixture.hpp"
#include "support/served_app.hpp"
#include "support/user_home.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using roadtest::Road;
using testsupport::raw_status;

namespace {

std::int64_t estimate(std::string_view text) { return proxy::tokenizers::EstimateCounter{}.count(text); }

// The no-context baseline of `messages` at 3.5 characters a token.
std::int64_t baseline_of(const ordered_json& messages) {
  proxy::memory_client::BaselineCounter counter{[](std::string_view text) { return estimate(text); }, true};
  return *proxy::memory_client::compute_baselines(messages, nullptr, counter).no_context;
}

// A road whose core places "Use tabs." and whose provider answers every
// chat call with its usage.
void script_chat_answers(Road& road, const std::string& block = "Use tabs.") {
  roadtest::script_core(road.fake, "aa11", block);
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"choices":[{"message":{"role":"assistant","content":"ok"}}],)"
                                 R"("usage":{"prompt_tokens":900,"completion_tokens":1}})"}});
}

// Sends the chat call of `messages` in `session` and waits for its row, the
// `call`-th (from 1): the next call then comes after it.
void send_chat_call(const Road& road, const ordered_json& messages, const std::string& session, std::size_t call) {
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/chat/completions",
                                     ordered_json{{"model", "gpt-4o"}, {"messages", messages}}.dump(),
                                     {{"x-session-id", session}})),
            200);
  roadtest::telemetry_rows(road.fake, call);
}

// A system prompt as agents send, long enough for the proxy to keep the
// conversation's messages for its next call (the baseline does not count it).
std::string long_system_prompt() {
  std::string text = "You are a coding agent. ";
  while (text.size() < proxy::server::KEPT_MESSAGES_FROM_BYTES) text += "Read the files before you edit them; keep the tests green. ";
  return text;
}

// Field `name` of the first `count` rows.
template <class T>
std::vector<T> row_values(const Road& road, std::size_t count, const char* name) {
  std::vector<T> out;
  for (const json& row : roadtest::telemetry_rows(road.fake, count)) out.push_back(row[name].get<T>());
  return out;
}

struct Case {
  std::string name;
  std::string provider;
  std::string path;  // also the provider's path
  std::string body;
  json answer;  // the provider's scripted answer, without an input count
  ordered_json baseline_messages;  // the turns the baseline counts
  // The input the record carries, from the body that went upstream; none:
  // the record has no input figure.
  std::function<std::optional<std::int64_t>(const ordered_json& sent, std::int64_t baseline)> input;
};

const std::string kAnthropicStream =
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":2}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

std::vector<Case> cases() {
  const ordered_json chat = ordered_json::parse(
      R"([{"role":"system","content":"Sé breve."},{"role":"user","content":"Grüße — wie geht's?"},)"
      R"({"role":"assistant","content":"Gut.\nUnd dir?"},{"role":"user","content":"  Zeig mir main()  "}])");
  ordered_json anthropic_chat = ordered_json::array();
  for (std::size_t i = 1; i < chat.size(); ++i) anthropic_chat.push_back(chat[i]);
  const ordered_json gemini_turns = ordered_json::parse(
      R"([{"role":"user","content":"Grüße — 2+2?"},{"role":"assistant","content":"4"},{"role":"user","content":"Und 3+3?"}])");
  const std::string gemini_body =
      R"({"contents":[{"role":"user","parts":[{"text":"Grüße — 2+2?"}]},{"role":"model","parts":[{"text":"4"}]},)"
      R"({"role":"user","parts":[{"text":"Und 3+3?"}]}],"systemInstruction":{"parts":[{"text":"Sé exacto."}]}})";

  auto anthropic_estimate = [](const ordered_json& sent, std::int64_t) -> std::optional<std::int64_t> {
    proxy::tokenizers::AnthropicCounter counter;
    counter.add(common::dumps(sent, common::json_style::compact_sorted));
    return counter.total();
  };
  auto ollama_estimate = [](const ordered_json& sent, std::int64_t) -> std::optional<std::int64_t> {
    return proxy::roads::estimate_ollama_input_tokens(sent, proxy::tokenizers::EstimateCounter{});
  };
  return {
      {"MessagesWhole", "anthropic", "/v1/messages",
       ordered_json{{"model", "claude-sonnet-4"}, {"max_tokens", 8}, {"system", "Sé breve."}, {"messages", anthropic_chat}}.dump(),
       {{"body", R"({"id":"m","content":[{"type":"text","text":"ok"}]})"}}, anthropic_chat,
       [](const ordered_json&, std::int64_t) { return std::optional<std::int64_t>(); }},
      {"MessagesStream", "anthropic", "/v1/messages",
       ordered_json{{"model", "claude-sonnet-4"}, {"stream", true}, {"max_tokens", 8}, {"messages", anthropic_chat}}.dump(),
       {{"chunks", {kAnthropicStream}}, {"headers", {{"Content-Type", "text/event-stream"}}}}, anthropic_chat,
       anthropic_estimate},
      {"OllamaChatStream", "ollama", "/api/chat", ordered_json{{"model", "llama3"}, {"messages", chat}}.dump(),
       {{"chunks", {"{\"message\":{\"content\":\"ok\"},\"done\":false}\n", "{\"done\":true,\"eval_count\":1}\n"}}}, chat,
       ollama_estimate},
      {"OllamaGenerateWhole", "ollama", "/api/generate",
       R"({"model":"m","prompt":"Grüße — 2+2=","system":"Mathe.","stream":false})",
       {{"body", R"({"response":"4","done":true,"eval_count":1})"}}, ordered_json::array(), ollama_estimate},
      {"GeminiStream", "gemini", "/v1beta/models/m:streamGenerateContent", gemini_body,
       {{"chunks", {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"6\"}]}}]}\n\n"}}}, gemini_turns,
       [](const ordered_json&, std::int64_t baseline) -> std::optional<std::int64_t> {
         return baseline + 40;  // and the placed block's own count
       }},
      {"GeminiWhole", "gemini", "/v1beta/models/m:generateContent", gemini_body, {{"body", R"({"candidates":[]})"}},
       gemini_turns,
       [](const ordered_json& sent, std::int64_t) -> std::optional<std::int64_t> {
         std::string text = sent["systemInstruction"]["parts"][0]["text"].get<std::string>();
         for (const auto& entry : sent["contents"]) text += "\n" + entry["parts"][0]["text"].get<std::string>();
         return estimate(text);
       }},
  };
}

TEST(TurnInputs, EachRoadRecordsThePlainBaselineAndInputEstimate) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Road road({c.provider});
    roadtest::script_core(road.fake, "aa11", "Use tabs.");
    road.fake.script_one(c.path, c.answer);
    ASSERT_EQ(raw_status(road.exchange("POST", c.path, c.body, {{"x-session-id", "ses-in"}})), 200);
    const ordered_json sent = roadtest::sent_body(road.fake.wait_requests(c.path, 1).at(0));
    const json row = roadtest::telemetry_rows(road.fake, 1)[0];
    const std::int64_t baseline = baseline_of(c.baseline_messages);
    EXPECT_GT(baseline + static_cast<std::int64_t>(c.baseline_messages.empty()), 0);  // a case that counts something
    EXPECT_EQ(row["baseline_no_context"], baseline);
    EXPECT_EQ(row["injected"], true);
    const std::optional<std::int64_t> input = c.input(sent, baseline);
    // The answers report no input: the record's is the estimate, and says so.
    EXPECT_EQ(row["tokens_estimated"], input.has_value());
    if (input) {
      EXPECT_EQ(row["actual_input_tokens"], *input);
    } else {
      EXPECT_TRUE(row["actual_input_tokens"].is_null());
    }
  }
}

// A request's text is counted once for its record: the baseline reads the
// client's messages, and the forwarded body is counted again only when its
// estimate is the row's input (the provider reported none). A large user
// message shows a second count as twice its size. Each case asks its own
// question: a long text counted before is not counted again.
TEST(TurnInputs, EachBodyIsCountedOnceWhenTheProviderReportsItsInput) {
  // Of its own length each time the test runs in this process (as with
  // --gtest_repeat): a text counted before is not counted again.
  static std::size_t runs = 0;
  const std::string pasted(48 * 1024 + runs++, 'x');
  const auto question_of = [&](const std::string& name) { return name + " " + pasted + " where is main?"; };
  const auto turn_of = [&](const std::string& name) {
    return ordered_json::array({{{"role", "user"}, {"content", question_of(name)}}});
  };
  const std::string anthropic_reported =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":900}}}\n\n" +
      kAnthropicStream;
  const std::string chat_reported =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"}}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":900,\"completion_tokens\":1}}\n\n"
      "data: [DONE]\n\n";
  const json sse = {{"Content-Type", "text/event-stream"}};
  struct Sent {
    std::string name, provider, path, body;
    json answer;
  };
  const std::vector<Sent> sent = {
      {"ChatWhole", "openai", "/v1/chat/completions",
       ordered_json{{"model", "gpt-4o"}, {"messages", turn_of("ChatWhole")}}.dump(),
       {{"body", R"({"choices":[{"message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":900,"completion_tokens":1}})"}}},
      {"ChatStream", "openai", "/v1/chat/completions",
       ordered_json{{"model", "gpt-4o"}, {"stream", true}, {"messages", turn_of("ChatStream")}}.dump(),
       {{"chunks", {chat_reported}}, {"headers", sse}}},
      {"MessagesWhole", "anthropic", "/v1/messages",
       ordered_json{{"model", "claude-sonnet-4"}, {"max_tokens", 8}, {"messages", turn_of("MessagesWhole")}}.dump(),
       {{"body", R"({"id":"m","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":900,"output_tokens":1}})"}}},
      {"MessagesStream", "anthropic", "/v1/messages",
       ordered_json{{"model", "claude-sonnet-4"}, {"stream", true}, {"max_tokens", 8}, {"messages", turn_of("MessagesStream")}}.dump(),
       {{"chunks", {anthropic_reported}}, {"headers", sse}}},
  };
  for (const Sent& c : sent) {
    SCOPED_TRACE(c.name);
    // In this process, so that the counter's own figure can be read.
    testsupport::UserHome home;
    testsupport::FakeProvider fake;
    roadtest::script_core(fake, "aa11", "Use tabs.");
    fake.script_one(c.path, c.answer);
    proxy::server::AppOptions options;
    options.state_sources.load_config = [url = fake.base_url(), provider = c.provider] {
      settings::proxy_config::Config config;
      config.tessary.core_url = url;
      config.providers = settings::proxy_config::ProviderMap();
      config.providers.set(provider, settings::proxy_config::ProviderConfig{url});
      return config;
    };
    testsupport::ServedApp<proxy::server::ProxyApp> server(std::move(options));
    const std::uint64_t before = proxy::tokenizers::counted_text_bytes();
    ASSERT_EQ(raw_status(testsupport::raw_exchange(
                  server.port(), "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "x-session-id: ses-once\r\nContent-Length: " + std::to_string(c.body.size()) +
                  "\r\nConnection: close\r\n\r\n" + c.body)),
              200);
    const json row = roadtest::telemetry_rows(fake, 1)[0];
    const std::uint64_t counted = proxy::tokenizers::counted_text_bytes() - before;
    EXPECT_EQ(row["actual_input_tokens"], 900);
    const std::size_t question_size = question_of(c.name).size();
    EXPECT_GE(counted, question_size);  // the baseline's count
    EXPECT_LT(counted, question_size + question_size / 2);
  }
}

// The chat road's no-context baseline is the model's count of the whole
// conversation at every turn, also when its earlier turns' counts are kept
// from the turn before: a conversation that grows turn by turn, in several
// scripts, with messages that end in white space or begin with it.
TEST(TurnInputs, TheChatBaselineIsTheWholeConversationsCountAtEveryTurn) {
  Road road({"openai"});
  script_chat_answers(road);
  const auto long_text = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> turns = {
      {"user", "Wo steht main()? " + long_text("Grüße — 读取每一行并交给下一步。 ", 20)},
      {"assistant", long_text("In src/app.py, function main; ", 20) + "\n"},
      {"user", "\n\u3000" + long_text("🙂 why does it't start? 1234", 15) + "\u3000  "},
      {"assistant", " " + long_text("It reads the config first. ", 25)},
      {"user", long_text("e\u0301 ", 200) + "done?"},
  };
  const proxy::tokenizers::Encoding& enc = proxy::tokenizers::get_encoding("cl100k_base");
  ordered_json messages = ordered_json::array({{{"role", "system"}, {"content", "Be terse."}}});
  std::string joined;
  std::vector<std::int64_t> expected;
  for (const auto& [role, text] : turns) {
    messages.push_back({{"role", role}, {"content", text}});
    joined += (joined.empty() ? "" : " ") + text;
    if (role != "user") continue;
    expected.push_back(static_cast<std::int64_t>(enc.count(joined)));
    send_chat_call(road, messages, "ses-growing", expected.size());
  }
  EXPECT_EQ(row_values<std::int64_t>(road, expected.size(), "baseline_no_context"), expected);
}

// Past a mebibyte of body the baseline is still the whole conversation's
// count: the same long question sent again (its count kept, its hash the
// tracker's), then with an answer and a short question after it, and a long
// answer of the assistant's that nothing hashed before.
TEST(TurnInputs, TheChatBaselineOfALargeBodyIsTheWholeConversationsCount) {
  Road road({"openai"});
  script_chat_answers(road);
  std::string question = "Where does the loader hand rows on? ";
  while (question.size() < (1u << 20) + 4096) question += "The loader reads each row — Grüße — and hands it on. ";
  std::string answer = " ";
  while (answer.size() < (1u << 20) + 4096) answer += "It reads the config first, then 读取每一行. ";
  const std::vector<std::vector<std::pair<std::string, std::string>>> turns = {
      {{"user", question}},
      {{"user", question}},
      {{"user", question}, {"assistant", "In src/app.py."}, {"user", "And the tests?"}},
      {{"user", question}, {"assistant", answer}, {"user", "And the tests?"}},
  };
  const proxy::tokenizers::Encoding& enc = proxy::tokenizers::get_encoding("cl100k_base");
  std::vector<std::int64_t> expected;
  for (const auto& turn : turns) {
    ordered_json messages = ordered_json::array({{{"role", "system"}, {"content", "Be terse."}}});
    std::string joined;
    for (const auto& [role, text] : turn) {
      messages.push_back({{"role", role}, {"content", text}});
      joined += (joined.empty() ? "" : " ") + text;
    }
    expected.push_back(static_cast<std::int64_t>(enc.count(joined)));
    send_chat_call(road, messages, "ses-large", expected.size());
  }
  EXPECT_EQ(row_values<std::int64_t>(road, expected.size(), "baseline_no_context"), expected);
}

// A streamed chat's record, with the block placed in its system message:
// the baseline counts the client's messages (the block's edit undone) and,
// when the provider reported no input, the row's input is the estimate of
// the body that went upstream (with the block), however the record gets its
// messages back; a long conversation's count runs on the worker pool.
TEST(TurnInputs, AStreamedChatRecordCountsTheClientsMessagesAndEstimatesTheForwardedBody) {
  const proxy::tokenizers::Encoding& enc = proxy::tokenizers::get_encoding("cl100k_base");
  const std::string done = "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n";
  const std::string with_usage =
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":900,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n";
  std::string long_question = "Where does the loader hand rows on? ";
  while (long_question.size() < (300u << 10)) long_question += "The loader reads each row — Grüße — and hands it on. ";
  struct Case {
    const char* name;
    std::string answer;
    std::string question;
    bool reports_input;
  };
  const Case cases[] = {
      {"no input reported", done, "Wo steht main()?", false},
      {"input reported", with_usage, "Wo steht main()?", true},
      {"long, no input reported", done, long_question, false},
      {"long, input reported", with_usage, long_question, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road({"openai"});
    roadtest::script_core(road.fake, "aa11", "Use tabs.");
    road.fake.script_one("/v1/chat/completions",
                         {{"chunks", {c.answer}}, {"headers", {{"Content-Type", "text/event-stream"}}}});
    const ordered_json messages = ordered_json::array({{{"role", "system"}, {"content", "Be terse."}},
                                                       {{"role", "user"}, {"content", c.question}},
                                                       {{"role", "assistant"}, {"content", "In src/app.py."}},
                                                       {{"role", "user"}, {"content", "And the tests?"}}});
    ASSERT_EQ(raw_status(road.exchange("POST", "/v1/chat/completions",
                                       ordered_json{{"model", "gpt-4o"}, {"stream", true}, {"messages", messages}}.dump(),
                                       {{"x-session-id", "ses-stream"}})),
              200);
    const ordered_json sent = roadtest::sent_body(road.fake.wait_requests("/v1/chat/completions", 1).at(0));
    ASSERT_NE(sent["messages"][0]["content"], "Be terse.");  // the block went into the system message
    const json row = roadtest::telemetry_rows(road.fake, 1)[0];
    EXPECT_EQ(row["injected"], true);
    EXPECT_EQ(row["baseline_no_context"],
              static_cast<std::int64_t>(enc.count(c.question + " In src/app.py. And the tests?")));
    if (c.reports_input) {
      EXPECT_EQ(row["actual_input_tokens"], 900);
    } else {
      auto counter = proxy::tokenizers::make_counter_for_model("gpt-4o");
      EXPECT_EQ(row["actual_input_tokens"], proxy::upstream::_estimate_stream_input_tokens(sent, *counter));
      EXPECT_EQ(row["tokens_estimated"], true);
    }
  }
}

// A message list the baseline cannot read is refused before anything goes
// upstream, as before.
TEST(TurnInputs, AMessageThatIsNoObjectIsRefusedBeforeForwarding) {
  for (const auto& [provider, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"anthropic", "/v1/messages", R"({"model":"c","max_tokens":8,"messages":[{"role":"user","content":"q"},3]})"},
           {"ollama", "/api/chat", R"({"model":"m","stream":false,"messages":[{"role":"user","content":"q"},"x"]})"}}) {
    SCOPED_TRACE(provider);
    Road road({provider});
    roadtest::script_core(road.fake, "aa11", "Use tabs.");
    EXPECT_EQ(raw_status(road.exchange("POST", path, body)), 400);
    EXPECT_TRUE(road.fake.requests(path).empty());
  }
}

// A stream that reports its input count skips counting the estimate of its
// forwarded body: that estimate would only mark the record as estimated,
// which it does whenever it is not 0, and it is never 0 for a non-empty
// object, whatever its values and whichever counter.
TEST(TurnInputs, AForwardedBodyNeverEstimatesToZero) {
  const std::vector<std::string> bodies = {
      R"({"model":"","messages":[]})", R"({"m":null})", R"({"":""})", R"({"a":1})",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":""}],"stream":true})",
      R"({"model":"o3","messages":[{"role":"user","content":"\u00e9\u4e2d\ud83d\ude00"}],"n":123456789012345678901234567890})",
      R"({"x":[[],{},[{}]],"y":-0.0,"z":1e300})"};
  for (const auto& text : bodies) {
    const ordered_json body = common::parse_json(text);
    for (const std::string model : {"gpt-4o", "o3"}) {
      auto counter = proxy::tokenizers::make_counter_for_model(model);
      EXPECT_NE(proxy::upstream::_estimate_stream_input_tokens(body, *counter), 0) << text << " " << model;
    }
    proxy::tokenizers::FallbackCounter fallback;
    EXPECT_NE(proxy::upstream::_estimate_stream_input_tokens(body, fallback), 0) << text;
  }
}

}  // namespace

// A conversation whose first question carries an older block (a client that
// pasted one): each call has it replaced by the current block, and each
// call's baseline still counts the client's own texts, the later calls too,
// whose earlier messages the proxy takes over from the call before instead
// of reading them again (what it takes over must be the client's message,
// not the one it sent).
TEST(TurnInputs, AnOlderBlockInTheHistoryIsReplacedAndNeverCountedAtEveryCall) {
  Road road({"openai"});
  script_chat_answers(road, "Notes:\n- money in cents");
  const proxy::tokenizers::Encoding& enc = proxy::tokenizers::get_encoding("cl100k_base");
  ordered_json messages = ordered_json::array(
      {{{"role", "system"}, {"content", long_system_prompt()}},
       {{"role", "user"},
        {"content", "Keep these:\n<!-- ty:hash=0dd0dd ts=2026-01-01T00:00:00Z -->\nold notes\n<!-- /ty -->\nQuestion 1"}}});
  std::string joined = messages[1]["content"];
  std::vector<std::int64_t> expected;
  constexpr int kCalls = 4;
  for (int call = 1; call <= kCalls; ++call) {
    if (call > 1) {
      const std::string answer = "Answer " + std::to_string(call - 1) + " about the rows.";
      const std::string question = "Question " + std::to_string(call) + " about the rows?";
      messages.push_back({{"role", "assistant"}, {"content", answer}});
      messages.push_back({{"role", "user"}, {"content", question}});
      joined += " " + answer + " " + question;
    }
    expected.push_back(static_cast<std::int64_t>(enc.count(joined)));
    send_chat_call(road, messages, "ses-older-block", expected.size());
  }
  const auto sent = road.fake.wait_requests("/v1/chat/completions", kCalls);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kCalls));
  for (const auto& request : sent) {
    const std::string body = request["body"];
    EXPECT_EQ(body.find("0dd0dd"), std::string::npos) << body.substr(0, 400);
    EXPECT_NE(body.find("ty:hash=aa11"), std::string::npos) << body.substr(0, 400);
  }
  EXPECT_EQ(row_values<std::int64_t>(road, expected.size(), "baseline_no_context"), expected);
}

// Every text of this conversation has the same length and each tokenizes
// apart: a digest the proxy kept from an earlier call and used for another
// message than its own would pass for it, and show in the turn numbers or
// in the baseline.
TEST(TurnInputs, AGrowingConversationOfTextsOfOneLengthKeepsItsTurnsAndCounts) {
  Road road({"openai"});
  script_chat_answers(road);
  const proxy::tokenizers::Encoding& enc = proxy::tokenizers::get_encoding("cl100k_base");
  // Long enough for each to be counted, and its count kept, on its own.
  std::vector<std::string> texts;
  for (const std::string piece : {"aaaa bbbb cccc dd ", "a1b2c3d4e5f6g7h8i", "zzzzzzzzzzzzzzzzz", "Where is main()?? ",
                                  "x y z w v u t s ! ", "0123456789abcdefg", "MAIN main Main mA "}) {
    std::string text;
    while (text.size() < 96) text += piece;
    texts.push_back(text.substr(0, 96));
  }
  ordered_json messages = ordered_json::array({{{"role", "system"}, {"content", long_system_prompt()}}});
  std::string joined;
  std::vector<std::int64_t> expected;
  for (std::size_t call = 0; call < texts.size(); ++call) {
    if (call > 0) {
      const std::string& answer = texts[(call * 3) % texts.size()];
      messages.push_back({{"role", "assistant"}, {"content", answer}});
      joined += " " + answer;
    }
    messages.push_back({{"role", "user"}, {"content", texts[call]}});
    joined += (joined.empty() ? "" : " ") + texts[call];
    expected.push_back(static_cast<std::int64_t>(enc.count(joined)));
    send_chat_call(road, messages, "ses-one-length", expected.size());
  }
  EXPECT_EQ(row_values<std::int64_t>(road, expected.size(), "baseline_no_context"), expected);
  std::vector<int> counting(texts.size());
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<int>(i + 1);
  EXPECT_EQ(row_values<int>(road, expected.size(), "user_turn_number"), counting);
}
