// A fact ledger in a fresh database file, with writers for sessions, turns
// and fact rows, shared by the fact-ledger store tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace fact_ledger_test {

/// One fact row; unset fields take the table's defaults.
struct Fact {
  std::string session = "s1";
  std::optional<std::int64_t> turn_id;
  std::string event_type = "possession";
  std::string event_status = "realized";
  std::string aspect = "episodic";
  std::string row_state = "active";
  std::string entity = "cats";
  std::optional<std::string> predicate;
  std::optional<double> value_num;
  std::optional<std::string> unit;
  std::optional<std::string> value_text;
  std::optional<std::string> t_valid;
  std::string quote = "q";
  std::optional<std::int64_t> span_start, span_end;
  // Also given to the session when fact() has to create it; a session already there keeps its own
  // project.
  std::string project = "default";
  std::string t_ingested = "2024-01-01T00:00:00";
  // Left empty it would be bound as an explicit null, which a column default doesn't replace, so
  // fact() turns it into 'exact' in the SQL.
  std::optional<std::string> precision;
  std::optional<std::string> provenance_hash;
};

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "core.db").string();
    conn_ = std::make_unique<core::Connection>(path_);
    engine::memory::entities::apply_ledger_schema(*conn_);
  }

  core::Connection& db() { return *conn_; }
  const std::string& path() const { return path_; }

  // A repeated id is ignored and the first row stays. A test that needs a certain date or project
  // must therefore call this before fact() or turn(), which otherwise create the session as of
  // 2024-01-01. The date also serves as the ingestion time.
  void session(const std::string& id, const std::string& project = "default",
               const std::string& occurred = "2024-01-01") {
    db().execute("INSERT OR IGNORE INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,?)",
                 {id, project, occurred, occurred});
  }

  std::int64_t turn(const std::string& session_id, std::int64_t idx, const std::string& role,
                    const std::string& content) {
    session(session_id);
    db().execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES (?,?,?,?)",
                 {session_id, idx, role, content});
    return db().last_insert_rowid();
  }

  // Makes sure the session exists, then inserts the row and returns its rowid, which the tests use
  // as event_id. Nothing is committed here: a test calls db().commit() itself.
  std::int64_t fact(const Fact& f) {
    session(f.session, f.project);
    db().execute(
        "INSERT INTO fl_fact_events(session_id, project_id, turn_id, event_type, event_status, aspect, row_state, "
        "entity, predicate, value_num, unit, value_text, t_valid, quote, span_start, span_end, t_ingested, precision, "
        "provenance_hash) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,COALESCE(?,'exact'),?)",
        {f.session, f.project, f.turn_id, f.event_type, f.event_status, f.aspect, f.row_state, f.entity, f.predicate,
         f.value_num, f.unit, f.value_text, f.t_valid, f.quote, f.span_start, f.span_end, f.t_ingested, f.precision,
         f.provenance_hash});
    return db().last_insert_rowid();
  }

  // The column name is joined into the SQL because a name can't be bound as a parameter; only the
  // id is bound.
  std::optional<core::Value> col(std::int64_t event_id, const std::string& column) {
    return db().scalar("SELECT " + column + " FROM fl_fact_events WHERE event_id = ?", {event_id});
  }
  // Needs the id of an existing row: an empty result isn't handled here.
  std::string state(std::int64_t event_id) { return col(event_id, "row_state")->as_text(); }
  std::optional<std::int64_t> dedup_of(std::int64_t event_id) { return col(event_id, "dedup_of")->opt_int(); }

 private:
  // Declared first and so destroyed last: the connection closes before the directory with its file
  // goes.
  testsupport::TempDir dir_;
  std::string path_;
  std::unique_ptr<core::Connection> conn_;
};

}  // namespace fact_ledger_test
