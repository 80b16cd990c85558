/*
 * Builds one feature record per candidate, lets the policy bridge choose which may be probed,
 * sends those in one numbered prompt to the judge and removes the ones its reply calls inferable.
 * Two numberings meet here: positions in the candidate list, and the 1-based numbers shown to the
 * judge, which count within the eligible list. The parser turns the reply into a map keyed by the
 * judge's numbers, and the filter translates them back to positions before dropping. Audit rows
 * are written last, once the kept list is complete.
 */
#include "engine/memory/write/gate/infer_filter.hpp"

#include <cmath>
#include <set>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/private_gate_policy.hpp"
#include "engine/memory/write/gate/fact_matrix.hpp"
#include "engine/memory/base/ledger/audit.hpp"
#include "engine/memory/base/ledger/invariants.hpp"

namespace engine::memory::gate {

// Filling leaves the braces of the JSON example alone, because it searches for the three exact
// placeholder names. The two verdict words must stay the ones _parse_infer_verdicts accepts.
const std::string _LOCAL_INFER_PROMPT =
    "Decide whether each numbered CANDIDATE is already implied by\n"
    "the local invariant memory and source chunk. Return JSON only:\n"
    "{\"verdicts\":[{\"n\":1,\"verdict\":\"inferable|novel\"}]}.\n"
    "\n"
    "INVARIANT MEMORY:\n"
    "{invariant}\n"
    "\n"
    "SOURCE CHUNK:\n"
    "{chunk}\n"
    "\n"
    "CANDIDATES:\n"
    "{candidates}\n";

namespace {

using json = nlohmann::ordered_json;

// int() of a verdict number: integers, booleans, fractional numbers cut
// toward zero, texts holding a whole number.
std::optional<std::int64_t> number_of(const json& n) {
  if (n.is_number_integer() || n.is_boolean()) return n.is_boolean() ? std::int64_t(n.get<bool>()) : n.get<std::int64_t>();
  if (n.is_number_float()) {
    const double v = n.get<double>();
    // NaN and infinities have no integer value, so they are turned away before the cast. A finite
    // 2.9 becomes 2.
    if (!std::isfinite(v)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(v));
  }
  if (n.is_string()) return common::parse_int(n.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

// Rows stand alone: one that is no object, lacks "n" or has an unreadable number or unknown
// verdict is skipped, and the others still count.
std::map<std::int64_t, std::string> _parse_infer_verdicts(const std::string& raw) {
  std::map<std::int64_t, std::string> out;
  json value;
  try {
    value = common::parse_json(raw);
  } catch (const std::exception&) {
    return out;
  }
  if (!value.is_object()) return out;
  const auto it = value.find("verdicts");
  if (it == value.end()) return out;
  const json& rows = *it;
  // Inside chunk_infer_filter this lands in the catch around the judge call, so every candidate
  // stays and a warning is logged.
  if (rows.is_number() || rows.is_boolean() || rows.is_null())
    throw TypeError("'" + std::string(rows.type_name()) + "' object is not iterable");
  if (!rows.is_array()) return out;  // an object or a text walks to nothing usable
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto n = row.find("n");
    if (n == row.end()) continue;
    const auto number = number_of(*n);
    if (!number) continue;
    std::string verdict;
    // A verdict that is not text becomes its JSON text, which matches neither accepted word; a
    // missing one stays empty and is skipped too.
    if (const auto v = row.find("verdict"); v != row.end())
      verdict = v->is_string() ? v->get<std::string>() : common::dumps(*v);
    verdict = common::lower(common::strip(verdict));
    // When a number occurs twice, the later accepted verdict replaces the earlier one.
    if (verdict == "novel" || verdict == "inferable") out[*number] = verdict;
  }
  return out;
}

std::vector<CandidateFact> chunk_infer_filter(core::Connection& conn, std::string_view project_id,
                                              const std::vector<CandidateFact>& candidates, const InferArgs& args) {
  const LocalRuntimeConfig loaded = args.config ? LocalRuntimeConfig{} : LocalRuntimeConfig::load();
  const LocalRuntimeConfig& cfg = args.config ? *args.config : loaded;
  if (candidates.empty()) return candidates;

  std::vector<bridges::Json> features;
  for (const auto& c : candidates) {
    // -1.0 means no similarity is known: no match was found, or embedding or matching threw. One
    // candidate's failure does not stop the others.
    double similarity = -1.0;
    try {
      const auto vec = args.embed_fn(c.text);
      const auto best = _top_matches(conn, project_id, vec, 1);
      if (!best.empty()) similarity = best.front().similarity;
    } catch (const std::exception&) {
      similarity = -1.0;
    }
    bridges::Json f = bridges::Json::object();
    f["importance"] = c.importance;
    f["exact_record"] = c.type == "exact_record";
    f["max_similarity"] = similarity;
    // One record per candidate in input order, so the indices chosen from `features` can be used
    // on `candidates`.
    features.push_back(std::move(f));
  }
  const bool tautology =
      candidates.size() == 1 && common::strip(candidates.front().text) == common::strip(args.chunk_text);
  const auto eligible = bridges::select_inferability_indices(features, cfg.infer_check_on, tautology, args.decision);
  if (eligible.empty()) return candidates;

  std::string invariant = ledger::get_invariant_memory(conn, project_id);
  if (invariant.empty()) invariant = "(none)";
  std::string numbered;
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    if (i) numbered += "\n";
    // With eligible = {1, 3}, candidate 1 is shown as "1." and candidate 3 as "2.".
    numbered += std::to_string(i + 1) + ". " + candidates[eligible[i]].text;
  }
  const std::string prompt = common::replace_all(
      common::replace_all(common::replace_all(_LOCAL_INFER_PROMPT, "{invariant}", invariant), "{chunk}",
                          args.chunk_text),
      "{candidates}", numbered);

  std::map<std::int64_t, std::string> verdicts;
  // A reply that is not JSON does not reach the catch: it parses to an empty map, which drops
  // nothing.
  try {
    verdicts = _parse_infer_verdicts(args.judge_fn(prompt));
  } catch (const std::exception& e) {
    common::named_logger(GATE_LOGGER)->warn("inferability probe failed ({}); retaining all candidates", e.what());
    return candidates;
  }
  std::set<std::size_t> drop;
  for (const auto& [n, verdict] : verdicts) {
    // The judge may answer with any number, so the range is checked before indexing. With eligible
    // = {1, 3}, number 2 reads eligible[1] and drops candidate 3.
    if (verdict == "inferable" && n >= 1 && n <= static_cast<std::int64_t>(eligible.size()))
      drop.insert(eligible[static_cast<std::size_t>(n - 1)]);
  }
  std::vector<CandidateFact> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!drop.count(i)) kept.push_back(candidates[i]);
  }
  // The set is ordered, so audit rows follow input order. `max_sim` is a fixed 0.0, not the
  // similarity used as a feature.
  for (std::size_t i : drop) {
    ledger::record_gate_event(conn, project_id,
                              {.candidate_text = candidates[i].text,
                               .decision = std::string(SKIPPED_INFERABLE),
                               .matched_fact_id = std::nullopt,
                               .max_sim = 0.0,
                               .sketch_sim = std::nullopt,
                               .llm_used = true});
  }
  return kept;
}

}  // namespace engine::memory::gate
