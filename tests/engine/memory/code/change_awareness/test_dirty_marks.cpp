// Dirty marking of facts and assertions on a real core database file.
#include <gtest/gtest.h>

#include "change_fixture.hpp"
#include "support/user_home.hpp"
#include "engine/memory/code/change_awareness/dirty_ids.hpp"
#include "engine/memory/code/change_awareness/dirty_marks.hpp"
#include "engine/memory/base/ledger/facts.hpp"

namespace ca = engine::memory::change_awareness;
using changetest::ChangeDb;
using changetest::Refs;
using Strings = std::vector<std::string>;

namespace {

// Equals the default recorded_at of Refs, so a default row counts as recorded in time for a
// default event.
constexpr const char* T = "2026-01-01T00:00:00Z";

// Leaves the dependency graph, the change class and the propagation flag unset; tests that need
// them set them on the result.
ca::FileChangeEvent change(std::string path, Strings symbols = {}, std::string ts = T) {
  return ca::FileChangeEvent{.path = std::move(path), .timestamp = std::move(ts), .symbols_mutated = std::move(symbols)};
}

class DirtyMarks : public ChangeDb {
 protected:
  // What the file-change intake does: record the event, then mark.
  ca::DirtyCounts file_changed(const ca::FileChangeEvent& e) {
    // Marking alone writes no event row. Tests that call mark_dirty_for_change directly therefore
    // leave file_watch_events untouched.
    ca::record_file_change(conn, "p1", e);
    return ca::mark_dirty_for_change(conn, "p1", e);
  }
};

}  // namespace

// The file-change intake: a change at the fact's own second flags it and
// commits; the same report again flags nothing; later facts stay clean; and
// times compare as texts.
TEST_F(DirtyMarks, IntakeFlagsAtOnceAndCommits) {
  const auto fact = add_fact({.files = R"(["util.py"])", .recorded_at = T});
  const auto later = add_fact({.files = R"(["util.py"])", .recorded_at = "2026-01-01T00:00:01Z"});
  conn.commit();
  // The fact names only util.py and the event has a full path, yet they match by file name. The
  // time limit is inclusive: a fact recorded at the event's own second is flagged.
  EXPECT_EQ(file_changed(change("/home/me/proj/src/util.py")), (ca::DirtyCounts{.facts = 1}));
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(committed_dirty("facts", fact), 1);
  EXPECT_EQ(committed_dirty("facts", later), 0);
  // The counts cover newly flagged rows, so a repeated report returns zeros although the fact is
  // still dirty.
  EXPECT_EQ(file_changed(change("/home/me/proj/src/util.py")), (ca::DirtyCounts{}));

  // Text order: the full stop sorts before the letter Z.
  const auto at_18 = add_fact({.files = R"(["util.py"])", .recorded_at = "2026-01-01T13:50:18Z"}, "p3");
  conn.commit();
  // The event's 18.123Z therefore sorts before the fact's 18Z, and the fact is treated as recorded
  // after the change.
  EXPECT_EQ(ca::mark_dirty_for_change(conn, "p3", change("src/util.py", {}, "2026-01-01T13:50:18.123Z")),
            (ca::DirtyCounts{}));
  EXPECT_EQ(committed_dirty("facts", at_18), 0);
}

// A fact written through the ledger carries the references its text names,
// and a change of that file (or of a named symbol) flags it.
TEST_F(DirtyMarks, LedgerFactsCarryTheirReferences) {
  using namespace engine::memory::ledger;
  // Goes through create_fact instead of the fixture's bare insert, so the reference columns are
  // filled from the text.
  auto write = [&](std::string text) {
    return create_fact(conn, "p1",
                       NewFact{.type = "mutable_fact",
                               .text = std::move(text),
                               .embedding = std::string("\x00\x00\x80\x3f", 4),
                               .importance = 5,
                               .source_episode_ids = std::vector<std::int64_t>{1}});
  };
  const auto helpers = write("Call os.path.join(a, b) in utils/helpers.py");
  const auto other_fact = write("Use MAX_RETRIES from the retry policy");
  // A dotted call is stored under its full name and under its last part, so a change that reports
  // just "join" can match as well.
  EXPECT_EQ(conn.scalar("SELECT referenced_symbols || '|' || referenced_files FROM facts WHERE id = ?", {helpers})
                ->as_text(),
            R"(["join", "os.path.join"]|["utils/helpers.py"])");
  // The ledger sets the recording time itself. Reading it back gives an event time that is not
  // earlier than the fact.
  const auto at = conn.scalar("SELECT recorded_at FROM facts WHERE id = ?", {helpers})->as_text();
  EXPECT_EQ(file_changed(change("D:\\work\\utils\\HELPERS.PY", {}, at)), (ca::DirtyCounts{.facts = 1}));
  // The second fact names no file, so it is flagged by its symbol alone, without regard to case.
  // The first fact is not counted again.
  EXPECT_EQ(file_changed(change("src/retry.py", {"max_retries"}, at)), (ca::DirtyCounts{.facts = 1}));
  EXPECT_EQ(committed_dirty("facts", helpers), 1);
  EXPECT_EQ(committed_dirty("facts", other_fact), 1);
}

// Each case is stored as a fact and as an assertion, and one event is applied to all of them. A
// row depends on the change if it shares a file name or a symbol with it, ignoring case and
// directory. It must also be active and recorded no later than the event. References that are not
// a valid JSON array match nothing and raise no error.
TEST_F(DirtyMarks, WhichRowsDependOnTheChange) {
  const struct {
    const char* name;
    Refs refs;
    bool flagged;
  } cases[] = {
      {"bare file name", {.files = R"(["util.py"])"}, true},
      {"relative path", {.files = R"(["src/util.py"])"}, true},
      {"same name elsewhere", {.files = R"(["lib/util.py"])"}, true},
      {"name in other case", {.files = R"(["UTIL.PY"])"}, true},
      {"one of several files", {.files = R"(["a.md", "src\\util.py"])"}, true},
      {"other file", {.files = R"(["utils.py"])"}, false},
      {"changed symbol in other case", {.files = R"(["x.py"])", .symbols = R"(["Parse_Config"])"}, true},
      {"unchanged symbol", {.files = R"(["x.py"])", .symbols = R"(["load_env"])"}, false},
      {"null references", {}, false},
      {"malformed references", {.files = "[\"util.py\"", .symbols = "{\"parse_config\": 1}"}, false},
      {"recorded in the same second", {.files = R"(["util.py"])", .recorded_at = "2026-01-01T12:00:00Z"}, true},
      {"recorded one second later", {.files = R"(["util.py"])", .recorded_at = "2026-01-01T12:00:01Z"}, false},
      {"empty recorded_at", {.files = R"(["util.py"])", .recorded_at = ""}, true},
      {"not active", {.files = R"(["util.py"])", .status = "superseded"}, false},
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> ids;
  std::int64_t expect = 0;
  for (const auto& c : cases) {
    ids.emplace_back(add_fact(c.refs), add_assertion(c.refs));
    // A flagged case adds 1, so the expected totals follow the table: 8 facts and 8 assertions.
    expect += c.flagged;
  }
  // Matches the changed file but belongs to another project, so it must stay clean.
  add_fact({.files = R"(["util.py"])"}, "p2");
  conn.commit();
  // Noon lies after the default recorded_at, so time decides just those cases that set their own.
  const auto counts = file_changed(change("C:\\repo\\src\\util.py", {"parse_config"}, "2026-01-01T12:00:00Z"));
  EXPECT_EQ(counts, (ca::DirtyCounts{.facts = expect, .assertions = expect}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(committed_dirty("facts", ids[i].first), cases[i].flagged) << cases[i].name;
    EXPECT_EQ(committed_dirty("assertions", ids[i].second), cases[i].flagged) << cases[i].name;
  }
  EXPECT_EQ(committed("facts", "project_id = 'p2' AND dirty = 1"), 0);
}

TEST(DependsOn, ScopePreciseDecidesBySymbolsAlone) {
  // This reference matches the changed path in every row of the table, so a false result means
  // that the symbols overruled the file.
  const char* file = R"(["src/config.py"])";
  const struct {
    const char* name;
    const char* symbols;
    Strings ev_symbols;
    bool scope_precise, expect;
  } cases[] = {
      {"precise: other symbol of the changed file", R"(["load_env"])", {"parse_config"}, true, false},
      {"precise: the changed symbol", R"(["Parse_Config"])", {"parse_config"}, true, true},
      {"precise: no symbols recorded", nullptr, {"parse_config"}, true, false},
      {"precise without event symbols: the file decides", R"(["load_env"])", {}, true, true},
      {"not precise: the file decides", R"(["load_env"])", {"parse_config"}, false, true},
  };
  for (const auto& c : cases) {
    // A null pointer in the table stands for a NULL column, which differs from an empty JSON list.
    const auto symbols = c.symbols ? std::optional<std::string_view>(c.symbols) : std::nullopt;
    EXPECT_EQ(ca::_depends_on(file, symbols, "/r/src/config.py", c.ev_symbols, c.scope_precise), c.expect)
        << c.name;
  }
  // Non-ASCII names compare by the full lower-case mapping.
  EXPECT_TRUE(ca::_depends_on(R"(["\u00c9T\u00c9.PY"])", std::nullopt, "src/\u00e9t\u00e9.py", {}));
  // The raw string leaves the escape for the JSON parser, while the compiler resolves the one in
  // the event. Both become the Greek letter delta, upper and lower case, which a mapping limited
  // to ASCII would not match.
  EXPECT_TRUE(ca::_depends_on(std::nullopt, R"(["\u0394ELTA"])", "x.py", {"\u03b4elta"}));
}

// An explicit flag decides first, whatever the class says. Otherwise the class is trimmed and
// compared without case, and just "cosmetic" and "body_logic" stop the spread. Missing, empty and
// unknown classes propagate, so an unrecognised change flags too much rather than too little.
// U+3000 is a space outside ASCII and is trimmed too.
TEST(EventPropagates, ExplicitFlagThenChangeClass) {
  const struct {
    std::optional<std::string> change_class;
    std::optional<bool> propagate;
    bool expect;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"", std::nullopt, true},
      {"signature", std::nullopt, true},
      {" SIGNATURE ", std::nullopt, true},
      {"\tSignature\u3000", std::nullopt, true},
      {"cosmetic", std::nullopt, false},
      {"body_logic", std::nullopt, false},
      {"BODY_LOGIC", std::nullopt, false},
      {"renamed", std::nullopt, true},
      {"signature", false, false},
      {"cosmetic", true, true},
  };
  for (const auto& c : cases) {
    ca::FileChangeEvent e = change("a.py");
    e.change_class = c.change_class;
    e.propagate_to_callers = c.propagate;
    EXPECT_EQ(ca::_event_propagates_to_callers(e), c.expect) << c.change_class.value_or("<none>");
  }
}

// Widening to callers by the engine configuration file and the change class.
TEST_F(DirtyMarks, WideningByConfigurationAndChangeClass) {
  testsupport::UserHome home;
  const std::string propagate = "[flags]\ndependency_staleness_propagation = true\n";
  // Appends to the same [flags] table, which works because the first text ends with a newline.
  const std::string respect = propagate + "dependency_staleness_respects_change_class = true\n";
  const struct {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> change_class;
    std::optional<bool> propagate_to_callers;
    // Whether the event carries a dependency graph; without one there are no callers to find.
    bool graph;
    bool flagged;
  } cases[] = {
      {"no configuration file", std::nullopt, std::nullopt, std::nullopt, true, false},
      {"propagation off", "[flags]\ndependency_staleness_propagation = false\n", std::nullopt, std::nullopt, true,
       false},
      {"unreadable configuration", "[flags\n", std::nullopt, std::nullopt, true, false},
      {"propagation on", propagate, std::nullopt, std::nullopt, true, true},
      {"on, but no graph", propagate, std::nullopt, std::nullopt, false, false},
      {"on, class ignored", propagate, "cosmetic", std::nullopt, true, true},
      {"class respected: cosmetic", respect, "cosmetic", std::nullopt, true, false},
      {"class respected: body_logic", respect, "body_logic", std::nullopt, true, false},
      {"class respected: signature", respect, "signature", std::nullopt, true, true},
      {"class respected: SIGNATURE with a blank", respect, "SIGNATURE ", std::nullopt, true, true},
      {"class respected: unrecognised", respect, "moved", std::nullopt, true, true},
      {"class respected: empty", respect, "", std::nullopt, true, true},
      {"class respected: none", respect, std::nullopt, std::nullopt, true, true},
      {"class respected: explicit false wins", respect, "signature", false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new project for each case keeps flags set by earlier cases out of the counts.
    const std::string project = "w" + std::to_string(++n);
    // Removes the previous case's file first, so a case without configuration really runs without
    // one. Removing a missing file is not an error. The cases also depend on the new content being
    // picked up by the next call.
    std::filesystem::remove(home.config_dir() / "quillmere_v6.toml");
    if (c.config) testsupport::UserHome::write(home.config_dir() / "quillmere_v6.toml", *c.config);
    // Only the caller "main" names nothing that changed itself.
    const auto caller = add_fact({.files = R"(["app.py"])", .symbols = R"(["main"])"}, project);
    // Its symbol does not occur in the graph, so it must stay clean even when the change is
    // widened.
    const auto bystander = add_fact({.files = R"(["app.py"])", .symbols = R"(["helper"])"}, project);
    conn.commit();
    ca::FileChangeEvent e = change("src/config.py", {"parse_config"});
    // main depends on parse_config, so widening a change of parse_config reaches main. The io
    // entry lies in the other direction and is not affected.
    if (c.graph) e.dep_graph = ca::DepGraph{{"main", {"parse_config"}}, {"parse_config", {"io"}}};
    e.change_class = c.change_class;
    e.propagate_to_callers = c.propagate_to_callers;
    EXPECT_EQ(ca::mark_dirty_for_change(conn, project, e).facts, c.flagged ? 1 : 0) << c.name;
    EXPECT_EQ(committed_dirty("facts", caller), c.flagged) << c.name;
    EXPECT_EQ(committed_dirty("facts", bystander), 0) << c.name;
  }
}

// Clearing matches by file name within one project. A flag that came from a symbol stays, because
// that row does not name the cleared file.
TEST_F(DirtyMarks, ClearingByPathLeavesSymbolOnlyFlags) {
  const auto by_file = add_fact({.files = R"(["src/util.py"])"});
  const auto by_symbol = add_fact({.files = R"(["x.py"])", .symbols = R"(["parse_config"])"});
  const auto superseded = add_fact({.files = R"(["util.py"])"});
  const auto assertion = add_assertion({.files = R"(["UTIL.py"])"});
  const auto elsewhere = add_fact({.files = R"(["util.py"])"}, "p2");
  conn.commit();
  // The third fact is still active at this point, so it is counted with the other two.
  EXPECT_EQ(file_changed(change("C:\\r\\src\\util.py", {"parse_config"})),
            (ca::DirtyCounts{.facts = 3, .assertions = 1}));
  // Marks the row in p2 directly, without recording an event, so the count of open events at the
  // end stays at one.
  ca::mark_dirty_for_change(conn, "p2", change("util.py"));
  // Retired after it was flagged, so the row keeps its flag but drops out of the list of dirty
  // ids.
  conn.execute("UPDATE facts SET status = 'superseded' WHERE id = ?", {superseded});
  conn.commit();
  // The read path lists active flagged rows only.
  EXPECT_EQ(ca::dirty_fact_ids(conn, "p1"), (std::vector<std::int64_t>{by_file, by_symbol}));
  EXPECT_EQ(ca::dirty_assertion_ids(conn, "p1"), (std::vector<std::int64_t>{assertion}));

  // A different root and slash style from the event still select the same rows, since the file
  // name is what matches.
  ca::clear_dirty_for_path(conn, "p1", "/home/me/r/src/util.py");
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(committed_dirty("facts", by_file), 0);
  EXPECT_EQ(committed_dirty("facts", by_symbol), 1);
  // Clearing reaches rows that are no longer active, unlike marking and listing.
  EXPECT_EQ(committed_dirty("facts", superseded), 0);
  EXPECT_EQ(committed_dirty("assertions", assertion), 0);
  EXPECT_EQ(committed_dirty("facts", elsewhere), 1);
  EXPECT_EQ(ca::dirty_fact_ids(conn, "p1"), (std::vector<std::int64_t>{by_symbol}));
  // Clearing flags does not close events.
  EXPECT_EQ(committed("file_watch_events", "processed = 0"), 1);
}

// A failing mark takes back its flags and leaves no transaction of its own:
// another connection can write at once.
TEST_F(DirtyMarks, FailingMarkLeavesNoOpenTransaction) {
  // This fact matches the event and would be flagged, so a flag left behind by the failed call
  // would show. The replacement assertions table lacks the reference columns.
  const auto fact = add_fact({.files = R"(["util.py"])"});
  conn.commit();
  // Facts are flagged first, then the assertions table fails.
  conn.executescript(
      "DROP TABLE assertions; "
      "CREATE TABLE assertions (id INTEGER PRIMARY KEY, project_id TEXT, status TEXT, recorded_at TEXT, "
      "dirty INTEGER NOT NULL DEFAULT 0)");
  // Without a waiting time, a lock still held by the first connection fails the write at once
  // instead of delaying the test.
  other.set_busy_timeout(0);
  auto other_writes = [&] {
    other.execute("INSERT INTO file_watch_events (project_id, path, ts) VALUES ('p9', 'x', 'y')");
    other.commit();
  };

  EXPECT_THROW(ca::mark_dirty_for_change(conn, "p1", change("util.py")), core::OperationalError);
  EXPECT_FALSE(conn.in_transaction());
  // Read on the marking connection itself, which would also see an uncommitted flag.
  EXPECT_EQ(conn.scalar("SELECT dirty FROM facts WHERE id = ?", {fact})->as_int(), 0);
  EXPECT_NO_THROW(other_writes());

  // A caller's own pending write survives; only the call's flags go.
  conn.execute("INSERT INTO file_watch_events (project_id, path, ts) VALUES ('p1', 'pending', 'z')");
  // The insert has opened a transaction that belongs to the caller. The failing call must undo its
  // own flags inside it without ending it, as a full rollback would lose the pending row.
  EXPECT_THROW(ca::mark_dirty_for_change(conn, "p1", change("util.py")), core::OperationalError);
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(count("file_watch_events", "path = 'pending'"), 1);
  EXPECT_EQ(conn.scalar("SELECT dirty FROM facts WHERE id = ?", {fact})->as_int(), 0);
  // Drops the pending row and ends the caller's transaction.
  conn.rollback();

  // A facts table without the reference columns fails before any flag.
  testsupport::TempDir dir2;
  core::Connection bare((dir2.path() / "bare.db").string());
  // Opened without a waiting time, so the write at the end shows whether the failed call still
  // holds a lock.
  core::Connection bare_other((dir2.path() / "bare.db").string(), 0);
  bare.executescript(
      "CREATE TABLE facts (id INTEGER PRIMARY KEY, project_id TEXT, text TEXT, status TEXT, recorded_at TEXT);"
      "CREATE TABLE t (x)");
  // Here the first statement on facts already fails, so there is no flag to take back, but the
  // transaction must be closed all the same.
  EXPECT_THROW(ca::mark_dirty_for_change(bare, "p1", change("util.py")), core::OperationalError);
  EXPECT_FALSE(bare.in_transaction());
  EXPECT_NO_THROW(bare_other.execute("INSERT INTO t VALUES (1)"); bare_other.commit());
}
