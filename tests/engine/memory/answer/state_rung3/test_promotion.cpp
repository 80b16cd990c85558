// Promotion of surface evidence with a planner standing in for the
// decision service: what the planner is asked (attested keys, enclosing
// evidence, completeness), how each plan outcome becomes a promotion or a
// rejection, and the promoted event itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "support/scripted_decision_client.hpp"
#include "engine/memory/answer/state_rung3/promotion.hpp"

namespace {

namespace r3 = engine::memory::state_rung3;
namespace si = engine::memory::state_index;
namespace bridges = engine::memory::bridges;
using r3::Json;

r3::StateKeySpec cue_key(const std::string& entity, const std::string& predicate, const std::string& cue,
                         const std::string& normalizer = "verbatim-v1") {
  r3::StateKeySpec k;
  k.entity = entity;
  k.predicate = predicate;
  k.promotion_parser = "cue-template-v1";
  // The outer spaces are deliberate: the promoted event is later expected to carry "r1", which
  // shows that the trimmed schema is used and not the raw scope.
  k.promotion_version = " r1 ";
  k.promotion_templates = {cue};
  k.normalizer = normalizer;
  return k;
}

r3::DialogueStateScope scope() {
  r3::DialogueStateScope s;
  s.tenant_id = "t";
  s.project_id = "p";
  s.subject_principal_id = "u";
  s.namespace_ = "ops";
  s.source_ref = "turn-1";
  s.valid_from = "2024-05-10T08:00:00Z";
  // The order matters, since planners name keys by position: 0 is deploy target, 1 is region and 2
  // is target. The cue of key 2 also occurs inside the cue of key 0, so "Our deploy target is
  // Prod-US" attests both and leaves a real choice to the plan. Only key 0 folds case, which turns
  // "Prod-US" into "prod-us".
  s.allowed_keys = {cue_key("project", "deploy target", "our deploy target is {value}", "casefold-v1"),
                    cue_key("project", "region", "our region is {value}"),
                    cue_key("project", "target", "target is {value}")};
  return s;
}

// Computed from scope() on each call, so evidence and batches keep matching the promotion contract
// when the fixture's keys change.
std::string contract() { return r3::_producer_contract_hash(r3::_producer_schema(scope())); }

si::StateSurfaceEvidence evidence(const std::string& quote, const std::string& value, std::int64_t start,
                                  const std::string& source_hash = std::string(64, 'a')) {
  si::StateSurfaceEvidence e;
  e.tenant_id = "t";
  e.project_id = "p";
  e.subject_principal_id = "u";
  e.actor_principal_id = "u";
  e.namespace_ = "ops";
  // The entity and predicate match no declared key on purpose. Promotion has to take its names
  // from the selected key, and the promoted event is checked for exactly that.
  e.entity = "whatever the model said";
  e.predicate = "it said";
  e.surface_value = value;
  e.source_quote = quote;
  e.source_start = start;
  // The end is exclusive. The quotes used here are ASCII, so their byte size equals their
  // character count: "Our deploy target is Prod-US" at 0 ends at 28, and "target is Prod-US" at 11
  // ends at 28 as well, which places it inside the first.
  e.source_end = start + static_cast<std::int64_t>(quote.size());
  e.source_hash = source_hash;
  e.source_ref = "turn-1#chars=" + std::to_string(start) + "-" + std::to_string(e.source_end);
  e.valid_from = "2024-05-10T08:00:00Z";
  e.extractor_version = "x/1;contract=rung3-state-extractor/v4";
  e.producer_contract_hash = contract();
  e.confidence = 0.75;
  // Set last because the id is computed from the evidence itself, so the fields above have to be
  // filled in first.
  e.evidence_id = si::surface_evidence_id(e);
  return e;
}

// The batch carries its own contract hash beside the one in each piece of evidence. The mismatch
// test changes only the batch's hash and expects that to be enough for a refusal.
r3::SurfaceEvidenceBatch batch_of(std::vector<si::StateSurfaceEvidence> items) {
  r3::SurfaceEvidenceBatch b;
  b.evidence = std::move(items);
  b.producer_contract_hash = contract();
  b.source_hash = std::string(64, 'a');
  return b;
}

// A planner that records what it is asked and answers `policy`.
struct Planner {
  bridges::StatePromotionPolicy policy;
  int calls = 0;
  std::vector<std::vector<std::int64_t>> attested, shadows;
  // Starts at -1, a count that no schema can have, so a planner that was not called cannot be
  // mistaken for one that was told of zero keys.
  std::int64_t key_count = -1;
  bool complete = false;
  r3::StatePromotionPlanner fn() {
    // The lambda holds a pointer to this Planner, so the object must outlive the function it hands
    // out. Repeated calls add to the counter but overwrite the recorded arguments, leaving those
    // of the last call.
    return [this](std::span<const std::vector<std::int64_t>> a, std::span<const std::vector<std::int64_t>> s,
                  std::int64_t k, bool c) {
      ++calls;
      // The spans only view the caller's rows, so the rows are copied to remain readable after the
      // call returns.
      attested.assign(a.begin(), a.end());
      shadows.assign(s.begin(), s.end());
      key_count = k;
      complete = c;
      return policy;
    };
  }
};

// A selection pairs an evidence index with a key index; a rejection pairs an evidence index with a
// reason code. The leading true marks the plan as usable.
bridges::StatePromotionPolicy plan(std::vector<std::pair<std::size_t, std::int64_t>> selections,
                                   std::vector<std::pair<std::size_t, std::string>> rejections = {}) {
  return bridges::StatePromotionPolicy{true, std::move(selections), std::move(rejections), "promotion_plan_ready",
                                       "state-promotion/v1", ""};
}

std::vector<Json> rejected_json(const std::vector<r3::RejectionEntry>& entries) {
  std::vector<Json> out;
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

TEST(Promotion, AContractMismatchIsRefusedBeforeAnythingIsAsked) {
  // With no evidence the hash is still compared, so an empty batch under a wrong contract is
  // refused just like a filled one.
  for (std::size_t n : {0u, 1u}) {
    r3::SurfaceEvidenceBatch b = batch_of({});
    if (n) b.evidence.push_back(evidence("Our deploy target is Prod-US", "Prod-US", 0));
    b.producer_contract_hash = std::string(64, 'f');
    Planner planner;
    try {
      r3::promote_rung3_surface_evidence(b, scope(), planner.fn());
      ADD_FAILURE() << "a mismatched contract was promoted";
    } catch (const r3::Rung3StateError& e) {
      EXPECT_STREQ(e.what(), "surface evidence producer contract does not match promotion contract");
    }
    // The refusal has to come before the planner is consulted, so a mismatched batch causes no
    // decision request.
    EXPECT_EQ(planner.calls, 0);
  }
}

TEST(Promotion, WhatThePlannerIsAsked) {
  // 0 encloses 1 by span; 2 and 3 share a span and a value (no enclosure);
  // 4 lies inside 0 but comes from another turn; 5's value holds 6's.
  const auto b = batch_of({evidence("Our deploy target is Prod-US", "Prod-US", 0),
                           evidence("target is Prod-US", "Prod-US", 11),
                           evidence("Our region is EU", "EU", 40), evidence("Our region is EU", "EU", 40),
                           evidence("target is Prod", "Prod", 11, std::string(64, 'b')),
                           evidence("our region is west eu", "west eu", 100), evidence("x eu", "eu", 200)});
  Planner planner;
  planner.policy = plan({});
  r3::promote_rung3_surface_evidence(b, scope(), planner.fn());
  EXPECT_EQ(planner.calls, 1);
  EXPECT_EQ(planner.key_count, 3);
  EXPECT_TRUE(planner.complete);
  // One row per evidence, holding the indexes of the keys whose cue its quote contains. Evidence 0
  // contains both "our deploy target is" and "target is", hence {0, 2}. The last quote, "x eu",
  // contains no cue and keeps an empty row, so row numbers still equal evidence indexes.
  const std::vector<std::vector<std::int64_t>> attested = {{0, 2}, {2}, {1}, {1}, {2}, {1}, {}};
  EXPECT_EQ(planner.attested, attested);
  // Each row lists the evidence that encloses that item. Item 1 spans 11 to 28 inside item 0's 0
  // to 28. "EU" in items 2 and 3 and "eu" in item 6 lie within "west eu" of item 5, compared
  // without case and without their spans overlapping. Equal items do not enclose each other. Item
  // 4 has an empty row although both its span and its value fit in item 0, because its source hash
  // differs.
  const std::vector<std::vector<std::int64_t>> shadows = {{}, {0}, {5}, {5}, {}, {}, {5}};
  EXPECT_EQ(planner.shadows, shadows);
}

TEST(Promotion, EachPlanOutcomeForEachEvidence) {
  const auto b = batch_of({evidence("Our deploy target is Prod-US", "Prod-US", 0),
                           evidence("target is Prod-US", "Prod-US", 11), evidence("Our region is EU", "EU", 40),
                           evidence("nothing here", "here", 60)});
  // The "plan" case walks through the clashes. Evidence 0 gets key 2, which it attests, and is
  // promoted. Evidence 1 is both selected and rejected, and the rejection wins. Evidence 2 is
  // given key 0, which its quote does not attest, so the selection is overruled. In "omitted",
  // evidence 1 and 3 appear in no list and are rejected for that. The "unavailable" policy carries
  // a selection that must be ignored because its first field is false.
  struct Case {
    std::string name;
    bridges::StatePromotionPolicy policy;
    std::vector<std::string> promoted_keys;  // predicate of each promotion
    // Rejections are expected in evidence order, whatever the order of the plan, and the index is
    // written as text. Together with the promotions they account for each piece of evidence once.
    std::vector<Json> rejected;
  } cases[] = {
      {"unavailable",
       bridges::StatePromotionPolicy{false, {{0, 0}}, {}, "decision_service_unavailable", "unavailable", ""},
       {},
       {{{"index", "0"}, {"reason", "private state promotion decision unavailable"}},
        {{"index", "1"}, {"reason", "private state promotion decision unavailable"}},
        {{"index", "2"}, {"reason", "private state promotion decision unavailable"}},
        {{"index", "3"}, {"reason", "private state promotion decision unavailable"}}}},
      {"truncated", bridges::StatePromotionPolicy{false, {}, {}, "population_truncated", "p", ""},
       {},
       {{{"index", "0"}, {"reason", "private state promotion refused: population_truncated"}},
        {{"index", "1"}, {"reason", "private state promotion refused: population_truncated"}},
        {{"index", "2"}, {"reason", "private state promotion refused: population_truncated"}},
        {{"index", "3"}, {"reason", "private state promotion refused: population_truncated"}}}},
      {"plan",
       plan({{0, 2}, {1, 2}, {2, 0}}, {{1, "shadowed_by_longer_value"}, {3, "no_producer_parser"}}),
       {"target"},
       {{{"index", "1"}, {"reason", "surface evidence is shadowed by a longer producer value"}},
        {{"index", "2"}, {"reason", "private state promotion selected an unattested key"}},
        {{"index", "3"}, {"reason", "no producer parser authorizes promotion"}}}},
      {"omitted", plan({{2, 1}}, {{0, "ambiguous_producer_key"}}),
       {"region"},
       {{{"index", "0"}, {"reason", "surface evidence matches multiple producer state keys"}},
        {{"index", "1"}, {"reason", "private state promotion omitted candidate"}},
        {{"index", "3"}, {"reason", "private state promotion omitted candidate"}}}},
  };
  for (const auto& c : cases) {
    Planner planner;
    planner.policy = c.policy;
    const auto out = r3::promote_rung3_surface_evidence(b, scope(), planner.fn());
    std::vector<std::string> keys;
    for (const auto& p : out.promotions) keys.push_back(p.event.predicate);
    EXPECT_EQ(keys, c.promoted_keys) << c.name;
    EXPECT_EQ(rejected_json(out.rejected), c.rejected) << c.name;
    // The contract hash is returned even when nothing was promoted.
    EXPECT_EQ(out.producer_contract_hash, contract());
  }
}

TEST(Promotion, TheEventCarriesTheKeysNamesTheParsedValueAndAStableKey) {
  const auto b = batch_of({evidence("Our deploy target is Prod-US", "Prod-US", 0)});
  Planner planner;
  // The quote attests keys 0 and 2, so the plan's choice of key 0 decides the event's predicate
  // and, through that key's normalizer, its value.
  planner.policy = plan({{0, 0}});
  const auto first = r3::promote_rung3_surface_evidence(b, scope(), planner.fn());
  const auto again = r3::promote_rung3_surface_evidence(b, scope(), planner.fn());
  // Stops the test if the count is wrong, since the next line takes a reference to the first
  // element.
  ASSERT_EQ(first.promotions.size(), 1u);
  const auto& p = first.promotions[0];
  const auto& e = b.evidence[0];
  EXPECT_EQ(p.evidence_id, e.evidence_id);
  EXPECT_EQ(p.parser_kind, "cue-template-v1");
  EXPECT_EQ(p.parser_version, "r1");
  EXPECT_EQ(p.producer_contract_hash, contract());
  EXPECT_EQ(p.event.entity, "project");
  EXPECT_EQ(p.event.predicate, "deploy target");
  EXPECT_EQ(p.event.value, "prod-us");
  // The promoter's version is appended to the extractor's version, so an event tells which rules
  // promoted it as well as which extractor found it.
  EXPECT_EQ(p.event.extractor_version, "x/1;contract=rung3-state-extractor/v4;promoter=r1");
  EXPECT_EQ(p.event.source_ref, e.source_ref);
  EXPECT_EQ(p.event.valid_from, e.valid_from);
  EXPECT_DOUBLE_EQ(p.event.confidence, 0.75);
  // Rebuilds the key from its five inputs. Canonical JSON gives the same text for the same inputs,
  // so promoting the same evidence again yields the same key, while another contract, parser
  // version or parsed value yields a new one.
  const std::string digest = r3::_sha(common::dumps(
      Json{{"evidence_id", e.evidence_id}, {"parser_kind", "cue-template-v1"}, {"parser_version", "r1"},
           {"producer_contract_hash", contract()}, {"value", "prod-us"}},
      common::json_style::canonical));
  EXPECT_EQ(p.event.idempotency_key, "rung3-promoted:" + digest);
  EXPECT_EQ(again.promotions.at(0).event.idempotency_key, p.event.idempotency_key);
}

TEST(Promotion, EmptyAndOverfullBatchesStillAskOnce) {
  Planner planner;
  // The plan selects evidence 0 although the batch is empty. Such an index must be ignored: it
  // produces neither a promotion nor a rejection.
  planner.policy = plan({{0, 0}});
  const auto empty = r3::promote_rung3_surface_evidence(batch_of({}), scope(), planner.fn());
  EXPECT_EQ(planner.calls, 1);
  EXPECT_TRUE(empty.promotions.empty());
  EXPECT_TRUE(empty.rejected.empty());

  std::vector<si::StateSurfaceEvidence> many;
  // Each copy has its own start, so the 257 pieces differ in position while their quote and value
  // are the same.
  for (int i = 0; i < 257; ++i) many.push_back(evidence("Our region is EU", "EU", i));
  Planner big;
  big.policy = bridges::StatePromotionPolicy{false, {}, {}, "population_truncated", "p", ""};
  const auto out = r3::promote_rung3_surface_evidence(batch_of(many), scope(), big.fn());
  EXPECT_FALSE(big.complete);
  // An oversized batch is not cut before the planner sees it. All 257 rows are passed along with
  // complete set to false, and a rejection comes back for each of them.
  EXPECT_EQ(big.attested.size(), 257u);
  EXPECT_EQ(out.rejected.size(), 257u);
  EXPECT_EQ(out.rejected.back().index, "256");
}

TEST(Promotion, AnImpossibleValidTimeEndsTheCall) {
  r3::DialogueStateScope s = scope();
  // The added key reads its value as a date, and "yesterday" can become one only by counting back
  // from the evidence's valid_from. That is what brings the impossible day, 30 February, into
  // play.
  s.allowed_keys.push_back(cue_key("project", "launch", "we launched {value}", "iso-date-v1"));
  si::StateSurfaceEvidence e = evidence("we launched yesterday", "yesterday", 0);
  e.valid_from = "2024-02-30";
  r3::SurfaceEvidenceBatch b = batch_of({e});
  // The scope now has a fourth key, so the batch needs that scope's contract. With the default one
  // the mismatch check would end the call before the date is ever parsed.
  b.producer_contract_hash = r3::_producer_contract_hash(r3::_producer_schema(s));
  Planner planner;
  planner.policy = plan({});
  EXPECT_THROW(r3::promote_rung3_surface_evidence(b, s, planner.fn()), engine::ValueError);
  // Values are parsed before the planner is asked, so the bad date ends the whole call with an
  // exception instead of becoming one rejection among others.
  EXPECT_EQ(planner.calls, 0);
}

TEST(Promotion, TheWrapperListsExtractionRejectionsFirst) {
  const std::string raw = "Our deploy target is Prod-US now.";
  // The second array element is a string, not an object, so extraction drops it before promotion
  // while the first element goes on as evidence.
  const std::string reply = R"({"events":[{"entity":"project","predicate":"deploy target","operation":"set",)"
                            R"("source_value":"Prod-US","source_quote":"Our deploy target is Prod-US"},"junk"]})";
  testsupport::ScriptedDecisionClient client;
  client.fail(testsupport::DecisionFailure::unavailable);
  const auto out = r3::extract_rung3_state_events(
      raw, scope(), "x/1", [&](const std::string&) { return reply; }, bridges::DecisionArgs{std::nullopt, &client});
  EXPECT_EQ(client.calls().size(), 1u);
  EXPECT_TRUE(out.events.empty());
  // The malformed item was refused during extraction and is listed ahead of the promotion refusal,
  // so the list is not sorted by index: "1" stands before "0".
  const std::vector<Json> rejected = {{{"index", "1"}, {"reason", "candidate must be an object"}},
                                      {{"index", "0"}, {"reason", "private state promotion decision unavailable"}}};
  EXPECT_EQ(rejected_json(out.rejected), rejected);
  // The source hash covers the whole raw text, not only the quoted part.
  EXPECT_EQ(out.source_hash, r3::_sha(raw));
  EXPECT_EQ(out.extractor_version, "x/1;contract=rung3-state-extractor/v4");
  EXPECT_EQ(out.schema_version, "rung3-state-extractor/v4");
}

}  // namespace
