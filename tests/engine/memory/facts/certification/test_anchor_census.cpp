// The number-anchor census over a small ledger: binding (exact certificate
// read at the row's quote offset in the turn, loose single match, ambiguity,
// one row per anchor), exclusion by role and by date or clock time,
// assistant claims, idempotent rebuilds, the census check and its error;
// and the commit tail under a batch.
#include <gtest/gtest.h>

#include "support/engine_probe.hpp"
#include "engine/memory/facts/certification/anchor_coverage_index.hpp"
#include "engine/memory/facts/certification/binding_certificate.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace cert = engine::memory::certification;
using fact_ledger_test::Fact;

// Fills a small ledger with turns, valued rows and hand-written certificates, runs the census on
// the same connection and reads the coverage table back as text. A test commits once its ledger is
// ready and only then calls the census. Offsets are half-open and count in two frames: anchors and
// span_start in the turn, certificates in the row's quote. An anchor's place in the turn is
// therefore span_start plus the certificate's offset.
class Census : public fact_ledger_test::LedgerTest {
 protected:
  // Without a span_start the row has no known place in its turn, so a certificate on it can't be
  // turned into a turn offset. Entity and predicate keep the Fact defaults, because these tests
  // match on value, unit and quote. The returned id is the event_id that coverage rows and
  // certificates refer to.
  std::int64_t valued(const std::string& quote, double value, const std::string& unit, std::int64_t turn_id,
                      std::optional<std::int64_t> span_start = std::nullopt, const std::string& state = "active") {
    Fact f;
    f.quote = quote;
    f.value_num = value;
    f.unit = unit;
    f.turn_id = turn_id;
    f.span_start = span_start;
    f.row_state = state;
    return fact(f);
  }
  void certificate(std::int64_t event_id, std::int64_t start, std::int64_t end, int valid = 1) {
    db().execute("INSERT OR REPLACE INTO fl_binding_certificates(event_id, anchor_start, anchor_end, valid, method, "
                 "reasons_json) VALUES (?,?,?,?,'span-copy','[]')",
                 {event_id, start, end, valid});
  }
  // status|disposition|event_id|certified|reason per coverage row, in order.
  std::vector<std::string> coverage(const std::string& sid = "s1") {
    std::vector<std::string> out;
    // The null columns are folded to 0 or an empty string, so an anchor without a row shows event
    // 0 and a bound one shows nothing between the bars where a reason would be. Ordering by turn
    // and then by start makes the expected lists follow the text.
    for (const auto& r : db().query(
             "SELECT anchor_text, status, disposition, COALESCE(event_id, 0), binding_certified, COALESCE(reason, ''), "
             "precision, COALESCE(unit, '') FROM fl_anchor_coverage WHERE session_id = ? ORDER BY turn_id, anchor_start",
             {sid})) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (i) line += '|';
        // The selected columns are integers or text, and value_num is left out, so no
        // floating-point number has to be formatted here.
        line += r[i].type() == core::Value::Type::integer ? std::to_string(r[i].as_int()) : r[i].as_text();
      }
      out.push_back(line);
    }
    return out;
  }
};

// One turn for each kind of outcome: a certified row, dates and designations, an assistant's
// figure and a system figure. The eight anchors split into 1 bound, 1 unbound and 6 ignored, and
// the report must agree with the rows.
TEST_F(Census, BindsExcludesAndClaims) {
  const auto paid = turn("s1", 0, "user", "I paid $40 for the tickets");
  // Gives five anchors: 10, 30, 5, 12 and 2019. The full date 2024-03-05 gives none, and the bare
  // year is not excluded as a date, so it ends unbound for want of a row.
  turn("s1", 1, "user", "we met at 10:30 on 2024-03-05, March 5 at market 12 in 2019");
  const auto said = turn("s1", 2, "assistant", "That comes to 12 dollars.");
  turn("s1", 3, "system", "Budget 9");
  const auto row = valued("I paid $40 for the tickets", 40, "$", paid, 0);
  // "$40" stands at 7 to 10 in the quote. With span_start 0 the turn offsets are the same, so this
  // is the exact match.
  certificate(row, 7, 10);
  db().commit();

  const auto report = cert::rebuild_anchor_coverage(db(), "s1");
  using V = std::vector<std::string>;
  EXPECT_EQ(coverage(), (V{
                            "$40|bound|bound|" + std::to_string(row) + "|1||exact|$",
                            "10|ignored|excluded-by-policy|0|0|date-time-or-designation|exact|",
                            "30|ignored|excluded-by-policy|0|0|date-time-or-designation|exact|count",
                            "5|ignored|excluded-by-policy|0|0|date-time-or-designation|exact|count",
                            "12|ignored|excluded-by-policy|0|0|date-time-or-designation|exact|count",
                            "2019|unbound|unresolved|0|0|no value/unit/source-context row|exact|count",
                            "12|ignored|excluded-by-policy|0|0|excluded-role|exact|$",
                            "9|ignored|excluded-by-policy|0|0|excluded-role|exact|count",
                        }));
  const auto claims = db().query("SELECT turn_id, quote, anchor_text, anchor_start, anchor_end, unit, status "
                                 "FROM fl_assistant_claims WHERE session_id = 's1'");
  // The assistant's 12 becomes a claim besides its ignored coverage row; the system turn's 9 is
  // ignored too but makes no claim. The claim starts at 14, the offset of "12" in the turn.
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0][0].as_int(), said);
  EXPECT_EQ(claims[0][1].as_text(), "That comes to 12 dollars.");
  EXPECT_EQ(claims[0][3].as_int(), 14);
  EXPECT_EQ(claims[0][6].as_text(), "unverified");

  EXPECT_EQ(report["bound"], 1);
  EXPECT_EQ(report["unbound"], 1);
  EXPECT_EQ(report["ignored"], 6);
  // Compared as dumped text, so the order of the keys is checked along with the counts.
  EXPECT_EQ(report["disposition"].dump(), R"({"bound":1,"excluded-by-policy":6,"unresolved":1})");
  EXPECT_EQ(report["census_complete"], true);
  EXPECT_EQ(report["n_detected"], 8);
  // Outside a batch the rebuild leaves no transaction open on the connection.
  EXPECT_FALSE(db().in_transaction());

  // Rebuilding gives the same rows and report.
  const auto first = coverage();
  // A second run must replace what the first one wrote. If it added instead, the claim count below
  // would be 2.
  EXPECT_EQ(cert::rebuild_anchor_coverage(db(), "s1"), report);
  EXPECT_EQ(coverage(), first);
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM fl_assistant_claims")->as_int(), 1);
}

// Covers anchors without an exact certificate match, where value, unit and quote decide. The
// sentences are placed so that one turn shows two rows for one anchor, one row for two anchors and
// a row whose state keeps it out.
TEST_F(Census, MatchingRules) {
  const auto t = turn("s1", 0, "user", "It cost about 30 dollars and 5 cents. I paid 7 and 7 again. Pi is 3.14159.");
  // Two equal rows from the sentence: ambiguous, neither consumed.
  valued("It cost about 30 dollars and 5 cents.", 30, "$", t);
  // An empty unit doesn't rule a row out: this one competes with the "$" row for the same anchor,
  // which is what makes 30 ambiguous.
  valued("about 30 dollars", 30, "", t);
  // One row for the value stated twice, certified at the second occurrence:
  // the first anchor still takes it (a single loose match).
  const auto seven = valued("I paid 7 and 7 again.", 7, "", t, 38);
  certificate(seven, 13, 14);
  valued("Pi is 3.14159.", 3.14159, "", t);
  valued("5 cents", 5, "", t, std::nullopt, "candidate");  // never binds
  db().commit();
  cert::rebuild_anchor_coverage(db(), "s1");
  using V = std::vector<std::string>;
  EXPECT_EQ(coverage(), (V{
                            "30|ambiguous|unresolved|0|0|multiple rows match anchor|approximate|$",
                            "5|unbound|unresolved|0|0|no value/unit/source-context row|approximate|$",
                            "7|bound|bound|" + std::to_string(seven) + "|1||exact|count",
                            "7|unbound|unresolved|0|0|no value/unit/source-context row|exact|count",
                            "3.14159|unbound|unresolved|0|0|no value/unit/source-context row|exact|count",
                        }));
  // With one of the two equal rows exactly certified, that one is bound.
  const auto exact = db().scalar("SELECT MIN(event_id) FROM fl_fact_events")->as_int();
  // The row was inserted without an offset. Setting it to 0 lets the certificate be placed in the
  // turn (0 + 14 = 14), and the exact match then settles the tie that loose matching could not.
  db().execute("UPDATE fl_fact_events SET span_start = 0 WHERE event_id = ?", {exact});
  certificate(exact, 14, 16);
  db().commit();
  cert::rebuild_anchor_coverage(db(), "s1");
  EXPECT_EQ(coverage().front(), "30|bound|bound|" + std::to_string(exact) + "|1||approximate|$");
}

// A certificate's anchor offsets count in the row's quote; the census finds
// them in the turn at the row's span_start. Two rows of the same value
// quote one sentence, each certified at its own occurrence of the value.
TEST_F(Census, ExactCertificatesAreReadFromTheRowsSpanStart) {
  // A row to insert: span_start counts in the turn and anchor_in_quote in the quote, and their sum
  // is the turn offset expected in the coverage row.
  struct Row {
    std::string quote;
    std::int64_t span_start, anchor_in_quote;
  };
  struct Case {
    std::string name, turn;
    Row first, second;  // certified at the first and at the second 7 of the turn
  };
  // The sums to expect are 14 + 7 = 21 and 14 + 13 = 27 in the first case, 6 + 16 = 22 and 31 + 22
  // = 53 in the second.
  const std::vector<Case> cases = {
      // Read from the quote's start, neither certificate is at an anchor:
      // both anchors would be ambiguous.
      {"one quote, one certificate per occurrence", "Fine, thanks. I paid 7 and 7 again.",
       {"I paid 7 and 7 again.", 14, 7}, {"I paid 7 and 7 again.", 14, 13}},
      // The second row's offset in its quote (22) is the first anchor's
      // offset in the turn: read from the quote's start, it would take the
      // first anchor and leave the second to the first row.
      {"quote offset equal to another anchor's turn offset",
       "Okay. My old team had 7 people and the next team has 7 people now.", {"My old team had 7 people", 6, 16},
       {"and the next team has 7 people now.", 31, 22}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A session of its own for each case, since the rebuild and the query below both select by
    // session and the rows of earlier cases stay in the tables.
    const std::string sid = "s" + std::to_string(++n);
    const auto t = turn(sid, 0, "user", c.turn);
    std::vector<std::int64_t> ids;
    for (const Row* r : {&c.first, &c.second}) {
      // Guards the hand-counted offsets in the table: a wrong span_start stops the test here
      // instead of looking like a census error. Byte offsets serve because these turns are plain
      // ASCII.
      ASSERT_EQ(c.turn.substr(static_cast<std::size_t>(r->span_start), r->quote.size()), r->quote) << c.name;
      Fact f;
      f.session = sid;
      f.quote = r->quote;
      f.value_num = 7;
      f.turn_id = t;
      f.span_start = r->span_start;
      ids.push_back(fact(f));
      // The anchor is the single digit 7, so its end is one past its start.
      certificate(ids.back(), r->anchor_in_quote, r->anchor_in_quote + 1);
    }
    db().commit();
    cert::rebuild_anchor_coverage(db(), sid);
    // Lists anchors by offset and not by text, because both read "7" and the text could not show
    // which row took which.
    std::vector<std::string> bound;
    for (const auto& r : db().query("SELECT anchor_start, status, COALESCE(event_id, 0), binding_certified FROM "
                                    "fl_anchor_coverage WHERE session_id = ? ORDER BY anchor_start",
                                    {sid}))
      bound.push_back(std::to_string(r[0].as_int()) + "|" + r[1].as_text() + "|" + std::to_string(r[2].as_int()) +
                      "|" + std::to_string(r[3].as_int()));
    // Builds the expected line for a row: in the first case the first row gives "21|bound|", its
    // id and "|1".
    const auto at = [&](const Row& r, std::int64_t id) {
      return std::to_string(r.span_start + r.anchor_in_quote) + "|bound|" + std::to_string(id) + "|1";
    };
    EXPECT_EQ(bound, (std::vector<std::string>{at(c.first, ids[0]), at(c.second, ids[1])})) << c.name;
  }
}

// The check must notice two different failures: a row whose disposition isn't a known one, and an
// anchor with no row. The rebuild is not called, as it would replace the planted rows.
TEST_F(Census, CheckReportsForeignDispositionsAndMissingRows) {
  // A table made without the check constraint can hold a foreign value.
  db().execute("DROP TABLE fl_anchor_coverage");
  db().execute(
      "CREATE TABLE fl_anchor_coverage (anchor_id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, turn_id INTEGER NOT "
      "NULL, role TEXT NOT NULL, anchor_text TEXT NOT NULL, anchor_start INTEGER NOT NULL, anchor_end INTEGER NOT NULL, "
      "value_num REAL, unit TEXT, precision TEXT NOT NULL DEFAULT 'exact', status TEXT NOT NULL, disposition TEXT NOT "
      "NULL DEFAULT 'unresolved', event_id INTEGER, binding_certified INTEGER NOT NULL DEFAULT 0, reason TEXT, "
      "UNIQUE(turn_id, anchor_start, anchor_end))");
  const auto t = turn("s1", 0, "user", "I have 3");
  db().execute("INSERT INTO fl_anchor_coverage(session_id, turn_id, role, anchor_text, anchor_start, anchor_end, "
               "status, disposition) VALUES ('s1', ?, 'user', '3', 7, 8, 'unbound', 'x')",
               {t});
  db().commit();
  const auto inv = cert::assert_census_complete(db(), "s1");
  // Detected and stored counts are equal here, so comparing them would not show the fault;
  // n_with_disposition stays 0 because 'x' isn't counted. The dump also fixes the order of the
  // keys.
  EXPECT_EQ(inv.dump(), R"({"ok":false,"session_id":"s1","n_detected":1,"n_coverage_rows":1,"n_with_disposition":0,)"
                        R"("missing":[{"turn_id":)" + std::to_string(t) +
                            R"(,"role":"user","start":7,"end":8,"raw":"3","reason":"bad_disposition='x'"}]})");
  EXPECT_STREQ(cert::CensusIncompleteError(inv).what(),
               "census incomplete session='s1' detected=1 rows=1 with_disposition=0 missing=1");

  // A detected anchor without a row; strict mode fails loudly after the commit.
  db().execute("DELETE FROM fl_anchor_coverage");
  db().commit();
  EXPECT_EQ(cert::assert_census_complete(db(), "s1")["missing"][0]["reason"], "no_coverage_row");
  // The error builds its text from the report it is given. A report with no "missing" list is
  // accepted and prints missing=0.
  EXPECT_STREQ(cert::CensusIncompleteError(Json{{"session_id", "s9"}, {"n_detected", 4}, {"n_coverage_rows", 3},
                                                 {"n_with_disposition", 3}})
                   .what(),
               "census incomplete session='s9' detected=4 rows=3 with_disposition=3 missing=0");
}

// A session that has lost its turns still needs its old coverage removed. The rebuild must not
// return early on finding nothing to detect, or the row for the deleted turn would remain.
TEST_F(Census, EmptySessionIsCompleteAndClearsOldRows) {
  const auto t = turn("s1", 0, "user", "I have 3");
  db().commit();
  cert::rebuild_anchor_coverage(db(), "s1");
  db().execute("DELETE FROM fl_turns WHERE turn_id = ?", {t});
  db().commit();
  // The coverage row refers to the turn; the deletion above ran with foreign
  // keys off (SQLite's default), as an older writer might.
  const auto report = cert::rebuild_anchor_coverage(db(), "s1");
  EXPECT_EQ(report["n_detected"], 0);
  EXPECT_EQ(report["census_complete"], true);
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM fl_anchor_coverage")->as_int(), 0);
  // An unknown session is treated as an empty one and raises no error.
  EXPECT_EQ(cert::rebuild_anchor_coverage(db(), "no-such-session")["n_detected"], 0);
}

// The three calls normally end by committing. Inside a batch they must leave that to the batch, so
// that their writes appear together or not at all. A second connection shows what has been
// committed.
TEST_F(Census, CommitTailWaitsForTheBatch) {
  const auto t = turn("s1", 0, "user", "I paid about $40 for the tickets");
  turn("s1", 1, "assistant", "So 40 dollars.");
  const auto row = valued("I paid about $40 for the tickets", 40, "$", t, 0);
  // certify_row_binding looks for these texts in the quote, and "$40", "paid" and "tickets" all
  // stand there. The row would otherwise keep the fixture's defaults.
  db().execute("UPDATE fl_fact_events SET value_text = '$40', predicate = 'paid', entity = 'tickets' WHERE event_id = ?",
               {row});
  // Commits the ledger before the batch, so the rollback takes back the tail's writes alone and
  // the second batch still finds the row.
  db().commit();
  auto counts = [&] {
    return std::vector<std::int64_t>{
        db().scalar("SELECT COUNT(*) FROM fl_binding_certificates")->as_int(),
        db().scalar("SELECT COUNT(*) FROM fl_anchor_coverage")->as_int(),
        db().scalar("SELECT COUNT(*) FROM fl_assistant_claims")->as_int(),
        db().scalar("SELECT COUNT(*) FROM fl_fact_events WHERE precision = 'approximate'")->as_int(),
    };
  };
  // A separate connection to the same database file. It does not see the writer's uncommitted
  // changes, while counts(), on the writer's own connection, does.
  core::Connection reader(path());
  auto seen_by_reader = [&] {
    return std::vector<std::int64_t>{
        reader.scalar("SELECT COUNT(*) FROM fl_binding_certificates")->as_int(),
        reader.scalar("SELECT COUNT(*) FROM fl_anchor_coverage")->as_int(),
        reader.scalar("SELECT COUNT(*) FROM fl_assistant_claims")->as_int(),
        reader.scalar("SELECT COUNT(*) FROM fl_fact_events WHERE precision = 'approximate'")->as_int(),
    };
  };
  // Expected after the tail: one certificate, two coverage rows ($40 from the user, 40 from the
  // assistant), one assistant claim and one row made approximate by "about".
  const std::vector<std::int64_t> none = {0, 0, 0, 0}, all = {1, 2, 1, 1};
  {
    engine::memory::ledger::BatchScope batch(db());
    EXPECT_TRUE(cert::certify_row_binding(db(), row));
    EXPECT_EQ(cert::repair_precision(db(), "s1"), 1);
    EXPECT_EQ(cert::rebuild_anchor_coverage(db(), "s1")["bound"], 1);
    EXPECT_TRUE(db().in_transaction());
    EXPECT_EQ(counts(), all);
    EXPECT_EQ(seen_by_reader(), none);
    // Drops the writes of all three calls, which works only if none of them committed on the way.
    batch.rollback();
  }
  EXPECT_EQ(counts(), none);
  {
    // The same calls again, now kept. The reader still sees nothing until commit, and then sees
    // all four changes.
    engine::memory::ledger::BatchScope batch(db());
    cert::certify_row_binding(db(), row);
    cert::repair_precision(db(), "s1");
    cert::rebuild_anchor_coverage(db(), "s1");
    EXPECT_EQ(seen_by_reader(), none);
    batch.commit();
  }
  EXPECT_EQ(seen_by_reader(), all);
}

}  // namespace

namespace {

// The database functions as the engine probe serves them over --db.
TEST_F(Census, ProbeServesTheCommitTail) {
  // The "about" belongs to the 30, not to the 3 that the row holds, so the repair further down is
  // expected to change no row.
  const auto t = turn("s1", 0, "user", "I bought 3 apples for about 30 minutes");
  turn("s1", 1, "assistant", "3 apples, fine.");
  Fact f;
  f.quote = "I bought 3 apples";
  f.entity = "apples";
  f.predicate = "bought";
  f.value_num = 3;
  f.value_text = "3";
  f.turn_id = t;
  f.span_start = 0;
  const auto row = fact(f);
  // The probe is given the path of the database, so the rows must be committed before it can read
  // them.
  db().commit();
  // The order matters: bindings_closed needs the certificate from the first call, and the census
  // check needs the coverage rows from the rebuild before it.
  const std::vector<Json> calls = {
      Json{{"fn", "certify_row_binding"}, {"event_id", row}, {"method", "factory-or-flash"}},
      Json{{"fn", "bindings_closed"}, {"event_ids", Json::array({row, row})}},
      Json{{"fn", "repair_precision"}, {"session_id", "s1"}},
      Json{{"fn", "rebuild_anchor_coverage"}, {"session_id", "s1"}},
      Json{{"fn", "assert_census_complete"}, {"session_id", "s1"}},
      Json{{"fn", "_locate_turn"}, {"sid", "s1"}, {"quote", "3 APPLES"}, {"turn_ids", Json::array({t + 1, t})}},
      Json{{"fn", "_canon"}, {"entity", " Apples "}},
      Json{{"fn", "coverage_deficit"}, {"session_id", "s1"}, {"text", "I stayed 3 days"}},
  };
  const auto r = testsupport::run_engine_probe(calls, {"--db", path()});
  EXPECT_EQ(r[0], true);
  // The same id was passed twice and counts once.
  EXPECT_EQ(r[1], Json::array({true, "1 numeric binding(s) certified"}));
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3]["bound"], 1);
  EXPECT_EQ(r[3]["ignored"], 1);
  EXPECT_EQ(r[3]["census_complete"], true);
  EXPECT_EQ(r[4]["ok"], true);
  // Both turns contain "3 apples" when case is ignored, and the assistant's id is listed first,
  // yet the user's turn is the one expected.
  EXPECT_EQ(r[5], Json::array({t, "user"}));
  EXPECT_EQ(r[6], "apples");
  // The session's one certified 3 counts apples, so it doesn't cover the 3 days in the text.
  EXPECT_EQ(r[7]["certified"], false);
}

}  // namespace

namespace {

TEST(CensusWords, StatusMappingAndTokens) {
  EXPECT_EQ(cert::status_to_disposition("bound"), "bound");
  EXPECT_EQ(cert::status_to_disposition("ignored"), "excluded-by-policy");
  // The mapping is case-sensitive, and a status it doesn't know falls back to "unresolved", so an
  // unexpected word never passes as bound.
  for (const char* s : {"unbound", "ambiguous", "", "Bound"}) EXPECT_EQ(cert::status_to_disposition(s), "unresolved");
  // Words are lowercased, common words and bare numbers are dropped, and every trailing s is
  // stripped, so "class" becomes "cla". That is harmless for matching as long as both sides are
  // cut the same way.
  EXPECT_EQ(cert::_tokens("The BILLS for this class, and 2 x_y12 of 40 bucks"),
            (std::set<std::string>{"bill", "cla", "x_y12", "buck"}));
  EXPECT_TRUE(cert::_tokens("").empty());
}

}  // namespace
