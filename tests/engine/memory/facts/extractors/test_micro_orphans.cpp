// The micro extractor over a small ledger with a scripted model: which
// anchors are orphans, which get a request, the request text, which replies
// become rows and what the rows hold; then staging in a private ledger and
// the checks that tell whether parent rows may be deleted.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <thread>

#include "support/engine_probe.hpp"

#include "engine/memory/facts/extractors/micro_extract.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

namespace ex = engine::memory::extractors;

namespace readings = engine::memory::readings;
using fact_ledger_test::Fact;

// A model that records every prompt and answers from a queue (the last
// reply repeats when the queue runs dry).
struct ScriptedModel {
  // An empty queue answers with an empty string, so a test that expects no request can leave it
  // unset and look at prompts alone.
  std::deque<std::string> replies;
  std::vector<std::string> prompts;
  std::function<void()> on_call;
  // The returned function holds a pointer to this object, so the model must outlive it; copies
  // share the one queue and prompt list.
  ex::MicroLLM fn() {
    return [this](const std::string& prompt) {
      prompts.push_back(prompt);
      if (on_call) on_call();
      if (replies.empty()) return std::string();
      std::string r = replies.front();
      // Keeps the last reply in place, so one entry serves however many requests follow.
      if (replies.size() > 1) replies.pop_front();
      return r;
    };
  }
};

const std::string kInvoices = "The archive contains 12 invoices.";

// Builds a frame whose spans fit kInvoices; extra_members is raw JSON put after the quote, so a
// test can add value and unit in a chosen JSON type or leave them out. The quote is not escaped
// and must hold no quotation marks or backslashes.
std::string reply(const std::string& extra_members, const std::string& quote = kInvoices) {
  return R"({"bearer_span": "archive", "relation_span": "contains", "measure_span": "invoices", )"
         R"("measure_role": "counted_object", "quote": ")" +
         quote + "\"" + (extra_members.empty() ? "" : ", " + extra_members) + "}";
}

class MicroOrphans : public fact_ledger_test::LedgerTest {
 protected:
  // Runs on the fixture's own connection and returns the number of rows written; the text must
  // also be stored as a turn of session_id for a row to be written.
  std::int64_t run(const std::string& text, ScriptedModel& model, ex::MicroOptions options = {},
                   const std::string& session_id = "s1") {
    return ex::micro_extract_orphans(db(), session_id, text, model.fn(), options);
  }
  std::vector<core::Row> micro_rows() {
    return db().query("SELECT * FROM fl_fact_events WHERE writer_kind='p33a_micro' ORDER BY event_id");
  }
};

TEST_F(MicroOrphans, RepliesTable) {
  struct Case {
    const char* name;
    std::string reply;
    bool accepted;
    const char* event_type;
    std::optional<std::string> unit;
  };
  // The value must equal the anchor's 12, as a number or as text; 12.5, true or a missing value is
  // refused. The quote may differ from the sentence in letter case but may not reach past it or
  // keep the markers. USD becomes "$" and turns the event into a payment, while EUR stays a
  // measurement. Text in a think block is passed over, so the skip inside it does not count.
  const std::vector<Case> cases = {
      {"usd is money", reply(R"("value": 12, "unit": "USD")"), true, "payment", "$"},
      {"null text is no unit", reply(R"("value": 12, "unit": "null")"), true, "measurement", std::nullopt},
      {"eur kept", reply(R"("value": 12.0, "unit": "EUR")"), true, "measurement", "EUR"},
      {"capital None is a unit", reply(R"("value": "12", "unit": "None")"), true, "measurement", "None"},
      {"thinking and prose", "<THINK>{\"skip\": true}</think> sure: " + reply(R"("value": 12)") + " done", true,
       "measurement", std::nullopt},
      {"quote case", reply(R"("value": 12)", "the ARCHIVE contains 12 invoices."), true, "measurement",
       std::nullopt},
      {"skip", R"({"skip": true})", false, nullptr, std::nullopt},
      {"skip as text", reply(R"("value": 12, "skip": "yes")"), false, nullptr, std::nullopt},
      {"markers kept", reply(R"("value": 12)", "The archive contains <<TARGET>>12<</TARGET>> invoices."), false,
       nullptr, std::nullopt},
      {"quote beyond sentence", reply(R"("value": 12)", kInvoices + " More."), false, nullptr, std::nullopt},
      {"value 12.5", reply(R"("value": 12.5)"), false, nullptr, std::nullopt},
      {"value missing", reply(""), false, nullptr, std::nullopt},
      {"value true", reply(R"("value": true)"), false, nullptr, std::nullopt},
      {"no object", "no json here", false, nullptr, std::nullopt},
      {"malformed", "{\"bearer_span\": }", false, nullptr, std::nullopt},
      {"empty relation", R"({"bearer_span": "archive", "relation_span": "", "measure_span": "invoices", "value": 12, "quote": "The archive contains 12 invoices."})",
       false, nullptr, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case, s1, s2 and so on, lets each case start without rows from the one
    // before that could cover the same anchor.
    const std::string sid = "s" + std::to_string(++n);
    turn(sid, 0, "user", kInvoices);
    ScriptedModel model{{c.reply}};
    EXPECT_EQ(run(kInvoices, model, {}, sid), c.accepted ? 1 : 0);
    EXPECT_EQ(model.prompts.size(), 1u);
    const auto rows = db().query("SELECT * FROM fl_fact_events WHERE session_id=?", {sid});
    ASSERT_EQ(rows.size(), c.accepted ? 1u : 0u);
    if (!c.accepted) continue;
    const auto& r = rows[0];
    EXPECT_EQ(r["event_type"].as_text(), c.event_type);
    EXPECT_EQ(r["unit"].opt_text(), c.unit);
    EXPECT_EQ(r["row_state"].as_text(), "active");
    EXPECT_EQ(r["value_num"].as_double(), 12.0);
    EXPECT_EQ(r["value_text"].as_text(), "12");
    // The entity joins the bearer and measure spans, which are also kept apart in their own
    // columns.
    EXPECT_EQ(r["entity"].as_text(), "archive invoices");
    EXPECT_EQ(r["bearer_entity"].as_text(), "archive");
    EXPECT_EQ(r["measure_entity"].as_text(), "invoices");
    EXPECT_EQ(r["predicate"].as_text(), "contains");
    EXPECT_EQ(r["writer_kind"].as_text(), "p33a_micro");
    const auto cert = db().query_one("SELECT valid, method FROM fl_binding_certificates WHERE event_id=?",
                                     {r["event_id"].as_int()});
    ASSERT_TRUE(cert);
    EXPECT_EQ((*cert)["valid"].as_int(), 1);
    EXPECT_EQ((*cert)["method"].as_text(), "p33a-micro-frame-v1");
  }
}

TEST_F(MicroOrphans, BearerEqualToMeasureIsTheEntity) {
  // The spans "weight" and "Weight" differ in case only, so they count as one and the entity is
  // not "weight Weight".
  const std::string text = "My weight is 80.";
  turn("s1", 0, "user", text);
  ScriptedModel model{{R"({"bearer_span": "weight", "relation_span": "is", "measure_span": "Weight", )"
                       R"("measure_role": "attribute", "value": 80, "quote": "My weight is 80."})"}};
  ASSERT_EQ(run(text, model), 1);
  EXPECT_EQ(micro_rows()[0]["entity"].as_text(), "weight");
}

TEST_F(MicroOrphans, BudgetAndDisposition) {
  std::string text;
  for (int i = 1; i <= 13; ++i) text += "Shelf " + std::string(1, static_cast<char>('a' + i)) + " holds " + std::to_string(i + 20) + " books. ";
  turn("s1", 0, "user", text);
  // The second reply is no JSON, and the third then repeats; none of them makes a row, so only the
  // default budget of 12 can stop the requests.
  ScriptedModel model{{R"({"skip": true})", "garbage", R"({"skip": true})"}};
  EXPECT_EQ(run(text, model), 0);
  EXPECT_EQ(model.prompts.size(), 12u);  // thirteen orphans, rejections still count

  ScriptedModel none;
  // The thirteen anchors are still orphans, as nothing was written, so it is the zero budget that
  // keeps the model silent.
  EXPECT_EQ(run(text, none, {.max_calls = 0}), 0);
  EXPECT_TRUE(none.prompts.empty());

  ScriptedModel question;
  EXPECT_EQ(run("Did you pay 40 dollars?", question), 0);
  EXPECT_TRUE(question.prompts.empty());
  ScriptedModel empty;
  EXPECT_EQ(run("No numbers here.", empty), 0);
  EXPECT_TRUE(empty.prompts.empty());
}

// The single row with 12 could cover either anchor. The money anchor takes it, although it comes
// later in the sentence, which leaves the 12 before "pens" to be asked about.
TEST_F(MicroOrphans, CoverageMoneyAnchorClaimsTheRowFirst) {
  const std::string text = "I bought 12 pens for $12.";
  Fact f;
  f.quote = text;
  f.value_num = 12;
  f.entity = "pens";
  fact(f);
  turn("s1", 0, "user", text);
  ScriptedModel model{{R"({"skip": true})"}};
  run(text, model);
  ASSERT_EQ(model.prompts.size(), 1u);
  EXPECT_NE(model.prompts[0].find("<<TARGET>>12<</TARGET>> pens"), std::string::npos) << model.prompts[0];

  // The second call finds the plain anchor's own row, and the percent anchor
  // is not carried by a row in "%".
  Fact pct;
  pct.quote = "Rates rose 5% today.";
  pct.value_num = 5;
  pct.unit = "%";
  fact(pct);
  ScriptedModel percent{{R"({"skip": true})"}};
  run("Rates rose 5% today.", percent);
  EXPECT_EQ(percent.prompts.size(), 1u);
}

TEST_F(MicroOrphans, OneRowCoversOnlyTheFirstOfTwoEqualAnchors) {
  const std::string text = "I bought 12 pens and 12 pencils.";
  Fact f;
  f.quote = text;
  f.value_num = 12;
  fact(f);
  turn("s1", 0, "user", text);
  ScriptedModel model{{R"({"skip": true})"}};
  run(text, model);
  ASSERT_EQ(model.prompts.size(), 1u);
  EXPECT_NE(model.prompts[0].find("and <<TARGET>>12<</TARGET>> pencils"), std::string::npos) << model.prompts[0];
}

TEST_F(MicroOrphans, NothingAddedStillCommits) {
  turn("s1", 0, "user", "No numbers here.");
  // The stored turn leaves a transaction open; without this check the last line could pass with
  // nothing ever committed.
  ASSERT_TRUE(db().in_transaction());
  ScriptedModel model;
  EXPECT_EQ(run("No numbers here.", model), 0);
  EXPECT_TRUE(model.prompts.empty());
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(MicroOrphans, PromptIsByteExact) {
  const std::string text = "The caf\u00e9 sold 12 croissants.";
  turn("s1", 0, "user", text);
  ScriptedModel model{{""}};
  run(text, model);
  ASSERT_EQ(model.prompts.size(), 1u);
  const std::string expected =
      "/no_think A user wrote this sentence. It contains the number \"12\". The exact occurrence to classify is "
      "wrapped in <<TARGET>> markers. Identify ONLY what that occurrence measures. Output one JSON object:\n"
      "{\"bearer_span\": \"<exact local entity, container, actor, or pronoun bearing the fact>\", \"relation_span\": "
      "\"<copy the exact relation/verb words, excluding precision modifiers>\", \"measure_span\": \"<exact counted "
      "object, unit word, or named attribute>\", \"measure_role\": \"<counted_object|unit|attribute>\", \"value\": "
      "12.0, \"unit\": \"<$|count|minutes|percent|... or null>\", \"quote\": \"<copy the exact verbatim "
      "sentence>\"}\n"
      "If that occurrence is hypothetical, negated, planned, a question, a date, a designation, or otherwise not an "
      "asserted fact, output {\"skip\": true}. Example: in 'archive contains 12 invoices', bearer_span is 'archive' "
      "and measure_span is 'invoices' (counted_object). In 'pump produced 8 liters', bearer_span is 'pump' and "
      "measure_span is 'liters' (unit). A named attribute may be both bearer and measure. Do not resolve a pronoun "
      "outside the local clause. Never use a unit word as the bearer. Copy spans exactly. The quote must omit the "
      "TARGET markers. JSON only.\n\n"
      "SENTENCE: \"The caf\\u00e9 sold <<TARGET>>12<</TARGET>> croissants.\"";
  EXPECT_EQ(model.prompts[0], expected);

  // Built by hand so that the offsets fit the sentence: 500 letters and a space put the number at
  // 501, and its 17 digits end at 518.
  readings::AnchorMention big;
  big.value = 1e16;
  big.raw = "10000000000000000";
  big.sentence = std::string(500, 'x') + " 10000000000000000";
  big.anchor_start = 501;
  big.anchor_end = 518;
  const auto p = ex::micro_prompt(big);
  EXPECT_NE(p.find("\"value\": 1e+16,"), std::string::npos);
  // The sentence is cut at 440 characters before it is encoded.
  EXPECT_NE(p.find("SENTENCE: \"" + std::string(440, 'x') + "\""), std::string::npos);
}

TEST_F(MicroOrphans, RowsTakeTheProjectOfTheirSession) {
  // run() passes no project, so "p1" can reach the row only through the record of session sp.
  session("sp", "p1");
  turn("sp", 0, "user", kInvoices);
  ScriptedModel model{{reply(R"("value": 12, "unit": "count")")}};
  ASSERT_EQ(run(kInvoices, model, {}, "sp"), 1);
  EXPECT_EQ(micro_rows()[0]["project_id"].as_text(), "p1");
}

TEST_F(MicroOrphans, TextOutsideTheSessionTurnsWritesNothing) {
  turn("s1", 0, "user", "Something else entirely.");
  // The reply fits the text given to the extractor and would be accepted there; what is lacking is
  // a stored turn of s1 that holds the quote.
  ScriptedModel model{{reply(R"("value": 12)")}};
  EXPECT_EQ(run(kInvoices, model), 0);
  EXPECT_TRUE(micro_rows().empty());
}

// No fixture is needed, since staging opens a ledger of its own. The last two arguments are the
// budget of model calls and the lowest density.
TEST(MicroStaging, StagesCertifiedRowsAndReportsErrors) {
  ScriptedModel model{{reply(R"("value": 12, "unit": "count")")}};
  const auto staged = ex::_stage_all_realized_anchors(kInvoices, model.fn(), 12, 0);
  EXPECT_FALSE(staged.error);
  ASSERT_EQ(staged.rows.size(), 1u);
  EXPECT_EQ(staged.rows[0].size(), 42u);
  EXPECT_EQ(staged.rows[0].keys().front(), "event_id");
  EXPECT_EQ(staged.rows[0].keys().back(), "reasons_json");
  EXPECT_EQ(staged.rows[0]["anchor_text"].as_text(), "12");

  ScriptedModel questions;
  const auto none = ex::_stage_all_realized_anchors("Did you buy 3 pens? I might buy 4.", questions.fn(), 12, 0);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_FALSE(none.error);

  const auto raising = ex::_stage_all_realized_anchors(
      kInvoices, [](const std::string&) -> std::string { throw std::runtime_error("model down"); }, 12, 0);
  EXPECT_TRUE(raising.rows.empty());
  // The exception does not leave the call: its type name, without the namespace or message,
  // becomes the error text.
  EXPECT_EQ(raising.error, "staging-error:runtime_error");
}

// Counts the SQLite connections that this thread opens while it lives and
// that are still open: each gets a function at open whose destructor SQLite
// runs when that connection closes. One at a time (the hook is process-wide).
class OpenConnections {
 public:
  // The counters are static because SQLite calls tag() without an object, so each instance must
  // reset them before it installs the hook.
  OpenConnections() {
    owner_ = std::this_thread::get_id();
    opened_ = 0;
    closed_ = 0;
    // SQLite declares the argument as a function without parameters but calls it with the three
    // that tag() takes, hence the cast.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&tag));
  }
  // Connections opened later are no longer tagged. One still open may close after this object is
  // gone; closed_ is static, so its destructor callback still has a counter to write to.
  ~OpenConnections() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&tag)); }
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;
  int open() const { return opened_ - closed_; }

 private:
  static int tag(sqlite3* db, char**, const sqlite3_api_routines*) {
    if (std::this_thread::get_id() != owner_) return SQLITE_OK;
    ++opened_;
    // SQLite runs the destructor also when this call fails, so opened_ and closed_ stay in step.
    // The address of closed_ travels as the function's user data. Returning an error from here
    // would make the opening of the connection fail.
    return sqlite3_create_function_v2(
        db, "qs_test_connection_tag", 0, SQLITE_UTF8, &closed_, [](sqlite3_context*, int, sqlite3_value**) {},
        nullptr, nullptr, [](void* closed) { ++*static_cast<std::atomic<int>*>(closed); });
  }
  static inline std::thread::id owner_;
  static inline std::atomic<int> opened_{0};
  static inline std::atomic<int> closed_{0};
};

TEST(MicroStaging, AModelThatRaisesClosesTheStagingLedgerAndLeavesNothingBehind) {
  // Two anchors, but the reply always speaks of 12 invoices: it fits the first and fails for the
  // 7, so one row is staged.
  const std::string text = kInvoices + " The archive contains 7 folders.";
  ScriptedModel good{{reply(R"("value": 12, "unit": "count")")}};
  const auto first = ex::_stage_all_realized_anchors(text, good.fn(), 12, 0);
  ASSERT_FALSE(first.error);
  ASSERT_EQ(first.rows.size(), 1u);

  OpenConnections connections;
  int calls = 0;
  int open_in_call = -1;
  // The model answers the first anchor and fails on the second.
  const auto failed = ex::_stage_all_realized_anchors(
      text,
      [&](const std::string& prompt) -> std::string {
        // Overwritten at each call, so it ends with the count seen in the second, failing call; -1
        // would mean no call.
        open_in_call = connections.open();
        if (++calls == 1) return good.fn()(prompt);
        throw std::runtime_error("model down");
      },
      12, 0);
  EXPECT_EQ(failed.error, "staging-error:runtime_error");
  // The row already accepted for the first anchor is dropped with the rest: a failed staging hands
  // over nothing in part.
  EXPECT_TRUE(failed.rows.empty());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(open_in_call, 1);  // the staging ledger, while the model works
  EXPECT_EQ(connections.open(), 0);

  // A later staging starts from an empty ledger again: the same rows as before.
  const auto again = ex::_stage_all_realized_anchors(text, good.fn(), 12, 0);
  EXPECT_FALSE(again.error);
  ASSERT_EQ(again.rows.size(), first.rows.size());
  EXPECT_EQ(again.rows[0].keys(), first.rows[0].keys());
  // The values include event_id, so numbering too must start afresh.
  EXPECT_EQ(again.rows[0].values(), first.rows[0].values());
  EXPECT_EQ(connections.open(), 0);
}

class ParentReferences : public fact_ledger_test::LedgerTest {
 protected:
  void answer(const std::string& support) {
    db().execute("INSERT INTO fl_answers(project_id, question, support_fact_ids, t_created) VALUES ('default','q',?,'t')",
                 {support});
  }
};

// References are added and not taken away, so each verdict shows that the newest kind is looked at
// before those already present: superseded_by, then fl_answers, then eg_event_mentions.
TEST_F(ParentReferences, VerdictsInOrder) {
  Fact f;
  f.value_num = 1;
  const auto parent = fact(f);
  const auto other = fact(f);
  // An empty parent list gives a verdict of its own; nullopt, the go-ahead for deletion, needs at
  // least one parent.
  EXPECT_EQ(ex::_downstream_parent_reference(db(), {}), "no-parent");
  EXPECT_EQ(ex::_downstream_parent_reference(db(), {parent}), std::nullopt);

  // Owned projections never block.
  db().execute("INSERT INTO fl_binding_certificates(event_id, valid, method, reasons_json) VALUES (?, 1, 'm', '[]')", {parent});
  EXPECT_EQ(ex::_downstream_parent_reference(db(), {parent}), std::nullopt);

  db().execute("INSERT INTO eg_event_mentions(session_id, event_id_raw, trigger_span, quote, t_ingested) VALUES ('s1',?,'x','q','t')", {parent});
  EXPECT_EQ(ex::_downstream_parent_reference(db(), {parent}), "referenced-by:eg_event_mentions.event_id_raw");
  answer("[" + std::to_string(parent) + "]");
  EXPECT_EQ(ex::_downstream_parent_reference(db(), {parent}), "referenced-by:fl_answers.support_fact_ids");
  // The other row now names the parent as its successor, which a deletion would leave dangling.
  db().execute("UPDATE fl_fact_events SET superseded_by=? WHERE event_id=?", {parent, other});
  EXPECT_EQ(ex::_downstream_parent_reference(db(), {parent}), "referenced-by:fl_fact_events.superseded_by");
}

TEST_F(ParentReferences, UnreadableSupportListsBlockEveryDeletion) {
  Fact f;
  const auto parent = fact(f);
  struct Case {
    std::string support;
    bool cites;
  };
  // Ids may be numbers or numeric text, and fractions are cut off: the parent's id with .7 still
  // cites it. Whatever cannot be read as a list of ids counts as a citation, including valid JSON
  // such as 5 or null, so that doubt keeps the parent. Empty text is an empty list.
  for (const auto& c : std::vector<Case>{{"[]", false},
                                         {"", false},
                                         {"[999, \"998\", 997.9]", false},
                                         {" [ 998 ,\n-999 ] ", false},
                                         {"[998, " + std::to_string(parent) + "]", true},
                                         {"[01]", true},
                                         {"[1,]", true},
                                         {"[" + std::to_string(parent) + ".7]", true},
                                         {"[\"" + std::to_string(parent) + "\"]", true},
                                         {"not json", true},
                                         {"5", true},
                                         {"null", true},
                                         {"[\"abc\"]", true}}) {
    SCOPED_TRACE(c.support);
    db().execute("DELETE FROM fl_answers");
    answer(c.support);
    EXPECT_EQ(ex::_answer_cites_any_parent(db(), {parent}), c.cites);
  }
}

TEST_F(MicroOrphans, ThroughTheEngineProbe) {
  turn("s1", 0, "user", kInvoices);
  // The probe opens the file by its path on its own connection and would not see an uncommitted
  // turn.
  db().commit();
  const std::string script = path() + ".model";
  {
    std::ofstream out(script);
    out << nlohmann::json{{"expect", "<<TARGET>>12<</TARGET>>"}, {"reply", reply(R"("value": 12)")}}.dump() << "\n";
    // Used by the second call, the staging; the third has no parents and asks no model.
    out << nlohmann::json{{"raise", "model down"}}.dump() << "\n";
  }
  using Json = nlohmann::ordered_json;
  const auto r = testsupport::run_engine_probe(
      {Json{{"fn", "micro_extract_orphans"}, {"session_id", "s1"}, {"user_text", kInvoices}},
       Json{{"fn", "_stage_all_realized_anchors"}, {"user_text", kInvoices}, {"max_calls", 12}, {"min_density", 0}},
       Json{{"fn", "_downstream_parent_reference"}, {"parent_ids", Json::array()}}},
      {"--db", path(), "--model", script});
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], Json::array({Json::array(), "staging-error:runtime_error"}));
  EXPECT_EQ(r[2], "no-parent");
}

}  // namespace
