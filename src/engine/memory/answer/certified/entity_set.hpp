// Which stored entity names a plan's entity phrase stands for. The phrase
// ("doctor's appointments", "the kit I bought with the walnut stain") is
// compared with every distinct entity of the project's active facts through
// content-free features (alias-resolved normal form, attribute words after
// a relative clause, external category membership, optional embedding
// similarity, the pronoun test); the entity policy selects the members and
// the selection maps back to the local names. `_typed_refine` does the same
// within one event type, matching the phrase's qualifier words against each
// typed entity's name and quotes.
//
// Names, quotes and embeddings stay on the machine. Reads only, on the
// caller's thread and connection; the one policy request is synchronous.
// The only state a call leaves is what it sets (always to true) in the
// caller's `meta` map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/answer/certified/coverage_check.hpp"

namespace engine::memory::certified {

/// Side channel: keys "attribute_added", "attribute_ambiguous",
/// "external_membership", "fuzzy"; only ever set to true.
using ResolveMeta = std::map<std::string, bool>;

/// The 23 stop words of the entity phrase.
bool is_stop_word(std::string_view token);

/// The token with every trailing "s" removed.
std::string stripped_token(std::string_view token);

struct EntitySetOptions {
  std::optional<std::string> event_type;
  ResolveMeta* meta = nullptr;
  bool attribute_anchors = false;
  std::optional<std::string> project_id = "default";
  bridges::DecisionClient* engine_client = nullptr;
  bool external_authority_certified = false;
};

/// The policy's selected names (normal forms of stored entities), sorted
/// ascending; empty when it selects none or cannot be reached. Raises
/// TenantScopeError before any query; database errors and errors of the
/// external memberships propagate; embedding failures are contained (every
/// similarity -1.0).
std::vector<std::string> resolve_entity_set(core::Connection& conn, std::string_view query_entity,
                                            const EmbedFn& embed_fn, const EntitySetOptions& options = {});

struct TypedRefineOptions {
  ResolveMeta* meta = nullptr;
  std::optional<std::string> project_id = "default";
  bridges::DecisionClient* engine_client = nullptr;
};

/// The policy's selection among the entities of `etype`, in the policy's
/// order; empty without a remote call when the type has no active facts in
/// the project.
std::vector<std::string> _typed_refine(core::Connection& conn, std::string_view etype, std::string_view ent,
                                       const EmbedFn& embed_fn, const TypedRefineOptions& options = {});

}  // namespace engine::memory::certified
