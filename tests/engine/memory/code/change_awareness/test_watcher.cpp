// The file-change event log on a real core database file.
#include <gtest/gtest.h>

#include "change_fixture.hpp"
#include "engine/memory/code/change_awareness/watcher.hpp"

namespace ca = engine::memory::change_awareness;
using changetest::ChangeDb;
using changetest::Refs;
using Ids = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;

namespace {
// Adds two helpers to the shared database fixture: one writes short events through conn, the other
// reads a stored row back through other.
class FileEventLog : public ChangeDb {
 protected:
  std::string row_text(std::int64_t id) {
    // The id is not selected, so two rows with the same content give the same text. The coalesce
    // turns a null sha into the word NULL, because the loop below reads non-integers as text.
    const auto row = other.query_one(
        "SELECT project_id, path, ts, change_type, coalesce(git_sha, 'NULL'), symbols_mutated, processed "
        "FROM file_watch_events WHERE id = ?",
        {id});
    std::string out;
    // Each value is followed by a bar, the last one too, so expected texts end in "|".
    for (const auto& v : row->values()) out += (v.type() == core::Value::Type::integer ? std::to_string(v.as_int()) : v.as_text()) + "|";
    return out;
  }
  // Sets only path and time; the remaining event fields keep their defaults.
  void event(std::string path, std::string ts, std::string project = "p1") {
    ca::record_file_change(conn, project, ca::FileChangeEvent{.path = std::move(path), .timestamp = std::move(ts)});
  }
};
}  // namespace

TEST_F(FileEventLog, DefaultEventTakesTheClockAndModified) {
  const ca::FileChangeEvent e{.path = "a.py"};
  EXPECT_EQ(e.timestamp, "2026-01-31T09:05:00Z");
  EXPECT_EQ(e.change_type, "modified");
  // The default timestamp is taken when an event is built, so e keeps the old time and only the
  // new event sees this clock. Fractions are cut off, not rounded: 12.999 seconds gives 12.
  set_clock("2026-02-01T10:11:12.999Z");
  EXPECT_EQ(ca::FileChangeEvent{.path = "a.py"}.timestamp, "2026-02-01T10:11:12Z");
}

TEST_F(FileEventLog, RecordStoresTheContractFieldsAndCommits) {
  const ca::FileChangeEvent plain{.path = "C:\\Repo\\src\\a.py", .timestamp = "2026-01-01T00:00:00Z"};
  const auto first = ca::record_file_change(conn, "p1", plain);
  // No transaction is left open, so the caller does not have to commit after recording.
  EXPECT_FALSE(conn.in_transaction());
  // The path is stored as given, with its backslashes and upper case. An event without symbols
  // stores an empty JSON array, and a new row starts as unprocessed.
  EXPECT_EQ(row_text(first), "p1|C:\\Repo\\src\\a.py|2026-01-01T00:00:00Z|modified|NULL|[]|0|");

  // The steering fields leave no trace; every call is a new row.
  ca::FileChangeEvent steered = plain;
  steered.scope_precise = true;
  steered.dep_graph = ca::DepGraph{{"main", {"f"}}};
  steered.change_class = "signature";
  steered.propagate_to_callers = false;
  const auto second = ca::record_file_change(conn, "p1", steered);
  EXPECT_NE(second, first);
  EXPECT_EQ(row_text(second), row_text(first));

  const ca::FileChangeEvent full{.path = "src/b.py",
                                 .timestamp = "2026-01-02T00:00:00Z",
                                 .change_type = "deleted",
                                 .git_sha = "abc123",
                                 .symbols_mutated = {"caf\u00e9", "parse_config", "\U0001F600"}};
  // Symbols are stored as ASCII-only JSON: the accented letter becomes one escape, and the
  // character beyond the 16-bit range becomes a surrogate pair. The raw string holds these
  // backslashes literally.
  EXPECT_EQ(row_text(ca::record_file_change(conn, "p2", full)),
            "p2|src/b.py|2026-01-02T00:00:00Z|deleted|abc123|"
            R"(["caf\u00e9", "parse_config", "\ud83d\ude00"])"
            "|0|");
}

TEST_F(FileEventLog, DirtyPathsAndMarkProcessed) {
  EXPECT_TRUE(ca::dirty_paths(conn, "p1").empty());
  event("src/a.py", "2026-03-01T12:00:20Z");
  // Inserted later but with an earlier time: the path must report its greatest timestamp,
  // 12:00:20, not that of the last row.
  event("src/a.py", "2026-03-01T12:00:10Z");
  event("SRC/a.py", "2026-03-01T12:00:05Z");
  event("src/b.py", "2026-03-01T12:00:00Z", "p2");
  const std::map<std::string, std::string> both = {{"SRC/a.py", "2026-03-01T12:00:05Z"},
                                                   {"src/a.py", "2026-03-01T12:00:20Z"}};
  EXPECT_EQ(ca::dirty_paths(conn, "p1"), both);

  // Exact, case-sensitive path: the SRC/ events stay open.
  ca::mark_processed(conn, "p1", "src/a.py");
  EXPECT_FALSE(conn.in_transaction());
  // Both events of src/a.py are closed by the one call, not just the newest.
  EXPECT_EQ(committed("file_watch_events", "processed = 1"), 2);
  const std::map<std::string, std::string> rest = {{"SRC/a.py", "2026-03-01T12:00:05Z"}};
  EXPECT_EQ(ca::dirty_paths(conn, "p1"), rest);
  // A later event of a closed path opens it again; closing never deletes.
  event("src/a.py", "2026-03-01T12:01:00Z");
  EXPECT_EQ(ca::dirty_paths(conn, "p1").at("src/a.py"), "2026-03-01T12:01:00Z");
  // Four events from the start of the test plus the reopening one.
  EXPECT_EQ(count("file_watch_events"), 5);
}

TEST_F(FileEventLog, StaleFactIdsByTextMentionAndStrictlyEarlierTime) {
  EXPECT_TRUE(ca::stale_fact_ids(conn, "p1").empty());
  // Stale by one second against the event at 12:00:10, and "A.py" matches a.py, so case is ignored
  // in the text although dirty paths themselves are case-sensitive.
  const auto before = add_fact({.recorded_at = "2026-03-01T12:00:09Z", .text = "The parser lives in A.py"});
  // A fact recorded in the same second as the change is not stale; only a strictly earlier time
  // counts.
  add_fact({.recorded_at = "2026-03-01T12:00:10Z", .text = "a.py again, same second"});
  add_fact({.recorded_at = "2026-03-01T12:00:00Z", .text = "unrelated text"});
  // Old enough and naming the file, but its status keeps it out of the result.
  add_fact({.recorded_at = "2026-03-01T12:00:00Z", .status = "superseded", .text = "old a.py"});
  const auto other_project = add_fact({.recorded_at = "2026-03-01T12:00:00Z", .text = "a.py"}, "p2");
  // The later dirty path is the one that makes this fact stale.
  const auto second_path =
      add_fact({.recorded_at = "2026-03-01T12:00:30Z", .text = "see a.py and the notes in docs/x.md"});
  // An empty recording time sorts before any timestamp, so this fact counts as earlier than the
  // change.
  const auto whole_path = add_fact({.recorded_at = "", .text = "c:\\repo\\a.py"});
  conn.commit();
  event("C:\\repo\\a.py", "2026-03-01T12:00:10Z");
  event("docs/x.md", "2026-03-01T12:00:40Z");
  // The third fact in the list was recorded at 12:00:30, after the a.py event at 12:00:10 but
  // before the docs/x.md event at 12:00:40.
  EXPECT_EQ(ca::stale_fact_ids(conn, "p1"), (Ids{before, second_path, whole_path}));
  EXPECT_TRUE(ca::stale_fact_ids(conn, "p3").empty());
  (void)other_project;

  // A dirty path without a file name is mentioned by every fact.
  event("/", "2026-03-01T13:00:00Z", "p2");
  // The base name of "/" is empty, and an empty text is found in any fact; the time condition is
  // met here as well.
  EXPECT_EQ(ca::stale_fact_ids(conn, "p2"), (Ids{other_project}));
}

TEST(Basename, BothRules) {
  // Both separators split a path, and a drive prefix is dropped even without a slash after it.
  // Trailing separators and "." parts are ignored, so "a/./" gives "a", but ".." is kept as a
  // name. A server and share alone form a root, which has no name and gives an empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"src/a.py", "a.py"},
      {"C:\\repo\\src\\A.PY", "A.PY"},
      {"C:/repo/src/a.py", "a.py"},
      {"a/b/", "b"},
      {"C:a.py", "a.py"},
      {"\\\\server\\share\\f.py", "f.py"},
      {"\\\\server\\share", ""},
      {"a/..", ".."},
      {"a/./", "a"},
      {"dir\\sub\\.\\", "sub"},
      {"/", ""},
      {"", ""},
      {".", ""},
      {"C:", ""},
      {"\u00e9:x.py", "x.py"},
      {"util.py", "util.py"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ca::_basename(in), out) << in;
}

TEST(Loads, TolerantArrayReading) {
  const struct {
    // A missing value, or JSON that is not an array, gives an empty list. A malformed array gives
    // nothing at all, not the elements before the error; a trailing comma, a raw tab or invalid
    // UTF-8 inside a string is enough. Elements that are not strings become Python's text for
    // them, so true turns into "True" and ["y"] into "['y']".
    std::optional<std::string> in;
    Strings out;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"null", {}},
      {R"({"a": 1})", {}},
      {R"("a.py")", {}},
      {R"(["a.py", )", {}},
      {"not json", {}},
      {R"(["a.py", "caf\u00e9"])", {"a.py", "caf\u00e9"}},
      {R"(["x", 1, true, null, 1.5, ["y"]])", {"x", "1", "True", "None", "1.5", "['y']"}},
      {" [ \"a\" ,\n\"b\" ] ", {"a", "b"}},
      {"[]", {}},
      {R"(["a\"b", "c\u00e9"])", {"a\"b", "c\u00e9"}},
      {R"(["a",])", {}},
      {R"(["a"] x)", {}},
      {"[\"\xff\"]", {}},
      {"[\"tab\there\"]", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ca::_loads(c.in), c.out) << c.in.value_or("<null>");
    // The in-place reading used by dirty marking gives the same elements.
    Strings visited;
    ca::visit_loads(c.in, [&](std::string_view v) {
      // Copied into a string, so the comparison after the walk does not depend on how long the
      // view stays valid.
      visited.emplace_back(v);
      return true;
    });
    EXPECT_EQ(visited, c.out) << c.in.value_or("<null>");
  }
}
