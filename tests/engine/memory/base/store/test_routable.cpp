/*
 * Tests how facts, assertions and abstractions are loaded from the database into one list of
 * records. The active load selects by status and the as-of load by validity interval; both return
 * facts first, then assertions, then abstractions. The fixture inserts rows through small helpers,
 * and the tests compare the loaded records with them, including bounded loads and loads without
 * vectors. The row builders are also tested alone, on rows made by hand, for missing columns and
 * NULL values.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/errors.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/store/routable.hpp"
#include "engine/memory/base/store/schema.hpp"

using namespace core;
using namespace engine::memory::store;
using engine::memory::store::pack_embedding;

namespace {

// Packs the vector as the schema stores it; with quantize set it uses the lossy form, so small
// differences come back on reading.
Blob emb(std::vector<double> v, bool quantize = false) { return Blob{pack_embedding(v, quantize)}; }

// A small project: facts and assertions with validity intervals, and
// abstractions of each confidence.
class RoutableStore : public ::testing::Test {
 protected:
  void SetUp() override { apply_v6_schema(conn); }

  // Inserts a fact and returns its id. The start of validity is also bound as recorded_at, and an
  // end of nullopt becomes NULL, which means still valid. Importance 7, two uses and the sources
  // [1, 2] are fixed, and the expected record further down repeats them.
  std::int64_t fact(const std::string& text, const std::string& status, const std::string& from,
                    std::optional<std::string> to, Value symbols = nullptr, const std::string& project = "p") {
    return conn
        .execute(
            "INSERT INTO facts (project_id, type, text, embedding, importance, uses, last_accessed, created_at,"
            " valid_from, valid_to, recorded_at, source_episode_ids, status, referenced_symbols)"
            " VALUES (?, 'mutable_fact', ?, ?, 7, 2, NULL, '2026-01-01T00:00:00Z', ?, ?, ?, '[1, 2]', ?, ?)",
            {project, text, emb({1.0, 2.0}), from, to, from, status, symbols})
        .lastrowid();
  }

  // All assertions share the subject "Database" and the relation "port" and differ in the object,
  // which is bound a second time to build the text, as in "Database.port = 9090".
  std::int64_t assertion(const std::string& object, const std::string& status, const std::string& from,
                         std::optional<std::string> to, bool quantized = false) {
    return conn
        .execute(
            "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text,"
            " embedding, importance, created_at, valid_from, valid_to, recorded_at, source_episode_ids, status,"
            " referenced_symbols) VALUES ('p', 'Database', 'port', ?, 'database', 'port', 'Database.port = ' || ?,"
            " ?, 6, 't', ?, ?, ?, '[3]', ?, '[\"connect\"]')",
            {object, object, emb({1.0, 2.0, 3.0}, quantized), from, to, from, status})
        .lastrowid();
  }

  // Confidence and evidence are plain database values, so a test can pass NULL for either. No
  // validity interval is written for an abstraction.
  std::int64_t abstraction(Value confidence, Value evidence, const std::string& status = "active") {
    return conn
        .execute(
            "INSERT INTO abstractions (project_id, text, embedding, source_fact_ids, confidence, evidence_count,"
            " status) VALUES ('p', 'summary', ?, '[1]', ?, ?, ?)",
            {emb({0.5}), confidence, evidence, status})
        .lastrowid();
  }

  static std::vector<std::int64_t> ids(const std::vector<Routable>& rs) {
    std::vector<std::int64_t> out;
    for (const auto& r : rs) out.push_back(r.id);
    return out;
  }

  // Fact ids (the other kinds number from 1 too, so only facts are taken).
  static std::set<std::int64_t> id_set(const std::vector<Routable>& rs) {
    std::set<std::int64_t> out;
    for (const auto& r : rs)
      if (r.kind == "fact") out.insert(r.id);
    return out;
  }

  static std::vector<std::string> kinds(const std::vector<Routable>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.kind);
    return out;
  }

  // Each test has its own database in memory, so ids start again from 1.
  Connection conn{":memory:"};
};

// Builds a row without a database. Names and values are matched by position and must have the same
// length.
Row make_row(std::vector<std::string> names, std::vector<Value> values) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values));
}

}  // namespace

TEST_F(RoutableStore, EmptyProjectGivesEmptyLists) {
  // The only row belongs to project "q", so a load that forgot the project filter would return it.
  fact("other project", "active", "2026-01-01T00:00:00Z", std::nullopt, nullptr, "q");
  EXPECT_TRUE(load_active_routables(conn, "p").empty());
  EXPECT_TRUE(load_routables_as_of(conn, "p", "2026-06-01T00:00:00Z").empty());
}

TEST_F(RoutableStore, ActiveItemsAreTypedRecordsInKindOrder) {
  // Inserted before the fact on purpose: the result must follow the order of the kinds, not the
  // order of insertion.
  const auto a1 = assertion("9090", "active", "2026-01-01T00:00:00Z", std::nullopt, true);
  const auto f1 = fact("cache in redis", "active", "2026-01-01T00:00:00Z", std::nullopt, "[\"get\", 7]");
  // The superseded fact, the quarantined one and the demoted abstraction below must all be missing
  // from the active load.
  fact("old", "superseded", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
  fact("held", "quarantined", "2026-01-01T00:00:00Z", std::nullopt);
  const auto b1 = abstraction("high", 3);
  abstraction("low", 1, "demoted");

  const auto rs = load_active_routables(conn, "p");
  EXPECT_EQ(kinds(rs), (std::vector<std::string>{"fact", "assertion", "abstraction"}));
  EXPECT_EQ(ids(rs), (std::vector<std::int64_t>{f1, a1, b1}));

  // The whole record is compared, so a field the loader fills by mistake fails the test as well.
  // The NULL last_accessed must come back as no value.
  Routable want_fact{f1, "fact", "cache in redis", {1.0, 2.0}, 7, 2, std::nullopt, "2026-01-01T00:00:00Z",
                     "active", "[1, 2]"};
  // The stored list was ["get", 7]; the number is read as the text "7".
  want_fact.referenced_symbols = std::vector<std::string>{"get", "7"};
  EXPECT_EQ(rs[0], want_fact);

  EXPECT_EQ(rs[1].subject, "Database");
  EXPECT_EQ(rs[1].relation, "port");
  EXPECT_EQ(rs[1].object, "9090");
  EXPECT_EQ(rs[1].text, "Database.port = 9090");
  EXPECT_EQ(rs[1].embedding, (std::vector<double>{1.0, 1.7999999999999998, 3.0}));  // stored as TQ1
  EXPECT_EQ(rs[1].referenced_symbols, std::vector<std::string>{"connect"});
  EXPECT_EQ(rs[1].provenance, "[3]");

  // The importance of an abstraction is not stored but follows from its confidence: "high" gives
  // 8.
  EXPECT_EQ(rs[2].importance, 8);
  EXPECT_EQ(rs[2].evidence_count, 3);
  EXPECT_EQ(rs[2].confidence, "high");
  EXPECT_EQ(rs[2].provenance, "[1]");
  EXPECT_FALSE(rs[2].referenced_symbols.has_value());
  EXPECT_FALSE(rs[2].pack_text.has_value());
}

// An item is valid at t when valid_from <= t < valid_to. With t at the first of March, the fact
// that starts then is in and the one that ends then is out. Status plays no part, so superseded,
// demoted and quarantined facts are returned if their interval covers t.
TEST_F(RoutableStore, AsOfUsesTheHalfOpenIntervalWhateverTheStatus) {
  const auto starts_at_t = fact("starts at t", "active", "2026-03-01T00:00:00Z", std::nullopt);
  const auto ends_at_t = fact("ends at t", "superseded", "2026-01-01T00:00:00Z", "2026-03-01T00:00:00Z");
  const auto superseded_later = fact("superseded later", "superseded", "2026-01-01T00:00:00Z", "2026-04-01T00:00:00Z");
  const auto demoted = fact("demoted", "demoted", "2026-01-01T00:00:00Z", std::nullopt);
  const auto quarantined = fact("quarantined", "quarantined", "2026-01-01T00:00:00Z", std::nullopt);
  const auto future = fact("future", "active", "2026-05-01T00:00:00Z", std::nullopt);
  // The old value ends at the moment the new one starts, the second of March, so at t only the old
  // one is valid and just one assertion comes back.
  const auto old_value = assertion("1", "superseded", "2026-01-01T00:00:00Z", "2026-03-02T00:00:00Z");
  assertion("2", "active", "2026-03-02T00:00:00Z", std::nullopt);
  // Has no interval and a NULL confidence, and is still part of the as-of load.
  const auto abs = abstraction(nullptr, 0);

  // Within a kind the rows come in the database's order: compare as sets.
  const auto rs = load_routables_as_of(conn, "p", "2026-03-01T00:00:00Z");
  EXPECT_EQ(kinds(rs), (std::vector<std::string>{"fact", "fact", "fact", "fact", "assertion", "abstraction"}));
  EXPECT_EQ(id_set(rs), (std::set<std::int64_t>{starts_at_t, superseded_later, demoted, quarantined}));
  EXPECT_EQ(rs[4].id, old_value);
  EXPECT_EQ(rs[5].id, abs);
  std::map<std::int64_t, std::string> status;
  for (const auto& r : rs)
    if (r.kind == "fact") status[r.id] = r.status;
  // The record carries the status the row has now, even where the row was valid at t and
  // superseded later.
  EXPECT_EQ(status[superseded_later], "superseded");
  EXPECT_EQ(status[demoted], "demoted");
  EXPECT_EQ(status[quarantined], "quarantined");

  const auto active = load_active_routables(conn, "p");
  // The active load goes by status alone: the fact that only starts in May is included, while the
  // superseded one still valid in March is not.
  EXPECT_EQ(id_set(active), (std::set<std::int64_t>{starts_at_t, future}));

  // Compared as text: "+" sorts before "Z", so in this form the same instant
  // is before the item that starts at t and the one that ends at t.
  EXPECT_EQ(id_set(load_routables_as_of(conn, "p", "2026-03-01T00:00:00+00:00")),
            (std::set<std::int64_t>{ends_at_t, superseded_later, demoted, quarantined}));
}

// A bounded load is the head of the unbounded one, across the kinds, and
// without vectors it reads none: a broken vector past or inside the head
// does not matter then.
TEST_F(RoutableStore, BoundedLoadIsTheHeadOfTheWholeLoad) {
  for (int i = 0; i < 5; ++i) fact("f" + std::to_string(i), "active", "2026-01-01T00:00:00Z", std::nullopt);
  assertion("0", "active", "2026-01-01T00:00:00Z", std::nullopt);
  // Superseded from March on but valid in February, so these two appear only in the as-of load.
  // That makes eight active items and ten as of February.
  for (int i = 1; i < 3; ++i) assertion(std::to_string(i), "superseded", "2026-01-01T00:00:00Z", "2026-03-01T00:00:00Z");
  abstraction("med", 2);
  abstraction("low", 1);
  const auto whole = load_active_routables(conn, "p");
  const auto whole_as_of = load_routables_as_of(conn, "p", "2026-02-01T00:00:00Z");
  ASSERT_EQ(kinds(whole), (std::vector<std::string>{"fact", "fact", "fact", "fact", "fact", "assertion", "abstraction",
                                                    "abstraction"}));
  ASSERT_EQ(whole_as_of.size(), 10u);

  const auto head_of = [](const std::vector<Routable>& all, std::size_t limit) {
    // The limit is cut to the size of the list, since an iterator past the end would be undefined
    // behaviour.
    return std::vector<Routable>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size())));
  };
  // The limits cover the borders between kinds: 5 ends with the facts, 6 with the active
  // assertion, and 7 falls among the abstractions. 9 exceeds the eight active items but not the
  // ten as-of ones, and 50 exceeds both.
  for (const std::size_t limit : {0u, 1u, 5u, 6u, 7u, 9u, 10u, 50u}) {
    SCOPED_TRACE(limit);
    const std::vector<Routable> head = head_of(whole, limit);
    const std::vector<Routable> head_as_of = head_of(whole_as_of, limit);
    EXPECT_EQ(load_active_routables(conn, "p", {.limit = limit}), head);
    EXPECT_EQ(load_routables_as_of(conn, "p", "2026-02-01T00:00:00Z", {.limit = limit}), head_as_of);
    std::vector<Routable> bare = head;
    // Leaving out the vectors must change nothing else, so the expected records are the same ones
    // with the embedding emptied.
    for (auto& r : bare) r.embedding.clear();
    EXPECT_EQ(load_active_routables(conn, "p", {.limit = limit, .embeddings = false}), bare);
  }

  // Three bytes are no whole float32. "f4" is the fifth and last fact, just beyond the limit of 4
  // used below.
  conn.execute("UPDATE facts SET embedding = X'010203' WHERE text = 'f4'");  // not a vector
  EXPECT_THROW(load_active_routables(conn, "p"), engine::ValueError);
  EXPECT_EQ(load_active_routables(conn, "p", {.limit = 4}).size(), 4u);  // the row is never read
  // The broken row is inside the result here and still does no harm, because its vector is never
  // decoded.
  EXPECT_EQ(load_active_routables(conn, "p", {.embeddings = false}).size(), whole.size());
}

// Importance follows from confidence: 8 for "high", 6 for "med", 4 for "low", and 5 for NULL, for
// an unknown word and for a missing column. A missing or NULL evidence_count gives no value and
// not zero.
TEST(RoutableRows, AbstractionImportanceAndOptionalColumns) {
  const std::string blob = pack_embedding(std::vector<double>{0.5});
  struct Case {
    const char* name;
    std::vector<std::string> extra_names;
    std::vector<Value> extra_values;
    std::int64_t importance;
    std::optional<std::int64_t> evidence;
  } cases[] = {
      {"high", {"confidence", "evidence_count"}, {"high", 2}, 8, 2},
      {"med", {"confidence"}, {"med"}, 6, std::nullopt},
      {"low", {"confidence"}, {"low"}, 4, std::nullopt},
      {"NULL", {"confidence", "evidence_count"}, {nullptr, nullptr}, 5, std::nullopt},
      {"other", {"confidence"}, {"certain"}, 5, std::nullopt},
      {"no column", {}, {}, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    // These columns are present in each case; confidence and evidence_count are added by the cases
    // that want them.
    std::vector<std::string> names{"id", "text", "embedding", "uses", "last_accessed", "created_at", "status",
                                   "source_fact_ids"};
    std::vector<Value> values{4, "t", Blob{blob}, nullptr, nullptr, nullptr, "active", "[9]"};
    names.insert(names.end(), c.extra_names.begin(), c.extra_names.end());
    // Appended in the same order as the names, since the row pairs them by position.
    values.insert(values.end(), c.extra_values.begin(), c.extra_values.end());
    const Routable r = routable_from_abstraction_row(make_row(names, values));
    EXPECT_EQ(r.importance, c.importance) << c.name;
    EXPECT_EQ(r.evidence_count, c.evidence) << c.name;
    EXPECT_EQ(r.uses, 0) << c.name;  // NULL uses reads as 0
  }
}

// The column should hold a JSON array. Anything else, be it NULL, broken JSON, an object or a
// number, gives no list and no error, and so does an empty array. Elements that are not text are
// written as Python would print them: true becomes "True", null becomes "None", and a nested list
// keeps its brackets with single quotes. An integer too large for 64 bits keeps all its digits.
TEST(RoutableRows, ReferencedSymbols) {
  struct Case {
    const char* name;
    // Two levels of absence: an empty optional leaves the column out of the row, while a default
    // Value puts the column in with NULL.
    std::optional<Value> value;  // nullopt: no such column
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"missing column", std::nullopt, std::nullopt},
      {"NULL", Value(), std::nullopt},
      {"empty text", Value(""), std::nullopt},
      {"empty array", Value("[]"), std::nullopt},
      {"object", Value("{\"a\": 1}"), std::nullopt},
      {"number", Value("42"), std::nullopt},
      {"not JSON", Value("get, put"), std::nullopt},
      {"integer column", Value(7), std::nullopt},
      {"text and number", Value("[\"get\", 12]"), std::vector<std::string>{"get", "12"}},
      {"other elements", Value("[1.5, true, null, [1, \"a\"], 123456789012345678901234]"),
       std::vector<std::string>{"1.5", "True", "None", "[1, 'a']", "123456789012345678901234"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names{"id"};
    std::vector<Value> values{1};
    // The column is added only when the case has a value for it, NULL included.
    if (c.value) {
      names.push_back("referenced_symbols");
      values.push_back(*c.value);
    }
    EXPECT_EQ(_parse_referenced_symbols(make_row(names, values)), c.want) << c.name;
  }
}

TEST_F(RoutableStore, BadRowFailsTheWholeLoad) {
  fact("fine", "active", "2026-01-01T00:00:00Z", std::nullopt);
  // The insert gives no status and relies on the column's default, under which the active load
  // still reaches the row.
  conn.execute(
      "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at,"
      " source_episode_ids) VALUES ('p', 'entity', 'broken', x'010203', 5, 't', 't', 't', '[]')");
  // The intact fact is not returned on its own: one vector that cannot be decoded ends the load
  // with an error, so a caller never takes a partial list for the whole.
  EXPECT_THROW(load_active_routables(conn, "p"), engine::ValueError);

  // A builder's required column is required.
  EXPECT_THROW(routable_from_fact_row(make_row({"id", "text"}, {1, "x"})), std::out_of_range);
}
