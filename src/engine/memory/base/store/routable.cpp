/*
 * Reads facts, assertions and abstractions from their tables into one common record type. A loader
 * builds one SELECT per kind and streams its rows through that kind's builder into a shared
 * vector, in the order facts, assertions, abstractions. The row limit spans all three, so a later
 * kind gets only the room the earlier ones left. The single-row entry points use the same
 * builders, but always decode the vector.
 */
#include "engine/memory/base/store/routable.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/store/embeddings.hpp"

namespace engine::memory::store {

using core::Connection;
using core::Row;
using core::Value;

namespace {

// The columns of each kind; "{vec}" stands for the vector column, or NULL
// when the caller reads no vectors.
constexpr std::string_view kFactColumns =
    "id, text, {vec}, importance, uses, last_accessed, created_at, status, source_episode_ids, "
    "referenced_symbols";
constexpr std::string_view kAssertionColumns =
    "id, text, {vec}, importance, uses, last_accessed, created_at, status, source_episode_ids, "
    "subject, relation, object, referenced_symbols";
// This kind selects no importance; abstraction_from derives it from confidence.
constexpr std::string_view kAbstractionColumns =
    "id, text, {vec}, uses, last_accessed, created_at, status, confidence, evidence_count, source_fact_ids";

std::string select_sql(std::string_view columns, std::string_view rest, const LoadBounds& bounds) {
  std::string cols(columns);
  // The alias keeps the column name the same in both forms. The column list must contain the
  // placeholder, because replace throws when find comes back empty-handed.
  cols.replace(cols.find("{vec}"), 5, bounds.embeddings ? "embedding" : "NULL AS embedding");
  return "SELECT " + cols + " " + std::string(rest);
}

std::int64_t uses_of(const Row& row) {
  const Value& v = row["uses"];
  return v.is_null() ? 0 : v.as_int();
}

// The columns shared by the three kinds.
Routable common_fields(const Row& row, std::string_view kind, bool embedding = true) {
  Routable r;
  r.id = row["id"].as_int();
  r.kind = std::string(kind);
  r.text = row["text"].as_text();
  // When vectors are wanted, a NULL or non-BLOB embedding throws, which ends the whole load rather
  // than skipping the row. Otherwise the column is not looked at and the field keeps its default.
  if (embedding) r.embedding = store::unpack_stored_embedding(row["embedding"]);
  r.uses = uses_of(row);
  r.last_accessed = row["last_accessed"].opt_text();
  r.created_at = row["created_at"].opt_text();
  r.status = row["status"].as_text();
  return r;
}

Routable fact_from(const Row& row, bool embedding) {
  Routable r = common_fields(row, "fact", embedding);
  r.importance = row["importance"].as_int();
  r.provenance = row["source_episode_ids"].as_text();
  r.referenced_symbols = _parse_referenced_symbols(row);
  return r;
}

Routable assertion_from(const Row& row, bool embedding) {
  Routable r = common_fields(row, "assertion", embedding);
  r.importance = row["importance"].as_int();
  r.provenance = row["source_episode_ids"].as_text();
  r.subject = row["subject"].opt_text();
  r.relation = row["relation"].opt_text();
  r.object = row["object"].opt_text();
  r.referenced_symbols = _parse_referenced_symbols(row);
  return r;
}

Routable abstraction_from(const Row& row, bool embedding) {
  Routable r = common_fields(row, "abstraction", embedding);
  r.provenance = row["source_fact_ids"].as_text();
  if (row.has("confidence")) r.confidence = row["confidence"].opt_text();
  // Must follow the confidence read above; a row without that column, or with NULL in it, gets the
  // default importance.
  r.importance = _confidence_importance(r.confidence);
  if (row.has("evidence_count")) r.evidence_count = row["evidence_count"].opt_int();
  return r;
}

// Appends the rows of `sql` (which ends where a LIMIT may follow) while the
// bound allows. Rows are turned into records one at a time, so the raw blobs
// of a large project are never all held at once; past the bound no row is
// read at all.
void append_rows(Connection& conn, std::string sql, const core::Params& params,
                 Routable (*build)(const Row&, bool), const LoadBounds& bounds, std::vector<Routable>& out) {
  // The limit counts what is already in the vector. With a limit of 10 and 7 facts loaded,
  // assertions run with LIMIT 3; if they fill it, abstractions return here without a query. This
  // early return also keeps the unsigned subtraction below from wrapping.
  if (bounds.limit) {
    if (out.size() >= *bounds.limit) return;
    sql += " LIMIT " + std::to_string(*bounds.limit - out.size());
  }
  auto cursor = conn.execute(sql, params);
  while (auto row = cursor.fetchone()) out.push_back(build(*row, bounds.embeddings));
}

}  // namespace

// Matching is exact and case-sensitive: "high" gives 8, while "High", like any other unknown
// label, gets the default.
std::int64_t _confidence_importance(const std::optional<std::string>& confidence) {
  if (!confidence) return _ABSTRACTION_DEFAULT_IMPORTANCE;
  if (*confidence == "high") return 8;
  if (*confidence == "med") return 6;
  if (*confidence == "low") return 4;
  return _ABSTRACTION_DEFAULT_IMPORTANCE;
}

std::optional<std::vector<std::string>> _parse_referenced_symbols(const Row& row) {
  if (!row.has("referenced_symbols")) return std::nullopt;
  const Value& v = row["referenced_symbols"];
  // Tested before as_text, so NULL and numeric values count as no symbols.
  if (v.type() != Value::Type::text && v.type() != Value::Type::blob) return std::nullopt;
  const std::string& raw = v.as_text();
  if (raw.empty()) return std::nullopt;
  nlohmann::ordered_json parsed;
  try {
    parsed = common::parse_json(raw);
  } catch (const std::exception&) {
    // Malformed JSON is treated as no symbols, so one bad column value does not stop a load.
    return std::nullopt;
  }
  // An empty array gives nullopt too, so a returned list has at least one entry. Elements that are
  // not strings are kept in their py_repr form, which preserves the array's length and order.
  if (!parsed.is_array() || parsed.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const auto& el : parsed)
    out.push_back(el.is_string() ? el.get<std::string>() : common::py_repr(el));
  return out;
}

// Needs a row with a decodable embedding, as do the two functions below; the loaders can go
// without one through their bounds.
Routable routable_from_fact_row(const Row& row) { return fact_from(row, true); }

Routable routable_from_assertion_row(const Row& row) { return assertion_from(row, true); }

Routable routable_from_abstraction_row(const Row& row) { return abstraction_from(row, true); }

std::vector<Routable> load_active_routables(Connection& conn, std::string_view project_id, const LoadBounds& bounds) {
  std::vector<Routable> out;
  const core::Params p{project_id};
  constexpr std::string_view kActive = "WHERE project_id = ? AND status = 'active'";
  append_rows(conn, select_sql(kFactColumns, "FROM facts " + std::string(kActive), bounds), p, fact_from, bounds, out);
  append_rows(conn, select_sql(kAssertionColumns, "FROM assertions " + std::string(kActive), bounds), p,
              assertion_from, bounds, out);
  append_rows(conn, select_sql(kAbstractionColumns, "FROM abstractions " + std::string(kActive), bounds), p,
              abstraction_from, bounds, out);
  return out;
}

// Facts and assertions are chosen by validity interval alone, whatever their status, so items
// retired since then are still returned.
std::vector<Routable> load_routables_as_of(Connection& conn, std::string_view project_id, std::string_view t,
                                           const LoadBounds& bounds) {
  std::vector<Routable> out;
  const core::Params p{project_id, t, t};
  // The interval is half-open: a row valid from 10 to 20 matches at 10 but not at 20, so a
  // successor starting at 20 does not overlap it. NULL in valid_to means still valid, while NULL
  // in valid_from never matches. The time is bound twice, once per comparison.
  const std::string valid_at = "WHERE project_id = ? AND valid_from <= ? AND (valid_to IS NULL OR valid_to > ?)";
  append_rows(conn, select_sql(kFactColumns, "FROM facts " + valid_at, bounds), p, fact_from, bounds, out);
  append_rows(conn, select_sql(kAssertionColumns, "FROM assertions " + valid_at, bounds), p, assertion_from, bounds,
              out);
  // Abstractions are picked by their present status, not by the requested time, so this part of
  // the result does not change with it. The query has a single placeholder and therefore takes its
  // own parameter list.
  append_rows(conn, select_sql(kAbstractionColumns, "FROM abstractions WHERE project_id = ? AND status = 'active'", bounds),
              core::Params{project_id}, abstraction_from, bounds, out);
  return out;
}

}  // namespace engine::memory::store
