// The span-copy extractor through the engine probe: the mention rules as a
// table of edge cases, and the session ingest on the database of a running
// core (one project's session and its supersession, skipping, another
// project, a failing model, and four probes ingesting at once while the
// core keeps answering /health).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/sqlite_compat.hpp"
#include "support/api_process.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "support/fake_ollama.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;

// Builds one probe call: fn first, then the arguments in the order given, as ordered_json keeps
// insertion order.
Json call(const std::string& fn, Json args) {
  Json c{{"fn", fn}};
  for (auto& [k, v] : args.items()) c[k] = v;
  return c;
}

const Json kNull = nullptr;
const Json kNoOffsets = Json::array({nullptr, nullptr});

// A null or blank span counts as contained in any text yet has no offsets. Matching ignores case
// and treats a run of white space as one space. find_span_offsets counts in the lowered, collapsed
// text, so "running shoes" split by a line break and two spaces ends at 13;
// span_offsets_in_content counts in the content as stored, where the same match ends at 15.
TEST(SpanExtractProbe, SpanTestsAndOffsets) {
  testsupport::expect_probe_table({
      {call("span_in_text", {{"span", nullptr}, {"text", "anything"}}), true},
      {call("span_in_text", {{"span", ""}, {"text", "anything"}}), true},
      {call("span_in_text", {{"span", "   "}, {"text", "anything"}}), true},
      {call("span_in_text", {{"span", "Running  Shoes"}, {"text", "I bought running\nshoes"}}), true},
      {call("span_in_text", {{"span", "running boots"}, {"text", "I bought running\nshoes"}}), false},
      {call("find_span_offsets", {{"span", " Shoes "}, {"text", "new shoes"}}), Json::array({4, 9})},
      {call("find_span_offsets", {{"span", "running shoes"}, {"text", "running\n  shoes"}}), Json::array({0, 13})},
      {call("find_span_offsets", {{"span", "boots"}, {"text", "new shoes"}}), kNoOffsets},
      {call("find_span_offsets", {{"span", nullptr}, {"text", "new shoes"}}), kNoOffsets},
      {call("find_span_offsets", {{"span", " "}, {"text", "new shoes"}}), kNoOffsets},
      // Lower-casing grows the first letter: positions count the lowered text.
      {call("find_span_offsets", {{"span", "trip"}, {"text", "\xC4\xB0stanbul trip"}}), Json::array({10, 14})},
      // The writer's mapping names the content's own characters.
      {call("span_offsets_in_content", {{"span", "trip"}, {"content", "\xC4\xB0stanbul trip"}}), Json::array({9, 13})},
      {call("span_offsets_in_content", {{"span", "running shoes"}, {"content", "running\n  shoes"}}),
       Json::array({0, 15})},
      {call("span_offsets_in_content", {{"span", "b c"}, {"content", "\xC4\xB0 a\xC2\xA0 b \t c d"}}),
       Json::array({5, 10})},
      {call("span_offsets_in_content", {{"span", "zz"}, {"content", "a b"}}), kNoOffsets},
  });
}

// The answer pairs a verdict with the mention. A quote or object span that the session does not
// contain rejects the mention, as do the dispositions non_factual and maybe, or trigger and
// subject both blank. A value or date span that is not in the session is set to null when
// soft_optional_spans is on, so "$120" goes while the session says "120 dollars".
TEST(SpanExtractProbe, MentionValidity) {
  const std::string session = "user: I bought running shoes for 120 dollars at the mall.";
  const auto valid = [&](Json m, bool soft = true) {
    return call("_valid_mention", {{"m", std::move(m)}, {"session", session}, {"soft_optional_spans", soft}});
  };
  const Json ok{{"quote", "I bought running shoes"}, {"trigger_span", "bought"}, {"subject_span", "running shoes"}};
  const auto with = [&](const Json& extra) {
    // Works on a copy, so ok stays the same for the cases that follow.
    Json m = ok;
    for (const auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  const auto yes = [](const Json& m) { return Json::array({true, m}); };
  const auto no = [](const Json& m) { return Json::array({false, m}); };
  testsupport::expect_probe_table({
      {valid(Json::array({ok})), no(Json::array({ok}))},
      {valid("I bought running shoes"), no("I bought running shoes")},
      {valid(with({{"quote", nullptr}})), no(with({{"quote", nullptr}}))},
      {valid(with({{"quote", "I sold running shoes"}})), no(with({{"quote", "I sold running shoes"}}))},
      {valid(ok), yes(ok)},
      {valid(with({{"disposition", "non_factual"}})), no(with({{"disposition", "non_factual"}}))},
      {valid(with({{"disposition", "maybe"}})), no(with({{"disposition", "maybe"}}))},
      {valid(with({{"disposition", "static"}})), yes(with({{"disposition", "static"}}))},
      {valid(with({{"trigger_span", ""}, {"subject_span", "   "}})),
       no(with({{"trigger_span", ""}, {"subject_span", "   "}}))},
      {valid(with({{"trigger_span", ""}})), yes(with({{"trigger_span", ""}}))},
      {valid(with({{"object_span", "the cinema"}})), no(with({{"object_span", "the cinema"}}))},
      {valid(with({{"object_span", "the mall"}})), yes(with({{"object_span", "the mall"}}))},
      // A normalised value span is dropped with soft spans, fatal without.
      {valid(with({{"value_span", "$120"}})), yes(with({{"value_span", nullptr}}))},
      {valid(with({{"value_span", "$120"}}), false), no(with({{"value_span", "$120"}}))},
      {valid(with({{"date_span", "last week"}})), yes(with({{"date_span", nullptr}}))},
      {valid(with({{"value_span", "120 dollars"}}), false), yes(with({{"value_span", "120 dollars"}}))},
      // Numbers are read through their text form; booleans are no value.
      {valid(with({{"value_span", 120}})), yes(with({{"value_span", 120}}))},
      {valid(with({{"value_span", 7.5}})), yes(with({{"value_span", nullptr}}))},
      {valid(with({{"trigger_span", true}, {"subject_span", nullptr}})),
       no(with({{"trigger_span", true}, {"subject_span", nullptr}}))},
  });
}

Json with_value(Json m, const char* value) {
  m["value_span"] = value;
  return m;
}

Json with_day(Json m, const char* day) {
  m["date_span"] = day;
  return m;
}

// Union keeps the first of two mentions that agree in quote, trigger, subject, value and date,
// ignoring case and spacing. A bare string becomes a mention with blank spans and the disposition
// "event"; null, numbers, empty text and input that is no list are dropped.
TEST(SpanExtractProbe, MentionListsUnionAndWriteDates) {
  const Json m{{"quote", "I ran"}, {"trigger_span", "ran"}};
  // The two quotes agree in their first 80 characters apart from case and differ after that, yet
  // they count as one: the comparison does not reach the ends.
  const Json long_a{{"quote", std::string(80, 'a') + " first"}, {"trigger_span", "t"}, {"subject_span", "s"}};
  const Json long_b{{"quote", std::string(80, 'A') + " second"}, {"trigger_span", "t"}, {"subject_span", "s"}};
  // k plays no part in the comparison; it tells which of the two was kept, here the first.
  const Json case_a{{"quote", "I bought  Shoes"}, {"trigger_span", "bought"}, {"subject_span", "shoes"}, {"k", 1}};
  const Json case_b{{"quote", "i bought shoes"}, {"trigger_span", "Bought"}, {"subject_span", "Shoes "}, {"k", 2}};
  const Json other_trigger{{"quote", "I bought  Shoes"}, {"trigger_span", "got"}, {"subject_span", "shoes"}};
  const Json bare{{"quote", "I ran 5k"}, {"trigger_span", ""}, {"subject_span", ""}, {"disposition", "event"}};
  testsupport::expect_probe_table({
      {call("_coerce_mentions", {{"raw", m}}), Json::array()},
      {call("_coerce_mentions", {{"raw", Json::array({m, "  I ran 5k ", nullptr, 3, ""})}}), Json::array({m, bare})},
      {call("_union_mentions", {{"a", Json::array({case_a})}, {"b", Json::array({case_b})}}), Json::array({case_a})},
      {call("_union_mentions", {{"a", Json::array({long_a, long_b})}, {"b", nullptr}}), Json::array({long_a})},
      {call("_union_mentions", {{"a", Json::array({case_a})}, {"b", Json::array({other_trigger})}}),
       Json::array({case_a, other_trigger})},
      {call("_union_mentions", {{"a", "x"}, {"b", Json::array({"I ran 5k", case_a})}}), Json::array({bare, case_a})},
      // One sentence, one thing, two amounts or two days: two rows; the
      // second pass telling one of them again adds none.
      {call("_union_mentions", {{"a", Json::array({with_value(case_a, "$40"), with_value(case_a, "$30")})},
                                {"b", Json::array({with_value(case_a, "$30")})}}),
       Json::array({with_value(case_a, "$40"), with_value(case_a, "$30")})},
      {call("_union_mentions", {{"a", Json::array({with_day(case_a, "May 2"), with_day(case_a, "May 9"),
                                                   with_day(case_a, "May 2")})},
                                {"b", nullptr}}),
       Json::array({with_day(case_a, "May 2"), with_day(case_a, "May 9")})},
      {call("resolve_write_date", {{"date_span", nullptr}, {"session_anchor", "2024-03-02"}}), kNull},
      {call("resolve_write_date", {{"date_span", ""}, {"session_anchor", "2024-03-02"}}), kNull},
      {call("resolve_write_date", {{"date_span", "  "}, {"session_anchor", "2024-03-02"}}), kNull},
      {call("resolve_write_date", {{"date_span", "at some point"}, {"session_anchor", "2024-03-02"}}), kNull},
      {call("resolve_write_date", {{"date_span", " yesterday "}, {"session_anchor", "2024-03-02"}}), "2024-03-01"},
      {call("resolve_write_date", {{"date_span", "yesterday"}, {"session_anchor", "someday"}}), kNull},
      // An anchor that is no calendar date resolves nothing rather than failing.
      {call("resolve_write_date", {{"date_span", "yesterday"}, {"session_anchor", "2024-02-30"}}), kNull},
  });
}

// --- the ingest on a running core ------------------------------------------------

std::string mentions_reply(const std::vector<Json>& ms) { return common::dumps(Json{{"mentions", Json(ms)}}); }

// The value is text, as the model copies it from the sentence; the ledger row later holds the
// number, 120.0 for "$120".
Json mention(const std::string& quote, const std::string& trigger, const std::string& subject,
             const std::string& value, const std::string& type) {
  return Json{{"trigger_span", trigger}, {"subject_span", subject}, {"value_span", value},
              {"quote", quote},          {"event_type", type},      {"disposition", "event"}};
}

// A model script: for each session, the span-copy reply and an empty
// completeness reply, each tied to its prompt.
std::string script(const std::vector<std::vector<Json>>& sessions) {
  // The probe takes the lines in order, so one pair answers one ingested session. A session that
  // is skipped asks nothing and must have no pair here, or the later replies would go to the wrong
  // prompts.
  std::string out;
  for (const auto& ms : sessions) {
    out += common::dumps(Json{{"expect", "SPAN-COPY"}, {"reply", mentions_reply(ms)}}) + "\n";
    out += common::dumps(Json{{"expect", "previously extracted"}, {"reply", R"({"mentions": []})"}}) + "\n";
  }
  return out;
}

// The temporary stream is closed at the end of the statement, so the text is on file before a
// probe is started.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Three turns with two facts, both in user lines. The quotes below are copied from them without
// the role label or the final full stop.
const std::string kSession =
    "user: The staging cluster has 3 nodes.\nassistant: Noted.\nuser: We pay $120 a month for the CI runners.";
const Json kCluster = mention("The staging cluster has 3 nodes", "has", "staging cluster", "3", "possession");
const Json kRunners = mention("We pay $120 a month for the CI runners", "pay", "CI runners", "$120", "payment");

// Repeating a call with the same three arguments is a skip, while the same text and date in
// another project is ingested.
Json ingest_call(const std::string& raw, const std::string& occurred, const std::string& project) {
  return call("ingest_session_span_copy", {{"raw_text", raw}, {"t_occurred", occurred}, {"project_id", project}});
}

TEST(SpanIngestProbe, SessionsOnTheCoreDatabaseIngestSupersedeAndSkip) {
  testsupport::ApiProcess api;
  testsupport::TempDir dir;
  const auto model = dir.path() / "model.jsonl";
  const auto prompts = dir.path() / "prompts.jsonl";
  const std::string later = "user: The staging cluster now has 5 nodes.";
  // Three pairs for four calls, as the third call repeats the first and is skipped; the last pair
  // goes to the fourth call, in p2.
  write_file(model, script({{kCluster, kRunners},
                            {mention("The staging cluster now has 5 nodes", "has", "staging cluster", "5", "possession")},
                            {kCluster}}));
  const auto results = testsupport::run_engine_probe(
      {ingest_call(kSession, "2024-03-01T10:00:00Z", "p1"), ingest_call(later, "2024-04-01T10:00:00Z", "p1"),
       ingest_call(kSession, "2024-03-01T10:00:00Z", "p1"), ingest_call(kSession, "2024-03-01T10:00:00Z", "p2")},
      {"--db", api.db_path().string(), "--model", model.string(), "--prompts-out", prompts.string()});
  ASSERT_EQ(results.size(), 4u);
  // A failed call is an object with an "error" member, so this stops before the counters are read.
  for (const auto& r : results) ASSERT_FALSE(r.contains("error")) << common::dumps(r);
  const auto& first = results[0];
  EXPECT_EQ(first["n_committed"], 2);
  EXPECT_EQ(first["n_verified"], 2);
  EXPECT_EQ(results[1]["n_superseded"], 1);
  // Compares the whole object: a skip still reports the session_id of the first run and each
  // counter, at zero.
  EXPECT_EQ(results[2], (Json{{"session_id", first["session_id"]}, {"skipped", true}, {"n_raw", 0},
                              {"n_mentions", 0}, {"n_committed", 0}, {"n_verified", 0}, {"n_quarantined", 0},
                              {"n_span_rejected", 0}, {"n_deduped", 0}, {"n_superseded", 0},
                              {"n_role_filtered", 0}, {"degraded", false}, {"graph_stats", Json::object()},
                              {"source", "span_copy"}}));
  EXPECT_FALSE(results[3]["skipped"].get<bool>());
  EXPECT_NE(results[3]["session_id"], first["session_id"]);
  // Two prompts for each of the three ingested sessions, none for the skip.
  EXPECT_EQ(lines_of(prompts).size(), 6u);

  core::Connection db(api.db_path().string());
  const std::string sid = first["session_id"];
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM fl_sessions WHERE session_id=? AND project_id='p1' AND n_turns=3", {sid})
                ->as_int(),
            1);
  const auto turns = db.query("SELECT content FROM fl_turns WHERE session_id=? ORDER BY turn_idx", {sid});
  // The assistant's line is stored as a turn as well, though no fact comes from it.
  ASSERT_EQ(turns.size(), 3u);
  // The role label is cut off before storage, which matters for the offsets checked below.
  EXPECT_EQ(turns[0][0].as_text(), "The staging cluster has 3 nodes.");
  EXPECT_EQ(turns[1][0].as_text(), "Noted.");
  // Ordered by event_id, rows follow the order of the mentions in the reply: cluster, then
  // runners.
  const auto rows = db.query(
      "SELECT f.event_id, f.value_num, f.unit, f.writer_kind, f.quote, f.span_start, f.span_end, t.content, "
      "f.row_state, f.superseded_by FROM fl_fact_events f JOIN fl_turns t ON t.turn_id=f.turn_id "
      "WHERE f.session_id=? ORDER BY f.event_id",
      {sid});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["value_num"].as_double(), 3.0);
  // A plain number gets the unit "count"; the dollar sign of "$120" becomes the unit and the rest
  // the value.
  EXPECT_EQ(rows[0]["unit"].as_text(), "count");
  EXPECT_EQ(rows[1]["value_num"].as_double(), 120.0);
  EXPECT_EQ(rows[1]["unit"].as_text(), "$");
  for (const auto& r : rows) {
    EXPECT_EQ(r["writer_kind"].as_text(), "span_copy");
    const auto start = static_cast<std::size_t>(r["span_start"].as_int());
    // The offsets count code points in the turn's content, end exclusive. For the cluster they are
    // 0 and 31, with no shift for "user: ", and the slice must give back the quote.
    EXPECT_EQ(std::string(common::cp_slice(r["content"].as_text(), start, r["span_end"].as_int() - r["span_start"].as_int())),
              r["quote"].as_text());
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM eg_event_mentions WHERE event_id_raw=?", {r["event_id"]})->as_int(), 1);
  }
  // The later session superseded the cluster's 3; the runners stay active.
  const auto newer = db.scalar("SELECT event_id FROM fl_fact_events WHERE session_id=?",
                               {results[1]["session_id"].get<std::string>()})->as_int();
  EXPECT_EQ(rows[0]["row_state"].as_text(), "superseded");
  EXPECT_EQ(rows[0]["superseded_by"].as_int(), newer);
  // The runners remain: the superseded row stays in fl_fact_events but no longer counts among
  // fl_active_facts.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM fl_active_facts WHERE session_id=?", {sid})->as_int(), 1);
  // The filter on p1 matters, as p2 has an entity of the same name with its own value, 3.
  EXPECT_EQ(db.scalar("SELECT value_num FROM fl_current_state WHERE project_id='p1' AND entity='staging cluster'")
                ->as_double(),
            5.0);
  const auto census = testsupport::run_engine_probe({call("assert_census_complete", {{"session_id", sid}})},
                                                    {"--db", api.db_path().string()});
  EXPECT_EQ(census[0]["ok"], true) << common::dumps(census[0]);
}

TEST(SpanIngestProbe, AFailingModelLeavesNoTraceAndTheRetryCompletes) {
  testsupport::ApiProcess api;
  testsupport::TempDir dir;
  const auto model = dir.path() / "model.jsonl";
  // The first pass gets its reply and the second, the completeness prompt, raises, so the ingest
  // fails halfway with a mention already extracted. The last pair serves the retry.
  write_file(model, common::dumps(Json{{"expect", "SPAN-COPY"}, {"reply", mentions_reply({kCluster})}}) + "\n" +
                        common::dumps(Json{{"raise", "model went away"}}) + "\n" + script({{kCluster, kRunners}}));
  const auto results = testsupport::run_engine_probe(
      {ingest_call(kSession, "2024-03-01", "p1"), call("_functions", Json::object()), ingest_call(kSession, "2024-03-01", "p1")},
      {"--db", api.db_path().string(), "--model", model.string()});
  // The exception becomes the answer of that call, and the probe goes on to the next ones.
  EXPECT_EQ(results[0]["error"], "exception");
  EXPECT_EQ(results[2]["n_verified"], 2) << common::dumps(results[2]);
  // Had the failed run left its session behind, the retry with the same text, date and project
  // would be a skip.
  EXPECT_FALSE(results[2]["skipped"].get<bool>());
}

// With --ollama the probe asks the model client, which sends both prompts to
// the model server's generation route.
TEST(SpanIngestProbe, TheModelClientServesBothPasses) {
  testsupport::FakeOllama ollama;
  // Two replies, one for each pass: the mentions first, then an empty completeness answer.
  ollama.control({{"generate_script", nlohmann::json::array({mentions_reply({kCluster, kRunners}), R"({"mentions": []})"})}});
  testsupport::TempDir dir;
  // No core runs here, so the file is new and the first call must create the schema before the
  // ingest.
  const std::string db = (dir.path() / "core.db").string();
  const auto results = testsupport::run_engine_probe(
      {call("apply_fact_ledger_schema", Json::object()), ingest_call(kSession, "2024-03-01T10:00:00Z", "p1")},
      {"--db", db, "--ollama", ollama.base_url()});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["n_verified"], 2) << common::dumps(results[1]);
  const auto bodies = ollama.bodies("/api/generate");
  ASSERT_EQ(bodies.size(), 2u);
  // rfind with position 0 tests for a prefix; the order of the bodies shows which pass came first.
  EXPECT_EQ(bodies[0]["prompt"].get<std::string>().rfind("/no_think You are a SPAN-COPY", 0), 0u);
  EXPECT_EQ(bodies[1]["prompt"].get<std::string>().rfind("/no_think You previously extracted", 0), 0u);
}

TEST(SpanIngestProbe, FourProbesIngestIntoTheDatabaseOfARunningCore) {
  testsupport::ApiProcess api;
  testsupport::TempDir dir;
  constexpr int kProbes = 4;
  // There are three names below and the day is written as one digit after a 0, so raising this
  // needs more names first.
  constexpr int kSessionsEach = 3;
  // Sized before the threads start: each writes its own element, so no lock is needed and nothing
  // moves.
  std::vector<testsupport::RunResult> runs(kProbes);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProbes; ++p) {
    std::vector<std::vector<Json>> replies;
    std::string calls;
    for (int s = 0; s < kSessionsEach; ++s) {
      // Names that the entity registry keeps apart.
      const std::string thing = std::vector<std::string>{"alpha host", "bravo disk", "charlie queue"}[s];
      const std::string quote = "The " + thing + " has " + std::to_string(10 + s + p) + " cores";
      replies.push_back({mention(quote, "has", thing, std::to_string(10 + s + p), "possession")});
      // Each probe has its own project, p0 to p3, so one probe's facts do not supersede another's.
      calls += common::dumps(ingest_call("user: " + quote + ".\nassistant: ok", "2024-05-0" + std::to_string(s + 1),
                                         "p" + std::to_string(p))) +
               "\n";
    }
    const auto model = dir.path() / ("model" + std::to_string(p) + ".jsonl");
    write_file(model, script(replies));
    // p, model and calls are copied because they end with this turn of the loop, before the thread
    // may have read them; runs and api are taken by reference and outlive the join.
    threads.emplace_back([&, p, model, calls] {
      runs[p] = testsupport::run_program(testsupport::engine_probe_path(),
                                         {"--db", api.db_path().string(), "--model", model.string()}, {}, calls);
    });
  }
  std::atomic<bool> done{false};
  int health_checks = 0, health_failures = 0;
  // Joins the probes on a separate thread, so that this one is free to ask /health while they
  // write.
  std::thread waiter([&] {
    for (auto& t : threads) t.join();
    done = true;
  });
  while (!done) {
    const auto reply = testsupport::raw_exchange(
        api.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", std::chrono::seconds(2));
    ++health_checks;
    // Counted here and checked after the join: an ASSERT would return while waiter is still
    // joinable, and destroying a joinable thread ends the program.
    if (testsupport::raw_status(reply) != 200) ++health_failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After this join no thread touches runs, so the results can be read.
  waiter.join();
  // Without a single check, zero failures would prove nothing.
  EXPECT_GT(health_checks, 0);
  EXPECT_EQ(health_failures, 0);
  for (int p = 0; p < kProbes; ++p) {
    EXPECT_EQ(runs[p].status, 0) << runs[p].err;
    // Lock contention must be waited out inside the engine and not show up in an answer.
    EXPECT_EQ(runs[p].out.find("database is locked"), std::string::npos) << runs[p].out;
    EXPECT_EQ(runs[p].out.find("\"error\""), std::string::npos) << runs[p].out;
  }
  core::Connection db(api.db_path().string());
  // Four probes with three sessions give 12 sessions and, with one fact each, 12 active facts.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM fl_sessions")->as_int(), kProbes * kSessionsEach);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM fl_active_facts WHERE writer_kind='span_copy'")->as_int(),
            kProbes * kSessionsEach);
  // No row may be left between writing and activation.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM fl_fact_events WHERE row_state='candidate'")->as_int(), 0);
}

}  // namespace
