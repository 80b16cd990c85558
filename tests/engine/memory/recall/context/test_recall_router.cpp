// The recall router: which queries the project's active assertions cover,
// on a database with the store's schema, and the three-valued route.
#include <gtest/gtest.h>

#include "core/sqlite_compat.hpp"
#include "engine/memory/recall/context/recall_router.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace engine::memory::context;

class RecallRouter : public ::testing::Test {
 protected:
  // conn is declared further down, yet it is open here, because members are initialised before the
  // constructor body runs.
  RecallRouter() { engine::memory::store::apply_v6_schema(conn); }

  // The same text goes into the plain and the normalised columns, with no normalising on the way,
  // so a test controls exactly what the lookup sees. Datenbank below is stored with its capital.
  void assertion(std::string_view subject_norm, std::string_view relation_norm, std::string_view object,
                 std::string_view status = "active", std::string_view project = "p1") {
    conn.execute(
        "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, "
        "embedding, importance, created_at, valid_from, recorded_at, source_episode_ids, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, x'', 5, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z', '[1]', ?)",
        {project, subject_norm, relation_norm, object, subject_norm, relation_norm,
         std::string(subject_norm) + " " + std::string(relation_norm) + " " + std::string(object), status});
    conn.commit();
  }
  bool covers(std::string_view query, std::string_view project = "p1") {
    return ledger_covers_query(conn, project, query);
  }

  // The in-memory database lives and dies with this connection, so each test starts with empty
  // tables.
  core::Connection conn{":memory:"};
};

TEST_F(RecallRouter, CoverageTable) {
  struct Case {
    std::string subject, relation, object, query;
    bool covered;
  };
  // A subject match alone is not enough: the query must also touch the relation or the object, as
  // "database on 9090?" does. One word of "cache eviction" will do, whereas "payment gateway
  // retries" needs two of its three. Asking for the relation "is" does not count, yet "current"
  // makes up for it, as it does for "equals"; with "is_a" the query has to name the relation. A
  // subject is also found inside a longer word (port in report), case is ignored, and an empty
  // subject covers nothing.
  for (const Case& c : std::vector<Case>{
           {"database", "port", "9090", "Which port does the database use?", true},
           {"database", "port", "9090", "Tell me about the database.", false},
           {"database", "port", "9090", "database on 9090?", true},
           {"api_timeout", "is", "30s", "What is the current api_timeout?", true},
           {"api_timeout", "is", "30s", "api_timeout is?", false},
           {"api_timeout", "equals", "30s", "API_TIMEOUT: current setting", true},
           {"api_timeout", "is_a", "30s", "What is the current api_timeout?", false},
           {"api_timeout", "is_a", "30s", "api_timeout is_a what", true},
           {"cache eviction", "size", "512mb", "cache size value", true},
           {"payment gateway retries", "count", "3", "gateway count", false},
           {"payment gateway retries", "count", "3", "payment gateway count", true},
           {"port", "number", "8080", "the report number", true},
           {"", "port", "9090", "which port does it use", false},
           {"Datenbank", "port", "9090", "Which port has the DATENBANK?", true},
       }) {
    // One database serves the whole loop; a covering row left from an earlier case could turn a
    // later false into true.
    conn.execute("DELETE FROM assertions");
    conn.commit();
    assertion(c.subject, c.relation, c.object);
    EXPECT_EQ(covers(c.query), c.covered) << c.subject << " / " << c.relation << " / " << c.query;
  }
}

TEST_F(RecallRouter, OnlyTheProjectsActiveRowsCover) {
  const std::string query = "Which port does the database use?";
  // Rows that are not active, or that belong to another project, must leave p1 uncovered until it
  // gets an active row of its own.
  for (const char* status : {"superseded", "demoted", "quarantined"}) assertion("database", "port", "9090", status);
  assertion("database", "port", "9090", "active", "p2");
  EXPECT_FALSE(covers(query));
  EXPECT_TRUE(covers(query, "p2"));
  assertion("database", "port", "9091");
  EXPECT_TRUE(covers(query));
}

TEST_F(RecallRouter, AQueryWithoutTokensReadsNothing) {
  core::Connection bare{":memory:"};  // no assertions table: any statement would fail
  // No word of this query counts as a token, so the answer comes before any statement runs. The
  // throw on "which port" shows that the absent table would be noticed.
  EXPECT_FALSE(ledger_covers_query(bare, "p1", "is it ok?"));
  EXPECT_FALSE(ledger_covers_query(bare, "p1", ""));
  EXPECT_THROW(ledger_covers_query(bare, "p1", "which port"), core::OperationalError);
}

TEST(RecallRoute, ThreeRows) {
  struct Case {
    bool covers, recall;
    RouteDecision decision;
  };
  // The ledger wins over recall: the first two rows differ in recall alone and give the same
  // decision. Recall matters once the ledger has nothing, and then yields no more than WARNED.
  for (const Case& c : std::vector<Case>{
           {true, true, {"CERTAIN", "ledger", "active ledger fact covers the query"}},
           {true, false, {"CERTAIN", "ledger", "active ledger fact covers the query"}},
           {false, true, {"WARNED", "recall", "no ledger fact; deferring to the recall layer (unverified)"}},
           {false, false, {"UNKNOWN", "none", "no ledger fact and no recall layer; abstain"}},
       }) {
    EXPECT_EQ(route({.ledger_covers = c.covers, .recall_available = c.recall}), c.decision);
  }
}

}  // namespace
