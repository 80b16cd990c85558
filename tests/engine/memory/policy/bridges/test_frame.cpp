// The bridge frame: bounds, conversions, opaque ids, product rules, the
// guard classes and the counters they feed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/log_capture.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"
#include "engine/memory/policy/bridges/decision_counters.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_context_policy.hpp"
#include "engine/memory/policy/bridges/private_gate_policy.hpp"
#include "engine/memory/policy/bridges/private_resurrection_policy.hpp"
#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"
#include "engine/memory/policy/bridges/private_verification_policy.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"

namespace {

using namespace engine::memory::bridges;
using bridge_fixtures::json;
using testsupport::DecisionFailure;
using testsupport::ScriptedDecisionClient;

// Checks the helpers the bridges share: numeric bounds and loose conversions, the hashing of
// references into opaque ids, the choice of a client by product rule, and the counters fed by
// decisions and fallbacks. The bounds and ids are plain functions tested by value. The product
// rules depend on an environment variable or a marker file, and the counters are process-wide, so
// those tests set up their own state first.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The order in the name matters for NaN: it fails the comparison with the upper bound and comes
// out as that bound, and the lower bound then leaves it alone. Applied the other way round, NaN
// could end at the lower bound. 1.0000000000000002 is the next double above 1.0, so even a
// rounding error is cut.
TEST(BridgeBounds, AtMostThenAtLeast) {
  struct Case {
    double value, upper, lower, expected;
  };
  for (const Case& c : std::vector<Case>{{0.5, 1.0, -1.0, 0.5},
                                         {1.0000000000000002, 1.0, -1.0, 1.0},
                                         {-4.0, 1.0, -1.0, -1.0},
                                         {kNaN, 1.0, -1.0, 1.0},
                                         {kNaN, 1.0, 0.0, 1.0},
                                         {-std::numeric_limits<double>::infinity(), 1.0, 0.0, 0.0}}) {
    EXPECT_EQ(at_most_then_at_least(c.value, c.upper, c.lower), c.expected) << c.value;
  }
  EXPECT_EQ(at_most_then_at_least(std::int64_t{15}, 10, 0), 10);
  EXPECT_EQ(at_most_then_at_least(std::int64_t{-3}, 10, 0), 0);
}

// The values fit four code points to a token, rounded down, with a floor of 1 and a ceiling of
// 65536. Ten letters give 10/4 = 2, and the empty string still costs 1. Counting bytes would give
// 4 for the accented text, and 400000 letters would give 100000 without the ceiling.
TEST(BridgeBounds, TokenCostCountsCodePoints) {
  EXPECT_EQ(token_cost(""), 1);
  EXPECT_EQ(token_cost("abc"), 1);
  EXPECT_EQ(token_cost("abcdefghij"), 2);
  EXPECT_EQ(token_cost("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 2);  // 8 code points, 16 bytes
  EXPECT_EQ(token_cost(std::string(400000, 'x')), 65536);
}

// The error type tells the cases apart: a value of a usable type with unusable content is a
// ValueError, a type that cannot be converted at all is a TypeError.
TEST(BridgeBounds, LooseConversions) {
  EXPECT_EQ(integer_of(json("7")), 7);
  EXPECT_EQ(integer_of(json("3.9")), 3);
  // Fractions are cut towards zero and not rounded down, which would give -4.
  EXPECT_EQ(integer_of(json("-3.9")), -3);
  EXPECT_EQ(integer_of(json("true")), 1);
  EXPECT_EQ(integer_of(json("\" 7 \"")), 7);
  // Too large for 64 bits, so it stops at the maximum and does not wrap.
  EXPECT_EQ(integer_of(json("1e30")), std::numeric_limits<std::int64_t>::max());
  // A number with a fraction is cut, but the same number as text is refused. Text has to hold a
  // whole number, with spaces around it allowed.
  EXPECT_THROW(integer_of(json("\"4.2\"")), engine::ValueError);
  EXPECT_THROW(integer_of(json("null")), engine::TypeError);
  EXPECT_THROW(integer_of(json("NaN")), engine::ValueError);

  EXPECT_EQ(float_of(json("\"0.25\"")), 0.25);
  EXPECT_EQ(float_of(json("-3")), -3.0);
  EXPECT_EQ(float_of(json("false")), 0.0);
  // The text "nan" passes as a float, so callers that need a real number have to bound the result
  // afterwards.
  EXPECT_TRUE(std::isnan(float_of(json("\"nan\""))));
  EXPECT_THROW(float_of(json("\"high\"")), engine::ValueError);
  EXPECT_THROW(float_of(json("[1]")), engine::TypeError);

  // The words for null and booleans are capitalised, unlike their JSON spelling. Text that goes
  // into a hash depends on this.
  EXPECT_EQ(text_of(json("null")), "None");
  EXPECT_EQ(text_of(json("true")), "True");
  EXPECT_EQ(text_of(json("2.5")), "2.5");
  EXPECT_EQ(text_of(json("\"x\"")), "x");
}

// The prefix is not part of the hashed text, so the same reference has the same 24 digits in each
// bridge and differs only in front. In the last literal the string is split after \xa4 because the
// c that follows is a hex digit and would be read into the escape.
TEST(BridgeFrame, OpaqueIds) {
  // First 24 hex digits of SHA-256("fact:12").
  EXPECT_EQ(_opaque_id(CONTEXT_ID_PREFIX, "fact", 12), "context_486b33aee87f09cf2dd590dd");
  // The number 12 and the text "12" hash alike, since both are joined as text.
  EXPECT_EQ(_opaque_id(CONTEXT_ID_PREFIX, "fact", "12"), "context_486b33aee87f09cf2dd590dd");
  EXPECT_EQ(_opaque_id(RETRIEVAL_ID_PREFIX, "fact", 12), "candidate_486b33aee87f09cf2dd590dd");
  EXPECT_EQ(_opaque_id(VERIFICATION_ID_PREFIX, "fact", 12), "verify_486b33aee87f09cf2dd590dd");
  EXPECT_EQ(_opaque_id(RESURRECTION_ID_PREFIX, 7, 12), "resurrect_0d6236236f75c17979109c89");
  // Non-ASCII text is hashed as its UTF-8 bytes.
  EXPECT_EQ(_opaque_id(CONTEXT_ID_PREFIX, "f\xc3\xa4" "ct", "\xc3\xbc"), "context_243395d913ee6d82522a2699");
}

// Only the first name gets a real revision here. The others, the empty name included, fall back to
// "dev" without an error.
TEST(BridgeFrame, ClientRevision) {
  EXPECT_THAT(_client_revision("scrivan"), ::testing::StartsWith("scrivan/"));
  EXPECT_NE(_client_revision("scrivan"), "scrivan/dev");
  EXPECT_EQ(_client_revision("dialex"), "dialex/dev");
  EXPECT_EQ(_client_revision(""), "/dev");
}

// Which product the default client of each rule is built for.
class ProductRules : public ::testing::Test {
 protected:
  void SetUp() override { home.env.set("QUILLMERE_PRODUCT", "lattis"); }
  // Looks behind the chosen client: an engine client reports its product, while the scripted one
  // fails the cast and is shown as handed in.
  static std::string product_of(const ChosenClient& chosen) {
    const auto* engine = dynamic_cast<const EngineDecisionClient*>(&*chosen);
    return engine ? engine->client().product() : "<handed in>";
  }
  testsupport::UserHome home;
  std::shared_ptr<testsupport::SigningDecisionTransport> transport =
      std::make_shared<testsupport::SigningDecisionTransport>();
  // Members are initialised in the order they are declared, so this one has to stay below the
  // transport it uses.
  testsupport::ScopedDefaultClient defaults{transport->public_key_b64(), transport};
};

// An empty product counts as none and falls back to the profile, but a wrong one is refused, and
// names are case-sensitive. A client handed in wins over both.
TEST_F(ProductRules, RuleAUsesTheProfileOnlyWithoutAProduct) {
  EXPECT_EQ(product_of(choose_client(ProductRule::A, {})), "lattis");
  EXPECT_EQ(product_of(choose_client(ProductRule::A, {std::string("")})), "lattis");
  EXPECT_EQ(product_of(choose_client(ProductRule::A, {std::string("dialex")})), "dialex");
  EXPECT_THROW(choose_client(ProductRule::A, {std::string("Scrivan")}), engine::ValueError);
  ScriptedDecisionClient scripted;
  EXPECT_EQ(product_of(choose_client(ProductRule::A, {std::nullopt, &scripted})), "<handed in>");
}

// Differs from rule A in one case: only a missing product falls back to the profile, while an
// empty one is passed on and refused.
TEST_F(ProductRules, RuleBPassesAnEmptyProductOn) {
  EXPECT_EQ(product_of(choose_client(ProductRule::B, {})), "lattis");
  EXPECT_THROW(choose_client(ProductRule::B, {std::string("")}), engine::ValueError);
  EXPECT_EQ(product_of(choose_client(ProductRule::B, {std::string("wardel")})), "wardel");
}

// The fixture sets a valid profile, yet a call without a product still throws, so this rule does
// not fall back to it.
TEST_F(ProductRules, RuleCTakesTheProductAsGiven) {
  EXPECT_EQ(product_of(choose_client(ProductRule::C, {std::string("scrivan")})), "scrivan");
  EXPECT_THROW(choose_client(ProductRule::C, {std::string("basal")}), engine::ValueError);
  EXPECT_THROW(choose_client(ProductRule::C, {}), engine::ValueError);
}

// Shows when the profile is read, which the returned client alone would not reveal. Rule A skips
// the read once it has a client, and rule B skips it only when a product is given.
TEST_F(ProductRules, RuleBReadsTheProfileEvenWithAClientHandedIn) {
  // An unreadable marker makes every profile read fail.
  home.env.unset("QUILLMERE_PRODUCT");
  // These two bytes are not valid UTF-8, so decoding the marker throws.
  testsupport::UserHome::write(home.config_dir() / "product-profile", "\xff\xfe\n");
  ScriptedDecisionClient scripted;
  EXPECT_THROW(choose_client(ProductRule::B, {std::nullopt, &scripted}), engine::UnicodeDecodeError);
  EXPECT_EQ(product_of(choose_client(ProductRule::A, {std::nullopt, &scripted})), "<handed in>");
  EXPECT_EQ(product_of(choose_client(ProductRule::B, {std::string("dialex"), &scripted})), "<handed in>");
}

// One decision and three failures are queued and used up in that order by the four calls. None of
// the failures reaches the caller as an exception.
TEST(BridgeCounters, CountDecisionsAndFallbacksByKindAndWarnOnce) {
  testsupport::UserHome home;
  engine::memory::decisions::reset_process_install_key();
  reset_decision_counters();
  // The capture has to be in place before the first call, because a repeated kind is not logged
  // again.
  testsupport::LogCapture log{std::string(BRIDGE_LOGGER)};
  ScriptedDecisionClient client;
  client.answer(json(R"({"action":"novel","reason_code":"sketch_novel","max_similarity":0,
                         "policy_version":"quillmere-gate/1"})"))
      .fail(DecisionFailure::unavailable)
      .fail(DecisionFailure::unavailable)
      .fail(DecisionFailure::value_error);
  for (int i = 0; i < 4; ++i) route_gate("preflight", json("{}"), {std::nullopt, &client});

  const auto snapshot = decisions_snapshot();
  EXPECT_EQ(snapshot["transport"], "local");  // this build pins no service
  const auto& gate = snapshot["operations"]["gate.route.v1"];
  EXPECT_EQ(gate["decided"], 1);
  EXPECT_EQ(gate["fallbacks"], json(R"({"PrivateEngineUnavailable":2,"ValueError":1})"));
  // Only the latest failure keeps its message; the earlier kinds remain as counts.
  EXPECT_EQ(gate["last_fallback"], "ValueError: scripted invalid value");
  EXPECT_EQ(log.count("no decision for gate.route.v1"), 2);  // once per kind
  // This kind failed twice but was logged once.
  EXPECT_EQ(log.count("PrivateEngineUnavailable"), 1);
  reset_decision_counters();
  // A reset removes the operation entries altogether and does not leave them at zero.
  EXPECT_EQ(decisions_snapshot()["operations"], json("{}"));
}

}  // namespace
