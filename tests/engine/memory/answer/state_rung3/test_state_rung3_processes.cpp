// Structured state from outside the library, through engine-probe: a key
// written twice is routed by this machine's decision engine in each read
// mode, every witness hash and evidence id is recomputed by an independent
// checker (tests/tools/state_witness_check.py), claims are checked against
// the witnesses, and a scripted decision client stands in for the service.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;

// All events built here belong to one state key, so a later valid_from succeeds an earlier one.
// The idem argument also forms the source_ref: "d1" gives "turn-d1".
Json deploy(const std::string& value, const std::string& valid_from, const std::string& idem) {
  return Json{{"tenant_id", "t"},         {"project_id", "p"},          {"subject_principal_id", "u"},
              {"namespace", "ops"},       {"entity", "project"},        {"predicate", "deploy target"},
              {"value", value},           {"valid_from", valid_from},   {"source_ref", "turn-" + idem},
              {"source_hash", std::string(64, 'a')}, {"extractor_version", "x/1"}, {"idempotency_key", idem}};
}

// Gives only the text and the owner's ids. Entity, predicate and read mode have to be found from
// the question itself.
Json question(const std::string& text) {
  return Json{{"fn", "route_indexed_state_query"}, {"question", text},        {"tenant_id", "t"},
              {"project_id", "p"},                 {"subject_principal_id", "u"}};
}

// Each test starts from a fresh database that already holds two values of one key. Every probe is
// a separate process, so state passes between probes only through the database file.
class StateRung3Processes : public ::testing::Test {
 protected:
  // The local decision engine answers a product it serves.
  testsupport::ScopedEnv env;
  StateRung3Processes() { env.set("QUILLMERE_PRODUCT", "scrivan"); }
  testsupport::TempDir dir;
  std::string db = (dir.path() / "core.db").string();

  // The options are taken by value so that the database can be put in front of whatever the caller
  // adds.
  std::vector<Json> probe(const std::vector<Json>& calls, std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--db", db});
    return testsupport::run_engine_probe(calls, options);
  }
  Json checker(const Json& input) {
    const auto run = testsupport::run_program(
        "/usr/bin/env", {"python3", (testsupport::source_dir() / "tests" / "tools" / "state_witness_check.py").string()},
        {}, common::dumps(input));
    // Non-fatal, because gtest's ASSERT macros return without a value and cannot be used in a
    // helper that returns one.
    EXPECT_EQ(run.status, 0) << run.err;
    return common::parse_json(run.out);
  }
  // The schema has to exist before the first event is ingested. The seed makes staging-eu valid
  // from 2024-03-01 and prod-us from 2024-05-01; the two rows are counted again in the writers'
  // test.
  void SetUp() override {
    const auto seeded = probe({{{"fn", "apply_state_index_schema"}},
                               {{"fn", "ingest_state_event"}, {"event", deploy("staging-eu", "2024-03-01", "d1")}},
                               {{"fn", "ingest_state_event"}, {"event", deploy("prod-us", "2024-05-01", "d2")}}});
    ASSERT_EQ(seeded[2]["resolution"], "active") << seeded[2].dump();
  }
};

TEST_F(StateRung3Processes, TheLocalEngineRoutesEachModeAndEveryWitnessChecksOut) {
  // The date asked for, 2024-04-01, lies after the start of staging-eu and before that of prod-us,
  // so the as-of answer has to differ from the current one.
  const auto routes = probe({question("What is the current deploy target of the project?"),
                             question("What was the deploy target of the project as of 2024-04-01?"),
                             question("Show the history of the project deploy target")});
  const Json& current = routes[0];
  ASSERT_EQ(current["routed"], true) << current.dump();
  EXPECT_EQ(current["mode"], "current");
  EXPECT_EQ(current["witness"]["value"], "prod-us");
  const Json& as_of = routes[1];
  ASSERT_EQ(as_of["routed"], true) << as_of.dump();
  EXPECT_EQ(as_of["mode"], "as_of");
  EXPECT_EQ(as_of["witness"]["value"], "staging-eu");
  EXPECT_EQ(as_of["witness"]["valid_at"], "2024-04-01");
  const Json& history = routes[2];
  ASSERT_EQ(history["routed"], true) << history.dump();
  EXPECT_EQ(history["mode"], "history");
  // Fatal before the entries are indexed; they are expected with the oldest valid_from first.
  ASSERT_EQ(history["witness"]["history"].size(), 2u);
  EXPECT_EQ(history["witness"]["history"][0]["value"], "staging-eu");
  EXPECT_EQ(history["witness"]["history"][1]["value"], "prod-us");

  // The checker works from the witness alone, so a match shows that the hash can be reproduced
  // from what the caller receives. Its answers keep the order of the witnesses sent.
  const Json checked = checker(Json{{"witnesses", {current["witness"], as_of["witness"], history["witness"]}}});
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(checked["witness_hashes"][i], routes[i]["witness"]["witness_hash"]) << i;
  }

  // Wraps a witness and a proposed value into one verification call. The witness is passed whole,
  // hash included, since the verdict depends on that hash.
  const auto claim = [&](const Json& witness, const Json& proposed) {
    return Json{{"fn", "verify_state_claim"}, {"witness", witness}, {"proposed", proposed}};
  };
  // For a history the proposed list has to match in order too: the same two values reversed are
  // refuted.
  const auto verdicts = probe({claim(current["witness"], "prod-us"), claim(current["witness"], "staging-eu"),
                               claim(history["witness"], Json::array({"staging-eu", "prod-us"})),
                               claim(history["witness"], Json::array({"prod-us", "staging-eu"}))});
  EXPECT_EQ(verdicts[0]["verdict"], "supported");
  EXPECT_EQ(verdicts[1]["verdict"], "refuted");
  EXPECT_EQ(verdicts[1]["expected"], "prod-us");
  EXPECT_EQ(verdicts[2]["verdict"], "supported");
  EXPECT_EQ(verdicts[3]["verdict"], "refuted");

  // A changed witness fails its hash until it is sealed again.
  Json changed = current["witness"];
  // Alters the content but leaves the old hash in place. The witness is now both stale in its hash
  // and incomplete, and the first reason reported is the hash.
  changed["complete"] = false;
  // Sealing computes a new hash over the changed content without restoring "complete", so the next
  // claim gets past the hash check and stops at the incompleteness.
  const auto sealed = probe({claim(changed, "prod-us"), {{"fn", "seal_state_witness"}, {"witness", changed}}});
  EXPECT_EQ(sealed[0]["reason"], "invalid_witness_hash");
  EXPECT_EQ(probe({claim(sealed[1], "prod-us")})[0]["reason"], "incomplete_witness");
}

// Two implementations have to agree byte for byte on ids and hashes, so the items are made of text
// and numbers that are easy to write in different ways.
TEST_F(StateRung3Processes, EvidenceIdsAndHashesAgreeWithTheChecker) {
  // Outer and doubled spaces, a sharp s and a no-break space test how entity and predicate are
  // normalised; the nested value adds a non-ASCII string and a fraction.
  Json base{{"tenant_id", "t"},          {"project_id", "p"},         {"subject_principal_id", "u"},
            {"namespace", "ops"},        {"entity", " Projekt  Straße "}, {"predicate", "Deploy\u00a0Target"},
            {"valid_from", "2024-03-01"}, {"source_ref", "turn-1"},    {"source_hash", std::string(64, 'a')},
            {"source_quote", "prod-us"}, {"source_start", 3},          {"source_end", 10},
            {"extractor_version", "x/1"}, {"producer_contract_hash", std::string(64, 'c')},
            {"surface_value", {{"a", "é"}, {"b", 1.5}}}};
  // The second item adds the optional channel, and a delete whose surface value is an explicit
  // null, so these shapes are checked as well.
  Json channelled = base;
  channelled["channel_id"] = "team";
  channelled["operation"] = "delete";
  channelled["surface_value"] = nullptr;
  std::vector<Json> calls;
  for (const Json& item : {base, channelled}) {
    calls.push_back({{"fn", "surface_evidence_id"}, {"evidence", item}});
  }
  const auto ids = probe(calls);
  Json with_ids = Json::array();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Json item = i == 0 ? base : channelled;
    // The id is asked for first and then placed in the item, so the hash requests and the checker
    // both see the item with its id.
    item["evidence_id"] = ids[i];
    with_ids.push_back(item);
  }
  const auto hashes = probe({{{"fn", "surface_evidence_hash"}, {"evidence", with_ids[0]}},
                             {{"fn", "surface_evidence_hash"}, {"evidence", with_ids[1]}}});
  const Json checked = checker(Json{{"evidence", with_ids}});
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(checked["evidence_ids"][i], ids[i]) << i;
    EXPECT_EQ(checked["evidence_hashes"][i], hashes[i]) << i;
  }
  // Both items have the same quote and span, so the difference must come from the channel, the
  // operation or the value.
  EXPECT_NE(ids[0], ids[1]);

  // Ingests without promotions, so only the evidence is written, and lists it again from the same
  // database.
  const auto stored = probe({{{"fn", "ingest_surface_evidence_and_promotions"}, {"evidence", Json::array({with_ids[0]})}},
                             {{"fn", "list_surface_evidence"}, {"tenant_id", "t"}, {"project_id", "p"},
                              {"subject_principal_id", "u"}}});
  // Prints the ingest answer rather than the list, since that is where the cause of a missing row
  // would show.
  ASSERT_EQ(stored[1].size(), 1u) << stored[0].dump();
  // The stored hash has to equal the one computed on its own earlier, and the value has to come
  // back unchanged from storage.
  EXPECT_EQ(stored[1][0]["evidence_hash"], hashes[0]);
  EXPECT_EQ(stored[1][0]["surface_value"], with_ids[0]["surface_value"]);
}

// Two writers ingest the same evidence batches at once: the write lock
// makes each id's lookup and insert one step, so every item is stored once
// and reported new by exactly one writer, and a promoted item names the same
// event in both answers.
TEST_F(StateRung3Processes, TwoWritersOfTheSameEvidenceStoreEachItemOnce) {
  // Only the span and the surface value depend on n, so each n stands for one distinct piece of
  // evidence.
  const auto item = [](int n) {
    return Json{{"tenant_id", "t"},          {"project_id", "p"},       {"subject_principal_id", "u"},
                {"namespace", "ops"},        {"entity", "project"},     {"predicate", "note"},
                {"valid_from", "2024-03-01"}, {"source_ref", "turn-1"}, {"source_hash", std::string(64, 'a')},
                {"source_quote", "q"},       {"source_start", n},       {"source_end", n + 1},
                {"extractor_version", "x/1"}, {"producer_contract_hash", std::string(64, 'c')},
                {"surface_value", n}};
  };
  // The first item of each batch is promoted; its promotion names its id.
  std::vector<Json> id_calls;
  // Batch b holds the items 8b to 8b+7, so its first item is n = 8b: batch 5 covers 40 to 47 and
  // promotes 40. In all, 40 batches of 8 make 320 items.
  for (int batch = 0; batch < 40; ++batch) id_calls.push_back({{"fn", "surface_evidence_id"}, {"evidence", item(batch * 8)}});
  const auto ids = probe(id_calls);
  std::vector<std::string> files;
  // Both files get identical content, so the two writers compete for the same ids and the same
  // events throughout.
  for (const char* name : {"a.jsonl", "b.jsonl"}) {
    files.push_back((dir.path() / name).string());
    std::ofstream out(files.back());
    for (int batch = 0; batch < 40; ++batch) {
      Json items = Json::array();
      for (int i = 0; i < 8; ++i) items.push_back(item(batch * 8 + i));
      Json event = deploy("v" + std::to_string(batch), "2024-03-01", "promo-" + std::to_string(batch));
      // The predicate and source_ref are changed to those of the evidence item, so that the event
      // describes the same fact as the evidence it is promoted from.
      event["predicate"] = "note";
      event["source_ref"] = "turn-1";
      const Json promotion{{"evidence_id", ids[batch]}, {"event", event}, {"parser_kind", "cue-template-v1"},
                           {"parser_version", "rules-1"}, {"producer_contract_hash", std::string(64, 'c')}};
      out << common::dumps(Json{{"fn", "ingest_surface_evidence_and_promotions"},
                                {"evidence", items},
                                {"promotions", Json::array({promotion})}})
          << "\n";
    }
  }
  // Both processes are started before either is read, so that their writes can overlap. The exec
  // replaces the shell, which makes the child the probe itself.
  std::vector<std::unique_ptr<testsupport::ChildProcess>> writers;
  for (const auto& file : files) {
    writers.push_back(std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec '" + testsupport::engine_probe_path().string() + "' --db '" + db + "' < '" + file + "'"}));
  }
  // Counts how often an id was reported as new, over both writers; the map below collects the
  // event ids named for each promoted item, where a set drops repeats.
  std::map<std::string, int> fresh;
  std::map<std::string, std::set<std::int64_t>> event_of;
  for (auto& writer : writers) {
    std::istringstream lines(writer->read_rest(std::chrono::seconds(120)));
    std::string line;
    int answers = 0;
    while (std::getline(lines, line)) {
      ++answers;
      const Json r = common::parse_json(line);
      // An error in either writer ends the test here, before the answer is read as a list of
      // evidence.
      ASSERT_FALSE(r.contains("error")) << line;
      for (const auto& entry : r["surface_evidence"]) {
        if (entry["replayed"] == false) ++fresh[entry["evidence_id"]];
        if (entry["promoted"] == true) event_of[entry["evidence_id"]].insert(entry["event_id"].get<std::int64_t>());
      }
    }
    EXPECT_EQ(answers, 40);
  }
  // With 320 ids, each item was reported new at least once; the loop after it shows that none was
  // reported new twice.
  EXPECT_EQ(fresh.size(), 320u);
  for (const auto& [id, count] : fresh) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(event_of.size(), 40u);
  // One event id for each item means that the writer that came second was given the existing event
  // and did not create another.
  for (const auto& [id, events] : event_of) EXPECT_EQ(events.size(), 1u) << id;
  core::Connection conn(db);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM memory_state_surface_evidence")->as_int(), 320);
  // The 2 are the seed events from SetUp; the 40 are one promotion for each batch, however many
  // writers sent it.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM memory_state_events")->as_int(), 2 + 40);
}

TEST_F(StateRung3Processes, AScriptedDecisionClientStandsInForTheService) {
  const auto script = dir.path() / "decisions.jsonl";
  // The stream is a temporary, destroyed at the end of this statement, so the file is closed
  // before the probe reads it.
  std::ofstream(script) << R"({"routed":true,"mode":"history","category":"aggregation","reason_code":"selected_aggregation","selected_key_id":"state_key_000001","policy_version":"quillmere-state-route/1"})"
                        << "\n"
                        << R"({"fail":"unavailable"})" << "\n";
  // The question has no temporal word, and the caller asks for "current" to be assumed. That
  // override is refused with a reason, not obeyed.
  Json override_call = question("What is the deploy target of the project?");
  override_call["assume_current_when_unmarked"] = true;
  Json unknown_argument = question("What is it?");
  unknown_argument["session"] = "s";
  // Five calls but only two scripted decisions: the override and the unknown argument are turned
  // down before the client is asked, and the last call just lists the requests.
  const auto out = probe({question("How often did the deploy target of the project change?"),
                          question("What is the deploy target of the project?"), override_call, unknown_argument,
                          {{"fn", "decision_calls"}}},
                         {"--decisions", script.string()});
  EXPECT_EQ(out[0]["routed"], true) << out[0].dump();
  EXPECT_EQ(out[0]["category"], "aggregation");
  // An aggregation is answered from the history, so the witness has the resolution "history"
  // although the category says otherwise.
  EXPECT_EQ(out[0]["witness"]["resolution"], "history");
  EXPECT_EQ(out[1]["reason"], "decision_service_unavailable");
  EXPECT_EQ(out[2]["reason"], "client_temporal_override_not_supported");
  // An unknown argument is an error, unlike the two calls before it, which return an answer with a
  // reason.
  EXPECT_EQ(out[3]["error"], "bad_argument");
  ASSERT_EQ(out[4].size(), 2u);
  EXPECT_EQ(out[4][0]["operation"], "state.route.v1");
  // The cue is found in the words "How often" before the client is asked, and travels with the
  // request.
  EXPECT_EQ(out[4][0]["input"]["cue_aggregation"], true);
}

}  // namespace

namespace {

// The cue patterns and the phrase form, carried over into PCRE2 with the
// scripting world's classes spelled out, read every question as its own
// `re` does (tests/tools/state_cues_oracle.py).
TEST(StateCues, PatternsReadQuestionsAsTheOracleDoes) {
  // Pairs near misses with matches, such as "upon" with "on" and "nowhere" with "now". Where a hex
  // escape is followed by a digit or a letter from a to f, the literal is split, because the
  // escape would otherwise take in that character too: "\xa0" followed by 2024 is one such case.
  const std::vector<std::string> questions = {
      "What is the current deploy target?",
      "  HOW is it set",
      "please tell me the target",
      "What is the late\xc5\xbft build",  // long s
      "wal\xe2\x84\xaa me through it",     // Kelvin sign
      "Show the history",
      "Historical values?",
      "what changed over time",
      "list all the values",
      "list all values, each change and every change",
      "all the states of it",
      "how many times did it change",
      "How often, count the changes, count values",
      "what was it as of 2024-04-01",
      "AS OF 2024-04-01T10:00:00Z what was it",
      "what was it on 2024-04-01 10:00",
      "what was it on 2024-04-01T10:00:00+02:00?",
      "what was it on 2024-4-1",
      "as of \xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-04-01",  // full-width digits
      "on\xc2\xa0" "2024-04-01",
      "on\x1c" "2024-04-01",
      "upon 2024-04-01",
      "on 2024-04-01 10:00abc",
      "right now, currently, nowhere",
      "latest_build and latest\xcc\x81 and the LATEST one",
      "in chronological order",
      "chronologically, in what order, the order in which",
      "don't, do not, no longer, stop using, Remove it",
      "item_2Name-of my_API! iPhone JSONValue",
      "\xc3\x9cn\xc3\xaf" "code \xef\xac\x81le Stra\xc3\x9f" "e",
      "caf\x65\xcc\x81 \xe2\x91\xa0 \xc2\xbd x\xc2\xb2",
      "",
  };
  std::vector<Json> calls;
  for (const auto& q : questions) calls.push_back({{"fn", "state_route_cues"}, {"question", q}});
  // Runs without a database or scripts, since reading the cues needs nothing but the question.
  const auto got = testsupport::run_engine_probe(calls);
  const auto run = testsupport::run_program(
      "/usr/bin/env", {"python3", (testsupport::source_dir() / "tests" / "tools" / "state_cues_oracle.py").string()},
      {}, common::dumps(Json(questions)));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json expected = common::parse_json(run.out);
  // Fatal, so that a short answer from the oracle cannot lead to an index past its end in the
  // loop.
  ASSERT_EQ(expected.size(), questions.size());
  for (std::size_t i = 0; i < questions.size(); ++i) {
    // Both sides pass through the same writer, so differences in the spacing of the oracle's
    // output do not count.
    EXPECT_EQ(common::dumps(got[i], common::json_style::canonical),
              common::dumps(expected[i], common::json_style::canonical))
        << questions[i];
  }
}

}  // namespace
