// Whether the fact ledger of a project has ever seen an entity, and whether
// an asked window overlaps the dates at which it was seen. The verdict lets
// the read path abstain with a provable negative ("no session ever mentions
// 'coffee'", "'coffee' discussed, but never after 2023-05-31") instead of
// running a plan over rows that cannot exist. An entity not stored under its
// own name may be bridged to a covered one through embeddings and the
// entity policy ("coverage_bridge").
//
// Also holds the small text routines the entity-set resolution shares:
// `_norm`, `_cos` and `_is_pronoun_entity`.
//
// Reads only, on the caller's thread and connection; keeps nothing between
// calls. The embedding function and the policy are called synchronously.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/plans/answer_evidence/entity_candidate.hpp"
#include "engine/memory/policy/bridges/frame.hpp"

namespace engine::memory::certified {

/// One text in, one vector out; empty means no embedding features.
using EmbedFn = answer_evidence::CandidateEmbedFn;

struct CoverageVerdict {
  /// True only for kinds "exact" and "bridged".
  bool covered = false;
  /// "exact", "bridged", "uncovered_entity" or "uncovered_window".
  std::string kind;
  /// The normalised entity the verdict speaks about.
  std::string entity;
  /// The provable negative of an uncovered verdict; empty when covered.
  std::string detail;
  bool operator==(const CoverageVerdict&) const = default;
};

/// Trimmed, fully lower-cased, every run of Unicode white space one blank;
/// none gives the empty text.
std::string _norm(std::optional<std::string_view> s);

/// Cosine similarity: the dot product over the shorter length, each norm over
/// its whole vector (a zero norm counts as 1.0); not clamped.
double _cos(const std::vector<double>& a, const std::vector<double>& b);

/// True for a name that is empty or made only of pronouns and
/// one-character tokens.
bool _is_pronoun_entity(std::optional<std::string_view> name);

/// The alias step shared with the entity-set resolution: the normal form of
/// the first canonical name stored for `normalised` in the project, else
/// `normalised` unchanged. Aliases come back in a fixed order (canonical
/// ascending).
std::string resolve_alias(core::Connection& conn, const std::string& normalised, const std::string& pid);

/// The verdict for `entity` in the window [t0, t1] (either bound absent or
/// empty: unbounded; only the first 10 characters are compared). Raises
/// TenantScopeError for a refused project before any query; database errors
/// propagate; every error inside the bridge is swallowed (uncovered).
CoverageVerdict coverage_check(core::Connection& conn, std::string_view entity,
                               const std::optional<std::string>& t0, const std::optional<std::string>& t1,
                               const EmbedFn& embed_fn, std::optional<std::string_view> project_id = "default",
                               bridges::DecisionClient* engine_client = nullptr);

}  // namespace engine::memory::certified
