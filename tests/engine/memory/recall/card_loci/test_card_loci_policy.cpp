// The card-and-loci plan: the per-call ids, orders and bounds as sent, the
// rerank stage through the same client, the selected copies, and the aborts
// that end in the fallback plan.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/scripted_decision_client.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/recall/card_loci/private_card_loci_policy.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace engine::memory::card_loci;
using namespace bridge_fixtures;
using testsupport::ScriptedDecisionClient;
using engine::memory::card_loci::LocalizedEvidence;
using engine::memory::query_router::EvidenceSlot;
using engine::memory::query_router::QueryShape;

// Builds one record with lexical_score fixed at 0.5 and semantic_score left unset. Records made
// with the defaults share one conversation, session and source, so a test that needs separate
// locations or record ids must pass its own values.
LocalizedEvidence evidence(std::string quote, std::string conversation = "c1", std::string session = "s1",
                           std::string source = "r1", std::string observed = "2024-01-01", std::string valid = "") {
  LocalizedEvidence e;
  e.source_quote = std::move(quote);
  e.conversation_id = std::move(conversation);
  e.session_id = std::move(session);
  e.source_ref = std::move(source);
  e.observed_at = std::move(observed);
  e.valid_from = std::move(valid);
  e.lexical_score = 0.5;
  return e;
}

// Gives a request whose sent bounds already lie inside their ranges, so a value that changes on
// the way out points at the field a test altered. The classifiers and the reranker stay unset
// until a test assigns them.
CardLociRequest request(ScriptedDecisionClient& client) {
  CardLociRequest r;
  r.question = "did I ever adopt a cat?";
  r.supported_question = true;
  r.packer_budget_tokens = 2048;
  r.packer_max_sessions = 8;
  r.packer_min_chunks = 2;
  r.packer_max_chunks = 12;
  r.rerank_candidate_k = 32;
  r.rerank_location_k = 4;
  r.top_k = 8;
  r.max_context_chars = 8000;
  // The request holds a plain pointer to the client, so the client must outlive each
  // plan_card_loci call made with this request.
  r.decision = {std::nullopt, &client};
  return r;
}

// Polarity classifiers: two slots; a quotation witnesses the negating slot
// when it holds "never", the affirming one otherwise.
QueryClassifiers polarity() {
  QueryClassifiers c;
  c.classify_query_shape = [](std::string_view) { return QueryShape::POLARITY; };
  // The order here fixes the wire ids: the affirming slot is sent as loci_slot_000001 and the
  // negating one as loci_slot_000002. Expected values in the tests below depend on that numbering.
  c.evidence_slots = [](std::string_view, QueryShape) {
    return std::vector<EvidenceSlot>{{"polarity:affirming", {"cat"}, "affirming"},
                                     {"polarity:negating", {"cat"}, "negating"}};
  };
  c.evidence_matches_slot = [](const EvidenceSlot& slot, std::string_view text, std::span<const std::string>) {
    return (text.find("never") != std::string_view::npos) == (slot.polarity == "negating");
  };
  // The flags are given by position, so a change in the field order of DifficultyFeatures would
  // shift which category flags the first-stage input carries without a compile error.
  c.difficulty_features = [](std::string_view) {
    return engine::memory::query_router::DifficultyFeatures{false, true, false, true};
  };
  return c;
}

// Starts from a complete decision and replaces only what a test names. Both arguments are JSON
// text: selected is an array of item() objects, extra an object of members to override.
Json answer(std::string_view selected = "[]", std::string_view extra = "{}") {
  Json r = json(R"({"allowed":true,"rerank_required":false,"category":"episodic","query_shape":"polarity",
                    "retrieval_route":"evidence_slot_completion","query_type_hint_mismatch":true,
                    "whole_history_coverage":false,"reason_code":"selected","policy_version":"quillmere-card-loci/1",
                    "rerank_candidate_ids":[],"candidate_locus_ids":[],"covered_slot_ids":[],"missing_slot_ids":[],
                    "candidate_pool_n":3,"packed_context_chars":120,"context_budget_chars":4096})");
  r["selected"] = json(selected);
  // The parsed object needs a name because items() refers to it during the whole loop; iterating
  // over a temporary would leave that reference dangling. The extras are written last, so they win
  // over the base members.
  const Json members = json(extra);
  for (const auto& [key, value] : members.items()) r[key] = value;
  return r;
}

// The same decision turned into a request for scores: selected stays empty, and ids is JSON text
// listing the candidates to rerank, in the order the reranker should see them.
Json rerank_request(std::string_view ids) {
  Json r = answer();
  r["rerank_required"] = true;
  r["reason_code"] = "rerank_required";
  r["rerank_candidate_ids"] = json(ids);
  return r;
}

// Returns one selected entry as text, ready to be joined into an array literal. The four ranks
// differ from each other so that a mix-up between rank fields shows in a comparison.
std::string item(int n, double combined = 0.5, bool fused = false, double fused_score = 0.0) {
  Json i = json(R"({"location_rank":1,"within_location_rank":2,"base_rank":3,"rerank_rank":4})");
  // Pads the number to six digits, so 256 becomes loci_candidate_000256. The pad length is an
  // unsigned subtraction, so n must have no more than six digits.
  i["id"] = "loci_candidate_" + std::string(6 - std::to_string(n).size(), '0') + std::to_string(n);
  i["combined_score"] = combined;
  i["fused_available"] = fused;
  i["fused_score"] = fused_score;
  return i.dump();
}

// Compares the whole serialised input as a string, so key order, number format and the presence of
// each member are part of the contract, not just the parsed values.
TEST(CardLoci, FirstStageInputBytes) {
  // The second record has an empty observed_at and sorts first by observation (0 against 1). By
  // validity the first record falls back to its observed 2024-01-02, which comes after 2023-05-05,
  // so the orders are again 1 and 0. The quotes are 17 and 16 characters long, which is their
  // char_cost.
  std::vector<LocalizedEvidence> ranked{evidence("I never had a cat", "c1", "s1", "r1", "2024-01-02"),
                                        evidence("We adopted a cat", "", "", "", "", "2023-05-05")};
  // A score of zero that is set must stay distinct from no score: this record sends
  // semantic_available true with 0.0, while the second sends false with the same 0.0.
  ranked[0].semantic_score = 0.0;
  ranked[0].matched_terms = {"cat"};
  ranked[0].namespace_ = "home";
  ScriptedDecisionClient client;
  client.answer(answer());
  CardLociRequest r = request(client);
  r.classifiers = polarity();
  r.preferred_namespace = "home";
  r.preferred_conversation_id = "c1";
  // The hint is trimmed and folded before sending, so the expected input holds "temporal".
  r.query_type_hint = "  Temporal ";
  r.relational_multihop = true;
  plan_card_loci(ranked, r);
  EXPECT_EQ(client.calls()[0].operation, "card_loci.plan.v1");
  EXPECT_EQ(client.calls()[0].input,
            R"({"candidates":[{"char_cost":17,"id":"loci_candidate_000001","lexical_score":0.5,"locus_id":"loci_location_000001",)"
            R"("matched_terms":true,"observed_order":1,"preferred_conversation":true,"preferred_namespace":true,)"
            R"("record_id":"loci_record_000001","rerank_available":false,"rerank_score":0.0,"semantic_available":true,)"
            R"("semantic_score":0.0,"slot_ids":["loci_slot_000002"],"valid_order":1},)"
            R"({"char_cost":16,"id":"loci_candidate_000002","lexical_score":0.5,"locus_id":"loci_location_000002",)"
            R"("matched_terms":false,"observed_order":0,"preferred_conversation":false,"preferred_namespace":false,)"
            R"("record_id":"loci_record_000002","rerank_available":false,"rerank_score":0.0,"semantic_available":false,)"
            R"("semantic_score":0.0,"slot_ids":["loci_slot_000001"],"valid_order":0}],)"
            R"("category_aggregation":true,"category_enumeration":true,"category_multihop":true,"category_temporal":false,)"
            R"("complete_population":true,"evidence_scope_complete":false,"mode":"plain","proposed_query_shape":"polarity",)"
            R"("query_type_hint":"temporal",)"
            R"("requested_max_context_chars":8000,"requested_packer_budget_tokens":2048,"requested_packer_max_chunks":12,)"
            R"("requested_packer_max_sessions":8,"requested_packer_min_chunks":2,"requested_rerank_candidate_k":32,)"
            R"("requested_rerank_location_k":4,"requested_top_k":8,"required_slot_ids":["loci_slot_000001","loci_slot_000002"],)"
            R"("stage":"select","supported_question":true})");
}

// Location ids number the distinct pairs of conversation and session in order of first appearance.
// Record ids number distinct source_ref values alone, so "a" and "d" share loci_record_000001
// although their conversations differ, and the two empty references share loci_record_000002.
TEST(CardLoci, LocationsRecordsAndTimeOrders) {
  const std::vector<LocalizedEvidence> ranked{
      evidence("a", "c1", "s1", "r1", "2024-01-02"),
      evidence("b", "c1", "s1", "", "", "2024-03-01"),
      evidence("c", "c1", "s1", "r2", "2023-12-31T10:00:00Z"),
      evidence("d", "c2", "s1", "r1", "2023-12-31T10:00:00Z", ""),
      evidence("e", "", "", "", "\u00e9t\u00e9", "2024-01-02"),
      evidence("f", "", "", "r3", "z", "")};
  ScriptedDecisionClient client;
  // The ids come back as 3, 9, 1, and the plan must keep the answer's order rather than sort by
  // number, which is why the empty pair is expected before c1 and s1.
  client.answer(answer("[]", R"({"candidate_locus_ids":["loci_location_000003","loci_location_000009","loci_location_000001"]})"));
  const auto plan = plan_card_loci(ranked, request(client));
  const Json sent = client.input()["candidates"];
  struct Row {
    std::string locus;
    std::string record;
    std::int64_t observed;
    std::int64_t valid;
  };
  // Observation keys sort as "", 2023-12-31T..., 2024-01-02, z, été; an empty
  // valid_from takes observed_at, so no validity key is empty here.
  const std::vector<Row> rows{{"loci_location_000001", "loci_record_000001", 2, 1},
                              {"loci_location_000001", "loci_record_000002", 0, 2},
                              {"loci_location_000001", "loci_record_000003", 1, 0},
                              {"loci_location_000002", "loci_record_000001", 1, 0},
                              {"loci_location_000003", "loci_record_000002", 4, 1},
                              {"loci_location_000003", "loci_record_000004", 3, 3}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(sent[i]["locus_id"], rows[i].locus) << i;
    EXPECT_EQ(sent[i]["record_id"], rows[i].record) << i;
    EXPECT_EQ(sent[i]["observed_order"], rows[i].observed) << i;
    EXPECT_EQ(sent[i]["valid_order"], rows[i].valid) << i;
  }
  // An unknown locus id is skipped; the pair of empty texts is a location.
  EXPECT_EQ(plan.candidate_locations,
            (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"c1", "s1"}}));
}

// Checks the integer bounds directly first, then the same clamping as it appears in a sent
// request, and last the mode and hint when no reranker is set.
TEST(CardLoci, BoundsAndNormalisation) {
  struct Bound {
    Json value;
    std::int64_t lo;
    std::int64_t hi;
    std::int64_t expected;
  };
  // Fractions are cut toward zero before the bounds apply, so -12.9 gives -12 and not -13. Numeric
  // text is accepted, and 100 under a lower bound of 256 is raised to 256.
  for (const Bound& b : std::vector<Bound>{{0, 1, 64, 1}, {100, 1, 64, 64}, {12.9, 1, 64, 12}, {-12.9, -64, 64, -12},
                                          {-1, 0, 64, 0}, {100, 256, 262144, 256}, {"17", 1, 64, 17}}) {
    EXPECT_EQ(_bounded_int(b.value, b.lo, b.hi), b.expected) << b.value.dump();
  }
  // Null has no integer reading, so it must throw instead of quietly becoming the lower bound.
  EXPECT_THROW(_bounded_int(Json(nullptr), 1, 64), std::exception);

  // Each record carries one kind of out-of-range value. Scores are clamped to the range 0 to 1:
  // 1.7 becomes 1.0, -0.2 becomes 0.0, and NaN lands on 1.0 for both scores. The 300000 character
  // quote has its cost capped at 262144.
  std::vector<LocalizedEvidence> ranked(4, evidence("q"));
  ranked[0].lexical_score = 1.7;
  ranked[1].lexical_score = -0.2;
  ranked[2].lexical_score = std::numeric_limits<double>::quiet_NaN();
  ranked[2].semantic_score = std::numeric_limits<double>::quiet_NaN();
  ranked[3].source_quote = std::string(300000, 'x');
  ranked[3].semantic_score = 2.0;
  ScriptedDecisionClient client;
  // The call fails after the input has been recorded, so one run shows both the bounded request
  // and the fallback plan, whose context budget is the bounded 256 and not the requested 100.
  client.fail(testsupport::DecisionFailure::unavailable);
  CardLociRequest r = request(client);
  r.top_k = 100;
  r.max_context_chars = 100;
  r.rerank_location_k = -1;
  // A hint of blanks is present and trims to an empty string. That differs from a missing or empty
  // hint, which the cases further down expect to be sent as "auto".
  r.query_type_hint = "   ";
  // With both the packer and a reranker set, the reranker decides the mode. Its empty result plays
  // no part because the first decision call already fails.
  r.packer_enabled = true;
  r.rerank_fn = [](std::string_view, std::span<const std::string>) { return std::vector<double>{}; };
  const auto plan = plan_card_loci(ranked, r);
  const Json sent = client.input();
  EXPECT_EQ(sent["requested_top_k"], 64);
  EXPECT_EQ(sent["requested_max_context_chars"], 256);
  EXPECT_EQ(sent["requested_rerank_location_k"], 0);
  EXPECT_EQ(sent["query_type_hint"], "");
  EXPECT_EQ(sent["mode"], "reranker");
  const std::vector<std::pair<double, double>> scores{{1.0, 0.0}, {0.0, 0.0}, {1.0, 1.0}, {0.5, 1.0}};
  for (std::size_t i = 0; i < scores.size(); ++i) {
    EXPECT_EQ(sent["candidates"][i]["lexical_score"].get<double>(), scores[i].first) << i;
    EXPECT_EQ(sent["candidates"][i]["semantic_score"].get<double>(), scores[i].second) << i;
  }
  EXPECT_EQ(sent["candidates"][3]["char_cost"], 262144);
  EXPECT_EQ(plan.context_budget_chars, 256);
  EXPECT_EQ(plan.reason_code, "decision_service_unavailable");

  // Modes and hints without a reranker.
  for (const auto& [packer, hint, mode, sent_hint] :
       std::vector<std::tuple<bool, std::optional<std::string>, std::string, std::string>>{
           {true, std::nullopt, "packer", "auto"}, {false, "", "plain", "auto"}, {false, "STRASSE", "plain", "strasse"},
           {false, "Stra\u00dfe", "plain", "strasse"}}) {
    // A new client for each case keeps input() pointing at that case's only request. The hint
    // cases show full case folding, where the sharp s becomes "ss", which plain lowercasing would
    // not do.
    ScriptedDecisionClient one;
    one.answer(answer());
    CardLociRequest q = request(one);
    q.packer_enabled = packer;
    q.query_type_hint = hint;
    // An empty population is still sent to the service. The candidates must be an empty array
    // rather than null, and the population counts as complete because nothing was left out.
    plan_card_loci({}, q);
    EXPECT_EQ(one.input()["mode"], mode);
    EXPECT_EQ(one.input()["query_type_hint"], sent_hint);
    EXPECT_EQ(one.input()["candidates"], Json::array());
    EXPECT_EQ(one.input()["complete_population"], true);
  }
}

// Only the first 256 records are sent, and complete_population tells the service that the list was
// cut. Candidate ids count from one, so loci_candidate_000256 leads back to ranked[255], which is
// "quote 255".
TEST(CardLoci, PopulationBound) {
  std::vector<LocalizedEvidence> ranked;
  for (int i = 0; i < 300; ++i) ranked.push_back(evidence("quote " + std::to_string(i)));
  ScriptedDecisionClient client;
  client.answer(answer("[" + item(256) + "]"));
  const auto plan = plan_card_loci(ranked, request(client));
  EXPECT_EQ(client.input()["complete_population"], false);
  ASSERT_EQ(client.input()["candidates"].size(), 256U);
  EXPECT_EQ(client.input()["candidates"].back()["id"], "loci_candidate_000256");
  ASSERT_EQ(plan.selected.size(), 1U);
  EXPECT_EQ(plan.selected[0].source_quote, "quote 255");

  // Record 257 exists in the caller's list but was never sent, so an answer that selects it must
  // be refused. Resolving ids against the full list instead of the sent one would let this pass.
  ScriptedDecisionClient beyond;
  beyond.answer(answer("[" + item(257) + "]"));
  EXPECT_EQ(plan_card_loci(ranked, request(beyond)).reason_code, "decision_service_unavailable");
}

// The answer selects 2, 1 and 2 again, and the plan must keep that order and the repeat. It also
// names loci_slot_000003, which was not sent, and this id must drop out of the covered slots.
TEST(CardLoci, SelectedCopiesCarryThePlan) {
  std::vector<LocalizedEvidence> ranked{evidence("first"), evidence("second")};
  ranked[1].rerank_score = 0.77;
  ranked[1].namespace_ = "ns";
  ScriptedDecisionClient client;
  client.answer(answer("[" + item(2, 0.123456789, true, 1.1234567890126) + "," + item(1) + "," + item(2) + "]",
                       R"({"covered_slot_ids":["loci_slot_000002","loci_slot_000003"],
                           "missing_slot_ids":["loci_slot_000001"]})"),
                "wm_l");
  CardLociRequest r = request(client);
  r.classifiers = polarity();
  const auto plan = plan_card_loci(ranked, r);
  ASSERT_EQ(plan.selected.size(), 3U);
  // Starting from the caller's record makes the comparison cover the copied fields too, such as
  // the namespace and the rerank score, besides the ones written from the answer.
  LocalizedEvidence expected = ranked[1];
  // The combined score is rounded to 8 places, from 0.123456789 to 0.12345679. The fused score
  // below is rounded to 12 places, from 1.1234567890126 to 1.123456789013.
  expected.combined_score = 0.12345679;
  expected.location_rank = 1;
  expected.within_location_rank = 2;
  expected.base_rank = 3;
  expected.rerank_rank = 4;
  expected.fused_score = 1.123456789013;
  EXPECT_EQ(plan.selected[0], expected);
  EXPECT_EQ(plan.selected[1].source_quote, "first");
  // The answer does carry a fused_score of 0.0 for this entry, but with fused_available false it
  // must become an absent value and not a real zero.
  EXPECT_EQ(plan.selected[1].fused_score, std::nullopt);
  EXPECT_EQ(plan.selected[2].rerank_score, 0.77);
  EXPECT_EQ(ranked[1].combined_score, 0.0);  // the caller's record is untouched
  // The answer speaks in slot ids and the plan in the classifier's slot names, so id 2 has to come
  // back as the negating slot and id 1 as the affirming one.
  EXPECT_EQ(plan.covered_evidence_slots, std::vector<std::string>{"polarity:negating"});
  EXPECT_EQ(plan.missing_evidence_slots, std::vector<std::string>{"polarity:affirming"});
  EXPECT_TRUE(plan.allowed);
  EXPECT_TRUE(plan.query_type_hint_mismatch);
  EXPECT_EQ(plan.category, "episodic");
  EXPECT_EQ(plan.query_shape, "polarity");
  EXPECT_EQ(plan.retrieval_route, "evidence_slot_completion");
  EXPECT_EQ(plan.candidate_pool_n, 3);
  EXPECT_EQ(plan.packed_context_chars, 120);
  EXPECT_EQ(plan.context_budget_chars, 4096);
  EXPECT_EQ(plan.watermark, "wm_l");
}

// The first answer asks for scores, the reranker runs once, and a second request with the scores
// filled in gets the final answer. The plan takes both its selection and its watermark from that
// second answer.
TEST(CardLoci, RerankStageThroughTheSameClient) {
  const std::vector<LocalizedEvidence> ranked{evidence("one"), evidence("two"), evidence("three")};
  ScriptedDecisionClient client;
  client.answer(rerank_request(R"(["loci_candidate_000003","loci_candidate_000001","loci_candidate_000003"])"));
  client.answer(answer("[" + item(3) + "]"), "wm_second");
  int calls = 0;
  CardLociRequest r = request(client);
  // The quotes must arrive in the order the service asked for, with the repeat kept, because the
  // returned scores are matched to them by position.
  r.rerank_fn = [&](std::string_view question, std::span<const std::string> quotes) {
    ++calls;
    EXPECT_EQ(question, "did I ever adopt a cat?");
    EXPECT_EQ(std::vector<std::string>(quotes.begin(), quotes.end()),
              (std::vector<std::string>{"three", "one", "three"}));
    // Candidate 3 is scored twice, and the later 5000000 replaces the 1.0 before being clamped to
    // 1000000. Candidate 1 is clamped to -1000000, and candidate 2, which was not asked for, stays
    // without a score.
    return std::vector<double>{1.0, -5000000.0, 5000000.0};
  };
  const auto plan = plan_card_loci(ranked, r);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(client.calls().size(), 2U);
  const Json first = client.input(0);
  Json second = client.input(1);
  EXPECT_EQ(second["stage"], "rerank");
  EXPECT_EQ(second["mode"], "reranker");
  const std::vector<std::pair<bool, double>> rescored{{true, -1000000.0}, {false, 0.0}, {true, 1000000.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(second["candidates"][i]["rerank_available"], rescored[i].first) << i;
    EXPECT_EQ(second["candidates"][i]["rerank_score"].get<double>(), rescored[i].second) << i;
    // Puts the rerank members back to their first-stage values, and the stage is reset after the
    // loop, so that the whole-object comparison below proves no other member moved between the two
    // requests.
    second["candidates"][i]["rerank_available"] = false;
    second["candidates"][i]["rerank_score"] = 0.0;
  }
  second["stage"] = "select";
  EXPECT_EQ(second, first);  // nothing else changes
  ASSERT_EQ(plan.selected.size(), 1U);
  EXPECT_EQ(plan.selected[0].source_quote, "three");
  EXPECT_EQ(plan.watermark, "wm_second");
}

// Whatever goes wrong, the plan must equal one fixed fallback in all compared fields, with nothing
// kept from a partly usable answer. The request count shows at which stage each case stopped.
TEST(CardLoci, AbortsEndInTheFallbackPlan) {
  const std::vector<LocalizedEvidence> ranked{evidence("one"), evidence("two")};
  // Gives one valid score per quote, so the cases that use it cannot fail on the scores and must
  // fail on the ids or on the second answer.
  const auto two = [](std::string_view, std::span<const std::string> q) { return std::vector<double>(q.size(), 0.5); };
  struct Case {
    std::string label;
    std::vector<Json> answers;
    Reranker rerank;
    // The number of decision calls expected: 1 means the plan stopped before the rerank request
    // was sent, 2 means the second answer was the one refused.
    std::size_t requests;
  };
  const Json first = rerank_request(R"(["loci_candidate_000001"])");
  for (const Case& c : std::vector<Case>{
           {"no reranker", {first}, nullptr, 1},
           {"unknown rerank id", {rerank_request(R"(["loci_candidate_000001","loci_candidate_000003"])")}, two, 1},
           {"one score too few", {first},
            [](std::string_view, std::span<const std::string>) { return std::vector<double>{}; }, 1},
           {"infinite score", {first},
            [](std::string_view, std::span<const std::string>) {
              // An infinite score ends the plan, unlike the large finite scores in the rerank
              // test, which are clamped and used.
              return std::vector<double>{std::numeric_limits<double>::infinity()};
            },
            1},
           {"NaN score", {first},
            [](std::string_view, std::span<const std::string>) { return std::vector<double>{std::nan("")}; }, 1},
           {"reranker throws", {first},
            [](std::string_view, std::span<const std::string>) -> std::vector<double> {
              // The exception must not reach the caller of plan_card_loci; it ends in the same
              // fallback as a bad score.
              throw std::logic_error("model gone");
            },
            1},
           {"second answer still asks", {first, first}, two, 2},
           {"unknown selected id", {answer("[" + item(1) + "," + item(3) + "]")}, nullptr, 1},
       }) {
    ScriptedDecisionClient client;
    // The answers are served in order. The case that asks twice needs two of them, and its count
    // of 2 also shows that a repeated request for scores does not start a third round.
    for (const Json& a : c.answers) client.answer(a);
    CardLociRequest r = request(client);
    r.rerank_fn = c.rerank;
    // The fallback lists the slots found by the caller's own classifiers as missing, so it needs
    // them even though no decision was accepted.
    r.classifiers = polarity();
    const auto plan = plan_card_loci(ranked, r);
    // Fields not set here keep their defaults, so the comparison also requires that the fallback
    // selects nothing.
    CardLociPolicy expected;
    expected.category = expected.query_shape = "unanswerable";
    expected.retrieval_route = "unsupported";
    expected.missing_evidence_slots = {"polarity:affirming", "polarity:negating"};
    // The fallback keeps the caller's budget after bounding; 8000 is already in range and comes
    // through unchanged.
    expected.context_budget_chars = 8000;
    expected.reason_code = "decision_service_unavailable";
    expected.policy_version = "unavailable";
    EXPECT_EQ(plan, expected) << c.label;
    EXPECT_EQ(client.calls().size(), c.requests) << c.label;
  }
}

// The built-in classifiers: an aggregate question over three named
// components asks for three slots, and each quotation covers the component
// it names.
TEST(CardLoci, BuiltInClassifiersProposeShapeAndSlots) {
  // One quotation per component, in the order the question names them, so slot n is expected on
  // candidate n. The capital letters in "Flights" and "Hotels" must not prevent a match.
  const std::vector<LocalizedEvidence> ranked{evidence("Flights cost 300"), evidence("Hotels were 500"),
                                              evidence("The car rental was 40")};
  ScriptedDecisionClient client;
  client.answer(answer());
  // request() leaves the classifiers unset, and that is what brings the built-in ones into play
  // here.
  CardLociRequest r = request(client);
  r.question = "What is the total cost across flights, hotels and car rental combined?";
  plan_card_loci(ranked, r);
  // Stops the test before the next line would index into an empty list of calls.
  ASSERT_FALSE(client.calls().empty());
  const Json sent = json(client.calls()[0].input);
  EXPECT_EQ(sent["proposed_query_shape"], "aggregate");
  EXPECT_EQ(sent["required_slot_ids"], json(R"(["loci_slot_000001","loci_slot_000002","loci_slot_000003"])"));
  EXPECT_EQ(sent["category_aggregation"], true);
  EXPECT_EQ(sent["category_multihop"], false);
  std::vector<Json> covered;
  for (const auto& c : sent["candidates"]) covered.push_back(c["slot_ids"]);
  EXPECT_EQ(covered, (std::vector<Json>{json(R"(["loci_slot_000001"])"), json(R"(["loci_slot_000002"])"),
                                        json(R"(["loci_slot_000003"])")}));
}

}  // namespace
