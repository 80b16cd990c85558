// Category memberships from outside lexicons: "model kits" is a member of
// "hobby supplies" according to lexicon L, version V, source reference R.
// The system compiles in no domain vocabulary; every membership is a stored,
// versioned edge in `fl_external_memberships`, so it can be audited,
// upgraded or removed without touching an extraction rule. Several lexicons
// and versions may list one member in one category, each as its own edge.
//
// Categories and members are stored and compared in this module's normal
// form (trimmed, lower-cased, blanks collapsed), the form in which ledger
// entity names are compared. Runs on the caller's connection and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::entities::external_membership {

/// Trimmed, lower-cased (Unicode), white-space runs collapsed to one blank.
std::string _norm(std::optional<std::string_view> text);

/// Where one edge comes from.
struct MembershipEvidence {
  std::string lexicon_id;
  std::string version;
  std::string source_ref;
  bool operator==(const MembershipEvidence&) const = default;
};

/// Upserts one edge (ids trimmed, category and member normalised; an edge
/// registered again takes the new source reference and type, null included)
/// and, when a type is given, records it for the member in project
/// "default" (source "external", 1.0; an existing row is kept). Commits.
/// Throws ValueError, before any write, when an id, the category or the
/// member is blank, or the type is not one of the seven leaf types (exact
/// text). A failing second statement leaves the first pending.
void register_external_membership(core::Connection& conn, std::optional<std::string_view> lexicon_id,
                                  std::optional<std::string_view> version, std::optional<std::string_view> source_ref,
                                  std::optional<std::string_view> category, std::optional<std::string_view> member,
                                  std::optional<std::string_view> semantic_type = std::nullopt);

/// The distinct members of the category (exact match after normalisation,
/// every lexicon and version), in code-point order; empty when unknown.
std::vector<std::string> resolve_external_members(core::Connection& conn, std::optional<std::string_view> category);

/// The edges listing the member in the category, by lexicon then version
/// (plain text order: "10" before "9").
std::vector<MembershipEvidence> membership_evidence(core::Connection& conn,
                                                    std::optional<std::string_view> category,
                                                    std::optional<std::string_view> member);

}  // namespace engine::memory::entities::external_membership
