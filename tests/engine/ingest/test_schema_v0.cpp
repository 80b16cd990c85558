// The "vestig/v0" envelope: strict validation, canonical JSON and ids, with
// ids checked against an independent standard-library script.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "common/json_text.hpp"
#include "support/test_env.hpp"
#include "engine/ingest/schema_v0.hpp"

namespace {

using engine::ingest::EnvelopeValidationError;
using engine::ingest::IngestEnvelope;
using Json = nlohmann::ordered_json;

// Lets EnvelopeValidationError through, so a test that expects a refusal calls refusal() instead.
IngestEnvelope parse(const std::string& text) { return IngestEnvelope::from_json_text(text); }

// Turns the outcome into text: the error's message when the envelope is refused, an empty string
// when it is accepted. An exception of another type is not caught here and fails the test that
// called.
std::string refusal(const std::string& text) {
  try {
    parse(text);
  } catch (const EnvelopeValidationError& e) {
    return e.what();
  }
  return "";
}

// Puts the items inside an envelope that is otherwise valid, so a refusal can come from the items
// alone. The text is pasted in as it stands, which lets a case pass a bare 7 where an object
// belongs.
std::string with_items(const std::string& items) { return R"({"project_id":"p","items":[)" + items + "]}"; }

// `n` counts copies, not bytes. repeat("é", 32768) is 65536 bytes of UTF-8 but 32768 characters,
// which is how the cases tell a limit in characters from one in bytes.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

/// Envelope ids as the oracle script computes them.
std::vector<std::string> oracle_ids(const Json& bodies) {
  // The directory has to live until the script has ended, because the script reads its input from
  // a file inside it.
  testsupport::TempDir dir;
  const auto in = dir.path() / "bodies.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script starts reading it.
  std::ofstream(in, std::ios::binary) << common::dumps(bodies);
  const auto script = testsupport::source_dir() / "tests/engine/ingest/ingest_oracle.py";
  const std::string cmd = "python3 '" + script.string() + "' ids < '" + in.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  // fread returns 0 at the end of the output, which ends the loop. The pipe is drained before
  // pclose waits for the script, so a long answer can't leave the script blocked on a full pipe.
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A failed script shows up as a nonzero status. This is EXPECT and not ASSERT because gtest's
  // fatal assertions need a function that returns void.
  EXPECT_EQ(pclose(p), 0);
  return Json::parse(out).get<std::vector<std::string>>();
}

TEST(IngestEnvelope, MinimalEpisodeRendersWithDefaultsAndNoNulls) {
  const auto env = parse(R"({"project_id":"default","items":[{"kind":"episode","text":"hi"}]})");
  // The text is compared exactly: keys are in alphabetical order at both levels, there is no white
  // space, and defaults are written out. Optional fields that were not given, such as role or
  // path, are left out instead of appearing as null.
  EXPECT_EQ(env.canonical_json(),
            R"({"items":[{"change_type":"modified","importance":5,"is_revert":false,"kind":"episode",)"
            R"("scope_precise":false,"symbols_mutated":[],"text":"hi","type":"mutable_fact","unverified":false,)"
            R"("valid_from":"","world":"main"}],"producer":"unknown","project_id":"default","schema":"vestig/v0"})");
}

TEST(IngestEnvelope, SameContentSameIdOtherContentOtherId) {
  const std::string base = R"({"project_id":"default","items":[{"kind":"episode","text":"h\u00e9llo\n\u0001/"}]})";
  // The first variant names the schema under its other key, the second reorders the keys, spells
  // out defaults and gives a null role. The third carries an unknown key whose value is null, and
  // that is still a refusal.
  const std::vector<std::string> same = {
      R"({"schema_version":"vestig/v0","project_id":"default","items":[{"kind":"episode","text":"h\u00e9llo\n\u0001/"}]})",
      R"({"producer":"unknown","schema":"vestig/v0","items":[{"text":"héllo\n\u0001/","role":null,"kind":"episode","importance":5}],"project_id":"default"})",
      R"( { "items" : [ {"kind":"episode","text":"héllo\n\u0001/","sent_at_is_not_here":null} ] , "project_id":"default"})",
  };
  const std::string id = parse(base).envelope_id();
  EXPECT_EQ(parse(same[0]).envelope_id(), id);
  EXPECT_EQ(parse(same[1]).envelope_id(), id);
  EXPECT_NE(refusal(same[2]), "") << "an unknown item key is refused, not ignored";
  // Each variant changes one thing against the base: sent_at, producer, idempotency_key or world.
  // An empty idempotency_key counts as given here, so it changes the id.
  const std::vector<std::string> other = {
      R"({"sent_at":"2025","project_id":"default","items":[{"kind":"episode","text":"héllo\n\u0001/"}]})",
      R"({"producer":"x","project_id":"default","items":[{"kind":"episode","text":"héllo\n\u0001/"}]})",
      R"({"idempotency_key":"","project_id":"default","items":[{"kind":"episode","text":"héllo\n\u0001/"}]})",
      R"({"project_id":"default","items":[{"kind":"episode","text":"héllo\n\u0001/","world":"w"}]})",
  };
  for (const auto& text : other) EXPECT_NE(parse(text).envelope_id(), id) << text;

  // The independent script agrees on every id, the non-ASCII and escaped
  // text included.
  Json bodies = Json::array();
  // `ours` and `bodies` are filled in step, since the final comparison goes by position. same[2]
  // is left out of the list because parse() would throw on it.
  std::vector<std::string> ours;
  for (const auto& text : {base, same[0], same[1], other[0], other[1], other[2], other[3]}) {
    bodies.push_back(common::parse_json(text));
    ours.push_back(parse(text).envelope_id());
  }
  // The short bodies above leave most fields at their defaults. This one sets them to other
  // values, on a file event and an assertion, so the two programs must also agree on how booleans,
  // lists and numbers are rendered. It enters through from_json, as an already parsed value.
  Json full = common::parse_json(R"({"project_id":"p","producer":"cli","sent_at":"t","idempotency_key":"k",
    "items":[{"kind":"file_event","path":"a/b.py","ts":"x","change_type":"deleted","git_sha":"abc",
    "symbols_mutated":["f","g"],"scope_precise":true,"text":"t","role":"r"},
    {"kind":"assertion","subject":"api","relation":"port","object":"8443","importance":10,"unverified":true,
    "is_revert":true,"valid_from":"2024-01-01","type":"code_fact","world":"w"}]})");
  bodies.push_back(full);
  ours.push_back(IngestEnvelope::from_json(full).envelope_id());
  // The script gets the bodies as they were written, with defaults missing and keys in any order,
  // so it has to normalise them on its own to reach the same ids.
  EXPECT_EQ(oracle_ids(bodies), ours);
}

// `n` names "<prefix><i>" as JSON list items.
std::string symbols(std::size_t n, const std::string& prefix) {
  // For n = 2 and prefix "s" the result is "s0","s1" with the quotes included. For n = 0 it is
  // empty, and the caller's brackets then make an empty list.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\"";
  return out;
}

// `items` file events of `names` names each.
std::string file_events(std::size_t items, std::size_t names) {
  // Made for the limit on names across the whole envelope. 17 events of 1000 names give 17000,
  // above 16384 although each list is within its own limit of 1024; 16 events of 1024 names give
  // exactly 16384 and pass.
  std::string out;
  for (std::size_t i = 0; i < items; ++i)
    out += std::string(i ? "," : "") + R"({"kind":"file_event","path":"a)" + std::to_string(i) +
           R"(","symbols_mutated":[)" + symbols(names, "s") + "]}";
  return out;
}

TEST(IngestEnvelope, RulesAndTheirMessages) {
  struct Case {
    // `message` need not be the whole text, because it is searched for inside the refusal. A case
    // can therefore give just the path, such as "items.0.importance".
    std::string body;
    std::string message;  // empty: accepted
  };
  // The smallest item that is accepted. 256 copies of it reach the item limit exactly, and the
  // case after that adds one more to cross it.
  const std::string ok_item = R"({"kind":"episode","text":"x"})";
  std::vector<std::string> many(256, ok_item);
  std::string items256;
  for (std::size_t i = 0; i < many.size(); ++i) items256 += (i ? "," : "") + many[i];
  // Many limits come as a pair, the last accepted value and the first refused one, so an
  // off-by-one error in either direction fails a case. Types are strict: "5", 5.0 and true are all
  // refused as an importance. In the last case an unknown key of 100 characters is quoted in the
  // message as its first 64 and an ellipsis.
  const std::vector<Case> cases = {
      {R"({"project_id":"p","items":[]})", "items: must hold at least 1 item"},
      {with_items(items256), ""},
      {with_items(items256 + "," + ok_item), "items: must hold at most 256 items"},
      {with_items(R"({"kind":"episode","text":")" + repeat("é", 32768) + "\"}"), ""},
      {with_items(R"({"kind":"episode","text":")" + repeat("é", 32769) + "\"}"),
       "items.0.text: must hold at most 32768 characters"},
      {with_items(R"({"kind":"episode","text":"x","importance":0})"), "items.0.importance: must be an integer from 1 to 10"},
      {with_items(R"({"kind":"episode","text":"x","importance":11})"), "items.0.importance"},
      {with_items(R"({"kind":"episode","text":"x","importance":1})"), ""},
      {with_items(R"({"kind":"episode","text":"x","importance":10})"), ""},
      {with_items(R"({"kind":"episode","text":"x","importance":"5"})"), "items.0.importance: must be an integer"},
      {with_items(R"({"kind":"episode","text":"x","importance":5.0})"), "items.0.importance: must be an integer"},
      {with_items(R"({"kind":"episode","text":"x","importance":true})"), "items.0.importance: must be an integer"},
      {with_items(R"({"kind":"episode","text":" \n\t "})"), "items.0: episode item requires non-empty text"},
      {with_items(R"({"kind":"candidate"})"), "items.0: candidate item requires non-empty text"},
      {with_items(R"({"kind":"assertion","subject":"s"})"), "1 validation error for IngestEnvelope: items.0: "
                                                            "assertion item requires non-empty relation"},
      {with_items(R"({"kind":"assertion","subject":"s","relation":"r","object":"o"})"), ""},
      {with_items(R"({"kind":"file_event","text":"t"})"), "items.0: file_event item requires non-empty path"},
      {with_items(R"({"kind":"note","text":"t"})"), "items.0.kind"},
      {with_items(R"({"text":"t"})"), "items.0.kind: field required"},
      {with_items(R"({"kind":"episode","text":"t","extra":1})"), "items.0.extra: extra fields not permitted"},
      {with_items(R"({"kind":"episode","text":"t","symbols_mutated":["a",1]})"), "items.0.symbols_mutated.1"},
      {with_items(R"({"kind":"episode","text":"t","type":null})"), "items.0.type: must be a string"},
      {with_items(R"({"kind":"episode","text":"t","unverified":1})"), "items.0.unverified: must be a boolean"},
      {with_items(R"(7)"), "items.0: must be an object"},
      {R"({"project_id":"p","extra":1,"items":[{"kind":"episode","text":"t"}]})", "extra: extra fields not permitted"},
      {R"({"schema":"vestig/v1","project_id":"p","items":[{"kind":"episode","text":"t"}]})", "schema: must be 'vestig/v0'"},
      {R"({"schema":"vestig/v0","schema_version":"vestig/v0","project_id":"p","items":[{"kind":"episode","text":"t"}]})",
       "give the schema under one key only"},
      {R"({"project_id":"","items":[{"kind":"episode","text":"t"}]})", "project_id: must hold at least 1 character"},
      {R"({"items":[{"kind":"episode","text":"t"}]})", "project_id: field required"},
      {R"({"project_id":"p","producer":null,"items":[{"kind":"episode","text":"t"}]})", "producer: must be a string"},
      {R"({"project_id":"p","items":[{"kind":"episode","text":"\ud800"}]})", "invalid JSON"},
      {R"([1])", "must be an object"},
      // Every string and list has a bound (characters, not bytes).
      {R"({"project_id":")" + repeat("é", 256) + R"(","items":[{"kind":"episode","text":"t"}]})", ""},
      {R"({"project_id":")" + repeat("é", 257) + R"(","items":[{"kind":"episode","text":"t"}]})",
       "project_id: must hold at most 256 characters"},
      {R"({"project_id":"p","producer":")" + repeat("p", 257) + R"(","items":[{"kind":"episode","text":"t"}]})",
       "producer: must hold at most 256 characters"},
      {R"({"project_id":"p","idempotency_key":")" + repeat("k", 1025) + R"(","items":[{"kind":"episode","text":"t"}]})",
       "idempotency_key: must hold at most 1024 characters"},
      {with_items(R"({"kind":"episode","text":"t","role":")" + repeat("r", 257) + "\"}"),
       "items.0.role: must hold at most 256 characters"},
      {with_items(R"({"kind":"file_event","path":")" + repeat("é", 4096) + "\"}"), ""},
      {with_items(R"({"kind":"file_event","path":")" + repeat("a", 4097) + "\"}"),
       "items.0.path: must hold at most 4096 characters"},
      {with_items(R"({"kind":"assertion","subject":"s","relation":"r","object":")" + repeat("o", 32769) + "\"}"),
       "items.0.object: must hold at most 32768 characters"},
      {with_items(R"({"kind":"file_event","path":"a","symbols_mutated":[)" + symbols(1024, "s") + "]}"), ""},
      {with_items(R"({"kind":"file_event","path":"a","symbols_mutated":[)" + symbols(1025, "s") + "]}"),
       "items.0.symbols_mutated: must hold at most 1024 items"},
      {with_items(R"({"kind":"file_event","path":"a","symbols_mutated":[")" + repeat("s", 1025) + "\"]}"),
       "items.0.symbols_mutated.0: must hold at most 1024 characters"},
      {with_items(file_events(17, 1000)), "items: must hold at most 16384 symbols_mutated names in all"},
      {with_items(file_events(16, 1024)), ""},
      {with_items(R"({"kind":"episode","text":"t",")" + repeat("x", 100) + R"(":1})"),
       "items.0." + repeat("x", 64) + "\u2026: extra fields not permitted"},
  };
  for (const auto& c : cases) {
    // refusal() gives an empty string for an accepted body, which is why an empty expected message
    // needs an exact comparison: searching for an empty string would succeed in whatever text came
    // back.
    const std::string got = refusal(c.body);
    if (c.message.empty()) {
      EXPECT_EQ(got, "") << c.body.substr(0, 200);
    } else {
      // Some bodies run to tens of thousands of bytes, so a failure prints the first 200.
      EXPECT_NE(got.find(c.message), std::string::npos) << got << "\n" << c.body.substr(0, 200);
    }
  }
}

TEST(IngestEnvelope, FieldsGivenInProcessFollowTheSameRules) {
  IngestEnvelope env;
  env.project_id = "p";
  // Fields not named here keep the struct's own defaults. The equal ids below show that those
  // defaults match the ones the JSON reader fills in; changing one side alone would break this
  // test.
  env.items.push_back({.kind = "assertion", .subject = "api", .relation = "port", .object = "8443"});
  // Returns a checked envelope and leaves `env` as it was, so the lines below can go on to damage
  // `env` field by field.
  const auto valid = IngestEnvelope::from_fields(env);
  EXPECT_EQ(valid.envelope_id(),
            parse(R"({"project_id":"p","items":[{"kind":"assertion","subject":"api","relation":"port","object":"8443"}]})")
                .envelope_id());
  env.items[0].object = std::string("\xED\xA0\x80");  // an encoded lone surrogate has no UTF-8 form
  EXPECT_THROW(IngestEnvelope::from_fields(env), EnvelopeValidationError);
  // The good object is put back first, so the importance is the one remaining reason for the
  // second throw.
  env.items[0].object = "8443";
  env.items[0].importance = 0;
  EXPECT_THROW(IngestEnvelope::from_fields(env), EnvelopeValidationError);
}

}  // namespace
