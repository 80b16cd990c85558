/*
 * Promotes verified fact rows to active, then retires active rows whose value a later row of the
 * same key contradicts. The walk keeps the last row per key in a map and compares each new row
 * with it, in the order the query returns them. Afterwards the derived ledger data is refreshed
 * from the settled rows and the work is committed. The return value counts retired rows, not
 * promoted ones.
 */
#include "tessary_orvo/memory/fact_ledger/activation.hpp"

#include <string>
#include <unordered_map>

#include "tessary_orvo/memory/answer_evidence/ontology_counting.hpp"
#include "tessary_orvo/memory/entities/entity_resolution.hpp"
#include "tessary_orvo/memory/fact_ledger/fact_keys.hpp"
#include "tessary_orvo/memory/fact_ledger/provenance.hpp"
#include "tessary_orvo/memory/fact_ledger/state_delta.hpp"
#include "tessary_orvo/memory/fact_ledger/state_projection.hpp"
#include "tessary_orvo/memory/fact_ledger/tenant_scope.hpp"
#include "tessary_orvo/memory/ledger/batch.hpp"

namespace tessary_orvo::memory::fact_ledger {

using quillmere::Connection;

namespace {

struct LastRow {
  std::int64_t event_id;
  std::string stated;
};

}  // namespace

std::int64_t activate_and_supersede(Connection& conn, std::optional<std::string_view> project_id) {
  std::string scope;
  quillmere::Params params;
  // Filter text and parameter are set together because both statements below append the same scope
  // and bind the same list. Without a project the walk covers all projects, and the project part
  // of the key keeps their rows from retiring one another.
  if (project_id) {
    scope = " AND COALESCE(project_id,'default')=?";
    params = {require_project_id(project_id)};
  }
  conn.execute("UPDATE fl_fact_events SET row_state='active' WHERE row_state='verified'" + scope, params);

  // Ties in the stored texts and both times go by id, so that the walk (and
  // with it which row retires which) never depends on the query plan. A row
  // without a date is dated by its session: it never sorts before every
  // dated row.
  const auto rows = conn.query(
      "SELECT event_id, entity, predicate, value_num, value_text, "
      "COALESCE(t_valid, (SELECT substr(s.t_occurred, 1, 10) FROM fl_sessions s "
      "WHERE s.session_id = fl_fact_events.session_id)) AS t_day, aspect, COALESCE(project_id,'default') "
      "FROM fl_fact_events WHERE row_state='active' AND dedup_of IS NULL "
      "AND (event_type IN ('possession','preference_statement','statement','measurement') OR aspect='habitual')" +
          scope + " ORDER BY project_id, entity, predicate, t_day, t_ingested, event_id",
      params);
  std::unordered_map<std::string, LastRow> last;
  std::int64_t superseded = 0;
  for (const auto& row : rows) {
    const bool habitual = text_or_empty(row[6]) == "habitual";
    // Habitual rows leave the predicate part blank, so the habits of one entity form a single
    // chain whatever their predicates.
    const std::string key = KeyBuilder()
                                .add(row[7].as_text())
                                .add(_norm_ws(text_or_empty(row[1])))
                                .add(habitual ? std::string() : _norm_ws(text_or_empty(row[2])))
                                .str();
    std::string stated = KeyBuilder().add_value(row[3]).add(_norm_ws(text_or_empty(row[4]))).str();
    const std::int64_t event_id = row[0].as_int();
    auto it = last.find(key);
    if (it == last.end()) {
      last.emplace(key, LastRow{event_id, std::move(stated)});
      continue;
    }
    // Rows 1, 2 and 3 of one key stating 10, 12 and 15 make 2 retire 1 and 3 retire 2, and the
    // function returns 2. A row that repeats the previous value retires nothing. The retired row's
    // validity ends on the day of its successor, which is null when neither that row nor its
    // session has a date.
    if (it->second.stated != stated) {
      conn.execute("UPDATE fl_fact_events SET row_state='superseded', superseded_by=?, t_valid_end=? WHERE event_id=?",
                   {event_id, row[5], it->second.event_id});
      ++superseded;
    }
    it->second = LastRow{event_id, std::move(stated)};
  }

  // The refreshes follow the walk because they depend on final row states; assign_event_clusters,
  // for one, selects rows by active or superseded state.
  refresh_state_materializations(conn);
  answer_evidence::refresh_ledger_types(conn);
  entities::entity_resolution::assign_event_clusters(conn);
  materialize_state_deltas(conn);
  ledger::commit_write(conn);
  return superseded;
}

}  // namespace tessary_orvo::memory::fact_ledger
