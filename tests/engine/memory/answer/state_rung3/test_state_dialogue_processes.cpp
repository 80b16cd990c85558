// One user turn to canonical state from outside the library, through
// engine-probe with its scripted model: the prompts equal those of an
// independent writer (tests/tools/state_prompt_oracle.py) and hold no
// identity or producer rule, extraction's edges with the model's calls
// counted, promotion under a scripted decision client, and the whole road
// (extraction, promotion, atomic ingest, as the memory kernel runs it)
// through this machine's decision engine and without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;

// A well-formed reply that proposes nothing; the extraction answers it with an empty evidence
// array and no error.
const std::string kNoEvents = R"({"events":[]})";

// A key that can be promoted. Its template has to match the quote, and casefold-v1 then folds the
// value, so "Our deploy target is Prod-US" ends as "prod-us" in the tests below.
Json deploy_key() {
  return Json{{"entity", "project"},
              {"predicate", "deploy target"},
              {"promotion_parser", "cue-template-v1"},
              {"promotion_templates", {"our deploy target is {value}"}},
              {"promotion_version", "r1"},
              {"normalizer", "casefold-v1"}};
}

// The keys come as a JSON array, and their order matters: later assertions name the first one
// state_key_000001 and the second state_key_000002. The source_ref is the prefix of each evidence
// reference, as in "turn-1#chars=0-3".
Json base_scope(Json keys) {
  return Json{{"tenant_id", "t"},          {"project_id", "p"},           {"subject_principal_id", "u"},
              {"namespace", "ops"},        {"source_ref", "turn-1"},      {"valid_from", "2024-05-10T08:00:00Z"},
              {"allowed_keys", std::move(keys)}};
}

// A null value leaves source_value out altogether, so the candidate lacks the field and does not
// carry an explicit null.
Json candidate(const std::string& quote, const Json& value, const std::string& predicate = "deploy target") {
  Json c{{"entity", "project"}, {"predicate", predicate}, {"operation", "set"}, {"source_quote", quote}};
  if (!value.is_null()) c["source_value"] = value;
  return c;
}

// The order of the candidates is kept, because rejections refer to them by zero-based position:
// the third one is reported as index "2".
std::string events_reply(std::vector<Json> candidates) {
  Json events = Json::array();
  for (auto& c : candidates) events.push_back(std::move(c));
  return common::dumps(Json{{"events", events}});
}

// Each test gets its own directory and database. Within one test, successive probes share the
// database file, while the scripts and recorded prompts belong to the latest probe alone.
class StateDialogueProcesses : public ::testing::Test {
 protected:
  testsupport::ScopedEnv env;
  StateDialogueProcesses() { env.set("QUILLMERE_PRODUCT", "scrivan"); }
  // Has to stay above db and prompts, whose initialisers read it: members are initialised in the
  // order they are declared.
  testsupport::TempDir dir;
  std::string db = (dir.path() / "core.db").string();
  std::filesystem::path prompts = dir.path() / "prompts.jsonl";

  // Runs `calls` with a model script of `replies` (one turn each) and,
  // when given, a decision script.
  std::vector<Json> probe(const std::vector<Json>& calls, const std::vector<std::string>& replies,
                          const std::vector<Json>& decisions = {}) {
    const auto model = dir.path() / "model.jsonl";
    {
      // The inner block closes the stream, so the script is fully on disk before the probe starts.
      std::ofstream out(model, std::ios::trunc);
      // The reply is itself dumped as a JSON string, so a reply with line breaks, such as the
      // fenced one below, still takes one line of the script.
      for (const auto& reply : replies) out << common::dumps(Json{{"expect", "RAW_USER_TURN:\n"}, {"reply", reply}}) << "\n";
    }
    // Without this, a probe that never reaches the model could leave the prompts of an earlier one
    // to be counted as its own.
    std::filesystem::remove(prompts);
    std::vector<std::string> options = {"--db", db, "--model", model.string(), "--prompts-out", prompts.string()};
    // With no decisions the option is left out and the probe uses this machine's decision engine,
    // which the kernel tests at the end depend on.
    if (!decisions.empty()) {
      const auto script = dir.path() / "decisions.jsonl";
      std::ofstream out(script, std::ios::trunc);
      for (const auto& d : decisions) out << common::dumps(d) << "\n";
      options.insert(options.end(), {"--decisions", script.string()});
    }
    return testsupport::run_engine_probe(calls, options);
  }

  // Reads the latest probe's prompts, one JSON object a line. If the file does not exist the
  // stream fails at once and the result is empty, which reads as no model calls.
  std::vector<std::string> recorded_prompts() const {
    std::vector<std::string> out;
    std::ifstream in(prompts);
    for (std::string line; std::getline(in, line);) out.push_back(common::parse_json(line)["prompt"]);
    return out;
  }

  // Opens its own connection after the probe has ended, so it sees what was committed to the file.
  // The table name is joined into the SQL because a name cannot be a bound parameter; callers pass
  // fixed names.
  std::int64_t count(const std::string& table) const {
    core::Connection conn(db);
    return conn.scalar("SELECT COUNT(*) FROM " + table)->as_int();
  }
};

// The default version turns up again at the head of a promoted event's extractor_version,
// "x/1;contract=...", so changing it changes that expected string.
Json extract_call(const std::string& raw, const Json& scope, const std::string& version = "x/1") {
  return Json{{"fn", "extract_rung3_surface_evidence"}, {"raw_dialogue", raw}, {"extractor_version", version}, {"scope", scope}};
}

// Marks each identity and several promotion rules with the suffix -Q7, then compares each prompt
// with the oracle's and searches it for the marks.
TEST_F(StateDialogueProcesses, PromptsEqualTheIndependentWriterAndHoldNoIdentityOrRule) {
  // Fields the model may see, such as the description and aliases, carry no mark; the promotion
  // fields hold either the mark or a phrase that is searched for below.
  const Json key{{"entity", "user"},
                 {"predicate", "theme"},
                 {"value_type", "string"},
                 {"description", "Editor theme \u00e9"},
                 {"aliases", {"colour scheme"}},
                 {"promotion_parser", "cue-lexicon-v1"},
                 {"promotion_version", "rules-Q7"},
                 {"promotion_templates", {"my theme is {value}"}},
                 {"promotion_lexicon", Json::array({Json::array({"midnight-Q7", "dark"})})},
                 {"normalizer", "casefold-v1"}};
  Json scope = base_scope({key});
  // Overwrites the identities set by base_scope and adds the optional ones, so that each has a
  // value that can be recognised if it leaks into a prompt.
  for (const char* field : {"tenant_id", "project_id", "subject_principal_id", "channel_id", "actor_principal_id",
                            "conversation_id", "session_id", "turn_id", "source_ref"}) {
    scope[field] = std::string(field) + "-Q7";
  }
  // Outer spaces, a tab, a CRLF, a non-ASCII letter and a zero-width space: if the prompt writer
  // and the oracle treated one of them differently, the comparison would fail.
  const std::string raw = " I\tprefer the d\u00e9faut\r\nlook \u200b ";
  // Each namespace takes a different quoting path: plain text, an apostrophe that calls for double
  // quotes, and unprintable characters that must be written as escapes.
  const std::vector<std::string> namespaces = {"prefs", "it's", "a\tb\u200bc"};
  std::vector<Json> calls;
  Json oracle_cases = Json::array();
  for (const auto& ns : namespaces) {
    scope["namespace"] = ns;
    calls.push_back(extract_call(raw, scope));
    // The oracle is given only the turn, the namespace and the keys. A prompt that drew on another
    // scope field would therefore differ from its answer.
    oracle_cases.push_back(Json{{"raw_dialogue", raw}, {"namespace", ns}, {"allowed_keys", {key}}});
  }
  const auto out = probe(calls, {kNoEvents, kNoEvents, kNoEvents});
  for (const auto& answer : out) EXPECT_EQ(answer["evidence"], Json::array()) << answer.dump();

  const auto run = testsupport::run_program(
      "/usr/bin/env", {"python3", (testsupport::source_dir() / "tests" / "tools" / "state_prompt_oracle.py").string()},
      {}, common::dumps(Json{{"cases", oracle_cases}}));
  // Stops here if the oracle failed, since its output could not be parsed as the golden prompts.
  ASSERT_EQ(run.status, 0) << run.err;
  const Json golden = common::parse_json(run.out)["prompts"];
  const auto seen = recorded_prompts();
  // Fatal, because the loop and the two lookups after it index seen directly.
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], golden[i].get<std::string>()) << namespaces[i];
  EXPECT_NE(seen[1].find("emitted: \"it's\". Emit"), std::string::npos);
  EXPECT_NE(seen[2].find("emitted: 'a\\tb\\u200bc'. Emit"), std::string::npos);
  for (const auto& prompt : seen) {
    // None of these strings occurs in the turn or the namespaces, so a hit can only come from the
    // scope, the key's rules or the prompt's own fixed wording.
    for (const char* secret : {"-Q7", "{value}", "my theme is", "cue-lexicon", "casefold", "promotion", "normalizer"}) {
      EXPECT_EQ(prompt.find(secret), std::string::npos) << secret;
    }
  }
}

// A table of single calls, run in one probe. It pins the size limits, the strictness of the reply,
// the reason given for each rejected event, and the point up to which the model is not consulted.
TEST_F(StateDialogueProcesses, ExtractionEdgesAndTheModelsCalls) {
  const Json scope = base_scope({deploy_key(), {{"entity", "user"}, {"predicate", "theme"}}});
  Json assistant = scope;
  assistant["source_role"] = "assistant";
  Json turn17 = scope;
  turn17["source_ref"] = "turn-17";
  std::string wide;
  // 65537 characters of two bytes each make 131074 bytes. That is over the limit of 131072
  // although the character count is only half of it, so the limit must be taken in bytes.
  for (int i = 0; i < 65537; ++i) wide += "\u00e9";
  // One more than the 256 events allowed; the whole reply is then refused, not cut short.
  std::vector<Json> many(257, candidate("Our deploy target is X", "X"));
  Json extra = candidate("Our deploy target is X", "X");
  // Added before "aa" on purpose: ordered_json keeps insertion order, yet the expected reason
  // reads "aa,confidence_note", so the names have to be sorted.
  extra["confidence_note"] = "sure";
  extra["aa"] = true;
  Json retraction{{"entity", "user"}, {"predicate", "theme"}, {"operation", "delete"},
                  {"source_quote", "I no longer want a theme"}};
  // This quote does occur once in the turn, so the missing retraction cue is the only ground for
  // its rejection.
  Json no_cue = retraction;
  no_cue["source_quote"] = "switch the theme off";
  // Even an empty string counts as a value on a delete; what matters is that the field is there.
  Json empty_value = retraction;
  empty_value["value"] = "";
  auto with_confidence = [](Json c, const Json& confidence) {
    c["confidence"] = confidence;
    return c;
  };
  // The quote has 15 characters and starts after "Hey ", which gives the range 4 to 19 with the
  // end exclusive. The entity is changed because the theme key belongs to "user".
  Json theme = candidate("my theme: dark!", "dark", "theme");
  theme["entity"] = "user";

  // The JSON type of expected picks the check: a string is an error message, an array is the whole
  // evidence list, and an object lists accepted fields and exact rejections.
  struct Case {
    Json call;
    std::optional<std::string> reply;  // none: the model must not be called
    Json expected;                     // the error message, or the part of the batch checked
  };
  const std::string turn = "Our deploy target is X; I no longer want a theme, switch the theme off";
  // 131072 bytes pass and one more is refused. The 65 nested arrays are well-formed JSON, yet
  // refused as not strict. In the mixed batch only events 1 and 4 survive: a missing confidence
  // becomes 1.0 and the string "0.8" is read as a number, while null is not. In "aaa" the quote
  // "aa" fits at 0 and at 1, so overlapping matches count as two; " aaa " is accepted as 0 to 3,
  // so its outer spaces are dropped.
  const std::vector<Case> cases = {
      {extract_call(std::string(131072, 'a'), scope), kNoEvents, Json::array()},
      {extract_call(std::string(131073, 'a'), scope), std::nullopt, "raw_dialogue exceeds 131072 UTF-8 bytes"},
      {extract_call(wide, scope), std::nullopt, "raw_dialogue exceeds 131072 UTF-8 bytes"},
      {extract_call(" \n\t ", scope), std::nullopt, "raw_dialogue is required"},
      {extract_call("x", scope, " legacy/unknown "), std::nullopt, "new extraction cannot use legacy/unknown"},
      {extract_call("x", assistant), std::nullopt, "Rung-3 state extraction accepts authenticated user turns only"},
      {extract_call(turn, scope), "```json\n{\"events\":[]}\n```", "extractor must return strict JSON"},
      {extract_call(turn, scope), R"({"events":[{"confidence":NaN}]})", "extractor must return strict JSON"},
      {extract_call(turn, scope), R"({"events":)" + std::string(65, '[') + std::string(65, ']') + "}",
       "extractor must return strict JSON"},
      {extract_call(turn, scope), R"({"events":[],"note":"x"})", "extractor response must contain only events"},
      {extract_call(turn, scope), events_reply(many), "extractor returned more than 256 events"},
      {extract_call(turn, scope),
       events_reply({extra, retraction, no_cue, empty_value, with_confidence(candidate("Our deploy target is X", "X"), "0.8"),
                     with_confidence(candidate("Our deploy target is X", "X"), nullptr),
                     with_confidence(candidate("Our deploy target is X", "X"), 1.0000001)}),
       Json{{"accepted", {{{"operation", "delete"}, {"surface_value", nullptr}, {"confidence", 1.0}},
                          {{"operation", "set"}, {"surface_value", "X"}, {"confidence", 0.8}}}},
            {"rejected",
             {{{"index", "0"}, {"reason", "unknown fields: aa,confidence_note"}},
              {{"index", "2"}, {"reason", "delete requires an explicit retraction cue in source_quote"}},
              {{"index", "3"}, {"reason", "delete cannot carry a value"}},
              {{"index", "5"}, {"reason", "confidence must be a number"}},
              {{"index", "6"}, {"reason", "confidence must be in [0,1]"}}}}}},
      {extract_call("aaa", scope),
       events_reply({candidate("aa", "a"), candidate(" aaa ", "aaa")}),
       Json{{"accepted", {{{"source_start", 0}, {"source_end", 3}, {"source_ref", "turn-1#chars=0-3"}}}},
            {"rejected", {{{"index", "0"}, {"reason", "source_quote must occur exactly once in the raw user turn"}}}}}},
      {extract_call("Hey my theme: dark! ok", turn17), events_reply({theme}),
       Json{{"accepted", {{{"source_start", 4}, {"source_end", 19}, {"source_ref", "turn-17#chars=4-19"}}}},
            {"rejected", Json::array()}}},
  };
  std::vector<Json> calls;
  std::vector<std::string> replies;
  std::size_t model_calls = 0;
  for (const auto& c : cases) {
    calls.push_back(c.call);
    // Only cases that should reach the model add a reply. As replies are used in turn, a case that
    // called the model unexpectedly would take the reply meant for a later one.
    if (c.reply) {
      replies.push_back(*c.reply);
      ++model_calls;
    }
  }
  const auto out = probe(calls, replies);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& got = out[i];
    const Json& want = cases[i].expected;
    if (want.is_string()) {
      // Compares the whole object, so an error answer with an additional field fails too.
      EXPECT_EQ(got, Json({{"error", "Rung3StateError"}, {"message", want}})) << i;
    } else if (want.is_array()) {
      EXPECT_EQ(got["evidence"], want) << i << got.dump();
    } else {
      // Fatal, because an error answer has no evidence, and indexing a const Json with a missing
      // key is not allowed.
      ASSERT_TRUE(got.contains("evidence")) << i << got.dump();
      ASSERT_EQ(got["evidence"].size(), want["accepted"].size()) << i << got.dump();
      for (std::size_t k = 0; k < want["accepted"].size(); ++k) {
        // Only the fields named in the case are compared; the rest of an evidence item, such as
        // its hashes, is left open.
        for (const auto& [name, value] : want["accepted"][k].items()) {
          EXPECT_EQ(got["evidence"][k][name], value) << i << " " << name;
        }
      }
      EXPECT_EQ(got["rejected"], want["rejected"]) << i;
    }
  }
  // The model was called once for each case that got past the turn's checks.
  EXPECT_EQ(recorded_prompts().size(), model_calls);
}

// The batch is an extraction answer handed back as it came. It brings the producer contract hash,
// which has to match the one for this scope.
Json promote_call(const Json& batch, const Json& scope) {
  return Json{{"fn", "promote_rung3_surface_evidence"}, {"batch", batch}, {"scope", scope}};
}

// An answer that lets promotion go ahead. Each candidate should appear in one of the two lists;
// one that is in neither is rejected as omitted.
Json plan_answer(Json promotions, Json rejections) {
  return Json{{"allowed", true},
              {"reason_code", "promotion_plan_ready"},
              {"policy_version", "quillmere-state-promotion/1"},
              {"promotions", std::move(promotions)},
              {"rejections", std::move(rejections)}};
}

// Extracts four candidates once, then promotes that batch under an unreachable client, a refusal,
// the same plan twice, a wrong contract and an oversized population.
TEST_F(StateDialogueProcesses, PromotionUnderAScriptedDecisionClient) {
  // The owner key has no template, so nothing can attest it: its candidate is accepted as evidence
  // but has no key to be promoted under.
  const Json scope = base_scope({deploy_key(), {{"entity", "project"}, {"predicate", "owner"}}});
  const std::string turn = "Our deploy target is Prod-US. The owner is Ana. Our deploy target is Prod-EU too";
  const auto extracted =
      probe({extract_call(turn, scope)},
            {events_reply({candidate("Our deploy target is Prod-US", "Prod-US"), candidate("The owner is Ana", "Ana", "owner"),
                           candidate("Our deploy target is Prod-EU", "Prod-EU"), candidate("is Prod-EU", "Prod-EU")})})[0];
  ASSERT_EQ(extracted["evidence"].size(), 4u) << extracted.dump();
  // The evidence is empty, so the error can come only from the contract hash and not from a
  // candidate.
  Json mismatched{{"evidence", Json::array()}, {"producer_contract_hash", std::string(64, 'f')}};
  // 4 items plus 253 copies make 257, one more than the 256 candidates a single decision request
  // carries.
  Json overfull = extracted;
  for (int i = 0; i < 253; ++i) overfull["evidence"].push_back(extracted["evidence"][0]);

  // Candidate ids count from 1 and rejection indexes from 0. Candidate 1 gets its own key,
  // candidate 3 gets the owner key that it never attested, candidate 4 is shadowed, and candidate
  // 2 is left out to provoke the "omitted" reason.
  const Json plan = plan_answer(
      {{{"id", "state_candidate_000001"}, {"selected_key_id", "state_key_000001"}},
       {{"id", "state_candidate_000003"}, {"selected_key_id", "state_key_000002"}}},
      {{{"id", "state_candidate_000004"}, {"reason_code", "shadowed_by_longer_value"}}});
  // Seven calls share five scripted decisions: the mismatched batch fails before the client is
  // asked, and decision_calls only reports what was asked.
  const auto out = probe({promote_call(extracted, scope), promote_call(extracted, scope), promote_call(extracted, scope),
                          promote_call(extracted, scope), promote_call(mismatched, scope), promote_call(overfull, scope),
                          {{"fn", "decision_calls"}}},
                         {},
                         {{{"fail", "unavailable"}},
                          {{"allowed", false},
                           {"reason_code", "population_truncated"},
                           {"policy_version", "quillmere-state-promotion/1"},
                           {"promotions", Json::array()},
                           {"rejections", Json::array()}},
                          plan,
                          plan,
                          {{"fail", "unavailable"}}});
  // Without a usable decision each candidate is rejected with the same reason, so nothing is
  // promoted by default. An unreachable client and a refusal stay distinguishable by their text.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out[0]["rejected"][i], Json({{"index", std::to_string(i)}, {"reason", "private state promotion decision unavailable"}}));
    EXPECT_EQ(out[1]["rejected"][i]["reason"], "private state promotion refused: population_truncated");
  }
  EXPECT_TRUE(out[0]["promotions"].empty());
  const Json& planned = out[2];
  ASSERT_EQ(planned["promotions"].size(), 1u) << planned.dump();
  const Json& event = planned["promotions"][0]["event"];
  EXPECT_EQ(event["value"], "prod-us");
  // Built from three parts: the extractor version of the call, the extraction contract, and the
  // key's promotion_version "r1".
  EXPECT_EQ(event["extractor_version"], "x/1;contract=rung3-state-extractor/v4;promoter=r1");
  EXPECT_EQ(planned["rejected"],
            Json::parse(R"([{"index":"1","reason":"private state promotion omitted candidate"},
                            {"index":"2","reason":"private state promotion selected an unattested key"},
                            {"index":"3","reason":"surface evidence is shadowed by a longer producer value"}])"));
  // The same batch under the same plan yields the same idempotency key, which lets a repeated
  // promotion be recognised as the same event.
  EXPECT_EQ(out[3]["promotions"][0]["event"]["idempotency_key"], event["idempotency_key"]);
  EXPECT_EQ(out[4], Json({{"error", "Rung3StateError"},
                          {"message", "surface evidence producer contract does not match promotion contract"}}));
  // All 257 items are rejected, including the one that did not fit into the request.
  EXPECT_EQ(out[5]["rejected"].size(), 257u);

  const Json& asked = out[6];
  ASSERT_EQ(asked.size(), 5u) << asked.dump();
  const Json first = asked[0]["input"];
  EXPECT_EQ(first["complete_population"], true);
  // The request already says which keys the templates attest. Index 0 matches the deploy template;
  // index 1, the owner, has no template and gets an empty list.
  EXPECT_EQ(first["candidates"][0]["attested_key_ids"], Json::array({"state_key_000001"}));
  EXPECT_EQ(first["candidates"][1]["attested_key_ids"], Json::array());
  // "is Prod-EU" lies inside the longer third quote, so the request names that candidate as the
  // one shadowing it.
  EXPECT_EQ(first["candidates"][3]["shadowing_candidate_ids"], Json::array({"state_candidate_000003"}));
  // The oversized batch is still sent, cut to 256 candidates, but marked incomplete so that the
  // client can tell.
  EXPECT_EQ(asked[4]["input"]["complete_population"], false);
  EXPECT_EQ(asked[4]["input"]["candidates"].size(), 256u);
}

// A kernel with the state index and the structured lane on.
const Json kKernel{{"fn", "MemoryKernel"},
                   {"config", {{"enable_state_index", true}, {"enable_rung3_structured", true}}}};

// Runs extraction, promotion and ingest in one call. Repeating it with the same scope gives the
// same evidence, which the replay check relies on.
Json dialogue_call(const Json& scope) {
  return Json{{"fn", "kernel.ingest_rung3_dialogue"},
              {"raw", "Our deploy target is Prod-US now."},
              {"extractor_version", "x/1"},
              {"scope", scope}};
}

// No decision script is passed, so the local engine decides. The same turn is then sent again to
// show that a repeat adds no row.
TEST_F(StateDialogueProcesses, OneTurnBecomesCanonicalStateThroughTheLocalEngine) {
  const Json scope = base_scope({deploy_key()});
  const std::string reply = events_reply({candidate("Our deploy target is Prod-US", "Prod-US")});
  const Json current{{"fn", "kernel.current_state"}, {"tenant_id", "t"}, {"project_id", "p"}, {"subject_principal_id", "u"},
                     {"namespace", "ops"}, {"entity", "project"}, {"predicate", "deploy target"}};
  // The kernel has to be created first, since the later calls run on it. There is one scripted
  // reply for each of the two dialogue calls.
  const auto out = probe({kKernel, dialogue_call(scope), current, dialogue_call(scope)},
                         {reply, reply});
  ASSERT_TRUE(out[1].contains("promoted")) << out[1].dump();
  EXPECT_EQ(out[1]["promoted"].size(), 1u) << out[1].dump();
  EXPECT_EQ(out[1]["ingested"], out[1]["promoted"]);
  EXPECT_EQ(out[2]["value"], "prod-us") << out[2].dump();
  // The second pass finds the evidence already stored and says so; the counts below confirm that
  // neither table grew.
  EXPECT_EQ(out[3]["surface_evidence"][0]["replayed"], true) << out[3].dump();
  EXPECT_EQ(count("memory_state_surface_evidence"), 1);
  EXPECT_EQ(count("memory_state_events"), 1);
}

TEST_F(StateDialogueProcesses, WithoutTheDecisionKeyTheEvidenceIsStoredAndNothingPromoted) {
  testsupport::TempDir home;
  // A directory stands where the install key belongs: no key can be made.
  std::filesystem::create_directories(home.path() / ".quillmere-orvo" / "decision-engine.key" / "x");
  // Set before the probe starts, because the new process takes its environment from this one when
  // it is launched.
  env.set("HOME", home.path().string());
  const Json scope = base_scope({deploy_key()});
  const auto out = probe({kKernel, dialogue_call(scope)},
                         {events_reply({candidate("Our deploy target is Prod-US", "Prod-US")})});
  ASSERT_TRUE(out[1].contains("promotion_rejected")) << out[1].dump();
  EXPECT_EQ(out[1]["promotion_rejected"],
            Json::parse(R"([{"index":"0","reason":"private state promotion decision unavailable"}])"));
  // Evidence is kept even when no decision can be had; only the canonical event is withheld.
  EXPECT_EQ(count("memory_state_surface_evidence"), 1);
  EXPECT_EQ(count("memory_state_events"), 0);
}

// The quote "nowhere" is not in the turn, so one of the two candidates is rejected. That is enough
// to refuse the batch, the good candidate included.
TEST_F(StateDialogueProcesses, AStrictIngestRefusesABatchWithRejections) {
  const Json scope = base_scope({deploy_key()});
  const auto out = probe({kKernel, dialogue_call(scope)},
                         {events_reply({candidate("Our deploy target is Prod-US", "Prod-US"), candidate("nowhere", "x")})});
  EXPECT_EQ(out[1], Json({{"error", "Rung3StateError"}, {"message", "extraction batch refused: 1 rejected of 2"}}));
  // Zero rows show that the refusal comes before anything is kept, not after the valid half has
  // been written.
  EXPECT_EQ(count("memory_state_surface_evidence"), 0);
}

}  // namespace
