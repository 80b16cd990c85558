// Sharper supersession keys for the write gate, so that paraphrased prose
// supersedes as reliably as templated text: relation phrases map to a small
// vocabulary of relation types, and subject surfaces map to per-project
// canonical entities ("c12") through an alias table and embedding
// similarity. This module owns `canonical_entities` and `entity_aliases`;
// rows are only added (an alias's `uses` grows).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::consolidation {

/// The relation type of the normalised phrase ("has_value", "located_in",
/// "has_version", "has_endpoint"), or the normalised phrase itself. Whole
/// phrases only.
std::string type_relation(std::string_view relation);

/// "c" + the canonical entity id of `subject` in the project. An alias hit
/// counts a use and embeds nothing; a miss embeds the raw subject, joins the
/// most similar stored entity at similarity >= `tau` (ties: lowest id) or
/// mints one, and records the alias. Every call that returns has committed
/// (deferred inside a ledger batch). When another writer recorded the same
/// surface first, its canonical id is the answer, so both writers key their
/// assertions alike. Errors reach the caller.
std::string canonicalize_entity(core::Connection& conn, std::string_view project_id, std::string_view subject,
                                const llm::EmbedFn& embed_fn, double tau = 0.85);

/// True when the new assertion really supersedes the stored one: cosine at
/// least `tau`, or anything unreadable.
bool is_real_contradiction(std::string_view active_embedding_blob, std::span<const double> new_vec,
                           double tau = 0.45);

}  // namespace engine::memory::consolidation
