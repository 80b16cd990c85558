/*
 * Writes and changes fact rows, keeping each fact's text, hash and references in step. Creation
 * and supersession share one insert that checks its input and does not commit, so that
 * supersession can join it with the retirement of the old row under one savepoint. The writers
 * finish through commit_write, which defers to a batch if one holds the connection; demotion can
 * skip that step.
 */
#include "engine/memory/base/ledger/facts.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/readings/symbols.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/clock.hpp"
#include "engine/memory/base/ledger/errors.hpp"
#include "engine/memory/base/ledger/text.hpp"

namespace engine::memory::ledger {

using core::Blob;
using core::Value;

namespace {

Value blob_or_null(const std::optional<std::string>& bytes) {
  return bytes ? Value(Blob{*bytes}) : Value();
}

std::string not_found(std::int64_t fact_id) { return "fact " + std::to_string(fact_id) + " not found"; }

// Validates and inserts without committing; the committing writers decide
// when the row becomes visible.
std::int64_t insert_fact(core::Connection& conn, std::string_view project_id, const NewFact& fact) {
  // The checks come before the INSERT and in a fixed order: type, importance, status, provenance.
  // With several bad values the caller sees the error of the first.
  if (!is_one_of(FACT_TYPES, fact.type)) throw ValueError("unknown fact type " + common::py_repr(fact.type));
  const std::int64_t importance = fact.importance.checked();
  check_status(fact.status);
  const std::string provenance = _require_provenance(fact.source_episode_ids, "source_episode_ids");

  std::optional<std::vector<std::string>> symbols = fact.referenced_symbols;
  std::optional<std::vector<std::string>> files = fact.referenced_files;
  // One given list is enough to turn extraction off. With `referenced_files` set to an empty list
  // and `referenced_symbols` absent, the text is not scanned and both columns are stored as NULL.
  if (!symbols && !files) {
    auto found = readings::extract_symbols(fact.text);
    symbols = std::move(found.first);
    files = std::move(found.second);
  }
  // One reading serves `created_at`, `recorded_at` and the fallback for `valid_from`, so a fact
  // without a readable start time gets three equal stamps.
  const std::string now = _now();
  const std::string valid_from = ledger_time(fact.valid_from).value_or(now);
  auto cur = conn.execute(
      "INSERT INTO facts (project_id, type, text, text_hash, embedding, importance, uses, last_accessed, "
      "created_at, valid_from, valid_to, recorded_at, superseded_by, source_episode_ids, referenced_symbols, "
      "referenced_files, dirty, status) VALUES (?, ?, ?, ?, ?, ?, 0, NULL, ?, ?, NULL, ?, NULL, ?, ?, ?, 0, ?)",
      {Value(project_id), Value(fact.type), Value(fact.text), Value(text_hash(fact.text)),
       blob_or_null(fact.embedding), Value(importance), Value(now), Value(valid_from), Value(now),
       Value(provenance), Value(name_list_json(symbols)), Value(name_list_json(files)), Value(fact.status)});
  return cur.lastrowid();
}

}  // namespace

std::int64_t create_fact(core::Connection& conn, std::string_view project_id, const NewFact& fact) {
  const std::int64_t id = insert_fact(conn, project_id, fact);
  commit_write(conn);
  return id;
}

std::optional<std::int64_t> find_exact_duplicate(core::Connection& conn, std::string_view project_id,
                                                 std::string_view text) {
  // Only active rows match, so a text that was superseded or demoted can be created again. With
  // matching ids 4 and 9, the answer is 4.
  auto id = conn.scalar(
      "SELECT id FROM facts WHERE project_id = ? AND status = 'active' AND text_hash = ? ORDER BY id LIMIT 1",
      {Value(project_id), Value(text_hash(text))});
  if (!id) return std::nullopt;
  return id->as_int();
}

void reinforce_fact(core::Connection& conn, std::int64_t fact_id) {
  // The increment is done in SQL, not on a value read earlier, so no use is lost between a read
  // and a write.
  conn.execute("UPDATE facts SET uses = uses + 1, last_accessed = ? WHERE id = ?", {Value(_now()), Value(fact_id)});
  commit_write(conn);
}

void merge_fact(core::Connection& conn, std::int64_t fact_id, const FactMerge& merge) {
  auto row = conn.query_one("SELECT type, source_episode_ids FROM facts WHERE id = ?", {Value(fact_id)});
  if (!row) throw ValueError(not_found(fact_id));
  // A NULL type reads as an empty string.
  const std::string type = (*row)[0].is_null() ? std::string() : (*row)[0].as_text();
  if (is_one_of(MERGE_EXEMPT_TYPES, type)) {
    throw ExactRecordProtected("fact " + std::to_string(fact_id) + " is type " + common::py_repr(type) +
                               "; HC-4 forbids lossy merge");
  }
  // Stored ids keep their order, added ids follow; each id appears once.
  nlohmann::json merged = nlohmann::json::array();
  const auto stored = (*row)[1].opt_text();
  if (stored && !stored->empty()) {
    // Stored ids are deduplicated as well: stored [3, 1, 3] with added 1 and 5 gives [3, 1, 5].
    for (const auto& id : common::parse_json_sorted(*stored)) {
      if (std::find(merged.begin(), merged.end(), id) == merged.end()) merged.push_back(id);
    }
  }
  for (std::int64_t id : merge.add_episode_ids) {
    if (std::find(merged.begin(), merged.end(), nlohmann::json(id)) == merged.end()) merged.push_back(id);
  }
  // References are replaced, not widened like the provenance: a symbol that the new text no longer
  // mentions drops out of the row.
  auto [symbols, files] = readings::extract_symbols(merge.new_text);
  conn.execute(
      "UPDATE facts SET text = ?, text_hash = ?, embedding = ?, source_episode_ids = ?, referenced_symbols = ?, "
      "referenced_files = ?, recorded_at = ? WHERE id = ?",
      {Value(merge.new_text), Value(text_hash(merge.new_text)), blob_or_null(merge.new_embedding),
       Value(common::dumps(merged, common::json_style::standard)), Value(name_list_json(symbols)),
       Value(name_list_json(files)), Value(_now()), Value(fact_id)});
  commit_write(conn);
}

std::int64_t supersede_fact(core::Connection& conn, std::int64_t old_fact_id,
                            const FactReplacement& replacement) {
  // This reading becomes the new fact's `valid_from` and the old one's `valid_to`, so the two
  // intervals meet without gap or overlap. The insert reads the clock again for `created_at` and
  // `recorded_at`, which may therefore be later.
  const std::string now = _now();
  // Looked up before the savepoint opens, so an unknown id throws with nothing to undo. The
  // replacement inherits this project.
  const std::string project_id = _project_of(conn, old_fact_id);
  // One unit: the new row and the retirement become visible together or not
  // at all, so a failure can never leave two active facts behind.
  Savepoint savepoint(conn);
  // create_fact would not do here: outside a batch its commit would end the savepoint and make the
  // new row durable before the old one is retired.
  const std::int64_t new_id = insert_fact(conn, project_id,
                                          NewFact{.type = replacement.type,
                                                  .text = replacement.text,
                                                  .embedding = replacement.embedding,
                                                  .importance = replacement.importance,
                                                  .source_episode_ids = replacement.source_episode_ids,
                                                  .valid_from = now});
  // Runs after the insert because `superseded_by` needs the new id.
  conn.execute("UPDATE facts SET status = 'superseded', valid_to = ?, superseded_by = ? WHERE id = ?",
               {Value(now), Value(new_id), Value(old_fact_id)});
  // Must precede the commit: a COMMIT drops open savepoints, and a RELEASE after it would find
  // none.
  savepoint.release();
  commit_write(conn);
  return new_id;
}

void demote_facts(core::Connection& conn, const std::vector<std::int64_t>& fact_ids, bool commit) {
  std::vector<core::Params> rows;
  rows.reserve(fact_ids.size());
  for (std::int64_t id : fact_ids) rows.push_back(core::Params{Value(id)});
  conn.executemany("UPDATE facts SET status = 'demoted' WHERE id = ?", rows);
  // With `commit` false the updates stay pending, and the caller has to commit them together with
  // its own writes.
  if (commit) commit_write(conn);
}

// Throws for an unknown id instead of returning an empty project, which lets supersede_fact use it
// as its existence check.
std::string _project_of(core::Connection& conn, std::int64_t fact_id) {
  auto project = conn.scalar("SELECT project_id FROM facts WHERE id = ?", {Value(fact_id)});
  if (!project) throw ValueError(not_found(fact_id));
  return project->as_text();
}

std::optional<core::Row> get_fact(core::Connection& conn, std::int64_t fact_id) {
  return conn.query_one("SELECT * FROM facts WHERE id = ?", {Value(fact_id)});
}

}  // namespace engine::memory::ledger
