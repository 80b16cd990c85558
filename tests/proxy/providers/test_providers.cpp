// Edge cases of each shim, as tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/pytext.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/providers/responses.hpp"
#include "proxy/tokenizers/bpe.hpp"
#include "shim_fixture.hpp"

using namespace proxy::providers;
using shimtest::wire;

namespace {

// Two different hashes of equal length. H is the hash passed for the block being injected; H_OLD
// marks text left by an earlier one.
const std::string H = "0123456789abcdef";
const std::string H_OLD = "fedcba9876543210";

Json J(const char* text) { return common::parse_json(text); }

// Builds the marked text that injection should produce. It matches a shim's output just when that
// shim uses the same fixed clock, which is why the injection tests below pass golden_clock to
// theirs.
std::string marked(const std::string& text, const std::string& hash) {
  return proxy::providers::wrap_block_with_markers(text, hash, {}, shimtest::golden_clock());
}

// Takes the options by value, so setting the clock does not touch the caller's copy. The shim gets
// a pointer to the clock, and the referenced clock has to outlive it.
OpenAIShim openai_with(OpenAIShim::Options o) {
  o.clock = &shimtest::golden_clock();
  return OpenAIShim("https://up.example", std::move(o));
}

}  // namespace

// Trailing slashes are ignored, however many, but case and the rest of the path must match.
// "/v1/messages/count_tokens" is therefore no match although it starts with a known path.
TEST(Detect, EachShimKnowsItsPaths) {
  OpenAIShim openai;
  AnthropicShim anthropic;
  OllamaShim ollama;
  GeminiShim gemini;
  struct Case {
    const ProviderShim* shim;
    const char* path;
    bool expect;
  } cases[] = {
      {&openai, "/v1/chat/completions/", true},
      {&openai, "/v1/completions", true},
      {&openai, "/V1/chat/completions", false},
      {&openai, "/v1/chat", false},
      {&anthropic, "/v1/messages", true},
      {&anthropic, "/v1/messages//", true},
      {&anthropic, "/v1/messages/count_tokens", false},
      {&anthropic, "/v1/chat/completions", false},
      {&ollama, "/api/chat", true},
      {&ollama, "/api/generate/", true},
      {&ollama, "/api/chat//", true},
      {&ollama, "/api/tags", false},
      {&ollama, "/api/show", false},
      {&ollama, "/api/embed", false},
      {&gemini, "/v1beta/models/gemini-pro:generateContent", true},
      {&gemini, "/v9/models/x:streamGenerateContent?alt=sse", true},
      {&gemini, "/v1alpha/models/x:generateContent", true},  // version not checked here
      {&gemini, "/v1/models/x:countTokens", false},
      {&gemini, "/v1/models:generateContent", false},
  };
  // Calls through the base pointer, so the four shims are tested through the interface they share.
  for (const auto& c : cases) EXPECT_EQ(c.shim->detect(c.path), c.expect) << c.shim->name() << " " << c.path;
  // A shim built without an address has this default; the next line shows that a given one keeps
  // its trailing slash.
  EXPECT_EQ(openai.upstream_url(), "https://api.deepseek.com");
  EXPECT_EQ(AnthropicShim("https://x/").upstream_url(), "https://x/");  // kept as given
}

// The hash search reads a long text through memchr on the needle's rarest
// byte: it must find exactly what a plain search finds, at the text's ends,
// across near misses, and where that byte is common enough to send the
// search on to memmem part way through.
TEST(JsonHoldsText, AnswersAsAPlainSearch) {
  const std::string needle = "ty:hash=0123abcd";
  // This sentence holds no colon, equals sign or digit, so a search keyed on such a byte crosses
  // the whole text without a candidate.
  std::string prose;
  while (prose.size() < 300'000) prose += "The loader reads each row and hands it on. ";
  // Each 17-byte repeat agrees with the needle for 15 bytes and fails on the sixteenth. That gives
  // a dense run of near misses and two colons per repeat.
  std::string colons;
  while (colons.size() < 300'000) colons += "ty:hash=0123abcX:";
  // The short texts cover the ends: empty, a prefix, the needle alone, one byte before or after
  // it, and the needle without its last byte, which must not read past the end or match.
  std::vector<std::string> texts = {"", "ty:hash", needle, "x" + needle, needle + "x", prose, colons,
                                     std::string(50'000, ':') + needle, "ty:hash=0123abc"};
  // Start, one byte in, middle, and the last position where the needle still fits. Overwriting an
  // equal number of bytes keeps the length unchanged.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, prose.size() / 2, prose.size() - needle.size()}) {
    std::string with = prose;
    with.replace(at, needle.size(), needle);
    texts.push_back(with);
  }
  // Offset 5 lies inside the first near miss, so the true match starts in the middle of a false
  // one.
  for (std::size_t at : {std::size_t{5}, colons.size() / 2, colons.size() - needle.size()}) {
    std::string with = colons;
    with.replace(at, needle.size(), needle);
    texts.push_back(with);
  }
  for (const std::string& text : texts) {
    // The standard library's search is the reference, so no expected value is written by hand.
    const bool expected = text.find(needle) != std::string::npos;
    // The message shows just the first 60 bytes and the size, as the long texts run to 300,000
    // bytes.
    EXPECT_EQ(json_holds_text(nlohmann::ordered_json(text), needle), expected) << text.substr(0, 60) << " (" << text.size() << " bytes)";
    // The same text as a value inside an object inside an array, so the walk has to descend to
    // reach it.
    EXPECT_EQ(json_holds_text(nlohmann::ordered_json::array({1, {{"k", text}}}), needle), expected);
  }
  EXPECT_TRUE(json_holds_text(nlohmann::ordered_json::object({{needle, 1}}), needle)) << "keys are searched too";
  EXPECT_TRUE(json_holds_text(nlohmann::ordered_json("abc"), "")) << "the empty needle is everywhere";
  // A needle that overlaps itself, found at the first of several positions.
  EXPECT_TRUE(json_holds_text(nlohmann::ordered_json("aaaa"), "aa"));
  // The needle is longer than the text, so there is no position to try.
  EXPECT_FALSE(json_holds_text(nlohmann::ordered_json("a"), "aa"));
}

// The walk keeps a few dozen values to visit in place and the rest on the
// heap: a needle is found wherever it sits in a value whose walk outgrows
// that room, as wide (the first element is visited last) or as deep.
TEST(JsonHoldsText, FindsTheNeedleBeyondTheRoomKeptInPlace) {
  using Json = nlohmann::ordered_json;
  const std::string needle = "ty:hash=0123abcd";
  // The sizes 31, 32 and 33 step across a boundary one value at a time; 1 and 500 lie far to
  // either side.
  for (const std::size_t size : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33}, std::size_t{500}}) {
    // First, middle and last element. For size 1 the three positions are all 0, which just repeats
    // the check.
    for (const std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      // Rebuilt for each position, so a needle placed in the previous round cannot satisfy this
      // one.
      Json wide = Json::array();
      for (std::size_t i = 0; i < size; ++i) wide.push_back(Json{{"role", "user"}, {"content", "text " + std::to_string(i)}});
      // Checks that the plain list does not match, so the later success must come from the element
      // changed next.
      EXPECT_FALSE(json_holds_text(wide, needle)) << size;
      wide[at]["content"] = "before " + needle + " after";
      EXPECT_TRUE(json_holds_text(wide, needle)) << "wide " << size << " at " << at;
    }
    // The needle sits in the innermost array, and every later step wraps another level around it.
    Json deep = Json::array({"x " + needle});
    // Each level pairs a small object with the nested array. The walk thus has a sibling to deal
    // with at each depth, not just one long chain.
    for (std::size_t i = 0; i < size; ++i) deep = Json::array({Json::object({{"k" + std::to_string(i), 1}}), std::move(deep)});
    EXPECT_TRUE(json_holds_text(deep, needle)) << "deep " << size;
  }
}

// Sets the first three members and leaves the others to their defaults. A change to one record's
// tools must not show in the other.
TEST(ParsedRequestRecord, DefaultsAreIndependent) {
  ParsedRequest a{J(R"({"a":1})"), Json::array(), std::nullopt};
  ParsedRequest b{J(R"({"b":1})"), Json::array(), std::nullopt};
  a.tools.push_back(J(R"({"name":"t"})"));
  EXPECT_TRUE(b.tools.empty());
  EXPECT_EQ(b.model, "");
  EXPECT_FALSE(b.stream);
  EXPECT_TRUE(b.extra.empty());
}

// --- OpenAI -------------------------------------------------------------------

TEST(OpenAISanitize, ToolHistoryTable) {
  // A call with a blank name is removed together with its tool result, matched by id. If no valid
  // call remains, the entry loses its tool_calls key, and goes entirely when its content is null
  // or missing. Example: call "a" without a name beside the text "let me" leaves just the text,
  // and the result for "a" disappears. A user entry or a later assistant entry with a tool_calls
  // key ends the pairing, so a result after it stays even if its id matches.
  struct Case {
    const char* name;
    const char* in;
    const char* expect;
  } cases[] = {
      {"absent/null/object/text", "null", "[]"},
      {"object", R"({"role":"user"})", "[]"},
      {"non-object entries dropped", R"([1,"x",{"role":"user","content":"q"}])", R"([{"role":"user","content":"q"}])"},
      {"blank name call and its result removed",
       R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f"}},{"id":"b","function":{"name":"   "}}]},
           {"role":"tool","tool_call_id":"a"},{"role":"tool","tool_call_id":"b"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f"}}]},{"role":"tool","tool_call_id":"a"}])"},
      {"only invalid call, null content: both gone",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"a","function":{"name":""}}]},{"role":"tool","tool_call_id":"a"}])",
       "[]"},
      {"only invalid call, text content: kept without tool_calls",
       R"([{"role":"assistant","content":"let me","tool_calls":[{"id":"a","function":{"name":""}}]},{"role":"tool","tool_call_id":"a"}])",
       R"([{"role":"assistant","content":"let me"}])"},
      {"empty parts array counts as content",
       R"([{"role":"assistant","content":[],"tool_calls":[{"function":{}}]}])", R"([{"role":"assistant","content":[]}])"},
      {"missing ids match", R"([{"role":"assistant","tool_calls":[{"function":{"name":""}}]},{"role":"tool"}])", "[]"},
      {"empty-text ids match",
       R"([{"role":"assistant","tool_calls":[{"id":"","function":{"name":""}}]},{"role":"tool","tool_call_id":""}])", "[]"},
      {"a user entry in between ends the pairing",
       R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":""}}]},{"role":"user","content":"u"},{"role":"tool","tool_call_id":"a"}])",
       R"([{"role":"user","content":"u"},{"role":"tool","tool_call_id":"a"}])"},
      {"a later assistant with tool_calls resets",
       R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":""}}]},{"role":"assistant","content":"c","tool_calls":[]},{"role":"tool","tool_call_id":"a"}])",
       R"([{"role":"assistant","content":"c"},{"role":"tool","tool_call_id":"a"}])"},
      {"tool_calls null passes and resets",
       R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":""}}]},{"role":"assistant","tool_calls":null},{"role":"tool","tool_call_id":"a"}])",
       R"([{"role":"assistant","tool_calls":null},{"role":"tool","tool_call_id":"a"}])"},
      {"invalid calls between valid ones: order of calls and keys kept",
       R"([{"role":"assistant","tool_calls":[{"id":"x","function":{"name":""}},{"id":"a","function":{"name":"f"}},7,
           {"id":"b","function":{"name":"g"}},{"id":"y","function":{"name":" "}}],"content":"t","z":1},
           {"role":"tool","tool_call_id":"x"},{"role":"tool","tool_call_id":"a"},{"role":"tool","tool_call_id":"y"},
           {"role":"tool","tool_call_id":"b"},{"role":"tool","tool_call_id":null}])",
       R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f"}},{"id":"b","function":{"name":"g"}}],
           "content":"t","z":1},{"role":"tool","tool_call_id":"a"},{"role":"tool","tool_call_id":"b"}])"},
      {"entries after dropped ones keep their order",
       R"([0,{"role":"assistant","tool_calls":[{"id":"a","function":{"name":""}}]},{"role":"tool","tool_call_id":"a"},
           {"role":"user","content":"1"},null,{"role":"assistant","content":"2"},{"role":"tool","tool_call_id":"a"}])",
       R"([{"role":"user","content":"1"},{"role":"assistant","content":"2"},{"role":"tool","tool_call_id":"a"}])"},
      {"history without faults comes back equal",
       R"([{"role":"system","content":"s"},{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f"}}]},{"role":"tool","tool_call_id":"a"}])",
       R"([{"role":"system","content":"s"},{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f"}}]},{"role":"tool","tool_call_id":"a"}])"},
  };
  // Both sides are compared as serialised text, so the order of entries and keys counts as well as
  // their values.
  for (const auto& c : cases) {
    // Passes a temporary, whose contents the function may reuse; the block below passes a named
    // list, which it may not alter.
    EXPECT_EQ(wire(sanitize_tool_history(J(c.in))), wire(J(c.expect))) << c.name;
    // A list given by reference is left as it was.
    const Json given = J(c.in);
    // Taken before the call, so that the last check can tell a changed argument from an unchanged
    // one.
    const std::string before = wire(given);
    EXPECT_EQ(wire(sanitize_tool_history(given)), wire(J(c.expect))) << c.name;
    EXPECT_EQ(wire(given), before) << c.name;
  }
}

// Serialising puts model, messages, tools and stream first and then the remaining members in the
// order they came. An empty tool list is left out, and a missing model or message list is filled
// in as empty.
TEST(OpenAIShimParse, SerialisedShapeAndFailures) {
  OpenAIShim shim;
  // A client's "stream": false goes on as it was sent.
  EXPECT_EQ(wire(shim.serialize_request(shim.parse_request(J(R"({"stream":false,"tools":[],"x":1})")))),
            R"({"model":"","messages":[],"stream":false,"x":1})");
  // The input order b, stream, tools, messages, a, model comes out with the known members first
  // and then b before a. The number 1 for stream is read as true.
  EXPECT_EQ(wire(shim.serialize_request(shim.parse_request(
                J(R"({"b":1,"stream":1,"tools":[{"t":1}],"messages":[],"a":2,"model":"m"})")))),
            R"({"model":"m","messages":[],"tools":[{"t":1}],"stream":true,"b":1,"a":2})");
  // Null counts as no tools, unlike the number, boolean and text in the next list, which are
  // refused.
  EXPECT_TRUE(shim.parse_request(J(R"({"tools":null})")).tools.empty());
  // Each entry is valid JSON of the wrong shape, so the error comes from the shim and not from the
  // parser. A threshold has to be a number or text that reads as one; "high", null and a list are
  // not.
  for (const char* bad : {"[]", R"({"tools":3})", R"({"tools":true})", R"({"tools":"abc"})",
                          R"({"quillmere_rung2":{"threshold":"high"}})", R"({"quillmere_rung2":{"threshold":null}})",
                          R"({"quillmere_rung2":{"threshold":[1]}})"}) {
    EXPECT_THROW(shim.parse_request(J(bad)), ShapeError) << bad;
  }
}

TEST(OpenAIShimRouting, OptionTable) {
  // Filled by the router below. Its size tells whether routing ran, and its entries show what the
  // shim passed on.
  std::vector<RouteRequest> seen;
  // Escalates whatever it is asked, even when the request says routing is disabled. The checks
  // below thereby see what the shim does with an answer, not a policy.
  auto escalate = [&](const RouteRequest& r) {
    seen.push_back(r);
    return CategoryRoute{r.rung2_model.value_or(r.rung1_model), true, r.category, "private policy selected rung 2",
                         "v9", "w"};
  };
  // The configured values differ from those in the third request, so each check can tell which
  // source won.
  OpenAIShim::Options o;
  o.rung2_enabled = true;
  o.rung2_model = "big";
  o.rung2_threshold = 0.4;
  o.router = escalate;
  const OpenAIShim shim = openai_with(o);

  // Not an object: removed, no routing, no record.
  auto p = shim.parse_request(J(R"({"model":"m","quillmere_rung2":true})"));
  // An option value of true is not an object, so the router is not asked at all.
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(p.extra.contains("_quillmere_rung2_route"));
  // The option member is gone from the outgoing body too, and the model is still the client's.
  EXPECT_EQ(wire(shim.serialize_request(p)), R"({"model":"m","messages":[]})");

  // {} routes with the configured settings; the record never goes upstream.
  p = shim.parse_request(J(R"({"model":"m","quillmere_rung2":{},"_quillmere_rung2_route":"client"})"));
  // Stops here if the router was not called, because the next lines index the list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].category.has_value());
  EXPECT_EQ(seen[0].rung2_model, "big");
  EXPECT_TRUE(seen[0].enabled);
  EXPECT_DOUBLE_EQ(seen[0].threshold, 0.4);
  // The router's answer replaces the client's model "m" in the parsed request.
  EXPECT_EQ(p.model, "big");
  // The client sent a member under the same key with the text "client"; the shim's own record
  // takes its place. The route's last value, "w", is not part of the record.
  EXPECT_EQ(wire(p.extra["_quillmere_rung2_route"]),
            R"({"escalated":true,"category":null,"reason":"private policy selected rung 2","version":"v9"})");
  EXPECT_EQ(wire(shim.serialize_request(p)), R"({"model":"big","messages":[]})");

  // Option values win; "enabled" must be the literal true; text thresholds are read.
  p = shim.parse_request(J(R"({"model":"m","quillmere_rung2":{"category":7,"model":"opt","enabled":"true","threshold":"0.8"}})"));
  // The list grows across requests, so this one is entry 1.
  ASSERT_EQ(seen.size(), 2u);
  // A numeric category is handed to the router as text.
  EXPECT_EQ(seen[1].category, "7");
  EXPECT_EQ(seen[1].rung2_model, "opt");
  // The text "true" overrides the configured true with false. A client that quotes the value
  // therefore switches routing off instead of on.
  EXPECT_FALSE(seen[1].enabled);
  EXPECT_DOUBLE_EQ(seen[1].threshold, 0.8);
  // The model changes although enabled is false: the shim passes that flag on and applies whatever
  // the router returns. Honouring it is up to the router.
  EXPECT_EQ(p.model, "opt");
}

// The decision made without a router keeps the first model for each row and differs in the reason.
// Each of the first five rows has a single fault, so its reason can come from just that check.
TEST(OpenAIShimRouting, LocalOutcomesStayOnRungOne) {
  // The values of a row are the first model, category, second model, enabled flag and threshold.
  // An empty second model counts as none, NaN and 1.5 are out of range, and 1.0 is accepted, so
  // the last row gets as far as the missing service.
  struct Case {
    RouteRequest r;
    const char* reason;
  } cases[] = {
      {{"m", std::nullopt, "big", false, 0.5}, "router disabled"},
      {{"m", std::nullopt, std::nullopt, true, 0.5}, "no rung-2 model configured"},
      {{"m", std::nullopt, "", true, 0.5}, "no rung-2 model configured"},
      {{"m", std::nullopt, "big", true, 1.5}, "invalid routing threshold"},
      {{"m", std::nullopt, "big", true, std::nan("")}, "invalid routing threshold"},
      {{"m", "cat", "big", true, 1.0}, "private routing service unavailable; retained rung 1"},
  };
  for (const auto& c : cases) {
    const CategoryRoute route = local_route_model(c.r);
    EXPECT_EQ(route.reason, c.reason);
    EXPECT_EQ(route.model, "m");
    EXPECT_FALSE(route.escalated);
    // The version is the same for every local outcome, whichever reason applies.
    EXPECT_EQ(route.version, "private-engine/model-route-v1");
  }
  // Through the shim with no router wired: "enabled" text gives the disabled reason.
  OpenAIShim shim;
  // The body names no second model either, and the reason reported is the disabled one. This test
  // relies on no router being installed at the time.
  auto p = shim.parse_request(J(R"({"model":"m","quillmere_rung2":{"enabled":"true"}})"));
  EXPECT_EQ(p.extra["_quillmere_rung2_route"]["reason"], "router disabled");
  EXPECT_EQ(p.model, "m");
}

// A shim without a router of its own asks the one the program installed,
// and the local outcomes again once it is taken away.
TEST(OpenAIShimRouting, InstalledRouterServesShimsWithoutTheirOwn) {
  // The installed router is shared by the whole process. It reads the optional second model
  // without checking it, which holds here because the request names "big".
  install_model_router([](const RouteRequest& r) {
    return CategoryRoute{*r.rung2_model, true, r.category, "private policy selected rung 2", "v9", "w"};
  });
  OpenAIShim shim;
  auto p = shim.parse_request(J(R"({"model":"m","quillmere_rung2":{"enabled":true,"model":"big"}})"));
  EXPECT_EQ(p.model, "big");
  EXPECT_EQ(p.extra["_quillmere_rung2_route"]["version"], "v9");

  // An empty function removes the router. Without this step it would stay in place for tests that
  // run later in the same process.
  install_model_router({});
  // The same shim object is used again and now gives the local answer. The installed router is
  // therefore looked up for each request and not kept from construction.
  p = shim.parse_request(J(R"({"model":"m","quillmere_rung2":{"enabled":true,"model":"big"}})"));
  EXPECT_EQ(p.model, "m");
  EXPECT_EQ(p.extra["_quillmere_rung2_route"]["reason"], "private routing service unavailable; retained rung 1");
}

// A block below 1024 tokens is padded by (1024 - tokens + 16) * 4 spaces inside a comment. For
// 1023 tokens that is 17 * 4 = 68, for 1000 it is 40 * 4 = 160, and from 1024 on the block stays
// as it is.
TEST(OpenAIShimCache, PaddingTable) {
  struct Case {
    std::int64_t tokens;
    std::size_t spaces;  // 0: unchanged
  } cases[] = {{1024, 0}, {5000, 0}, {1023, 68}, {1000, 160}, {0, (1024 + 16) * 4}};
  for (const auto& c : cases) {
    OpenAIShim::Options o;
    // Ignores the text and returns the row's count, so the padding can be checked without a real
    // tokenizer. The captured row outlives the shim, which is gone at the end of the next
    // statement.
    o.token_count = [&](std::string_view) { return c.tokens; };
    const std::string out = openai_with(o).wrap_for_cache("BLOCK").get<std::string>();
    // Zero cannot be a real padding size, as the smallest is 68, so it can stand for "unchanged".
    if (c.spaces == 0) {
      EXPECT_EQ(out, "BLOCK") << c.tokens;
    } else {
      EXPECT_EQ(out, "BLOCK\n<!-- pad:" + std::string(c.spaces, ' ') + "-->") << c.tokens;
    }
  }
  // The character estimate: 3584 code points count 1024, one less counts 1023.
  OpenAIShim::Options est;
  // The estimate counts 3.5 code points per token and rounds down: 3584 / 3.5 is exactly 1024,
  // while 3583 / 3.5 is about 1023.7 and becomes 1023.
  est.token_count = estimate_tokens;
  const OpenAIShim shim = openai_with(est);
  EXPECT_EQ(shim.wrap_for_cache(std::string(3584, 'x')).get<std::string>(), std::string(3584, 'x'));
  // One character fewer crosses the limit and brings the smallest padding, 68 spaces.
  EXPECT_EQ(shim.wrap_for_cache(std::string(3583, 'x')).get<std::string>(),
            std::string(3583, 'x') + "\n<!-- pad:" + std::string(68, ' ') + "-->");
  // Seven characters of two bytes each: 7 / 3.5 gives 2, whereas counting the 14 bytes would give
  // 4.
  EXPECT_EQ(estimate_tokens("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), 2);  // code points, not bytes
  // 6 / 3.5 is about 1.7, so this shows rounding down rather than to the nearest.
  EXPECT_EQ(estimate_tokens("abcdef"), 1);
}

TEST(OpenAIShimCache, DefaultCounterIsTheExactEncoding) {
  // 3584 "x" are 1024 by the estimate but far fewer cl100k tokens, so the
  // exact counter pads where the estimate would not.
  const std::string block(3584, 'x');
  // The expected padding comes from the encoder itself, so the test does not hard-code a token
  // count.
  const auto& enc = proxy::tokenizers::get_encoding("cl100k_base");
  const auto tokens = static_cast<std::int64_t>(enc.count(block));
  // The padding formula below needs a count under the limit; a larger one would make the
  // difference shrink below the 16 extra tokens and could wrap when cast to an unsigned size.
  ASSERT_LT(tokens, 1024);
  const std::string padded =
      block + "\n<!-- pad:" + std::string(static_cast<std::size_t>((1024 - tokens + 16) * 4), ' ') + "-->";
  // The first shim looks the table up; one made after it counts with the
  // table it found, as does the first once more.
  OpenAIShim shim;
  EXPECT_EQ(shim.wrap_for_cache(block).get<std::string>(), padded);
  // Constructed after the first shim has already counted once, so it takes the path where the
  // table is known.
  OpenAIShim later;
  EXPECT_EQ(later.wrap_for_cache(block).get<std::string>(), padded);
  EXPECT_EQ(shim.wrap_for_cache(block).get<std::string>(), padded);
}

TEST(OpenAIShimCache, RecountedBlocksPadExactlyAsAFreshCount) {
  // Blocks that come back (the usual case), blocks that differ only in their
  // last character or length, and more distinct blocks than are remembered.
  const auto& enc = proxy::tokenizers::get_encoding("cl100k_base");
  std::vector<std::string> blocks;
  // Six blocks, each of another letter and 37 characters longer than the one before, with the same
  // ending. Neither their start nor their length is shared, just the tail.
  for (int i = 0; i < 6; ++i) blocks.push_back(std::string(1500 + 37 * i, 'a' + i) + " def f():\n    return 1\n");
  // Same length as block 0 with the final newline turned into "2". A memory that compared just
  // length or beginning would return block 0's count for it.
  blocks.push_back(blocks[0].substr(0, blocks[0].size() - 1) + "2");
  // Block 0 plus one space, so block 0 is its prefix.
  blocks.push_back(blocks[0] + " ");
  // Starts with an immediate repeat, mixes block 0 with its near twins 6 and 7, goes through the
  // others, and then returns to blocks seen earlier. A stale or misplaced count would show up as
  // wrong padding.
  const std::vector<std::size_t> order = {0, 0, 1, 6, 0, 7, 2, 3, 4, 5, 0, 1, 6, 7, 0, 5, 5};
  // One shim serves the whole sequence, since what it remembers between calls is the thing under
  // test.
  OpenAIShim shim;
  for (std::size_t k : order) {
    const std::string& block = blocks[k];
    // Counted anew each time, independent of what the shim has remembered.
    const auto tokens = static_cast<std::int64_t>(enc.count(block));
    ASSERT_LT(tokens, 1024);
    EXPECT_EQ(shim.wrap_for_cache(block).get<std::string>(),
              block + "\n<!-- pad:" + std::string(static_cast<std::size_t>((1024 - tokens + 16) * 4), ' ') + "-->")
        << k;
  }
}

TEST(OpenAIShimCache, SkipDoesNotCountTokens) {
  // Counts how often the shim asks for a token count, which is the costly step that a repeated
  // injection should avoid.
  int calls = 0;
  OpenAIShim::Options o;
  o.token_count = [&](std::string_view) {
    ++calls;
    // Above the limit of 1024, so the block goes in without padding.
    return std::int64_t{2000};
  };
  const OpenAIShim shim = openai_with(o);
  auto p = shim.parse_request(J(R"({"messages":[{"role":"user","content":"q"}]})"));
  p = shim.inject_context(p, "B", H);
  // The first injection wraps the block and therefore counts once.
  EXPECT_EQ(calls, 1);
  // The messages now carry hash H. The shim sees that the block is already there and returns
  // before wrapping it, so the counter stays at 1.
  p = shim.inject_context(p, "B", H);
  EXPECT_EQ(calls, 1);
}

// --- Anthropic ------------------------------------------------------------------

TEST(AnthropicShimParse, FieldsAndTheClientsBreakpointsAsSent) {
  AnthropicShim shim;
  // Breakpoints sit on a tool, a message block, a block nested in a tool result, and the system.
  // The bare strings "odd" and "s" are there because parsing has to carry entries that are not
  // objects.
  const Json body = J(R"({
    "tools":[{"name":"t","cache_control":{"type":"ephemeral"}},"odd"],
    "messages":[
      {"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},"s",
        {"type":"tool_result","content":[{"type":"text","text":"r","cache_control":{"type":"ephemeral"}}]}]},
      {"role":"assistant","content":"b"}],
    "system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],
    "stream":"yes","model":5})");
  // The text before parsing, used to check both the caller's body and the copy that the record
  // keeps.
  const std::string before = wire(body);
  const ParsedRequest p = shim.parse_request(body);
  EXPECT_EQ(wire(body), before);
  // Nothing is removed at this stage. Breakpoints beyond the limit are dealt with later, during
  // injection.
  EXPECT_EQ(wire(p.tools), wire(body["tools"]));
  EXPECT_EQ(wire(p.messages), wire(body["messages"]));
  EXPECT_EQ(wire(*p.system), R"([{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}])");
  // The text "yes" counts as true, and the number 5 below becomes the text "5".
  EXPECT_TRUE(p.stream);
  EXPECT_EQ(p.model, "5");
  EXPECT_EQ(wire(p.raw_body), before);
  EXPECT_TRUE(shim.parse_request(J(R"({"tools":null})")).tools.empty());
  // In turn: a body that is not an object, messages that are not a list, a message that is not an
  // object, and tools given as an object.
  for (const char* bad : {"3", R"({"messages":3})", R"({"messages":[1]})", R"({"tools":{"a":1}})"}) {
    EXPECT_THROW(shim.parse_request(J(bad)), ShapeError) << bad;
  }
}

// The new block goes first with its own breakpoint, and the client's text follows. A plain string
// becomes a text block and is trimmed; text inside a client's block is not. Cutting the old block
// out of "pre ... post" therefore leaves two spaces, one from each side.
TEST(AnthropicShimInject, SystemShapes) {
  AnthropicShim shim("https://x", &shimtest::golden_clock());
  // The expected first block. Wrapping gives a list, and its first element is what the system
  // should begin with.
  const Json cached = shim.wrap_for_cache(marked("B", H))[0];
  // An old block is removed when it is complete. An unclosed marker remains as ordinary text, and
  // of two marked blocks just the first one's hash is removed.
  struct Case {
    const char* name;
    std::string system;  // JSON text, or empty for none
    std::string expect;  // JSON text of the new system
  } cases[] = {
      {"none", "", wire(Json::array({cached}))},
      {"plain string", R"("You are kind.")",
       wire(Json::array({cached, J(R"({"type":"text","text":"You are kind."})")}))},
      {"whitespace only", R"("  \n ")", wire(Json::array({cached}))},
      {"three blocks with an old one: the client's blocks stay as sent",
       wire(Json::array({Json{{"type", "text"}, {"text", marked("o", H_OLD)}},
                         J(R"({"type":"text","text":"u1","cache_control":{"type":"ephemeral"}})"),
                         J(R"({"type":"text","text":"u2","citations":null})")})),
       wire(Json::array({cached, J(R"({"type":"text","text":"u1","cache_control":{"type":"ephemeral"}})"),
                         J(R"({"type":"text","text":"u2","citations":null})")}))},
      {"text around an old block in one block", wire(Json::array({Json{{"type", "text"}, {"text", "pre " + marked("o", H_OLD) + " post"}, {"cache_control", {{"type", "ephemeral"}}}}})),
       wire(Json::array({cached, J(R"({"type":"text","text":"pre  post","cache_control":{"type":"ephemeral"}})")}))},
      {"empty and non-object blocks are dropped", R"([{"type":"text","text":""},7,{"type":"text","text":"k"}])",
       wire(Json::array({cached, J(R"({"type":"text","text":"k"})")}))},
      {"string with text around an old block", wire(Json("before\n" + marked("o", H_OLD) + "\nafter")),
       wire(Json::array({cached, J(R"({"type":"text","text":"before\n\nafter"})")}))},
      {"unclosed old marker", wire(Json(" <!-- ty:hash=" + H_OLD + " --> x ")),
       wire(Json::array({cached, Json{{"type", "text"}, {"text", "<!-- ty:hash=" + H_OLD + " --> x"}}}))},
      {"two marked blocks: the second stays as the client's",
       wire(Json::array({Json{{"type", "text"}, {"text", marked("o", H_OLD)}}, Json{{"type", "text"}, {"text", marked("p", "aaaa")}}})),
       wire(Json::array({cached, Json{{"type", "text"}, {"text", marked("p", "aaaa")}}}))},
  };
  for (const auto& c : cases) {
    Json body = J(R"({"model":"c","messages":[]})");
    // With an empty string the key is not set at all, which differs from sending an empty system.
    if (!c.system.empty()) body["system"] = common::parse_json(c.system);
    const ParsedRequest out = shim.inject_context(shim.parse_request(body), "B", H);
    // Guards the dereference of the optional on the next line.
    ASSERT_TRUE(out.system) << c.name;
    EXPECT_EQ(wire(*out.system), c.expect) << c.name;
  }
  // The current block (string or array form) leaves the system as sent.
  for (const Json& sys : {Json("x " + marked("z", H)), Json::array({Json{{"type", "text"}, {"text", marked("z", H)}}})}) {
    Json body = J(R"({"messages":[]})");
    body["system"] = sys;
    EXPECT_EQ(wire(*shim.inject_context(shim.parse_request(body), "B", H).system), wire(sys));
  }
  // A text block whose text is a number is refused rather than converted.
  Json bad = J(R"({"system":[{"type":"text","text":5}]})");
  EXPECT_THROW(shim.inject_context(shim.parse_request(bad), "B", H), ShapeError);
}

// The provider takes four breakpoints: the block's always, then as many of
// the client's as fit, the latest in prompt order (tools, system, messages,
// a tool result's own blocks after it) first; the block's takes a one-hour
// time-to-live when a kept breakpoint after it has one.
TEST(AnthropicShimInject, ClientBreakpointsKeptWithinTheLimit) {
  AnthropicShim shim("https://x", &shimtest::golden_clock());
  // Pieces of JSON spliced into the bodies below. They differ just in the time-to-live, so each
  // row shows at a glance where the longer one sits.
  const std::string cc = R"("cache_control":{"type":"ephemeral"})";
  const std::string hour = R"("cache_control":{"type":"ephemeral","ttl":"1h"})";
  struct Case {
    const char* name;
    std::string body;
    // Three places remain beside the block's own. With t1, s1, s2, m1 and r1 in prompt order, the
    // latest three are s2, m1 and r1, so t1 and s1 lose theirs.
    std::vector<std::string> kept;  // texts or tool names still carrying a breakpoint
    // True in a single row, where s1 asks for an hour and follows the block. In the last row t1
    // also asks for one, but with four client breakpoints it is the one dropped, and the block
    // stays at the default.
    bool block_hour;
  } cases[] = {
      {"three of the client's: all kept",
       R"({"tools":[{"name":"t1",)" + cc + R"(}],"system":[{"type":"text","text":"s1",)" + cc +
           R"(}],"messages":[{"role":"user","content":[{"type":"text","text":"m1",)" + cc + R"(}]}]})",
       {"t1", "s1", "m1"}, false},
      {"five of the client's: the two earliest lose theirs",
       R"({"tools":[{"name":"t1",)" + cc + R"(}],"system":[{"type":"text","text":"s1",)" + cc +
           R"(},{"type":"text","text":"s2",)" + cc + R"(}],"messages":[{"role":"user","content":[{"type":"text","text":"m1",)" +
           cc + R"(}]},{"role":"assistant","content":"a"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":[{"type":"text","text":"r1",)" +
           cc + R"(}]}]}]})",
       {"s2", "m1", "r1"}, false},
      {"a one-hour breakpoint after the block",
       R"({"system":[{"type":"text","text":"s1",)" + hour + R"(}],"messages":[{"role":"user","content":[{"type":"text","text":"m1",)" +
           cc + R"(}]}]})",
       {"s1", "m1"}, true},
      {"a kept one-hour breakpoint on a tool comes before the block: no hour for it",
       R"({"tools":[{"name":"t1",)" + hour + R"(}],"messages":[{"role":"user","content":[{"type":"text","text":"m1",)" + cc +
           R"(}]}]})",
       {"t1", "m1"}, false},
      {"a one-hour breakpoint dropped as excess does not count",
       R"({"tools":[{"name":"t1",)" + hour + R"(}],"system":[{"type":"text","text":"s1",)" + cc +
           R"(}],"messages":[{"role":"user","content":[{"type":"text","text":"m1",)" + cc + R"(},{"type":"text","text":"m2",)" +
           cc + R"(}]}]})",
       {"s1", "m1", "m2"}, false},
  };
  for (const auto& c : cases) {
    const ParsedRequest out = shim.inject_context(shim.parse_request(J(c.body.c_str())), "B", H);
    // The checks run on the body that would go upstream, not on the parsed record.
    const Json sent = shim.serialize_request(out);
    std::vector<std::string> kept;
    std::size_t breakpoints = 0;
    // A walk with its own stack over the whole body, so breakpoints are found at whatever depth
    // they sit. The pointers stay valid because the body is not changed meanwhile.
    std::vector<const Json*> pending{&sent};
    while (!pending.empty()) {
      const Json* v = pending.back();
      pending.pop_back();
      if (v->is_object() && v->contains("cache_control")) {
        // Counts the injected block's breakpoint too, since the limit applies to the body as a
        // whole.
        ++breakpoints;
        // Tools are identified by name and other blocks by text. The injected block is recognised
        // by its text, which equals the first system block's, and is left out of the list.
        if (v->contains("name")) kept.push_back((*v)["name"].get<std::string>());
        else if ((*v)["text"] != (*out.system)[0]["text"]) kept.push_back((*v)["text"].get<std::string>());
      }
      if (v->is_structured())
        for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
    // Counted separately from the names, so a surplus breakpoint on the injected block would not
    // go unnoticed.
    EXPECT_LE(breakpoints, ANTHROPIC_MAX_BREAKPOINTS) << c.name;
    // Sorting both lists makes the comparison independent of the order in which the walk meets the
    // blocks.
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> expected = c.kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected) << c.name;
    // The injected block is the first system entry, so its breakpoint can be read by index.
    const Json& block_cc = sent["system"][0]["cache_control"];
    EXPECT_EQ(wire(block_cc), c.block_hour ? R"({"type":"ephemeral","ttl":"1h"})" : R"({"type":"ephemeral"})") << c.name;
  }
}

TEST(AnthropicShimSerialize, OmittedMembersAndOrder) {
  AnthropicShim shim;
  // A false stream, an empty tool list and a null system are all left out here. The OpenAI shim
  // differs on the first of these and sends a false stream on.
  EXPECT_EQ(wire(shim.serialize_request(shim.parse_request(
                J(R"({"max_tokens":9,"stream":false,"tools":[],"system":null,"metadata":{"u":1},"messages":[],"model":"c"})")))),
            R"({"model":"c","messages":[],"max_tokens":9,"metadata":{"u":1}})");
  // The known members come first in a fixed order, so top_k moves from the front to the end. The
  // missing model and messages are filled in as empty.
  EXPECT_EQ(wire(shim.serialize_request(shim.parse_request(J(R"({"top_k":1,"stream":true,"system":"s"})")))),
            R"({"model":"","messages":[],"system":"s","stream":true,"top_k":1})");
}

// --- Ollama ---------------------------------------------------------------------

TEST(OllamaShimParse, ShapesAndStreamDefault) {
  // The presence of messages selects the chat shape, even when a prompt is there as well; prompt
  // and system then follow as ordinary members. Without messages the body has the generate shape,
  // with an empty prompt if none was sent. A missing stream becomes true.
  OllamaShim shim;
  struct Case {
    const char* in;
    const char* expect;
  } cases[] = {
      {R"({"model":"l","messages":[]})", R"({"model":"l","messages":[],"stream":true})"},
      {R"({"stream":false,"messages":[],"model":"l"})", R"({"model":"l","messages":[],"stream":false})"},
      {R"({"prompt":"p","messages":[],"system":"s"})", R"({"model":"","messages":[],"stream":true,"prompt":"p","system":"s"})"},
      {R"({"keep_alive":1,"prompt":"p","model":"l","system":"s"})",
       R"({"model":"l","prompt":"p","system":"s","stream":true,"keep_alive":1})"},
      {R"({"model":"l"})", R"({"model":"l","prompt":"","stream":true})"},
      {R"({"model":"l","_ollama_endpoint":"generate","messages":[]})", R"({"model":"l","messages":[],"stream":true})"},
  };
  // Parses and serialises in one go, so a row also shows that the shim's internal endpoint key,
  // even one sent by the client, does not reach the output.
  for (const auto& c : cases) {
    EXPECT_EQ(wire(shim.serialize_request(shim.parse_request(J(c.in)))), c.expect) << c.in;
  }
  // The key is present, so this is chat, and null is not a list. It is refused instead of falling
  // back to the generate shape.
  EXPECT_THROW(shim.parse_request(J(R"({"messages":null})")), ShapeError);
  EXPECT_THROW(shim.parse_request(J("[1]")), ShapeError);
}

TEST(OllamaShimInject, GenerateSystemAndChatWithoutShapeKey) {
  // Uses the fixed clock, as the expected texts are built with it.
  OllamaShim shim("http://x", &shimtest::golden_clock());
  struct Case {
    const char* name;
    // In the generate shape the system is one string. An old block is replaced where it stands and
    // the text around it is kept untrimmed; without one, the new block goes in front with a blank
    // line. An unclosed old marker leaves the text exactly as it was, with no block added.
    Json system;  // null: absent
    std::string expect;
  } cases[] = {
      {"absent", nullptr, marked("B", H)},
      {"empty", "", marked("B", H)},
      {"user text", " mine ", marked("B", H) + "\n\n mine "},
      {"old block between text", "a\n" + marked("o", H_OLD) + "\n\nb", "a\n" + marked("B", H) + "\n\nb"},
      {"unclosed old marker", "<!-- ty:hash=" + H_OLD + " --> open", "<!-- ty:hash=" + H_OLD + " --> open"},
      {"current block", "x" + marked("z", H), "x" + marked("z", H)},
  };
  for (const auto& c : cases) {
    Json body = J(R"({"model":"l","prompt":"p"})");
    // Null in the table means that the key is left out, not that null is sent.
    if (!c.system.is_null()) body["system"] = c.system;
    const ParsedRequest out = shim.inject_context(shim.parse_request(body), "B", H);
    EXPECT_EQ(out.system->get<std::string>(), c.expect) << c.name;
  }
  // The generate shape takes a string here, so a list is refused.
  Json bad = J(R"({"prompt":"p","system":["x"]})");
  EXPECT_THROW(shim.inject_context(shim.parse_request(bad), "B", H), ShapeError);

  // A record whose extra lacks the shape key is chat for both operations.
  ParsedRequest r{J("{}"), J(R"([{"role":"user","content":"q"}])"), std::nullopt};
  r.model = "l";
  // The record was built by hand without the parser's shape key. Injection and serialising must
  // agree on chat, or the block would go into one shape and the output be written in the other.
  const ParsedRequest injected = shim.inject_context(r, "B", H);
  // In the chat shape the block arrives as a new system message at the front of the list.
  EXPECT_EQ(injected.messages[0]["role"], "system");
  EXPECT_EQ(wire(shim.serialize_request(injected)).find("_ollama_endpoint"), std::string::npos);
  // A match at position 0 means that the text starts with this prefix, so model comes first and
  // messages second.
  EXPECT_EQ(wire(shim.serialize_request(injected)).rfind(R"({"model":"l","messages":)", 0), 0u);
}

// --- Gemini ---------------------------------------------------------------------

TEST(GeminiPath, GrammarTable) {
  // The versions accepted are v1 and v1beta, with a model that is not empty and holds no slash,
  // and one of the two generate operations at the end. A query is cut off before matching. This is
  // stricter than detect, which lets v1alpha through.
  struct Case {
    const char* path;
    std::optional<std::array<const char*, 3>> expect;
  } cases[] = {
      {"/v1beta/models/gemini-2.0-flash:generateContent",
       std::array<const char*, 3>{"/v1beta/models", "gemini-2.0-flash", "generateContent"}},
      {"/v1/models/m:streamGenerateContent?alt=sse&key=k",
       std::array<const char*, 3>{"/v1/models", "m", "streamGenerateContent"}},
      {"/v1alpha/models/m:generateContent", std::nullopt},
      {"/v1beta2/models/m:generateContent", std::nullopt},
      {"/v1/models/m:countTokens", std::nullopt},
      {"/v1/models/m:generateContent/more", std::nullopt},
      {"/v1/tunedModels/m:generateContent", std::nullopt},
      {"/v1/models/:generateContent", std::nullopt},
      {"/v1/models/a/b:generateContent", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_gemini_path(c.path);
    // Once both sides agree on having a value, the expected one can be read without a further
    // check.
    ASSERT_EQ(got.has_value(), c.expect.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->prefix, (*c.expect)[0]);
      EXPECT_EQ(got->model, (*c.expect)[1]);
      EXPECT_EQ(got->op, (*c.expect)[2]);
    }
  }
}

// Texts are joined with newlines and other known parts become a short label. An empty text still
// takes its place in the join: "" and "b" give "\nb", while the file part, the bare string and the
// numeric text are skipped without leaving a line.
TEST(GeminiParts, CoercionTable) {
  // Both spellings of the call key are read. An empty function_call gives way to functionCall, a
  // missing name shows as "?", and a numeric name is turned into text.
  struct Case {
    const char* parts;
    const char* expect;
  } cases[] = {
      {R"([{"text":"a"},{"inline_data":{}}])", "a\n[inline_data]"},
      {R"([{"functionCall":{"name":"f"}}])", "[function_call:f]"},
      {R"([{"function_call":{},"functionCall":{"name":"g"}}])", "[function_call:g]"},
      {R"([{"functionCall":{"args":{}}}])", "[function_call:?]"},
      {R"([{"functionCall":{"name":3}}])", "[function_call:3]"},
      {R"([{"functionResponse":{}}])", "[function_response]"},
      {R"([{"fileData":{}},{"text":""},{"text":"b"},"s",{"text":1}])", "\nb"},
      {"[]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_parts_to_text(J(c.parts)), c.expect) << c.parts;
  // A call that is text instead of an object is refused, not skipped like an unknown part.
  EXPECT_THROW(coerce_parts_to_text(J(R"([{"functionCall":"x"}])")), ShapeError);
}

TEST(GeminiShimParse, RecordAndStash) {
  GeminiShim shim;
  // The first entry carries an unknown member "x" and the second has no role. Parsing drops the
  // former and reads the latter as a user entry.
  ParsedRequest p = shim.parse_request(J(R"({"contents":[{"role":"model","parts":[{"text":"a"}],"x":1},{"parts":[{"text":"b"}]}],
     "systemInstruction":{"parts":[{"text":"s1"},{"text":"s2"}]},"tools":[{"t":1}],"zz":0})"));
  // The role "model" becomes "assistant". The original parts are kept beside the joined text,
  // since the text alone could not restore them when serialising.
  EXPECT_EQ(wire(p.messages),
            R"([{"role":"assistant","content":"a","_gemini_parts":[{"text":"a"}]},{"role":"user","content":"b","_gemini_parts":[{"text":"b"}]}])");
  EXPECT_EQ(p.system->get<std::string>(), "s1\ns2");
  EXPECT_EQ(wire(p.tools), R"([{"t":1}])");
  // The tools stay among the extra members as well as in their own list, yet the serialised body
  // below has them once.
  EXPECT_EQ(wire(p.extra), R"({"tools":[{"t":1}],"zz":0})");
  // The body does not name a model; for this provider it comes from the URL, which the next call
  // supplies.
  EXPECT_EQ(p.model, "");
  stash_url_context(p, "gm", "streamGenerateContent");
  EXPECT_TRUE(p.stream);
  EXPECT_EQ(p.model, "gm");
  // A second call overwrites the model, the operation and the stream flag from the first, so the
  // values always belong to one URL.
  stash_url_context(p, "gm2", "generateContent");
  EXPECT_FALSE(p.stream);
  EXPECT_EQ(wire(p.extra), R"({"tools":[{"t":1}],"zz":0,"_gemini_op":"generateContent","_gemini_model":"gm2"})");
  // The stashed operation and model stay out of the body, and the roles turn back to the
  // provider's names. The two system parts were joined when parsing, so they return as a single
  // one.
  EXPECT_EQ(wire(shim.serialize_request(p)),
            R"({"contents":[{"role":"model","parts":[{"text":"a"}]},{"role":"user","parts":[{"text":"b"}]}],)"
            R"("systemInstruction":{"parts":[{"text":"s1\ns2"}]},"tools":[{"t":1}],"zz":0})");

  // An empty string is kept as an empty system, whereas an object with an empty parts list gives
  // none. The text member is read in the row where parts is present but not a list, and not in the
  // row without parts.
  struct SysCase {
    const char* body;
    std::optional<std::string> system;
  } sys_cases[] = {
      {R"({"systemInstruction":""})", ""},
      {R"({"systemInstruction":{"parts":[]}})", std::nullopt},
      {R"({"systemInstruction":{"text":"t"}})", std::nullopt},
      {R"({"systemInstruction":{"parts":"x","text":"t"}})", "t"},
      {R"({"systemInstruction":5})", std::nullopt},
  };
  for (const auto& c : sys_cases) {
    const auto parsed = shim.parse_request(J(c.body));
    // Converts the optional JSON value to an optional string, so that none and an empty text stay
    // distinct in the comparison.
    EXPECT_EQ(parsed.system ? std::optional(parsed.system->get<std::string>()) : std::nullopt, c.system) << c.body;
  }
  // Null parts are refused here, unlike null tools on the next line, which count as none.
  EXPECT_THROW(shim.parse_request(J(R"({"contents":[{"parts":null}]})")), ShapeError);
  EXPECT_TRUE(shim.parse_request(J(R"({"tools":null})")).tools.empty());
}

TEST(GeminiShimInject, SystemTextTable) {
  GeminiShim shim("https://x", &shimtest::golden_clock());
  // The expected block with its markers, shared by the rows below.
  const std::string w = marked("B", H);
  // The new block goes to the front, and what remains of the client's text is trimmed at its ends.
  // Removing the old block between line1 and line2 leaves the two line breaks from each side,
  // hence four in a row. The Ollama shim, by contrast, replaces in place.
  struct Case {
    const char* name;
    std::optional<std::string> system;
    std::string expect;
  } cases[] = {
      {"none", std::nullopt, w},
      {"whitespace", "  ", w},
      {"user lines around an old block", "line1\n\n" + marked("o", H_OLD) + "\n\nline2", w + "\n\nline1\n\n\n\nline2"},
      {"two blocks: only the first hash is removed",
       marked("o", H_OLD) + "\n" + marked("p", "aaaa"), w + "\n\n" + marked("p", "aaaa")},
      {"current block", "x " + marked("z", H), "x " + marked("z", H)},
  };
  for (const auto& c : cases) {
    // Builds the record directly instead of parsing a body, so just the injection is tested here.
    ParsedRequest p{J("{}"), Json::array(), c.system ? std::optional<Json>(*c.system) : std::nullopt};
    EXPECT_EQ(shim.inject_context(p, "B", H).system->get<std::string>(), c.expect) << c.name;
  }
}

// --- Responses ------------------------------------------------------------------

TEST(ResponsesInput, MessageViewAndLastUserText) {
  // Roles are matched with their case, so "User" is dropped, as are an entry without a role and
  // one whose content yields no text. Within a content list, strings and text members are joined
  // with newlines and the rest is skipped.
  struct Case {
    const char* body;
    const char* messages;
    // The text is trimmed, including the no-break space after "q". If the last user entry is blank
    // there is no result, and the earlier "first" is not used in its place. A later system entry
    // does not hide the user's text.
    std::optional<std::string> last_user;
  } cases[] = {
      {R"({"input":"hello"})", R"([{"role":"user","content":"hello"}])", "hello"},
      {R"({"input":""})", R"([{"role":"user","content":""}])", std::nullopt},
      {R"({"input":null})", "[]", std::nullopt},
      {R"({"input":3})", "[]", std::nullopt},
      {R"({})", "[]", std::nullopt},
      {R"({"input":[{"role":"User","content":"x"},{"content":"y"},{"role":"user","content":[{"type":"image"}]},
                    {"role":"assistant","content":[{"type":"output_text","text":"a1"},"a2",{"x":1},3,[4]]}]})",
       R"([{"role":"assistant","content":"a1\na2"}])", std::nullopt},
      {R"({"input":[{"role":"user","content":[{"text":""},{"text":"t"}]}]})", R"([{"role":"user","content":"\nt"}])", "t"},
      {R"({"input":[{"role":"user","content":"first"},{"role":"developer","content":"d"},{"role":"user","content":"  "}]})",
       R"([{"role":"user","content":"first"},{"role":"developer","content":"d"},{"role":"user","content":"  "}])", std::nullopt},
      {R"({"input":[{"role":"user","content":" q \u00a0"},{"role":"system","content":"s"}]})",
       R"([{"role":"user","content":" q \u00a0"},{"role":"system","content":"s"}])", "q"},
  };
  for (const auto& c : cases) {
    // The view keeps the text untrimmed, so " q " stays padded here while the next check expects a
    // bare "q".
    EXPECT_EQ(wire(input_messages(J(c.body))), wire(J(c.messages))) << c.body;
    EXPECT_EQ(last_user_text(J(c.body)), c.last_user) << c.body;
  }
}

// In a string, the first marker decides: an old block is replaced where it stands, and the current
// one leaves all as sent. With no complete block, the new one goes in front. A list gets a
// developer message at its start, unless a block is found somewhere inside it. An object, a
// number, null or a missing member is replaced by the block.
TEST(ResponsesInstructions, BranchTable) {
  const auto& clk = shimtest::golden_clock();
  const std::string w = marked("B", H);
  struct Case {
    const char* name;
    Json body;
    Json expect_instructions;
    // Tells the caller whether the body differs. It is false just in the two rows where the
    // current block is already present, one of them nested deep in a list.
    bool changed;
  } cases[] = {
      {"text", Json{{"instructions", "t"}}, w + "\n\nt", true},
      {"empty text", Json{{"instructions", ""}}, w, true},
      {"current block", Json{{"instructions", "a" + marked("z", H)}}, "a" + marked("z", H), false},
      {"old block replaced in place", Json{{"instructions", "a " + marked("o", H_OLD) + " b"}}, "a " + w + " b", true},
      {"unclosed old marker: block still placed", Json{{"instructions", "<!-- ty:hash=" + H_OLD + " --> x"}},
       w + "\n\n<!-- ty:hash=" + H_OLD + " --> x", true},
      {"old then current: the old one is replaced",
       Json{{"instructions", marked("o", H_OLD) + marked("z", H)}}, w + marked("z", H), true},
      {"list without marker", Json{{"instructions", Json::array({"x"})}},
       Json::array({Json{{"type", "message"}, {"role", "developer"},
                         {"content", Json::array({Json{{"type", "input_text"}, {"text", w}}})}}, "x"}), true},
      {"list with the current block deep inside",
       Json{{"instructions", Json::array({Json{{"c", Json::array({Json{{"text", marked("z", H)}}})}}})}},
       Json::array({Json{{"c", Json::array({Json{{"text", marked("z", H)}}})}}}), false},
      {"list with an old block", Json{{"instructions", Json::array({"k " + marked("o", H_OLD), "y"})}},
       Json::array({"k " + w, "y"}), true},
      {"object", Json{{"instructions", Json{{"a", 1}}}}, w, true},
      {"number", Json{{"instructions", 4}}, w, true},
      {"null", Json{{"instructions", nullptr}}, w, true},
      {"absent", Json{{"input", "q"}}, w, true},
  };
  for (const auto& c : cases) {
    // Taken before the call to show that the result is a separate body and the argument keeps its
    // content.
    const std::string before = wire(c.body);
    auto [out, changed] = inject_instructions(c.body, "B", H, clk);
    // Compares just the instructions; the last row's "input" member is not looked at.
    EXPECT_EQ(wire(out["instructions"]), wire(c.expect_instructions)) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(wire(c.body), before) << c.name;
  }
  // The body itself must be an object, as there is nowhere in a list to put the instructions.
  EXPECT_THROW(inject_instructions(Json::array(), "B", H, clk), ShapeError);
}
