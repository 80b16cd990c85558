#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "../fact_ledger/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/entities/entity_registry.hpp"

namespace {

using fact_ledger_test::Fact;
namespace reg = engine::memory::entities::entity_registry;

// A project's vocabulary comes from the other sessions' verified and active
// rows; each test writes an earlier session "old" and the session "new".
class EntityRegistry : public fact_ledger_test::LedgerTest {
 protected:
  std::int64_t row(const std::string& session, const std::string& entity, const std::string& project = "p",
                   const std::string& state = "active") {
    return fact(Fact{.session = session, .row_state = state, .entity = entity, .project = project});
  }
  std::string entity_of(std::int64_t id) { return col(id, "entity")->as_text(); }
  std::vector<std::vector<std::string>> aliases() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : db().query("SELECT project_id, alias, canonical, kind FROM fl_entity_aliases ORDER BY 1,2,3"))
      out.push_back({r[0].as_text(), r[1].as_text(), r[2].as_text(), r[3].as_text()});
    return out;
  }
};

TEST(EntityRegistryText, TokensAndNormalForm) {
  using Set = std::set<std::string>;
  const struct {
    const char* text;
    Set tokens;
  } cases[] = {
      {"The train fares!", {"train", "fare"}},
      {"train fare", {"train", "fare"}},
      {"glass", {"gla"}},
      {"users", {"user"}},
      {"user", {}},
      {"John's car", {"john", "car", ""}},
      {"the her", {}},
      {"sss", {""}},
      {"\xC3\x89""cole trips", {"\xC3\xA9""cole", "trip"}},
  };
  for (const auto& c : cases) EXPECT_EQ(reg::_toks(c.text), c.tokens) << c.text;
  EXPECT_EQ(reg::_norm(" Train   Fare "), "train fare");
  EXPECT_EQ(reg::_norm(std::nullopt), "");
}

TEST(EntityRegistryText, LexicalLadderWithoutEmbeddings) {
  const struct {
    const char* cand;
    std::vector<std::string> vocab;
    std::optional<std::string> match;
  } cases[] = {
      {"the train fares!", {"train fare"}, "train fare"},
      // A name inside a longer one names another thing.
      {"train", {"train fare"}, std::nullopt},
      {"train fare", {"train fare home"}, std::nullopt},
      {"pizza", {"pizza oven"}, std::nullopt},
      {"parking ticket", {"parking"}, std::nullopt},
      {"coffee", {"coffee beans"}, std::nullopt},
      {"hotel", {"hotel from airport by train"}, std::nullopt},
      {"The Pizzas", {"pizza oven", "pizza"}, "pizza"},
      {"coffee beans", {"green tea"}, std::nullopt},                        // no shared token, no nesting
      {"the", {"train fare"}, std::nullopt},                                // no token at all
      {"fare train", {"trains fare", "train fare"}, "train fare"},          // same set: earlier in sorted vocabulary
      {"bikes", {"bike helmet", "bike"}, "bike"},                           // equal set beats an earlier nested one
  };
  for (const auto& c : cases) {
    auto vocab = c.vocab;
    std::sort(vocab.begin(), vocab.end());
    const auto inv = reg::_build_token_index(vocab);
    EXPECT_EQ(reg::_match(c.cand, vocab, &inv), c.match) << c.cand;
  }
}

TEST_F(EntityRegistry, FirstSessionRegistersEverythingAndCommits) {
  row("new", "Train Fare");
  row("new", "hotel");
  EXPECT_EQ(reg::grow_registry(db(), "new"), 0);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_TRUE(aliases().empty());
}

TEST_F(EntityRegistry, FoldsRewriteTheSessionsRowsAndKeepTheFirstSurface) {
  row("old", "train fare");
  row("old", "hotel from airport by train");
  const auto fares = row("new", "The train fares!");
  const auto fares_candidate = row("new", "the train fares!", "p", "candidate");  // rewritten although not read
  const auto train = row("new", "train");
  const auto hotel = row("new", "hotel");
  const auto spaced = row("new", " Train   Fare ");
  const auto ecole = row("new", "\xC3\x89""cole Trips");
  row("old2", "\xC3\xA9""cole trip");
  const auto other_project = row("new-b", "The train fares!", "q");
  db().execute("UPDATE fl_fact_events SET entity_raw='kept raw' WHERE event_id=?", {train});

  // "the train fares!" and "école trips" fold; " Train   Fare " is already
  // in the vocabulary; "hotel" and "train" (another thing than a train
  // fare) stand alone.
  EXPECT_EQ(reg::grow_registry(db(), "new"), 2);
  EXPECT_EQ(entity_of(fares), "train fare");
  EXPECT_EQ(col(fares, "entity_raw")->as_text(), "The train fares!");
  EXPECT_EQ(entity_of(fares_candidate), "train fare");
  EXPECT_EQ(entity_of(train), "train");
  EXPECT_EQ(entity_of(hotel), "hotel");
  EXPECT_EQ(entity_of(spaced), " Train   Fare ");
  // lower() of SQL folds ASCII only: the alias is written, the row is not.
  EXPECT_EQ(entity_of(ecole), "\xC3\x89""cole Trips");
  EXPECT_EQ(entity_of(other_project), "The train fares!");
  EXPECT_EQ(aliases(), (std::vector<std::vector<std::string>>{
                           {"p", "the train fares!", "train fare", "registry"},
                           {"p", "\xC3\xA9""cole trips", "\xC3\xA9""cole trip", "registry"},
                       }));
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(EntityRegistry, AliasCanonicalsJoinTheVocabularyAndProjectsStayApart) {
  db().execute("INSERT INTO fl_entity_aliases(project_id, alias, canonical, kind) VALUES ('p','mom','mother','x')");
  row("old", "coffee beans", "q");
  const auto mother = row("new", "Mothers");
  const auto beans = row("new", "beans");
  EXPECT_EQ(reg::grow_registry(db(), "new"), 1);
  EXPECT_EQ(entity_of(mother), "mother");
  EXPECT_EQ(entity_of(beans), "beans");
}

TEST_F(EntityRegistry, SessionWithoutSessionRowBelongsToDefault) {
  row("old", "train fare", "default");
  db().execute("DELETE FROM fl_sessions WHERE session_id='old'");
  fact(Fact{.session = "ghost", .entity = "train fares", .project = "default"});
  db().execute("DELETE FROM fl_sessions WHERE session_id='ghost'");
  EXPECT_EQ(reg::grow_registry(db(), "ghost"), 1);
  EXPECT_EQ(aliases(), (std::vector<std::vector<std::string>>{{"default", "train fares", "train fare", "registry"}}));
}

// Vectors whose cosine with "probe" is exactly 0.75, just below it, or 0.
TEST_F(EntityRegistry, EmbeddingFoldsAtTheThresholdOnly) {
  const std::vector<double> probe{1, 0, 0, 0, 0}, at{3, 2, 1, 1, 1}, below{2.99999, 2, 1, 1, 1};
  ASSERT_EQ(reg::_cos(&probe, &at), 0.75);
  ASSERT_LT(reg::_cos(&probe, &below), 0.75);
  const struct {
    const char* name;
    std::vector<double> canon;
    bool throws;
    std::int64_t folds;
  } cases[] = {{"at", at, false, 1}, {"below", below, false, 0}, {"throwing", at, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().execute("DELETE FROM fl_fact_events");
    db().execute("DELETE FROM fl_entity_aliases");
    row("old", "espresso");
    const auto id = row("new", "cafe");
    const reg::RegistryEmbedFn embed = [&](const std::string& t) -> std::optional<std::vector<double>> {
      if (t == "cafe") {
        if (c.throws) throw std::runtime_error("model down");
        return probe;
      }
      return c.canon;
    };
    testsupport::LogCapture log("entity_registry");
    EXPECT_EQ(reg::grow_registry(db(), "new", embed), c.folds);
    EXPECT_EQ(entity_of(id), c.folds ? "espresso" : "cafe");
    EXPECT_EQ(log.count("entity embed match skipped: model down"), c.throws ? 1 : 0);
  }
}

TEST_F(EntityRegistry, FailedCanonicalEmbeddingIsLoggedAndSkipped) {
  row("old", "espresso");
  row("old", "latte");
  const auto id = row("new", "cafe");
  const reg::RegistryEmbedFn embed = [](const std::string& t) -> std::optional<std::vector<double>> {
    if (t == "espresso") throw std::runtime_error("boom");
    return std::vector<double>{1.0, 0.0};
  };
  testsupport::LogCapture log("entity_registry");
  EXPECT_EQ(reg::grow_registry(db(), "new", embed), 1);
  EXPECT_EQ(entity_of(id), "latte");
  EXPECT_EQ(log.count("canonical embed failed for 'espresso': boom"), 1);
}

TEST(EntityRegistryText, WithoutEmbeddingFunctionNoEmbeddingPassRuns) {
  std::vector<std::string> vocab{"espresso"};
  reg::VectorMap vecs;
  vecs.set("espresso", {1.0});
  EXPECT_EQ(reg::_match("cafe", vocab, nullptr, &vecs, nullptr), std::nullopt);
  EXPECT_EQ(reg::_cos(nullptr, nullptr), 0.0);
  const std::vector<double> zero{0.0, 0.0}, one{1.0, 0.0}, three{1.0, 0.0, 0.0};
  EXPECT_EQ(reg::_cos(&zero, &one), 0.0);
  EXPECT_EQ(reg::_cos(&one, &three), 0.0);
}

// The index of the vocabulary's strings, dropped as an older build (or a
// rebuild of the table the triggers sit on) leaves a ledger without it.
constexpr const char* kEveryIndexObject = "flw_[ra][el]*";  // flw_registry_*, flw_alias_*
constexpr const char* kAliasTableObjects = "flw_*alias*";

void drop_index_objects(core::Connection& conn, const std::string& glob) {
  for (const char* kind : {"trigger", "index", "table"})
    for (const auto& r : conn.query("SELECT name FROM sqlite_master WHERE type = ? AND name GLOB ?", {kind, glob}))
      conn.execute("DROP " + std::string(kind) + " " + r[0].as_text());
  conn.commit();
}

// A ledger whose fact rows or aliases were written while (part of) the index
// was missing folds as one that had it all along: it is built again from
// every row before the session is read.
TEST_F(EntityRegistry, LedgerWithoutTheIndexIsReadWholeOnce) {
  const struct {
    const char* name;
    const char* dropped;  // after a first call built the index; none: never built
  } cases[] = {
      {"never built", nullptr},
      {"every object gone", kEveryIndexObject},
      {"alias table rebuilt", kAliasTableObjects},
      {"fact table's triggers gone", "flw_registry_fact_*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"fl_fact_events", "fl_entity_aliases", "fl_sessions"})
      db().execute(std::string("DELETE FROM ") + table);
    drop_index_objects(db(), kEveryIndexObject);
    if (c.dropped) {
      row("warm", "warm entity");
      ASSERT_EQ(reg::grow_registry(db(), "warm"), 0);
      drop_index_objects(db(), c.dropped);
    }
    row("old", "train fare");
    db().execute("INSERT INTO fl_entity_aliases(project_id, alias, canonical, kind) VALUES ('p','mom','mother','x')");
    const auto fares = row("new", "The train fares!");
    const auto mothers = row("new", "Mothers");
    const auto hotel = row("new", "hotel");
    EXPECT_EQ(reg::grow_registry(db(), "new"), 2);
    EXPECT_EQ(entity_of(fares), "train fare");
    EXPECT_EQ(entity_of(mothers), "mother");
    EXPECT_EQ(entity_of(hotel), "hotel");
    // Rows written since the index came back reach it through its triggers.
    const auto later = row("newer", "the train FARE");
    EXPECT_EQ(reg::grow_registry(db(), "newer"), 1);
    EXPECT_EQ(entity_of(later), "train fare");
  }
}

// Two ledgers take the same random writes and the same calls: one folds
// through the index, the other by the pass that reads and tokenises the
// whole vocabulary (an embedding function that never gives a vector leaves
// the lexical folds alone). Entities collide in normal form and in token
// set in many ways (case, blanks, articles, plurals, order, tokens of only
// "s"), rows change state, entity and project and go away, aliases come and
// go. After every call both ledgers must hold the same rows and aliases and
// the calls must have counted the same folds.
struct TwoLedgers {
  struct One {
    testsupport::TempDir dir;
    std::unique_ptr<core::Connection> conn;
    One() : conn(std::make_unique<core::Connection>((dir.path() / "core.db").string())) {
      conn->query("PRAGMA journal_mode = MEMORY");
      conn->execute("PRAGMA synchronous = OFF");
      engine::memory::entities::apply_ledger_schema(*conn);
    }
  } indexed, whole;

  void execute(const std::string& sql, const core::Params& params) {
    indexed.conn->execute(sql, params);
    whole.conn->execute(sql, params);
  }
};

std::string registry_state(core::Connection& conn) {
  std::string out;
  for (const auto& r : conn.query("SELECT event_id, project_id, session_id, row_state, entity, "
                                  "COALESCE(entity_raw, '-') FROM fl_fact_events ORDER BY event_id"))
    out += std::to_string(r[0].as_int()) + "|" + r[1].as_text() + "|" + r[2].as_text() + "|" + r[3].as_text() + "|" +
           r[4].as_text() + "|" + r[5].as_text() + "\n";
  for (const auto& r : conn.query("SELECT project_id, alias, canonical, kind FROM fl_entity_aliases ORDER BY 1, 2, 3"))
    out += r[0].as_text() + "|" + r[1].as_text() + "|" + r[2].as_text() + "|" + r[3].opt_text().value_or("-") + "\n";
  return out;
}

TEST(EntityRegistryIndex, FoldsAsThePassOverTheWholeVocabulary) {
  static const char* surfaces[] = {
      "train fare", "Train  Fares", "the train fare!", "fare train", "train", "pizza", "Pizzas", "the pizza",
      "pizza oven", "oven pizza", "bike", "BIKE ", "bikes", "user", "the", "\xC3\x89""cole trip",
      "\xC3\xA9""cole trips", "sss", "s", "hotel", "Hotel's",
  };
  static const char* states[] = {"verified", "active", "active", "candidate", "superseded"};
  static const char* sessions[] = {"s1", "s2", "s3", "s4", "s5", "s6"};
  static const char* projects[] = {"p1", "p1", "p1", "p2", "default", "p2"};  // of each session
  const reg::RegistryEmbedFn no_vector = [](const std::string&) -> std::optional<std::vector<double>> {
    return std::nullopt;
  };
  for (std::uint32_t seed = 1; seed <= 9; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto any = [&](const auto& options) { return options[rng() % std::size(options)]; };
    TwoLedgers l;
    for (std::size_t i = 0; i < std::size(sessions); ++i)
      l.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,?)",
                {sessions[i], projects[i], "2024-03-01", "2024-03-01"});
    std::int64_t rows = 0, aliases = 0;
    for (int step = 0; step < 24; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Part-way, the index loses some of its objects, as a ledger written
      // by a build without it or an alias table rebuilt does.
      if (step == 12 && seed % 3 != 2) drop_index_objects(*l.indexed.conn, seed % 3 ? kAliasTableObjects : kEveryIndexObject);
      for (int n = static_cast<int>(rng() % 5); n >= 0; --n) {
        const std::int64_t target = rows ? static_cast<std::int64_t>(rng() % rows) + 1 : 0;
        const std::int64_t alias_at = aliases ? static_cast<std::int64_t>(rng() % aliases) : 0;
        switch (rows ? rng() % 12 : 0) {
          case 6: l.execute("UPDATE fl_fact_events SET entity = ? WHERE event_id = ?", {any(surfaces), target}); break;
          case 7: l.execute("UPDATE fl_fact_events SET row_state = ? WHERE event_id = ?", {any(states), target}); break;
          case 8:
            l.execute("UPDATE fl_fact_events SET project_id = ? WHERE event_id = ?", {any(projects), target});
            break;
          case 9: l.execute("DELETE FROM fl_fact_events WHERE event_id = ?", {target}); break;
          case 10:
            l.execute("INSERT OR IGNORE INTO fl_entity_aliases(project_id, alias, canonical, kind) VALUES (?,?,?,'x')",
                      {any(projects), reg::_norm(any(surfaces)), any(surfaces)});
            ++aliases;
            break;
          case 11:
            l.execute(rng() % 2 ? "DELETE FROM fl_entity_aliases WHERE rowid = (SELECT rowid FROM fl_entity_aliases "
                                  "ORDER BY rowid LIMIT 1 OFFSET ?)"
                                : "UPDATE OR IGNORE fl_entity_aliases SET canonical = 'bike' WHERE rowid = (SELECT "
                                  "rowid FROM fl_entity_aliases ORDER BY rowid LIMIT 1 OFFSET ?)",
                      {alias_at});
            break;
          default: {
            const std::size_t s = rng() % std::size(sessions);
            // Now and then a row of another project than its session's.
            l.execute("INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, row_state, "
                      "entity, quote, t_ingested) VALUES (?,?,'possession','realized',?,?,'q','2024-03-01')",
                      {sessions[s], rng() % 8 ? projects[s] : any(projects), any(states), any(surfaces)});
            ++rows;
          }
        }
      }
      const std::string session = any(sessions);
      const auto by_index = reg::grow_registry(*l.indexed.conn, session);
      const auto by_whole = reg::grow_registry(*l.whole.conn, session, no_vector);
      EXPECT_EQ(by_index, by_whole);
      ASSERT_EQ(registry_state(*l.indexed.conn), registry_state(*l.whole.conn));
    }
    EXPECT_TRUE(l.indexed.conn->scalar("SELECT 1 FROM sqlite_master WHERE name = 'flw_registry_forms'"));
  }
}

}  // namespace
