/*
 * Answers whether an entity occurs in a project's sessions and whether its dates meet the asked
 * window, returning at the first test that fails. coverage_check normalises the name, follows one
 * alias, loads the project's entities and date ranges into a map, and looks the name up. Only a
 * miss goes on to the embedding bridge, and what that picks must again be a key of the map, since
 * the window tests read their dates from that entry. Nothing is cached: each call queries the
 * tables afresh.
 */
#include "engine/memory/answer/certified/coverage_check.hpp"

#include <cmath>
#include <map>

#include "common/pytext.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/policy/bridges/private_entity_policy.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace engine::memory::certified {

namespace {

using DateRange = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Keeps the date part, so "2023-05-31T09:00" and "2023-05-31" compare equal. Text order equals
// date order only while both sides are written year first with padded month and day.
std::string first10(const std::string& text) { return std::string(common::cp_head(text, 10)); }

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Normalised entity -> (first date, last date) over the project's sessions;
// a later row replaces an earlier one with the same normal form.
std::map<std::string, DateRange> coverage_map(core::Connection& conn, const std::string& pid) {
  std::map<std::string, DateRange> out;
  // From the project's sessions (a session's project column is never empty)
  // to their coverage, not through every project's coverage.
  const auto rows = conn.query(
      "SELECT c.entity, MIN(c.t_first), MAX(c.t_last) FROM fl_sessions s "
      "CROSS JOIN fl_topic_coverage c ON c.session_id=s.session_id "
      "WHERE c.entity != '' AND s.project_id=? GROUP BY c.entity ORDER BY c.entity",
      {pid});
  for (const auto& row : rows) {
    std::string key = _norm(row[0].opt_text());
    // The query drops only the exactly empty name; one made of blanks gets this far and normalises
    // to nothing.
    if (key.empty()) continue;
    out[std::move(key)] = DateRange{row[1].opt_text(), row[2].opt_text()};
  }
  return out;
}

// The covered key the policy bridges `e` to, or none. Any error inside is
// swallowed: the bridge fails closed.
std::optional<std::string> bridge(const std::string& e, const std::map<std::string, DateRange>& map,
                                  const EmbedFn& embed_fn, bridges::DecisionClient* engine_client) {
  try {
    // One call for the entity plus one for each covered name: 200 names cost 201 embeddings, which
    // is why an exact hit is tried first.
    const std::vector<double> vq = embed_fn(e);
    std::vector<answer_evidence::LocalEntityCandidate> candidates;
    for (const auto& [name, range] : map)
      candidates.push_back(answer_evidence::candidate_features(
          name, {.query = e, .pronoun = _is_pronoun_entity(name), .semantic_similarity = _cos(vq, embed_fn(name))}));
    const auto decision = bridges::resolve_entity_candidates(
        "coverage_bridge", candidates, {.decision = {.engine_client = engine_client}});
    if (!decision.selected_values.empty()) return decision.selected_values.front();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::string _norm(std::optional<std::string_view> s) { return s ? fact_ledger::_norm_ws(*s) : std::string(); }

double _cos(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0.0;
  // Unequal lengths still give a number: {3,4} against {3} has dot product 9 and norms 5 and 3,
  // hence 0.6.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) dot += a[i] * b[i];
  const auto norm = [](const std::vector<double>& v) {
    double sum = 0.0;
    for (const double x : v) sum += x * x;
    const double n = std::sqrt(sum);
    // An empty or all-zero vector thus scores 0.0; dividing zero by zero would give NaN, which
    // fails every ordering test.
    return n == 0.0 ? 1.0 : n;
  };
  return dot / (norm(a) * norm(b));
}

bool _is_pronoun_entity(std::optional<std::string_view> name) { return readings::is_pronoun_entity(name); }

std::string resolve_alias(core::Connection& conn, const std::string& normalised, const std::string& pid) {
  const auto row = conn.query_one(
      "SELECT canonical FROM fl_entity_aliases WHERE alias=? AND COALESCE(project_id,'default')=? "
      "ORDER BY canonical LIMIT 1",
      {normalised, pid});
  // The canonical name is normalised because it is looked up among normalised keys. It is not
  // looked up as an alias in turn, so chains are not followed.
  return row ? _norm((*row)[0].opt_text()) : normalised;
}

CoverageVerdict coverage_check(core::Connection& conn, std::string_view entity,
                               const std::optional<std::string>& t0, const std::optional<std::string>& t1,
                               const EmbedFn& embed_fn, std::optional<std::string_view> project_id,
                               bridges::DecisionClient* engine_client) {
  const std::string pid = fact_ledger::require_project_id(project_id);
  const std::string e = resolve_alias(conn, _norm(entity), pid);
  const auto map = coverage_map(conn, pid);
  std::optional<std::string> target;
  std::string kind;
  if (map.count(e)) {
    target = e;
    kind = "exact";
  } else if (embed_fn && !map.empty()) {
    target = bridge(e, map, embed_fn, engine_client);
    kind = "bridged";
  }
  // The detail quotes the entity as the caller wrote it, while the entity field holds the
  // alias-resolved form that was looked up.
  if (!target) return {false, "uncovered_entity", e, "no session ever mentions " + common::py_repr(entity)};
  const auto found = map.find(*target);
  // A bridged name the policy made up is not a covered key: uncovered.
  if (found == map.end()) return {false, "uncovered_entity", e, "no session ever mentions " + common::py_repr(entity)};
  const auto& [first, last] = found->second;
  // With a last date of 2023-05-31, a window starting 2023-06-01 is uncovered and one starting
  // 2023-05-31 is not. A missing bound or stored date skips the test, so an unknown date never
  // yields a negative.
  if (non_empty(t0) && non_empty(last) && first10(*t0) > first10(*last))
    return {false, "uncovered_window", *target,
            common::py_repr(*target) + " discussed, but never after " + first10(*last)};
  // Passing both tests means only that the span from first to last date touches the window:
  // sessions on 1 and 31 May also cover 10 to 12 May.
  if (non_empty(t1) && non_empty(first) && first10(*t1) < first10(*first))
    return {false, "uncovered_window", *target,
            common::py_repr(*target) + " discussed, but never before " + first10(*first)};
  return {true, kind, *target, ""};
}

}  // namespace engine::memory::certified
