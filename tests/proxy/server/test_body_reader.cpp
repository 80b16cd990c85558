// Large bodies are decoded with long arrays of numbers packed: what the
// proxy forwards, estimates and refuses must not change by a byte. Random
// request bodies of every protocol, with long arrays of scalars placed
// anywhere (inside the members the shims read as well), go through both
// decodings and every shim's parse, block placement and serialisation.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/json_text.hpp"
#include "common/net/http_exception.hpp"
#include "proxy/providers/anthropic.hpp"
#include "proxy/providers/gemini.hpp"
#include "proxy/providers/ollama.hpp"
#include "proxy/providers/openai.hpp"
#include "proxy/providers/responses.hpp"
#include "proxy/roads/relay/relay_answers.hpp"
#include "proxy/server/body_reader.hpp"
#include "proxy/tokenizers/estimate_counter.hpp"
#include "proxy/upstream/token_estimates.hpp"

namespace {

using proxy::providers::Json;

const common::FixedClock& fixed_clock() {
  static const common::FixedClock fixed{common::UtcTime{}};
  return fixed;
}

constexpr std::string_view kBlock = "Project notes\n- first";
constexpr std::string_view kHash = "0123456789abcdef";

// Bodies of each protocol that the placements below start from.
const std::vector<std::string>& base_bodies() {
  static const std::vector<std::string> bodies = {
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"},
          {"role":"assistant","content":null,"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]},
          {"role":"tool","tool_call_id":"c1","content":"ok"}],"tools":[{"type":"function","function":{"name":"f"}}],
          "stream":true,"temperature":0.5,"quillmere_rung2":{"category":"code","threshold":0.5}})",
      R"({"model":"claude-sonnet-4","max_tokens":5,"system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],
          "messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}],
          "tools":[{"name":"t","input_schema":{},"cache_control":{"type":"ephemeral"}}],"metadata":{"user_id":"u"}})",
      R"({"model":"gpt-4o","input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}],
          "instructions":"be brief","stream":false})",
      R"({"model":"llama3","messages":[{"role":"user","content":"hi","images":[]}],"options":{"num_ctx":4096},"stream":false})",
      R"({"model":"llama3","prompt":"hi","system":"sys","context":[1,2,3]})",
      R"({"contents":[{"role":"user","parts":[{"text":"hi"},{"inline_data":{"mime_type":"x","data":"AA"}}]}],
          "systemInstruction":{"parts":[{"text":"sys"}]},"generationConfig":{"temperature":0.5},"tools":[]})",
  };
  return bodies;
}

class BodyMaker {
 public:
  explicit BodyMaker(unsigned seed) : rng_(seed) {}

  // A base body with one to three long arrays of scalars put in: as a new
  // member of a random object, or in place of a random value.
  std::string make() {
    Json body = Json::parse(base_bodies()[pick(base_bodies().size())]);
    std::vector<std::string> arrays;
    const std::size_t count = 1 + pick(3);
    for (std::size_t k = 0; k < count; ++k) {
      std::vector<Json*> nodes;
      collect(body, nodes);
      Json* at = pick(3) == 0 ? &body : nodes[pick(nodes.size())];
      const Json placeholder = "@array" + std::to_string(k) + "@";
      if (at->is_object() && (at == &body || pick(2))) {
        (*at)["pad" + std::to_string(k)] = placeholder;
      } else {
        *at = placeholder;
      }
      arrays.push_back(long_array());
    }
    std::string text = common::dumps(body, pick(2) ? common::json_style::compact : common::json_style::standard);
    for (std::size_t k = 0; k < arrays.size(); ++k) {
      const std::string quoted = "\"@array" + std::to_string(k) + "@\"";
      if (const auto at = text.find(quoted); at != std::string::npos) text.replace(at, quoted.size(), arrays[k]);
    }
    return text;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  static void collect(Json& v, std::vector<Json*>& out) {
    out.push_back(&v);
    if (v.is_structured())
      for (auto& child : v) collect(child, out);
  }

  // 4,050 to 4,250 scalars (around the packing threshold), sometimes with a
  // string, an object or an array late in it.
  std::string long_array() {
    static const char* const kScalars[] = {"0",   "-0",    "7",    "-12", "18446744073709551615", "1.5", "-0.0",
                                           "1e5", "1E-7",  "2.50", "1e16", "123456789012345678901234567890",
                                           "true", "false", "null"};
    const std::size_t n = 4050 + pick(200);
    const std::size_t odd_one = pick(5) == 0 ? pick(n) : n;
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += pick(8) ? "," : " , ";
      if (i == odd_one) {
        const char* const kOthers[] = {"\"a,b\"", "{\"role\":\"user\",\"content\":\"x\"}", "[1,2]"};
        out += kOthers[pick(3)];
      } else {
        out += kScalars[pick(std::size(kScalars))];
      }
    }
    return out + "]";
  }

  std::mt19937 rng_;
};

proxy::providers::OpenAIShim make_openai() {
  proxy::providers::OpenAIShim::Options o;
  o.token_count = [](std::string_view text) { return static_cast<std::int64_t>(text.size() / 4); };
  o.router = proxy::providers::local_route_model;
  o.clock = &fixed_clock();
  return proxy::providers::OpenAIShim("https://up.example", std::move(o));
}

// Everything the proxy derives from a decoded body and sends or records, as
// one text: each shim's forwarded bytes (or its refusal), the Responses
// placement and the input estimate.
std::string outcome(const Json& body) {
  static const auto openai = make_openai();
  static const proxy::providers::AnthropicShim anthropic("https://up.example", &fixed_clock());
  static const proxy::providers::OllamaShim ollama("http://up.example", &fixed_clock());
  static const proxy::providers::GeminiShim gemini("https://up.example", &fixed_clock());
  std::string out;
  const proxy::providers::ProviderShim* shims[] = {&openai, &anthropic, &ollama, &gemini};
  for (const auto* shim : shims) {
    out += std::string(shim->name()) + ": ";
    try {
      const auto parsed = shim->parse_request(body);
      const auto placed = shim->inject_context(parsed, kBlock, kHash);
      const Json forwarded = shim->serialize_request(placed);
      out += proxy::roads::upstream_body_text(forwarded);
      out += " model=" + placed.model + " stream=" + std::to_string(placed.stream);
      proxy::tokenizers::EstimateCounter counter;
      out += " estimate=" + std::to_string(proxy::upstream::_estimate_stream_input_tokens(forwarded, counter)) +
             " ollama estimate=" + std::to_string(proxy::upstream::_estimate_ollama_input_tokens(forwarded, counter));
    } catch (const std::exception& e) {
      out += std::string("refused: ") + e.what();
    }
    out += '\n';
  }
  try {
    out += "responses: " + common::dumps(proxy::providers::inject_instructions(body, kBlock, kHash, fixed_clock()).first);
    out += " last user text: " + proxy::providers::last_user_text(body).value_or("none");
    out += " messages: " + common::dumps(proxy::providers::input_messages(body));
  } catch (const std::exception& e) {
    out += std::string("refused: ") + e.what();
  }
  return out;
}

bool holds_packed(const Json& v) {
  if (common::is_packed_array(v)) return true;
  if (v.is_structured())
    for (const auto& child : v)
      if (holds_packed(child)) return true;
  return false;
}

std::string decoded(const std::string& raw, Json (*decode)(const std::string&), Json& value) {
  try {
    value = decode(raw);
    return {};
  } catch (const common::net::HTTPException& e) {
    return e.what();
  }
}

}  // namespace

TEST(LargeBodyDecoding, ForwardsEstimatesAndRefusesExactlyAsThePlainDecoding) {
  std::size_t packed_bodies = 0;
  for (unsigned seed = 1; seed <= 80; ++seed) {
    const std::string raw = BodyMaker(seed).make();
    SCOPED_TRACE(raw.substr(0, 400));
    Json plain, large;
    const std::string plain_error = decoded(raw, proxy::server::decode_json_body, plain);
    const std::string large_error = decoded(raw, proxy::server::decode_large_json_body, large);
    ASSERT_EQ(large_error, plain_error);
    if (!plain_error.empty()) continue;
    packed_bodies += holds_packed(large);
    EXPECT_EQ(outcome(large), outcome(plain));
  }
  EXPECT_GT(packed_bodies, 25u);  // the bodies did exercise packing
}

TEST(LargeBodyDecoding, MembersTheRoadsReadAreNeverPacked) {
  std::string many = "[0";
  for (int i = 0; i < 5000; ++i) many += ",0";
  many += "]";
  const std::string_view keys[] = {"model",  "messages", "tools",        "stream", "system",
                                   "contents", "systemInstruction", "input", "instructions", "prompt",
                                   proxy::providers::RUNG2_OPTION};
  for (const std::string_view key : keys) {
    const Json body =
        proxy::server::decode_large_json_body("{\"" + std::string(key) + "\":{\"a\":" + many + "},\"other\":" + many + "}");
    EXPECT_FALSE(holds_packed(body[std::string(key)])) << key;
    EXPECT_TRUE(common::is_packed_array(body["other"])) << key;
  }
}

namespace {

// A chat body of `bytes` whose one message repeats `unit`.
std::string body_of(std::size_t bytes, std::string_view unit) {
  std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":")";
  while (body.size() + unit.size() + 4 <= bytes) body += unit;
  body += R"("}]})";
  body.resize(bytes, ' ');
  return body;
}

// A body of `bytes` that is an array of small numbers.
std::string numbers_of(std::size_t bytes) {
  std::string body = R"({"model":"gpt-4o","n":[)";
  while (body.size() + 6 <= bytes) body += "1,";
  body += "1]}";
  body.resize(bytes, ' ');
  return body;
}

// A text of 4 KB of letters, then 192 KB of commas: runs of commas as long
// as the counter's widest step, so a count that overflows within it misses
// them all.
std::string commas_after_letters() {
  std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":")";
  body.resize(4096, 'a');
  body.append(192 * 1024, ',');
  return body + R"("}]})";
}

// A body of `size` bytes with `separators` commas and colons in all, those
// of its text in one run at the start (or the end) of its content.
std::string comma_run_body(std::size_t size, std::size_t separators, bool at_end) {
  const std::string head = R"({"model":"gpt-4o","messages":[{"role":"user","content":")", tail = R"("}]})";
  std::size_t own = 0;
  for (char c : head + tail) own += c == ',' || c == ':';
  const std::string run(separators - own, ','), letters(size - head.size() - tail.size() - run.size(), 'a');
  return head + (at_end ? letters + run : run + letters) + tail;
}

}  // namespace

TEST(BodyReader, OnlyLongTextsUpToTheTextBoundAreDecodedOnTheLoop) {
  using proxy::server::decodes_on_loop;
  using proxy::server::INLINE_BYTES_PER_VALUE;
  using proxy::server::INLINE_TEXT_BODY_BYTES;
  const std::size_t always = common::net::INLINE_DECODE_BYTES;
  // Just under and just over one comma or colon per INLINE_BYTES_PER_VALUE
  // bytes (the body's own few separators included).
  const std::string sparse(INLINE_BYTES_PER_VALUE, 'a'), dense(INLINE_BYTES_PER_VALUE - 2, 'a');
  struct Case {
    const char* what;
    std::string body;
    bool on_loop;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"small and dense", numbers_of(always), true},
      {"just past the first bound, dense", numbers_of(always + 1), false},
      {"prose", body_of(100 * 1024, "The loader reads each row and hands it on. "), true},
      {"an agent's conversation of 1 MiB", body_of(1 << 20, "The loader reads each row and hands it on. "), true},
      {"prose at the text bound", body_of(INLINE_TEXT_BODY_BYTES, "The loader reads each row. "), true},
      {"prose past the text bound", body_of(INLINE_TEXT_BODY_BYTES + 1, "The loader reads each row. "), false},
      {"code with commas", body_of(100 * 1024, "f(a, b, c); "), false},
      {"commas and colons counted alike", body_of(100 * 1024, "a: b, "), false},
      {"just under the density bound", body_of(INLINE_TEXT_BODY_BYTES, sparse + ","), true},
      {"just over the density bound", body_of(INLINE_TEXT_BODY_BYTES, dense + ","), false},
      {"dense numbers", numbers_of(100 * 1024), false},
      {"a text of commas after 4 KB of letters", commas_after_letters(), false},
  };
  std::vector<Case> runs;
  // Runs of commas long enough to pass through every lane of the counter
  // many times, at the bound and one past it, in bodies of whole and broken
  // blocks.
  for (const std::size_t size : {INLINE_TEXT_BODY_BYTES, INLINE_TEXT_BODY_BYTES - 33, std::size_t{100 * 1024 + 7}}) {
    const std::size_t bound = size / INLINE_BYTES_PER_VALUE;
    for (const bool at_end : {false, true}) {
      runs.push_back({"a run of commas at the bound", comma_run_body(size, bound, at_end), true});
      runs.push_back({"a run of commas one past the bound", comma_run_body(size, bound + 1, at_end), false});
    }
  }
  for (const Case& c : runs) EXPECT_EQ(decodes_on_loop(c.body), c.on_loop) << c.what << " " << c.body.size();
  for (const Case& c : cases) EXPECT_EQ(decodes_on_loop(c.body), c.on_loop) << c.what;
}
