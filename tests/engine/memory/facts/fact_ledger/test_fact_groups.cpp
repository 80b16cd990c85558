// Duplicate marking, activation (supersession, corrections of point events)
// and the state projections walk only the fact groups with a changed row.
// Two ledgers take the same random writes and the same passes: one with the
// work lists, one without them (a database from before them, where every
// pass reads every row). After every pass both must hold the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/entities/activation.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"
#include "engine/memory/facts/entities/ontology_counting.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/fact_groups.hpp"
#include "engine/memory/facts/fact_ledger/state_delta.hpp"

namespace {

namespace fl = engine::memory::fact_ledger;
namespace ent = engine::memory::entities;

struct Ledger {
  testsupport::TempDir dir;
  std::unique_ptr<core::Connection> conn;
  Ledger() : conn(std::make_unique<core::Connection>((dir.path() / "core.db").string())) {
    // Many small commits: durability is not under test.
    conn->query("PRAGMA journal_mode = MEMORY");
    conn->execute("PRAGMA synchronous = OFF");
    ent::apply_ledger_schema(*conn);
  }
  void drop_group_lists() {
    const std::string mine =
        "(name GLOB 'flw_keys_*' OR name GLOB 'flw_fact_keys*' OR name = 'flw_fact_forms' OR name = 'flw_fact_unkeyed' OR name = 'flw_fact_verified' "
        "OR name GLOB 'flw_dedup_*' OR name GLOB 'flw_activation_*' OR name GLOB 'flw_state_*')";
    for (const char* kind : {"trigger", "index", "table"})
      for (const auto& row : conn->query("SELECT name FROM sqlite_master WHERE type = ? AND " + mine, {kind}))
        conn->execute("DROP " + std::string(kind) + " " + row[0].as_text());
    conn->commit();
  }
  // The state-delta pass's list too: what a ledger written before any list
  // holds of them.
  void drop_delta_list() {
    for (const auto& row : conn->query("SELECT type, name FROM sqlite_master WHERE name IN ('flw_delta_unread', "
                                       "'flw_fact_turn', 'flw_delta_fact_ai', 'flw_delta_fact_au', "
                                       "'flw_delta_turn_ai', 'flw_delta_turn_au', 'flw_delta_ad', "
                                       "'flw_delta_relink', 'flw_delta_relink_ad', 'flw_delta_relink_au', "
                                       "'flw_delta_relink_edge_ad') "
                                       "ORDER BY type = 'table'"))
      conn->execute("DROP " + row[0].as_text() + " " + row[1].as_text());
    conn->commit();
  }
  // The lists as a version that kept each row's group instead of the
  // stored entity texts left them, then opened by today's code.
  void as_written_before_the_entity_forms() {
    conn->execute("DROP TABLE flw_fact_forms");
    conn->execute("CREATE TABLE flw_fact_keys (event_id INTEGER PRIMARY KEY, project TEXT NOT NULL, entity TEXT NOT NULL)");
    conn->execute("CREATE INDEX flw_fact_keys_group ON flw_fact_keys(project, entity)");
    conn->commit();
    ent::apply_ledger_schema(*conn);
    conn->commit();
    ASSERT_FALSE(conn->scalar("SELECT 1 FROM sqlite_master WHERE name GLOB 'flw_fact_keys*'"));
  }
  // Opened again by today's code, as the core does at its next start.
  void reopen() {
    const auto path = (dir.path() / "core.db").string();
    conn.reset();
    conn = std::make_unique<core::Connection>(path);
    conn->execute("PRAGMA synchronous = OFF");
    ent::apply_ledger_schema(*conn);
  }
};

std::string dump(core::Connection& conn, const std::string& sql) {
  std::string out;
  for (const auto& row : conn.query(sql)) {
    for (const auto& v : row.values()) {
      if (v.is_null()) {
        out += "-";
      } else if (v.type() == core::Value::Type::integer) {
        out += std::to_string(v.as_int());
      } else if (v.type() == core::Value::Type::real) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v.as_double());
        out += buf;
      } else {
        out += "'" + v.as_text() + "'";
      }
      out += "|";
    }
    out += "\n";
  }
  return out;
}

// The rows every pass writes, in an order that does not depend on how they
// were written.
std::string state_of(core::Connection& conn) {
  return dump(conn, "SELECT * FROM fl_fact_events ORDER BY event_id") +
         dump(conn, "SELECT * FROM fl_current_state ORDER BY project_id, entity, predicate") +
         dump(conn, "SELECT * FROM fl_state_snapshots ORDER BY snapshot_id") +
         dump(conn, "SELECT * FROM fl_entity_semantic_types ORDER BY project_id, entity, semantic_type, source") +
         dump(conn, "SELECT * FROM fl_state_deltas ORDER BY 1") +
         dump(conn, "SELECT edge_id, source_event_id, target_event_id, relation, state_key, method FROM fl_event_edges "
                    "ORDER BY 1, 2, 3, 4");
}

// Neighbours without their edge in the stream of a key that gained a delta
// row past `delta_id`: a pass that adds a row to a key links its whole
// stream.
std::int64_t unlinked_neighbours(core::Connection& conn, std::int64_t delta_id) {
  return conn
      .scalar("WITH s AS (SELECT project_id, state_key, event_id, row_number() OVER (PARTITION BY project_id, "
              "state_key ORDER BY COALESCE(t_valid, ''), delta_id) AS n FROM fl_state_deltas), "
              "k AS (SELECT DISTINCT project_id, state_key FROM fl_state_deltas WHERE delta_id > ?) "
              "SELECT count(*) FROM s a JOIN s b ON b.project_id = a.project_id AND b.state_key = a.state_key "
              "AND b.n = a.n + 1 JOIN k ON k.project_id = a.project_id AND k.state_key = a.state_key "
              "WHERE NOT EXISTS (SELECT 1 FROM fl_event_edges e WHERE e.source_event_id = a.event_id "
              "AND e.target_event_id = b.event_id AND e.relation = 'state_transition' AND e.state_key = a.state_key)",
              {delta_id})
      ->as_int();
}

template <typename T, std::size_t N>
const T& pick(std::mt19937& rng, const T (&options)[N]) {
  return options[rng() % N];
}

// One random write, as SQL and its values: a new row (entities that differ
// only in case and blanks, stateful and point events, values that equal as
// numbers, dates, words of correction and repetition), or a change to a
// stored row or session, or a snapshot, a state delta or an edge removed.
std::pair<std::string, core::Params> random_write(std::mt19937& rng, std::int64_t rows, int& clock) {
  static const char* entities[] = {"car", "Car", " car  ", "CAR", "bike", "Bike  x", "bike x", "tea", "", " "};
  static const char* predicates[] = {"has", "Has ", "owns", ""};
  static const char* types[] = {"possession", "measurement", "statement", "purchase", "payment", "activity"};
  static const char* aspects[] = {"episodic", "episodic", "episodic", "habitual"};
  // nullptr: no date; "": the empty one, which orders with the undated.
  static const char* days[] = {nullptr, "", "2024-03-01", "2024-03-02", "2024-03-04", "2024-03-02T10:00:00"};
  static const char* quotes[] = {"q a", "Q  A", "I bought it again", "actually it was 3", "correction: it was 4",
                                 "one more"};
  static const char* units[] = {"", "$", "count"};
  static const char* states[] = {"verified", "verified", "verified", "candidate", "active", "quarantined"};
  static const char* sessions[] = {"s1", "s2", "s3", "s4"};
  const auto opt = [](const char* text) -> core::Value {
    return *text ? core::Value(text) : core::Value();
  };
  const auto entity = [&]() -> core::Value { return pick(rng, entities); };
  const auto day = [&]() -> core::Value {
    const char* d = pick(rng, days);
    return d ? core::Value(d) : core::Value();
  };
  const auto value = [&]() -> core::Value {
    switch (rng() % 4) {
      case 0: return core::Value();
      case 1: return core::Value(2.0);
      case 2: return core::Value(std::int64_t{2});
      default: return core::Value(static_cast<double>(rng() % 4));
    }
  };
  const std::int64_t row = rows ? static_cast<std::int64_t>(rng() % rows) + 1 : 0;
  switch (rows ? rng() % 17 : 0) {
    case 9: return {"UPDATE fl_fact_events SET entity = ? WHERE event_id = ?", {entity(), row}};
    case 10: return {"UPDATE fl_fact_events SET value_num = ? WHERE event_id = ?", {value(), row}};
    case 11:
      return {"UPDATE fl_fact_events SET row_state = ?, dedup_of = NULL, superseded_by = NULL WHERE event_id = ?",
              {pick(rng, states), row}};
    case 12: return {"UPDATE fl_fact_events SET precision = 'exact', project_id = ? WHERE event_id = ?",
                     {rng() % 4 ? "p1" : "p2", row}};
    case 13:
      return {"UPDATE fl_sessions SET t_occurred = ? WHERE session_id = ?",
              {rng() % 2 ? "2024-03-01" : "2024-03-03", pick(rng, sessions)}};
    case 14: return {"DELETE FROM fl_state_snapshots WHERE event_id = ?", {row}};
    case 15: return {"DELETE FROM fl_state_deltas WHERE event_id = ?", {row}};
    case 16: return {"DELETE FROM fl_event_edges WHERE edge_id = ?", {row}};
    default: break;
  }
  ++clock;
  char ingested[32];
  // Mostly in order, now and then a row ingested before earlier ones.
  std::snprintf(ingested, sizeof ingested, "2024-04-01T00:%02d:%02d", (rng() % 5 ? clock : clock / 2) / 60,
                (rng() % 5 ? clock : clock / 2) % 60);
  const std::string session = pick(rng, sessions);
  return {"INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, aspect, row_state, entity, "
          "predicate, value_num, unit, value_text, t_valid, quote, t_ingested) "
          "VALUES (?,?,?,'realized',?,?,?,?,?,?,?,?,?,?)",
          {session, session == "s4" ? "p2" : "p1", pick(rng, types), pick(rng, aspects), pick(rng, states),
           entity(), opt(pick(rng, predicates)), value(), opt(pick(rng, units)),
           rng() % 3 ? core::Value() : core::Value(pick(rng, quotes)), day(),
           pick(rng, quotes), std::string(ingested)}};
}

TEST(FactGroups, PassesOverChangedGroupsLeaveWhatPassesOverEveryRowWould) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Ledger changed, every;
    every.drop_group_lists();
    // One ledger in three starts without the lists and gets them part-way,
    // as a database written before them does when it is next opened.
    const bool upgraded = seed % 3 == 0;
    if (upgraded) changed.drop_group_lists();
    for (auto* l : {&changed, &every}) {
      for (const char* s : {"s1", "s2", "s3", "s4"}) {
        l->conn->execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,?)",
                         {s, std::string(s) == "s4" ? "p2" : "p1", "2024-03-02", "2024-03-02"});
        l->conn->execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES (?, 0, 'user', 'x')", {s});
      }
      l->conn->commit();
    }
    std::int64_t rows = 0;
    int clock = 0;
    // The state deltas of the ledger without lists link every touched key
    // whole, as a pass that kept no list would.
    const auto from_user_turns = [&every](Ledger& l) {
      l.conn->execute("UPDATE fl_fact_events SET turn_id = (SELECT turn_id FROM fl_turns t "
                      "WHERE t.session_id = fl_fact_events.session_id) WHERE turn_id IS NULL");
      if (&l == &every)
        l.conn->execute("INSERT OR IGNORE INTO flw_delta_relink SELECT DISTINCT project_id, state_key FROM fl_state_deltas");
    };
    for (int step = 0; step < 30; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (upgraded && step == 10) ent::apply_ledger_schema(*changed.conn);
      if (seed % 3 == 1 && step == 10) changed.as_written_before_the_entity_forms();
      for (int n = static_cast<int>(rng() % 4); n >= 0; --n) {
        const auto [sql, params] = random_write(rng, rows, clock);
        for (auto* l : {&changed, &every}) l->conn->execute(sql, params);
        if (sql.rfind("INSERT", 0) == 0) ++rows;
      }
      const std::optional<std::string> projects[] = {"p1", "p2", std::nullopt};
      const auto project = pick(rng, projects);
      const std::int64_t window = static_cast<std::int64_t>(rng() % 3);
      const auto pass = rng() % 3;
      const std::int64_t last_delta = changed.conn->scalar("SELECT COALESCE(max(delta_id), 0) FROM fl_state_deltas")->as_int();
      for (auto* l : {&changed, &every}) {
        from_user_turns(*l);
        if (pass != 1) fl::dedup_events(*l->conn, window, project);
        if (pass != 0) ent::activate_and_supersede(*l->conn, project);
      }
      ASSERT_EQ(state_of(*changed.conn), state_of(*every.conn));
      ASSERT_EQ(unlinked_neighbours(*changed.conn, last_delta), 0);
      // Both ledgers' activations refresh only the entity types of changed
      // groups: after one, a refresh of every group finds nothing to rewrite.
      if (pass != 0) {
        const std::string types = "SELECT * FROM fl_entity_semantic_types ORDER BY project_id, entity, semantic_type";
        const auto refreshed = dump(*changed.conn, types);
        ent::refresh_ledger_types(*changed.conn);
        ASSERT_EQ(dump(*changed.conn, types), refreshed);
      }
    }
    EXPECT_TRUE(fl::has_fact_group_lists(*changed.conn));
    EXPECT_GT(every.conn->scalar("SELECT count(*) FROM fl_event_edges")->as_int(), 0) << "no stream to compare";
  }
}

// Writes whose effect reaches rows that no key of the written row holds
// (a routine's order, a point event's day, a row leaving its key), each
// followed by the same passes on a ledger with the lists and on one without
// them: both must hold the same rows after each pass.
TEST(FactGroups, PassesOverChangedKeysReachEveryRowAWriteAffects) {
  enum Pass { dedup, activation };
  struct Write {
    std::string sql;
    core::Params params;
  };
  // A verified row of session `session` (s1: 2024-03-02, s2: 2024-03-03,
  // s3: 2024-03-04); no date (nullptr) takes the session's day.
  const auto row = [](const char* session, const char* type, const char* aspect, double value, const char* day,
                      const char* quote, const char* ingested) {
    return Write{"INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, aspect, row_state, "
                 "entity, predicate, value_num, unit, t_valid, quote, t_ingested) "
                 "VALUES (?, 'p1', ?, 'realized', ?, 'verified', 'car', 'paid', ?, '$', ?, ?, ?)",
                 {session, type, aspect, value, day ? core::Value(day) : core::Value(), quote, ingested}};
  };
  struct Case {
    const char* name;
    Pass pass;
    std::vector<Write> before, change;
  } cases[] = {
      // Every other week, then twice a week, then every other week again as
      // a purchase: the last is no repeat of the first. Two new rows share
      // the first's and the last's kind and amount, not the middle's.
      {"a routine's rows read through new rows' amounts are compared with the whole routine",
       dedup,
       {row("s1", "payment", "habitual", 2, "2024-03-01", "every other week", "t1"),
        row("s2", "payment", "habitual", 3, "2024-03-05", "twice a week", "t2"),
        row("s3", "purchase", "habitual", 2, "2024-03-09", "every other week now", "t3")},
       {row("s3", "payment", "episodic", 2, "2024-03-12", "paid 2", "t4"),
        row("s3", "purchase", "episodic", 2, "2024-03-13", "bought 2", "t5")}},
      // The middle word of a routine is no longer habitual: the last row now
      // repeats the first.
      {"a row leaving a routine",
       dedup,
       {row("s1", "payment", "habitual", 2, "2024-03-01", "every other week", "t1"),
        row("s2", "payment", "habitual", 3, "2024-03-05", "twice a week", "t2"),
        row("s3", "payment", "habitual", 2, "2024-03-09", "every other week now", "t3")},
       {{"UPDATE fl_fact_events SET aspect = 'episodic' WHERE quote = 'twice a week'", {}}}},
      // Two payments of 10 on one day («again») leave a correction to 12 in
      // doubt; once one of them moves to another day, it corrects the other.
      {"a point event moving to another day leaves its correction key",
       activation,
       {row("s1", "payment", "episodic", 10, "2024-03-01", "paid 10", "t1"),
        row("s2", "payment", "episodic", 10, "2024-03-01", "paid 10 again", "t2"),
        row("s3", "payment", "episodic", 12, "2024-03-01", "actually it was 12", "t3")},
       {{"UPDATE fl_fact_events SET t_valid = '2024-03-06' WHERE quote = 'paid 10 again'", {}}}},
      {"a point event leaving the point events leaves its correction key",
       activation,
       {row("s1", "payment", "episodic", 10, "2024-03-01", "paid 10", "t1"),
        row("s2", "payment", "episodic", 10, "2024-03-01", "paid 10 again", "t2"),
        row("s3", "payment", "episodic", 12, "2024-03-01", "actually it was 12", "t3")},
       {{"UPDATE fl_fact_events SET aspect = 'static' WHERE quote = 'paid 10 again'", {}}}},
      // An undated payment happened on its session's day: a dated correction
      // of that day replaces it.
      {"a correction of an undated point event",
       activation,
       {row("s1", "payment", "episodic", 10, nullptr, "paid 10", "t1")},
       {row("s2", "payment", "episodic", 12, "2024-03-02", "correction: it was 12", "t2")}},
      // A session renamed and moved to another day: the rows still under
      // its former id lose the day they took from it, so the level they
      // told is no longer the latest.
      {"a session renamed away from its undated rows",
       activation,
       {row("s1", "possession", "episodic", 2, nullptr, "I have 2 cars", "t1"),
        row("s2", "possession", "episodic", 3, "2024-03-01", "I have 3 cars", "t2")},
       {{"UPDATE fl_sessions SET session_id = 's9', t_occurred = '2024-03-06' WHERE session_id = 's1'", {}}}},
      // Told in two sessions with two amounts, then one amount mended to
      // the other's: the same payment told twice.
      {"a row's amount changing to another's",
       dedup,
       {row("s1", "payment", "episodic", 10, "2024-03-01", "paid 10 for the car", "t1"),
        row("s2", "payment", "episodic", 12, "2024-03-01", "paid 12 for the car", "t2")},
       {{"UPDATE fl_fact_events SET value_num = 10 WHERE quote = 'paid 12 for the car'", {}}}},
      // A payment retold as what the car holds: a level, which the next
      // level supersedes.
      {"a point event becoming a level",
       activation,
       {row("s1", "payment", "episodic", 1, "2024-03-01", "one car", "t1"),
        row("s1", "possession", "episodic", 2, "2024-03-02", "two cars", "t2")},
       {{"UPDATE fl_fact_events SET event_type = 'possession' WHERE quote = 'one car'", {}}}},
      // A group's current level read through its current rows and the rows
      // written since: its current row removed, or told of an earlier day,
      // leaves another row current.
      {"a level's current row removed",
       activation,
       {row("s1", "possession", "episodic", 2, "2024-03-01", "I have 2 cars", "t1"),
        row("s2", "possession", "episodic", 2, "2024-03-02", "I still have 2 cars", "t2")},
       {{"DELETE FROM fl_fact_events WHERE quote = 'I still have 2 cars'", {}}}},
      {"a level's current row told of an earlier day",
       activation,
       {row("s1", "measurement", "episodic", 2, "2024-03-01", "the car is 2 m long", "t1"),
        row("s2", "measurement", "episodic", 3, "2024-03-02", "the car is 3 m long", "t2")},
       {{"UPDATE fl_fact_events SET t_valid = '2024-02-01' WHERE quote = 'the car is 3 m long'", {}}}},
      // A payment told long before as a stretch of days that reaches the day
      // of one told now: both in doubt, though the first began weeks before.
      {"a stretch told before reaching a later row's day",
       dedup,
       {row("s1", "payment", "episodic", 10, "2024-02-10", "paid 10 over those weeks", "t1"),
        {"UPDATE fl_fact_events SET t_valid_end = '2024-03-01' WHERE quote = 'paid 10 over those weeks'", {}}},
       {row("s2", "payment", "episodic", 10, "2024-03-01", "paid 10 for the car", "t2")}},
      // A day that is no date compares as its words: a stretch told now
      // holds it.
      {"a row whose day is no date",
       dedup,
       {row("s1", "payment", "episodic", 10, "2024-03-1", "paid 10 in mid march", "t1")},
       {row("s2", "payment", "episodic", 10, "2024-03-01", "paid 10 for the car", "t2"),
        {"UPDATE fl_fact_events SET t_valid_end = '2024-03-20' WHERE quote = 'paid 10 for the car'", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger changed, every;
    every.drop_group_lists();
    const auto apply = [&](const std::vector<Write>& writes) {
      for (auto* l : {&changed, &every}) {
        for (const auto& w : writes) l->conn->execute(w.sql, w.params);
        if (c.pass == dedup)
          fl::dedup_events(*l->conn, 1, "p1");
        else
          ent::activate_and_supersede(*l->conn, "p1");
      }
    };
    for (auto* l : {&changed, &every})
      for (const auto& [session, day] : {std::pair{"s1", "2024-03-02"}, {"s2", "2024-03-03"}, {"s3", "2024-03-04"}})
        l->conn->execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,'p1',?,?)",
                         {session, day, day});
    // Walked twice: a pass puts back on its list the keys it wrote to.
    apply(c.before);
    apply({});
    ASSERT_EQ(state_of(*changed.conn), state_of(*every.conn));
    const std::string before = state_of(*every.conn);
    apply(c.change);
    EXPECT_EQ(state_of(*changed.conn), state_of(*every.conn));
    EXPECT_NE(state_of(*every.conn), before) << "the change must leave something to compare";
  }
}

// One payment told again and again over a long history (each session on
// its day, some of a stretch of days, some undated, some on a day that is
// no date, some about a day long past, some retold on a day already told):
// duplicate passes of windows 0 to 3 after each session mark what passes
// over every row mark, while each reads only the rows of the amount that
// the written row's days can meet, not the whole history of the amount.
TEST(FactGroups, PassesOverAmountsToldOnManyDaysReadOnlyTheDaysARowCanMeet) {
  Ledger changed, every, probe;
  every.drop_group_lists();
  std::mt19937 rng(153);
  const auto day_of = [](int k) {
    char out[16];
    std::snprintf(out, sizeof out, "2024-%02d-%02d", 1 + k / 28 % 12, 1 + k % 28);
    return std::string(out);
  };
  constexpr int kSessions = 160;
  for (int k = 0; k < kSessions; ++k) {
    SCOPED_TRACE(k);
    const std::string session = "s" + std::to_string(k), told = day_of(k);
    core::Value day = told, end;
    switch (rng() % 12) {
      case 0: day = core::Value(); break;                          // the session's day
      case 1: day = "early " + told; break;                         // no date
      case 2: end = day_of(k + 1 + static_cast<int>(rng() % 4)); break;  // a stretch
      case 3: day = day_of(k / 2); break;                           // a day long past
      case 4: day = day_of(std::max(0, k - 1 - static_cast<int>(rng() % 3))); break;  // a day told again
      default: break;
    }
    const char* quotes[] = {"paid 10 for the car", "spent 10 on the car", "paid 10 for the car again",
                            "as I mentioned, paid 10 for the car"};
    const char* quote = quotes[rng() % 4];
    const std::int64_t window = static_cast<std::int64_t>(rng() % 4 == 0 ? rng() % 4 : 0);
    for (auto* l : {&changed, &every, &probe}) {
      l->conn->execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,'p1',?,?)",
                       {session, told, told});
      l->conn->execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, aspect, row_state, entity, "
          "predicate, value_num, unit, t_valid, t_valid_end, quote, t_ingested) "
          "VALUES (?, 'p1', 'payment', 'realized', 'episodic', 'verified', 'car', 'paid', 10, '$', ?, ?, ?, ?)",
          {session, day, end, quote, "t" + std::to_string(1000 + k)});
    }
    for (auto* l : {&changed, &every}) fl::dedup_events(*l->conn, window, "p1");
    ASSERT_EQ(state_of(*changed.conn), state_of(*every.conn));
    // What a pass reads of the amount: the written row, the rows its
    // stretch widened by the window holds or reaches, the undated and those
    // of no date; no more than a few whatever the history's length.
    const auto work = fl::take_dedup_work(*probe.conn, "p1", window);
    ASSERT_TRUE(work);
    const bool dated = day.type() == core::Value::Type::text && day.as_text() != "early " + told;
    if (!dated) continue;
    const std::int64_t odd = probe.conn->scalar("SELECT count(*) FROM fl_fact_events WHERE t_valid IS NULL OR "
                                                "t_valid GLOB 'early*'")->as_int();
    EXPECT_LE(static_cast<std::int64_t>(work->rows.size()), odd + 12 + 2 * window) << "read " << work->rows.size();
  }
  EXPECT_GT(every.conn->scalar("SELECT count(*) FROM fl_fact_events WHERE dedup_of IS NOT NULL")->as_int(), 5);
  EXPECT_GT(every.conn->scalar("SELECT count(*) FROM fl_fact_events WHERE doubt IS NOT NULL")->as_int(), 5);
  EXPECT_GT(every.conn->scalar("SELECT count(*) FROM fl_fact_events WHERE dedup_of IS NULL")->as_int(), 50);
}

// An amount listed as a version before the days were kept listed it (its
// kind alone), or by a row whose day is no date, undated, or with a window
// past the years of dates, is read whole.
TEST(FactGroups, AmountsListedWithoutTheirDaysAreReadWhole) {
  struct Case {
    const char* name;
    const char* kind;  // the entry's second column
    std::int64_t window;
  } cases[] = {
      {"a key from before the days", "payment", 0},
      {"a day that is no date", "payment\\x1f~\\x1f~", 0},
      {"no day", "payment\\x1f\\x1f", 0},
      {"a window past the years of dates", "payment\\x1f2024-03-01\\x1f2024-03-01", 4000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l;
    for (int k = 0; k < 20; ++k) {
      char day[16];
      std::snprintf(day, sizeof day, "2024-%02d-01", 1 + k % 12);
      l.conn->execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, aspect, row_state, entity, "
          "predicate, value_num, unit, t_valid, quote, t_ingested) "
          "VALUES ('s1', 'p1', 'payment', 'realized', 'episodic', 'active', 'car', 'paid', 10, '$', ?, 'paid', 't')",
          {std::string(day) + (k == 5 ? "x" : "")});
    }
    ASSERT_TRUE(fl::take_dedup_work(*l.conn, "p1", c.window));
    std::string kind = c.kind;
    for (std::size_t at; (at = kind.find("\\x1f")) != std::string::npos;) kind.replace(at, 4, "\x1f");
    l.conn->execute("INSERT INTO flw_dedup_keys VALUES ('p1', 'car', 'v', ?, 10)", {kind});
    const auto work = fl::take_dedup_work(*l.conn, "p1", c.window);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->rows.size(), 20u);
  }
}

// A ledger written by a version without the work lists holds rows that no
// pass of today has read. Opened by today's code, every group and every row
// goes on the lists, so its first passes (duplicates, activation, the state
// deltas) leave what they leave on a ledger whose lists saw each write.
TEST(FactGroups, ALedgerWrittenWithoutTheWorkListsIsListedWholeWhenOpened) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Ledger old, today;
    old.drop_group_lists();
    old.drop_delta_list();
    std::int64_t rows = 0;
    int clock = 0;
    for (auto* l : {&old, &today}) {
      for (const char* s : {"s1", "s2", "s3", "s4"}) {
        l->conn->execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,?)",
                         {s, std::string(s) == "s4" ? "p2" : "p1", "2024-03-02", "2024-03-02"});
        l->conn->execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES (?, 0, 'user', 'x')", {s});
      }
    }
    for (int n = 0; n < 40; ++n) {
      const auto [sql, params] = random_write(rng, rows, clock);
      for (auto* l : {&old, &today}) l->conn->execute(sql, params);
      if (sql.rfind("INSERT", 0) == 0) ++rows;
    }
    // Every row from a user's turn, so that the state deltas have rows to read.
    for (auto* l : {&old, &today}) {
      l->conn->execute("UPDATE fl_fact_events SET turn_id = (SELECT turn_id FROM fl_turns t "
                       "WHERE t.session_id = fl_fact_events.session_id)");
      l->conn->commit();
    }
    ASSERT_FALSE(fl::has_fact_group_lists(*old.conn));
    old.reopen();
    ASSERT_TRUE(fl::has_fact_group_lists(*old.conn));
    for (auto* l : {&old, &today}) {
      fl::dedup_events(*l->conn, 1, std::nullopt);
      ent::activate_and_supersede(*l->conn, std::nullopt);
      fl::materialize_state_deltas(*l->conn);
    }
    ASSERT_GT(today.conn->scalar("SELECT count(*) FROM fl_state_deltas")->as_int(), 0) << "nothing to compare";
    ASSERT_GT(today.conn->scalar("SELECT count(*) FROM fl_fact_events WHERE row_state != 'verified'")->as_int(), 0);
    EXPECT_EQ(state_of(*old.conn), state_of(*today.conn));
  }
}

// A ledger of the version whose duplicate and activation lists held groups
// (a row's project and entity, nothing of its keys): opened by today's
// code, those lists and their triggers go and every group is listed whole,
// so the first passes leave what passes over every row leave.
TEST(FactGroups, ALedgerWithGroupListsGetsKeyListsWhenOpened) {
  const auto as_written_with_group_lists = [](Ledger& l) {
    for (const char* kind : {"trigger", "index", "table"})
      for (const auto& row : l.conn->query("SELECT name FROM sqlite_master WHERE type = ? AND (name GLOB "
                                           "'flw_dedup_*' OR name GLOB 'flw_activation_*') AND name != "
                                           "'flw_dedup_window'",
                                           {kind}))
        l.conn->execute("DROP " + std::string(kind) + " " + row[0].as_text());
    const std::string group = "(COALESCE(%.project_id,'default'), COALESCE(%.entity,''))";
    const auto of = [&](const char* row) {
      std::string g = group;
      for (auto at = g.find('%'); at != std::string::npos; at = g.find('%')) g.replace(at, 1, row);
      return g;
    };
    for (const char* list : {"flw_dedup", "flw_activation"}) {
      const std::string t = std::string(list) + "_dirty";
      l.conn->execute("CREATE TABLE " + t + " (project TEXT NOT NULL, entity TEXT NOT NULL, PRIMARY KEY (project, "
                      "entity)) WITHOUT ROWID");
      l.conn->execute("CREATE TRIGGER " + std::string(list) + "_fact_ai AFTER INSERT ON fl_fact_events BEGIN\n"
                      "    INSERT OR IGNORE INTO " + t + " VALUES " + of("new") + ";\nEND");
      l.conn->execute("CREATE TRIGGER " + std::string(list) + "_fact_au AFTER UPDATE ON fl_fact_events BEGIN\n"
                      "    INSERT OR IGNORE INTO " + t + " VALUES " + of("old") + ", " + of("new") + ";\nEND");
      l.conn->execute("CREATE TRIGGER " + std::string(list) + "_fact_ad AFTER DELETE ON fl_fact_events BEGIN\n"
                      "    INSERT OR IGNORE INTO " + t + " VALUES " + of("old") + ";\nEND");
    }
    l.conn->commit();
  };
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Ledger earlier, every;
    every.drop_group_lists();
    as_written_with_group_lists(earlier);
    ASSERT_FALSE(fl::has_fact_group_lists(*earlier.conn));
    for (auto* l : {&earlier, &every})
      for (const char* s : {"s1", "s2", "s3", "s4"})
        l->conn->execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,?)",
                         {s, std::string(s) == "s4" ? "p2" : "p1", "2024-03-02", "2024-03-02"});
    std::int64_t rows = 0;
    int clock = 0;
    for (int n = 0; n < 40; ++n) {
      const auto [sql, params] = random_write(rng, rows, clock);
      for (auto* l : {&earlier, &every}) l->conn->execute(sql, params);
      if (sql.rfind("INSERT", 0) == 0) ++rows;
    }
    for (auto* l : {&earlier, &every}) l->conn->commit();
    earlier.reopen();
    ASSERT_TRUE(fl::has_fact_group_lists(*earlier.conn));
    EXPECT_FALSE(earlier.conn->scalar("SELECT 1 FROM sqlite_master WHERE name GLOB 'flw_*_dirty' AND name != "
                                      "'flw_state_dirty' OR name GLOB 'flw_dedup_fact_*' OR name GLOB "
                                      "'flw_activation_fact_*'"));
    for (int pass = 0; pass < 2; ++pass) {
      for (auto* l : {&earlier, &every}) {
        fl::dedup_events(*l->conn, 1, std::nullopt);
        ent::activate_and_supersede(*l->conn, std::nullopt);
      }
      ASSERT_EQ(state_of(*earlier.conn), state_of(*every.conn));
    }
    ASSERT_GT(every.conn->scalar("SELECT count(*) FROM fl_fact_events WHERE dedup_of IS NOT NULL OR row_state = "
                                 "'superseded'")->as_int(), 0) << "nothing to compare";
  }
}

// A ledger written before the relink list may hold a stream that lost a
// row since it was linked: opened by today's code, its keys are linked whole
// when next touched, so the two rows the lost one stood between get their
// edge as the pass without the list gave it.
TEST(FactGroups, AStreamThatLostARowBeforeTheRelinkListIsLinkedWholeWhenNextTouched) {
  Ledger l;
  l.conn->execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES ('s1','p1',?,?)",
                  {"2024-03-01", "2024-03-01"});
  l.conn->execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES ('s1', 0, 'user', 'x')");
  const auto add = [&](const char* day, double value) {
    l.conn->execute("INSERT INTO fl_fact_events(session_id, project_id, turn_id, event_type, event_status, aspect, "
                    "row_state, entity, predicate, value_num, unit, t_valid, quote, t_ingested) "
                    "VALUES ('s1','p1',(SELECT turn_id FROM fl_turns),'possession','realized','episodic','active',"
                    "'car','has',?,'count',?,'I have cars',?)",
                    {value, day, day});
    fl::materialize_state_deltas(*l.conn);
    return l.conn->scalar("SELECT max(event_id) FROM fl_fact_events")->as_int();
  };
  const auto first = add("2024-03-01", 1), middle = add("2024-03-02", 2), last = add("2024-03-03", 3);
  // The middle row leaves the stream (and stays out of it) on a ledger
  // without the relink list.
  l.drop_delta_list();
  l.conn->execute("UPDATE fl_fact_events SET row_state = 'superseded' WHERE event_id = ?", {middle});
  l.conn->execute("DELETE FROM fl_state_deltas WHERE event_id = ?", {middle});
  l.conn->commit();
  l.reopen();
  const auto newest = add("2024-03-04", 4);
  const auto edge = [&](std::int64_t a, std::int64_t b) {
    return l.conn->scalar("SELECT count(*) FROM fl_event_edges WHERE source_event_id = ? AND target_event_id = ?",
                          {a, b})->as_int();
  };
  EXPECT_EQ(edge(first, last), 1);
  EXPECT_EQ(edge(last, newest), 1);
  EXPECT_EQ(edge(first, middle), 1) << "edges are kept";
}

// A stream's order puts its undated rows (no date, or the empty one) first,
// by id; a pass that links only the new rows to their neighbours must give
// each the edges a walk of the whole stream gives, wherever the new rows
// fall: among the undated, between them and the dated, between two days.
TEST(FactGroups, NewStreamRowsAreLinkedAsAWalkOfTheWholeStreamLinksThem) {
  const char* days[] = {nullptr, "", "2024-03-01", "2024-03-02", "2024-03-03"};
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Ledger changed, every;
    for (auto* l : {&changed, &every}) {
      l->conn->execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES "
                       "('s1', 'p1', '2024-03-01', '2024-03-01')");
      l->conn->execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES ('s1', 0, 'user', 'x')");
    }
    for (int pass = 0; pass < 8; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      for (int n = static_cast<int>(rng() % 3); n >= 0; --n) {
        const char* day = days[rng() % 5];
        for (auto* l : {&changed, &every})
          l->conn->execute("INSERT INTO fl_fact_events(session_id, project_id, turn_id, event_type, event_status, "
                           "aspect, row_state, entity, predicate, value_num, unit, t_valid, quote, t_ingested) "
                           "VALUES ('s1','p1',(SELECT turn_id FROM fl_turns),'possession','realized','episodic',"
                           "'active','car','has',?,'count',?,'I have cars','t')",
                           {static_cast<double>(pass), day ? core::Value(day) : core::Value()});
      }
      every.conn->execute("INSERT OR IGNORE INTO flw_delta_relink SELECT DISTINCT project_id, state_key FROM fl_state_deltas");
      for (auto* l : {&changed, &every}) fl::materialize_state_deltas(*l->conn);
      const char* edges = "SELECT * FROM fl_event_edges ORDER BY edge_id";
      ASSERT_EQ(dump(*changed.conn, edges), dump(*every.conn, edges));
    }
  }
}

// A removed edge puts only its own stream on the relink list, not the same
// key's stream in every other project; a ledger whose trigger still has the
// earlier text (which queued every project's) gets today's when opened.
TEST(FactGroups, ARemovedEdgeQueuesOnlyItsOwnStream) {
  constexpr const char* kEarlierTrigger = R"SQL(CREATE TRIGGER flw_delta_relink_edge_ad AFTER DELETE ON fl_event_edges
    WHEN old.relation = 'state_transition' BEGIN
    INSERT OR IGNORE INTO flw_delta_relink SELECT DISTINCT project_id, state_key FROM fl_state_deltas
    WHERE state_key = old.state_key;
END)SQL";
  struct Case {
    const char* name;
    bool earlier, reopened;
    std::int64_t queued;
  } cases[] = {
      {"today's ledger", false, false, 1},
      {"earlier trigger, not yet opened by today's code", true, false, 2},
      {"earlier trigger, opened by today's code", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l;
    for (const char* p : {"p1", "p2"}) {
      const std::string s = std::string("s-") + p;
      l.conn->execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,?)",
                      {s, p, "2024-03-01", "2024-03-01"});
      l.conn->execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES (?, 0, 'user', 'x')", {s});
      for (const char* day : {"2024-03-01", "2024-03-02"})
        l.conn->execute("INSERT INTO fl_fact_events(session_id, project_id, turn_id, event_type, event_status, aspect, "
                        "row_state, entity, predicate, value_num, unit, t_valid, quote, t_ingested) "
                        "VALUES (?,?,(SELECT turn_id FROM fl_turns WHERE session_id = ?),'possession','realized',"
                        "'episodic','active','car','has',?,'count',?,'I have cars',?)",
                        {s, p, s, std::string(day) == "2024-03-01" ? 1.0 : 2.0, day, day});
    }
    fl::materialize_state_deltas(*l.conn);
    ASSERT_EQ(l.conn->scalar("SELECT count(*) FROM fl_event_edges")->as_int(), 2);
    if (c.earlier) {
      l.conn->execute("DROP TRIGGER flw_delta_relink_edge_ad");
      l.conn->execute(kEarlierTrigger);
      l.conn->commit();
    }
    if (c.reopened) l.reopen();
    l.conn->execute("DELETE FROM flw_delta_relink");
    l.conn->execute("DELETE FROM fl_event_edges WHERE source_event_id = 1");
    EXPECT_EQ(l.conn->scalar("SELECT count(*) FROM flw_delta_relink")->as_int(), c.queued);
    EXPECT_TRUE(l.conn->scalar("SELECT 1 FROM flw_delta_relink WHERE project = 'p1' AND state_key = 'car'"));
    l.conn->commit();
  }
}

// A pass of a narrow day window leaves two retellings a day apart unmarked;
// a later pass of a wider window must still mark one, though neither row
// changed in between, whichever scopes the two passes had.
TEST(FactGroups, AWiderWindowWalksWhatANarrowerOneLeft) {
  struct Case {
    const char* name;
    std::optional<std::string> first, second;
  } cases[] = {
      {"one project twice", "p1", "p1"},
      {"then every project", "p1", std::nullopt},
      {"every project, then one", std::nullopt, "p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l;
    for (const char* s : {"s1", "s2"})
      l.conn->execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,'p1',?,?)",
                      {s, "2024-03-01", "2024-03-01"});
    for (const char* s : {"s1", "s2"})
      l.conn->execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, row_state, entity, value_num, "
          "unit, t_valid, quote, t_ingested) VALUES (?, 'p1', 'purchase', 'realized', 'verified', 'car', 2, '$', ?, "
          "'paid 2', ?)",
          {s, std::string(s) == "s1" ? "2024-03-01" : "2024-03-02", s});
    EXPECT_EQ(fl::dedup_events(*l.conn, 0, c.first), 0);
    EXPECT_EQ(fl::dedup_events(*l.conn, 1, c.second), 1);
    EXPECT_EQ(fl::dedup_events(*l.conn, 1, c.second), 0);
  }
}

}  // namespace
