// Handler helpers: the per-session counterfactual, the
// cached-token reading and the single-chunk tool stream choice.
#include <gtest/gtest.h>

#include "proxy/providers/base.hpp"
#include "proxy/roads/base/handler_helpers.hpp"

using namespace proxy;
using namespace proxy::roads;
using nlohmann::ordered_json;

namespace {
// Checks three handler helpers by calling them directly, with no server running: the first two
// compute token figures, the third makes a yes-or-no choice from a request body. The tests walk
// tables of cases, and each expectation streams the case's name or JSON text so that a failure
// shows which row broke. The counterfactual test is the one where state matters: the helper marks
// the session record it is given, so a later call with the same record gets a different answer.
// The other two tests parse their JSON anew for each row and share nothing between rows.
ordered_json J(const char* text) { return ordered_json::parse(text); }
}  // namespace

TEST(HandlerHelpers, CounterfactualOncePerSessionRecord) {
  std::mutex lock;
  const roads::InjectionTokenFigures payload{300, 50000};
  memory_client::SessionState s;
  // The counterfactual is the measured input without the injected tokens plus the repository's
  // size: 1000 - 300 + 50000 = 50700. This call also takes the record's single claim, so the
  // identical call that follows still reports 300 injected tokens but no counterfactual.
  EXPECT_EQ(_telemetry_context_counts(s, lock, payload, true, 1000, true), std::make_pair(std::int64_t(300), std::optional<std::int64_t>(50700)));
  EXPECT_EQ(_telemetry_context_counts(s, lock, payload, true, 1000, true), std::make_pair(std::int64_t(300), std::optional<std::int64_t>()));

  memory_client::SessionState small;
  // The sum is floored at zero: 100 - 300 + 50 gives -150, which is reported as 0 and not as a
  // missing value.
  EXPECT_EQ(_telemetry_context_counts(small, lock, roads::InjectionTokenFigures{300, 50}, true, 100, true).second, 0);

  struct Case {
    std::string name;
    std::optional<roads::InjectionTokenFigures> payload;
    bool injected;
    std::optional<std::int64_t> actual;
    bool completed, allow;
    std::int64_t injected_tokens;
    std::optional<std::int64_t> counterfactual;
    // True when the call must leave the session's claim untaken, so that a later turn can still
    // report the counterfactual.
    bool claim_left_open;
  };
  // A row that yields no counterfactual also leaves the claim open. Without injection nothing is
  // subtracted, hence 1000 + 50000 = 51000. Negative payload figures count as zero, so -5 and -7
  // leave the measured 10 as it is.
  for (const auto& c : std::vector<Case>{
           {"incomplete call", payload, true, 1000, false, true, 300, std::nullopt, true},
           {"counterfactual not allowed", payload, true, 1000, true, false, 300, std::nullopt, true},
           {"no measured input", payload, true, std::nullopt, true, true, 300, std::nullopt, true},
           {"no repository size", roads::InjectionTokenFigures{300, std::nullopt}, true, 1000, true, true, 300, std::nullopt, true},
           {"not injected still claims", payload, false, 1000, true, true, 0, 51000, false},
           {"no payload", std::nullopt, true, 1000, true, true, 0, std::nullopt, true},
           {"measured 0 counts", roads::InjectionTokenFigures{0, 0}, true, 0, true, true, 0, 0, false},
           {"negative figures clamp", roads::InjectionTokenFigures{-5, -7}, true, 10, true, true, 0, 10, false},
       }) {
    // Each row needs its own record, because a claim taken by one row would suppress the
    // counterfactual of the next.
    memory_client::SessionState fresh;
    auto [injected, counterfactual] =
        _telemetry_context_counts(fresh, lock, c.payload, c.injected, c.actual, c.completed, c.allow);
    EXPECT_EQ(injected, c.injected_tokens) << c.name;
    EXPECT_EQ(counterfactual, c.counterfactual) << c.name;
    EXPECT_EQ(!fresh.repo_counterfactual_claimed, c.claim_left_open) << c.name;
  }
}

TEST(HandlerHelpers, CachedUsage) {
  struct Case {
    const char* usage;
    std::string protocol;
    std::int64_t tokens;
    std::optional<std::string> label;
  };
  // The label follows the protocol, even when the count comes from the other details object, as in
  // the third row. Fractions are cut (12.7 gives 12) and whole-number strings are read, but "6.4"
  // counts as unreadable and gives no label. A negative OpenAI count becomes 0 and keeps its
  // label, whereas an Anthropic count of 0 has none.
  for (const auto& c : std::vector<Case>{
           {R"({"prompt_tokens_details":{"cached_tokens":1024}})", "openai", 1024, "openai.cached_tokens"},
           {R"({"input_tokens_details":{"cached_tokens":1024}})", "responses", 1024, "responses.cached_tokens"},
           {R"({"prompt_tokens_details":{},"input_tokens_details":{"cached_tokens":5}})", "openai", 5, "openai.cached_tokens"},
           {R"({"prompt_tokens_details":{"cached_tokens":12.7}})", "openai", 12, "openai.cached_tokens"},
           {R"({"prompt_tokens_details":{"cached_tokens":"64"}})", "openai", 64, "openai.cached_tokens"},
           {R"({"prompt_tokens_details":{"cached_tokens":"6.4"}})", "openai", 0, std::nullopt},
           {R"({"prompt_tokens_details":{"cached_tokens":-3}})", "openai", 0, "openai.cached_tokens"},
           {R"({"prompt_tokens_details":[1]})", "openai", 0, std::nullopt},
           {R"({"cache_read_input_tokens":0})", "anthropic", 0, std::nullopt},
           {R"({"cache_read_input_tokens":300})", "anthropic", 300, "anthropic.cache_read_input_tokens"},
           {R"({"cache_read_input_tokens":[1]})", "anthropic", 0, std::nullopt},
           {R"({"cachedContentTokenCount":77})", "gemini", 77, "gemini.cachedContentTokenCount"},
           {R"(null)", "openai", 0, std::nullopt},
           {R"("text")", "anthropic", 0, std::nullopt},
       }) {
    auto [tokens, label] = _cached_usage(J(c.usage), c.protocol);
    EXPECT_EQ(tokens, c.tokens) << c.usage;
    EXPECT_EQ(label, c.label) << c.usage;
  }
}

TEST(HandlerHelpers, AtomicContinueToolStream) {
  struct Case {
    const char* body;
    bool expected;
  };
  // The choice needs a true "stream" and a "tools" array holding the exact, case-sensitive
  // function name. Entries of other shapes are passed over without hiding a match that comes after
  // them.
  for (const auto& c : std::vector<Case>{
           {R"({"stream":true,"tools":[{"type":"function","function":{"name":"edit_existing_file"}}]})", true},
           {R"({"stream":true,"tools":["text",{"function":"x"},{"function":{"name":"edit_existing_file"}}]})", true},
           {R"({"stream":false,"tools":[{"function":{"name":"edit_existing_file"}}]})", false},
           {R"({"tools":[{"function":{"name":"edit_existing_file"}}]})", false},
           {R"({"stream":true,"tools":[{"function":{"name":"Edit_Existing_File"}}]})", false},
           {R"({"stream":true,"tools":{"function":{"name":"edit_existing_file"}}})", false},
           {R"({"stream":true,"tools":[{"function":{"name":"read_file"}}]})", false},
       })
    EXPECT_EQ(_requires_atomic_continue_tool_stream(J(c.body)), c.expected) << c.body;
}
