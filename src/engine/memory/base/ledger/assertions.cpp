/*
 * Writes and looks up rows of the assertions table. Creation and replacement share one insert
 * routine, which checks the input, renders the text and leaves the commit to its callers.
 * Replacement retires the old row, inserts the new one and links the two inside a savepoint, in
 * that order, and commits once at the end. The rest are lookups by key, project or id, and the
 * confidence band that abstractions use as well.
 */
#include "engine/memory/base/ledger/assertions.hpp"

#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/clock.hpp"
#include "engine/memory/base/ledger/text.hpp"

namespace engine::memory::ledger {

using core::Value;

namespace {

// A given key part is not normalized again. Lookups compare these columns with plain `=`, so a
// part in another form than the one searched for makes a separate key.
std::string key_part(const std::optional<std::string>& given, std::string_view raw) {
  return given && !given->empty() ? *given : normalize_entity(raw);
}

// Absence is kept apart from emptiness: no object stays absent and is bound as NULL, which the
// column refuses, while an object of only whitespace becomes an empty string.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(common::strip(*text));
}

std::int64_t insert_assertion(core::Connection& conn, std::string_view project_id, const NewAssertion& a) {
  // The three checks run before any SQL, and their order decides which error the caller sees when
  // several inputs are bad.
  const std::int64_t importance = a.importance.checked();
  check_status(a.status);
  const std::string provenance = _require_provenance(a.source_episode_ids, "source_episode_ids");
  std::optional<std::string_view> object;
  if (a.object) object = *a.object;
  const std::string rendering = assertion_text(a.subject, a.relation, object);
  // One reading serves `created_at`, `recorded_at` and a missing `valid_from`, so such a row
  // starts on both time axes at the same second.
  const std::string now = _now();
  // The 17 values fill the question marks by position. `uses`, `last_accessed`, `valid_to`,
  // `superseded_by` and `dirty` are literals in the statement, so a new column has to be placed
  // consistently in the column list, the VALUES list and the bindings.
  auto cur = conn.execute(
      "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, "
      "text_hash, embedding, importance, uses, last_accessed, created_at, valid_from, valid_to, recorded_at, "
      "superseded_by, source_episode_ids, referenced_symbols, referenced_files, dirty, status) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, NULL, ?, ?, NULL, ?, NULL, ?, ?, ?, 0, ?)",
      {Value(project_id), Value(std::string(common::strip(a.subject))),
       Value(std::string(common::strip(a.relation))), Value(trimmed(a.object)),
       Value(key_part(a.subject_norm, a.subject)), Value(key_part(a.relation_norm, a.relation)), Value(rendering),
       Value(text_hash(rendering)), a.embedding ? Value(core::Blob{*a.embedding}) : Value(),
       Value(importance), Value(now), Value(ledger_time(a.valid_from).value_or(now)), Value(now),
       Value(provenance), Value(name_list_json(a.referenced_symbols)), Value(name_list_json(a.referenced_files)),
       Value(a.status)});
  return cur.lastrowid();
}

}  // namespace

std::int64_t create_assertion(core::Connection& conn, std::string_view project_id,
                              const NewAssertion& assertion) {
  const std::int64_t id = insert_assertion(conn, project_id, assertion);
  if (assertion.commit) commit_write(conn);
  return id;
}

void reinforce_assertion(core::Connection& conn, std::int64_t assertion_id) {
  // Adding in SQL instead of reading the count first keeps two connections from overwriting each
  // other's increment.
  conn.execute("UPDATE assertions SET uses = uses + 1, last_accessed = ? WHERE id = ?",
               {Value(_now()), Value(assertion_id)});
  commit_write(conn);
}

std::int64_t supersede_assertion(core::Connection& conn, std::int64_t old_assertion_id,
                                 const AssertionReplacement& r) {
  const std::string now = _now();
  // Resolved once here and used for both the old row's end and the new row's start. If the insert
  // fell back to its own clock reading one second later, no row of the key would be valid during
  // that second.
  const std::string effective = ledger_time(r.valid_from).value_or(now);
  // Runs before the first write, so an unknown id changes nothing; it also puts the replacement in
  // the old row's project without asking the caller for one.
  const std::string project_id = _project_of_assertion(conn, old_assertion_id);
  // The retire, the new row and the link become visible together or not at
  // all: a retired row without successor must never be committed.
  Savepoint savepoint(conn);
  // The old row leaves the unique index of active rows before the new
  // active row of the same key goes in.
  conn.execute("UPDATE assertions SET status = 'superseded', valid_to = ? WHERE id = ?",
               {Value(effective), Value(old_assertion_id)});
  // The key parts come from `r`, not from the old row, so the caller must supply the same subject
  // and relation for the new row to land under the old key. The status stays at its default,
  // "active".
  const std::int64_t new_id = insert_assertion(conn, project_id,
                                               NewAssertion{.subject = r.subject,
                                                            .relation = r.relation,
                                                            .object = r.object,
                                                            .embedding = r.embedding,
                                                            .importance = r.importance,
                                                            .source_episode_ids = r.source_episode_ids,
                                                            .valid_from = effective,
                                                            .referenced_symbols = r.referenced_symbols,
                                                            .referenced_files = r.referenced_files,
                                                            .commit = false,
                                                            .subject_norm = r.subject_norm,
                                                            .relation_norm = r.relation_norm});
  // The link has to wait for the new id. Belief reads use it to find when the old row stopped
  // being believed; without it that row would count as believed forever.
  conn.execute("UPDATE assertions SET superseded_by = ? WHERE id = ?", {Value(new_id), Value(old_assertion_id)});
  // An exception before this point leaves the savepoint unreleased, which is what undoes the
  // writes above; the commit may only follow the release.
  savepoint.release();
  commit_write(conn);
  return new_id;
}

std::optional<core::Row> find_active_assertion(core::Connection& conn, std::string_view project_id,
                                                    std::string_view subject_norm, std::string_view relation_norm) {
  // The unique index on active rows allows one match at most, so no ordering is needed.
  return conn.query_one(
      "SELECT * FROM assertions WHERE project_id = ? AND subject_norm = ? AND relation_norm = ? "
      "AND status = 'active' LIMIT 1",
      {Value(project_id), Value(subject_norm), Value(relation_norm)});
}

std::vector<ActiveAssertionKey> active_assertion_keys(core::Connection& conn, std::string_view project_id) {
  std::vector<ActiveAssertionKey> keys;
  for (const core::Row& row :
       conn.query("SELECT DISTINCT subject_norm, relation_norm, object FROM assertions "
                  "WHERE project_id = ? AND status = 'active'",
                  {Value(project_id)})) {
    // The indexes follow the column order of the SELECT above; change both together.
    keys.push_back({row[0].as_text(), row[1].as_text(), row[2].as_text()});
  }
  return keys;
}

std::optional<core::Row> get_assertion(core::Connection& conn, std::int64_t assertion_id) {
  return conn.query_one("SELECT * FROM assertions WHERE id = ?", {Value(assertion_id)});
}

std::string _project_of_assertion(core::Connection& conn, std::int64_t assertion_id) {
  auto project = conn.scalar("SELECT project_id FROM assertions WHERE id = ?", {Value(assertion_id)});
  if (!project) throw ValueError("assertion " + std::to_string(assertion_id) + " not found");
  return project->as_text();
}

std::string _confidence_for(std::int64_t evidence_count) {
  if (evidence_count < 3) return "low";
  // Counts below 3 have already returned, so this covers 3 to 7, and 8 is the first "high". A
  // count of zero gives "low".
  if (evidence_count <= 7) return "med";
  return "high";
}

}  // namespace engine::memory::ledger
