/*
 * Turns rows of facts, assertions and abstractions into one record type, Routable, so that callers
 * can treat the three kinds alike. Both loaders run one query per table through append_rows, which
 * hands each row to the converter for its kind. One loader takes what is active now, the other
 * what facts and assertions were valid at a given time. Results come out as facts, then
 * assertions, then abstractions, with no order set inside a kind.
 */
#include "tessary_orvo/memory/store/routable.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "tessary_orvo/memory/code_recall/embeddings.hpp"

namespace tessary_orvo::memory::store {

using quillmere::Connection;
using quillmere::Row;
using quillmere::Value;

namespace {

// The converters look columns up by name, so a name they read without a has() check must stay in
// these lists.
constexpr std::string_view kFactColumns =
    "id, text, embedding, importance, uses, last_accessed, created_at, status, source_episode_ids, "
    "referenced_symbols";
constexpr std::string_view kAssertionColumns =
    "id, text, embedding, importance, uses, last_accessed, created_at, status, source_episode_ids, "
    "subject, relation, object, referenced_symbols";
constexpr std::string_view kActiveAbstractions =
    "SELECT id, text, embedding, uses, last_accessed, created_at, status, confidence, evidence_count, "
    "source_fact_ids FROM abstractions WHERE project_id = ? AND status = 'active'";

std::int64_t uses_of(const Row& row) {
  const Value& v = row["uses"];
  // A NULL counter is read as zero instead of being handed to as_int.
  return v.is_null() ? 0 : v.as_int();
}

// The columns shared by the three kinds.
Routable common_fields(const Row& row, std::string_view kind) {
  Routable r;
  r.id = row["id"].as_int();
  r.kind = std::string(kind);
  r.text = row["text"].as_text();
  r.embedding = code_recall::unpack_stored_embedding(row["embedding"]);
  r.uses = uses_of(row);
  r.last_accessed = row["last_accessed"].opt_text();
  r.created_at = row["created_at"].opt_text();
  r.status = row["status"].as_text();
  return r;
}

template <class Build>
void append_rows(Connection& conn, std::string_view sql, const quillmere::Params& params, Build build,
                 std::vector<Routable>& out) {
  // Rows are turned into records one at a time, so the raw blobs of a large
  // project are never all held at once.
  auto cursor = conn.execute(sql, params);
  while (auto row = cursor.fetchone()) out.push_back(build(*row));
}

}  // namespace

// Stands in for the importance column, which the abstraction query does not select. The match is
// exact, so "High" gets the default just as a missing confidence does.
std::int64_t _confidence_importance(const std::optional<std::string>& confidence) {
  if (!confidence) return _ABSTRACTION_DEFAULT_IMPORTANCE;
  if (*confidence == "high") return 8;
  if (*confidence == "med") return 6;
  if (*confidence == "low") return 4;
  return _ABSTRACTION_DEFAULT_IMPORTANCE;
}

// Gives either a non-empty list or nothing. An absent column, NULL, empty text, broken JSON, a
// value that is not an array and an empty array all end as nullopt, so malformed text here does
// not stop the row from loading.
std::optional<std::vector<std::string>> _parse_referenced_symbols(const Row& row) {
  if (!row.has("referenced_symbols")) return std::nullopt;
  const Value& v = row["referenced_symbols"];
  if (v.type() != Value::Type::text && v.type() != Value::Type::blob) return std::nullopt;
  const std::string& raw = v.as_text();
  if (raw.empty()) return std::nullopt;
  nlohmann::ordered_json parsed;
  try {
    parsed = common::parse_json(raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!parsed.is_array() || parsed.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(parsed.size());
  // Elements that are not strings are kept as their py_repr text, so the list has as many entries
  // as the array.
  for (const auto& el : parsed)
    out.push_back(el.is_string() ? el.get<std::string>() : common::py_repr(el));
  return out;
}

Routable routable_from_fact_row(const Row& row) {
  Routable r = common_fields(row, "fact");
  r.importance = row["importance"].as_int();
  r.provenance = row["source_episode_ids"].as_text();
  r.referenced_symbols = _parse_referenced_symbols(row);
  return r;
}

Routable routable_from_assertion_row(const Row& row) {
  Routable r = common_fields(row, "assertion");
  r.importance = row["importance"].as_int();
  r.provenance = row["source_episode_ids"].as_text();
  r.subject = row["subject"].opt_text();
  r.relation = row["relation"].opt_text();
  r.object = row["object"].opt_text();
  r.referenced_symbols = _parse_referenced_symbols(row);
  return r;
}

Routable routable_from_abstraction_row(const Row& row) {
  Routable r = common_fields(row, "abstraction");
  r.provenance = row["source_fact_ids"].as_text();
  if (row.has("confidence")) r.confidence = row["confidence"].opt_text();
  // Has to come after confidence is filled in, because the importance is worked out from it.
  r.importance = _confidence_importance(r.confidence);
  if (row.has("evidence_count")) r.evidence_count = row["evidence_count"].opt_int();
  return r;
}

std::vector<Routable> load_active_routables(Connection& conn, std::string_view project_id) {
  std::vector<Routable> out;
  const quillmere::Params p{project_id};
  append_rows(conn,
              "SELECT " + std::string(kFactColumns) + " FROM facts WHERE project_id = ? AND status = 'active'", p,
              routable_from_fact_row, out);
  append_rows(conn,
              "SELECT " + std::string(kAssertionColumns) +
                  " FROM assertions WHERE project_id = ? AND status = 'active'",
              p, routable_from_assertion_row, out);
  append_rows(conn, kActiveAbstractions, p, routable_from_abstraction_row, out);
  return out;
}

// Here t is bound twice, once for each end of the validity period. The start is included and the
// end is not: with valid_from 10 and valid_to 20, a t of 10 or 19 matches and 20 does not, so a
// row and a successor that starts at 20 are not both returned. A NULL valid_to means the row has
// no end yet.
std::vector<Routable> load_routables_as_of(Connection& conn, std::string_view project_id, std::string_view t) {
  std::vector<Routable> out;
  const quillmere::Params p{project_id, t, t};
  constexpr std::string_view kValidAt = " WHERE project_id = ? AND valid_from <= ? AND (valid_to IS NULL OR valid_to > ?)";
  append_rows(conn, "SELECT " + std::string(kFactColumns) + " FROM facts" + std::string(kValidAt), p,
              routable_from_fact_row, out);
  append_rows(conn, "SELECT " + std::string(kAssertionColumns) + " FROM assertions" + std::string(kValidAt), p,
              routable_from_assertion_row, out);
  // Abstractions are picked by their present status; t plays no part in this query.
  append_rows(conn, kActiveAbstractions, quillmere::Params{project_id}, routable_from_abstraction_row, out);
  return out;
}

}  // namespace tessary_orvo::memory::store
