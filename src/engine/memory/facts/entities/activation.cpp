#include "engine/memory/facts/entities/activation.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "common/regex.hpp"
#include "engine/memory/facts/entities/ontology_counting.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/fact_groups.hpp"
#include "engine/memory/facts/fact_ledger/fact_keys.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/state_delta.hpp"
#include "engine/memory/facts/fact_ledger/state_projection.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"

namespace engine::memory::entities {

using core::Connection;
using fact_ledger::_norm_ws;
using fact_ledger::KeyBuilder;
using fact_ledger::text_or_empty;

namespace {

struct LastRow {
  std::int64_t event_id;
  std::string stated;
};

struct PointRow {
  std::int64_t event_id;
  std::string session_id;
  std::string stated;
};

// Point events (a purchase, a payment, a visit) never hold a level, so a
// later statement about the same thing, kind, day and unit is a correction,
// a retelling or another event. One that corrects (marked as a correction)
// supersedes the earlier row; one that says it is another event («again»,
// «another») stands beside it. Where the words cannot tell (another amount
// without a mark; in one session, the same amount or none told in other
// words) both rows are marked approximate, so that no exact count or sum
// rests on them. Retellings between sessions are the duplicate marking's.
std::int64_t settle_corrections(Connection& conn, const std::string& filter, const core::Params& params) {
  const auto rows = conn.query(
      "SELECT f.event_id, COALESCE(f.project_id,'default'), f.entity, f.event_type, f.unit, "
      "substr(COALESCE(f.t_valid, s.t_occurred), 1, 10), f.value_num, f.quote, f.session_id "
      "FROM fl_fact_events f LEFT JOIN fl_sessions s ON s.session_id = f.session_id "
      "WHERE f.row_state='active' AND f.dedup_of IS NULL AND f.superseded_by IS NULL AND f.aspect='episodic' "
      "AND f.event_type NOT IN ('possession','preference_statement','statement','measurement')" + filter +
          " ORDER BY f.t_ingested, f.event_id",
      params);
  std::unordered_map<std::string, std::vector<PointRow>> groups;
  std::int64_t superseded = 0;
  // Two rows of the thing on one day that may be one event corrected or
  // two: how much was spent and how many times are in doubt, not the day
  // nor that it happened.
  fact_ledger::DoubtMarks marks(conn);
  const auto doubt = [&marks](std::int64_t a, std::int64_t b) {
    marks.add(a, b,
              fact_ledger::RowDoubt().add(fact_ledger::RowDoubt::Aspect::amount).add(fact_ledger::RowDoubt::Aspect::count));
  };
  for (const auto& row : rows) {
    const std::string day = text_or_empty(row[5]);
    if (day.empty()) continue;
    const std::string key =
        KeyBuilder().add(row[1].as_text()).add(_norm_ws(text_or_empty(row[2]))).add(text_or_empty(row[3]))
            .add(_norm_ws(text_or_empty(row[4]))).add(day).str();
    const std::string stated = KeyBuilder().add_value(row[6]).str();
    const std::string quote = text_or_empty(row[7]);
    const std::string session = text_or_empty(row[8]);
    const std::int64_t id = row[0].as_int();
    auto& earlier = groups[key];
    const bool strong = readings::strong_correction_cue().search(quote).has_value();
    const bool repeat = readings::discourse_signal(quote) == "reoccurrence";
    const bool weak = readings::weak_correction_cue().search(quote).has_value();
    const bool correcting = !row[6].is_null() && (strong || (!repeat && weak));
    if (correcting && earlier.size() > 1) {
      // Two events of the thing on that day («again», or told apart): the
      // words do not say which one is corrected, so none is replaced and no
      // exact count or sum rests on any of them.
      for (const auto& e : earlier) doubt(id, e.event_id);
      earlier.push_back({id, session, stated});
      continue;
    }
    for (auto it = earlier.begin(); it != earlier.end();) {
      const bool same_session = it->session_id == session;
      if (it->stated == stated) {
        if (same_session && !repeat) doubt(id, it->event_id);
        ++it;
        continue;
      }
      if (correcting) {
        // A corrected event never happened as first told: it is the same
        // event told twice, the later telling holding, and no history of
        // replaced values (a first weigh-in, a count of them) reads it.
        conn.execute("UPDATE fl_fact_events SET row_state='superseded', superseded_by=?, dedup_of=? WHERE event_id=?",
                     {id, id, it->event_id});
        // A correction gives the new amount, not what else the first telling
        // left in doubt («we split the $96 cab», «$12 each»): that doubt holds.
        marks.flush();
        conn.execute("UPDATE fl_fact_events SET precision=(SELECT precision FROM fl_fact_events WHERE event_id=?), "
                     "doubt=(SELECT doubt FROM fl_fact_events WHERE event_id=?) WHERE event_id=? AND precision='exact'",
                     {it->event_id, it->event_id, id});
        ++superseded;
        it = earlier.erase(it);
        continue;
      }
      if (!repeat) doubt(id, it->event_id);
      ++it;
    }
    earlier.push_back({id, session, stated});
  }
  marks.flush();
  return superseded;
}

}  // namespace

std::int64_t activate_and_supersede(Connection& conn, std::optional<std::string_view> project_id) {
  std::optional<std::string> project;
  if (project_id) project = fact_ledger::require_project_id(project_id);
  // The project term is kept off the project indexes (unary +), so that the
  // update reads only the rows still to activate.
  if (project)
    conn.execute("UPDATE fl_fact_events SET row_state='active' WHERE row_state='verified' "
                 "AND +COALESCE(project_id,'default')=?",
                 {*project});
  else
    conn.execute("UPDATE fl_fact_events SET row_state='active' WHERE row_state='verified'");

  // Supersession compares rows only within a group's stateful rows, the
  // corrections only within a point event's kind and day: only those with
  // a row changed since the last walk are walked again, this activation's
  // rows among them.
  using fact_ledger::GroupList;
  const bool lists = fact_ledger::has_fact_group_lists(conn);
  const auto work = lists ? fact_ledger::take_activation_work(conn, project) : std::nullopt;
  if (lists && !work) fact_ledger::clear_changed(conn, GroupList::activation, project);
  const auto filter = [&](std::string_view prefix) {
    if (work) return " AND " + std::string(prefix) + "event_id IN (SELECT value FROM json_each(?))";
    return project ? " AND COALESCE(" + std::string(prefix) + "project_id,'default')=?" : std::string();
  };
  const auto params = [&](const std::vector<std::int64_t>& ids) -> core::Params {
    if (work) return {fact_ledger::id_array(ids)};
    if (project) return {*project};
    return {};
  };

  // Ties in the stored texts and both times go by id, so that the walk (and
  // with it which row retires which) never depends on the query plan. A row
  // without a date is dated by its session: it never sorts before every
  // dated row. A routine's verb is no part of its key, nor of its order: its
  // latest word wins, whichever verb said it.
  const auto rows = work && work->stateful.empty() ? std::vector<core::Row>() : conn.query(
      "SELECT event_id, entity, predicate, value_num, value_text, "
      "COALESCE(t_valid, (SELECT substr(s.t_occurred, 1, 10) FROM fl_sessions s "
      "WHERE s.session_id = fl_fact_events.session_id)) AS t_day, aspect, COALESCE(project_id,'default') "
      "FROM fl_fact_events WHERE row_state='active' AND dedup_of IS NULL "
      "AND (event_type IN ('possession','preference_statement','statement','measurement') OR aspect='habitual')" +
          filter("") + " ORDER BY project_id, entity, CASE WHEN aspect='habitual' THEN NULL ELSE predicate END, t_day, "
                          "t_ingested, event_id",
      params(work ? work->stateful : std::vector<std::int64_t>()));
  std::unordered_map<std::string, LastRow> last;
  std::int64_t superseded = 0;
  for (const auto& row : rows) {
    const bool habitual = text_or_empty(row[6]) == "habitual";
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
    if (it->second.stated != stated) {
      conn.execute("UPDATE fl_fact_events SET row_state='superseded', superseded_by=?, t_valid_end=? WHERE event_id=?",
                   {event_id, row[5], it->second.event_id});
      ++superseded;
    }
    it->second = LastRow{event_id, std::move(stated)};
  }
  if (!work || !work->point.empty())
    superseded += settle_corrections(conn, filter("f."), params(work ? work->point : std::vector<std::int64_t>()));

  fact_ledger::refresh_changed_state_materializations(conn);
  entities::refresh_changed_ledger_types(conn);
  entities::entity_resolution::assign_event_clusters(conn);
  fact_ledger::materialize_state_deltas(conn);
  ledger::commit_write(conn);
  return superseded;
}

}  // namespace engine::memory::entities
