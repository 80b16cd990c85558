// Answer grounding over a small assertion ledger written row by row: which
// keys are examined, when a retired value counts as a stale citation, the
// note's shape, the scan bound and the claims road.
#include <gtest/gtest.h>

#include "../../base/ledger/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "engine/memory/recall/context/grounding.hpp"

using namespace engine::memory::context;

namespace {

// Writes ledger rows directly instead of going through the ledger's own operations, so a test can
// set up any mix of statuses, including a key with no active row.
class Grounding_ : public ledgertest::LedgerDb {
 protected:
  // One row of the key with the given status; rows keep insertion order.
  void put(const std::string& subject_norm, const std::string& relation_norm, const std::string& object,
           const std::string& status = "active", const std::string& project = "p") {
    // The same text serves as the plain and the normalised form, so callers must pass subject and
    // relation already normalised. The constants only fill columns these tests do not look at.
    conn.execute(
        "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, "
        "embedding, importance, created_at, valid_from, recorded_at, source_episode_ids, status) "
        "VALUES (?, ?, ?, ?, ?, ?, 't', X'00', 5, 'x', 'x', 'x', '[]', ?)",
        {project, subject_norm, relation_norm, object, subject_norm, relation_norm, status});
    conn.commit();
  }
  // The database key seeded by the example.
  void port_key() {
    // The retired value goes in first and the active one last; OneKeyCases keeps the same order.
    put("database", "port", "5432", "superseded");
    put("database", "port", "6543");
  }
};

}  // namespace

TEST_F(Grounding_, OneKeyCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;  // (object, status), key database/port
    std::string answer;
    bool strict;
    std::optional<std::string> stale;  // nullopt: not corrected
  };
  // Strictness changes when a retired value counts as the current one written differently. Under
  // strict, "port  80" and "port 80" are the same, but "Port-80!" and "port80" are not; the loose
  // form treats those as equal too and reports nothing. The current value clears an answer even
  // inside a longer word and in another case, as v2 does in "xV2x". With two retired values in the
  // answer, row order decides: "was 12 or 11" reports 11.
  const std::vector<Case> cases = {
      {"stale value cited", {{"5432", "superseded"}, {"6543", "active"}}, "It listens on 5432.", true, "5432"},
      {"current value also present", {{"5432", "superseded"}, {"6543", "active"}}, "5432, now 6543", true, {}},
      {"current inside a longer word, other case", {{"V1", "superseded"}, {"v2", "active"}}, "uses V1 and xV2x", true,
       {}},
      {"retired differs by whitespace only (strict)", {{"port  80", "superseded"}, {"port 80", "active"}},
       "the port  80 is open", true, {}},
      {"retired differs by case and punctuation (loose)", {{"Port-80!", "superseded"}, {"port80", "active"}},
       "we use port-80!", false, {}},
      {"same retired value counts under strict when case differs", {{"Port-80!", "superseded"}, {"port80", "active"}},
       "we use port-80!", true, "Port-80!"},
      {"first retired row in read order wins", {{"11", "superseded"}, {"12", "demoted"}, {"13", "active"}},
       "was 12 or 11", true, "11"},
      {"quarantined counts as retired", {{"7", "quarantined"}, {"8", "active"}}, "value 7", true, "7"},
      {"empty retired object never matches", {{"", "superseded"}, {"6543", "active"}}, "anything at all", true, {}},
      {"blank retired object never matches", {{"   ", "superseded"}, {"6543", "active"}}, "a   b", true, {}},
      {"no active row", {{"5432", "superseded"}}, "It listens on 5432.", true, {}},
      {"empty answer", {{"5432", "superseded"}, {"6543", "active"}}, "", true, {}},
  };
  for (const auto& c : cases) {
    // The cases share one key, so rows left from the previous case would add retired or active
    // values to the next.
    conn.execute("DELETE FROM assertions");
    conn.commit();
    for (const auto& [object, status] : c.rows) put("database", "port", object, status);
    const Grounding g = ground_answer(conn, "p", "database", "port", c.answer, c.strict);
    EXPECT_EQ(g.was_corrected, c.stale.has_value()) << c.name;
    EXPECT_EQ(g.stale, c.stale) << c.name;
    if (c.stale) {
      // Holds because each case that expects a correction lists its active row last; a new case
      // has to do the same.
      const std::string cur = c.rows.back().first;
      EXPECT_EQ(g.current, cur) << c.name;
      EXPECT_EQ(g.answer, cur + " (note: the answer cited '" + *c.stale +
                              "', which was the previous value; it was superseded — the current value is " + cur +
                              ").")
          << c.name;
    } else {
      // Without a correction the answer comes back unchanged, and current stays empty even when
      // the key has an active row.
      EXPECT_EQ(g.answer, c.answer) << c.name;
      EXPECT_FALSE(g.current) << c.name;
    }
  }
}

TEST_F(Grounding_, SubjectReference) {
  struct Case {
    const char* subject;
    const char* answer_lower;
    bool referenced;
  };
  // A subject need not appear in full: "main database" is referenced by "database" alone, and "web
  // server" by "servers". For "api key" the separate words api and key are not enough; the phrase
  // itself has to be there.
  for (const Case& c : std::vector<Case>{{"database", "the database port", true},
                                         {"main database", "the database port", true},
                                         {"api key", "the api key is", true},
                                         {"api key", "an api and a key", false},
                                         {"api key", "apis", false},
                                         {"web server", "servers", true}}) {
    EXPECT_EQ(_subject_referenced(c.subject, c.answer_lower), c.referenced) << c.subject << " / " << c.answer_lower;
  }
}

TEST_F(Grounding_, WholeAnswerNoteAndCount) {
  port_key();
  put("cache", "ttl", "30s", "superseded");
  put("cache", "ttl", "60s");
  put("api", "host", "old.example", "superseded");
  put("api", "host", "new.example");  // "api" is not in the answer: not examined
  put("queue", "size", "9");           // referenced, nothing retired
  // The same key in another project, with a different active value. If projects were mixed, 1
  // could show up as the current port.
  put("database", "port", "1", "active", "other");

  const std::string draft = "The database listens on 5432, the cache keeps entries 30s; queue is fine.";
  const AnswerVerification v = ground_answer_auto(conn, "p", draft);
  // Cache, database and queue are counted because the answer names them, whether or not they lead
  // to a correction; api is left out.
  EXPECT_EQ(v.checked, 3);
  ASSERT_EQ(v.corrections.size(), 2u);
  EXPECT_TRUE(v.was_corrected());
  // Keys come in the read order of the active-key index: "cache" first.
  EXPECT_EQ(v.answer, draft +
                          "\n\n⚠ Memory correction: '30s' is stale → the current value is 60s; '5432' is stale → the "
                          "current value is 6543.");

  // Citing the current value still counts as a check, but no note is added to the text.
  const AnswerVerification clean = ground_answer_auto(conn, "p", "The database listens on 6543.");
  EXPECT_EQ(clean.answer, "The database listens on 6543.");
  EXPECT_FALSE(clean.was_corrected());
  EXPECT_EQ(clean.checked, 1);
}

TEST_F(Grounding_, ScanBoundAndEmptyAnswer) {
  port_key();
  // The key is counted before the limit is tested, so a limit of 0 still reports one check. The
  // scan stops there, and the stale 5432 in the answer goes uncorrected.
  const auto stopped = ground_answer_auto(conn, "p", "database on 5432", {.max_checks = 0});
  EXPECT_EQ(stopped.checked, 1);
  EXPECT_FALSE(stopped.was_corrected());

  conn.execute("DROP TABLE assertions");  // an empty answer never reads the database
  const auto empty = ground_answer_auto(conn, "p", "");
  EXPECT_EQ(empty.checked, 0);
  // Proves that the table is really gone, and with it that the empty answer above returned before
  // any query. It also shows that a database error is passed on to the caller.
  EXPECT_THROW(ground_answer_auto(conn, "p", "x"), core::OperationalError);
}

TEST_F(Grounding_, ClaimsRoad) {
  port_key();
  put("cache", "ttl", "30s", "superseded");
  put("cache", "ttl", "60s");
  // The returned function keeps its own copy of the claims, so it stays valid after the helper has
  // returned.
  const auto claims = [](std::vector<Claim> out) { return [out](const std::string&) { return out; }; };

  // The draft names no key and no value, so the correction can come only from the claims. "The
  // Database" must reach the key database in spite of its article and capital letter.
  auto v = ground_answer_auto(conn, "p", "draft",
                              {.claims_fn = claims({{"The Database", "5432"},
                                                    {"database", "7777"},  // second claim on the subject: ignored
                                                    {"cache", "60s"},      // the current value
                                                    {"", "x"}})});
  // Each claim is counted, including the repeated subject and the empty one, although a single
  // claim leads to a correction.
  EXPECT_EQ(v.checked, 4);
  ASSERT_EQ(v.corrections.size(), 1u);
  // On this road the answer field of a correction holds the bare current value, without the note
  // that ground_answer adds.
  EXPECT_EQ(v.corrections[0], (Grounding{"6543", true, "6543", "5432"}));
  EXPECT_EQ(v.answer, "draft\n\n⚠ Memory correction: '5432' is stale → the current value is 6543.");

  testsupport::LogCapture log(GROUNDING_LOGGER);
  // The text would be corrected by the ordinary scan, since it names the database and cites 5432.
  // Zero checks therefore show that a failing claims function does not fall back to that scan; the
  // failure is logged and the answer is left uncorrected.
  v = ground_answer_auto(conn, "p", "database 5432",
                         {.claims_fn = [](const std::string&) -> std::vector<Claim> { throw std::runtime_error("boom"); }});
  EXPECT_EQ(v.checked, 0);
  EXPECT_FALSE(v.was_corrected());
  EXPECT_EQ(log.count("warning claims_fn failed: boom"), 1) << log.text();
}
