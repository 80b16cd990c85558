/*
 * Answers decision requests inside the process and signs the replies. answer_locally checks the
 * contract header and the JSON envelope, then decide_locally finds the operation in rules() and
 * runs its function. A rule reads its input through Features, which turns a missing or
 * out-of-range feature into a LocalFeatureError, and answer_locally turns that into a 422 refusal.
 * The rules depend on their input and the fixed tables alone; time and randomness enter after the
 * rule has run, so equal inputs give equal decisions. The signature is added last, over the rest
 * of the answer.
 */
#include "engine/memory/base/decisions/local_engine.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "engine/memory/base/decisions/contract_rules.hpp"

namespace engine::memory::decisions {

namespace {

// Every threshold and weight of the rules below.
struct PolicyTable {
  // Retrieval: score = semantic·w + lexical·w + min(symbols, cap)/cap·w
  //   + importance/10·w + recency·w (temporal queries: recency_temporal)
  //   + log1p(uses)/log1p(uses_cap)·w; recency = 0.5^(age/half-life).
  double retrieval_semantic = 0.50;
  double retrieval_lexical = 0.20;
  double retrieval_symbols = 0.15;
  std::int64_t retrieval_symbol_cap = 3;
  // Semantic, lexical and symbol relevance together give up to 0.85 of a score. Importance,
  // recency and uses add at most 0.15, or 0.30 for a temporal query.
  double retrieval_importance = 0.05;
  double retrieval_recency = 0.05;
  double retrieval_recency_temporal = 0.20;
  // With 30 days, a candidate 60 days old has a recency of 0.25.
  double retrieval_recency_half_life_days = 30.0;
  double retrieval_uses = 0.05;
  // The logarithm makes early uses count most: 30 uses already give about half the share, and 1000
  // or more give all of it.
  double retrieval_uses_cap = 1000.0;
  /// Below this cosine a candidate carries no semantic signal.
  double retrieval_semantic_signal = 0.30;
  // Verification: a "supported" verdict is grounded by a quoted run of at
  // least this many characters or this many shared keywords.
  std::int64_t grounding_span_chars = 12;
  // Either limit is enough alone, so two shared keywords ground a verdict whose quote is short.
  std::int64_t grounding_keywords = 2;
  // Write gate.
  double gate_duplicate = 0.95;      // near-certain duplicate
  // The band has no upper end of its own: preflight tests gate_duplicate first, and what is left
  // from 0.85 upwards goes to the judge.
  double gate_near = 0.85;           // near band: the judge decides
  double gate_sketch_novel = 0.10;   // sketch similarity below: plainly new
  double gate_collision = 0.90;      // changed object with a near-identical vector
  double gate_inferable = 0.60;      // close enough to stored memory to probe
  // Counterexamples.
  double resurrection_similarity = 0.50;
  // The similarity limit is applied first and this count second, so fewer than three may come
  // back.
  std::size_t resurrection_max = 3;
  // Contradictions.
  double contradiction_topic = 0.30;
  double contradiction_question = 0.20;
  std::size_t contradiction_max = 2;
  // Consolidation.
  double consolidation_link = 0.85;
  // A larger cluster is reported as skipped with the reason "too_large"; it is not split.
  std::size_t consolidation_max_members = 12;
  std::int64_t consolidation_wall_seconds = 600;
  // Answer confidence: support saturates at this many anchors.
  double confidence_full_support = 3.0;
  // This and the four factors below are multiplied together, so with all five weaknesses present
  // the purity is 0.5 * 0.6 * 0.7 * 0.7 * 0.9 = 0.1323.
  double confidence_contradiction = 0.5;
  double confidence_scope = 0.6;
  double confidence_membership = 0.7;
  double confidence_entity = 0.7;
  double confidence_recovered = 0.9;
  // Entity resolution.
  double entity_strong_overlap = 0.80;
  double entity_semantic = 0.85;
};

constexpr PolicyTable kPolicy{};

// Rung-1 answer quality per question category, measured offline; a category
// whose quality is below the caller's threshold goes to rung 2.
const std::map<std::string, double, std::less<>>& rung1_quality() {
  // A category that is not listed is not treated as poor quality: model_route reports it as
  // unmeasured and stays on rung 1.
  static const std::map<std::string, double, std::less<>> table{
      {"single-session-user", 0.90}, {"single-session-assistant", 0.85}, {"single-session-preference", 0.80},
      {"knowledge-update", 0.75},    {"multi-session", 0.65},            {"temporal-reasoning", 0.60}};
  return table;
}

// Builds the label a rule puts in its result, with the family name between a fixed prefix and
// "/local-1". Changed thresholds do not show in it unless the suffix is changed too.
std::string policy(std::string_view family) { return "quillmere-" + std::string(family) + "/local-1"; }

// The text reaches the client through refusal(), so callers name the feature and the rule it
// broke, not the value that was sent.
[[noreturn]] void refuse_feature(std::string_view what) { throw LocalFeatureError(std::string(what)); }

// Typed, bounded access to one input record; every miss is a refusal.
class Features {
 public:
  // Keeps a reference and no copy, so the JSON must outlive this object and also the Features that
  // records() makes from it.
  explicit Features(const Json& record) : record_(record) {
    if (!record.is_object()) refuse_feature("input record must be an object");
  }
  const Json& raw(std::string_view key) const {
    const auto it = record_.find(key);
    // A null value is not missing: it is found here and then fails the type check in flag, number,
    // integer or label.
    if (it == record_.end()) refuse_feature("missing feature " + std::string(key));
    return *it;
  }
  bool flag(std::string_view key) const {
    const Json& v = raw(key);
    if (!v.is_boolean()) refuse_feature("feature " + std::string(key) + " must be a boolean");
    return v.get<bool>();
  }
  double number(std::string_view key, double low, double high) const {
    const Json& v = raw(key);
    if (!v.is_number() || common::is_big_integer(v)) refuse_feature("feature " + std::string(key) + " must be a number");
    const double value = v.get<double>();
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well. by_score relies on this, since NaN would break the ordering its sort needs.
    if (!(value >= low && value <= high)) refuse_feature("feature " + std::string(key) + " is out of bounds");
    return value;
  }
  std::int64_t integer(std::string_view key, std::int64_t low, std::int64_t high) const {
    const Json& v = raw(key);
    // The JSON type decides, so 3.0 is refused although its value is whole.
    if (!v.is_number_integer()) refuse_feature("feature " + std::string(key) + " must be an integer");
    const std::int64_t value = v.get<std::int64_t>();
    if (value < low || value > high) refuse_feature("feature " + std::string(key) + " is out of bounds");
    return value;
  }
  // Checks that the value is text and nothing more. Rules use this form for words they sort out
  // themselves, such as an unknown family in recall_budget or an unknown operation in plan_select.
  std::string label(std::string_view key) const {
    const Json& v = raw(key);
    if (!v.is_string()) refuse_feature("feature " + std::string(key) + " must be text");
    return v.get<std::string>();
  }
  std::string label(std::string_view key, std::initializer_list<std::string_view> allowed) const {
    std::string value = label(key);
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end())
      refuse_feature("feature " + std::string(key) + " has an unknown label");
    return value;
  }
  std::string id(std::string_view key) const {
    const Json& v = raw(key);
    // opaque_id reports a bad id with the contract's exception type. It becomes a
    // LocalFeatureError here, the type answer_locally catches around the rule.
    try {
      opaque_id(v, key);
    } catch (const PrivateEngineContractError&) {
      refuse_feature("feature " + std::string(key) + " is not an opaque id");
    }
    return v.get<std::string>();
  }
  /// A list of records, each readable as Features.
  std::vector<Features> records(std::string_view key, std::size_t maximum) const {
    const Json& v = raw(key);
    // The size is tested before anything is built, so an oversized list costs no work per item. An
    // empty list passes and gives an empty vector.
    if (!v.is_array() || v.size() > maximum) refuse_feature("feature " + std::string(key) + " must be a bounded list");
    std::vector<Features> out;
    out.reserve(v.size());
    // The constructor refuses an item that is not an object, so one bad entry refuses the whole
    // request.
    for (const Json& item : v) out.emplace_back(item);
    return out;
  }
  std::vector<std::string> ids(std::string_view key, std::size_t maximum) const {
    const Json& v = raw(key);
    if (!v.is_array() || v.size() > maximum) refuse_feature("feature " + std::string(key) + " must be a bounded list");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      try {
        opaque_id(v[i], key);
      } catch (const PrivateEngineContractError&) {
        refuse_feature("feature " + std::string(key) + " holds an invalid id");
      }
      out.push_back(v[i].get<std::string>());
    }
    return out;
  }

 private:
  const Json& record_;
};

Json id_array(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// Positions sorted by descending score; equal scores keep the input order.
std::vector<std::size_t> by_score(const std::vector<double>& scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Scores of 0.2, 0.9 and 0.9 give the order 1, 2, 0. The stable sort keeps 1 ahead of 2, which
  // makes ties come out the same on each run.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  return order;
}

// ---------------------------------------------------------------------------
// Retrieval ranking (v2): relevance by semantic, lexical and symbol overlap,
// then importance, recency (weighted up for temporal queries) and uses.
// Contradicted and stale candidates never enter; when any candidate shows a
// relevance signal, candidates without one are left out. The selection is
// the longest prefix of the order that fits the token budget.
Json retrieval_rank_v2(const Features& in) {
  const std::string kind = in.label("query_kind", {"exact", "temporal", "relational", "narrative"});
  const std::int64_t budget = in.integer("token_budget", 128, 65536);
  const auto candidates = in.records("candidates", 128);
  // A temporal query gives recency four times the usual weight and leaves the other weights alone,
  // so its highest score is 1.15 rather than 1.
  const double recency_weight = kind == "temporal" ? kPolicy.retrieval_recency_temporal : kPolicy.retrieval_recency;

  struct Scored {
    std::string id;
    double score;
    bool signal;
    std::int64_t cost;
  };
  std::vector<Scored> kept;
  bool any_signal = false;
  for (const Features& c : candidates) {
    // The features are read before the contradicted and stale test, so a malformed candidate
    // refuses the request even if it would have been dropped.
    std::string id = c.id("id");
    const double semantic = c.number("semantic", -1, 1);
    const double lexical = c.number("lexical", 0, 1);
    const double age = c.number("age_days", 0, 36500);
    const std::int64_t importance = c.integer("importance", 0, 10);
    const std::int64_t uses = c.integer("uses", 0, 1000000);
    const bool contradicted = c.flag("contradicted");
    const bool stale = c.flag("stale");
    const std::int64_t cost = c.integer("token_cost", 0, 1 << 30);
    const std::int64_t symbols = c.integer("symbol_overlap", 0, 1 << 30);
    // This flag and the label below must be present and well formed, but their values do not enter
    // the score.
    c.flag("provenance_ok");
    c.label("source_kind", {"episodic", "canonical", "code", "evidence"});
    if (contradicted || stale) continue;
    // Two shared symbols give 2/3 of the weight, which is 0.10; three or more give the full 0.15.
    const double symbol_share =
        static_cast<double>(std::min(symbols, kPolicy.retrieval_symbol_cap)) / kPolicy.retrieval_symbol_cap;
    const double recency = std::pow(0.5, age / kPolicy.retrieval_recency_half_life_days);
    const double use_share = std::min(1.0, std::log1p(static_cast<double>(uses)) / std::log1p(kPolicy.retrieval_uses_cap));
    // For semantic 0.8, lexical 0.5, two symbols, importance 5, an age of 30 days and no uses, a
    // query that is not temporal scores 0.40 + 0.10 + 0.10 + 0.025 + 0.025 + 0 = 0.65. A negative
    // cosine lowers the score.
    const double score = kPolicy.retrieval_semantic * semantic + kPolicy.retrieval_lexical * lexical +
                         kPolicy.retrieval_symbols * symbol_share +
                         kPolicy.retrieval_importance * static_cast<double>(importance) / 10.0 +
                         recency_weight * recency + kPolicy.retrieval_uses * use_share;
    // Importance, age and uses do not count as a signal, so a popular but unrelated candidate is
    // dropped as soon as another one matches the query.
    const bool signal = semantic >= kPolicy.retrieval_semantic_signal || lexical > 0 || symbols > 0;
    any_signal = any_signal || signal;
    kept.push_back({std::move(id), score, signal, cost});
  }
  // If no candidate has a signal the list stays whole and is ranked by score alone.
  if (any_signal) std::erase_if(kept, [](const Scored& s) { return !s.signal; });
  std::vector<double> scores;
  for (const auto& s : kept) scores.push_back(s.score);
  Json ordered = Json::array();
  Json selected = Json::array();
  std::int64_t used = 0;
  bool filling = true;
  for (std::size_t i : by_score(scores)) {
    ordered.push_back(kept[i].id);
    // Once a candidate does not fit, filling stays false and later ones are not tried. With a
    // budget of 1000 and costs of 600, 500 and 100, the first alone is selected, although the
    // third would fit.
    if (filling && used + kept[i].cost <= budget) {
      used += kept[i].cost;
      selected.push_back(kept[i].id);
    } else {
      filling = false;
    }
  }
  return Json{{"ordered_candidate_ids", std::move(ordered)},
              {"selected_candidate_ids", std::move(selected)},
              {"token_budget", budget},
              {"selected_tokens", used},
              {"policy_version", policy("retrieval")}};
}

// Retrieval ranking v1: no caller sends it; it ranks nothing.
Json retrieval_rank_v1(const Features&) {
  // The input is not looked at beyond being an object. The 128 equals the lowest budget that the
  // v2 rule accepts.
  return Json{{"ordered_candidate_ids", Json::array()},
              {"selected_candidate_ids", Json::array()},
              {"token_budget", 128},
              {"selected_tokens", 0}};
}

// Temporal resolution: no caller sends it; it names no fact.
Json temporal_resolve(const Features&) {
  return Json{{"active_fact_ids", Json::array()}, {"inactive_fact_ids", Json::array()}, {"as_of_ms", 0}};
}

// Context plan v1: no caller sends it; it selects nothing and calls the pack
// incomplete.
Json context_plan_v1(const Features&) {
  return Json{{"selected_candidate_ids", Json::array()},
              {"refused_required_ids", Json::array()},
              {"token_budget", 128},
              {"selected_tokens", 0},
              {"complete", false}};
}

// Governance: no caller asks; the local engine denies, as the outage default does.
Json governance_decide(const Features&) {
  // The answer is fixed whatever the input says, so a caller that does ask is denied.
  return Json{{"disposition", "deny"},
              {"constraints", Json::array({"block_action", "record_denial"})},
              {"reason_code", "evidence_unavailable"}};
}

// Context plan v2: the budget is the client's maximum less the invariant
// part. Required candidates go first in rank order, then the others by
// evidence strength (rank breaks ties); a candidate that does not fit is
// skipped and smaller ones may still fit. Stale candidates never enter.
// Refused = required candidates that did not fit; complete = no non-stale
// candidate was left out.
Json context_plan_v2(const Features& in) {
  // Must be present and be text, but its value does not steer the plan.
  in.label("query_kind");
  const std::int64_t max_budget = in.integer("client_max_budget", 0, 1 << 30);
  const std::int64_t invariant = in.integer("invariant_token_cost", 0, 1 << 30);
  const auto candidates = in.records("candidates", 128);
  struct Item {
    std::string id;
    std::int64_t rank, cost;
    bool required, stale;
    double strength;
  };
  std::vector<Item> items;
  for (const Features& c : candidates) {
    // Brace initialisation reads the features from left to right, so when several are bad the
    // refusal names the first in this order.
    Item item{c.id("id"), c.integer("rank", 0, 1 << 30), c.integer("token_cost", 0, 1 << 30), c.flag("required"),
              c.flag("stale"), c.number("evidence_strength", 0, 1)};
    c.label("layer");
    items.push_back(std::move(item));
  }
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Item& x = items[a];
    const Item& y = items[b];
    if (x.required != y.required) return x.required;
    // Strength is compared for optional candidates alone, and it is compared exactly: 0.80 goes
    // before 0.79 whatever the ranks are. Required candidates are ordered by rank.
    if (!x.required && x.strength != y.strength) return x.strength > y.strength;
    return x.rank < y.rank;
  });
  // An invariant part larger than the maximum gives zero, not a negative rest. Candidates with a
  // cost of zero can still be selected then.
  std::int64_t left = std::max<std::int64_t>(0, max_budget - invariant);
  Json selected = Json::array();
  Json refused = Json::array();
  bool complete = true;
  for (std::size_t i : order) {
    const Item& item = items[i];
    if (item.stale) continue;
    // With a maximum of 1000, an invariant part of 300 and costs of 500, 300 and 150 in this
    // order, 700 is free: the first leaves 200, the second is skipped, and the third fits and
    // leaves 50.
    if (item.cost <= left) {
      left -= item.cost;
      selected.push_back(item.id);
      continue;
    }
    // An optional candidate that does not fit clears the flag too, but it is not listed as
    // refused.
    complete = false;
    if (item.required) refused.push_back(item.id);
  }
  return Json{{"selected_candidate_ids", std::move(selected)},
              {"refused_required_ids", std::move(refused)},
              {"complete", complete},
              {"policy_version", policy("context")}};
}

// Recall budget: multi-session and temporal families get the lift budget
// (never less than the base); known families keep the base; an unknown
// family keeps the base and says so.
Json recall_budget(const Features& in) {
  const std::string family = in.label("family");
  const std::int64_t base = in.integer("base_budget", 128, 65536);
  const std::int64_t lift = in.integer("lift_budget", 1, 65536);
  static const std::set<std::string, std::less<>> lifted{"multi_session_reasoning", "temporal_reasoning",
                                                          "event_ordering"};
  static const std::set<std::string, std::less<>> known{
      "contradiction_resolution", "event_ordering",          "information_extraction",
      "instruction_following",    "knowledge_update",        "multi_session_reasoning",
      "preference_following",     "summarization",           "temporal_reasoning"};
  Json out{{"regime", "low_n"},
           {"retrieval_can_suffice", true},
           {"reason_code", "base_budget"},
           {"policy_version", policy("recall-budget")},
           {"budget_tokens", base}};
  // A lifted family must stand in known as well, because this test comes first and would otherwise
  // report it as unknown.
  if (!known.count(family)) {
    out["regime"] = "unknown";
    out["reason_code"] = "family_unknown";
  } else if (lifted.count(family)) {
    out["regime"] = "mid_n";
    out["reason_code"] = "measured_mid_n_lift";
    // A base of 4000 and a lift of 8000 give 8000. A base of 8000 and a lift of 4000 keep 8000,
    // and the reason still says that a lift applied.
    out["budget_tokens"] = std::max(base, lift);
  }
  return out;
}

// Counterexamples: the few superseded facts closest to the query.
Json resurrection_select(const Features& in) {
  std::vector<std::string> ids;
  std::vector<double> scores;
  for (const Features& c : in.records("candidates", 4096)) {
    std::string id = c.id("id");
    const double source = c.number("source_similarity", -1, 1);
    // Checked for presence and range, but the choice rests on the source similarity alone.
    c.number("abstraction_similarity", -1, 1);
    if (source < kPolicy.resurrection_similarity) continue;
    ids.push_back(std::move(id));
    scores.push_back(source);
  }
  Json selected = Json::array();
  for (std::size_t i : by_score(scores)) {
    // With source similarities of 0.9, 0.55, 0.7 and 0.6, all four pass the 0.50 limit and the one
    // at 0.55 is left out here.
    if (selected.size() >= kPolicy.resurrection_max) break;
    selected.push_back(ids[i]);
  }
  return Json{{"selected_candidate_ids", std::move(selected)}, {"policy_version", policy("resurrection")}};
}

// Verification: a candidate the verifier says "conflicts" with the locked
// rules, and a non-active candidate while active ones are present (a newer
// fact replaced it), go to the conflict list and never pass. When the
// verifier did not run the rest pass and the answer fails open. When it ran:
// "strict" passes only grounded "supported" verdicts, "soft" drops
// "irrelevant", "trust" passes the rest.
Json verification_decide(const Features& in) {
  const bool enabled = in.flag("enabled");
  const std::string profile = in.label("grounding_profile", {"strict", "soft", "trust"});
  const std::string status = in.label("verifier_status", {"ok", "empty", "error", "not_requested"});
  const auto candidates = in.records("candidates", 128);
  struct Item {
    std::string id;
    bool active;
    std::string verdict;
    std::int64_t span, overlap;
  };
  std::vector<Item> items;
  bool any_active = false;
  for (const Features& c : candidates) {
    Item item{c.id("id"), c.flag("active"), c.label("model_verdict", {"supported", "irrelevant", "conflicts", "missing"}),
              c.integer("quote_span_chars", 0, 65536), c.integer("keyword_overlap_count", 0, 1 << 30)};
    c.integer("rank", 0, 1 << 30);
    any_active = any_active || item.active;
    items.push_back(std::move(item));
  }
  // Both conditions are needed: an "ok" status with enabled false counts as not run, and fail_open
  // reports it.
  const bool ran = enabled && status == "ok";
  Json selected = Json::array();
  Json conflicts = Json::array();
  for (const Item& item : items) {
    // This test does not ask whether the verifier ran, so a "conflicts" verdict keeps a candidate
    // out even when the answer fails open. If no candidate is active, the inactive ones are not
    // taken as replaced.
    if (item.verdict == "conflicts" || (!item.active && any_active)) {
      conflicts.push_back(item.id);
      continue;
    }
    bool pass = true;
    // Under "strict" a supported verdict with a 5-character quote and two keywords passes, while
    // one with 11 characters and one keyword does not. A "missing" verdict fails here but passes
    // under "soft".
    if (ran && profile == "strict")
      pass = item.verdict == "supported" &&
             (item.span >= kPolicy.grounding_span_chars || item.overlap >= kPolicy.grounding_keywords);
    else if (ran && profile == "soft")
      pass = item.verdict != "irrelevant";
    if (pass) selected.push_back(item.id);
  }
  return Json{{"selected_candidate_ids", std::move(selected)},
              {"conflict_candidate_ids", std::move(conflicts)},
              {"fail_open", !ran},
              {"policy_version", policy("verification")}};
}

// Contradictions are surfaced only for "have I ever" questions: among the
// detected pairs on the question's topic (at most four, best overlap first),
// those that also touch the question are selected.
Json contradiction_select(const Features& in) {
  const bool enabled = in.flag("enabled");
  const bool positive = in.flag("positive_ever_window");
  const bool negative = in.flag("negative_ever_window");
  in.flag("question_ranked");
  // The claims must be a list of at most 128 objects; their content is not used.
  in.records("claims", 128);
  struct Pair {
    std::string id;
    double topic, question;
  };
  std::vector<Pair> pairs;
  for (const Features& p : in.records("pairs", 4096)) {
    pairs.push_back({p.id("id"), p.number("topic_overlap", 0, 1), p.number("question_overlap", 0, 1)});
    p.label("denial_id");
    p.label("affirmation_id");
  }
  Json out{{"selected_pair_ids", Json::array()},
           {"detected_pair_ids", Json::array()},
           {"reason_code", "selected"},
           {"policy_version", policy("contradiction")}};
  // The comma form sets the reason first and then returns out with it. The tests run in a fixed
  // order, so a disabled rule gives "disabled" whatever the question or the pairs are.
  if (!enabled) return out["reason_code"] = "disabled", out;
  if (!positive && !negative) return out["reason_code"] = "not_polarity_question", out;
  if (pairs.empty()) return out["reason_code"] = "no_opposing_polarities", out;
  std::vector<double> scores;
  // -1 marks a pair below the topic limit. Overlaps lie between 0 and 1, so the test for scores of
  // 0 or more below tells the two kinds apart.
  for (const Pair& p : pairs) scores.push_back(p.topic >= kPolicy.contradiction_topic ? p.topic : -1.0);
  std::vector<std::size_t> detected;
  for (std::size_t i : by_score(scores))
    if (scores[i] >= 0 && detected.size() < 4) detected.push_back(i);
  if (detected.empty()) return out["reason_code"] = "no_topic_match", out;
  for (std::size_t i : detected) out["detected_pair_ids"].push_back(pairs[i].id);
  // Topic overlaps of 0.9, 0.8, 0.5, 0.4 and 0.35 leave the first four detected. If their question
  // overlaps are 0.1, 0.3, 0.2 and 0.6, the second and third are selected and the limit of two
  // shuts out the fourth.
  for (std::size_t i : detected)
    if (pairs[i].question >= kPolicy.contradiction_question &&
        out["selected_pair_ids"].size() < kPolicy.contradiction_max)
      out["selected_pair_ids"].push_back(pairs[i].id);
  // The detected pairs stay in the answer in this case, so a caller can see that the topic
  // matched.
  if (out["selected_pair_ids"].empty()) out["reason_code"] = "no_question_match";
  return out;
}

// Model routing: a category whose measured rung-1 quality falls below the
// threshold is escalated; unknown categories stay on rung 1.
Json model_route(const Features& in) {
  const std::string category = in.label("category");
  const bool enabled = in.flag("enabled");
  const bool available = in.flag("rung2_available");
  const double threshold = in.number("threshold", 0, 1);
  std::string reason = "threshold_satisfied";
  const auto quality = rung1_quality().find(category);
  // The first reason that applies is the one given. For "knowledge-update", measured at 0.75, a
  // threshold of 0.80 escalates, while a threshold of exactly 0.75 is satisfied.
  if (!enabled)
    reason = "router_disabled";
  else if (!available)
    reason = "rung2_unavailable";
  else if (quality == rung1_quality().end())
    reason = "category_unmeasured";
  else if (quality->second < threshold)
    reason = "threshold_missed";
  // Escalation is read back from the reason text, so that word has to be changed in both places.
  const bool escalate = reason == "threshold_missed";
  return Json{{"selected_tier", escalate ? "rung2" : "rung1"},
              {"escalated", escalate},
              {"reason_code", reason},
              {"policy_version", policy("rung2")}};
}

// Confidence: support grows with the anchors up to a saturation point and
// every observed weakness (contradiction, incomplete scope, failed
// membership or entity check, quote recovery) discounts it. An abstained
// answer scores 0.
Json confidence_measure(const Features& in) {
  const std::int64_t anchors = in.integer("n_anchors", 0, 4096);
  const std::int64_t contradictions = in.integer("contradiction_pairs", 0, 4096);
  const bool scope = in.flag("scope_complete");
  const bool membership = in.flag("membership_ok");
  const bool entity = in.flag("entity_ok");
  const bool recovered = in.flag("recovered");
  const bool abstained = in.flag("abstained");
  Json reasons = Json::array();
  // The features have been read by now, so an abstained answer with a missing one is still
  // refused.
  if (abstained)
    return Json{{"score", 0.0},
                {"support_score", 0.0},
                {"purity_multiplier", 0.0},
                {"formula_id", policy("confidence")},
                {"reason_codes", Json::array({"abstained"})}};
  // One anchor gives 1/3, two give 2/3, and three or more give 1. Without anchors the score is 0
  // whatever the purity is.
  const double support = std::min(1.0, static_cast<double>(anchors) / kPolicy.confidence_full_support);
  double purity = 1.0;
  // Each of the five checks adds one reason, good or bad, in a fixed order. A recovered answer
  // adds a sixth.
  reasons.push_back(anchors > 0 ? "anchors_present" : "no_anchors");
  reasons.push_back(scope ? "scope_complete" : "scope_incomplete");
  if (!scope) purity *= kPolicy.confidence_scope;
  reasons.push_back(contradictions == 0 ? "no_contradiction" : "contradiction_present");
  // The number of pairs does not matter: one contradiction or ten halve the purity once.
  if (contradictions > 0) purity *= kPolicy.confidence_contradiction;
  reasons.push_back(membership ? "membership_ok" : "membership_failed");
  if (!membership) purity *= kPolicy.confidence_membership;
  reasons.push_back(entity ? "entity_ok" : "entity_ambiguous");
  if (!entity) purity *= kPolicy.confidence_entity;
  if (recovered) {
    reasons.push_back("recovered_discount");
    purity *= kPolicy.confidence_recovered;
  }
  // Two anchors with an incomplete scope and a contradiction give support 0.667 and purity 0.6 *
  // 0.5 = 0.3, so the score is 0.2.
  return Json{{"score", support * purity},
              {"support_score", support},
              {"purity_multiplier", purity},
              {"formula_id", policy("confidence")},
              {"reason_codes", std::move(reasons)}};
}

// Answer surface: a declared abstention or a missing answer is withheld; a
// supported ledger answer with a zone-A certificate is certified (its tier
// is unknown until this decision stamps it, or already "CERTIFIED");
// a supported measured-risk ledger answer is shown in zone B; every other
// answer is withheld.
Json answer_surface(const Features& in) {
  const std::string route = in.label("route", {"abstain", "ledger", "other"});
  const std::string zone = in.label("zone", {"A", "B", "C", "unknown"});
  const std::string tier = in.label("tier", {"CERTIFIED", "MEASURED_RISK", "UNKNOWN"});
  const bool present = in.flag("answer_present");
  const bool declared = in.flag("answer_declared_abstention");
  const std::int64_t support = in.integer("support_count", 0, 4096);
  in.integer("certificate_reason_count", 0, 4096);
  // Starts as a withheld answer, so a path that changes the reason alone keeps it withheld.
  Json out{{"disposition", "abstained"},   {"answer_allowed", false},
           {"output_zone", "C"},           {"include_confidence", false},
           {"reason_code", "missing_answer"}, {"policy_version", policy("answer-surface")}};
  // Tested before the presence of an answer, so a declared abstention without any text is reported
  // as an abstention and not as a missing answer.
  if (declared || route == "abstain") return out["reason_code"] = "explicit_abstention", out;
  if (!present) return out;
  // A ledger route without support is treated like any other unsupported claim and ends in the
  // last branch.
  const bool ledger = route == "ledger" && support > 0;
  if (ledger && (tier == "CERTIFIED" || tier == "UNKNOWN") && zone == "A") {
    out["disposition"] = "certified";
    out["answer_allowed"] = true;
    out["output_zone"] = "A";
    out["include_confidence"] = true;
    out["reason_code"] = "zone_a_ledger_certificate";
  } else if (ledger && tier == "MEASURED_RISK") {
    out["disposition"] = "measured_risk";
    out["answer_allowed"] = true;
    out["output_zone"] = "B";
    out["include_confidence"] = true;
    out["reason_code"] = "measured_risk_allowed";
  } else {
    // A "CERTIFIED" tier lands here when the route, the support or the zone does not hold, for
    // example in zone B. An unknown tier outside zone A, or a measured risk without support, gets
    // the other reason.
    out["reason_code"] = tier == "CERTIFIED" ? "certificate_incomplete" : "uncertified_ledger_claim";
  }
  return out;
}

// Answer certificate: zone A only when the evidence says the ledger value is
// derived and complete: the ledger route, a real answer with support read
// on the plan's own terms (no quote recovery, fuzzy entity match, widened
// status or dropped window: such rows may answer another question),
// derivable, exact inputs, closed bindings, no contradiction or collision,
// merge invariant, no relevant amount that only the assistant stated, and
// every scope session complete. Otherwise abstained, the failing
// observations as reasons.
Json answer_certify(const Features& in) {
  const std::string route = in.label("route", {"ledger", "abstain", "other"});
  const bool recovered = in.flag("recovered");
  const bool present = in.flag("answer_present");
  const bool declared = in.flag("answer_declared_abstention");
  // Read for validation, like the operation, population_closed, the surface and the raw flags
  // below: they must be present and well formed but do not change the tier.
  in.flag("numeric_answer");
  in.label("operation");
  const std::int64_t support = in.integer("support_count", 0, 4096);
  const std::int64_t scope = in.integer("scope_session_count", 0, 4096);
  const std::int64_t complete = in.integer("complete_session_count", 0, 4096);
  in.flag("population_closed");
  in.label("surface", {"certified_state_memory", "conversational_evidence_memory"});
  for (const char* key : {"raw_scope_present", "raw_answer_derivable", "sum_all_question", "raw_sum_consistent",
                          "absence_scope_valid"})
    in.flag(key);
  // A row names a required flag, then its reason when true and when false. Adding a row adds a
  // condition for certification, because a single failed code is enough to abstain.
  const std::pair<const char*, std::pair<const char*, const char*>> checks[] = {
      {"derivable", {"derivable_ok", "derivable_failed"}},
      {"exact_inputs", {"exact_inputs", "inexact_inputs"}},
      {"bindings_closed", {"bindings_closed", "bindings_open"}},
      {"contradiction_free", {"contradiction_free", "contradiction_present"}},
      {"collision_free", {"collision_free", "collision_detected"}},
      {"merge_invariant", {"merge_invariant", "merge_sensitive"}},
      {"role_complete", {"role_complete", "role_incomplete"}},
  };
  Json passed = Json::array();
  Json failed = Json::array();
  // A scope of no sessions counts as incomplete, and so does a complete count that is above the
  // scope.
  const bool scope_complete = scope > 0 && complete == scope;
  (scope_complete ? passed : failed).push_back(scope_complete ? "scope_complete" : "scope_incomplete");
  for (const auto& [key, codes] : checks) {
    if (in.flag(key))
      passed.push_back(codes.first);
    else
      failed.push_back(codes.second);
  }
  // This condition and the abstention below appear among the failures alone; when they hold,
  // nothing is added to the passed codes.
  if (recovered) failed.push_back("clean_path_failed");
  const bool answered = route == "ledger" && present && !declared && support > 0;
  if (!answered) failed.push_back("abstention");
  // A certified answer returns the passed codes and an abstained one the failed codes, so checks
  // that succeeded are not listed beside a failure.
  if (failed.empty())
    return Json{{"tier", "CERTIFIED"},         {"zone", "A"},
                {"disposition", "certified"},  {"answer_allowed", true},
                {"include_confidence", true},  {"reason_codes", std::move(passed)},
                {"policy_version", policy("answer-certificate")}};
  return Json{{"tier", "ABSTAIN"},          {"zone", "C"},
              {"disposition", "abstained"}, {"answer_allowed", false},
              {"include_confidence", false}, {"reason_codes", std::move(failed)},
              {"policy_version", policy("answer-certificate")}};
}

// Plan selection: the drafted operation is accepted when the draft has the
// entity slots it needs; the directives follow the draft's cues.
Json plan_select(const Features& in) {
  static const std::set<std::string, std::less<>> plan_ops{"COUNT", "SUM",   "AVG",          "DIFF",   "DURATION",
                                                           "AGO",   "WHEN",  "ORDINAL",      "DELTA_AROUND",
                                                           "EXISTS", "ASOF", "FREQ",         "BALANCE", "ROLLUP"};
  const std::string op = in.label("candidate_operation");
  bool cue[15];
  // The code below uses positions in this list, so entries must not move without their uses: 5 is
  // intention_cue, 6 distinct_cue, 7 and 8 the state and total counts, 11 and 12 the duration
  // cues, 13 comparison_split and 14 money_cue.
  static constexpr const char* kCues[15] = {"has_entity",     "has_entity_b",     "has_anchor_entity",
                                             "has_unit",       "habitual_cue",     "intention_cue",
                                             "distinct_cue",   "count_state_cue",  "count_total_cue",
                                             "count_events_cue", "ago_cue",        "before_anchor_duration",
                                             "two_anchor_duration", "comparison_split", "money_cue"};
  for (int i = 0; i < 15; ++i) cue[i] = in.flag(kCues[i]);
  const bool has_entity = cue[0], has_entity_b = cue[1], has_anchor = cue[2];
  Json out{{"accepted", false},       {"operation", "UNKNOWN"},      {"include_planned", false},
           {"distinct", false},       {"count_type", "not_applicable"}, {"deficit_gate", false},
           {"duration_diff", false},  {"force_money_unit", false},   {"reason_code", "unknown_operation"},
           {"policy_version", policy("plan-select")}};
  if (!plan_ops.count(op)) return out;
  // Set before the entity checks, so a draft rejected for a missing entity still names its
  // operation. An unlisted operation has already returned as "UNKNOWN".
  out["operation"] = op;
  if (!has_entity) return out["reason_code"] = "missing_entity", out;
  // A DIFF without the comparison_split cue is not held to a second entity.
  if (op == "DIFF" && cue[13] && !has_entity_b) return out["reason_code"] = "missing_entity_b", out;
  // DELTA_AROUND needs an anchor in each case, DURATION when one of its two anchor cues is set,
  // and the other operations not at all.
  const bool anchored = (op == "DURATION" && (cue[11] || cue[12])) || op == "DELTA_AROUND";
  if (anchored && !has_anchor) return out["reason_code"] = "missing_anchor_entity", out;
  out["accepted"] = true;
  out["reason_code"] = "accepted";
  out["include_planned"] = cue[5];
  out["distinct"] = cue[6];
  // The state cue wins when the total cue is set as well. A count with neither is a count of
  // events, whether or not count_events_cue is set.
  if (op == "COUNT") out["count_type"] = cue[7] ? "state" : cue[8] ? "total" : "events";
  out["duration_diff"] = op == "DURATION" && cue[12];
  // The unit is forced for these four operations alone; a money cue on COUNT has no effect.
  out["force_money_unit"] = cue[14] && (op == "SUM" || op == "AVG" || op == "DIFF" || op == "BALANCE");
  return out;
}

// Entity resolution: pronouns never count. Exact matches first; else the
// qualified, contained or strongly overlapping candidates; else a strong
// semantic match (fuzzy); else members of a certified external authority.
Json entity_resolve(const Features& in) {
  in.label("mode");
  const bool qualifier = in.flag("qualifier_present");
  const bool external = in.flag("external_authority_certified");
  struct Item {
    std::string id;
    bool exact, containment, qualified, external_member;
    double overlap, semantic;
  };
  std::vector<Item> items;
  for (const Features& c : in.records("candidates", 4096)) {
    // The larger of the two overlaps stands for the candidate: a token overlap of 0.4 with a stem
    // overlap of 0.9 counts as 0.9 and passes the 0.80 limit.
    Item item{c.id("id"), c.flag("exact"), c.flag("containment"),
              c.flag("entity_qualifier_match") || c.flag("quote_qualifier_match"), c.flag("external_member"),
              std::max(c.number("token_overlap", 0, 1), c.number("stem_overlap", 0, 1)),
              c.number("semantic_similarity", -1, 1)};
    c.flag("attribute_match");
    // The features of a pronoun are still checked before it is dropped. A list of pronouns alone
    // ends as "no_candidates", like an empty list.
    if (!c.flag("pronoun")) items.push_back(std::move(item));
  }
  Json out{{"selected_candidate_ids", Json::array()},
           {"fuzzy", false},
           {"reason_code", "no_candidates"},
           {"policy_version", policy("entity-resolution")}};
  if (items.empty()) return out;
  // Selects the candidates that pass the test, in input order. With none it returns false and
  // changes nothing, so the next tier starts from an empty list and a single tier fills the
  // answer.
  const auto pick = [&](auto&& test, const char* reason, bool fuzzy) {
    for (const Item& item : items)
      if (test(item)) out["selected_candidate_ids"].push_back(item.id);
    if (out["selected_candidate_ids"].empty()) return false;
    out["reason_code"] = reason;
    out["fuzzy"] = fuzzy;
    return true;
  };
  if (pick([](const Item& i) { return i.exact; }, "lexical_match", false)) return out;
  // A qualified candidate with an overlap of 0.85 is selected here and is not fuzzy. Without
  // qualifier_present the same candidate falls to the next tier and is marked fuzzy.
  if (qualifier && pick([](const Item& i) { return i.qualified && (i.containment || i.overlap >= kPolicy.entity_strong_overlap); },
                        "qualified_match", false))
    return out;
  if (pick([](const Item& i) { return i.containment || i.overlap >= kPolicy.entity_strong_overlap; }, "lexical_match",
           true))
    return out;
  // Reached when the lexical tiers found nothing, so a candidate with a high cosine does not join
  // a lexical match.
  if (pick([](const Item& i) { return i.semantic >= kPolicy.entity_semantic; }, "semantic_match", true)) return out;
  if (external && pick([](const Item& i) { return i.external_member; }, "external_membership", false)) return out;
  // Tells this case apart from "no_candidates": there were candidates, but none passed a tier.
  out["reason_code"] = "coverage_unmatched";
  return out;
}

// Inferability: only when the check is on and the chunk is not its own
// single candidate, the non-exact candidates close to stored memory.
Json gate_inferability(const Features& in) {
  const bool enabled = in.flag("enabled");
  const bool tautology = in.flag("singleton_tautology");
  Json eligible = Json::array();
  for (const Features& c : in.records("candidates", 4096)) {
    std::string id = c.id("id");
    c.integer("importance", 1, 10);
    const bool exact = c.flag("exact_record");
    const double similarity = c.number("max_similarity", -1, 1);
    // Keeps the first 128 eligible candidates in input order, not the 128 closest. The limit is
    // part of the test and not a break, so later candidates are still validated.
    if (enabled && !tautology && !exact && similarity >= kPolicy.gate_inferable && eligible.size() < 128)
      eligible.push_back(std::move(id));
  }
  return Json{{"eligible_candidate_ids", std::move(eligible)}, {"policy_version", policy("gate")}};
}

// Gives the three modes of gate_route one answer shape. A max_similarity of -1 is also what
// preflight and finalize report when neither a fact nor an abstraction matched.
Json gate_answer(const char* action, const char* reason, double similarity) {
  return Json{{"action", action},
              {"reason_code", reason},
              {"max_similarity", std::clamp(similarity, -1.0, 1.0)},
              {"policy_version", policy("gate")}};
}

// Write gate. Preflight: exact duplicates; near-certain fact or abstraction
// duplicates when cosine auto-duplicate is on; retain-all keeps everything
// else; the near band goes to the judge; a low sketch similarity with no
// near fact is novel. Finalize: the judge's verdict, a failed judge
// quarantined, an exact record never merged. Assertion: unverified
// candidates quarantined when asked, a superseded object not brought back,
// same object a duplicate, changed object a contradiction unless the
// vectors say it is a collision.
Json gate_route(const Features& in) {
  const std::string mode = in.label("mode", {"preflight", "finalize", "assertion"});
  bool f[18];
  // The names are bound to the variables below by position, so a new flag goes at the end or the
  // indexes must move with it.
  static constexpr const char* kFlags[18] = {
      "exact_duplicate",     "exact_record",           "retain_all_turns",   "sketch_available",
      "fact_match",          "abstraction_match",      "cosine_auto_duplicate", "matched_exact_record",
      "retain_near_band",    "structured_existing",    "structured_same_object", "structured_prior_superseded",
      "candidate_is_revert", "revert_handling",        "candidate_unverified", "quarantine_unverified",
      "no_resurrect_superseded", "soft_supersession_guard"};
  // The full set is read in each mode, so a caller must send all the flags even for a mode that
  // uses few of them.
  for (int i = 0; i < 18; ++i) f[i] = in.flag(kFlags[i]);
  const double sketch = in.number("sketch_similarity", -1, 1);
  const double fact = in.number("fact_similarity", -1, 1);
  const double abstraction = in.number("abstraction_similarity", -1, 1);
  const double collision = in.number("collision_similarity", -1, 1);
  const std::string status = in.label("judge_status", {"not_requested", "ok", "error", "empty"});
  const std::string verdict = in.label("judge_verdict", {"novel", "merge", "duplicate", "contradict", "unknown"});
  const bool exact_duplicate = f[0], exact_record = f[1], retain_all = f[2], sketch_available = f[3];
  const bool fact_match = f[4], abstraction_match = f[5], auto_duplicate = f[6], matched_exact = f[7];
  const bool retain_near = f[8];
  // A similarity without its match flag becomes -1, below the thresholds it is compared with, so a
  // high number alone cannot make a duplicate or call the judge.
  const double fact_sim = fact_match ? fact : -1.0;
  const double abstraction_sim = abstraction_match ? abstraction : -1.0;
  const double nearest = std::max(fact_sim, abstraction_sim);

  if (mode == "preflight") {
    if (exact_duplicate) return gate_answer("duplicate_exact", "exact_duplicate", 1.0);
    // An exact record is kept ahead of the cosine tests, so one that closely resembles another is
    // not taken for its duplicate.
    if (exact_record) return gate_answer("novel", "exact_record", nearest);
    // A matched fact at 0.97 is a duplicate when auto-duplicate is on. With it off, and retain-all
    // off, the same fact goes to the judge as part of the near band.
    if (auto_duplicate && fact_sim >= kPolicy.gate_duplicate) return gate_answer("duplicate_fact", "cosine_duplicate", nearest);
    if (auto_duplicate && abstraction_sim >= kPolicy.gate_duplicate)
      return gate_answer("duplicate_abstraction", "cosine_duplicate", nearest);
    // Placed after the duplicate tests and before the near band, so retain-all does not keep
    // duplicates but does spare the rest the judge.
    if (retain_all) return gate_answer("novel", "retain_all", nearest);
    if (nearest >= kPolicy.gate_near) return gate_answer("judge", "near_band", nearest);
    // Both outcomes left are "novel"; the sketch changes the reported reason alone. A sketch
    // similarity of exactly 0.10 is not below the limit.
    if (sketch_available && sketch < kPolicy.gate_sketch_novel) return gate_answer("novel", "sketch_novel", nearest);
    return gate_answer("novel", "below_novel_band", nearest);
  }
  if (mode == "finalize") {
    // "not_requested" and "empty" count as a failed judge too, so a verdict is used only with the
    // status "ok".
    if (status != "ok") return gate_answer("quarantined", "judge_failed", nearest);
    if (verdict == "duplicate") return gate_answer("duplicate_fact", "judge_duplicate", nearest);
    // When the matched memory is an exact record the answer is "novel" and not "merge", so the
    // record keeps its own text.
    if (verdict == "merge")
      return matched_exact ? gate_answer("novel", "merge_protected", nearest)
                           : gate_answer("merge", "judge_merge", nearest);
    if (verdict == "contradict") return gate_answer("contradict", "judge_contradict", nearest);
    if (verdict == "novel") return gate_answer("novel", "judge_novel", nearest);
    // The verdict left at this point is "unknown"; the caller's retain_near_band flag decides
    // between keeping and quarantining it.
    return retain_near ? gate_answer("novel", "retain_near_band", nearest)
                       : gate_answer("quarantined", "judge_failed", nearest);
  }
  const bool existing = f[9], same_object = f[10], prior_superseded = f[11], revert = f[12];
  const bool revert_handling = f[13], unverified = f[14], quarantine_unverified = f[15];
  const bool no_resurrect = f[16], soft_guard = f[17];
  // The two quarantine tests come first, so an unverified or superseded candidate is held back
  // even if its object is the same as the stored one.
  if (unverified && quarantine_unverified) return gate_answer("quarantined", "unverified_quarantine", collision);
  // The block is lifted when the candidate is a revert and revert handling is on; either flag
  // alone leaves it in force.
  if (prior_superseded && no_resurrect && !(revert && revert_handling))
    return gate_answer("quarantined", "resurrection_blocked", collision);
  if (!existing) return gate_answer("novel", "assertion_new", collision);
  if (same_object) return gate_answer("duplicate_fact", "assertion_same", collision);
  // The object is known to differ here. With the guard on, a collision similarity of 0.92 gives
  // "collision_novel", while 0.80 falls through to a contradiction.
  if (soft_guard && collision >= kPolicy.gate_collision) return gate_answer("collision_novel", "collision_guard", collision);
  return gate_answer("contradict", "assertion_changed", collision);
}

// Consolidation: candidates joined by strongly similar pairs form clusters;
// a cluster needs two members and at most twelve; its silhouette is the mean
// similarity of its linked pairs. A background trigger waits for an idle GPU.
Json consolidation_plan(const Features& in) {
  const std::string trigger = in.label("trigger");
  const bool complete_population = in.flag("complete_population");
  std::vector<std::string> ids;
  std::map<std::string, std::size_t> position;
  for (const Features& c : in.records("candidates", 256)) {
    std::string id = c.id("id");
    c.integer("importance", 1, 10);
    c.integer("uses", 0, 1000000);
    c.number("idle_days", 0, 36500);
    // Maps an id to its index in ids, which is also its index in the parent array below.
    position.emplace(id, ids.size());
    ids.push_back(std::move(id));
  }
  // Union-find over candidate positions, where each candidate starts as its own root.
  std::vector<std::size_t> parent(ids.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  // Follows the parents up to the root and shortens the path on the way. This changes how long
  // later lookups take, not which root they find.
  const auto root = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  struct Link {
    std::size_t a, b;
    double similarity;
  };
  std::vector<Link> links;
  // The limit of 32640 is the number of distinct pairs among 256 candidates.
  for (const Features& p : in.records("pairs", 256 * 255 / 2)) {
    const auto left = position.find(p.id("left_id"));
    const auto right = position.find(p.id("right_id"));
    const double similarity = p.number("similarity", -1, 1);
    // Tested before the similarity, so an unknown id refuses the request even when its pair is too
    // weak to link.
    if (left == position.end() || right == position.end())
      refuse_feature("consolidation pair names an unknown candidate");
    if (similarity < kPolicy.consolidation_link) continue;
    links.push_back({left->second, right->second, similarity});
    // Joining is transitive: A-B at 0.90 and B-C at 0.88 put A, B and C together even if A-C is
    // 0.40. That weak pair was skipped above, so the silhouette is (0.90 + 0.88) / 2 = 0.89.
    parent[root(left->second)] = root(right->second);
  }
  std::map<std::size_t, std::vector<std::size_t>> groups;  // keyed by root; members in candidate order
  for (std::size_t i = 0; i < ids.size(); ++i) groups[root(i)].push_back(i);
  std::vector<std::vector<std::size_t>> ordered;
  for (auto& [r, members] : groups) ordered.push_back(std::move(members));
  // Which member becomes the root depends on the order of the pairs. Sorting by the first member
  // gives the clusters in candidate order instead.
  std::sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
  Json clusters = Json::array();
  Json skipped = Json::array();
  for (const auto& members : ordered) {
    double sum = 0;
    std::size_t count = 0;
    const std::size_t r = root(members.front());
    // Both ends of a kept link have the same root by now, so testing one end is enough.
    for (const Link& link : links)
      if (root(link.a) == r) sum += link.similarity, ++count;
    // A group of two or more has at least one link; the 0 is for a group without any.
    const double silhouette = count ? std::clamp(sum / static_cast<double>(count), -1.0, 1.0) : 0.0;
    Json member_ids = Json::array();
    for (std::size_t m : members) member_ids.push_back(ids[m]);
    if (members.size() < 2) continue;  // a lone fact is not worth reporting
    if (members.size() > kPolicy.consolidation_max_members)
      skipped.push_back(Json{{"member_ids", std::move(member_ids)}, {"silhouette", silhouette}, {"reason", "too_large"}});
    else
      clusters.push_back(Json{{"member_ids", std::move(member_ids)}, {"silhouette", silhouette}});
  }
  std::string reason = "trigger_allowed";
  if (ids.empty())
    reason = "no_candidates";
  else if (!complete_population)
    reason = "population_truncated";
  // One call per cluster, at most 100. The limit can matter, since 256 candidates can form 128
  // clusters of two.
  const auto calls = static_cast<std::int64_t>(std::min<std::size_t>(100, clusters.size()));
  // A truncated population changes the reason but still allows the run; an empty list of
  // candidates is what forbids it.
  return Json{{"allowed", !ids.empty()},
              {"require_gpu_idle", trigger != "manual"},
              {"reason_code", reason},
              {"policy_version", policy("consolidation")},
              {"max_llm_calls", calls},
              {"max_wall_seconds", kPolicy.consolidation_wall_seconds},
              {"clusters", std::move(clusters)},
              {"skipped", std::move(skipped)}};
}

// Card and loci: an unsupported question gets nothing. With a reranker the
// first stage asks for a rerank of the best candidates; otherwise (and in the
// stage after the rerank) the best-scoring candidates that fit the context
// budget are selected, at most top-k, and the evidence slots they witness
// are reported covered.
Json card_loci_plan(const Features& in) {
  const std::string stage = in.label("stage");
  const std::string mode = in.label("mode", {"reranker", "packer", "plain"});
  const bool complete = in.flag("complete_population");
  const bool supported = in.flag("supported_question");
  const std::string shape =
      in.label("proposed_query_shape", {"point", "latest_state", "temporal", "exhaustive", "aggregate", "polarity"});
  const std::string hint = in.label("query_type_hint");
  const bool aggregation = in.flag("category_aggregation");
  const bool temporal = in.flag("category_temporal");
  const bool multihop = in.flag("category_multihop");
  in.flag("category_enumeration");
  const bool scope_complete = in.flag("evidence_scope_complete");
  const std::int64_t top_k = in.integer("requested_top_k", 1, 64);
  const std::int64_t budget = in.integer("requested_max_context_chars", 256, 262144);
  // This limit and the packer limits below must be present and in range, but the plan itself is
  // bounded by top_k, budget and rerank_k.
  in.integer("requested_packer_budget_tokens", 64, 65536);
  in.integer("requested_packer_max_sessions", 1, 256);
  in.integer("requested_packer_min_chunks", 1, 64);
  in.integer("requested_packer_max_chunks", 1, 64);
  const std::int64_t rerank_k = in.integer("requested_rerank_candidate_k", 1, 256);
  in.integer("requested_rerank_location_k", 0, 64);
  const std::vector<std::string> required = in.ids("required_slot_ids", 12);
  struct Item {
    std::string id, locus;
    double lexical, semantic, rerank;
    bool rerank_available, matched;
    std::int64_t cost;
    std::vector<std::string> slots;
  };
  std::vector<Item> items;
  bool any_rerank = false;
  for (const Features& c : in.records("candidates", 256)) {
    Item item{c.id("id"), c.id("locus_id"), c.number("lexical_score", 0, 1), 0.0, 0.0, c.flag("rerank_available"),
              c.flag("matched_terms"), c.integer("char_cost", 0, 262144), c.ids("slot_ids", 12)};
    c.id("record_id");
    // The score has to be sent when the flag is set; otherwise it stays 0.0 and is not looked for.
    if (c.flag("semantic_available")) item.semantic = c.number("semantic_score", 0, 1);
    // Needed even when rerank_available is false. The bound of 1e9 keeps real scores above the
    // -1e18 that marks a candidate without one below.
    item.rerank = c.number("rerank_score", -1e9, 1e9);
    c.flag("preferred_namespace");
    c.flag("preferred_conversation");
    c.integer("observed_order", INT64_MIN, INT64_MAX);
    c.integer("valid_order", INT64_MIN, INT64_MAX);
    any_rerank = any_rerank || item.rerank_available;
    items.push_back(std::move(item));
  }
  // The first flag set in this order wins, so a question that is both aggregation and temporal is
  // reported as "aggregation".
  const std::string category = aggregation ? "aggregation" : temporal ? "temporal" : multihop ? "multi_hop" : "episodic";
  std::string route = "focused_adaptive";
  // The shape is looked at before the required slots, so an exhaustive question takes the coverage
  // route even when it names slots.
  if (shape == "exhaustive" || shape == "aggregate")
    route = "chronological_coverage";
  else if (!required.empty())
    route = "evidence_slot_completion";
  // Prefilled as a refusal with the required slots all missing, so the early returns below set
  // just the fields that differ.
  Json out{{"allowed", false},
           {"rerank_required", false},
           {"category", category},
           {"query_shape", shape},
           {"retrieval_route", route},
           {"query_type_hint_mismatch", hint != "auto" && hint != shape},
           {"whole_history_coverage", false},
           {"reason_code", "selected"},
           {"policy_version", policy("card-loci")},
           {"rerank_candidate_ids", Json::array()},
           {"candidate_locus_ids", Json::array()},
           {"covered_slot_ids", Json::array()},
           {"missing_slot_ids", id_array(required)},
           {"candidate_pool_n", static_cast<std::int64_t>(items.size())},
           {"packed_context_chars", 0},
           {"context_budget_chars", budget},
           {"selected", Json::array()}};
  if (!supported) {
    out["category"] = "unanswerable";
    out["query_shape"] = "unanswerable";
    out["retrieval_route"] = "unsupported";
    out["reason_code"] = "unsupported_question";
    return out;
  }
  std::vector<double> base;
  // The sum lies between 0 and 2, which is why the combined and fused scores are clamped to that
  // range.
  for (const Item& item : items) base.push_back(item.lexical + item.semantic);
  const std::vector<std::size_t> base_order = by_score(base);
  if (items.empty() || std::all_of(items.begin(), items.end(), [](const Item& i) { return !i.matched && i.lexical + i.semantic <= 0; }))
    return out["reason_code"] = "no_supported_evidence", out;
  // Once a candidate brings a rerank score this branch is passed by, so a second "select" request
  // with scores leads to a selection and not to another rerank.
  if (mode == "reranker" && stage == "select" && !any_rerank) {
    out["allowed"] = true;
    out["rerank_required"] = true;
    out["reason_code"] = "rerank_required";
    for (std::size_t i : base_order)
      if (static_cast<std::int64_t>(out["rerank_candidate_ids"].size()) < rerank_k)
        out["rerank_candidate_ids"].push_back(items[i].id);
    return out;
  }
  // Turns the order around, from rank to position into position to rank: the order 2, 0, 1 gives
  // candidate 2 rank 0, candidate 0 rank 1 and candidate 1 rank 2.
  std::vector<std::int64_t> base_rank(items.size());
  for (std::size_t r = 0; r < base_order.size(); ++r) base_rank[base_order[r]] = static_cast<std::int64_t>(r);
  std::vector<double> fused(items.size());
  // 256 means not reranked. With at most 256 candidates the real ranks end at 255, so the two
  // cannot be confused.
  std::vector<std::int64_t> rerank_rank(items.size(), 256);
  if (any_rerank) {
    std::vector<double> rr;
    for (const Item& item : items) rr.push_back(item.rerank_available ? item.rerank : -1e18);
    const auto order = by_score(rr);
    for (std::size_t r = 0; r < order.size(); ++r)
      if (items[order[r]].rerank_available) rerank_rank[order[r]] = static_cast<std::int64_t>(r);
  }
  // A base of 1.2 placed first by the reranker gives 0.6 + 1 = 1.6, and placed second 0.6 + 0.5 =
  // 1.1. A candidate that was not reranked keeps its base of 1.2 and competes with that.
  for (std::size_t i = 0; i < items.size(); ++i)
    fused[i] = items[i].rerank_available ? std::clamp(base[i] / 2.0 + 1.0 / (1.0 + static_cast<double>(rerank_rank[i])), 0.0, 2.0)
                                         : base[i];
  std::int64_t packed = 0;
  std::set<std::string> covered;
  std::map<std::string, std::int64_t> locus_rank;
  std::map<std::string, std::int64_t> within;
  for (std::size_t i : by_score(fused)) {
    const Item& item = items[i];
    if (static_cast<std::int64_t>(out["selected"].size()) >= top_k) break;
    if (!item.matched && base[i] <= 0) continue;
    // A candidate that does not fit is skipped and the loop goes on: with a budget of 1000 and
    // costs of 700, 400 and 200, the first and third are selected.
    if (packed + item.cost > budget) continue;
    packed += item.cost;
    if (!locus_rank.count(item.locus)) {
      // The right side is evaluated before operator[] adds the key (C++17 order), so the first
      // locus gets rank 0 and the next one 1.
      locus_rank[item.locus] = static_cast<std::int64_t>(locus_rank.size());
      out["candidate_locus_ids"].push_back(item.locus);
    }
    // Counted after the budget test, so a skipped candidate does not cover its slots.
    for (const auto& slot : item.slots) covered.insert(slot);
    // The ranks start at 0. within[item.locus]++ yields the value before the increment, so the
    // second pick from a locus has rank 1 there.
    out["selected"].push_back(Json{{"id", item.id},
                                   {"location_rank", std::min<std::int64_t>(256, locus_rank[item.locus])},
                                   {"within_location_rank", std::min<std::int64_t>(256, within[item.locus]++)},
                                   {"base_rank", std::min<std::int64_t>(256, base_rank[i])},
                                   {"rerank_rank", rerank_rank[i]},
                                   {"fused_available", item.rerank_available},
                                   {"combined_score", std::clamp(base[i], 0.0, 2.0)},
                                   {"fused_score", fused[i]}});
  }
  Json covered_ids = Json::array();
  Json missing_ids = Json::array();
  // Keeps the caller's order. A slot that a selected candidate witnesses but the caller did not
  // require is not reported.
  for (const auto& slot : required) (covered.count(slot) ? covered_ids : missing_ids).push_back(slot);
  out["covered_slot_ids"] = std::move(covered_ids);
  out["missing_slot_ids"] = std::move(missing_ids);
  out["packed_context_chars"] = packed;
  out["allowed"] = !out["selected"].empty();
  out["whole_history_coverage"] = scope_complete && route == "chronological_coverage";
  // Truncation takes the place of both "selected" and an empty selection as the reason; allowed
  // still tells whether something was chosen.
  if (!complete)
    out["reason_code"] = "population_truncated";
  else if (out["selected"].empty())
    out["reason_code"] = "no_supported_evidence";
  return out;
}

// State routing: one catalog key whose entity and predicate phrases both
// occur in the question, read in the mode the question's cues name.
Json state_route(const Features& in) {
  const bool supported = in.flag("supported_interrogative");
  const bool current = in.flag("cue_current");
  const bool as_of = in.flag("cue_as_of");
  const bool history = in.flag("cue_history");
  const bool aggregation = in.flag("cue_aggregation");
  const bool as_of_value = in.flag("as_of_value_available");
  const bool complete = in.flag("complete_catalog");
  std::vector<std::string> matching;
  for (const Features& c : in.records("candidates", 256)) {
    std::string id = c.id("id");
    // Both phrases must match on the same key; an entity from one key and a predicate from another
    // do not add up to a match.
    if (c.flag("entity_phrase_match") && c.flag("predicate_phrase_match")) matching.push_back(std::move(id));
  }
  Json out{{"routed", false},   {"mode", "none"},          {"category", "none"},
           {"reason_code", ""}, {"selected_key_id", nullptr}, {"policy_version", policy("state-route")}};
  // Sets the reason and returns the answer as it was built, with routed false and no key. It holds
  // out by reference, so it must run before the fields are set for a routed answer.
  const auto refuse = [&](const char* reason) { return out["reason_code"] = reason, out; };
  if (!supported) return refuse("not_a_supported_question");
  if (!complete) return refuse("catalog_truncated");
  // As-of shuts out the other three cues. Those may occur together, and then aggregation is
  // preferred to history and history to current.
  if (as_of && (history || aggregation || current)) return refuse("missing_or_conflicting_temporal_mode");
  if (as_of && !as_of_value) return refuse("missing_as_of_value");
  if (matching.empty()) return refuse("no_exact_indexed_key");
  // Two matching keys refuse the question; the rule does not pick one of them by order.
  if (matching.size() > 1) return refuse("ambiguous_indexed_key");
  const char* mode = "current";
  const char* category = "current";
  const char* reason = "selected_current";
  if (aggregation)
    mode = "history", category = "aggregation", reason = "selected_aggregation";
  else if (as_of)
    mode = "as_of", category = "temporal", reason = "selected_as_of";
  else if (history)
    mode = "history", category = "history", reason = "selected_history";
  out["routed"] = true;
  out["mode"] = mode;
  out["category"] = category;
  out["reason_code"] = reason;
  // Exactly one key is left here, since none and several have both returned above.
  out["selected_key_id"] = matching.front();
  return out;
}

// State promotion: a candidate with exactly one attested key is promoted to
// it; a shadowed candidate, one no parser attests and one several keys
// attest are rejected. A truncated population promotes nothing.
Json state_promote(const Features& in) {
  const bool complete = in.flag("complete_population");
  Json promotions = Json::array();
  Json rejections = Json::array();
  for (const Features& c : in.records("candidates", 256)) {
    const std::string id = c.id("id");
    const auto keys = c.ids("attested_key_ids", 1 << 20);
    const auto shadows = c.ids("shadowing_candidate_ids", 256);
    // The order of the tests decides the reason: a shadowed candidate with two attested keys is
    // reported as shadowed, not as ambiguous.
    if (!shadows.empty())
      rejections.push_back(Json{{"id", id}, {"reason_code", "shadowed_by_longer_value"}});
    else if (keys.empty())
      rejections.push_back(Json{{"id", id}, {"reason_code", "no_producer_parser"}});
    else if (keys.size() > 1)
      rejections.push_back(Json{{"id", id}, {"reason_code", "ambiguous_producer_key"}});
    else
      promotions.push_back(Json{{"id", id}, {"selected_key_id", keys.front()}});
  }
  // With a truncated population a candidate that was not sent could shadow one of these or compete
  // with it, so promotions and rejections are both returned empty.
  if (!complete) promotions = Json::array();
  return Json{{"allowed", complete},
              {"reason_code", complete ? "promotion_plan_ready" : "population_truncated"},
              {"policy_version", policy("state-promotion")},
              {"promotions", std::move(promotions)},
              {"rejections", complete ? std::move(rejections) : Json::array()}};
}

using Rule = Json (*)(const Features&);

const std::map<std::string, Rule, std::less<>>& rules() {
  // Keys are the operation names a request carries. An operation that is_supported_operation
  // admits needs an entry here, or decide_locally throws std::invalid_argument, which
  // answer_locally does not turn into a refusal.
  static const std::map<std::string, Rule, std::less<>> table{
      {"retrieval.rank.v1", retrieval_rank_v1},
      {"retrieval.rank.v2", retrieval_rank_v2},
      {"temporal.resolve.v1", temporal_resolve},
      {"context.plan.v1", context_plan_v1},
      {"context.plan.v2", context_plan_v2},
      {"recall.budget.v1", recall_budget},
      {"resurrection.select.v1", resurrection_select},
      {"verification.decide.v1", verification_decide},
      {"contradiction.select.v1", contradiction_select},
      {"governance.decide.v1", governance_decide},
      {"model.route.v1", model_route},
      {"confidence.measure.v1", confidence_measure},
      {"answer.surface.v1", answer_surface},
      {"answer.certify.v1", answer_certify},
      {"plan.select.v1", plan_select},
      {"entity.resolve.v1", entity_resolve},
      {"gate.inferability.v1", gate_inferability},
      {"gate.route.v1", gate_route},
      {"consolidation.plan.v1", consolidation_plan},
      {"card_loci.plan.v1", card_loci_plan},
      {"state.route.v1", state_route},
      {"state.promote.v1", state_promote},
  };
  return table;
}

DecisionReply refusal(std::string_view message) {
  // A refusal carries no signature, request id or digest, just the message under "error".
  Json body{{"error", message}};
  return {422, {{"Content-Type", "application/json"}}, common::dumps(body)};
}

std::string random_watermark() {
  unsigned char bytes[24];
  // A failed generator throws and the exception leaves answer_locally, so no answer goes out
  // without a random watermark.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random generator failed");
  // 24 bytes give 32 URL-safe characters: "wm1_" + 32 = 36.
  return "wm1_" + common::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                                        common::Base64Alphabet::url_safe, false);
}

const std::string* header(const HeaderList& headers, std::string_view name) {
  // HTTP header names do not depend on case, so the letters are compared in lower case. The first
  // match wins, and the pointer stays valid only while the header list does.
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &value;
  return nullptr;
}

}  // namespace

Json decide_locally(std::string_view operation, const Json& input) {
  const auto rule = rules().find(operation);
  if (rule == rules().end()) throw std::invalid_argument("unsupported private-engine operation");
  // The temporary Features refers to input and lives until the rule has returned; the rules return
  // fresh JSON and keep nothing of it.
  return rule->second(Features(input));
}

DecisionReply answer_locally(const DecisionExchange& request, const InstallKey& key, const common::Clock& clock) {
  static const std::set<std::string, std::less<>> kEnvelope{"client_build_id", "contract_version", "input",
                                                            "operation",       "product",          "request_id",
                                                            "sent_at"};
  const std::string* contract = header(request.headers, "Quillmere-Contract");
  // The version is tested twice, here in the header and below in the envelope, and both must agree
  // with CONTRACT_VERSION.
  if (!contract || *contract != CONTRACT_VERSION) return refusal("contract header mismatch");
  Json envelope;
  try {
    envelope = common::parse_json(request.body, common::json_parse::strict);
  } catch (const std::exception&) {
    return refusal("request is not valid JSON");
  }
  // The size equals the number of known names and the loop below admits known names alone, so
  // together they prove that each field is present. The lookups by name further down depend on
  // this.
  if (!envelope.is_object() || envelope.size() != kEnvelope.size()) return refusal("request envelope mismatch");
  for (const auto& [name, value] : envelope.items())
    if (!kEnvelope.count(name)) return refusal("request envelope mismatch");
  const Json& version = envelope["contract_version"];
  const Json& operation = envelope["operation"];
  const Json& product = envelope["product"];
  const Json& request_id = envelope["request_id"];
  if (!version.is_string() || version.get<std::string>() != CONTRACT_VERSION) return refusal("contract mismatch");
  if (!operation.is_string() || !is_supported_operation(operation.get<std::string>()))
    return refusal("unsupported operation");
  if (!product.is_string() || std::find(ACCEPTED_PRODUCTS.begin(), ACCEPTED_PRODUCTS.end(),
                                        product.get<std::string>()) == ACCEPTED_PRODUCTS.end())
    return refusal("unsupported product");
  if (!request_id.is_string() || !envelope["client_build_id"].is_string() || !envelope["sent_at"].is_string())
    return refusal("request envelope mismatch");
  const Json& input = envelope["input"];
  if (!input.is_object()) return refusal("input must be an object");
  try {
    // Runs before the rule, so an input that fails this check is not evaluated.
    reject_raw_content(input, "input");
  } catch (const PrivateEngineContractError&) {
    return refusal("raw content refused");
  }

  Json result;
  try {
    result = decide_locally(operation.get<std::string>(), input);
  } catch (const LocalFeatureError& e) {
    return refusal(e.what());
  }

  // The clock is read once for both times, so the expiry is measured from the very moment reported
  // as issued_at.
  const common::UtcTime issued = clock.now();
  Json answer = Json::object();
  answer["contract_version"] = CONTRACT_VERSION;
  answer["request_id"] = request_id;
  answer["decision"] = Json{{"operation", operation}, {"result", std::move(result)}};
  answer["decision_id"] = "local-" + common::uuid4();
  answer["engine_revision"] = LOCAL_ENGINE_REVISION;
  // Taken over the body bytes as they arrived, not over the parsed JSON, so a sender can compare
  // it with a digest of what it sent.
  answer["input_digest"] =
      common::base64_encode(common::sha256_raw(request.body), common::Base64Alphabet::url_safe, false);
  answer["watermark"] = random_watermark();
  answer["issued_at"] = common::iso_utc_z(issued);
  answer["expires_at"] = common::iso_utc_z(issued + LOCAL_ANSWER_LIFETIME);
  // The signature covers the canonical JSON of the fields set so far, so a field must be added
  // above this line to be signed. A verifier has to leave "signature" out to rebuild the same
  // bytes.
  const std::string signature = common::ed25519_sign(key.seed, canonical_json(answer));
  answer["signature"] = common::base64_encode(signature, common::Base64Alphabet::url_safe, false);
  return {200, {{"Content-Type", "application/json"}}, canonical_json(answer)};
}

}  // namespace engine::memory::decisions
