// Model routing: the local exits ask nothing and a decision is followed
// (rung 2 only when it selects rung 2). Failed decisions of every kind are
// in test_bridge_fallbacks.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_model_router.hpp"

namespace {

using namespace engine::memory::bridges;
using bridge_fixtures::json;
using testsupport::ScriptedDecisionClient;

// The reason expected when no usable decision came back. It differs from "private policy retained
// rung 1", which reports a decision that was made, so comparing reasons tells the two apart
// although both keep the small model.
constexpr std::string_view kUnavailable = "private routing service unavailable; retained rung 1";

// Builds a routing reply in which escalated is derived from the tier, so the two cannot contradict
// each other: "rung2" gives true and "rung1" gives false. The policy version is fixed because the
// tests expect it back unchanged in the route.
Json route_result(std::string_view tier, std::string_view code) {
  Json r = Json::object();
  r["selected_tier"] = tier;
  r["escalated"] = tier == "rung2";
  r["reason_code"] = code;
  r["policy_version"] = "quillmere-rung2/7";
  return r;
}

class ModelRouter : public ::testing::Test {
 protected:
  // The counters live outside the fixture and would carry over from an earlier test. The checks
  // for an empty operations object and for exact counts need a fresh start.
  void SetUp() override { reset_decision_counters(); }
  // Starts from settings that do lead to a question, so a test changes just the option it is
  // about. The threshold is Json rather than a number because the cases also pass text, null and
  // an array.
  RouteModelOptions options(Json threshold = 0.7) {
    RouteModelOptions o;
    o.category = "temporal-reasoning";
    o.rung2_model = "big";
    o.enabled = true;
    o.threshold = std::move(threshold);
    // Only the address is stored, so the client must outlive each use of the returned options.
    o.engine_client = &client;
    return o;
  }
  testsupport::UserHome home;
  ScriptedDecisionClient client;
};

TEST_F(ModelRouter, LocalExitsAskNothing) {
  struct Case {
    std::string label;
    std::function<void(RouteModelOptions&)> change;
    std::string reason;
  };
  // The reason shows which check ran first: with the router disabled and the model missing, the
  // disabled reason must win. NaN needs its own case because it compares false against both
  // bounds, so a test for "below 0 or above 1" alone would let it through.
  const std::vector<Case> cases{
      {"disabled", [](RouteModelOptions& o) { o.enabled = false; }, "router disabled"},
      {"disabled wins over a missing model", [](RouteModelOptions& o) { o.enabled = false; o.rung2_model.reset(); },
       "router disabled"},
      {"no rung-2 model", [](RouteModelOptions& o) { o.rung2_model.reset(); }, "no rung-2 model configured"},
      {"empty rung-2 model", [](RouteModelOptions& o) { o.rung2_model = ""; }, "no rung-2 model configured"},
      {"above 1", [](RouteModelOptions& o) { o.threshold = 1.5; }, "invalid routing threshold"},
      {"below 0", [](RouteModelOptions& o) { o.threshold = -0.1; }, "invalid routing threshold"},
      {"nan", [](RouteModelOptions& o) { o.threshold = std::numeric_limits<double>::quiet_NaN(); },
       "invalid routing threshold"},
      {"nan text", [](RouteModelOptions& o) { o.threshold = "nan"; }, "invalid routing threshold"},
      {"unreadable text", [](RouteModelOptions& o) { o.threshold = "high"; }, "invalid routing threshold"},
      {"wrong type", [](RouteModelOptions& o) { o.threshold = json("[0.5]"); }, "invalid routing threshold"},
      {"null", [](RouteModelOptions& o) { o.threshold = nullptr; }, "invalid routing threshold"},
  };
  // A product that the client would refuse proves the client is never built.
  home.env.set("QUILLMERE_PRODUCT", "basal");
  for (const auto& c : cases) {
    RouteModelOptions o = options();
    // This is not one of the labels the service is sent by name, yet the route must return it
    // untouched. The version is then the local ROUTER_VERSION and the last field stays empty, as
    // no reply exists to fill them.
    o.category = "my own label";
    c.change(o);
    EXPECT_EQ(route_model("small", o),
              (CategoryRoute{"small", false, "my own label", c.reason, std::string(ROUTER_VERSION), ""}))
        << c.label;
    // Without a given client the default one would be needed. Reaching it would replace the local
    // reason with the unavailable text, so an unchanged reason shows that the exit came first.
    o.engine_client = nullptr;
    EXPECT_EQ(route_model("small", o).reason, c.reason) << c.label;
  }
  EXPECT_TRUE(client.calls().empty());
  EXPECT_TRUE(decisions_snapshot()["operations"].empty());
}

TEST_F(ModelRouter, SendsTheLabelFlagsAndThreshold) {
  struct Case {
    std::optional<std::string> category;
    Json threshold;
    std::string sent;
  };
  // Both bounds are valid thresholds, and other forms are turned into a floating number before
  // sending: the text "0.25" becomes 0.25 and the integer 1 becomes 1.0. Labels match by exact
  // case, so "Temporal-Reasoning" is sent as "unknown", just like an absent category.
  const std::vector<Case> cases{
      {"temporal-reasoning", 0.0, R"({"category":"temporal-reasoning","enabled":true,"rung2_available":true,"threshold":0.0})"},
      {"multi-session", 1.0, R"({"category":"multi-session","enabled":true,"rung2_available":true,"threshold":1.0})"},
      {"knowledge-update", "0.25", R"({"category":"knowledge-update","enabled":true,"rung2_available":true,"threshold":0.25})"},
      {"Temporal-Reasoning", 1, R"({"category":"unknown","enabled":true,"rung2_available":true,"threshold":1.0})"},
      {std::nullopt, 0.5, R"({"category":"unknown","enabled":true,"rung2_available":true,"threshold":0.5})"},
  };
  for (const auto& c : cases) {
    // A fresh client for each case keeps the call count at one and makes calls()[0] belong to this
    // case.
    ScriptedDecisionClient scripted;
    scripted.answer(route_result("rung1", "threshold_satisfied"));
    RouteModelOptions o = options(c.threshold);
    o.category = c.category;
    o.engine_client = &scripted;
    const CategoryRoute route = route_model("small", o);
    ASSERT_EQ(scripted.calls().size(), 1U);
    EXPECT_EQ(scripted.calls()[0].operation, "model.route.v1");
    EXPECT_EQ(scripted.calls()[0].input, c.sent);
    // The replacement by "unknown" affects only what is sent. The route keeps the caller's own
    // category, including an absent one.
    EXPECT_EQ(route.category, c.category);
    EXPECT_EQ(route.model, "small");
    EXPECT_EQ(route.reason, "private policy retained rung 1");
  }
}

TEST_F(ModelRouter, FollowsTheDecision) {
  struct Case {
    std::string tier, code, model, reason;
  };
  // The model follows the tier and the reason text follows the code. The last two texts equal
  // those of the local exits, so only the service's policy version and the watermark show that a
  // decision was made.
  const std::vector<Case> cases{
      {"rung2", "threshold_missed", "big", "private policy selected rung 2"},
      {"rung1", "threshold_satisfied", "small", "private policy retained rung 1"},
      {"rung1", "category_unmeasured", "small", "category absent or unmeasured"},
      {"rung1", "rung2_unavailable", "small", "no rung-2 model configured"},
      {"rung1", "router_disabled", "small", "router disabled"},
  };
  for (const auto& c : cases) {
    client.answer(route_result(c.tier, c.code), "wm1_route");
    EXPECT_EQ(route_model("small", options()),
              (CategoryRoute{c.model, c.tier == "rung2", "temporal-reasoning", c.reason, "quillmere-rung2/7", "wm1_route"}))
        << c.code;
  }
  // All cases share one client and one set of counters, so five followed decisions add up to five.
  EXPECT_EQ(decisions_snapshot()["operations"]["model.route.v1"]["decided"], cases.size());
}

// The product is settled before the client is chosen; an explicit empty
// product is passed on, and the client refuses it.
TEST_F(ModelRouter, ProductOfTheDefaultClient) {
  auto transport = std::make_shared<testsupport::SigningDecisionTransport>();
  testsupport::ScopedDefaultClient defaults{transport->public_key_b64(), transport};
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  RouteModelOptions o = options();
  o.engine_client = nullptr;
  // An empty string is still a set value, so it is not replaced by "scrivan" from the environment.
  // No answer is scripted here, and the later count of one request shows that this call sent
  // nothing.
  o.product = "";
  EXPECT_EQ(route_model("small", o).reason, kUnavailable);
  // Clearing the option, unlike emptying it, lets the environment supply the product.
  o.product.reset();
  transport->answer(route_result("rung2", "threshold_missed"));
  EXPECT_EQ(route_model("small", o).model, "big");
  ASSERT_EQ(transport->requests().size(), 1U);
  EXPECT_EQ(transport->requests()[0]["product"], "scrivan");
  // The refused call counts as a fallback under its error kind and the second call as decided, so
  // neither hides the other.
  EXPECT_EQ(common::dumps(decisions_snapshot()["operations"]["model.route.v1"], common::json_style::canonical),
            R"({"decided":1,"fallbacks":{"ValueError":1},"last_fallback":"ValueError: unsupported product"})");
}

}  // namespace
