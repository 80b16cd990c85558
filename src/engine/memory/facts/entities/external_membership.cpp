/*
 * Stores category edges taken from outside lexicons and reads them back by category or by category
 * and member. Writing and both lookups pass their text through the same normaliser, so spelling
 * variants in case or spacing meet on one key. Registration can also feed the semantic type table
 * that the counting code consults.
 */
#include "engine/memory/facts/entities/external_membership.hpp"

#include <set>

#include "common/pytext.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/entities/ontology_counting.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::memory::entities::external_membership {

// Null becomes empty text, so a lookup without a category runs as a search for "", which
// registration refuses to store.
std::string _norm(std::optional<std::string_view> text) { return fact_ledger::_norm_ws(text.value_or("")); }

void register_external_membership(core::Connection& conn, std::optional<std::string_view> lexicon_id,
                                  std::optional<std::string_view> version, std::optional<std::string_view> source_ref,
                                  std::optional<std::string_view> category, std::optional<std::string_view> member,
                                  std::optional<std::string_view> semantic_type) {
  const std::string lexicon(common::strip(lexicon_id.value_or("")));
  const std::string ver(common::strip(version.value_or("")));
  const std::string ref(common::strip(source_ref.value_or("")));
  if (lexicon.empty() || ver.empty() || ref.empty() || common::strip(category.value_or("")).empty() ||
      common::strip(member.value_or("")).empty())
    throw ValueError("lexicon_id, version, source_ref, category, and member are required");
  // An empty type counts as none here: it is neither checked nor recorded for the member.
  const bool typed = semantic_type && !semantic_type->empty();
  if (typed && !entities::SEMANTIC_LEAF_TYPES().count(std::string(*semantic_type)))
    throw ValueError("semantic type is outside the lattice: " + common::py_repr(*semantic_type));
  const std::string cat = _norm(category), mem = _norm(member);
  // The version is part of the conflict key, so a newer version adds an edge beside the old one
  // instead of replacing it.
  conn.execute(
      "INSERT INTO fl_external_memberships(lexicon_id,version,source_ref,category,member,semantic_type) VALUES "
      "(?,?,?,?,?,?) ON CONFLICT(lexicon_id,version,category,member) DO UPDATE SET "
      "source_ref=excluded.source_ref,semantic_type=excluded.semantic_type",
      {lexicon, ver, ref, cat, mem, semantic_type});
  // semantic_types ranks "external" level with "manual" and above "graph" and "ledger-shape", so
  // this row outweighs a type inferred from the ledger.
  if (typed)
    conn.execute(
        "INSERT OR IGNORE INTO fl_entity_semantic_types(project_id,entity,semantic_type,source,confidence) VALUES "
        "('default',?,?,'external',1.0)",
        {mem, *semantic_type});
  ledger::commit_write(conn);
}

std::vector<std::string> resolve_external_members(core::Connection& conn,
                                                  std::optional<std::string_view> category) {
  // The set merges a member listed by several lexicons or versions and supplies the order, which
  // is why the query has no ORDER BY.
  std::set<std::string> members;
  for (const auto& row : conn.query("SELECT member FROM fl_external_memberships WHERE category=?", {_norm(category)}))
    members.insert(row[0].as_text());
  return std::vector<std::string>(members.begin(), members.end());
}

std::vector<MembershipEvidence> membership_evidence(core::Connection& conn,
                                                    std::optional<std::string_view> category,
                                                    std::optional<std::string_view> member) {
  std::vector<MembershipEvidence> out;
  // One row per edge, with no merging: a member listed under two versions of a lexicon yields two
  // entries.
  for (const auto& row : conn.query("SELECT lexicon_id,version,source_ref FROM fl_external_memberships WHERE "
                                    "category=? AND member=? ORDER BY lexicon_id,version",
                                    {_norm(category), _norm(member)}))
    out.push_back({row[0].as_text(), row[1].as_text(), row[2].as_text()});
  return out;
}

}  // namespace engine::memory::entities::external_membership
