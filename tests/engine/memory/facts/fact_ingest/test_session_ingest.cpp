// The six-pass session ingest over a small ledger with a scripted model:
// idempotence by content and project, role filtering, value, aspect and
// date settling, verification and the degradation check, flash rows,
// topics, the prompts the model sees, and all-or-nothing writes (a failing
// model, hook or census leaves nothing behind and the retry runs in full).
#include <gtest/gtest.h>

#include <deque>

#include "common/pytext.hpp"
#include "engine/memory/facts/certification/anchor_coverage_index.hpp"
#include "engine/memory/facts/fact_ingest/session_ingest.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"

namespace {

namespace fi = engine::memory::fact_ingest;
namespace fl = engine::memory::fact_ledger;
using Json = nlohmann::ordered_json;

// Answers prompts from a queue (an exhausted queue answers "{}") and
// records them; a reply "RAISE" throws.
struct ScriptedModel {
  // Replies are used up in the order of the model calls: first pass, completeness pass, then the
  // value pass if it is switched on.
  std::deque<std::string> replies;
  std::vector<std::string> prompts;
  // The returned function holds a pointer to this object, so the model must outlive the ingest and
  // must not be moved meanwhile.
  fi::IngestLLM fn() {
    return [this](const std::string& prompt) {
      // Recorded before a reply is chosen, so a call that throws is counted too.
      prompts.push_back(prompt);
      // An empty object means no rows and no topics, so a test scripts only the passes it cares
      // about.
      if (replies.empty()) return std::string("{}");
      std::string r = replies.front();
      replies.pop_front();
      if (r == "RAISE") throw std::runtime_error("model down");
      return r;
    };
  }
};

// Builds a complete row that passes validation; `extra` replaces single fields or adds new ones.
// With value, date and date_phrase null, a test sets just the fields it wants to see settled.
Json row(const std::string& entity, const std::string& quote, Json extra = Json::object()) {
  Json r{{"event_type", "purchase"}, {"status", "realized"}, {"aspect", "episodic"}, {"entity", entity},
         {"predicate", "bought"},    {"value", nullptr},     {"date", nullptr},       {"date_phrase", nullptr},
         {"quote", quote}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

std::string rows_reply(const std::vector<Json>& rows, Json topics = Json::array()) {
  return Json{{"topics", topics}, {"rows", rows}}.dump();
}

// Three turns, two by the user and one by the assistant. "Nice lamp!" stands only in the
// assistant's turn, which lets a test provoke the role filter, and the gym sentence carries a
// habit of two days a week.
const std::string kSession = "user: I bought a lamp for $40.\nassistant: Nice lamp!\nuser: I go to the gym every Monday "
                             "and Thursday.";

class SessionIngest : public fact_ledger_test::LedgerTest {
 protected:
  // The model is taken by reference so that its recorded prompts can be read afterwards. The
  // default date is the day relative phrases count from: "yesterday" becomes 2024-03-25.
  fi::IngestReport ingest(const std::string& text, ScriptedModel& model, fi::IngestOptions options = {},
                          const std::string& occurred = "2024-03-26") {
    return fi::ingest_session(db(), text, occurred, model.fn(), options);
  }
  std::int64_t count(const std::string& table) { return db().scalar("SELECT COUNT(*) FROM " + table)->as_int(); }
  // Ordered by event id, so that an index into the result follows the order in which the rows were
  // written.
  std::vector<core::Row> facts() { return db().query("SELECT * FROM fl_fact_events ORDER BY event_id"); }
};

// The session id depends on the text and the project. A known id ends the ingest before the model
// is asked, which the unchanged prompt count shows.
TEST_F(SessionIngest, SecondCallIsSkippedWithoutAModelCall) {
  ScriptedModel model{{rows_reply({row("lamp", "I bought a lamp for $40.", {{"value", "$40"}})})}};
  const auto first = ingest(kSession, model);
  EXPECT_FALSE(first.skipped);
  EXPECT_EQ(first.session_id, fl::session_sha(kSession));
  EXPECT_EQ(first.n_committed, 1);
  // One call for the first pass and one for completeness; the second finds the queue empty and
  // adds no rows.
  EXPECT_EQ(model.prompts.size(), 2u);

  const auto again = ingest(kSession, model);
  EXPECT_TRUE(again.skipped);
  EXPECT_EQ(again.session_id, first.session_id);
  EXPECT_EQ(again.n_raw + again.n_committed + again.n_verified, 0);
  EXPECT_TRUE(again.topics.empty());
  EXPECT_EQ(model.prompts.size(), 2u);

  // The same transcript under another project is a session of its own.
  fi::IngestOptions other;
  other.project_id = "proj-b";
  // The queue is empty by now, so this session gets no facts; it is still stored under its own
  // project.
  const auto b = ingest(kSession, model, other);
  EXPECT_FALSE(b.skipped);
  EXPECT_EQ(b.session_id, fl::session_sha(kSession, "proj-b"));
  EXPECT_EQ(db().scalar("SELECT project_id FROM fl_sessions WHERE session_id = ?", {b.session_id})->as_text(), "proj-b");
}

// An older id is the hash of the text alone, without the project. A session stored that way under
// the same project must count as known, or its transcript would be ingested twice.
TEST_F(SessionIngest, LegacySessionIdOfAnotherProjectIsSkipped) {
  const std::string legacy = fl::session_sha(kSession);
  session(legacy, "proj-b");
  ScriptedModel model;
  fi::IngestOptions options;
  // The spaces check that the project name is trimmed before it is compared with the stored one.
  options.project_id = "  proj-b ";
  const auto report = ingest(kSession, model, options);
  EXPECT_TRUE(report.skipped);
  EXPECT_EQ(report.session_id, legacy);
  EXPECT_TRUE(model.prompts.empty());
}

// A missing, blank or wildcard project ("*" or "ANY") is refused before the model is asked and
// before a session is written.
TEST_F(SessionIngest, ProjectScopeIsCheckedFirst) {
  ScriptedModel model;
  for (const std::optional<std::string>& bad : {std::optional<std::string>(), std::optional<std::string>(" "),
                                                std::optional<std::string>("*"), std::optional<std::string>("ANY")}) {
    fi::IngestOptions options;
    options.project_id = bad;
    EXPECT_THROW(ingest(kSession, model, options), fl::TenantScopeError);
  }
  EXPECT_TRUE(model.prompts.empty());
  EXPECT_EQ(count("fl_sessions"), 0);
}

// Nine rows go in and the fourth is filtered out, so from there on facts are one index behind the
// rows: rows[4] is f[3] and rows[8] is f[7].
TEST_F(SessionIngest, RowsAreSettledAndWritten) {
  const std::vector<Json> rows = {
      row("lamp", "I bought a lamp for $40.", {{"value", "$40"}}),
      row("gym", "I go to the gym every Monday and Thursday", {{"value", "1 hour"}, {"event_type", "activity"}}),
      row("dinner", "dinner at 7:00 PM", {{"value", "at 7:00 PM"}, {"event_type", "activity"}}),
      row("lamp", "Nice lamp!"),
      row("three weeks", "I bought a lamp", {{"date_phrase", "three weeks ago"}}),
      row("dated", "I bought a lamp", {{"date", "2024-03-05"}, {"date_phrase", "yesterday"}}),
      row("iso time", "I bought a lamp", {{"date", "2024-03-05T10:00"}}),
      row("slash", "I bought a lamp", {{"date", "05/03/2024"}, {"date_phrase", "yesterday"}}),
      row("words", "I bought a lamp", {{"date", "March 5"}}),
  };
  ScriptedModel model{{rows_reply(rows)}};
  // The added user turn gives the dinner quote a place to be found; without it the row would fail
  // verification.
  const std::string text = kSession + "\nuser: dinner at 7:00 PM was late";
  const auto report = ingest(text, model);
  EXPECT_EQ(report.n_raw, 9);
  EXPECT_EQ(report.n_role_filtered, 1);  // "Nice lamp!" is the assistant's
  EXPECT_EQ(report.n_committed, 8);
  EXPECT_EQ(report.n_verified, 8);
  EXPECT_FALSE(report.degraded);

  const auto f = facts();
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[0]["value_num"].as_double(), 40.0);
  EXPECT_EQ(f[0]["unit"].as_text(), "$");
  EXPECT_EQ(f[0]["writer_kind"].as_text(), "factory");
  EXPECT_EQ(f[0]["provenance_hash"].as_text(), fl::provenance_hash(report.session_id, "I bought a lamp for $40."));
  EXPECT_EQ(f[0]["row_state"].as_text(), "active");

  // The model called this row episodic, but "every Monday and Thursday" in its quote makes it
  // habitual. The frequency, 2 per_week, then takes the number and unit, and the model's "1 hour"
  // survives only as text.
  EXPECT_EQ(f[1]["aspect"].as_text(), "habitual");
  EXPECT_EQ(f[1]["value_num"].as_double(), 2.0);
  EXPECT_EQ(f[1]["unit"].as_text(), "per_week");
  EXPECT_EQ(f[1]["value_text"].as_text(), "1 hour");

  // A time of day is no quantity, so number and unit stay null while the wording is kept.
  EXPECT_TRUE(f[2]["value_num"].is_null());
  EXPECT_TRUE(f[2]["unit"].is_null());
  EXPECT_EQ(f[2]["value_text"].as_text(), "at 7:00 PM");
  EXPECT_EQ(f[2]["aspect"].as_text(), "episodic");

  // The expected day is the start of the interval the shared date resolver gives, so the test does
  // not fix how wide "three weeks ago" is.
  const auto interval = engine::memory::readings::resolve_interval("three weeks ago", "2024-03-26");
  ASSERT_TRUE(interval);
  EXPECT_EQ(f[3]["t_valid"].as_text(), engine::memory::readings::iso_date(interval->first));
  // A valid ISO date from the model wins over the phrase "yesterday".
  EXPECT_EQ(f[4]["t_valid"].as_text(), "2024-03-05");
  // An ISO date with a time is stored as given, time included.
  EXPECT_EQ(f[5]["t_valid"].as_text(), "2024-03-05T10:00");
  // A model date that is no calendar date counts as none: the phrase decides.
  EXPECT_EQ(f[6]["t_valid"].as_text(), "2024-03-25");
  // "March 5" is not accepted as a date and there is no phrase to fall back on, so the fact stays
  // undated.
  EXPECT_TRUE(f[7]["t_valid"].is_null());
  EXPECT_TRUE(f[3]["value_text"].is_null());
}

// Without role labels the whole text is one unattributed turn. The lamp quote is found there, but
// not in a user's turn, so it is filtered out. The rug quote is found nowhere, so it is written
// without a turn and quarantined. That leaves 0 of 1 verified, which marks the session degraded.
TEST_F(SessionIngest, UnattributedTranscriptIsRoleFilteredAndDegraded) {
  const std::string text = "I bought a lamp for $40 and a rug.";
  ScriptedModel model{{rows_reply({row("lamp", "I bought a lamp for $40"), row("rug", "a rug I never mentioned")})}};
  const auto report = ingest(text, model);
  EXPECT_EQ(report.n_role_filtered, 1);
  EXPECT_EQ(report.n_committed, 1);
  EXPECT_EQ(report.n_verified, 0);
  EXPECT_EQ(report.n_quarantined, 1);
  EXPECT_TRUE(report.degraded);
  EXPECT_EQ(db().scalar("SELECT degraded FROM fl_sessions")->as_int(), 1);
  EXPECT_EQ(facts()[0]["row_state"].as_text(), "quarantined");
  EXPECT_TRUE(facts()[0]["turn_id"].is_null());
  EXPECT_EQ(db().scalar("SELECT role FROM fl_turns")->as_text(), "unattributed");
}

// The assistant's turn comes first and holds the same words. Were the quote tied to it, the role
// filter would drop the row and nothing would be committed.
TEST_F(SessionIngest, QuoteInAssistantAndUserTurnsGoesToTheUser) {
  const std::string text = "assistant: I love hiking\nuser: I love hiking";
  ScriptedModel model{{rows_reply({row("hiking", "I love hiking", {{"event_type", "preference_statement"}})})}};
  const auto report = ingest(text, model);
  EXPECT_EQ(report.n_committed, 1);
  const auto turn = db().scalar("SELECT turn_id FROM fl_turns WHERE role = 'user'")->as_int();
  EXPECT_EQ(facts()[0]["turn_id"].as_int(), turn);
}

TEST_F(SessionIngest, VerifiedShareDecidesDegradation) {
  // Ten rows written; quotes of the first `verified` stand in the user's
  // turn, the others nowhere (written without a turn, then quarantined).
  for (const int verified : {4, 5}) {
    SCOPED_TRACE(verified);
    // The case number keeps the two transcripts apart; both rounds share one ledger, where an
    // equal text would be skipped.
    std::string text = "user: case " + std::to_string(verified) + ".";
    std::vector<Json> rows;
    for (int i = 0; i < 10; ++i) {
      const std::string item = "item " + std::string(1, static_cast<char>('a' + i));
      if (i < verified) {
        text += " I bought " + item + ".";
        rows.push_back(row(item, "I bought " + item));
      } else {
        rows.push_back(row(item, "never said " + item));
      }
    }
    ScriptedModel model{{rows_reply(rows)}};
    const auto report = ingest(text, model);
    EXPECT_EQ(report.n_committed, 10);
    EXPECT_EQ(report.n_verified, verified);
    EXPECT_EQ(report.n_quarantined, 10 - verified);
    // With 4 of 10 verified the session is degraded, with 5 of 10 it is not: exactly half is
    // enough.
    EXPECT_EQ(report.degraded, verified == 4);
  }
}

// Runs the two optional sources of rows together, flash extraction and the value pass, and checks
// how their rows are counted, merged and labelled. Of the 25 topics offered, the first 20 are
// kept.
TEST_F(SessionIngest, FlashRowsTopicsAndCounts) {
  std::vector<std::string> topics;
  for (int i = 0; i < 25; ++i) topics.push_back("topic " + std::to_string(i));
  const Json lamp = row("lamp", "I bought a lamp for $40.", {{"value", "$40"}, {"predicate", "purchased"}});
  // The replies serve the first pass, the completeness pass and the value pass, in that order.
  // Flash rows take no reply, as three prompts in total show.
  ScriptedModel model{{rows_reply({lamp}, topics), rows_reply({row("gym", "I go to the gym every Monday and Thursday")}),
                       rows_reply({lamp, row("x", "")})}};
  fi::IngestOptions options;
  options.flash_extract = true;
  options.value_pass = true;
  const auto report = ingest(kSession, model, options);
  ASSERT_EQ(model.prompts.size(), 3u);
  EXPECT_NE(model.prompts[2].find("list EVERY stated QUANTITY"), std::string::npos);
  EXPECT_EQ(report.topics.size(), 20u);
  EXPECT_EQ(report.topics.back(), "topic 19");
  // The flash row of "I bought a lamp for $40." says "bought" where the
  // first-pass row says "purchased": no repeat.
  EXPECT_EQ(report.n_flash, 1);
  // One first-pass row, one completeness row, one flash row and two from the value pass. Raw
  // counts are taken before repeats and invalid rows are dropped.
  EXPECT_EQ(report.n_raw, 1 + 1 + 1 + 2);
  // The value pass repeats the first-pass row (and its second row is
  // invalid): nothing more is written.
  EXPECT_EQ(report.n_committed, 3);
  const auto kinds = db().query("SELECT writer_kind, COUNT(*) FROM fl_fact_events GROUP BY writer_kind ORDER BY 1");
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0][0].as_text(), "factory");
  EXPECT_EQ(kinds[0][1].as_int(), 2);
  EXPECT_EQ(kinds[1][0].as_text(), "flash_extract");
  // A topic is recorded with an empty entity, and an entity with a null topic, which is how the
  // two kinds of coverage row are told apart. The three facts name only two entities, so the
  // entity count is 2.
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM fl_topic_coverage WHERE entity = ''")->as_int(), 20);
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM fl_topic_coverage WHERE topic IS NULL")->as_int(), 2);  // lamp, gym
}

// A completeness row is compared with the first-pass rows regardless of letter case and extra
// spaces, so "  LAMP " with a doubled space in its quote is still the same row.
TEST_F(SessionIngest, CompletenessRowRepeatingAFirstPassRowIsWrittenOnce) {
  const Json lamp = row("lamp", "I bought a lamp for $40.", {{"value", "$40"}});
  Json shouted = lamp;
  shouted["entity"] = "  LAMP ";
  shouted["quote"] = "I bought a  lamp for $40.";
  ScriptedModel model{{rows_reply({lamp, lamp}), rows_reply({shouted})}};
  const auto report = ingest(kSession, model);
  EXPECT_EQ(report.n_raw, 3);
  // First-pass repeats stand as the model gave them; the completeness copy goes.
  EXPECT_EQ(report.n_committed, 2);
  // The completeness prompt lists the entity and quote of the rows found so far. The trailing
  // comma shows that the repeated first-pass row is listed as well.
  EXPECT_NE(model.prompts[1].find(R"([{"entity": "lamp", "quote": "I bought a lamp for $40."}, )"), std::string::npos);
}

// The names are matched exactly: "v3" picks its own prompt, while "V3", like an unknown name, acts
// as plain true. An empty string acts as false.
TEST_F(SessionIngest, PromptsFollowShapeFirst) {
  struct Case {
    fi::ShapeFirst shape;
    const char* marker;
  };
  const std::vector<Case> cases = {{false, "From the SESSION below, list EVERY concrete event"},
                                   {true, "Process the SESSION below sentence by sentence"},
                                   {std::string("v2"), "STAGE 1 - ENTITY INVENTORY"},
                                   {std::string("v3"), "RULE A - EVERY NUMBER ITS OWN ROW"},
                                   {std::string("V3"), "Process the SESSION below sentence by sentence"},
                                   {std::string(""), "From the SESSION below, list EVERY concrete event"}};
  int n = 0;
  for (const auto& c : cases) {
    ScriptedModel model;
    fi::IngestOptions options;
    options.shape_first = c.shape;
    // The running number makes a new session of every case; with equal text the second case would
    // be skipped and its prompts would stay empty.
    ingest(kSession + " #" + std::to_string(++n), model, options);
    ASSERT_EQ(model.prompts.size(), 2u);
    EXPECT_NE(model.prompts[0].find(c.marker), std::string::npos) << c.marker;
    EXPECT_EQ(model.prompts[0], fi::first_pass_prompt(c.shape, kSession + " #" + std::to_string(n), "2024-03-26"));
  }
}

TEST_F(SessionIngest, LongTranscriptIsCutForTheModelButHintedWhole) {
  // The 6 stands for "user: " and the 30 leaves room for the closing sentence, which therefore
  // starts at 14970, well past the cut at 12000.
  std::string text = "user: " + std::string(15000 - 6 - 30, 'x');
  text += " I bought apples and oranges.";
  ASSERT_GE(text.size(), 12000u);
  ScriptedModel model;
  fi::IngestOptions options;
  options.shape_first = std::string("v2");
  ingest(text, model, options);
  ASSERT_EQ(model.prompts.size(), 2u);
  // The hint can only come from the uncut text, since the sentence with the two fruits lies beyond
  // the part shown to the model.
  EXPECT_NE(model.prompts[0].find("DETECTED CONJUNCTIONS (each side needs its OWN row): ['bought apples' + 'oranges']\nSTAGE 2"),
            std::string::npos);
  // The hint holds 'bought apples' without the "I", so this search can only hit the transcript
  // itself.
  EXPECT_EQ(model.prompts[0].find("I bought apples"), std::string::npos);
  EXPECT_TRUE(model.prompts[0].ends_with("(occurred 2024-03-26):\n" + text.substr(0, 12000)));
  EXPECT_EQ(model.prompts[1].find("I bought apples"), std::string::npos);
}

// The cut counts code points: 12000 of them here are 35,994 bytes, and a
// cut after 12000 bytes (or UTF-16 units) would end inside a character.
TEST_F(SessionIngest, MultiByteTranscriptIsCutAtTheTwelveThousandthCodePoint) {
  // The label has 6 code points and the loop adds 3998 * 3 = 11994, which makes exactly 12000.
  std::string shown = "user: ";
  for (int i = 0; i < 3998; ++i) shown += "é日😀";  // 2, 3 and 4 bytes
  // The tail starts with another multi-byte character, so a cut that is one code point too late
  // shows up as well.
  const std::string text = shown + "ü and the rest";
  ASSERT_EQ(common::cp_len(shown), 12000u);
  ScriptedModel model;
  fi::IngestOptions options;
  // Switched on so that the cut is checked in the prompts of all three model passes.
  options.value_pass = true;
  ingest(text, model, options);
  ASSERT_EQ(model.prompts.size(), 3u);
  // The empty list stands for the rows found so far: the unscripted model has returned none.
  const std::string expected[] = {fi::first_pass_prompt(false, shown, "2024-03-26"), fi::completeness_prompt({}, shown),
                                  fi::value_pass_prompt(shown, "2024-03-26")};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(common::valid_utf8(model.prompts[i])) << i;
    // The line break straight after the shown text proves that nothing of the tail got in.
    EXPECT_NE(model.prompts[i].find(shown + "\n"), std::string::npos) << i;
    EXPECT_EQ(model.prompts[i], expected[i]) << i;
  }
}

// --- all or nothing -----------------------------------------------------------

TEST_F(SessionIngest, FailingSecondPassLeavesNothingAndRetryCompletes) {
  // The first pass succeeds and the completeness call throws, so there are rows in hand that must
  // not reach the ledger.
  ScriptedModel model{{rows_reply({row("lamp", "I bought a lamp for $40.", {{"value", "$40"}})}), "RAISE"}};
  EXPECT_THROW(ingest(kSession, model), std::runtime_error);
  EXPECT_EQ(count("fl_sessions") + count("fl_turns") + count("fl_fact_events"), 0);

  // No session was left behind, so the same text is not taken for a known one and runs through
  // every pass again.
  ScriptedModel retry{{rows_reply({row("lamp", "I bought a lamp for $40.", {{"value", "$40"}})})}};
  const auto report = ingest(kSession, retry);
  EXPECT_FALSE(report.skipped);
  EXPECT_EQ(report.n_committed, 1);
  EXPECT_EQ(count("fl_sessions"), 1);
}

// The hook runs after verification and before the rows become active, inside the ingest's own
// transaction. If it throws, the session, turns, facts and certificates go, together with what the
// hook wrote.
TEST_F(SessionIngest, FailingHookRollsBackEverythingItsOwnWritesIncluded) {
  const auto reply = rows_reply({row("lamp", "I bought a lamp for $40.", {{"value", "$40"}})});
  ScriptedModel model{{reply}};
  fi::IngestOptions options;
  std::vector<std::int64_t> seen;
  options.preactivation_transform = [&](core::Connection& conn, const std::string& project,
                                        const std::vector<std::int64_t>& ids) -> std::optional<std::map<std::string, std::int64_t>> {
    // Copied out so that the test can tell afterwards that the hook was really reached and saw one
    // row.
    seen = ids;
    EXPECT_EQ(project, "default");
    EXPECT_EQ(conn.scalar("SELECT row_state FROM fl_fact_events WHERE event_id = ?", {ids.at(0)})->as_text(),
              "verified");
    conn.execute("UPDATE fl_fact_events SET entity = 'hooked'");
    // Within the ingest this commit must not make anything permanent; the zero counts below would
    // fail if it did.
    engine::memory::ledger::commit_write(conn);
    throw std::runtime_error("hook failed");
  };
  EXPECT_THROW(ingest(kSession, model, options), std::runtime_error);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(count("fl_sessions") + count("fl_turns") + count("fl_fact_events") + count("fl_binding_certificates"), 0);

  // The first model has used up its only reply, so the retry needs a fresh one.
  ScriptedModel retry{{reply}};
  // The returned counts go into the report by key; a key left out, here the one for replacements,
  // is reported as 0.
  options.preactivation_transform = [](core::Connection&, const std::string&, const std::vector<std::int64_t>&) {
    return std::optional(std::map<std::string, std::int64_t>{{"parents_deleted", 2}, {"blocked", 1}});
  };
  const auto report = ingest(kSession, retry, options);
  EXPECT_EQ(report.n_committed, 1);
  EXPECT_EQ(report.n_surgical_parents, 2);
  EXPECT_EQ(report.n_surgical_replacements, 0);
  EXPECT_EQ(report.n_surgical_blocked, 1);
  // The name set by the failed hook has left no trace.
  EXPECT_EQ(facts()[0]["entity"].as_text(), "lamp");
}

// When the caller already has a batch open, a failing ingest undoes only its own writes, and the
// batch stays usable for the next attempt.
TEST_F(SessionIngest, InsideACallersBatchTheIngestIsASavepoint) {
  ScriptedModel failing{{rows_reply({row("lamp", "I bought a lamp for $40.")})}};
  fi::IngestOptions options;
  options.preactivation_transform = [](core::Connection&, const std::string&,
                                       const std::vector<std::int64_t>&) -> std::optional<std::map<std::string, std::int64_t>> {
    throw std::runtime_error("hook failed");
  };
  {
    engine::memory::ledger::BatchScope batch(db());
    // Written by the caller ahead of the ingest, to show that the inner rollback stops short of
    // it.
    session("earlier");
    EXPECT_THROW(ingest(kSession, failing, options), std::runtime_error);
    EXPECT_EQ(count("fl_sessions"), 1);  // the caller's own write stays
    ScriptedModel model{{rows_reply({row("lamp", "I bought a lamp for $40.")})}};
    // The same transcript succeeds within the same batch, so the failed attempt has not left its
    // session id behind.
    EXPECT_EQ(ingest(kSession, model).n_committed, 1);
    batch.commit();
  }
  // The caller's "earlier" session and the ingested one.
  EXPECT_EQ(count("fl_sessions"), 2);
}

// The first reply is no JSON, and the second is valid JSON with a string and a number where lists
// belong. Both count as empty replies and not as errors, so the session and its three turns are
// still written.
TEST_F(SessionIngest, EmptyRepliesLeaveASessionWithoutFacts) {
  ScriptedModel model{{"not json at all", R"({"rows": "oops", "topics": 5})"}};
  const auto report = ingest(kSession, model);
  EXPECT_EQ(report.n_raw, 0);
  EXPECT_EQ(report.n_committed, 0);
  // With no rows there is no share to fall short, so an empty result is not degraded.
  EXPECT_FALSE(report.degraded);
  EXPECT_EQ(count("fl_sessions"), 1);
  EXPECT_EQ(count("fl_turns"), 3);
  EXPECT_EQ(count("fl_fact_events"), 0);
}

}  // namespace
