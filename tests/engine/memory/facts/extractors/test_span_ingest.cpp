// The span-copy session ingest over a fresh ledger with a scripted model:
// the rows one session leaves, supersession by a later session, skipping,
// project scope, the reply shapes, attribution, the field readings, the
// quality mark, coreference, the prompts, and the all-or-nothing write
// (model failures and a late database error leave no trace of the session).
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/facts/certification/anchor_coverage_index.hpp"
#include "engine/memory/facts/fact_ingest/fact_span_extract.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace {

namespace ex = engine::memory::fact_ingest;
namespace fl = engine::memory::fact_ledger;
using Json = nlohmann::ordered_json;

// A model that records every prompt and answers from a queue; a reply of
// "!raise" throws instead. An exhausted queue answers {"mentions": []}.
struct ScriptedModel {
  // Consumed from the front, one entry for each model call. An ingest that runs to its end makes
  // two calls, an extraction pass and then a completeness pass, so the first entry answers the
  // extraction and the second the completeness scan.
  std::deque<std::string> replies;
  std::vector<std::string> prompts;
  // The returned function captures this object by pointer, so the model must outlive the ingest
  // that uses it and must not be moved or copied in between. The tests keep it as a local next to
  // the call.
  engine::memory::llm::LLMFn fn() {
    return [this](const std::string& prompt) {
      // Recorded before the reply is chosen, so a call that ends in a throw still shows up in the
      // prompts.
      prompts.push_back(prompt);
      if (replies.empty()) return std::string(R"({"mentions": []})");
      std::string r = replies.front();
      replies.pop_front();
      // The entry has already been popped, so one "!raise" fails exactly one call and a further
      // call would go on with the next reply.
      if (r == "!raise") throw std::runtime_error("model down");
      return r;
    };
  }
};

// Builds one mention in the shape the extraction prompt asks for. With no value the key is still
// present and holds JSON null. Keys in `extra` are added after the four base keys, and one that
// repeats a base key replaces its value in place.
Json mention(const std::string& quote, const std::string& trigger, const std::string& subject,
             const Json& value_span = nullptr, const Json& extra = Json::object()) {
  Json m{{"trigger_span", trigger}, {"subject_span", subject}, {"value_span", value_span}, {"quote", quote}};
  for (const auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// Wraps the mentions in the object shape the prompt demands. A bare array is a different reply,
// and ReplyShapes shows that it yields nothing.
std::string mentions_reply(const std::vector<Json>& ms) { return common::dumps(Json{{"mentions", Json(ms)}}); }

// Three turns, with the two user facts in turns 0 and 2. The quotes of cluster_mention() and
// runners_mention() are literal substrings of these turns, which lets them verify; a change of
// wording here must be made there too.
const std::string kSession =
    "user: The staging cluster has 3 nodes.\nassistant: Noted.\nuser: We pay $120 a month for the CI runners.";

// With "3" the quote matches kSession; with any other number it reads "now has", as in the later
// session of the supersession test. Subject and trigger stay the same in both, so the two facts
// describe the same state of the same entity.
Json cluster_mention(const std::string& n = "3") {
  return mention("The staging cluster " + std::string(n == "3" ? "has" : "now has") + " " + n + " nodes", "has",
                 "staging cluster", n, Json{{"event_type", "possession"}, {"disposition", "static"}});
}
Json runners_mention() {
  return mention("We pay $120 a month for the CI runners", "pay", "CI runners", "$120", Json{{"event_type", "payment"}});
}

class SpanIngest : public fact_ledger_test::LedgerTest {
 protected:
  // Passes the usual arguments and always names a project. The call without a project therefore
  // has to go to ingest_session_span_copy directly. `ratio` is the verified share below which a
  // session is marked degraded.
  ex::SpanIngestReport ingest(const std::string& raw, ScriptedModel& model, const std::string& project = "p1",
                              const std::string& occurred = "2024-03-01T10:00:00Z", bool run_coref = true,
                              double ratio = 0.5) {
    return ex::ingest_session_span_copy(db(), raw, occurred, model.fn(), std::nullopt, ratio, nullptr, run_coref, true,
                                        project);
  }
  // The arguments are pasted into the SQL as they are, so `table` may also be a whole join
  // expression with aliases. Callers pass fixed text, numbers and session hashes, none of which
  // needs quoting.
  std::int64_t count(const std::string& table, const std::string& where = "1=1") {
    return db().scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where)->as_int();
  }
  // Rows any table holds of the session `sid`.
  std::int64_t session_rows(const std::string& sid) {
    // Certificates are reached through their fact's event_id, while the other tables are filtered
    // by session_id directly. fl_current_state is not part of the sum, so the rollback tests count
    // it separately.
    const std::string s = "'" + sid + "'";
    return count("fl_sessions", "session_id=" + s) + count("fl_turns", "session_id=" + s) +
           count("fl_fact_events", "session_id=" + s) + count("eg_event_mentions", "session_id=" + s) +
           count("fl_anchor_coverage", "session_id=" + s) +
           count("fl_binding_certificates", "event_id IN (SELECT event_id FROM fl_fact_events WHERE session_id=" + s + ")");
  }
  // Ordering by event_id gives the rows in the order they were written, which follows the order of
  // the mentions in the reply. Tests rely on this when they index the result.
  std::vector<core::Row> facts(const std::string& sid) {
    return db().query("SELECT * FROM fl_fact_events WHERE session_id=? ORDER BY event_id", {sid});
  }
};

// The slice of a turn's content that a row's offsets name.
std::string slice(core::Connection& conn, const core::Row& row) {
  // Offsets are half-open and count code points, while cp_slice takes a start and a length. For
  // "The staging cluster has 3 nodes" at the start of its turn, the row holds 0 and 31, giving a
  // length of 31. The row must have a turn and offsets; a quote that crosses turns has null in
  // both.
  const auto content = conn.scalar("SELECT content FROM fl_turns WHERE turn_id=?", {row["turn_id"]})->as_text();
  return std::string(common::cp_slice(content, static_cast<std::size_t>(row["span_start"].as_int()),
                                      static_cast<std::size_t>(row["span_end"].as_int() - row["span_start"].as_int())));
}

TEST_F(SpanIngest, OneSessionBecomesVerifiedActiveFactsWithMentionsCensusAndState) {
  // The second reply is the completeness pass finding nothing more, so both facts come from the
  // first pass.
  ScriptedModel model{{mentions_reply({cluster_mention(), runners_mention()}), R"({"mentions": []})"}};
  const auto r = ingest(kSession, model);
  // The id is a hash over the transcript and the project, so a test can compute it without running
  // the ingest.
  EXPECT_EQ(r.session_id, fl::session_sha(kSession, "p1"));
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(r.n_raw, 2);
  EXPECT_EQ(r.n_mentions, 2);
  EXPECT_EQ(r.n_committed, 2);
  EXPECT_EQ(r.n_verified, 2);
  EXPECT_EQ(r.n_quarantined, 0);
  EXPECT_FALSE(r.degraded);
  EXPECT_EQ(r.graph_stats["feed"], "p33_span_copy");
  // One prompt for each pass; the second runs even when the first found mentions.
  EXPECT_EQ(model.prompts.size(), 2u);

  const auto session = db().query_one("SELECT project_id, n_turns, t_ingested FROM fl_sessions WHERE session_id=?",
                                      {r.session_id});
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)[0].as_text(), "p1");
  EXPECT_EQ((*session)[1].as_int(), 3);
  EXPECT_EQ((*session)[2].as_text(), "2024-03-01T10:00:00Z");
  const auto turns = db().query("SELECT content FROM fl_turns WHERE session_id=? ORDER BY turn_idx", {r.session_id});
  ASSERT_EQ(turns.size(), 3u);
  // The stored content leaves out the "user: " prefix, so quote offsets start at the first
  // character of what was said.
  EXPECT_EQ(turns[2][0].as_text(), "We pay $120 a month for the CI runners.");

  const auto active = db().query(
      "SELECT event_id, value_num, unit, writer_kind, project_id, entity, predicate FROM fl_active_facts "
      "WHERE session_id=? ORDER BY event_id",
      {r.session_id});
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]["value_num"].as_double(), 3.0);
  // A bare number such as "3" gets the unit "count", whereas "$120" is split into 120 and "$".
  EXPECT_EQ(active[0]["unit"].as_text(), "count");
  EXPECT_EQ(active[0]["entity"].as_text(), "staging cluster");
  EXPECT_EQ(active[1]["value_num"].as_double(), 120.0);
  EXPECT_EQ(active[1]["unit"].as_text(), "$");
  for (const auto& row : active) {
    EXPECT_EQ(row["writer_kind"].as_text(), "span_copy");
    EXPECT_EQ(row["project_id"].as_text(), "p1");
  }
  // The stored quote must equal the text its offsets cut out of the turn, character for character.
  for (const auto& row : facts(r.session_id)) EXPECT_EQ(slice(db(), row), row["quote"].as_text());
  // Joining on event_id_raw checks that each mention points at its own fact, and that both rows
  // carry the same offset and quote.
  EXPECT_EQ(count("eg_event_mentions m JOIN fl_fact_events f ON f.event_id=m.event_id_raw",
                  "m.session_id='" + r.session_id + "' AND m.span_start=f.span_start AND m.quote=f.quote"),
            2);
  EXPECT_EQ(count("fl_binding_certificates", "method='span-copy'"), 2);
  // The census must account for the whole session, not just for the turns that produced a fact.
  EXPECT_TRUE(engine::memory::certification::assert_census_complete(db(), r.session_id)["ok"].get<bool>());
  EXPECT_EQ(db().scalar("SELECT value_num FROM fl_current_state WHERE project_id='p1' AND entity='staging cluster'")
                ->as_double(),
            3.0);
  // Called outside a batch, the ingest ends its own transaction before it returns.
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(SpanIngest, ALaterSessionSupersedesTheStatefulValue) {
  // One reply is enough here: the completeness pass finds the queue empty and gets an empty
  // mentions list.
  ScriptedModel first{{mentions_reply({cluster_mention(), runners_mention()})}};
  const auto a = ingest(kSession, first);
  const std::string later = "user: The staging cluster now has 5 nodes.";
  ScriptedModel second{{mentions_reply({cluster_mention("5")})}};
  // The occurrence date is a month after the first session's, which makes 5 the newer value of the
  // same entity in the same project.
  const auto b = ingest(later, second, "p1", "2024-04-01T10:00:00Z");
  EXPECT_EQ(b.n_superseded, 1);
  // The first session holds two facts, so value_num=3 is needed to pick the cluster and not the CI
  // runners.
  const auto old_id = db().scalar("SELECT event_id FROM fl_fact_events WHERE session_id=? AND value_num=3",
                                  {a.session_id})->as_int();
  const auto new_id = db().scalar("SELECT event_id FROM fl_fact_events WHERE session_id=?", {b.session_id})->as_int();
  EXPECT_EQ(state(old_id), "superseded");
  EXPECT_EQ(col(old_id, "superseded_by")->as_int(), new_id);
  // The old row stays in fl_fact_events with its link to the successor, but drops out of the
  // active facts.
  EXPECT_EQ(count("fl_active_facts", "event_id=" + std::to_string(old_id)), 0);
  EXPECT_EQ(db().scalar("SELECT value_num FROM fl_current_state WHERE project_id='p1' AND entity='staging cluster'")
                ->as_double(),
            5.0);
}

TEST_F(SpanIngest, AStoredTranscriptIsSkippedWithoutAModelCallAndOtherProjectsIngestItAgain) {
  ScriptedModel model{{mentions_reply({cluster_mention()})}};
  const auto first = ingest(kSession, model, "p1");
  const auto rows_before = count("fl_fact_events");
  // The queue is left empty on purpose. What matters is that no prompt is recorded, since the
  // stored session has to be noticed before the model is called.
  ScriptedModel again;
  const auto second = ingest(kSession, again, "p1");
  EXPECT_TRUE(second.skipped);
  EXPECT_EQ(second.session_id, first.session_id);
  // A skipped report carries the id and the flag, with every other field at its default. The extra
  // parentheses keep the preprocessor from splitting the macro argument at the comma inside the
  // braces.
  EXPECT_EQ(second.to_json(), (ex::SpanIngestReport{.session_id = first.session_id, .skipped = true}.to_json()));
  EXPECT_TRUE(again.prompts.empty());
  EXPECT_EQ(count("fl_fact_events"), rows_before);

  // The project is part of the hash, so the same text under p2 is a new session with its own rows.
  ScriptedModel other{{mentions_reply({cluster_mention()})}};
  const auto p2 = ingest(kSession, other, "p2");
  EXPECT_FALSE(p2.skipped);
  EXPECT_NE(p2.session_id, first.session_id);
  EXPECT_EQ(p2.n_committed, 1);
}

TEST_F(SpanIngest, ALegacyProjectlessIdIsSkippedUnderThatId) {
  // Hashed without a project, so this id differs from the one an ingest into p1 would compute. The
  // ingest has to look for both, and must report the one it found.
  const std::string legacy = fl::session_sha(kSession);
  session(legacy, "p1");
  ScriptedModel model;
  const auto r = ingest(kSession, model, "p1");
  EXPECT_TRUE(r.skipped);
  EXPECT_EQ(r.session_id, legacy);
  EXPECT_TRUE(model.prompts.empty());
}

TEST_F(SpanIngest, AWildcardProjectRaisesBeforeAnythingIsWritten) {
  ScriptedModel model;
  EXPECT_THROW(ingest(kSession, model, "*"), fl::TenantScopeError);
  // The helper cannot leave the project out, so the call is spelled out here with nullopt as its
  // last argument.
  EXPECT_THROW(ex::ingest_session_span_copy(db(), kSession, "2024-03-01", model.fn(), std::nullopt, 0.5, nullptr, true,
                                            true, std::nullopt),
               fl::TenantScopeError);
  // The scope is checked before the session row is written and before any prompt is sent.
  EXPECT_EQ(count("fl_sessions"), 0);
  EXPECT_TRUE(model.prompts.empty());
}

TEST_F(SpanIngest, ReplyShapes) {
  const Json m = cluster_mention();
  struct Case {
    const char* name;
    std::string first;
    std::int64_t committed;
  };
  // The keys are tried in the order mentions, rows, events. A missing or null "mentions" falls
  // through to "rows", and an empty "rows" falls through to "events". An empty "mentions" list is
  // an answer in itself and ends the search, so the row next to it is ignored. A top-level array
  // or plain prose counts as no mentions and is not an error.
  const std::vector<Case> cases = {
      {"json array", common::dumps(Json::array({m})), 0},
      {"plain text", "I found nothing worth noting.", 0},
      {"rows when mentions is missing", common::dumps(Json{{"rows", Json::array({m})}}), 1},
      {"events when mentions is null and rows empty",
       common::dumps(Json{{"mentions", nullptr}, {"rows", Json::array()}, {"events", Json::array({m})}}), 1},
      {"an empty mentions list is kept", common::dumps(Json{{"mentions", Json::array()}, {"rows", Json::array({m})}}), 0},
      {"fenced with reasoning", "<think>hmm {\"x\": 1}</think>```json\n" + mentions_reply({m}) + "\n```", 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A distinct transcript per case: the same one would be skipped.
    const std::string raw = kSession + "\nuser: case " + std::to_string(i++);
    // Only the first pass is scripted, so the counts below come from the reply shape under test
    // alone.
    ScriptedModel model{{c.first}};
    const auto r = ingest(raw, model);
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(r.n_committed, c.committed);
    // Raw, united and committed counts agree because a case yields at most one mention, and that
    // one is neither a duplicate nor filtered.
    EXPECT_EQ(r.n_mentions, c.committed);
    EXPECT_EQ(r.n_raw, c.committed);
    EXPECT_FALSE(r.degraded);
    // Without a written mention coreference does not run and leaves no statistics.
    if (c.committed == 0) {
      EXPECT_TRUE(r.graph_stats.empty());
    }
    // The turns are kept even when nothing was extracted: three from kSession and the added case
    // line.
    EXPECT_EQ(count("fl_turns", "session_id='" + r.session_id + "'"), 4);
  }
}

TEST_F(SpanIngest, BothPassesAreUnitedAndCounted) {
  const Json m = cluster_mention();
  Json variant = m;
  // Differs from the first quote only in letter case and runs of spaces, which is not enough to
  // make it a second mention.
  variant["quote"] = "the STAGING   cluster has 3 nodes";
  ScriptedModel model{{mentions_reply({m}), mentions_reply({variant, runners_mention()})}};
  const auto r = ingest(kSession, model);
  // One mention from the first pass and two from the second make 3 raw; the variant folds into the
  // first, which leaves 2.
  EXPECT_EQ(r.n_raw, 3);
  EXPECT_EQ(r.n_mentions, 2);
  // The surviving row keeps the wording of the first pass, not that of the variant.
  EXPECT_EQ(count("fl_fact_events", "quote='" + m["quote"].get<std::string>() + "'"), 1);
}

TEST_F(SpanIngest, AttributionToTurns) {
  const std::string raw =
      "user: I walked the dog today.\nassistant: Walking the dog is healthy. The dog park opens at 7.\n"
      "user: Walking the dog is healthy.\nuser: I bought 2 leashes.";
  ScriptedModel model{{mentions_reply({
      mention("The dog park opens at 7", "opens", "dog park"),             // assistant only
      mention("Walking the dog is healthy", "is", "walking the dog"),      // user and assistant
      mention("healthy.\nuser: I bought 2 leashes", "bought", "leashes"),  // across two turns
  })}};
  // Three mentions, three outcomes. The dog park sentence is found in the assistant's turn alone
  // and is dropped. The sentence both speakers said is credited to the user. The quote that runs
  // over a turn boundary is kept as a fact but fits no single turn.
  const auto r = ingest(raw, model);
  EXPECT_EQ(r.n_role_filtered, 1);
  EXPECT_EQ(r.n_mentions, 2);
  const auto rows = facts(r.session_id);
  ASSERT_EQ(rows.size(), 2u);
  // Turn indexes start at 0. The assistant says the same sentence earlier, in turn 1, but the
  // user's turn 2 is chosen.
  EXPECT_EQ(db().scalar("SELECT turn_idx FROM fl_turns WHERE turn_id=?", {rows[0]["turn_id"]})->as_int(), 2);
  // With no turn to point at, the offsets are null as well, and this is the one fact that ends up
  // quarantined.
  EXPECT_TRUE(rows[1]["turn_id"].is_null());
  EXPECT_TRUE(rows[1]["span_start"].is_null());
  EXPECT_EQ(r.n_quarantined, 1);
}

TEST_F(SpanIngest, AnUnattributedTranscriptWritesNoMentionOrFact) {
  ScriptedModel model{{mentions_reply({mention("I own 3 bikes", "own", "bikes", "3")})}};
  // The quote does occur in the text, but without a role prefix nothing shows that the user said
  // it, so the mention is filtered like one from the assistant.
  const auto r = ingest("I own 3 bikes and ride daily.", model);
  EXPECT_EQ(r.n_role_filtered, 1);
  EXPECT_EQ(r.n_mentions, 0);
  EXPECT_EQ(count("fl_fact_events"), 0);
  EXPECT_EQ(count("eg_event_mentions"), 0);
  // The text itself is still stored as a turn, under a role of its own.
  EXPECT_EQ(db().scalar("SELECT role FROM fl_turns WHERE session_id=?", {r.session_id})->as_text(), "unattributed");
  EXPECT_TRUE(r.graph_stats.empty());
}

TEST_F(SpanIngest, FieldReadings) {
  // `turn`, `mention` and `occurred` are the input; the remaining members are the columns expected
  // from it, with JSON null standing for SQL NULL.
  struct Case {
    const char* name;
    std::string turn;
    Json mention;
    std::string occurred;
    // Expected columns of the fact row.
    std::string predicate, entity_raw, aspect, event_type, status;
    Json value_num, unit, t_valid;
  };
  // In the habitual case "every morning" wins over the value span "5 km": seven mornings give 7
  // per_week. An unknown type falls back to "other", an unknown status to "realized", and a
  // disposition that is not a string is tolerated. A literal ISO date needs no occurrence date,
  // but a relative one does and stays null without it. For the hamster, three weeks before
  // 2024-03-22 is 2024-03-01, and the stretch around it opens three days earlier, on 2024-02-27.
  const std::vector<Case> cases = {
      {"empty trigger", "I got new running shoes.", mention("I got new running shoes", "", "running shoes"),
       "2024-03-01", "event", "running shoes", "episodic", "other", "realized", nullptr, nullptr, nullptr},
      {"habitual cue", "I run 5 km every morning.",
       mention("I run 5 km every morning", "run", "km", "5 km", Json{{"event_type", "activity"}}), "2024-03-01", "run",
       "km", "habitual", "activity", "realized", 7.0, "per_week", nullptr},
      {"static", "My desk is 2 meters wide.",
       mention("My desk is 2 meters wide", "is", "desk", nullptr, Json{{"disposition", "static"}}), "2024-03-01", "is",
       "desk", "static", "other", "realized", nullptr, nullptr, nullptr},
      {"uncertain", "I may have paid $40 for the lamp.",
       mention("I may have paid $40 for the lamp", "paid", "lamp", "$40", Json{{"disposition", "uncertain"}}),
       "2024-03-01", "paid", "lamp", "episodic", "other", "realized", 40.0, "$", nullptr},
      {"literal ISO date, unreadable occurrence", "On 2023-04-01 I adopted a cat.",
       mention("On 2023-04-01 I adopted a cat", "adopted", "cat", nullptr, Json{{"date_span", "2023-04-01"}}),
       "sometime", "adopted", "cat", "episodic", "other", "realized", nullptr, nullptr, "2023-04-01"},
      {"relative date, unreadable occurrence", "Three weeks ago I adopted a dog.",
       mention("Three weeks ago I adopted a dog", "adopted", "dog", nullptr, Json{{"date_span", "Three weeks ago"}}),
       "sometime", "adopted", "dog", "episodic", "other", "realized", nullptr, nullptr, nullptr},
      // «three weeks ago» is only around a point: the stretch's first day
      // (the row keeps its last in t_valid_end).
      {"relative date", "Three weeks ago I adopted a hamster.",
       mention("Three weeks ago I adopted a hamster", "adopted", "hamster", nullptr,
               Json{{"date_span", "Three weeks ago"}}),
       "2024-03-22T09:00:00Z", "adopted", "hamster", "episodic", "other", "realized", nullptr, nullptr, "2024-02-27"},
      {"unknown type and status", "I repaired the fence.",
       mention("I repaired the fence", "repaired", "fence", nullptr,
               Json{{"event_type", "repair"}, {"status", "done"}, {"disposition", true}}),
       "2024-03-01", "repaired", "fence", "episodic", "other", "realized", nullptr, nullptr, nullptr},
      {"known type and status", "I plan to buy a bike.",
       mention("I plan to buy a bike", "buy", "bike", nullptr, Json{{"event_type", "purchase"}, {"status", "planned"}}),
       "2024-03-01", "buy", "bike", "episodic", "purchase", "planned", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model{{mentions_reply({c.mention})}};
    // Each case has its own turn text, so all of them can share project p1 without one being
    // skipped as already stored.
    const auto r = ingest("user: " + c.turn, model, "p1", c.occurred);
    const auto rows = facts(r.session_id);
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row["predicate"].as_text(), c.predicate);
    EXPECT_EQ(row["entity_raw"].as_text(), c.entity_raw);
    EXPECT_EQ(row["aspect"].as_text(), c.aspect);
    EXPECT_EQ(row["event_type"].as_text(), c.event_type);
    EXPECT_EQ(row["event_status"].as_text(), c.status);
    // A NULL column is turned into JSON null first, so one comparison covers both the missing and
    // the present value.
    EXPECT_EQ(row["value_num"].is_null() ? Json(nullptr) : Json(row["value_num"].as_double()), c.value_num);
    EXPECT_EQ(row["unit"].is_null() ? Json(nullptr) : Json(row["unit"].as_text()), c.unit);
    EXPECT_EQ(row["t_valid"].is_null() ? Json(nullptr) : Json(row["t_valid"].as_text()), c.t_valid);
    const auto m = db().query_one("SELECT trigger_span, disposition FROM eg_event_mentions WHERE event_id_raw=?",
                                  {row["event_id"]});
    ASSERT_TRUE(m);
    // The mention row stores the same word as the fact's predicate, including the "event" that
    // fills in for an empty trigger.
    EXPECT_EQ((*m)[0].as_text(), c.predicate);
  }
}

TEST_F(SpanIngest, DegradedBelowTheVerifiedRatioOnly) {
  const std::string raw = "user: I have 2 cats.\nuser: I have 3 dogs.\nuser: I have 4 fish.";
  const Json good = mention("I have 2 cats", "have", "cats", "2");
  // Quotes that run across turns verify against no user turn.
  const Json bad1 = mention("cats.\nuser: I have 3 dogs", "have", "dogs", "3");
  const Json bad2 = mention("dogs.\nuser: I have 4 fish", "have", "fish", "4");
  {
    ScriptedModel model{{mentions_reply({good, bad1, bad2})}};
    const auto r = ingest(raw, model);
    // Committed counts every fact row written, whether or not its quote verified.
    EXPECT_EQ(r.n_committed, 3);
    EXPECT_EQ(r.n_verified, 1);
    // One of three verified is about 0.33, below the ratio of 0.5.
    EXPECT_TRUE(r.degraded);
    EXPECT_EQ(db().scalar("SELECT degraded FROM fl_sessions WHERE session_id=?", {r.session_id})->as_int(), 1);
    // The mark affects the whole session: even the cats fact, which did verify, is withheld from
    // the active facts.
    EXPECT_EQ(count("fl_active_facts", "session_id='" + r.session_id + "'"), 0);
  }
  {
    ScriptedModel model{{mentions_reply({good, bad1})}};
    // The same transcript goes to another project, since p1 would skip it. One of two is exactly
    // 0.5, and a share equal to the ratio is not degraded.
    const auto r = ingest(raw, model, "p2");
    EXPECT_EQ(r.n_committed, 2);
    EXPECT_EQ(r.n_verified, 1);
    EXPECT_FALSE(r.degraded);
  }
}

TEST_F(SpanIngest, CoreferenceRunsOnlyWhenAskedAndAMentionWasWritten) {
  ScriptedModel off{{mentions_reply({cluster_mention()})}};
  // A mention is written here too, so the empty statistics are due to the switch alone.
  EXPECT_TRUE(ingest(kSession, off, "p1", "2024-03-01", false).graph_stats.empty());
  ScriptedModel on{{mentions_reply({cluster_mention()})}};
  const auto r = ingest(kSession, on, "p2");
  ASSERT_FALSE(r.graph_stats.empty());
  // Compares the first eight characters of the dump, which pins "same" as the first key; the order
  // of the decision keys is part of the expected output.
  EXPECT_EQ(common::dumps(r.graph_stats["decisions"]).substr(0, 8), "{\"same\":");
  EXPECT_TRUE(r.graph_stats["candidates_new"].is_number_integer());
}

TEST_F(SpanIngest, PromptsAreByteExact) {
  const Json first = mention("The staging cluster has 3 nodes", "has", "staging cluster", "3");
  ScriptedModel model{{mentions_reply({first})}};
  const std::string occurred = "2024-03-01T10:00:00Z";
  ingest(kSession, model, "p1", occurred);
  ASSERT_EQ(model.prompts.size(), 2u);
  // The occurrence date goes into the header exactly as passed, and the short transcript follows
  // unchanged. The escaped bytes \xE2\x80\x94 are the UTF-8 form of the long dash. Any edit to the
  // prompt's wording, spacing or list order has to be repeated here.
  const std::string span_copy = std::string() +
      "/no_think You are a SPAN-COPY transcription engine. From the SESSION below, list EVERY concrete user fact as a mention. Rules:\n"
      "(1) COPY spans VERBATIM from the session \xE2\x80\x94 never paraphrase, never invent;\n"
      "(2) trigger_span = the verb/predicate words (e.g. 'bought', 'went to');\n"
      "(3) subject_span = the thing (entity) as written (e.g. 'running shoes');\n"
      "(4) object_span = optional second participant;\n"
      "(5) date_span = the date words as written ('three weeks ago', 'March 6') or null;\n"
      "(6) value_span = amount/duration words ('$20', 'five hours') or null;\n"
      "(7) quote = a contiguous substring containing the fact (must appear in SESSION);\n"
      "(8) disposition: event|static|non_factual|uncertain;\n"
      "(9) extract ONLY user statements about their life \xE2\x80\x94 never assistant advice;\n"
      "(10) do NOT resolve relative dates to ISO \xE2\x80\x94 leave date_span as written;\n"
      "(11) do NOT canonicalize names \xE2\x80\x94 copy surface form only.\n"
      "Output STRICT JSON: {\"mentions\": [{\"trigger_span\": str, \"subject_span\": str|null, \"object_span\": str|null, "
      "\"date_span\": str|null, \"value_span\": str|null, \"disposition\": \"event\"|\"static\"|\"non_factual\"|\"uncertain\", "
      "\"quote\": str, \"event_type\": one of ['activity', 'appointment', 'consumption', 'measurement', 'other', 'payment', "
      "'plan', 'possession', 'preference_statement', 'purchase', 'recommendation', 'statement', 'task', 'travel'] | null, "
      "\"status\": one of ['cancelled', 'hypothetical', 'negated', 'planned', 'realized', 'recommended'] | null}]}\n"
      "\n"
      "SESSION (occurred 2024-03-01T10:00:00Z):\n" + kSession + "\n\nJSON:";
  EXPECT_EQ(model.prompts[0], span_copy);
  // The second prompt shows the earlier mentions reduced to quote and subject, under the keys "q"
  // and "s". Unlike the first prompt, its SESSION header carries no occurrence date.
  const std::string completeness =
      "/no_think You previously extracted these span-mentions:\n"
      "[{\"q\": \"The staging cluster has 3 nodes\", \"s\": \"staging cluster\"}]\n"
      "\n"
      "Scan the SESSION again. List ONLY mentions you MISSED, same JSON schema {\"mentions\": [...]}. If nothing missed, "
      "output {\"mentions\": []}.\n"
      "\n"
      "SESSION:\n" + kSession + "\n\nJSON:";
  EXPECT_EQ(model.prompts[1], completeness);
}

TEST_F(SpanIngest, TheSummaryCutsQuotesAndTheWholeTextInCodePoints) {
  std::vector<Json> many;
  // A quote of 60 characters with non-ASCII letters, and a missing subject.
  const std::string q = "Caf\xC3\xA9 " + std::string(55, 'x');
  // Has no subject_span key at all, which must appear in the summary as null.
  Json first_one{{"quote", q}, {"trigger_span", "t"}};
  many.push_back(first_one);
  // An entry takes up to 36 characters with its separator, so these sixty come to about 2,150 and
  // push the summary past its limit of 2,000.
  for (int i = 0; i < 60; ++i) many.push_back(mention("quote number " + std::to_string(i), "t", "s"));
  ScriptedModel model{{mentions_reply(many)}};
  ingest(kSession + "\nuser: summary", model);
  ASSERT_EQ(model.prompts.size(), 2u);
  const std::string& p = model.prompts[1];
  const std::string head = "/no_think You previously extracted these span-mentions:\n";
  // Takes the text between the fixed opening line and the blank line before the scan instruction,
  // which is the summary alone.
  const std::string prev = p.substr(head.size(), p.find("\n\nScan the SESSION") - head.size());
  EXPECT_EQ(prev.size(), 2000u);  // ASCII escapes: bytes are characters
  const std::string expected_head = "[{\"q\": \"Caf\\u00e9 " + std::string(45, 'x') + "\", \"s\": null}, {";
  EXPECT_EQ(prev.substr(0, expected_head.size()), expected_head);
}

TEST_F(SpanIngest, APromptHoldsExactlyTheFirst12000CharactersButTheWholeTranscriptIsUsed) {
  // 12,010 characters of two-byte letters before the stated fact.
  const std::string filler = "user: " + [] {
    std::string s;
    // Each round adds two code points but three bytes, so a limit counted in bytes would cut the
    // text much earlier than one counted in characters.
    for (int i = 0; i < 6000; ++i) s += "\xC3\xA9 ";
    return s;
  }();
  const std::string raw = filler + "\nuser: I own 3 bikes.";
  ScriptedModel model{{mentions_reply({mention("I own 3 bikes", "own", "bikes", "3")})}};
  const auto r = ingest(raw, model);
  const std::string body(common::cp_head(raw, 12000));
  ASSERT_EQ(model.prompts.size(), 2u);
  for (const auto& p : model.prompts) {
    // The newline in front and the closing "JSON:" behind tie the match to the whole session body,
    // so neither a longer nor a shorter cut would be found.
    const auto at = p.find("\n" + body + "\n\nJSON:");
    ASSERT_NE(at, std::string::npos);
    // One for the leading newline and 7 for "\n\nJSON:", so the prompt must end right there.
    EXPECT_EQ(at + 1 + body.size() + 7, p.size());
  }
  // The fact lies beyond the cut and the model never sees it. The scripted reply names it all the
  // same, and it verifies because quotes are looked up in the full transcript.
  EXPECT_EQ(model.prompts[0].find("bikes"), std::string::npos);
  EXPECT_EQ(r.n_verified, 1);
  const auto rows = facts(r.session_id);
  ASSERT_EQ(rows.size(), 1u);
  // The offset counts from the start of the fact's own turn, not from the start of the transcript.
  EXPECT_EQ(rows[0]["span_start"].as_int(), 0);
  EXPECT_EQ(slice(db(), rows[0]), "I own 3 bikes");
}

// Quote offsets count code points of the turn's own content, also when
// lower-casing grows a letter before the quote or the quote is found only
// after white space is collapsed.
TEST_F(SpanIngest, QuoteOffsetsSliceTheTurnContent) {
  // The first letter is one code point that lower-cases to two, so offsets taken from the
  // lower-cased text would be one too high from there on. In the original, "we" starts at code
  // point 15. A no-break space and a double space make up the white space to collapse.
  const std::string turn = "\xC4\xB0stanbul trip:\xC2\xA0we  paid $120 for the hotel.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"we  paid $120 for the hotel", "we  paid $120 for the hotel"},  // exact, after the grown letter
      {"trip: we paid $120", "trip:\xC2\xA0we  paid $120"},            // only after collapsing
      {"\xC4\xB0stanbul trip: WE PAID", "\xC4\xB0stanbul trip:\xC2\xA0we  paid"},
  };
  int i = 0;
  for (const auto& [quote, expected] : cases) {
    SCOPED_TRACE(quote);
    ScriptedModel model{{mentions_reply({mention(quote, "paid", "hotel", "$120")})}};
    // The numbered extra turn keeps the three transcripts apart, so none is skipped.
    const auto r = ingest("user: " + turn + "\nuser: " + std::to_string(i++), model);
    EXPECT_EQ(r.n_verified, 1);
    const auto rows = facts(r.session_id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(slice(db(), rows[0]), expected);
    // Quote and slice may differ in case and white space, but must be equal once both are
    // normalised.
    EXPECT_EQ(fl::_norm_ws(slice(db(), rows[0])), fl::_norm_ws(quote));
    const auto m = db().query_one("SELECT span_start, span_end FROM eg_event_mentions WHERE event_id_raw=?",
                                  {rows[0]["event_id"]});
    EXPECT_EQ((*m)[0], rows[0]["span_start"]);
    EXPECT_EQ((*m)[1], rows[0]["span_end"]);
  }
}

// --- all or nothing ---------------------------------------------------------

TEST_F(SpanIngest, AFailingModelInEitherPassLeavesNothingAndTheRetryCompletes) {
  // The first script fails at once. The second fails after the extraction pass has already
  // delivered a usable mention, which must not be kept either.
  for (const auto& script : std::vector<std::deque<std::string>>{{"!raise"}, {mentions_reply({cluster_mention()}), "!raise"}}) {
    ScriptedModel model{script};
    EXPECT_THROW(ingest(kSession, model), std::runtime_error);
    // Computed by hand, because an ingest that throws returns no report to read the id from.
    const std::string sid = fl::session_sha(kSession, "p1");
    EXPECT_EQ(session_rows(sid), 0);
    EXPECT_FALSE(db().in_transaction());
  }
  ScriptedModel retry{{mentions_reply({cluster_mention(), runners_mention()})}};
  const auto r = ingest(kSession, retry);
  // A session row left over from the failed attempts would make this retry count as already stored
  // and skip it.
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(r.n_verified, 2);
}

TEST_F(SpanIngest, ALateDatabaseErrorRollsBackTheWholeSession) {
  // The census runs after every fact row, verification and certificate.
  db().execute("CREATE TRIGGER fail_census BEFORE INSERT ON fl_anchor_coverage BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The trigger is committed first, so the ingest's rollback cannot remove it and the ingest
  // starts with no transaction open.
  db().commit();
  ScriptedModel model{{mentions_reply({cluster_mention(), runners_mention()})}};
  // RAISE(ABORT) undoes just the failing INSERT and leaves the transaction open. The rows written
  // before it disappear only if the ingest rolls back itself.
  EXPECT_THROW(ingest(kSession, model), core::Error);
  const std::string sid = fl::session_sha(kSession, "p1");
  EXPECT_EQ(session_rows(sid), 0);
  EXPECT_EQ(count("fl_fact_events"), 0);
  // Checked on its own because session_rows() does not look at this table, which is derived from
  // the facts.
  EXPECT_EQ(count("fl_current_state"), 0);
  EXPECT_FALSE(db().in_transaction());
  // The failed ingest must close the batch it opened, or later writes on this connection would
  // wait for a commit that never comes.
  EXPECT_FALSE(engine::memory::ledger::in_batch(db()));

  db().execute("DROP TRIGGER fail_census");
  db().commit();
  ScriptedModel retry{{mentions_reply({cluster_mention(), runners_mention()})}};
  const auto r = ingest(kSession, retry);
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(r.n_verified, 2);
  EXPECT_GT(session_rows(sid), 0);
}

TEST_F(SpanIngest, InsideTheCallersBatchItCommitsWithTheBatch) {
  engine::memory::ledger::BatchScope batch(db());
  ScriptedModel model{{mentions_reply({cluster_mention()})}};
  const auto r = ingest(kSession, model);
  EXPECT_EQ(r.n_verified, 1);
  // Inside an open batch the ingest leaves the commit to the caller, so its rows are still pending
  // here.
  EXPECT_TRUE(db().in_transaction());
  // Rolling back the outer batch takes the finished ingest with it, although the call itself
  // succeeded.
  batch.rollback();
  EXPECT_EQ(session_rows(r.session_id), 0);
}

// A caller that goes on with its batch after a failed ingest commits none
// of the ingest's writes, and keeps its own.
TEST_F(SpanIngest, AFailureInsideTheCallersBatchTakesBackOnlyTheIngestsWrites) {
  db().execute("CREATE TRIGGER fail_census BEFORE INSERT ON fl_anchor_coverage BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // Committed before the batch opens, so the trigger is not one of the batch's own changes.
  db().commit();
  const std::string sid = fl::session_sha(kSession, "p1");
  {
    engine::memory::ledger::BatchScope batch(db());
    // The caller's own write, made before the ingest in the same transaction. It must survive the
    // ingest's failure.
    session("earlier");
    ScriptedModel failing{{mentions_reply({cluster_mention(), runners_mention()})}};
    EXPECT_THROW(ingest(kSession, failing), core::Error);
    // The error undoes the ingest's part but leaves the caller's batch open for more work.
    EXPECT_TRUE(engine::memory::ledger::in_batch(db()));
    EXPECT_EQ(session_rows(sid), 0);
    EXPECT_EQ(count("fl_current_state"), 0);
    EXPECT_EQ(count("fl_sessions", "session_id='earlier'"), 1);

    db().execute("DROP TRIGGER fail_census");
    ScriptedModel retry{{mentions_reply({cluster_mention(), runners_mention()})}};
    // The retry runs in the same batch and is not skipped, so the failed attempt's session row
    // must really be gone.
    EXPECT_EQ(ingest(kSession, retry).n_verified, 2);
    batch.commit();
  }
  // The caller's "earlier" session and the one from the retry.
  EXPECT_EQ(count("fl_sessions"), 2);
  EXPECT_EQ(count("fl_fact_events", "session_id='" + sid + "'"), 2);
}

}  // namespace
