// Extraction of span-bound surface evidence from one user turn: the checks
// that refuse a turn before the model is called, the faults of a reply that
// fail the whole call, and the per-candidate table (quotes, offsets,
// deletes, confidence, unknown members), with a counting model callable.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/answer/state_rung3/extraction.hpp"

namespace {

namespace r3 = engine::memory::state_rung3;
using r3::Json;

// Leaves the remaining fields at their defaults; the prompt test below reads two of them back, an
// empty description and the value type "scalar".
r3::StateKeySpec key(const std::string& entity, const std::string& predicate, std::vector<std::string> aliases = {}) {
  r3::StateKeySpec k;
  k.entity = entity;
  k.predicate = predicate;
  k.aliases = std::move(aliases);
  return k;
}

// The namespace and source_ref are padded with spaces on purpose: later tests expect "prefs" and
// "turn-17", which shows that both are trimmed. The source_role stays at its default, which has to
// pass as a user turn for the accepting tests to work.
r3::DialogueStateScope scope() {
  r3::DialogueStateScope s;
  s.tenant_id = "t";
  s.project_id = "p";
  s.subject_principal_id = "u";
  s.namespace_ = " prefs ";
  s.source_ref = " turn-17 ";
  s.valid_from = "2024-05-10T08:00:00Z";
  s.allowed_keys = {key("user", "indent style", {"indentation"}), key("project", "deploy target")};
  return s;
}

// A model callable that counts its calls and answers `reply`.
struct Model {
  // A valid reply without candidates, for tests that look only at the refusal, the call count or
  // the prompt.
  std::string reply = R"({"events":[]})";
  int calls = 0;
  std::string prompt;
  // The callable captures `this`, so the Model must outlive it and stay where it is. The tests
  // keep a named Model for the length of the call and read `calls` and `prompt` from it
  // afterwards.
  r3::ExtractFn fn() {
    return [this](const std::string& p) {
      ++calls;
      prompt = p;
      return reply;
    };
  }
};

// Keeps the candidates in the order given, so a candidate's position in the vector is the index
// that a rejection reports.
std::string reply_of(const std::vector<Json>& candidates) {
  Json events = Json::array();
  for (const auto& c : candidates) events.push_back(c);
  return common::dumps(Json{{"events", events}});
}

// Always names the declared key user/indent style, so a candidate fails only on its quote, its
// value or a member that the test changes afterwards.
Json set_candidate(const std::string& quote, const std::string& value) {
  return Json{{"entity", "user"},
              {"predicate", "indent style"},
              {"operation", "set"},
              {"source_value", value},
              {"source_quote", quote}};
}

// Returns an empty string when the call succeeds. Only `Rung3StateError` is turned into text; any
// other exception escapes and fails the calling test.
std::string refusal_of(const std::string& raw, const r3::DialogueStateScope& s, const std::string& version,
                       Model& model) {
  try {
    r3::extract_rung3_surface_evidence(raw, s, version, model.fn());
    return "";
  } catch (const r3::Rung3StateError& e) {
    return e.what();
  }
}

TEST(Extraction, TurnsRefusedBeforeTheModelIsCalled) {
  r3::DialogueStateScope assistant = scope();
  assistant.source_role = "assistant";
  r3::DialogueStateScope no_keys = scope();
  no_keys.allowed_keys.clear();
  // A source_ref of blanks alone counts as missing.
  r3::DialogueStateScope blank_ref = scope();
  blank_ref.source_ref = "  ";
  // The first over-long row is a single byte past the limit of 131072. The version rows show
  // trimming before the checks: blanks alone are a missing version, and " legacy/unknown " with
  // its spaces is still the reserved name.
  struct Case {
    std::string raw;
    r3::DialogueStateScope scope;
    std::string version;
    std::string message;
  } cases[] = {
      {" \t\n ", scope(), "x/1", "raw_dialogue is required"},
      {std::string(131073, 'a'), scope(), "x/1", "raw_dialogue exceeds 131072 UTF-8 bytes"},
      {[] {
         std::string s;
         // Each character takes two bytes, so 65537 of them make 131074 bytes. That is over the
         // limit although the character count is far below it, which pins the limit to bytes.
         for (int i = 0; i < 65537; ++i) s += "\xc3\xa9";
         return s;
       }(),
       scope(), "x/1", "raw_dialogue exceeds 131072 UTF-8 bytes"},
      {"my indent is \xff tabs", scope(), "x/1", "raw_dialogue must be valid UTF-8"},
      {"tabs", scope(), "  ", "extractor_version is required"},
      {"tabs", scope(), " legacy/unknown ", "new extraction cannot use legacy/unknown"},
      {"tabs", blank_ref, "x/1", "source_ref is required"},
      {"tabs", assistant, "x/1", "Rung-3 state extraction accepts authenticated user turns only"},
      {"tabs", no_keys, "x/1", "Rung-3 raw extraction requires a declared producer state schema"},
  };
  for (const auto& c : cases) {
    Model model;
    EXPECT_EQ(refusal_of(c.raw, c.scope, c.version, model), c.message) << c.message;
    // The message alone would not show when the refusal happened; the zero count proves that no
    // model call was spent on the turn.
    EXPECT_EQ(model.calls, 0) << c.message;
  }
}

// The counterpart of the refusals above: exactly 131072 bytes still pass, the role " User " is
// accepted despite its case and spaces, and "Legacy/Unknown" passes because the reserved version
// name is compared with case.
TEST(Extraction, TheLargestTurnAndOtherAcceptedEdgesCallTheModelOnce) {
  r3::DialogueStateScope user = scope();
  user.source_role = " User ";
  struct Case {
    std::string raw;
    r3::DialogueStateScope scope;
    std::string version;
    // The trimmed caller version followed by the extraction contract, so the recorded version
    // changes when either part does.
    std::string composed;
  } cases[] = {
      {std::string(131072, 'a'), scope(), "x/1", "x/1;contract=rung3-state-extractor/v4"},
      {"tabs", user, " my-extractor/3 ", "my-extractor/3;contract=rung3-state-extractor/v4"},
      {"tabs", scope(), "Legacy/Unknown", "Legacy/Unknown;contract=rung3-state-extractor/v4"},
  };
  for (const auto& c : cases) {
    Model model;
    const auto batch = r3::extract_rung3_surface_evidence(c.raw, c.scope, c.version, model.fn());
    EXPECT_EQ(model.calls, 1);
    EXPECT_EQ(batch.extractor_version, c.composed);
    EXPECT_EQ(batch.source_hash, r3::_sha(c.raw));
    EXPECT_TRUE(batch.evidence.empty());
    EXPECT_EQ(batch.schema_version, "rung3-state-extractor/v4");
  }
}

// These faults throw instead of returning a batch with rejections, so even good candidates in the
// same reply are lost. The model has already been called once by then.
TEST(Extraction, RepliesThatFailTheWholeCall) {
  // With the enclosing object and array, 65 brackets nest 67 levels deep, past the 64 that are
  // read.
  std::string deep(65, '[');
  deep += std::string(65, ']');
  // Too many candidates refuse the reply as a whole; it is not cut down to the first 256.
  std::vector<Json> many(257, set_candidate("tabs", "tabs"));
  // The first group does not parse: a code fence is not stripped, NaN is not JSON, 1e400 is valid
  // syntax but overflows a double, and a stray \xff byte is not UTF-8. The next group parses but
  // lacks an object whose only member is `events`. After that come the type of `events` and the
  // count.
  const std::pair<std::string, std::string> cases[] = {
      {"```json\n{\"events\":[]}\n```", "extractor must return strict JSON"},
      {R"({"events":[{"confidence":NaN}]})", "extractor must return strict JSON"},
      {R"({"events":[{"confidence":1e400}]})", "extractor must return strict JSON"},
      {R"({"events":[)" + deep + "]}", "extractor must return strict JSON"},
      {"{\"events\":[\"\xff\"]}", "extractor must return strict JSON"},
      {"", "extractor must return strict JSON"},
      {R"({"events":[],"note":"x"})", "extractor response must contain only events"},
      {R"([])", "extractor response must contain only events"},
      {R"({})", "extractor response must contain only events"},
      {R"({"events":{}})", "events must be a list"},
      {reply_of(many), "extractor returned more than 256 events"},
  };
  for (const auto& [reply, message] : cases) {
    Model model;
    model.reply = reply;
    // The reply is cut to 60 bytes in the failure message because the one with 257 candidates is
    // very long.
    EXPECT_EQ(refusal_of("my indent style is tabs", scope(), "x/1", model), message) << reply.substr(0, 60);
    EXPECT_EQ(model.calls, 1);
  }
  // 64 levels in all (the object, the array and 62 more) are still read.
  Model model;
  model.reply = R"({"events":[)" + std::string(62, '[') + std::string(62, ']') + "]}";
  const auto batch = r3::extract_rung3_surface_evidence("tabs", scope(), "x/1", model.fn());
  ASSERT_EQ(batch.rejected.size(), 1u);
  // The nested arrays form a single candidate, so the depth is accepted and the candidate alone is
  // rejected for not being an object.
  EXPECT_EQ(batch.rejected[0].reason, "candidate must be an object");
  // Exactly 256 candidates are read; repeated members keep their last value.
  Model full;
  full.reply = reply_of(std::vector<Json>(256, set_candidate("tabs", "tabs")));
  // Identical candidates are not merged: 256 copies give 256 evidence records.
  EXPECT_EQ(r3::extract_rung3_surface_evidence("tabs", scope(), "x/1", full.fn()).evidence.size(), 256u);
  Model repeated;
  // The first `events` is an object and would be refused as "events must be a list", so success
  // proves that the second value is the one used.
  repeated.reply = R"({"events":{},"events":[]})";
  EXPECT_TRUE(r3::extract_rung3_surface_evidence("tabs", scope(), "x/1", repeated.fn()).evidence.empty());
}

TEST(Extraction, EachCandidateIsAcceptedOrRejectedOnItsOwn) {
  // "tabs" occurs twice here and "my indent style is tabs" once. The short quote is therefore
  // rejected as ambiguous, while the long one serves the cases that must get past the quote check.
  const std::string raw = "I no longer use tabs; my indent style is tabs. Deploy target: prod";
  Json unknown = set_candidate("my indent style is tabs", "tabs");
  // Added in the order confidence_note, aa, yet the expected message lists aa first: the unknown
  // names are reported in sorted order.
  unknown["confidence_note"] = "x";
  unknown["aa"] = 1;
  Json no_entity = set_candidate("tabs", "tabs");
  // A numeric zero is reported as a missing entity, not as an undeclared name "0".
  no_entity["entity"] = 0;
  Json undeclared = set_candidate("my indent style is tabs", "tabs");
  undeclared["predicate"] = "font";
  Json bad_op = set_candidate("my indent style is tabs", "tabs");
  bad_op["operation"] = "upsert";
  Json no_value = set_candidate("my indent style is tabs", "");
  // The quote does hold a retraction cue, so the `value` member is what gets this refused, even
  // though it is an empty string. An empty `source_value` on a delete is accepted in a later test.
  Json delete_value = Json{{"entity", "user"}, {"predicate", "indent style"}, {"operation", "delete"},
                           {"value", ""}, {"source_quote", "I no longer use tabs"}};
  // Has no value member and a quote that occurs once, so only the missing retraction cue can
  // reject it.
  Json delete_no_cue = Json{{"entity", "user"}, {"predicate", "indent style"}, {"operation", "delete"},
                            {"source_quote", "my indent style is tabs"}};
  // Starts from a candidate that is valid in the other respects, so the outcome depends on the
  // confidence alone.
  const auto with_confidence = [](const Json& confidence) {
    Json c = set_candidate("my indent style is tabs", "tabs");
    c["confidence"] = confidence;
    return c;
  };
  // A row's position is its candidate's index in the reply, so accepted and rejected rows may be
  // mixed freely. On confidence, true and the text "0.8" are read as numbers. The text "nan" also
  // converts but fails the range check, while "high" fails as not a number.
  struct Case {
    Json candidate;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"text", "candidate must be an object"},
      {Json::array({1}), "candidate must be an object"},
      {unknown, "unknown fields: aa,confidence_note"},
      {no_entity, "entity is required"},
      {undeclared, "entity/predicate is not declared by the structured producer"},
      {bad_op, "operation must be set or delete"},
      {set_candidate("  ", "tabs"), "source_quote is required"},
      {set_candidate("tabs", "tabs"), "source_quote must occur exactly once in the raw user turn"},
      {set_candidate("MY INDENT STYLE IS TABS", "tabs"), "source_quote must occur exactly once in the raw user turn"},
      {no_value, "source_value is required"},
      {set_candidate("my indent style is tabs", "prod"), "source_value must be an exact source_quote substring"},
      {delete_value, "delete cannot carry a value"},
      {delete_no_cue, "delete requires an explicit retraction cue in source_quote"},
      {with_confidence(nullptr), "confidence must be a number"},
      {with_confidence("high"), "confidence must be a number"},
      {with_confidence(Json::array()), "confidence must be a number"},
      {with_confidence(1.0000001), "confidence must be in [0,1]"},
      {with_confidence(-0.1), "confidence must be in [0,1]"},
      {with_confidence("nan"), "confidence must be in [0,1]"},
      {with_confidence(0), ""},
      {with_confidence(1), ""},
      {with_confidence(true), ""},
      {with_confidence("0.8"), ""},
  };
  std::vector<Json> candidates;
  for (const auto& c : cases) candidates.push_back(c.candidate);
  Model model;
  model.reply = reply_of(candidates);
  const auto batch = r3::extract_rung3_surface_evidence(raw, scope(), "x/1", model.fn());
  // Two cursors walk the two result lists in step with the table. This works because both lists
  // keep the order of the reply.
  std::size_t accepted = 0, rejected = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].reason.empty()) {
      // Stops the test before the next line would index past the end of the list.
      ASSERT_LT(accepted, batch.evidence.size());
      EXPECT_EQ(batch.evidence[accepted++].source_quote, "my indent style is tabs") << i;
      continue;
    }
    ASSERT_LT(rejected, batch.rejected.size()) << i;
    // The index is text and refers to the position in the reply, not in the rejected list.
    EXPECT_EQ(batch.rejected[rejected].index, std::to_string(i));
    EXPECT_EQ(batch.rejected[rejected++].reason, cases[i].reason) << i;
  }
  // Both cursors must end exactly at the end of their lists, or the batch holds an entry that no
  // row accounts for.
  EXPECT_EQ(accepted, batch.evidence.size());
  EXPECT_EQ(rejected, batch.rejected.size());
  // The accepted rows are 0, 1, true and "0.8" in that order, so entry 3 is the text converted to
  // 0.8 and entry 2 is true read as 1.0.
  EXPECT_DOUBLE_EQ(batch.evidence[3].confidence, 0.8);
  EXPECT_DOUBLE_EQ(batch.evidence[2].confidence, 1.0);
}

// In "aaa" the quote "aa" starts at 0 and at 1, so overlapping matches count as two. The quote is
// trimmed before the search but the turn is not: two leading spaces plus "my " put "indent" at 5,
// and its 20 characters end at 25, exclusive. With two accented letters in front, "style" starts
// at 14 where a byte count would give 16, and the four-byte emoji counts as one.
TEST(Extraction, OffsetsCountCodePointsOfTheUntrimmedTurn) {
  struct Case {
    std::string raw;
    std::string quote;
    std::string value;
    std::int64_t start, end;  // -1: rejected as not occurring once
  } cases[] = {
      {"aaa", "aa", "a", -1, -1},
      {"aaa", " aaa ", "a", 0, 3},
      {"  my indent style is tabs", "indent style is tabs", "tabs", 5, 25},
      {"é ü my indent style is tabs", "style is tabs", "tabs", 14, 27},
      {"\xf0\x9f\x98\x80 tabs", "tabs", "tabs", 2, 6},
  };
  for (const auto& c : cases) {
    Model model;
    model.reply = reply_of({set_candidate(c.quote, c.value)});
    const auto batch = r3::extract_rung3_surface_evidence(c.raw, scope(), "x/1", model.fn());
    if (c.start < 0) {
      ASSERT_EQ(batch.rejected.size(), 1u) << c.raw;
      EXPECT_EQ(batch.rejected[0].reason, "source_quote must occur exactly once in the raw user turn");
      continue;
    }
    ASSERT_EQ(batch.evidence.size(), 1u) << c.raw;
    EXPECT_EQ(batch.evidence[0].source_start, c.start) << c.raw;
    EXPECT_EQ(batch.evidence[0].source_end, c.end) << c.raw;
    // The reference joins the trimmed source_ref to the same offsets, for example
    // "turn-17#chars=5-25" for the turn with two leading spaces.
    EXPECT_EQ(batch.evidence[0].source_ref,
              "turn-17#chars=" + std::to_string(c.start) + "-" + std::to_string(c.end));
  }
}

TEST(Extraction, EvidenceCarriesTheScopeTheKeysCanonicalNamesAndTheQuotedValue) {
  r3::DialogueStateScope s = scope();
  s.channel_id = "team";
  s.conversation_id = "c1";
  s.turn_id = "t9";
  s.observed_at = "2024-05-10T09:00:00Z";
  const std::string raw = "So my indentation is Tabs now; I no longer use spaces";
  Json alias = set_candidate("my indentation is Tabs", "Tabs");
  // The entity and the predicate are matched without regard to case, the entity here also despite
  // outer spaces. "Indentation" is only an alias, and the evidence must carry the declared
  // predicate "indent style" instead.
  alias["entity"] = " USER ";
  alias["predicate"] = "Indentation";
  alias["operation"] = " SET ";
  // On a set this member is tolerated but not used: the surface value comes from `source_value`
  // and keeps its capital, "Tabs".
  alias["value"] = "tabs (normalised by the model)";
  // An empty valid_from falls back to the scope's time, 2024-05-10T08:00:00Z. The retraction below
  // gives its own date, and that one wins.
  alias["valid_from"] = "";
  // An empty `source_value` does not count as carrying a value, so this delete is accepted and its
  // surface value is null.
  Json retraction = Json{{"entity", "user"},          {"predicate", "indent style"}, {"operation", " Delete "},
                         {"source_value", ""},        {"source_quote", "I no longer use spaces"},
                         {"valid_from", "2024-05-01"}};
  Json numeric = set_candidate("So my", "my");
  numeric["source_quote"] = Json::array({"So my"});  // read as its JSON text, which does not occur
  Model model;
  model.reply = reply_of({alias, retraction, numeric});
  const auto batch = r3::extract_rung3_surface_evidence(raw, s, "x/1", model.fn());
  ASSERT_EQ(batch.evidence.size(), 2u);
  const auto& set = batch.evidence[0];
  EXPECT_EQ(set.entity, "user");
  EXPECT_EQ(set.predicate, "indent style");
  EXPECT_EQ(set.operation, "set");
  EXPECT_EQ(set.surface_value, "Tabs");
  EXPECT_EQ(set.valid_from, "2024-05-10T08:00:00Z");
  EXPECT_EQ(set.namespace_, "prefs");
  EXPECT_EQ(set.channel_id, "team");
  // The scope sets only the subject principal, so the actor is taken from it.
  EXPECT_EQ(set.actor_principal_id, "u");
  EXPECT_EQ(set.conversation_id, "c1");
  EXPECT_EQ(set.turn_id, "t9");
  EXPECT_EQ(set.observed_at, "2024-05-10T09:00:00Z");
  EXPECT_EQ(set.producer_contract_hash, batch.producer_contract_hash);
  // The id must be reproducible from the finished record, so a field that the id covers cannot be
  // changed after the id is assigned.
  EXPECT_EQ(set.evidence_id, engine::memory::state_index::surface_evidence_id(set));
  const auto& del = batch.evidence[1];
  EXPECT_EQ(del.operation, "delete");
  EXPECT_TRUE(del.surface_value.is_null());
  EXPECT_EQ(del.valid_from, "2024-05-01");
  ASSERT_EQ(batch.rejected.size(), 1u);
  // The third candidate keeps index 2 although it is the first rejection in the list.
  EXPECT_EQ(batch.rejected[0].index, "2");
}

// A failure of the model is not a refusal of the turn, so callers must be able to tell the two
// apart by exception type.
TEST(Extraction, WhatTheModelCallableRaisesPassesThrough) {
  const r3::ExtractFn failing = [](const std::string&) -> std::string { throw std::runtime_error("model down"); };
  try {
    r3::extract_rung3_surface_evidence("tabs", scope(), "x/1", failing);
    ADD_FAILURE() << "the model's error was swallowed";
  } catch (const r3::Rung3StateError&) {
    ADD_FAILURE() << "the model's error was rewritten";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "model down");
  }
}

// Unlike a blank source_ref, a missing tenant does not stop the call before the model. The model
// runs, the batch comes back without evidence, and each candidate is rejected with the same
// reason.
TEST(Extraction, AScopeWithoutTenantRejectsEveryCandidate) {
  r3::DialogueStateScope s = scope();
  s.tenant_id = "";
  Model model;
  model.reply = reply_of({set_candidate("tabs", "tabs"), set_candidate("tabs", "tabs")});
  const auto batch = r3::extract_rung3_surface_evidence("tabs", s, "x/1", model.fn());
  EXPECT_TRUE(batch.evidence.empty());
  ASSERT_EQ(batch.rejected.size(), 2u);
  // The outer parentheses keep the commas of the braced initializer from being read as extra macro
  // arguments.
  EXPECT_EQ(batch.rejected[1].to_json(), (Json{{"index", "1"}, {"reason", "tenant_id is required"}}));
}

TEST(Extraction, ThePromptHoldsTheNamespaceTheModelViewAndTheRawTurn) {
  Model model;
  r3::DialogueStateScope s = scope();
  // These promotion settings are filled in only so that the checks below can prove they stay out
  // of the prompt; the model must not learn which phrasing gets a value promoted.
  s.allowed_keys[0].promotion_parser = "cue-template-v1";
  s.allowed_keys[0].promotion_version = "r1";
  s.allowed_keys[0].promotion_templates = {"my secret cue is {value}"};
  r3::extract_rung3_surface_evidence(" raw\tturn ", s, "x/1", model.fn());
  // The namespace appears trimmed and in quotes, although the scope holds " prefs ".
  EXPECT_NE(model.prompt.find("must not be emitted: 'prefs'. Emit only"), std::string::npos);
  // Pins the exact text of a key as the model sees it: five members in alphabetical order and
  // compact JSON. The comma at the end shows that the second key follows.
  EXPECT_NE(model.prompt.find(R"([{"aliases":["indentation"],"description":"","entity":"user","predicate":"indent style","value_type":"scalar"},)"),
            std::string::npos);
  // The turn comes last and unaltered, with its tab and outer spaces, so that quotes and offsets
  // refer to the same text the model saw.
  EXPECT_TRUE(model.prompt.ends_with(".\nRAW_USER_TURN:\n raw\tturn "));
  EXPECT_EQ(model.prompt.find("secret cue"), std::string::npos);
  EXPECT_EQ(model.prompt.find("cue-template"), std::string::npos);
  // A namespace that contains an apostrophe is wrapped in double quotes instead, the way Python's
  // repr does it.
  EXPECT_NE(r3::build_state_extraction_prompt("x", "it's", {}).find("emitted: \"it's\". Emit only"),
            std::string::npos);
}

}  // namespace
