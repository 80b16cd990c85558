// The token counts a turn record carries, through the real executable: where
// the provider reports usage (Anthropic's message_start and message_delta,
// OpenAI's final usage chunk and Responses' terminal event, Gemini's
// usageMetadata, whole answers alike) the record holds the provider's counts,
// cached tokens included; only where it reports none does the proxy estimate,
// over the answer's own text and tool-call input (never over the stream's
// framing), and the record says so (tokens_estimated).
#include <gtest/gtest.h>

#include "common/pytext.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"
#include "road_fixture.hpp"

using nlohmann::json;
using roadtest::Road;
using testsupport::ProviderUsage;
using testsupport::StreamedAnswer;
using testsupport::raw_status;

namespace {

const std::string kHash = "00aa11bb22cc33dd";
const std::string kMessages = R"("messages":[{"role":"user","content":"Read the file and fix it."}])";

// A tool-use turn: a little text, then the tool's input in pieces.
const StreamedAnswer kToolTurn{{"I'll look", " at it."}, "Read", {R"({"file_)", R"(path": "/src/a.py"})"}};

std::int64_t estimate_of(const std::vector<std::string>& pieces) {
  std::int64_t chars = 0;
  for (const auto& p : pieces) chars += static_cast<std::int64_t>(common::cp_len(p));
  return static_cast<std::int64_t>(static_cast<double>(chars) / 3.5);
}

std::vector<std::string> all_pieces(const StreamedAnswer& a, bool with_tool_input) {
  std::vector<std::string> out = a.text;
  if (with_tool_input) out.insert(out.end(), a.tool_input.begin(), a.tool_input.end());
  return out;
}

struct Expected {
  std::optional<std::int64_t> input;   // nullopt: an estimate (any positive figure)
  std::int64_t output;
  std::int64_t cached;
  std::optional<std::string> source;
  bool estimated;
};

struct Case {
  std::string name, target, fake_path, body;
  json response;
  Expected expect;
  // The client gets the scripted chunks' bytes unchanged.
  bool check_bytes = false;
};

std::string joined_chunks(const json& response) {
  std::string out;
  for (const auto& c : response["chunks"]) out += c.get<std::string>();
  return out;
}

}  // namespace

TEST(ReportedUsage, EachRoadRecordsTheProvidersCountsAndEstimatesOnlyWithoutThem) {
  Road road({"anthropic", "openai", "gemini", "ollama"});
  roadtest::script_core(road.fake, kHash, "PROJECT CONTEXT");

  const ProviderUsage anthropic{12703, 17, 4321, 1200};
  const ProviderUsage openai{9000, 17, 4096, 0};
  const ProviderUsage gemini{10277, 17, 2048, 0};
  const std::string messages_body = R"({"model":"claude-sonnet-4","max_tokens":64,)" + kMessages + "}";
  const std::string chat_body = R"({"model":"gpt-4o",)" + kMessages + "}";
  const std::string gemini_body = R"({"contents":[{"role":"user","parts":[{"text":"Read the file and fix it."}]}]})";
  const std::string gemini_stream_path = "/v1beta/models/gemini-2.0-flash:streamGenerateContent";
  const ProviderUsage ollama{3105, 17, 0, 0};
  const std::string ollama_chat = R"({"model":"llama3",)" + kMessages + "}";  // streams by default
  const std::string ollama_generate = R"({"model":"llama3","prompt":"Read the file and fix it.","stream":true})";
  json ollama_whole = {{"body", R"({"model":"llama3","message":{"role":"assistant","content":"ok"},"done":true,)"
                                R"("prompt_eval_count":3105,"eval_count":17})"},
                       {"headers", json::array({json::array({"Content-Type", "application/json"})})}};

  // The chat road counts with the model's exact tokenizer, fragment by fragment.
  auto chat_count = [](const std::vector<std::string>& pieces) {
    auto counter = proxy::tokenizers::make_counter_for_model("gpt-4o");
    for (const auto& p : pieces) counter->add(p);
    return counter->total();
  };
  json responses_stream = {
      {"chunks",
       {"event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"ok\"}\n\n",
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":9000,"
        "\"input_tokens_details\":{\"cached_tokens\":4096},\"output_tokens\":17}}}\n\n"}},
      {"headers", json::array({json::array({"Content-Type", "text/event-stream"})})}};

  const std::vector<Case> cases = {
      // Anthropic's input_tokens leaves out what was read from or written to
      // its cache: the record's input is the whole prompt, as the others report it.
      {"messages stream", "/v1/messages", "/v1/messages", R"({"stream":true,)" + messages_body.substr(1),
       testsupport::anthropic_stream(kToolTurn, anthropic),
       {12703 + 1200 + 4321, 17, 4321, "anthropic.cache_read_input_tokens", false}},
      {"messages whole", "/v1/messages", "/v1/messages", messages_body,
       testsupport::anthropic_message("ok", anthropic),
       {12703 + 1200 + 4321, 17, 4321, "anthropic.cache_read_input_tokens", false}},
      {"messages stream without usage", "/v1/messages", "/v1/messages", R"({"stream":true,)" + messages_body.substr(1),
       testsupport::anthropic_stream(kToolTurn, std::nullopt),
       {std::nullopt, estimate_of(all_pieces(kToolTurn, true)), 0, std::nullopt, true}},
      {"chat stream", "/v1/chat/completions", "/v1/chat/completions", R"({"stream":true,)" + chat_body.substr(1),
       testsupport::openai_stream(kToolTurn, openai), {9000, 17, 4096, "openai.cached_tokens", false}},
      {"chat stream without usage", "/v1/chat/completions", "/v1/chat/completions",
       R"({"stream":true,)" + chat_body.substr(1), testsupport::openai_stream(kToolTurn, std::nullopt),
       {std::nullopt, chat_count(all_pieces(kToolTurn, true)), 0, std::nullopt, true}},
      {"responses stream", "/v1/responses", "/v1/responses", R"({"model":"gpt-4o","stream":true,"input":"hi"})",
       responses_stream, {9000, 17, 4096, "responses.cached_tokens", false}},
      {"gemini stream (events)", gemini_stream_path + "?alt=sse", gemini_stream_path, gemini_body,
       testsupport::gemini_stream(kToolTurn, gemini, true), {10277, 17, 2048, "gemini.cachedContentTokenCount", false}},
      {"gemini stream (array)", gemini_stream_path, gemini_stream_path, gemini_body,
       testsupport::gemini_stream(kToolTurn, gemini, false), {10277, 17, 2048, "gemini.cachedContentTokenCount", false}},
      // Gemini sends a function call whole: its arguments are counted as the
      // JSON text of the call's args.
      {"gemini stream without usage", gemini_stream_path + "?alt=sse", gemini_stream_path, gemini_body,
       testsupport::gemini_stream(kToolTurn, std::nullopt, true),
       {std::nullopt, estimate_of({"I'll look", " at it.", R"({"file_path":"/src/a.py"})"}), 0, std::nullopt, true}},
      {"gemini whole", "/v1beta/models/gemini-2.0-flash:generateContent",
       "/v1beta/models/gemini-2.0-flash:generateContent", gemini_body, testsupport::gemini_answer("ok", gemini),
       {10277, 17, 2048, "gemini.cachedContentTokenCount", false}},
      // Ollama reports its counts on the stream's final line only.
      {"ollama chat stream", "/api/chat", "/api/chat", ollama_chat, testsupport::ollama_stream(kToolTurn, ollama, true),
       {3105, 17, 0, std::nullopt, false}, true},
      {"ollama generate stream", "/api/generate", "/api/generate", ollama_generate,
       testsupport::ollama_stream(kToolTurn, ollama, false), {3105, 17, 0, std::nullopt, false}, true},
      {"ollama stream without counts", "/api/chat", "/api/chat", ollama_chat,
       testsupport::ollama_stream(kToolTurn, {}, true),
       {std::nullopt, estimate_of(kToolTurn.text), 0, std::nullopt, true}, true},
      {"ollama stream without an output count", "/api/chat", "/api/chat", ollama_chat,
       testsupport::ollama_stream(kToolTurn, {3105, 0, 0, 0}, true),
       {3105, estimate_of(kToolTurn.text), 0, std::nullopt, true}, true},
      {"ollama whole", "/api/chat", "/api/chat", R"({"model":"llama3","stream":false,)" + kMessages + "}", ollama_whole,
       {3105, 17, 0, std::nullopt, false}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    road.fake.script_one(c.fake_path, c.response);
    const std::string raw = road.exchange("POST", c.target, c.body, {{"x-session-id", "usage-" + std::to_string(i)}});
    ASSERT_EQ(raw_status(raw), 200);
    if (c.check_bytes) {
      EXPECT_EQ(testsupport::raw_body(raw), joined_chunks(c.response));
    }
    const auto rows = roadtest::telemetry_rows(road.fake, i + 1);
    ASSERT_EQ(rows.size(), i + 1);
    const json& row = rows[i];
    if (c.expect.input) {
      EXPECT_EQ(row["actual_input_tokens"], *c.expect.input) << "reported " << *c.expect.input;
    } else {
      ASSERT_TRUE(row["actual_input_tokens"].is_number_integer());
      EXPECT_GT(row["actual_input_tokens"].get<std::int64_t>(), 0);
    }
    EXPECT_EQ(row["actual_output_tokens"], c.expect.output);
    EXPECT_EQ(row["cached_input_tokens"], c.expect.cached);
    EXPECT_EQ(row["cache_measurement_source"], c.expect.source ? json(*c.expect.source) : json(nullptr));
    EXPECT_EQ(row["tokens_estimated"], c.expect.estimated);
    EXPECT_FALSE(row["incomplete"].get<bool>());
  }
}
