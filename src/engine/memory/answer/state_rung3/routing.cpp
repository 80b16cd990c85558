/*
 * Answers a question about remembered state from one indexed key, or returns a reason why it was
 * not routed. The question is cleaned to valid UTF-8, the membership gate runs if the scope asks
 * for it, and the scope's keys are listed. Each key is then tested for whole phrases in the
 * question, while the cue patterns look at the full question text. A planner sees only the match
 * flags, the cues and a completeness flag, and returns a position in the key list. That position
 * and the mode are checked before the state read, whose result is sealed in a witness.
 */
#include "engine/memory/answer/state_rung3/routing.hpp"

#include "common/pytext.hpp"
#include "engine/memory/base/query_router/query_class.hpp"
#include "engine/memory/base/state_index/reads.hpp"
#include "engine/memory/base/state_index/scope_gate.hpp"
#include "engine/memory/base/state_index/stored_values.hpp"

namespace engine::memory::state_rung3 {

namespace {

// The display texts of a key come from its newest event, found through the
// unique (key, event_version) index: the highest version is the highest
// event id of an append-only, per-key chain.
constexpr std::string_view kCatalogSelect =
    "SELECT c.namespace,c.entity_key,c.predicate_key,"
    "(SELECT e.entity FROM memory_state_events e WHERE e.tenant_id=c.tenant_id AND e.project_id=c.project_id "
    "AND e.subject_principal_id=c.subject_principal_id AND e.channel_id=c.channel_id AND e.namespace=c.namespace "
    "AND e.entity_key=c.entity_key AND e.predicate_key=c.predicate_key ORDER BY e.event_version DESC LIMIT 1) "
    "AS entity,"
    "(SELECT e.predicate FROM memory_state_events e WHERE e.tenant_id=c.tenant_id AND e.project_id=c.project_id "
    "AND e.subject_principal_id=c.subject_principal_id AND e.channel_id=c.channel_id AND e.namespace=c.namespace "
    "AND e.entity_key=c.entity_key AND e.predicate_key=c.predicate_key ORDER BY e.event_version DESC LIMIT 1) "
    "AS predicate FROM memory_current_state c WHERE ";

// `routed` keeps its default of false, and mode, witness and category stay empty, so the reason is
// all the caller gets.
StateQueryRoute unrouted(std::string reason) {
  StateQueryRoute out;
  out.reason = std::move(reason);
  return out;
}

// The code point that ends right before byte `at` of UTF-8 text.
char32_t cp_before(std::string_view text, std::size_t at) {
  // Needs `at` > 0, since `at - 1` would wrap at zero. Continuation bytes (binary 10xxxxxx) are
  // stepped over back to the lead byte: for "é" (C3 A9) and `at` 2, `start` goes from 1 to 0.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t len = 0;
  return common::decode_at(text, start, len);
}

// `phrase` inside `text` (both phrase forms) with no word character on
// either side: a literal search plus a boundary check at each occurrence.
bool bounded_occurrence(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  // The search resumes one byte further on, so a rejected hit does not hide a later or overlapping
  // one. "color" in "colors color" hits at 0, where "s" follows and rejects it, then at 7, where
  // it ends the text and counts.
  for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    const std::size_t end = at + phrase.size();
    if (at > 0 && _is_word(cp_before(text, at))) continue;
    std::size_t len = 0;
    if (end < text.size() && _is_word(common::decode_at(text, end, len))) continue;
    return true;
  }
  return false;
}

// Reads the chosen key in the given mode and seals the result. `instant` must be set when the mode
// is "as_of", because it is dereferenced there; the caller makes sure of this. Reason and category
// are left for the caller to fill in.
StateQueryRoute read_and_seal(core::Connection& conn, const StateRouteScope& scope, const CatalogEntry& key,
                              const std::string& mode, const std::optional<std::string>& instant) {
  state_index::StateQuery query;
  query.tenant_id = scope.tenant_id;
  query.project_id = scope.project_id;
  query.subject_principal_id = scope.subject_principal_id;
  query.channel_id = scope.channel_id;
  query.actor_principal_id = scope.actor_principal_id;
  query.namespace_ = key.namespace_;
  query.entity = key.entity;
  query.predicate = key.predicate;
  query.enforce_membership = scope.enforce_membership;
  const WitnessScope witness_scope{scope.tenant_id, scope.project_id, scope.subject_principal_id, scope.channel_id};

  StateQueryRoute out;
  out.routed = true;
  out.mode = mode;
  if (mode == "history") {
    // A history read yields rows and no resolution, hence the null pointer; the two point reads
    // below pass a resolution and no rows.
    out.witness = _make_witness(mode, key, witness_scope, nullptr, state_index::state_history(conn, query));
  } else if (mode == "as_of") {
    const auto resolution = state_index::state_as_of(conn, query, *instant);
    out.witness = _make_witness(mode, key, witness_scope, &resolution, {}, instant);
  } else {
    const auto resolution = state_index::current_state(conn, query);
    out.witness = _make_witness(mode, key, witness_scope, &resolution);
  }
  return out;
}

}  // namespace

// Absent optionals are written as null, so an unrouted result has the same five keys as a routed
// one.
Json StateQueryRoute::to_json() const {
  return Json{{"routed", routed},
              {"reason", reason},
              {"mode", mode ? Json(*mode) : Json(nullptr)},
              {"witness", witness ? witness->to_json() : Json(nullptr)},
              {"category", category ? Json(*category) : Json(nullptr)}};
}

std::vector<CatalogEntry> _catalog(core::Connection& conn, std::string_view tenant_id,
                                   std::string_view project_id, std::string_view subject_principal_id,
                                   std::string_view channel_id, const std::optional<std::string>& namespace_) {
  // The order of the values must follow the placeholders in the SQL below, with the optional
  // namespace last. Tenant, project and subject throw when blank, while the channel is only
  // trimmed and may be empty.
  std::vector<core::Value> params{_required(tenant_id, "tenant_id"), _required(project_id, "project_id"),
                                       _required(subject_principal_id, "subject_principal_id"),
                                       std::string(common::strip(channel_id))};
  std::string sql(kCatalogSelect);
  sql += "tenant_id=? AND project_id=? AND subject_principal_id=? AND channel_id=?";
  if (namespace_) {
    sql += " AND namespace=?";
    params.emplace_back(_required(*namespace_, "namespace"));
  }
  // A fixed order: it decides which keys fall beyond those sent to the
  // decision service and which opaque id each key gets.
  sql += " ORDER BY c.namespace, c.entity_key, c.predicate_key";
  std::vector<CatalogEntry> out;
  for (const auto& row : conn.query(sql, params)) {
    using state_index::stored_text;
    // The columns are selected as namespace, entity key, predicate key, entity, predicate, but the
    // entry wants each display text before its key, hence the index order 0, 3, 1, 4, 2.
    out.push_back(CatalogEntry{stored_text(row[0]), stored_text(row[3]), stored_text(row[1]), stored_text(row[4]),
                               stored_text(row[2])});
  }
  return out;
}

// Keeps cue words from counting as part of a key: "What is my current favorite color as of
// 2024-05-01?" keeps only "What is my favorite color?" apart from spacing. The blank put in place
// of a match stops the words around it from running together.
std::string _key_bearing_text(std::string_view question) {
  std::string text(question);
  for (const common::Regex* grammar : {&_AS_OF(), &_CURRENT(), &_HISTORY(), &_AGGREGATION(), &_CHRONOLOGICAL()}) {
    text = grammar->replace_literal(text, " ");
  }
  return text;
}

// Both sides go through the same phrase form, so "favorite_color" is found in "My favoriteColor?":
// they become "favorite color" and "my favorite color".
bool _phrase_present(std::string_view question, std::string_view phrase) {
  return bounded_occurrence(_key_phrase(question), _key_phrase(phrase));
}

bool _phrase_form_present(std::string_view text_phrase, std::string_view phrase) {
  return bounded_occurrence(text_phrase, phrase);
}

StateQueryRoute route_indexed_state_query(core::Connection& conn, std::string_view question,
                                          const StateRouteScope& scope, const bridges::DecisionArgs& decision) {
  // The lambda holds `decision` by reference, which is sound because the planner is called before
  // this function returns.
  return route_indexed_state_query(
      conn, question, scope,
      [&decision](std::span<const bridges::StateKeyMatch> matches, const bridges::StateRouteCues& cues,
                  bool complete) { return bridges::plan_state_route(matches, cues, complete, decision); });
}

StateQueryRoute route_indexed_state_query(core::Connection& conn, std::string_view question,
                                          const StateRouteScope& scope, const StateRoutePlanner& planner) {
  // The patterns need valid UTF-8: a broken sequence reads as U+FFFD.
  const std::string text = common::decode_utf8_replace(question);
  // Refused ahead of the gate and the catalogue, so this answer involves no database access.
  if (scope.assume_current_when_unmarked.value_or(false)) return unrouted("client_temporal_override_not_supported");
  if (scope.enforce_membership) {
    state_index::authorize_state_scope(
        conn, scope.tenant_id, scope.project_id, scope.subject_principal_id, scope.channel_id,
        scope.actor_principal_id ? std::optional<std::string_view>(*scope.actor_principal_id) : std::nullopt, false);
  }
  // The gate above has to come first: a refused caller must not cause the scope's keys to be read.
  const std::vector<CatalogEntry> catalog = _catalog(conn, scope.tenant_id, scope.project_id,
                                                     scope.subject_principal_id, scope.channel_id, scope.namespace_);
  const auto as_of = _AS_OF().search(text);
  const bool history = query_router::whole_history_reason(text).has_value() || _HISTORY().contains(text);

  // Computed once outside the loop, as the same question text is tested against every key.
  const std::string key_text = _key_phrase(_key_bearing_text(text));
  std::vector<bridges::StateKeyMatch> matches;
  matches.reserve(catalog.size());
  // Exactly one pair per entry, in catalogue order. The planner's selected index is used on
  // `catalog` later, so skipping or reordering an entry here would make it point to another key.
  for (const auto& entry : catalog) {
    matches.emplace_back(bounded_occurrence(key_text, _key_phrase(entry.entity)),
                         bounded_occurrence(key_text, _key_phrase(entry.predicate)));
  }
  bridges::StateRouteCues cues;
  // The cues are read from the full text and not from `key_text`, from which the cue words have
  // already been taken out.
  cues.supported_interrogative = _QUESTION().contains(text);
  cues.cue_current = _CURRENT().contains(text);
  cues.cue_as_of = as_of.has_value();
  cues.cue_history = history;
  cues.cue_aggregation = _AGGREGATION().contains(text);
  cues.as_of_value_available = as_of && !as_of->str(1).empty();
  // A larger catalogue is not cut here: with 257 keys the planner still gets 257 pairs, but the
  // flag is false.
  const bridges::StateRoutePolicy policy = planner(matches, cues, catalog.size() <= MAX_ROUTE_CATALOG);

  // A policy that claims to be routed but selects no key also ends here, with the policy's own
  // reason code.
  if (!policy.routed || !policy.selected_index) return unrouted(policy.reason_code);
  // The planner can be supplied by the caller, so its index is checked before use; an index equal
  // to the size is already outside.
  if (*policy.selected_index >= catalog.size()) return unrouted("private_state_route_invalid_selection");
  const CatalogEntry& key = catalog[*policy.selected_index];
  // A routed decision names its mode, and "as_of" only for a question that
  // carries an instant; anything else is refused before any read.
  if (!policy.mode || (*policy.mode == "as_of" && !cues.as_of_value_available)) {
    return unrouted("private_state_route_invalid_mode");
  }
  std::optional<std::string> instant;
  // The pattern accepts a blank or "T" between date and time, and the read is given the "T" form:
  // "2024-05-01 10:30" becomes "2024-05-01T10:30". A bare date passes unchanged.
  if (*policy.mode == "as_of") instant = common::replace_all(as_of->str(1), " ", "T");
  StateQueryRoute out = read_and_seal(conn, scope, key, *policy.mode, instant);
  out.reason = policy.reason_code;
  out.category = policy.category;
  return out;
}

StateQueryRoute retrieve_category_aware_state(core::Connection& conn, std::string_view question,
                                              const StateRouteScope& scope, const bridges::DecisionArgs& decision) {
  return route_indexed_state_query(conn, question, scope, decision);
}

}  // namespace engine::memory::state_rung3
