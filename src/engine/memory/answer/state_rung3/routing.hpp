// Model-free question routing: a natural-language question about
// remembered state is answered from exactly one indexed state key, or not
// at all. For the caller's authenticated scope the router lists the keys the
// projection holds (the catalogue, in namespace, entity key, predicate key
// order), marks for each whether its entity and predicate occur as whole
// phrases in the question once the route grammar is taken out, reads six
// cues from the question, and asks the decision service (through the state
// route bridge, which sees only flags and opaque ids) for one key and a
// read mode. The selected key is read through the state reads and answered
// with a sealed witness.
//
// The scope always comes from the caller, never from the question. Nothing
// is written and no transaction is opened; the catalogue and the read are
// separate statements with the decision between them. Runs on the caller's
// thread and blocks while the decision is asked; the connection must not
// serve another thread meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/private_state_policy.hpp"
#include "engine/memory/answer/state_rung3/witness.hpp"

namespace engine::memory::state_rung3 {

/// Largest catalogue reported to the decision service as complete.
inline constexpr std::size_t MAX_ROUTE_CATALOG = 256;

/// The identity scope of a question, from the caller's authenticated
/// context.
struct StateRouteScope {
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string channel_id;
  std::optional<std::string> actor_principal_id;  ///< none: the subject
  std::optional<std::string> namespace_;          ///< none: every namespace
  bool enforce_membership = true;
  /// Exists only to be refused: a true value answers
  /// "client_temporal_override_not_supported".
  std::optional<bool> assume_current_when_unmarked;
};

/// The outcome of one question; unrouted results carry no witness.
struct StateQueryRoute {
  bool routed = false;
  std::string reason;
  std::optional<std::string> mode;
  std::optional<AuthoritativeStateWitness> witness;
  std::optional<std::string> category;

  /// {routed, reason, mode, witness, category}; the witness as its to_json.
  Json to_json() const;
};

/// How a route is decided: the match pairs, the cues and the completeness
/// flag in, the route policy out. The default asks the state route bridge.
using StateRoutePlanner = std::function<bridges::StateRoutePolicy(
    std::span<const bridges::StateKeyMatch> matches, const bridges::StateRouteCues& cues, bool complete_catalog)>;

/// Routes `question` (absent counts as empty) within `scope`. Unrouted
/// reasons: "client_temporal_override_not_supported" (nothing asked, no
/// gate), the decision's own reason code ("decision_service_unavailable"
/// when the bridge fell back), "private_state_route_invalid_selection" (an
/// index outside the catalogue), "private_state_route_invalid_mode" (a
/// routed decision without a mode, or "as_of" for a question without an
/// as-of date). Errors: the gate's StateIdentityError (before the catalogue
/// is read) and the reads'; Rung3StateError "<name> is required" for a
/// blank tenant, project, subject or given namespace; the time error of an
/// unreadable as-of instant.
StateQueryRoute route_indexed_state_query(core::Connection& conn, std::string_view question,
                                          const StateRouteScope& scope, const bridges::DecisionArgs& decision = {});
StateQueryRoute route_indexed_state_query(core::Connection& conn, std::string_view question,
                                          const StateRouteScope& scope, const StateRoutePlanner& planner);

/// Canonical state for a question: the router's answer, unchanged.
StateQueryRoute retrieve_category_aware_state(core::Connection& conn, std::string_view question,
                                              const StateRouteScope& scope,
                                              const bridges::DecisionArgs& decision = {});

/// The scope's projected keys (every resolution), display texts from each
/// key's newest event, ordered by namespace, entity key, predicate key.
/// Scope values are trimmed; Rung3StateError "<name> is required" for a
/// blank tenant, project, subject or given namespace.
std::vector<CatalogEntry> _catalog(core::Connection& conn, std::string_view tenant_id,
                                   std::string_view project_id, std::string_view subject_principal_id,
                                   std::string_view channel_id, const std::optional<std::string>& namespace_);

/// The question without its route grammar (as-of, current, history and
/// aggregation cues, then ordering phrases), each match replaced by a blank.
std::string _key_bearing_text(std::string_view question);

/// Whether the phrase form of `phrase` (non-empty) occurs in the phrase form
/// of `question` with no word character right before or after it.
bool _phrase_present(std::string_view question, std::string_view phrase);

/// `_phrase_present` over texts already in phrase form (`_key_phrase`), for
/// callers that test one phrase against many.
bool _phrase_form_present(std::string_view text_phrase, std::string_view phrase);

}  // namespace engine::memory::state_rung3
