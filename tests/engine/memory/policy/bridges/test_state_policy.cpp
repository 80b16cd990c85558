// State routing and promotion: what is sent for the caller's positions, how
// the answer maps back, the local faults that send nothing, and the answers
// that end in the fallback.
#include <gtest/gtest.h>

#include <chrono>

#include "support/scripted_decision_client.hpp"
#include "support/cpu_time.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/private_state_policy.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace bridge_fixtures;
using testsupport::ScriptedDecisionClient;
using Lists = std::vector<std::vector<std::int64_t>>;

// An empty key becomes JSON null, since the answer marks "no key" that way. The routed flag is
// derived: it needs both a key and a mode other than "none", so a key with mode "none" makes an
// answer that selects but does not route.
Json route_answer(const std::string& selected, const std::string& mode, const std::string& category,
                  const std::string& reason = "selected_current") {
  Json r = json(R"({"policy_version":"quillmere-state-route/1"})");
  r["selected_key_id"] = selected.empty() ? Json(nullptr) : Json(selected);
  r["routed"] = !selected.empty() && mode != "none";
  r["mode"] = mode;
  r["category"] = category;
  r["reason_code"] = reason;
  return r;
}

// Both lists are passed as JSON text and parsed here, which lets a test write malformed ids or
// repeated entries exactly as they would arrive.
Json promote_answer(std::string_view promotions, std::string_view rejections = "[]") {
  Json r = json(R"({"allowed":true,"reason_code":"promotion_plan_ready","policy_version":"quillmere-state-promotion/1"})");
  r["promotions"] = json(promotions);
  r["rejections"] = json(rejections);
  return r;
}

// The result expected whenever an answer is refused. Tests compare against it as a whole, so no
// part of a refused answer, such as its policy version or watermark, may leak into the result.
const StateRoutePolicy kRouteFallback{false, std::nullopt, std::nullopt, std::nullopt, "decision_service_unavailable",
                                      "unavailable", ""};

TEST(StateRoute, SendsBoundedCandidatesAndMapsTheAnswerBack) {
  const StateRouteCues cues{true, false, true, false, false, true};
  std::vector<StateKeyMatch> three{{true, false}, {false, true}, {true, true}};
  ScriptedDecisionClient client;
  // Ids on the wire count from 1 and the caller's positions from 0, so state_key_000003 has to
  // come back as index 2.
  client.answer(route_answer("state_key_000003", "as_of", "temporal", "selected_as_of"), "wm_x");
  const auto policy = plan_state_route(three, cues, true, {std::nullopt, &client});
  EXPECT_EQ(client.calls()[0].operation, "state.route.v1");
  // The text is compared whole, which pins the six-digit padding of the ids, the alphabetical
  // member order, and that the candidates keep the caller's order.
  EXPECT_EQ(client.calls()[0].input,
            R"({"as_of_value_available":true,"candidates":[)"
            R"({"entity_phrase_match":true,"id":"state_key_000001","predicate_phrase_match":false},)"
            R"({"entity_phrase_match":false,"id":"state_key_000002","predicate_phrase_match":true},)"
            R"({"entity_phrase_match":true,"id":"state_key_000003","predicate_phrase_match":true}],)"
            R"("complete_catalog":true,"cue_aggregation":false,"cue_as_of":true,"cue_current":false,)"
            R"("cue_history":false,"supported_interrogative":true})");
  EXPECT_EQ(policy, (StateRoutePolicy{true, 2, "as_of", "temporal", "selected_as_of", "quillmere-state-route/1", "wm_x"}));

  struct Case {
    std::size_t count;
    bool complete_in;
    bool complete_sent;
    std::size_t sent;
  };
  // At most 256 candidates are sent. With 257 the list is cut, so the caller's claim of a complete
  // catalog is turned to false; with exactly 256 it stands. A false claim stays false even when
  // there is nothing to cut.
  for (const Case& c : std::vector<Case>{{0, false, false, 0}, {0, true, true, 0}, {256, true, true, 256},
                                         {257, true, false, 256}}) {
    const std::vector<StateKeyMatch> matches(c.count, {true, false});
    ScriptedDecisionClient bounded;
    bounded.answer(route_answer("", "none", "none", "no_exact_indexed_key"));
    const auto p = plan_state_route(matches, cues, c.complete_in, {std::nullopt, &bounded});
    const Json sent = bounded.input();
    EXPECT_EQ(sent["complete_catalog"], c.complete_sent) << c.count;
    ASSERT_EQ(sent["candidates"].size(), c.sent) << c.count;
    // The rows with no candidates have no last element to read. In both others the last id is
    // number 256, whether or not a 257th match was given.
    if (c.sent) {
      EXPECT_EQ(sent["candidates"].back()["id"], "state_key_000256");
    }
    // Declining to route is a valid answer, not a failure: the reason, version and watermark are
    // passed on, while the null key and the "none" values become empty optionals.
    EXPECT_EQ(p, (StateRoutePolicy{false, std::nullopt, std::nullopt, std::nullopt, "no_exact_indexed_key",
                                   "quillmere-state-route/1", ScriptedDecisionClient::default_watermark()}));
  }
}

TEST(StateRoute, AnswersNamingKeysNotMadeFallBack) {
  struct Case {
    std::size_t count;
    std::string selected;
    bool falls_back;
  };
  // An id is accepted when it is exactly one that was made for this request. Number 257 names a
  // match the caller did pass, but the cut kept it from being sent. The ids with five and seven
  // digits would both parse to 3, a number in range, so reading the digits alone would wrongly
  // accept them. The last row is the control that must not fall back.
  for (const Case& c : std::vector<Case>{{0, "state_key_000001", true},
                                         {257, "state_key_000257", true},
                                         {256, "state_key_000300", true},
                                         {3, "state_key_00003", true},
                                         {3, "state_key_0000003", true},
                                         {3, "state_key_000001", false}}) {
    const std::vector<StateKeyMatch> matches(c.count, {true, true});
    ScriptedDecisionClient client;
    client.answer(route_answer(c.selected, "none", "none", "ambiguous_indexed_key"));
    const auto p = plan_state_route(matches, {}, true, {std::nullopt, &client});
    EXPECT_EQ(p == kRouteFallback, c.falls_back) << c.selected;
    if (!c.falls_back) {
      // routed false with a key selected and mode "none": both stay as answered
      EXPECT_EQ(p.selected_index, 0U);
      EXPECT_EQ(p.mode, std::nullopt);
      EXPECT_EQ(p.category, std::nullopt);
    }
  }
}

// The promotion result for a refused plan: not allowed, no selections or rejections, version
// "unavailable" and an empty watermark. Only the reason code differs between local faults and
// refused answers.
StatePromotionPolicy local(std::string code) { return {false, {}, {}, std::move(code), "unavailable", ""}; }

TEST(StatePromotion, LocalFaultsSendNothing) {
  struct Case {
    std::string label;
    Lists attested;
    Lists shadowing;
    std::int64_t key_count;
    std::string code;
  };
  Lists many(300);
  Lists many_shadow(300);
  // Index 256 exists in the caller's 300 candidates but is the first one past the cut. It would
  // name a candidate that was not sent, so the valid range is 0 to 255 here.
  many_shadow[10] = {256};
  Lists late_bad(300);
  late_bad[280] = {-1};  // beyond the first 256: neither checked nor sent
  Lists late_shadow(300);
  // Candidate 299 names itself, a fault when it stands within the first 256.
  late_shadow[299] = {299};
  // The rows also fix the order of checks. Lengths come first, then the candidates one by one, and
  // within a candidate its keys before its shadowing list. In the row with {5} and {9}, candidate
  // 0 has the shadowing fault and candidate 1 the key fault; the shadowing code wins, so the keys
  // are not all checked in a pass of their own.
  for (const Case& c : std::vector<Case>{
           {"lengths 3 and 2", Lists(3), Lists(2), 5, "invalid_local_feature_population"},
           {"key index equal to key_count", {{0, 5}}, {{}}, 5, "invalid_local_key_index"},
           {"negative key index", {{-1}}, {{}}, 5, "invalid_local_key_index"},
           {"any key with key_count 0", {{0}}, {{}}, 0, "invalid_local_key_index"},
           {"shadowed by itself", {{}, {}}, {{}, {1}}, 5, "invalid_local_candidate_index"},
           {"shadowing beyond the candidates", {{}, {}}, {{2}, {}}, 5, "invalid_local_candidate_index"},
           {"negative shadowing", {{}}, {{-1}}, 5, "invalid_local_candidate_index"},
           {"key checked before shadowing", {{9}}, {{0}}, 5, "invalid_local_key_index"},
           {"first failing candidate decides", {{}, {9}}, {{5}, {}}, 5, "invalid_local_candidate_index"},
           {"shadowing 256 among 300", many, many_shadow, 5, "invalid_local_candidate_index"},
       }) {
    // No answer is scripted, because a local fault has to be found before a request is made.
    ScriptedDecisionClient client;
    EXPECT_EQ(plan_state_promotions(c.attested, c.shadowing, c.key_count, true, {std::nullopt, &client}),
              local(c.code))
        << c.label;
    EXPECT_TRUE(client.calls().empty()) << c.label;
  }
  const Lists none(300);
  using Pair = std::pair<const Lists*, const Lists*>;
  // Each pair joins one list with a fault past the cut to a list without faults. The request goes
  // out with 256 candidates, and the population is marked incomplete although the caller passed
  // true.
  for (const auto& [attested, shadowing] : {Pair{&late_bad, &none}, Pair{&none, &late_shadow}}) {
    ScriptedDecisionClient client;
    client.answer(promote_answer("[]"));
    const auto p = plan_state_promotions(*attested, *shadowing, 5, true, {std::nullopt, &client});
    EXPECT_EQ(p.reason_code, "promotion_plan_ready");
    ASSERT_EQ(client.calls().size(), 1U);
    EXPECT_EQ(client.input()["complete_population"], false);
    EXPECT_EQ(client.input()["candidates"].size(), 256U);
  }
}

TEST(StatePromotion, SendsAttestedKeysAndMapsDecisionsBack) {
  ScriptedDecisionClient client;
  // The answer lists candidate 2 before candidate 1, and the selections keep that order: {1, 4}
  // and then {0, 2}, each id less one.
  client.answer(promote_answer(R"([{"id":"state_candidate_000002","selected_key_id":"state_key_000005"},
                                   {"id":"state_candidate_000001","selected_key_id":"state_key_000003"}])",
                               R"([{"id":"state_candidate_000003","reason_code":"shadowed_by_longer_value"}])"),
                "wm_p");
  // Repeats are dropped and the first occurrence keeps its place: keys {2, 0, 2} are sent as 3 and
  // 1, and in the next list {0, 0, 2} as candidates 1 and 3. Sorting would give the keys as 1 and
  // 3 instead.
  const Lists attested{{2, 0, 2}, {}, {1}, {}};
  const Lists shadowing{{}, {0, 0, 2}, {0}, {}};
  const auto p = plan_state_promotions(attested, shadowing, 6, true, {std::nullopt, &client});
  EXPECT_EQ(client.calls()[0].operation, "state.promote.v1");
  EXPECT_EQ(client.calls()[0].input,
            R"({"candidates":[)"
            R"({"attested_key_ids":["state_key_000003","state_key_000001"],"id":"state_candidate_000001",)"
            R"("shadowing_candidate_ids":[]},)"
            R"({"attested_key_ids":[],"id":"state_candidate_000002",)"
            R"("shadowing_candidate_ids":["state_candidate_000001","state_candidate_000003"]},)"
            R"({"attested_key_ids":["state_key_000002"],"id":"state_candidate_000003",)"
            R"("shadowing_candidate_ids":["state_candidate_000001"]},)"
            R"({"attested_key_ids":[],"id":"state_candidate_000004","shadowing_candidate_ids":[]}],)"
            R"("complete_population":true})");
  // Unattested key within range and a candidate without decision are accepted.
  EXPECT_EQ(p, (StatePromotionPolicy{true,
                                     {{1, 4}, {0, 2}},
                                     {{2, "shadowed_by_longer_value"}},
                                     "promotion_plan_ready",
                                     "quillmere-state-promotion/1",
                                     "wm_p"}));

  // An empty population is not a local fault. It is still sent, along with the caller's claim
  // about completeness, and the answer decides.
  ScriptedDecisionClient empty;
  empty.answer(promote_answer("[]"));
  EXPECT_EQ(plan_state_promotions(Lists{}, Lists{}, 0, false, {std::nullopt, &empty}).reason_code,
            "promotion_plan_ready");
  EXPECT_EQ(empty.calls()[0].input, R"({"candidates":[],"complete_population":false})");
}

TEST(StatePromotion, UnknownOrDuplicateDecisionsFallBack) {
  // A refused answer shares its reason code with an unavailable service, so callers cannot tell
  // the two apart by the code.
  const StatePromotionPolicy fallback = local("decision_service_unavailable");
  struct Case {
    std::string label;
    std::string promotions;
    std::string rejections;
  };
  // One bad entry refuses the whole plan; the valid entries beside it are not kept. A candidate
  // may be decided once across both lists together, which is why being promoted and rejected fails
  // as well. Two candidates and three keys are made for each row, so candidate 3 and key 4 are the
  // first ids out of range. Key zero would map to index -1.
  for (const Case& c : std::vector<Case>{
           {"promoted twice",
            R"([{"id":"state_candidate_000001","selected_key_id":"state_key_000001"},
                {"id":"state_candidate_000001","selected_key_id":"state_key_000002"}])",
            "[]"},
           {"promoted and rejected", R"([{"id":"state_candidate_000002","selected_key_id":"state_key_000001"}])",
            R"([{"id":"state_candidate_000002","reason_code":"no_producer_parser"}])"},
           {"rejected twice", "[]",
            R"([{"id":"state_candidate_000001","reason_code":"no_producer_parser"},
                {"id":"state_candidate_000001","reason_code":"ambiguous_producer_key"}])"},
           {"candidate not made", R"([{"id":"state_candidate_000003","selected_key_id":"state_key_000001"}])", "[]"},
           {"key beyond key_count", R"([{"id":"state_candidate_000001","selected_key_id":"state_key_000004"}])", "[]"},
           {"key id not as made", R"([{"id":"state_candidate_000001","selected_key_id":"state_key_0000001"}])", "[]"},
           {"key zero", R"([{"id":"state_candidate_000001","selected_key_id":"state_key_000000"}])", "[]"},
           {"short key id", R"([{"id":"state_candidate_000001","selected_key_id":"state_key_1"}])", "[]"},
           {"rejection not made", "[]", R"([{"id":"state_candidate_000009","reason_code":"no_producer_parser"}])"},
       }) {
    ScriptedDecisionClient client;
    client.answer(promote_answer(c.promotions, c.rejections));
    EXPECT_EQ(plan_state_promotions(Lists(2), Lists(2), 3, true, {std::nullopt, &client}), fallback) << c.label;
  }
}

// The key list is never spelt out: a billion keys with two attested ones
// cost what two keys cost, and the ids on the wire are unchanged.
TEST(StatePromotion, HugeKeyListCostsOnlyTheAttestedKeys) {
  ScriptedDecisionClient client;
  // The padding to six digits is a minimum width: a key number of nine digits is written and
  // accepted in full.
  client.answer(promote_answer(R"([{"id":"state_candidate_000001","selected_key_id":"state_key_999999999"}])"));
  // The second index is the next to last of the billion, and becomes key number 999999999 after
  // adding one.
  const Lists attested{{5, 999'999'998}};
  // The clock covers planning and mapping back, so neither building the request nor looking up the
  // answered key may walk through the whole key range.
  const double start = testsupport::thread_cpu_seconds();
  const auto p = plan_state_promotions(attested, Lists(1), 1'000'000'000, true, {std::nullopt, &client});
  // CPU time: microseconds in practice, seconds for a list spelt out.
  EXPECT_LT(testsupport::thread_cpu_seconds() - start, 0.05);
  EXPECT_EQ(client.input()["candidates"][0]["attested_key_ids"], json(R"(["state_key_000006","state_key_999999999"])"));
  EXPECT_EQ(p.selections, (std::vector<std::pair<std::size_t, std::int64_t>>{{0, 999'999'998}}));
}

}  // namespace
