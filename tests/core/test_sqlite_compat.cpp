/*
 * Checks the SQLite wrapper from error mapping, through values, cursors, transactions and
 * extension loading, to the choice of driver. Many tests are tables of cases: kind_of runs a
 * callable and turns the exception it raises into a plain value that a row can be compared with.
 * Tests that need a second connection or a reopened database use a file from db_file, with the
 * TempDir declared ahead of the connections so that they are destroyed before it. Driver selection
 * runs on FakeDriver, whose counters show which drivers were opened and whether each open was
 * matched by a close.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/sqlite_compat.hpp"
#include "core/version.hpp"
#include "support/test_env.hpp"

using namespace core;

namespace {

// base_only stands for an Error that is neither of the two specific types, so a test can tell "not
// operational" apart from "operational".
enum class Kind { operational, integrity, base_only };

// Handlers are tried in order, so the two specific types must stay ahead of Error, which would
// otherwise take them as base_only. An exception of another type, such as std::out_of_range, is
// not caught here and reaches the caller.
Kind kind_of(const std::function<void()>& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const OperationalError& e) {
    if (message) *message = e.what();
    return Kind::operational;
  } catch (const IntegrityError& e) {
    if (message) *message = e.what();
    return Kind::integrity;
  } catch (const Error& e) {
    if (message) *message = e.what();
    return Kind::base_only;
  }
  // The recorded failure is what fails the test when nothing is raised: the value returned next is
  // only a filler, and would compare equal in a case that expects base_only.
  ADD_FAILURE() << "no database error raised";
  return Kind::base_only;
}

// The same directory and name give the same path, which is how two connections in a test come to
// share one database.
std::string db_file(const testsupport::TempDir& dir, const char* name = "t.db") {
  return (dir.path() / name).string();
}

// A table name cannot be a bound parameter, so it is joined into the text; pass only literals.
// COUNT(*) yields a row even for an empty table, so the result can be dereferenced. Uncommitted
// rows of this same connection are counted too.
std::int64_t count(Connection& c, const char* table) {
  return c.scalar(std::string("SELECT COUNT(*) FROM ") + table)->as_int();
}

}  // namespace

TEST(SqliteErrors, PrimaryResultCodesMapToKinds) {
  struct Case {
    int code;
    Kind kind;
  } cases[] = {
      {SQLITE_ERROR, Kind::operational},     {SQLITE_PERM, Kind::operational},
      {SQLITE_ABORT, Kind::operational},     {SQLITE_BUSY, Kind::operational},
      {SQLITE_LOCKED, Kind::operational},    {SQLITE_READONLY, Kind::operational},
      {SQLITE_INTERRUPT, Kind::operational}, {SQLITE_IOERR, Kind::operational},
      {SQLITE_FULL, Kind::operational},      {SQLITE_CANTOPEN, Kind::operational},
      {SQLITE_PROTOCOL, Kind::operational},  {SQLITE_EMPTY, Kind::operational},
      {SQLITE_SCHEMA, Kind::operational},    {SQLITE_CONSTRAINT, Kind::integrity},
      {SQLITE_MISMATCH, Kind::integrity},    {SQLITE_CORRUPT, Kind::base_only},
      {SQLITE_NOTADB, Kind::base_only},      {SQLITE_TOOBIG, Kind::base_only},
      {SQLITE_RANGE, Kind::base_only},       {SQLITE_NOMEM, Kind::base_only},
      // Extended codes map by their primary part.
      {SQLITE_CONSTRAINT_UNIQUE, Kind::integrity},
      {SQLITE_BUSY_SNAPSHOT, Kind::operational},
      {SQLITE_IOERR_READ, Kind::operational},
  };
  // An extended code carries its primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is 2067 =
  // 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT, hence integrity. The text handed in must come out
  // of what() unchanged, with nothing added.
  for (const auto& c : cases) {
    std::string msg;
    EXPECT_EQ(kind_of([&] { raise_sqlite_error(c.code, "m"); }, &msg), c.kind) << "code " << c.code;
    EXPECT_EQ(msg, "m");
  }
}

TEST(SqliteErrors, StatementsRaiseTheMappedKindWithSqliteMessage) {
  testsupport::TempDir dir;
  Connection c(db_file(dir));
  c.executescript(R"(
    CREATE TABLE parent (id INTEGER PRIMARY KEY);
    CREATE TABLE t (id INTEGER PRIMARY KEY, u TEXT UNIQUE, n TEXT NOT NULL,
                    k INTEGER CHECK (k > 0), p INTEGER REFERENCES parent(id));
    INSERT INTO t (u, n, k) VALUES ('a', 'x', 1);
  )");
  c.execute("PRAGMA foreign_keys = ON");
  struct Case {
    const char* sql;
    Kind kind;
    const char* message_part;
  } cases[] = {
      {"SELEC 1", Kind::operational, "syntax error"},
      {"SELECT * FROM missing", Kind::operational, "no such table"},
      {"ALTER TABLE t ADD COLUMN n TEXT", Kind::operational, "duplicate column name"},
      {"CREATE VIRTUAL TABLE v USING nosuchmodule(x)", Kind::operational, "no such module"},
      {"INSERT INTO t (u, n, k) VALUES ('a', 'y', 1)", Kind::integrity, "UNIQUE constraint failed"},
      {"INSERT INTO t (u, n, k) VALUES ('b', NULL, 1)", Kind::integrity, "NOT NULL constraint failed"},
      {"INSERT INTO t (u, n, k) VALUES ('c', 'x', 0)", Kind::integrity, "CHECK constraint failed"},
      {"INSERT INTO t (u, n, k, p) VALUES ('d', 'x', 1, 42)", Kind::integrity, "FOREIGN KEY constraint failed"},
      {"INSERT INTO t (id, n) VALUES ('not a number', 'x')", Kind::integrity, "datatype mismatch"},
  };
  // Each INSERT breaks a single constraint, so the kind and message can only come from that one.
  // None of them stores a row, so later cases still meet just the seeded 'a'. Only part of the
  // message is matched, since SQLite adds table and column names to it.
  for (const auto& cs : cases) {
    std::string msg;
    EXPECT_EQ(kind_of([&] { c.execute(cs.sql); }, &msg), cs.kind) << cs.sql;
    EXPECT_NE(msg.find(cs.message_part), std::string::npos) << cs.sql << " -> " << msg;
  }
}

TEST(SqliteErrors, FileLevelFailures) {
  testsupport::TempDir dir;
  // A missing directory cannot be opened.
  EXPECT_EQ(kind_of([&] { Connection c((dir.path() / "no" / "such" / "x.db").string()); }), Kind::operational);
  // A file that is not a database is an Error, not an operational one.
  auto junk = db_file(dir, "junk.db");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before SQLite opens it.
  std::ofstream(junk) << std::string(4096, 'z');
  // SQLite may not read the file header until the first statement needs it, so the query belongs
  // in the lambda along with the opening.
  EXPECT_EQ(kind_of([&] {
              Connection c(junk);
              c.execute("SELECT * FROM sqlite_master");
            }),
            Kind::base_only);
}

TEST(SqliteErrors, LockedDatabaseIsOperationalAfterBusyTimeout) {
  testsupport::TempDir dir;
  // The second argument is the busy timeout in seconds: a gives up at once, while b keeps trying
  // for 0.2 s.
  Connection a(db_file(dir), 0.0);
  Connection b(db_file(dir), 0.2);
  a.execute("CREATE TABLE t (x)");
  // Immediate mode takes the write lock at BEGIN rather than at the first write. The CREATE TABLE
  // above opened no transaction, so this BEGIN is not nested. Being declared after a, tx is
  // destroyed, and rolled back, while a still exists.
  Transaction tx(a, TransactionMode::immediate);
  a.execute("INSERT INTO t VALUES (1)");
  auto start = std::chrono::steady_clock::now();
  std::string msg;
  EXPECT_EQ(kind_of([&] { b.execute("INSERT INTO t VALUES (2)"); }, &msg), Kind::operational);
  EXPECT_NE(msg.find("database is locked"), std::string::npos) << msg;
  // The bound is 150 ms against a timeout of 200 ms, which leaves slack for timer rounding but
  // still fails if b gives up without waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(SqliteErrors, WrapperMisuseIsAnError) {
  Connection c(":memory:");
  c.execute("CREATE TABLE t (a, b)");
  struct Case {
    std::function<void()> fn;
    const char* message_part;
  } cases[] = {
      {[&] { c.execute("INSERT INTO t VALUES (?, ?)", {1}); }, "Incorrect number of bindings"},
      {[&] { c.execute("INSERT INTO t VALUES (:a, :b)", Params::named({{"a", 1}})); }, "binding parameter :b"},
      {[&] { c.execute("INSERT INTO t VALUES (?, ?)", Params::named({{"a", 1}})); }, "has no name"},
      {[&] { c.execute("SELECT 1; SELECT 2"); }, "one statement at a time"},
  };
  // The cases are, in order: one value for two marks, a named set lacking b, named values for
  // marks without names, and a second statement in one text. All are mistakes of the caller, so
  // they must not look like operational errors, which a caller might retry.
  for (const auto& cs : cases) {
    std::string msg;
    EXPECT_EQ(kind_of(cs.fn, &msg), Kind::base_only);
    EXPECT_NE(msg.find(cs.message_part), std::string::npos) << msg;
  }
  c.close();
  EXPECT_THROW(c.execute("SELECT 1"), Error);
}

TEST(SqliteRows, ValuesRoundTripAndNamesIgnoreCase) {
  Connection c(":memory:");
  c.execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n)");
  // 1 << 40 does not fit in 32 bits, so a narrowing anywhere on the way would show. The text is 7
  // bytes with a zero byte at index 3; without the explicit length, std::string would stop there
  // and keep only 3 bytes.
  c.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
            {std::int64_t{1} << 40, 2.5, std::string("h\xc3\xa9\0llo", 7), Blob{std::string("\0\1\2", 3)}, nullptr});
  // Names are given without their prefix and match both :i and $s; the order of the pairs differs
  // from the statement's on purpose, as binding goes by name.
  c.execute("INSERT INTO t (i, s) VALUES (:i, $s)", Params::named({{"s", "named"}, {"i", 7u}}));
  auto rows = c.query("SELECT i AS Id, r, s, b, n FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  const Row& r = rows[0];
  // Keys keep the spelling of the alias, while lookup by name ignores case.
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"Id", "r", "s", "b", "n"}));
  EXPECT_EQ(r["id"].as_int(), std::int64_t{1} << 40);
  EXPECT_EQ(r["ID"], r[0]);
  EXPECT_EQ(r["R"].as_double(), 2.5);
  EXPECT_EQ(r["s"].as_text(), std::string("h\xc3\xa9\0llo", 7));
  EXPECT_EQ(r["b"].type(), Value::Type::blob);
  EXPECT_EQ(r["b"].as_blob().bytes, std::string("\0\1\2", 3));
  EXPECT_TRUE(r["n"].is_null());
  EXPECT_EQ(r["n"].opt_text(), std::nullopt);
  EXPECT_THROW(r["nope"], std::out_of_range);
  // Five columns have indexes 0 to 4, so 5 is the first one out of range. A bad column raises
  // std::out_of_range, whereas reading a text as an integer, below, raises Error.
  EXPECT_THROW(r[5], std::out_of_range);
  EXPECT_EQ(rows[1]["s"].as_text(), "named");
  EXPECT_EQ(rows[1]["id"].as_int(), 7);
  EXPECT_THROW(rows[1]["s"].as_int(), Error);
}

TEST(SqliteRows, CursorReportsColumnsRowcountAndLastRowid) {
  Connection c(":memory:");
  c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  auto ins = c.execute("INSERT INTO t (v) VALUES (?), (?)", {"a", "b"});
  EXPECT_EQ(ins.rowcount(), 2);
  EXPECT_EQ(ins.lastrowid(), 2);
  EXPECT_EQ(c.execute("UPDATE t SET v = 'z'").rowcount(), 2);
  auto sel = c.execute("SELECT id, v FROM t ORDER BY id");
  // A SELECT has no count of changed rows, and -1 marks that, as distinct from 0 for a statement
  // that changed nothing.
  EXPECT_EQ(sel.rowcount(), -1);
  EXPECT_EQ(sel.column_names(), (std::vector<std::string>{"id", "v"}));
  // The cursor moves forward only: fetchone takes id 1, fetchall then has one row left, and the
  // next fetchone comes back empty.
  EXPECT_EQ(sel.fetchone()->operator[]("id").as_int(), 1);
  EXPECT_EQ(sel.fetchall().size(), 1u);
  EXPECT_FALSE(sel.fetchone());
  EXPECT_EQ(c.executemany("INSERT INTO t (v) VALUES (?)", {Params{"x"}, Params{"y"}}), 2);
}

// The implicit-transaction rule, case by case: which statements open a
// transaction, and what close/commit/executescript do with it.
TEST(SqliteTransactions, ImplicitBeginOnlyBeforeRowChanges) {
  Connection c(":memory:");
  c.execute("CREATE TABLE t (x)");
  struct Case {
    const char* sql;
    bool opens;
  } cases[] = {
      {"SELECT * FROM t", false},
      {"PRAGMA user_version", false},
      {"CREATE TABLE IF NOT EXISTS u (y)", false},
      {"  -- note\n /* c */ insert into t values (1)", true},
      {"UPDATE t SET x = 2", true},
      {"DELETE FROM t", true},
      {"REPLACE INTO t VALUES (3)", true},
      {"INSERT OR IGNORE INTO t VALUES (4)", true},
  };
  // The commit ends whatever the case opened, so each one starts outside a transaction; it must
  // also be accepted when none is open, as after the SELECT. The lower-case insert behind two
  // comments shows that the check skips leading blanks and comments and ignores case.
  for (const auto& cs : cases) {
    c.execute(cs.sql);
    EXPECT_EQ(c.in_transaction(), cs.opens) << cs.sql;
    c.commit();
  }
}

TEST(SqliteTransactions, CloseDiscardsCommitKeepsScriptCommitsFirst) {
  testsupport::TempDir dir;
  auto path = db_file(dir);
  {
    Connection c(path);
    c.execute("CREATE TABLE t (x)");
    c.execute("INSERT INTO t VALUES (1)");
    c.commit();
    c.execute("INSERT INTO t VALUES (2)");  // never committed
  }
  {
    Connection c(path);
    EXPECT_EQ(count(c, "t"), 1);
    c.execute("INSERT INTO t VALUES (3)");
    // Row 3 is still pending here. The script commits it before running its own statements, and
    // leaves no transaction open, so the close that follows has nothing to discard.
    c.executescript("CREATE TABLE u (y); INSERT INTO u VALUES (1);");
    EXPECT_FALSE(c.in_transaction());
    c.close();
  }
  {
    Connection c(path);
    EXPECT_EQ(count(c, "t"), 2);  // the script committed row 3 first
    EXPECT_EQ(count(c, "u"), 1);
    // A failing script stops at the failing statement; earlier ones stay.
    EXPECT_THROW(c.executescript("INSERT INTO u VALUES (2); INSERT INTO nope VALUES (1); INSERT INTO u VALUES (3);"),
                 OperationalError);
    // u held one row, the script added 2 and then failed, and the insert of 3 never ran, which
    // makes two.
    EXPECT_EQ(count(c, "u"), 2);
  }
}

TEST(SqliteTransactions, TransactionObjectRollsBackUnlessCommitted) {
  testsupport::TempDir dir;
  Connection c(db_file(dir));
  c.execute("CREATE TABLE t (x)");
  {
    Transaction tx(c);
    c.execute("INSERT INTO t VALUES (1)");
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "t"), 0);
  {
    Transaction tx(c, TransactionMode::immediate);
    c.execute("INSERT INTO t VALUES (1)");
    tx.commit();
  }
  EXPECT_EQ(count(c, "t"), 1);
  // Unwinding destroys tx, and so rolls back, before the handler is entered; the count afterwards
  // is therefore still 1.
  try {
    Transaction tx(c);
    c.execute("INSERT INTO t VALUES (2)");
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count(c, "t"), 1);
  // A transaction inside an open one is refused by SQLite.
  c.execute("INSERT INTO t VALUES (3)");
  // The variable needs its name: Transaction(c) alone would declare a new variable c. As the
  // constructor throws, no destructor runs, and the outer transaction is left for the rollback
  // below to end.
  EXPECT_THROW(Transaction tx(c), OperationalError);
  c.rollback();
}

TEST(SqliteTransactions, ImmediateTransactionHoldsOffOtherWriters) {
  testsupport::TempDir dir;
  Connection a(db_file(dir));
  a.execute("CREATE TABLE t (x)");
  // A zero timeout makes the refusal below immediate instead of a wait.
  Connection b(db_file(dir), 0.0);
  Transaction tx(a, TransactionMode::immediate);
  EXPECT_THROW(Transaction(b, TransactionMode::immediate), OperationalError);
  tx.commit();
  // The temporary is destroyed at the end of the expression without a commit, so b does not keep
  // the lock.
  EXPECT_NO_THROW(Transaction(b, TransactionMode::immediate));
}

TEST(SqliteConnections, UsableFromAnotherThread) {
  testsupport::TempDir dir;
  Connection c(db_file(dir));
  c.execute("CREATE TABLE t (x)");
  // The join comes before the count, so the two threads use the connection one after the other,
  // never at the same time.
  std::thread([&] {
    c.execute("INSERT INTO t VALUES (1)");
    c.commit();
  }).join();
  EXPECT_EQ(count(c, "t"), 1);
}

// Prepared statements are kept for reuse up to a bound: a statement the
// caller repeats must stay prepared however many one-off texts came before
// it (they once filled the store for good), and the store never grows past
// its bound.
TEST(SqliteConnections, RepeatedStatementsStayPreparedPastOneOffOnes) {
  testsupport::TempDir dir;
  Connection c(db_file(dir));
  c.execute("CREATE TABLE t (x)");
  // Asks SQLite itself for the statements still prepared on the handle, so the test sees what is
  // really held rather than the wrapper's own bookkeeping.
  const auto prepared = [&c] {
    std::vector<std::string> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s))
      out.emplace_back(sqlite3_sql(s));
    return out;
  };
  const std::string hot = "INSERT INTO t VALUES (?)";
  // 300 different texts are well past the bound of 128, so the store is already full before the
  // repeated insert first appears.
  for (int i = 0; i < 300; ++i) c.execute("SELECT " + std::to_string(i));
  // Only 60 new texts come between two uses of the insert, fewer than the bound, so dropping the
  // least recently used keeps it. round * 100 + i gives 0 to 59, 100 to 159 and 200 to 259, so no
  // one-off text repeats.
  for (int round = 0; round < 3; ++round) {
    c.execute(hot, {round});
    for (int i = 0; i < 60; ++i) c.execute("SELECT 'once " + std::to_string(round * 100 + i) + "'");
  }
  const auto kept = prepared();
  EXPECT_TRUE(std::find(kept.begin(), kept.end(), hot) != kept.end()) << "the repeated insert was not kept";
  EXPECT_LE(kept.size(), 128u);
  EXPECT_EQ(count(c, "t"), 3);
}

TEST(SqliteExtensions, SqliteVecLoadsAndAnswersKnn) {
  Connection c(":memory:");
  EXPECT_THROW(c.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[2])"), OperationalError);
  load_sqlite_vec(c);
  load_sqlite_vec(c);  // twice is harmless
  c.execute("CREATE VIRTUAL TABLE v USING vec0(id INTEGER PRIMARY KEY, embedding float[2])");
  c.execute("INSERT INTO v (id, embedding) VALUES (1, ?), (2, ?)", {"[1.0, 0.0]", "[0.0, 1.0]"});
  // From (0.1, 0.9) the distance to row 2 is about 0.14 and to row 1 about 1.27, so with k = 1
  // only row 2 is returned.
  auto rows = c.query("SELECT id FROM v WHERE embedding MATCH ? AND k = ? ORDER BY distance", {"[0.1, 0.9]", 1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"].as_int(), 2);
  // Loading is switched off again after the load.
  EXPECT_THROW(c.load_extension("/nonexistent/lib.so"), OperationalError);
}

TEST(SqliteExtensions, LoadFailuresAreOperational) {
  Connection c(":memory:");
  // Loading is switched on first so that the failure comes from the missing library and not from
  // loading being disabled.
  c.enable_load_extension(true);
  std::string msg;
  EXPECT_EQ(kind_of([&] { c.load_extension("/nonexistent/lib.so"); }, &msg), Kind::operational);
  EXPECT_FALSE(msg.empty());
}

namespace {

struct FakeDriver : Driver {
  std::string label;
  bool capable = true;
  bool open_fails = false;
  bool probe_fails = false;
  // Mutable because connect_memory is const and Conn reaches the driver through a const pointer,
  // yet both have to count.
  mutable int opened = 0;
  mutable int closed = 0;

  explicit FakeDriver(std::string l, bool cap = true) : label(std::move(l)), capable(cap) {}
  std::string name() const override { return label; }

  // Holds a plain pointer to its driver, so the driver must outlive the connections it hands out.
  // Only an explicit close is counted; destroying the connection is not.
  struct Conn : DriverConnection {
    const FakeDriver* d;
    explicit Conn(const FakeDriver* drv) : d(drv) {}
    bool offers_extension_loading() override {
      if (d->probe_fails) throw Error("probe failed");
      return d->capable;
    }
    void close() override { ++d->closed; }
  };
  std::unique_ptr<DriverConnection> connect_memory() const override {
    // Thrown before opened is raised, so a failed open leaves the two counters equal.
    if (open_fails) throw OperationalError("unable to open database file");
    ++opened;
    return std::make_unique<Conn>(this);
  }
};

}  // namespace

TEST(SqliteDriverSelection, Table) {
  struct Case {
    const char* name;
    const char* platform;
    bool stdlib_capable;
    int alternative;  // 0 none, 1 capable, 2 incapable
    const char* expected;  // nullptr: runtime error
    int stdlib_opens;
  } cases[] = {
      {"windows uses the platform driver untested", "win32", false, 1, "std", 0},
      {"linux capable platform driver wins", "linux", true, 1, "std", 1},
      {"linux falls back to a capable alternative", "linux", false, 1, "alt", 1},
      {"linux without a capable alternative fails", "linux", false, 2, nullptr, 1},
      {"linux without any alternative fails", "linux2", false, 0, nullptr, 1},
      {"other platforms are not tested", "darwin", false, 0, "std", 0},
  };
  // The drivers are built anew for each case, so their counters start at 0. In the third case
  // "std" is opened once, found incapable, and "alt" is chosen; for win32 and darwin "std" is
  // returned without being opened, even though it is incapable there.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    FakeDriver stdlib("std", cs.stdlib_capable);
    FakeDriver alt("alt", cs.alternative == 1);
    const Driver* alt_ptr = cs.alternative == 0 ? nullptr : &alt;
    if (cs.expected == nullptr) {
      try {
        _select_sqlite_driver(stdlib, cs.platform, alt_ptr);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot load SQLite extensions"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("Reinstall"), std::string::npos);
      }
    } else {
      EXPECT_EQ(_select_sqlite_driver(stdlib, cs.platform, alt_ptr).name(), cs.expected);
    }
    EXPECT_EQ(stdlib.opened, cs.stdlib_opens);
    // Whatever a probe opens it must also close, on the path that ends in an error as well.
    EXPECT_EQ(stdlib.closed, stdlib.opened);
    EXPECT_EQ(alt.closed, alt.opened);
  }
}

TEST(SqliteDriverSelection, ProbeClosesOnFailureAndPropagatesOpenErrors) {
  FakeDriver d("d");
  d.probe_fails = true;
  // The connection was already open when the probe threw, so it must be closed once on the way
  // out, and the error must reach the caller rather than be reported as "not capable".
  EXPECT_THROW(_can_load_extensions(d), Error);
  EXPECT_EQ(d.closed, 1);
  FakeDriver e("e");
  e.open_fails = true;
  EXPECT_THROW(_can_load_extensions(e), OperationalError);
}

TEST(SqliteDriverSelection, PlatformSqliteIsSelectedHere) {
  EXPECT_TRUE(_can_load_extensions(_stdlib_sqlite3()));
  // Compares addresses, so both functions have to return a reference to the same driver object,
  // not to equal copies.
  EXPECT_EQ(&sqlite3_driver(), &_stdlib_sqlite3());
  EXPECT_TRUE(sqlite_driver_supports_extensions());
  EXPECT_EQ(_extension_driver(), nullptr);
  // The version string is pinned here, so raising it means changing this line as well.
  EXPECT_EQ(version, "0.6.11");
}
