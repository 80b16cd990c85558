/*
 * Turns a list of cited fact ids into readable evidence in two stages. The ids are cleared of
 * nulls and repeats and mapped to their sessions, whose turns are then collected; only when that
 * gives nothing are the quotes on the fact rows used. Both id lookups go through one chunking
 * helper, and a database error in either stage shortens the result instead of reaching the caller.
 */
#include "engine/memory/facts/fact_ledger/support_scope.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/pytext.hpp"

namespace engine::memory::fact_ledger {

using core::Connection;

namespace {

// Well below SQLite's smallest default variable limit (999).
constexpr std::size_t kChunk = 500;

// Runs `sql_head` + "?,?,..." + `sql_tail` once per chunk of ids and gathers
// the rows into `out`. False when any chunk fails: the step then yields
// nothing, as one failing statement would.
bool for_each_chunk(Connection& conn, std::string_view sql_head, std::string_view sql_tail,
                    const std::vector<std::int64_t>& ids, std::vector<core::Row>& out) {
  // Rows gather here and reach `out` only after the last chunk, so an error in a later chunk
  // leaves the caller's vector as it was.
  std::vector<core::Row> rows;
  try {
    for (std::size_t at = 0; at < ids.size(); at += kChunk) {
      // The last chunk may be short: 1200 ids run as 500, 500 and 200.
      const std::size_t n = std::min(kChunk, ids.size() - at);
      std::string sql(sql_head);
      for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
      sql += sql_tail;
      std::vector<core::Value> params(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                           ids.begin() + static_cast<std::ptrdiff_t>(at + n));
      for (auto& row : conn.query(sql, core::Params(std::move(params)))) rows.push_back(std::move(row));
    }
  } catch (const core::Error&) {
    return false;
  }
  out = std::move(rows);
  return true;
}

}  // namespace

std::vector<SupportTurn> scope_turns_from_support(Connection* conn,
                                                  const std::vector<std::optional<std::int64_t>>& support_ids) {
  // An IN list ignores repeats; split into chunks, a repeat would not be.
  std::vector<std::int64_t> ids;
  // The set only detects repeats; the vector keeps the ids in the order they were first cited.
  std::unordered_set<std::int64_t> unique;
  for (const auto& id : support_ids)
    if (id && unique.insert(*id).second) ids.push_back(*id);
  std::vector<SupportTurn> out;
  if (ids.empty() || !conn) return out;

  std::vector<core::Row> rows;
  std::vector<std::string> sessions;
  if (for_each_chunk(*conn, "SELECT DISTINCT session_id FROM fl_fact_events WHERE event_id IN (",
                     ") AND session_id IS NOT NULL", ids, rows)) {
    // DISTINCT works within one statement, so a session cited from two chunks comes back twice and
    // is dropped here.
    std::unordered_set<std::string> seen;
    for (const auto& row : rows) {
      if (row[0].type() != core::Value::Type::text) continue;
      const std::string& sid = row[0].as_text();
      if (!sid.empty() && seen.insert(sid).second) sessions.push_back(sid);
    }
  }
  for (const auto& sid : sessions) {
    std::vector<core::Row> turns;
    try {
      turns = conn->query("SELECT turn_id, role, content FROM fl_turns WHERE session_id=? ORDER BY turn_idx", {sid});
    } catch (const core::Error&) {
      // One unreadable session is skipped, and the turns of the others still count.
      continue;
    }
    for (const auto& t : turns) {
      const std::string content = t[2].is_null() ? std::string() : t[2].as_text();
      if (content.empty()) continue;
      const std::string role = t[1].is_null() ? std::string() : t[1].as_text();
      out.push_back({t[0].is_null() ? "None" : std::to_string(t[0].as_int()), role.empty() ? "user" : role, content,
                     sid});
    }
  }
  // A single non-empty turn is enough to leave the quotes unused, even for cited rows whose own
  // session gave nothing.
  if (!out.empty()) return out;

  if (!for_each_chunk(*conn, "SELECT event_id, COALESCE(quote,''), COALESCE(session_id,'') FROM fl_fact_events "
                             "WHERE event_id IN (", ")", ids, rows))
    return out;
  for (const auto& row : rows) {
    const std::string quote(common::strip(row[1].as_text()));
    if (quote.empty()) continue;
    out.push_back({"quote-" + std::to_string(row[0].as_int()), "user", quote, row[2].as_text()});
  }
  return out;
}

}  // namespace engine::memory::fact_ledger
