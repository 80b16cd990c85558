// The local decision engine: every answer passes the client's verification,
// equal features give equal results, bad requests are refused, and each rule
// decides what its operation asks.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/base/decisions/client.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/base/decisions/local_engine.hpp"
#include "engine/memory/base/decisions/local_transport.hpp"

namespace {

namespace d = engine::memory::decisions;
using d::Json;

Json json(std::string_view text) { return common::parse_json(text); }

const common::UtcTime kNow = common::from_unix_seconds(1767225600.25);  // 2026-01-01T00:00:00.25Z

// A client of the engine with a pinned clock and a test key.
struct LocalClient {
  common::FixedClock clock{kNow};
  d::InstallKey key{std::string(32, 'e'), ""};
  std::shared_ptr<d::LocalDecisionTransport> transport;
  std::unique_ptr<d::PrivateEngineClient> client;

  LocalClient() {
    key.public_b64 = common::base64_encode(common::ed25519_public_key(key.seed));
    transport = std::make_shared<d::LocalDecisionTransport>(key, clock);
    d::ClientSettings settings;
    settings.pinned_endpoint = std::string(d::LOCAL_ENGINE_ENDPOINT);
    settings.clock = &clock;
    settings.transport = transport;
    client = std::make_unique<d::PrivateEngineClient>("scrivan", "scrivan/dev", key.public_b64, settings);
  }
  d::PrivateEngineDecision decide(std::string_view op, const Json& input) const { return client->decide(op, input); }
};

// Random valid input records, per operation, at and inside their bounds.
class Inputs {
 public:
  explicit Inputs(unsigned seed) : rng_(seed) {}

  Json operator()(const std::string& op) {
    const auto it = builders().find(op);
    return it == builders().end() ? Json::object() : it->second(*this);
  }
  static const std::map<std::string, std::function<Json(Inputs&)>>& builders();

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  std::int64_t integer(std::int64_t lo, std::int64_t hi) {
    // Bounds are drawn often: they are where rules break.
    const int pick = std::uniform_int_distribution<int>(0, 5)(rng_);
    if (pick == 0) return lo;
    if (pick == 1) return hi;
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  double real(double lo, double hi) {
    const int pick = std::uniform_int_distribution<int>(0, 5)(rng_);
    if (pick == 0) return lo;
    if (pick == 1) return hi;
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  template <class T>
  T one(std::initializer_list<T> values) {
    return *(values.begin() + integer(0, static_cast<std::int64_t>(values.size()) - 1));
  }
  static std::string id(std::string_view prefix, std::int64_t n) {
    std::string digits = std::to_string(n);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return std::string(prefix) + digits;
  }
  std::size_t count(std::size_t max) { return static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(max))); }

 private:
  std::mt19937 rng_;
};

const std::map<std::string, std::function<Json(Inputs&)>>& Inputs::builders() {
  static const std::map<std::string, std::function<Json(Inputs&)>> table{
      {"retrieval.rank.v2",
       [](Inputs& g) {
         Json c = Json::array();
         for (std::size_t i = 0, n = g.count(128); i < n; ++i)
           c.push_back(Json{{"id", id("candidate_", i)}, {"semantic", g.real(-1, 1)}, {"lexical", g.one({0.0, 1.0})},
                            {"age_days", g.real(0, 36500)}, {"importance", g.integer(0, 10)},
                            {"uses", g.integer(0, 1000000)}, {"provenance_ok", g.coin()}, {"contradicted", g.coin()},
                            {"stale", g.coin()}, {"token_cost", g.integer(0, 40000)},
                            {"source_kind", g.one<const char*>({"episodic", "canonical", "code", "evidence"})},
                            {"symbol_overlap", g.integer(0, 5)}});
         return Json{{"query_kind", g.one<const char*>({"exact", "temporal", "relational", "narrative"})},
                     {"token_budget", g.integer(128, 65536)},
                     {"candidates", std::move(c)}};
       }},
      {"context.plan.v2",
       [](Inputs& g) {
         Json c = Json::array();
         for (std::size_t i = 0, n = g.count(128); i < n; ++i)
           c.push_back(Json{{"id", id("context_", i)}, {"layer", "fact"}, {"rank", static_cast<std::int64_t>(i)},
                            {"token_cost", g.integer(0, 5000)}, {"required", g.coin()},
                            {"evidence_strength", g.real(0, 1)}, {"stale", g.coin()}});
         return Json{{"query_kind", "exact"},
                     {"client_max_budget", g.integer(0, 65536)},
                     {"invariant_token_cost", g.integer(0, 70000)},
                     {"candidates", std::move(c)}};
       }},
      {"recall.budget.v1",
       [](Inputs& g) {
         return Json{{"family", g.one<const char*>({"temporal_reasoning", "summarization", "unknown",
                                                    "multi_session_reasoning"})},
                     {"base_budget", g.integer(128, 65536)},
                     {"lift_budget", g.integer(1, 65536)}};
       }},
      {"resurrection.select.v1",
       [](Inputs& g) {
         Json c = Json::array();
         for (std::size_t i = 0, n = g.count(40); i < n; ++i)
           c.push_back(Json{{"id", id("resurrect_", i)}, {"source_similarity", g.real(-1, 1)},
                            {"abstraction_similarity", g.real(-1, 1)}});
         return Json{{"candidates", std::move(c)}};
       }},
      {"verification.decide.v1",
       [](Inputs& g) {
         Json c = Json::array();
         for (std::size_t i = 0, n = g.count(128); i < n; ++i)
           c.push_back(Json{{"id", id("verify_", i)}, {"rank", static_cast<std::int64_t>(i)}, {"active", g.coin()},
                            {"model_verdict", g.one<const char*>({"supported", "irrelevant", "conflicts", "missing"})},
                            {"quote_span_chars", g.integer(0, 65536)}, {"keyword_overlap_count", g.integer(0, 20)}});
         return Json{{"enabled", g.coin()},
                     {"grounding_profile", g.one<const char*>({"strict", "soft", "trust"})},
                     {"verifier_status", g.one<const char*>({"ok", "empty", "error", "not_requested"})},
                     {"candidates", std::move(c)}};
       }},
      {"contradiction.select.v1",
       [](Inputs& g) {
         Json pairs = Json::array();
         for (std::size_t i = 0, n = g.count(30); i < n; ++i)
           pairs.push_back(Json{{"id", id("pair_", i)}, {"denial_id", id("claim_", i)},
                                {"affirmation_id", id("claim_", i + 1)}, {"topic_overlap", g.real(0, 1)},
                                {"question_overlap", g.real(0, 1)}});
         return Json{{"enabled", g.coin()},        {"positive_ever_window", g.coin()},
                     {"negative_ever_window", g.coin()}, {"question_ranked", g.coin()},
                     {"claims", Json::array()},    {"pairs", std::move(pairs)}};
       }},
      {"model.route.v1",
       [](Inputs& g) {
         return Json{{"category", g.one<const char*>({"temporal-reasoning", "multi-session", "single-session-user",
                                                      "unknown"})},
                     {"enabled", true},
                     {"rung2_available", true},
                     {"threshold", g.real(0, 1)}};
       }},
      {"confidence.measure.v1",
       [](Inputs& g) {
         return Json{{"n_anchors", g.integer(0, 4096)}, {"contradiction_pairs", g.integer(0, 4096)},
                     {"scope_complete", g.coin()},      {"membership_ok", g.coin()},
                     {"entity_ok", g.coin()},           {"recovered", g.coin()},
                     {"abstained", g.coin()}};
       }},
      {"answer.surface.v1",
       [](Inputs& g) {
         return Json{{"route", g.one<const char*>({"abstain", "ledger", "other"})},
                     {"zone", g.one<const char*>({"A", "B", "C", "unknown"})},
                     {"tier", g.one<const char*>({"CERTIFIED", "MEASURED_RISK", "UNKNOWN"})},
                     {"answer_present", g.coin()},
                     {"answer_declared_abstention", g.coin()},
                     {"support_count", g.integer(0, 4096)},
                     {"certificate_reason_count", g.integer(0, 4096)}};
       }},
      {"answer.certify.v1",
       [](Inputs& g) {
         Json f{{"route", g.one<const char*>({"ledger", "abstain", "other"})},
                {"operation", g.one<const char*>({"COUNT", "SUM", "UNKNOWN"})},
                {"support_count", g.integer(0, 4096)},
                {"scope_session_count", g.integer(0, 4096)},
                {"surface", g.one<const char*>({"certified_state_memory", "conversational_evidence_memory"})}};
         f["complete_session_count"] = g.coin() ? f["scope_session_count"].get<std::int64_t>() : g.integer(0, 4096);
         for (const char* key :
              {"recovered", "answer_present", "answer_declared_abstention", "numeric_answer", "derivable",
               "population_closed", "exact_inputs", "bindings_closed", "role_complete", "merge_invariant",
               "collision_free", "raw_scope_present", "raw_answer_derivable", "sum_all_question", "raw_sum_consistent",
               "contradiction_free", "absence_scope_valid"})
           f[key] = g.integer(0, 4) > 0;  // mostly true, so certificates happen
         return f;
       }},
      {"plan.select.v1",
       [](Inputs& g) {
         Json f{{"candidate_operation", g.one<const char*>({"COUNT", "SUM", "DIFF", "DURATION", "DELTA_AROUND", "WHEN",
                                                            "UNKNOWN"})}};
         for (const char* key : {"has_entity", "has_entity_b", "has_anchor_entity", "has_unit", "habitual_cue",
                                 "intention_cue", "distinct_cue", "count_state_cue", "count_total_cue",
                                 "count_events_cue", "ago_cue", "before_anchor_duration", "two_anchor_duration",
                                 "comparison_split", "money_cue"})
           f[key] = g.coin();
         return f;
       }},
      {"entity.resolve.v1",
       [](Inputs& g) {
         Json c = Json::array();
         for (std::size_t i = 0, n = g.count(20); i < n; ++i)
           c.push_back(Json{{"id", id("entity_", i)}, {"exact", g.integer(0, 5) == 0}, {"containment", g.coin()},
                            {"token_overlap", g.real(0, 1)}, {"stem_overlap", g.real(0, 1)},
                            {"semantic_similarity", g.real(-1, 1)}, {"attribute_match", g.coin()},
                            {"external_member", g.coin()}, {"entity_qualifier_match", g.coin()},
                            {"quote_qualifier_match", g.coin()}, {"pronoun", g.coin()}});
         return Json{{"mode", "slot"},
                     {"candidates", std::move(c)},
                     {"qualifier_present", g.coin()},
                     {"external_authority_certified", g.coin()}};
       }},
      {"gate.inferability.v1",
       [](Inputs& g) {
         Json c = Json::array();
         for (std::size_t i = 0, n = g.count(150); i < n; ++i)
           c.push_back(Json{{"id", id("gate_", i + 1)}, {"importance", g.integer(1, 10)}, {"exact_record", g.coin()},
                            {"max_similarity", g.real(-1, 1)}});
         return Json{{"enabled", g.coin()}, {"singleton_tautology", g.integer(0, 4) == 0}, {"candidates", std::move(c)}};
       }},
      {"gate.route.v1",
       [](Inputs& g) {
         Json f{{"mode", g.one<const char*>({"preflight", "finalize", "assertion"})}};
         for (const char* key : {"exact_duplicate", "exact_record", "retain_all_turns", "sketch_available",
                                 "fact_match", "abstraction_match", "cosine_auto_duplicate", "matched_exact_record",
                                 "retain_near_band", "structured_existing", "structured_same_object",
                                 "structured_prior_superseded", "candidate_is_revert", "revert_handling",
                                 "candidate_unverified", "quarantine_unverified", "no_resurrect_superseded",
                                 "soft_supersession_guard"})
           f[key] = g.integer(0, 3) == 0;
         for (const char* key : {"sketch_similarity", "fact_similarity", "abstraction_similarity", "collision_similarity"})
           f[key] = g.real(-1, 1);
         f["judge_status"] = g.one<const char*>({"not_requested", "ok", "error", "empty"});
         f["judge_verdict"] = g.one<const char*>({"novel", "merge", "duplicate", "contradict", "unknown"});
         return f;
       }},
      {"consolidation.plan.v1",
       [](Inputs& g) {
         Json c = Json::array();
         Json pairs = Json::array();
         const std::size_t n = g.count(40);
         for (std::size_t i = 0; i < n; ++i)
           c.push_back(Json{{"id", id("consolidate_", i)}, {"importance", g.integer(1, 10)},
                            {"uses", g.integer(0, 1000000)}, {"idle_days", g.real(0, 36500)}});
         for (std::size_t i = 0; i < n; ++i)
           for (std::size_t j = i + 1; j < n; ++j)
             pairs.push_back(Json{{"left_id", id("consolidate_", i)}, {"right_id", id("consolidate_", j)},
                                  {"similarity", g.real(0.5, 1)}});
         return Json{{"trigger", g.one<const char*>({"manual", "session_close"})},
                     {"complete_population", g.coin()},
                     {"candidates", std::move(c)},
                     {"pairs", std::move(pairs)}};
       }},
      {"card_loci.plan.v1",
       [](Inputs& g) {
         Json slots = Json::array();
         for (std::size_t i = 0, n = g.count(12); i < n; ++i) slots.push_back(id("loci_slot_", i + 1));
         Json c = Json::array();
         const bool reranked = g.coin();
         for (std::size_t i = 0, n = g.count(256); i < n; ++i) {
           Json witnessed = Json::array();
           for (const auto& s : slots)
             if (g.integer(0, 3) == 0) witnessed.push_back(s);
           c.push_back(Json{{"id", id("loci_candidate_", i + 1)}, {"locus_id", id("loci_location_", i % 7 + 1)},
                            {"record_id", id("loci_record_", i + 1)}, {"lexical_score", g.real(0, 1)},
                            {"semantic_available", g.coin()}, {"semantic_score", g.real(0, 1)},
                            {"matched_terms", g.coin()}, {"preferred_namespace", g.coin()},
                            {"preferred_conversation", g.coin()}, {"char_cost", g.integer(0, 262144)},
                            {"observed_order", g.integer(0, 1000)}, {"valid_order", g.integer(0, 1000)},
                            {"slot_ids", std::move(witnessed)}, {"rerank_available", reranked && g.coin()},
                            {"rerank_score", g.real(-5, 5)}});
         }
         return Json{{"stage", "select"},
                     {"mode", g.one<const char*>({"reranker", "packer", "plain"})},
                     {"complete_population", g.coin()},
                     {"supported_question", g.integer(0, 5) > 0},
                     {"proposed_query_shape", g.one<const char*>({"point", "latest_state", "temporal", "exhaustive",
                                                                  "aggregate", "polarity"})},
                     {"query_type_hint", g.one<const char*>({"auto", "temporal", "point"})},
                     {"category_aggregation", g.coin()},
                     {"category_temporal", g.coin()},
                     {"category_multihop", g.coin()},
                     {"category_enumeration", g.coin()},
                     {"evidence_scope_complete", g.coin()},
                     {"requested_top_k", g.integer(1, 64)},
                     {"requested_max_context_chars", g.integer(256, 262144)},
                     {"requested_packer_budget_tokens", g.integer(64, 65536)},
                     {"requested_packer_max_sessions", g.integer(1, 256)},
                     {"requested_packer_min_chunks", g.integer(1, 64)},
                     {"requested_packer_max_chunks", g.integer(1, 64)},
                     {"requested_rerank_candidate_k", g.integer(1, 256)},
                     {"requested_rerank_location_k", g.integer(0, 64)},
                     {"required_slot_ids", std::move(slots)},
                     {"candidates", std::move(c)}};
       }},
      {"state.route.v1",
       [](Inputs& g) {
         Json c = Json::array();
         for (std::size_t i = 0, n = g.count(256); i < n; ++i)
           c.push_back(Json{{"id", id("state_key_", i + 1)}, {"entity_phrase_match", g.integer(0, 8) == 0},
                            {"predicate_phrase_match", g.coin()}});
         Json f{{"candidates", std::move(c)}};
         for (const char* key : {"supported_interrogative", "cue_current", "cue_as_of", "cue_history", "cue_aggregation",
                                 "as_of_value_available", "complete_catalog"})
           f[key] = g.coin();
         return f;
       }},
      {"state.promote.v1",
       [](Inputs& g) {
         Json c = Json::array();
         const std::size_t n = g.count(256);
         for (std::size_t i = 0; i < n; ++i) {
           Json keys = Json::array();
           for (std::size_t k = 0, m = g.count(2); k < m; ++k) keys.push_back(id("state_key_", k + 1));
           Json shadows = Json::array();
           if (n > 1 && g.integer(0, 4) == 0) shadows.push_back(id("state_candidate_", (i + 1) % n + 1));
           c.push_back(Json{{"id", id("state_candidate_", i + 1)}, {"attested_key_ids", std::move(keys)},
                            {"shadowing_candidate_ids", std::move(shadows)}});
         }
         return Json{{"complete_population", g.integer(0, 4) > 0}, {"candidates", std::move(c)}};
       }},
  };
  return table;
}

TEST(LocalEngine, EveryAnswerOfRandomRequestsPassesVerificationAndRepeats) {
  const LocalClient local;
  Inputs inputs(20261217);
  for (std::string_view op : d::SUPPORTED_OPERATIONS) {
    for (int round = 0; round < 40; ++round) {
      const Json input = inputs(std::string(op));
      SCOPED_TRACE(std::string(op) + " " + common::dumps(input).substr(0, 300));
      d::PrivateEngineDecision first;
      ASSERT_NO_THROW(first = local.decide(op, input));
      EXPECT_EQ(first.operation, op);
      // Equal features give equal results, whatever else of the call differs.
      const std::string result = d::canonical_json(first.result);
      EXPECT_EQ(d::canonical_json(local.decide(op, input).result), result);
      EXPECT_EQ(d::canonical_json(d::decide_locally(op, input)), result);
    }
  }
}

TEST(LocalEngine, AnswerEnvelopeNamesTheLocalEngine) {
  const LocalClient local;
  const auto decision = local.decide("recall.budget.v1", json(R"({"family":"temporal_reasoning","base_budget":1000,
                                                                  "lift_budget":4000})"));
  EXPECT_EQ(decision.decision_id.rfind("local-", 0), 0U);
  EXPECT_EQ(decision.decision_id.size(), 6U + 36U);
  EXPECT_EQ(decision.engine_revision, "local-engine/0.6.32");
  EXPECT_EQ(decision.issued_at, "2026-01-01T00:00:00.250000Z");
  EXPECT_EQ(decision.expires_at, "2026-01-01T00:01:00.250000Z");
  EXPECT_EQ(decision.result["policy_version"], "quillmere-recall-budget/local-1");
  EXPECT_EQ(decision.result["budget_tokens"], 4000);
  // Each answer gets its own id and watermark.
  const auto again = local.decide("recall.budget.v1", json(R"({"family":"summarization","base_budget":1000,
                                                               "lift_budget":4000})"));
  EXPECT_NE(again.decision_id, decision.decision_id);
  EXPECT_NE(again.watermark, decision.watermark);
  EXPECT_EQ(again.result["budget_tokens"], 1000);
}

TEST(LocalEngine, RefusesRequestsItCannotReadWith422) {
  const LocalClient local;
  const auto exchange = [&](std::string body, std::string contract = "quillmere/engine/v1") {
    d::DecisionExchange request;
    request.headers = {{"Quillmere-Contract", contract}};
    request.body = std::move(body);
    return local.transport->exchange(request);
  };
  const auto envelope = [](std::string input, std::string op = "recall.budget.v1", std::string product = "scrivan") {
    return R"({"client_build_id":"scrivan/dev","contract_version":"quillmere/engine/v1","input":)" + input +
           R"(,"operation":")" + op + R"(","product":")" + product +
           R"(","request_id":"00000000-0000-4000-8000-000000000000","sent_at":"2026-01-01T00:00:00Z"})";
  };
  const std::string good = R"({"family":"summarization","base_budget":1000,"lift_budget":0})";
  struct Case {
    const char* name;
    std::string body;
    std::string contract = "quillmere/engine/v1";
  };
  for (const Case& c : std::vector<Case>{
           {"missing feature", envelope(R"({"family":"summarization","base_budget":1000})")},
           {"ill-typed feature", envelope(R"({"family":"summarization","base_budget":"1000","lift_budget":5})")},
           {"boolean for an integer", envelope(R"({"family":"x","base_budget":true,"lift_budget":5})")},
           {"out of bounds", envelope(good)},  // lift_budget 0 is never sent
           {"unknown label", envelope(R"({"mode":"sideways"})", "gate.route.v1")},
           {"raw content", envelope(R"({"family":"x","base_budget":1000,"lift_budget":5,"text":"hi"})")},
           {"unsupported operation", envelope("{}", "weather.v1")},
           {"unaccepted product", envelope(R"({"family":"x","base_budget":1000,"lift_budget":5})",
                                           "recall.budget.v1", "basal")},
           {"contract header", envelope(R"({"family":"x","base_budget":1000,"lift_budget":5})"), "v0"},
           {"not JSON", "{"},
           {"extra envelope member", R"({"a":1,)" + envelope("{}").substr(1)},
       }) {
    const auto reply = exchange(c.body, c.contract);
    EXPECT_EQ(reply.status, 422) << c.name;
    EXPECT_EQ(reply.body.find("summarization"), std::string::npos) << c.name;
  }
  EXPECT_EQ(exchange(envelope(R"({"family":"x","base_budget":1000,"lift_budget":5})")).status, 200);
  try {
    local.decide("recall.budget.v1", json(R"({"family":"summarization"})"));
    FAIL() << "a refused request";
  } catch (const d::PrivateEngineUnavailable& e) {
    EXPECT_STREQ(e.what(), "private engine is unavailable");
  }
}

struct RuleCase {
  const char* name;
  const char* operation;
  const char* input;
  const char* expected;  // members of the result that must match
};

void expect_rules(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    const Json result = d::decide_locally(c.operation, json(c.input));
    const Json expected = json(c.expected);
    for (const auto& [key, value] : expected.items())
      EXPECT_EQ(result[key], value) << c.name << ": " << key << " in " << result.dump();
  }
}

TEST(LocalEngineRules, AnswerSideOperations) {
  const std::string certified_features = R"("route":"ledger","recovered":false,"answer_present":true,
      "answer_declared_abstention":false,"numeric_answer":true,"operation":"COUNT","support_count":3,
      "scope_session_count":2,"population_closed":true,"role_complete":true,"surface":"certified_state_memory",
      "raw_scope_present":true,"raw_answer_derivable":true,"sum_all_question":false,"raw_sum_consistent":true,
      "absence_scope_valid":true,"exact_inputs":true,"bindings_closed":true,"contradiction_free":true,
      "collision_free":true,"merge_invariant":true)";
  const std::string complete = "{" + certified_features + R"(,"derivable":true,"complete_session_count":2})";
  const std::string one_open = "{" + certified_features + R"(,"derivable":true,"complete_session_count":1})";
  const std::string underived = "{" + certified_features + R"(,"derivable":false,"complete_session_count":2})";
  std::string assistant_only = complete;
  assistant_only.replace(assistant_only.find(R"("role_complete":true)"), 20, R"("role_complete":false)");
  expect_rules({
      {"complete evidence certifies", "answer.certify.v1", complete.c_str(),
       R"({"tier":"CERTIFIED","zone":"A","answer_allowed":true})"},
      {"one open session abstains", "answer.certify.v1", one_open.c_str(),
       R"({"tier":"ABSTAIN","zone":"C","reason_codes":["scope_incomplete"]})"},
      {"underived value abstains", "answer.certify.v1", underived.c_str(),
       R"({"tier":"ABSTAIN","reason_codes":["derivable_failed"]})"},
      {"an amount only the assistant stated abstains", "answer.certify.v1", assistant_only.c_str(),
       R"({"tier":"ABSTAIN","zone":"C","reason_codes":["role_incomplete"]})"},
      {"temporal reasoning escalates at 0.7", "model.route.v1",
       R"({"category":"temporal-reasoning","enabled":true,"rung2_available":true,"threshold":0.7})",
       R"({"selected_tier":"rung2","escalated":true,"reason_code":"threshold_missed"})"},
      {"a well-served category stays", "model.route.v1",
       R"({"category":"single-session-user","enabled":true,"rung2_available":true,"threshold":0.7})",
       R"({"selected_tier":"rung1","reason_code":"threshold_satisfied"})"},
      {"unknown categories stay", "model.route.v1",
       R"({"category":"unknown","enabled":true,"rung2_available":true,"threshold":1.0})",
       R"({"selected_tier":"rung1","reason_code":"category_unmeasured"})"},
      {"measured risk needs support", "answer.surface.v1",
       R"({"route":"ledger","zone":"B","tier":"MEASURED_RISK","answer_present":true,
           "answer_declared_abstention":false,"support_count":0,"certificate_reason_count":1})",
       R"({"disposition":"abstained","answer_allowed":false})"},
      {"supported measured risk is shown in B", "answer.surface.v1",
       R"({"route":"ledger","zone":"B","tier":"MEASURED_RISK","answer_present":true,
           "answer_declared_abstention":false,"support_count":2,"certificate_reason_count":1})",
       R"({"disposition":"measured_risk","output_zone":"B","answer_allowed":true})"},
      {"a supported zone-A ledger answer not yet stamped is certified", "answer.surface.v1",
       R"({"route":"ledger","zone":"A","tier":"UNKNOWN","answer_present":true,
           "answer_declared_abstention":false,"support_count":2,"certificate_reason_count":8})",
       R"({"disposition":"certified","output_zone":"A","answer_allowed":true})"},
      {"an unstamped ledger answer outside zone A is withheld", "answer.surface.v1",
       R"({"route":"ledger","zone":"C","tier":"UNKNOWN","answer_present":true,
           "answer_declared_abstention":false,"support_count":2,"certificate_reason_count":1})",
       R"({"disposition":"abstained","answer_allowed":false,"reason_code":"uncertified_ledger_claim"})"},
      {"a drafted plan without its entity is refused", "plan.select.v1",
       R"({"candidate_operation":"COUNT","has_entity":false,"has_entity_b":false,"has_anchor_entity":false,
           "has_unit":false,"habitual_cue":false,"intention_cue":false,"distinct_cue":true,"count_state_cue":false,
           "count_total_cue":false,"count_events_cue":true,"ago_cue":false,"before_anchor_duration":false,
           "two_anchor_duration":false,"comparison_split":false,"money_cue":false})",
       R"({"accepted":false,"reason_code":"missing_entity","operation":"COUNT"})"},
      // The strongest candidate by every measure is stale: it is neither
      // ranked nor selected.
      {"stale candidates never enter the ranking", "retrieval.rank.v2",
       R"({"query_kind":"exact","token_budget":1000,"candidates":[
           {"id":"candidate_000001","semantic":0.95,"lexical":1,"age_days":0,"importance":10,"uses":50,
            "provenance_ok":true,"contradicted":false,"stale":true,"token_cost":10,"source_kind":"canonical",
            "symbol_overlap":3},
           {"id":"candidate_000002","semantic":0.6,"lexical":1,"age_days":30,"importance":5,"uses":1,
            "provenance_ok":true,"contradicted":false,"stale":false,"token_cost":10,"source_kind":"canonical",
            "symbol_overlap":0}]})",
       R"({"ordered_candidate_ids":["candidate_000002"],"selected_candidate_ids":["candidate_000002"]})"},
      {"pronouns are never selected", "entity.resolve.v1",
       R"({"mode":"slot","qualifier_present":false,"external_authority_certified":false,"candidates":[
           {"id":"entity_000001","exact":true,"containment":true,"token_overlap":1,"stem_overlap":1,
            "semantic_similarity":1,"attribute_match":false,"external_member":false,"entity_qualifier_match":false,
            "quote_qualifier_match":false,"pronoun":true},
           {"id":"entity_000002","exact":false,"containment":false,"token_overlap":0.9,"stem_overlap":0,
            "semantic_similarity":-1,"attribute_match":false,"external_member":false,"entity_qualifier_match":false,
            "quote_qualifier_match":false,"pronoun":false}]})",
       R"({"selected_candidate_ids":["entity_000002"],"fuzzy":true})"},
  });
}

TEST(LocalEngineRules, StoreSideOperations) {
  expect_rules({
      {"contradictions only for ever questions", "contradiction.select.v1",
       R"({"enabled":true,"positive_ever_window":false,"negative_ever_window":false,"question_ranked":false,
           "claims":[],"pairs":[{"id":"pair_00000000_00000001","denial_id":"claim_00000000",
           "affirmation_id":"claim_00000001","topic_overlap":0.9,"question_overlap":0.9}]})",
       R"({"selected_pair_ids":[],"reason_code":"not_polarity_question"})"},
      {"an ever question surfaces the pair", "contradiction.select.v1",
       R"({"enabled":true,"positive_ever_window":true,"negative_ever_window":false,"question_ranked":false,
           "claims":[],"pairs":[{"id":"pair_00000000_00000001","denial_id":"claim_00000000",
           "affirmation_id":"claim_00000001","topic_overlap":0.9,"question_overlap":0.9}]})",
       R"({"selected_pair_ids":["pair_00000000_00000001"],"reason_code":"selected"})"},
      {"one fully matching key", "state.route.v1",
       R"({"supported_interrogative":true,"cue_current":true,"cue_as_of":false,"cue_history":false,
           "cue_aggregation":false,"as_of_value_available":false,"complete_catalog":true,"candidates":[
           {"id":"state_key_000001","entity_phrase_match":true,"predicate_phrase_match":false},
           {"id":"state_key_000002","entity_phrase_match":true,"predicate_phrase_match":true}]})",
       R"({"routed":true,"mode":"current","selected_key_id":"state_key_000002"})"},
      {"two matching keys are ambiguous", "state.route.v1",
       R"({"supported_interrogative":true,"cue_current":false,"cue_as_of":false,"cue_history":true,
           "cue_aggregation":false,"as_of_value_available":false,"complete_catalog":true,"candidates":[
           {"id":"state_key_000001","entity_phrase_match":true,"predicate_phrase_match":true},
           {"id":"state_key_000002","entity_phrase_match":true,"predicate_phrase_match":true}]})",
       R"({"routed":false,"mode":"none","selected_key_id":null,"reason_code":"ambiguous_indexed_key"})"},
      {"one attested key per promotion", "state.promote.v1",
       R"({"complete_population":true,"candidates":[
           {"id":"state_candidate_000001","attested_key_ids":["state_key_000003"],"shadowing_candidate_ids":[]},
           {"id":"state_candidate_000002","attested_key_ids":["state_key_000001","state_key_000002"],
            "shadowing_candidate_ids":[]},
           {"id":"state_candidate_000003","attested_key_ids":["state_key_000001"],
            "shadowing_candidate_ids":["state_candidate_000001"]}]})",
       R"({"promotions":[{"id":"state_candidate_000001","selected_key_id":"state_key_000003"}],
           "rejections":[{"id":"state_candidate_000002","reason_code":"ambiguous_producer_key"},
                         {"id":"state_candidate_000003","reason_code":"shadowed_by_longer_value"}]})"},
      {"strongly similar facts cluster", "consolidation.plan.v1",
       R"({"trigger":"manual","complete_population":true,"candidates":[
           {"id":"fact_000001","importance":3,"uses":0,"idle_days":1.5},{"id":"fact_000002","importance":3,"uses":0,"idle_days":2},
           {"id":"fact_000003","importance":3,"uses":0,"idle_days":2}],
           "pairs":[{"left_id":"fact_000001","right_id":"fact_000002","similarity":0.9},
                    {"left_id":"fact_000001","right_id":"fact_000003","similarity":0.2},
                    {"left_id":"fact_000002","right_id":"fact_000003","similarity":0.3}]})",
       R"({"allowed":true,"clusters":[{"member_ids":["fact_000001","fact_000002"],"silhouette":0.9}],"require_gpu_idle":false})"},
      {"lifted budget for multi-session questions", "recall.budget.v1",
       R"({"family":"multi_session_reasoning","base_budget":2000,"lift_budget":6000})",
       R"({"budget_tokens":6000,"regime":"mid_n","reason_code":"measured_mid_n_lift"})"},
      {"unknown family keeps the base", "recall.budget.v1",
       R"({"family":"unknown","base_budget":2000,"lift_budget":6000})",
       R"({"budget_tokens":2000,"regime":"unknown","reason_code":"family_unknown"})"},
      {"governance denies", "governance.decide.v1", "{}", R"({"disposition":"deny"})"},
      {"temporal resolution names no fact", "temporal.resolve.v1", "{}",
       R"({"active_fact_ids":[],"inactive_fact_ids":[]})"},
  });
}

// Only a judge that answered ("ok") lets its verdict count, whatever the
// verdict and even with the near band retained.
TEST(LocalEngineRules, AFinalizeWithoutAnAnsweredJudgeIsHeldBack) {
  Json input = Json::object({{"mode", "finalize"}, {"judge_status", "ok"}, {"judge_verdict", "unknown"},
                             {"fact_match", true}, {"fact_similarity", 0.9}, {"retain_near_band", true}});
  for (const char* flag : {"exact_duplicate", "exact_record", "retain_all_turns", "sketch_available",
                           "abstraction_match", "cosine_auto_duplicate", "matched_exact_record",
                           "structured_existing", "structured_same_object", "structured_prior_superseded",
                           "candidate_is_revert", "revert_handling", "candidate_unverified", "quarantine_unverified",
                           "no_resurrect_superseded", "soft_supersession_guard"})
    input[flag] = false;
  for (const char* similarity : {"sketch_similarity", "abstraction_similarity", "collision_similarity"})
    input[similarity] = -1.0;
  struct Case {
    const char* status;
    const char* verdict;
    const char* action;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"error", "unknown", "quarantined", "judge_failed"},
      {"error", "novel", "quarantined", "judge_failed"},
      {"empty", "unknown", "quarantined", "judge_failed"},
      {"not_requested", "novel", "quarantined", "judge_failed"},
      {"ok", "unknown", "novel", "retain_near_band"},
      {"ok", "novel", "novel", "judge_novel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.verdict);
    input["judge_status"] = c.status;
    input["judge_verdict"] = c.verdict;
    const Json result = d::decide_locally("gate.route.v1", input);
    EXPECT_EQ(result["action"], c.action);
    EXPECT_EQ(result["reason_code"], c.reason);
  }
}

TEST(LocalEngineRules, CardLociAsksForARerankOnlyWhenAReRankerExists) {
  const auto request = [](const char* mode, bool reranked) {
    Json c = Json::array();
    for (int i = 1; i <= 3; ++i)
      c.push_back(Json{{"id", Inputs::id("loci_candidate_", i)}, {"locus_id", "loci_location_000001"},
                       {"record_id", Inputs::id("loci_record_", i)}, {"lexical_score", 0.1 * i},
                       {"semantic_available", false}, {"semantic_score", 0.0}, {"matched_terms", true},
                       {"preferred_namespace", false}, {"preferred_conversation", false}, {"char_cost", 100},
                       {"observed_order", i}, {"valid_order", i}, {"slot_ids", Json::array({"loci_slot_000001"})},
                       {"rerank_available", reranked}, {"rerank_score", reranked ? 1.0 * (4 - i) : 0.0}});
    return Json{{"stage", "select"}, {"mode", mode}, {"complete_population", true}, {"supported_question", true},
                {"proposed_query_shape", "point"}, {"query_type_hint", "auto"}, {"category_aggregation", false},
                {"category_temporal", false}, {"category_multihop", false}, {"category_enumeration", false},
                {"evidence_scope_complete", true}, {"requested_top_k", 2}, {"requested_max_context_chars", 1000},
                {"requested_packer_budget_tokens", 64}, {"requested_packer_max_sessions", 1},
                {"requested_packer_min_chunks", 1}, {"requested_packer_max_chunks", 1},
                {"requested_rerank_candidate_k", 2}, {"requested_rerank_location_k", 0},
                {"required_slot_ids", Json::array({"loci_slot_000001", "loci_slot_000002"})}, {"candidates", c}};
  };
  const Json rerank = d::decide_locally("card_loci.plan.v1", request("reranker", false));
  EXPECT_EQ(rerank["reason_code"], "rerank_required");
  EXPECT_EQ(rerank["rerank_candidate_ids"], json(R"(["loci_candidate_000003","loci_candidate_000002"])"));
  const Json plain = d::decide_locally("card_loci.plan.v1", request("plain", false));
  EXPECT_EQ(plain["reason_code"], "selected");
  ASSERT_EQ(plain["selected"].size(), 2U);
  EXPECT_EQ(plain["selected"][0]["id"], "loci_candidate_000003");
  EXPECT_EQ(plain["covered_slot_ids"], json(R"(["loci_slot_000001"])"));
  EXPECT_EQ(plain["missing_slot_ids"], json(R"(["loci_slot_000002"])"));
  const Json reranked = d::decide_locally("card_loci.plan.v1", request("reranker", true));
  EXPECT_EQ(reranked["reason_code"], "selected");
  EXPECT_EQ(reranked["selected"][0]["id"], "loci_candidate_000001");  // the reranker's first
}

TEST(LocalEngine, APinnedServiceAnswersAndTheEngineNeverStandsIn) {
  testsupport::UserHome home;
  d::reset_process_install_key();
  const auto remote = std::make_shared<testsupport::SigningDecisionTransport>();
  const d::DecisionPins pins{"https://decisions.invalid", remote->public_key_b64()};
  remote->answer(json(R"({"disposition":"allow","constraints":["record_action"],"reason_code":"policy_satisfied"})"));
  const auto client = d::create_private_engine_client("scrivan", "scrivan/dev", pins, remote);
  EXPECT_EQ(client.endpoint(), "https://decisions.invalid");
  const auto decision = client.decide("governance.decide.v1", Json::object());
  EXPECT_EQ(decision.result["disposition"], "allow");  // the local engine would deny
  EXPECT_EQ(decision.engine_revision, "engine/7");
  // A failing service stays failed.
  remote->status(503);
  EXPECT_THROW(client.decide("governance.decide.v1", Json::object()), d::PrivateEngineUnavailable);
  EXPECT_EQ(remote->requests().size(), 2U);
  // No install key was made for it.
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / d::INSTALL_KEY_FILE));
  d::reset_process_install_key();
}

}  // namespace
