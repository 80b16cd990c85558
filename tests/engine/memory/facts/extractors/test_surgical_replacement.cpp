// Surgical replacement of a dense sentence's parent rows over a small ledger
// with a model that answers per marked anchor: the committed batch (rows,
// certificates, census, journal against an independent writer), every
// refusal, commit failures caused by a second writer while the model runs,
// the caller's transaction, and replacements running side by side.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/pytext.hpp"
#include "support/db_dump.hpp"
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"

#include "engine/memory/facts/extractors/surgical_replacement.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace {

namespace ex = engine::memory::extractors;
using Ids = std::vector<std::int64_t>;
using Json = nlohmann::ordered_json;

// The test offsets are counted from this text: "$12" covers characters 6 to 9 and "$8" 23 to 25,
// ends exclusive. Changing a character means recounting them along with kEnd.
const std::string kSentence = "Spent $12 on lunch and $8 on coffee.";
// Built from kSentence during static initialization, which follows definition order within one
// source file, so it has to stay below it.
const std::string kTurn = "Hello there. " + kSentence + " Bye.";
// "Hello there." is 12 characters and the space makes 13. The text is plain ASCII, so byte and
// code point offsets agree.
constexpr std::int64_t kStart = 13;  // the sentence's offset in kTurn
// Exclusive end: the sentence has 36 characters, so it fills 13 to 49 of the turn.
constexpr std::int64_t kEnd = kStart + 36;

// Builds the model's JSON reply by plain concatenation. Nothing is escaped, so arguments must not
// hold quotes or backslashes, and `value` goes in unquoted and has to be a JSON number. The bearer
// also serves as the measure span: frame("lunch", "12", "$") puts "lunch" in both.
std::string frame(const std::string& bearer, const std::string& value, const std::string& unit,
                  const std::string& quote = kSentence) {
  return R"({"bearer_span": ")" + bearer + R"(", "relation_span": "Spent", "measure_span": ")" + bearer +
         R"(", "measure_role": "attribute", "value": )" + value + R"(, "unit": ")" + unit + R"(", "quote": ")" +
         quote + "\"}";
}

// Answers the request whose marked occurrence it knows, skips the others;
// `on_call` runs once, at the first request (another writer at work while
// the model thinks).
struct AnchorModel {
  // Keyed by the anchor's raw text. A test changes one anchor's answer by overwriting its entry
  // and leaves the other at its default.
  std::map<std::string, std::string> replies{{"$12", frame("lunch", "12", "$")}, {"$8", frame("coffee", "8", "$")}};
  std::function<void()> on_call;
  int calls = 0;
  // The returned function captures `this`, so the AnchorModel must outlive it. Replies are looked
  // up at call time, so edits made after fn() still count.
  ex::MicroLLM fn() {
    return [this](const std::string& prompt) {
      ++calls;
      // The exchange empties on_call before the old function runs, which is what limits the hook
      // to the first request.
      if (on_call) std::exchange(on_call, nullptr)();
      // The raw text is matched together with both markers. The sentence contains "$12" as well as
      // "$8", so a search for the bare amount could not tell which anchor is being asked about.
      for (const auto& [raw, reply] : replies)
        if (prompt.find("<<TARGET>>" + raw + "<</TARGET>>") != std::string::npos) return reply;
      return std::string(R"({"skip": true})");
    };
  }
};

// Fixture whose helpers share turn_id_: parent_row() and coverage() write to whichever turn it
// names, so a test that skips setup() has to assign it before calling them.
class Surgical : public fact_ledger_test::LedgerTest {
 protected:
  // A user turn holding the sentence and one compound parent of value 12
  // over the whole sentence, with its certificate and its census row; the
  // census row of $8 is unbound.
  std::int64_t setup(const std::string& sid = "s1") {
    // The turn must come first, since the parent and census rows below store its id.
    turn_id_ = turn(sid, 0, "user", kTurn);
    const auto parent = parent_row(sid, 12.0, kStart, kEnd);
    db().execute("INSERT INTO fl_binding_certificates(event_id, valid, method, reasons_json) VALUES (?,1,'m','[]')",
                 {parent});
    // Census offsets count from the start of the turn, not the sentence: "$12" lies at 13 + 6 = 19
    // up to 22, "$8" at 36 up to 38.
    coverage(sid, "$12", kStart + 6, kStart + 9, parent);
    coverage(sid, "$8", kStart + 23, kStart + 25, std::nullopt);
    // Committing makes the rows visible to the second connections that tests open, and leaves db()
    // without an open transaction.
    db().commit();
    return parent;
  }

  // Inserts one fact row over [start, end) of the turn and returns its id without committing. Only
  // value_num follows `value`; value_text stays '$12' even for a row of value 8.
  std::int64_t parent_row(const std::string& sid, double value, std::int64_t start, std::int64_t end,
                          const std::string& state = "verified") {
    // The quote is cut from the turn by code points, so it agrees with the span by construction.
    // Cases that need a mismatch edit the row afterwards.
    const std::string quote(common::cp_slice(kTurn, static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    db().execute(
        "INSERT INTO fl_fact_events(session_id, project_id, turn_id, event_type, event_status, aspect, row_state, "
        "entity, entity_raw, predicate, value_num, unit, value_text, t_valid, quote, span_start, span_end, "
        "provenance_hash, writer_kind, t_ingested) VALUES (?,(SELECT project_id FROM fl_sessions WHERE session_id=?),"
        "?,'payment','realized','episodic',?,'caf\u00e9 lunch','caf\u00e9 lunch','spent',?,'$','$12','2024-05-01',"
        "?,?,?,'ph','factory','2024-05-01 10:00:00')",
        {sid, sid, turn_id_, state, value, quote, start, end});
    // Must be read before anything else is inserted on this connection, because SQLite keeps only
    // the latest rowid.
    return db().last_insert_rowid();
  }

  // The presence of event_id decides all the state columns: with an id the row is bound, bound and
  // certified 1; without one it is unbound, unresolved and 0, with a NULL event_id.
  void coverage(const std::string& sid, const std::string& raw, std::int64_t start, std::int64_t end,
                std::optional<std::int64_t> event_id) {
    db().execute(
        "INSERT INTO fl_anchor_coverage(session_id, turn_id, role, anchor_text, anchor_start, anchor_end, status, "
        "disposition, event_id, binding_certified) VALUES (?,?,'user',?,?,?,?,?,?,?)",
        {sid, turn_id_, raw, start, end, event_id ? "bound" : "unbound", event_id ? "bound" : "unresolved", event_id,
         event_id ? 1 : 0});
  }

  ex::SurgicalReplacementResult replace(AnchorModel& model, ex::SurgicalOptions options = {},
                                        const std::string& text = kSentence, const std::string& sid = "s1") {
    return ex::surgically_replace_parent_rows(db(), sid, text, model.fn(), options);
  }

  // Runs `sql` on a second connection and commits it.
  std::function<void()> other_writer(const std::string& sql, std::vector<core::Value> params = {}) {
    // `sql` and `params` are copied because the function runs later, in the middle of the
    // replacement. SQLite admits one writer at a time, so this write gets through only while db()
    // holds no write lock, that is, while the model is consulted outside a write transaction.
    return [this, sql, params] {
      core::Connection other(path());
      other.execute(sql, core::Params(params));
      other.commit();
    };
  }

  // For queries that yield exactly one integer; the scalar result is dereferenced unchecked, so a
  // query with no row must not be passed.
  std::int64_t count(const std::string& sql, std::vector<core::Value> params = {}) {
    return db().scalar(sql, core::Params(std::move(params)))->as_int();
  }

  std::int64_t turn_id_ = 0;
  std::map<std::string, std::string> replies_;  // replies a refusal case sets up
};

// The full successful path: one parent of value 12 covering both amounts gives way to a row of 12
// and a row of 8, and every table touched on the way is inspected.
TEST_F(Surgical, ACompoundParentBecomesOneCertifiedRowPerAnchor) {
  const auto parent = setup();
  ASSERT_EQ(parent, 1);
  AnchorModel model;
  // The spaces and newline around the sentence must not matter: the rows below still carry the
  // bare sentence as quote and the span 13 to 49.
  const auto r = replace(model, {}, "  " + kSentence + "\n");
  EXPECT_EQ(r.reason, "committed");
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(r.parent_event_ids, Ids{parent});
  // The parent held the largest id: the new ids start after it.
  EXPECT_EQ(r.replacement_event_ids, (Ids{2, 3}));
  EXPECT_EQ(r.expected_anchors, 2);
  EXPECT_EQ(r.staged_anchors, 2);
  EXPECT_EQ(model.calls, 2);
  // With no transaction open on entry, the call has to close the one it used itself.
  EXPECT_FALSE(db().in_transaction());

  const auto rows = db().query("SELECT * FROM fl_fact_events ORDER BY event_id");
  // Two rows, not three: the parent is deleted rather than marked as replaced.
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<double> values{12.0, 8.0};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(row["value_num"].as_double(), values[i]);
    EXPECT_EQ(row["unit"].as_text(), "$");
    EXPECT_EQ(row["event_type"].as_text(), "payment");
    EXPECT_EQ(row["quote"].as_text(), kSentence);
    EXPECT_EQ(row["span_start"].as_int(), kStart);
    EXPECT_EQ(row["span_end"].as_int(), kEnd);
    EXPECT_EQ(row["row_state"].as_text(), "verified");
    EXPECT_EQ(row["writer_kind"].as_text(), "p33a_micro");
    EXPECT_EQ(row["turn_id"].as_int(), turn_id_);
    EXPECT_EQ(row["aspect"].as_text(), "episodic");
    EXPECT_EQ(row["t_valid"].as_text(), "2024-05-01");  // the parent's, the staged row had none
    // Checks the length only, since the time varies: "2024-05-01 10:00:00" has 19 characters.
    EXPECT_EQ(row["t_ingested"].as_text().size(), 19u);
    const auto cert = db().query_one("SELECT valid, method, anchor_start FROM fl_binding_certificates WHERE event_id=?",
                                     {row["event_id"]});
    ASSERT_TRUE(cert);
    EXPECT_EQ((*cert)["valid"].as_int(), 1);
    EXPECT_EQ((*cert)["method"].as_text(), "p33a-micro-frame-v1+surgical-replace-v1");
  }
  // The parent's certificate has to go along with it, or it would refer to a deleted event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fl_binding_certificates WHERE event_id=?", {parent}), 0);

  // Sorting by anchor_start puts "$12" before "$8", the same order as replacement_event_ids, so
  // one index serves both in the loop below.
  const auto census = db().query(
      "SELECT anchor_start, event_id, status, disposition, binding_certified, reason FROM fl_anchor_coverage "
      "ORDER BY anchor_start");
  ASSERT_EQ(census.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The "$8" row started out unbound, so this covers both moving a binding off the parent and
    // creating a new one.
    EXPECT_EQ(census[i]["event_id"].as_int(), r.replacement_event_ids[i]);
    EXPECT_EQ(census[i]["status"].as_text(), "bound");
    EXPECT_EQ(census[i]["disposition"].as_text(), "bound");
    EXPECT_EQ(census[i]["binding_certified"].as_int(), 1);
    EXPECT_EQ(census[i]["reason"].as_text(), "p33a-surgical-v1");
  }

  // Journal values from golden_surgical.py.
  const auto journal = db().query("SELECT * FROM fl_surgical_replacements");
  ASSERT_EQ(journal.size(), 1u);
  const auto& j = journal[0];
  EXPECT_EQ(j["batch_id"].as_text(), "6d214d44bb8847891d821c23925912e56eff72c04ec332ea76fe3e8de7f61082");
  EXPECT_EQ(j["source_sha256"].as_text(), "27a3137f8846d9d4871fe763cfc374eff12adae9dc6451d108ff09ed3fae17bb");
  EXPECT_EQ(j["parent_manifest_json"].as_text(),
            R"([{"event_id": 1, "row_sha256": "7c2a8e7a249266a1b034ff54b57859c3b22a2c4c91f11f30b20db1bcaad58f4a"}])");
  EXPECT_EQ(j["replacement_event_ids_json"].as_text(), "[2, 3]");
  // Anchor offsets in the journal count from the sentence, 6 to 9 for "$12", while the census row
  // of the same anchor starts at 19 in the turn.
  EXPECT_EQ(j["anchor_manifest_json"].as_text(),
            R"([{"end": 9, "replacement_event_id": 2, "span_sha256": "da2b74cad5bfd34ccf1ea271bc7aad174f31556ca58fb967aa44a1870edf85bd", "start": 6}, )"
            R"({"end": 25, "replacement_event_id": 3, "span_sha256": "5282dcb73b7e25acd120ba7db666af3861553abaa9cfa5968b124049b9ed1d94", "start": 23}])");
  EXPECT_EQ(j["session_id"].as_text(), "s1");
  EXPECT_EQ(j["turn_id"].as_int(), turn_id_);
  EXPECT_EQ(j["source_span_start"].as_int(), kStart);
  EXPECT_EQ(j["source_span_end"].as_int(), kEnd);
  EXPECT_EQ(j["protocol"].as_text(), "p33a-surgical-v1");
  EXPECT_EQ(j["status"].as_text(), "committed");

  // Replacement rows are never parents again.
  AnchorModel again;
  EXPECT_EQ(replace(again).reason, "no-exact-parent");
}

// Two rows that each quote part of the sentence are replaced only when the caller names them. This
// test gives them neither certificates nor census rows, so the commit does not depend on those
// being present.
TEST_F(Surgical, PartialParentsNamedTogetherAreReplacedInTheirProject) {
  session("sp", "p1");
  turn_id_ = turn("sp", 0, "user", kTurn);
  const auto a = parent_row("sp", 12.0, kStart, kStart + 18);       // "Spent $12 on lunch"
  const auto b = parent_row("sp", 8.0, kStart + 23, kStart + 35);   // "$8 on coffee"
  db().commit();
  AnchorModel model;
  // Neither row covers the whole sentence, so without explicit ids the call refuses instead of
  // choosing, and does so before any model request.
  EXPECT_EQ(replace(model, {}, kSentence, "sp").reason, "ambiguous-parent-set");
  EXPECT_EQ(model.calls, 0);
  // The ids are passed out of order and with a duplicate; the result lists each once, in ascending
  // order.
  const auto r = replace(model, {.parent_event_ids = Ids{b, a, b}}, kSentence, "sp");
  ASSERT_EQ(r.reason, "committed");
  EXPECT_EQ(r.parent_event_ids, (Ids{a, b}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fl_fact_events WHERE project_id='p1' AND writer_kind='p33a_micro'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fl_fact_events WHERE event_id IN (?,?)", {a, b}), 0);
}

// Only the second turn has a parent row, yet that does not settle which turn is meant: without
// turn_id the repeated sentence alone causes the refusal.
TEST_F(Surgical, ATurnIdPicksOneOfTwoTurnsHoldingTheSentence) {
  turn("s1", 0, "user", kTurn);
  turn_id_ = turn("s1", 1, "user", kTurn);
  const auto parent = parent_row("s1", 12.0, kStart, kEnd);
  db().commit();
  AnchorModel model;
  EXPECT_EQ(replace(model).reason, "source-span-not-unique");
  const auto r = replace(model, {.turn_id = turn_id_});
  EXPECT_EQ(r.reason, "committed");
  EXPECT_EQ(r.parent_event_ids, Ids{parent});
  EXPECT_EQ(count("SELECT COUNT(*) FROM fl_fact_events WHERE turn_id=? AND writer_kind='p33a_micro'", {turn_id_}), 2);
}

// Each case takes a valid ledger, spoils one thing through `arrange`, the text, the options or the
// model's replies, and names the refusal expected. The cases share one database but use a session
// each, so rows of earlier cases remain while later ones run.
TEST_F(Surgical, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t parent)> arrange;
    std::string text;
    std::function<ex::SurgicalOptions(std::int64_t parent)> options;
    std::string reason;
    // Tells whether the refusal comes after the parents were determined; only then does the result
    // list their ids.
    bool carries_parents;
    // Zero for refusals that have to come before the model is asked; the cases that depend on its
    // replies expect both anchors to be requested.
    int model_calls;
    // Frames that passed staging, which can be 2 even in a refused case, when a staged frame does
    // not match its anchor.
    std::int64_t staged = 0;
  };
  const auto none = [](std::int64_t) {};
  const auto defaults = [](std::int64_t) { return ex::SurgicalOptions{}; };
  // Binds the parent id to the single placeholder, so each statement must contain exactly one.
  // Statements with no use for the id absorb it in a condition such as `?>0`, which holds for any
  // row id here and so updates the whole table, earlier sessions included.
  const auto sql = [this](std::string statement) {
    return [this, statement](std::int64_t parent) { db().execute(statement, {parent}); };
  };
  // Builds the options only once the parent exists, since its id is not known while the table of
  // cases is being written.
  const auto named = [](std::function<Ids(std::int64_t)> ids) {
    return [ids](std::int64_t parent) { return ex::SurgicalOptions{.parent_event_ids = ids(parent)}; };
  };
  // Stores the reply in the fixture because the case's AnchorModel does not exist yet when
  // `arrange` runs; the loop copies it over later.
  const auto reply = [this](std::string raw, std::string text) {
    return [this, raw, text](std::int64_t) { replies_[raw] = text; };
  };
  const std::vector<Case> cases = {
      {"two sentences", none, kSentence + " Then $5 more.", defaults, "requires-one-exact-sentence", false, 0},
      {"numbers in a second sentence", none, "Lunch and coffee. Spent $12 and $8.", defaults,
       "requires-one-exact-sentence", false, 0},
      {"no anchor", none, "Spent nothing on lunch.", defaults, "requires-one-exact-sentence", false, 0},
      {"empty", none, "   ", defaults, "requires-one-exact-sentence", false, 0},
      {"one realised anchor", none, "Spent $12 on lunch and will spend $8 on coffee.", defaults,
       "requires-dense-parent", false, 0},
      {"budget below anchors", none, kSentence, [](std::int64_t) { return ex::SurgicalOptions{.max_calls = 1}; },
       "call-budget-below-anchor-count", false, 0},
      {"sentence in no turn", sql("UPDATE fl_turns SET content='Bye.' WHERE ?>0"), kSentence, defaults,
       "source-span-not-unique", false, 0},
      {"sentence twice", sql("UPDATE fl_turns SET content=content||' '||content WHERE ?>0"), kSentence, defaults,
       "source-span-not-unique", false, 0},
      {"no parent ids", none, kSentence, named([](std::int64_t) { return Ids{}; }), "no-parent-ids", false, 0},
      {"unknown id", none, kSentence, named([](std::int64_t p) { return Ids{p, 999}; }), "parent-id-not-found", false,
       0},
      {"micro row named", sql("UPDATE fl_fact_events SET writer_kind='p33a_micro' WHERE event_id=?"), kSentence,
       named([](std::int64_t p) { return Ids{p}; }), "incomplete-parent-ownership", false, 0},
      {"value not an anchor's", sql("UPDATE fl_fact_events SET value_num=99 WHERE event_id=?"), kSentence, defaults,
       "no-exact-parent", false, 0},
      {"span beyond the sentence", sql("UPDATE fl_fact_events SET span_end=span_end+4, quote=quote||' Bye' WHERE event_id=?"),
       kSentence, defaults, "no-exact-parent", false, 0},
      {"quote not the turn text", sql("UPDATE fl_fact_events SET quote='Spent $12 on brunch.' WHERE event_id=?"),
       kSentence, defaults, "no-exact-parent", false, 0},
      {"no span", sql("UPDATE fl_fact_events SET span_start=NULL WHERE event_id=?"), kSentence, defaults,
       "no-exact-parent", false, 0},
      {"parent active", sql("UPDATE fl_fact_events SET row_state='active' WHERE event_id=?"), kSentence, defaults,
       "parent-not-preactivation-verified", true, 0},
      {"superseded by the parent",
       [this](std::int64_t p) {
         // A separate fact is made to point at the parent. Deleting the parent would leave that
         // superseded_by reference without a target.
         fact_ledger_test::Fact f;
         db().execute("UPDATE fl_fact_events SET superseded_by=? WHERE event_id=?", {p, fact(f)});
       },
       kSentence, defaults, "referenced-by:fl_fact_events.superseded_by", true, 0},
      {"cited by an answer",
       sql("INSERT INTO fl_answers(project_id, question, support_fact_ids, t_created) VALUES ('default','q','['||?||']','t')"),
       kSentence, defaults, "referenced-by:fl_answers.support_fact_ids", true, 0},
      {"unreadable answer support",
       sql("INSERT INTO fl_answers(project_id, question, support_fact_ids, t_created) VALUES ('default','q','oops',?)"),
       kSentence, defaults, "referenced-by:fl_answers.support_fact_ids", true, 0},
      {"event mention",
       sql("INSERT INTO eg_event_mentions(session_id, event_id_raw, trigger_span, quote, t_ingested) VALUES "
           "('s1',?,'x','q','t')"),
       kSentence, defaults, "referenced-by:eg_event_mentions.event_id_raw", true, 0},
      {"coverage off the anchors", sql("UPDATE fl_anchor_coverage SET anchor_start=13 WHERE event_id=?"), kSentence,
       defaults, "parent-coverage-not-remappable", true, 0},
      {"model skips $8", reply("$8", R"({"skip": true})"), kSentence, defaults, "incomplete-or-extra-anchor-coverage",
       true, 2, 1},
      {"model skips all",
       [this](std::int64_t) { replies_ = {{"$12", R"({"skip": true})"}, {"$8", R"({"skip": true})"}}; },
       kSentence, defaults,
       "incomplete-or-extra-anchor-coverage", true, 2, 0},
      {"unit count for a dollar anchor", reply("$12", frame("lunch", "12", "count")), kSentence, defaults,
       "incomplete-or-extra-anchor-coverage", true, 2, 2},
      {"quote of part of the sentence", reply("$8", frame("coffee", "8", "$", "Spent $12 on lunch and $8 on coffee")), kSentence, defaults,
       "incomplete-or-extra-anchor-coverage", true, 2, 2},
  };
  // Every case gets a fresh session id, so its sentence and parent are not mixed up with those of
  // the cases before it.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = "s" + std::to_string(++n);
    // Without this, a reply set by one case would carry over into the next.
    replies_.clear();
    const auto parent = setup(sid);
    c.arrange(parent);
    db().commit();
    AnchorModel model;
    // Overlays the case's replies on the defaults, so a case that changes only "$8" still gets a
    // proper answer for "$12".
    for (const auto& [raw, text] : replies_) model.replies[raw] = text;
    // total_changes() counts the rows changed through this connection since it was opened. Reading
    // it after `arrange` has been committed leaves only the replacement's own writes to be
    // detected.
    const auto before = count("SELECT total_changes()");
    const auto r = replace(model, c.options(parent), c.text, sid);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.parent_event_ids, c.carries_parents ? Ids{parent} : Ids{});
    EXPECT_TRUE(r.replacement_event_ids.empty());
    EXPECT_EQ(model.calls, c.model_calls);
    EXPECT_EQ(r.staged_anchors, c.staged);
    EXPECT_EQ(count("SELECT total_changes()"), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fl_surgical_replacements"), 0);
    db().execute("DELETE FROM fl_answers");  // an unreadable support list would block every later case
    db().commit();
  }
  // Expected anchors are counted in every result.
  AnchorModel model;
  // Even a refusal for a budget of one call reports both anchors of the sentence.
  EXPECT_EQ(replace(model, {.max_calls = 1}).expected_anchors, 2);
}

// The new rows take over fields such as t_valid from their parents, so parents that differ in one
// of these columns leave no single value to pass on.
TEST_F(Surgical, ParentsThatDisagreeAreRefused) {
  for (const char* column : {"aspect", "t_valid", "t_valid_end"}) {
    SCOPED_TRACE(column);
    const std::string sid = std::string("s_") + column;
    turn_id_ = turn(sid, 0, "user", kTurn);
    const auto a = parent_row(sid, 12.0, kStart, kStart + 18);
    const auto b = parent_row(sid, 8.0, kStart + 23, kStart + 35);
    // For aspect this sets "habitual" against "episodic", for t_valid June against May.
    // parent_row() does not fill t_valid_end, so there a date on one parent meets an unset column
    // on the other.
    const std::string other = std::string(column) == "aspect" ? "habitual" : "2024-06-01";
    // A column name cannot be bound as a parameter, so it is spliced in from the fixed list above;
    // the value and the id are bound.
    db().execute("UPDATE fl_fact_events SET " + std::string(column) + "=? WHERE event_id=?", {other, b});
    db().commit();
    AnchorModel model;
    const auto r = replace(model, {.parent_event_ids = Ids{a, b}}, kSentence, sid);
    EXPECT_EQ(r.reason, "parent-" + std::string(column) + "-conflict");
    EXPECT_EQ(r.parent_event_ids, (Ids{a, b}));
  }
}

TEST_F(Surgical, AParentChangedBetweenTheChecksIsNotOwned) {
  // The parent rows are read again by id after the ownership pass: a row
  // that stopped being owned in between is refused.
  const auto parent = setup();
  struct Hook {
    std::string path;
    std::int64_t id;
    bool fired = false;
  } hook{path(), parent};
  // SQLite calls a statement trace as the statement starts to run, before it has read any rows.
  // That lets the hook commit a change just ahead of the second read of the parents, a moment no
  // model callback can reach.
  sqlite3_trace_v2(
      db().handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* text) {
        auto* h = static_cast<Hook*>(ctx);
        // Relies on the exact beginning of the query text. If that wording changes the hook stays
        // silent, which the check on hook.fired below reports.
        if (h->fired || !std::string_view(static_cast<const char*>(text)).starts_with("SELECT * FROM fl_fact_events WHERE event_id IN"))
          return 0;
        // Set before the write, so that the hook acts on the first matching statement only.
        h->fired = true;
        // The edit uses its own connection, because a trace callback should not run statements on
        // the connection being traced. The value 99 fits neither anchor, so the row stops being
        // owned.
        core::Connection other(h->path);
        other.execute("UPDATE fl_fact_events SET value_num=99 WHERE event_id=?", {h->id});
        other.commit();
        return 0;
      },
      &hook);
  AnchorModel model;
  const auto r = replace(model, {.parent_event_ids = Ids{parent}});
  // Removes the callback while `hook` is still alive; it would otherwise hold a pointer to a dead
  // local when fixture teardown runs statements.
  sqlite3_trace_v2(db().handle(), 0, nullptr, nullptr);
  EXPECT_TRUE(hook.fired);
  EXPECT_EQ(r.reason, "invalid-parent-ownership");
  EXPECT_EQ(r.parent_event_ids, Ids{parent});
}

// An exception from the model must not escape: it becomes a reason that holds the exception's type
// without namespace or message, so "model down" does not appear.
TEST_F(Surgical, StagingErrorsAreRefusals) {
  setup();
  const testsupport::TableDump before = testsupport::dump_tables(db());
  const auto r = ex::surgically_replace_parent_rows(
      db(), "s1", kSentence, [](const std::string&) -> std::string { throw std::runtime_error("model down"); });
  EXPECT_EQ(r.reason, "staging-error:runtime_error");
  EXPECT_EQ(r.staged_anchors, 0);
  EXPECT_EQ(r.parent_event_ids, Ids{1});
  EXPECT_FALSE(db().in_transaction());
  // Compares table dumps from before and after, which would also reveal writes to tables that the
  // other tests do not query.
  EXPECT_EQ(testsupport::changed_tables(before, testsupport::dump_tables(db())), std::vector<std::string>{});
}

// The model hook commits a change after the parents were accepted and before the batch is written.
// Staging still completes with two frames, so it is the repeated check inside the transaction that
// has to notice.
TEST_F(Surgical, ChangesByAnotherWriterDuringStagingFailTheCommit) {
  struct Case {
    const char* name;
    std::string sql;
    std::string reason;
  };
  // The first case edits only the entity, leaving value, span and quote valid, so repeating the
  // ownership test would miss it. The answer case leaves its row behind, but it cites only its own
  // parent and does not block the next cases.
  const std::vector<Case> cases = {
      {"parent edited", "UPDATE fl_fact_events SET entity='lunch' WHERE event_id=?",
       "transaction-failed:IntegrityError:parent changed during staging"},
      {"parent activated", "UPDATE fl_fact_events SET row_state='active' WHERE event_id=?",
       "transaction-failed:IntegrityError:parent changed during staging"},
      {"answer cites the parent",
       "INSERT INTO fl_answers(project_id, question, support_fact_ids, t_created) VALUES ('default','q','['||?||']','t')",
       "transaction-failed:IntegrityError:referenced-by:fl_answers.support_fact_ids"},
      {"turn rewritten", "UPDATE fl_turns SET content='Spent $13 on lunch and $8 on coffee.' WHERE ?>0",
       "transaction-failed:IntegrityError:source changed during staging"},
      {"coverage moved", "UPDATE fl_anchor_coverage SET anchor_start=anchor_start+1 WHERE event_id=?",
       "transaction-failed:IntegrityError:parent coverage changed during staging"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = "s" + std::to_string(++n);
    const auto parent = setup(sid);
    AnchorModel model;
    model.on_call = other_writer(c.sql, {parent});
    const auto r = replace(model, {}, kSentence, sid);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.parent_event_ids, Ids{parent});
    EXPECT_EQ(r.staged_anchors, 2);
    EXPECT_FALSE(db().in_transaction());
    // The failed transaction must leave the parent and its certificate in place and no new rows.
    // The counts over whole tables below hold because no case in this test commits a replacement.
    EXPECT_EQ(count("SELECT COUNT(*) FROM fl_fact_events WHERE event_id=?", {parent}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fl_binding_certificates WHERE event_id=?", {parent}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fl_fact_events WHERE writer_kind='p33a_micro'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fl_surgical_replacements"), 0);
  }
}

// "committed" means that the batch was written, not that it is durable: within an outer
// transaction the caller can still undo it.
TEST_F(Surgical, InsideACallersTransactionTheCallerDecides) {
  const auto parent = setup();
  {
    core::Transaction tx(db());
    AnchorModel model;
    EXPECT_EQ(replace(model).reason, "committed");
    // Committing here would end the caller's transaction and make the rollback below pointless.
    EXPECT_TRUE(db().in_transaction());
    tx.rollback();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM fl_fact_events WHERE event_id=?", {parent}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fl_fact_events"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fl_surgical_replacements"), 0);
  // Uses count() to read an id: after the rollback the "$12" census row points to the parent
  // again.
  EXPECT_EQ(count("SELECT event_id FROM fl_anchor_coverage WHERE anchor_start=?", {kStart + 6}), parent);

  {
    // The rollback restored the parent, so the same sentence can be replaced a second time, now
    // inside a batch.
    engine::memory::ledger::BatchScope batch(db());
    AnchorModel model;
    EXPECT_EQ(replace(model).reason, "committed");
    // A second connection sees committed data only, so it shows that nothing is published until
    // the batch commits.
    core::Connection other(path());
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM fl_surgical_replacements")->as_int(), 0);
    batch.commit();
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM fl_surgical_replacements")->as_int(), 1);
  }
}

// Each thread replaces the parent of its own session in the same database file, so they compete
// for SQLite's single write lock and every one must still succeed.
TEST_F(Surgical, FourSessionsAtOnceAllCommit) {
  // All setup happens before the threads start, as setup() uses the shared db() and turn_id_.
  for (int i = 1; i <= 4; ++i) setup("s" + std::to_string(i));
  // Sized in advance so that each thread writes its own element; the vector never reallocates and
  // needs no lock.
  std::vector<ex::SurgicalReplacementResult> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i, &results] {
      // One connection per thread keeps the transactions separate; on a shared connection they
      // would fall into one.
      core::Connection conn(path());
      AnchorModel model;
      results[i] = ex::surgically_replace_parent_rows(conn, "s" + std::to_string(i + 1), kSentence, model.fn());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> ids;
  for (const auto& r : results) {
    EXPECT_EQ(r.reason, "committed");
    ids.insert(r.replacement_event_ids.begin(), r.replacement_event_ids.end());
  }
  // Four sessions with two anchors each give 8 ids; a smaller set would mean that two sessions
  // reported the same id.
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fl_surgical_replacements"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fl_fact_events WHERE writer_kind='p33a_micro'"), 8);
}

// Runs the changed-parent conflict through the probe program and compares complete dumps: the
// refused call must leave the ledger exactly as the other writer made it.
TEST_F(Surgical, ThroughTheEngineProbeAParentChangedDuringStagingLeavesTheDumpAlone) {
  const auto parent = setup();
  const std::string change = "UPDATE fl_fact_events SET entity='lunch' WHERE event_id=" + std::to_string(parent);
  // The ledger as the other writer leaves it, and the dump of that.
  const std::string expected_db = path() + ".expected";
  // Copied before the probe runs, so the expected ledger receives the other writer's change and
  // nothing else.
  std::filesystem::copy_file(path(), expected_db);
  {
    core::Connection other(expected_db);
    other.execute(change);
    other.commit();
  }
  // Dumps are compared as SQL text, so differences in page layout between the two files do not
  // count.
  const auto dump = [](const std::string& file) {
    const auto out = testsupport::run_program("/usr/bin/sqlite3", {file, ".dump"});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  };
  // The inner scope closes the stream, which flushes the script to disk before the probe is
  // started.
  const std::string script = path() + ".model";
  {
    std::ofstream out(script);
    // The change accompanies the "$12" reply, the first request, so it arrives while staging is
    // still under way, as on_call does for AnchorModel.
    out << Json{{"expect", "<<TARGET>>$12<</TARGET>>"}, {"sql", change}, {"reply", frame("lunch", "12", "$")}}.dump()
        << "\n";
    out << Json{{"expect", "<<TARGET>>$8<</TARGET>>"}, {"reply", frame("coffee", "8", "$")}}.dump() << "\n";
  }
  // Both script lines serve the first call. The second call passes a string as a parent id and is
  // turned down as an argument error, so it needs no reply.
  const auto r = testsupport::run_engine_probe(
      {Json{{"fn", "surgically_replace_parent_rows"}, {"session_id", "s1"}, {"user_text", kSentence}},
       Json{{"fn", "surgically_replace_parent_rows"}, {"session_id", "s1"}, {"user_text", kSentence},
            {"parent_event_ids", Json::array({"x"})}}},
      {"--db", path(), "--model", script});
  EXPECT_EQ(r[0], (Json{{"applied", false},
                        {"reason", "transaction-failed:IntegrityError:parent changed during staging"},
                        {"parent_event_ids", {parent}},
                        {"replacement_event_ids", Json::array()},
                        {"expected_anchors", 2},
                        {"staged_anchors", 2}}));
  EXPECT_EQ(r[1]["error"], "bad_argument");
  // Taken after both calls, so it also shows that the one with the bad argument wrote nothing.
  EXPECT_EQ(dump(path()), dump(expected_db));
}

}  // namespace
