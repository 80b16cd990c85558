// The extraction operations driven through engine-probe: the reader's edge
// cases as one table over a scripted model, the prompts the model receives,
// and the facts operation against the fake Ollama through the model client.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json_text.hpp"
#include "support/engine_probe.hpp"
#include "support/fake_ollama.hpp"
#include "support/test_env.hpp"
#include "template_files.hpp"

namespace {

using Json = nlohmann::ordered_json;
using extractortest::filled;
using extractortest::template_file;

// One scripted model turn bound to its case by the marker in the prompt.
Json reply(const std::string& marker, const std::string& text) { return Json{{"expect", marker}, {"reply", text}}; }
// The turn in which the model fails; its message reappears at the end of the logged warning.
Json raise(const std::string& marker) { return Json{{"expect", marker}, {"raise", "model down"}}; }

// Builds the full JSON form of a candidate. The default arguments are the reader's fallbacks, so a
// row names only what differs, and the last three members are the same in each expected result.
Json candidate(const std::string& text, const std::string& type = "mutable_fact", std::int64_t importance = 5,
               Json entities = Json::array(), const std::string& valid_from = "") {
  return Json{{"text", text},         {"type", type},         {"importance", importance},
              {"entities", entities}, {"valid_from", valid_from}, {"is_revert", false},
              {"unverified", false},  {"world", "main"}};
}

Json triple(const std::string& s, const std::string& r, const std::string& o) {
  return Json{{"subject", s}, {"relation", r}, {"object", o}};
}

// Writes one JSON document per line. The stream is closed when the function returns, so the file
// is complete before the probe is started with its path.
std::string write_lines(const std::filesystem::path& path, const std::vector<Json>& lines) {
  std::ofstream out(path);
  for (const auto& line : lines) out << common::dumps(line) << '\n';
  return path.string();
}

// Gives the prompts in file order. A file that does not exist reads as an empty list, so a probe
// that recorded nothing shows up as a count mismatch.
std::vector<std::string> recorded_prompts(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(common::parse_json(line)["prompt"].get<std::string>());
  return out;
}

// The text has blanks around it, while the expected candidate has none, so each case using this
// reply also checks trimming.
const std::string ONE = R"({"facts":[{"text":" The API listens on 8443. ","type":"mutable_fact","importance":6}]})";
// Left open at the attempt number; the cases append "1)" or "2)".
const std::string UNREADABLE = "warning extractor returned unparseable JSON (attempt ";
const std::string SKIP = "warning extractor: skipping chunk after 2 failed attempts";

struct Case {
  std::string name;  // also the marker the prompt must hold
  std::string fn;
  std::vector<std::string> turns;  // replies; "!raise" raises
  // A null here means that no triple was found; the operations that return lists give an empty
  // list instead.
  Json result;
  std::vector<std::string> warnings;
  // Null leaves the config out of the call, so the defaults apply.
  Json config = nullptr;
};

}  // namespace

TEST(ExtractorProbe, EdgeCasesOverAScriptedModel) {
  const Json api = Json::array({candidate("The API listens on 8443.", "mutable_fact", 6)});
  const Json none = Json::array();
  Json thirteen = Json::array();
  Json twelve = Json::array();
  // Plain numbers are mixed in after facts 5 and 10. They must not use up the cap, so the result
  // still runs to fact 12.
  for (int i = 1; i <= 13; ++i) {
    thirteen.push_back(Json{{"text", "fact " + std::to_string(i)}});
    if (i % 5 == 0) thirteen.push_back(i);
    if (i <= 12) twelve.push_back(candidate("fact " + std::to_string(i)));
  }
  // Fourteen elements, of which the blank first one is dropped, leaving thirteen. That is over the
  // default cap of 12, so the case using them raises the cap to 20.
  const std::string elements = common::dumps(Json{
      {"facts", Json::array({Json{{"text", "   "}}, Json{{"text", "a"}, {"type", "Preference"}},
                             Json{{"text", "b"}, {"type", " decision "}}, Json{{"text", "c"}, {"importance", "7"}},
                             Json{{"text", "d"}, {"importance", 7.9}}, Json{{"text", "e"}, {"importance", "7.5"}},
                             Json{{"text", "f"}, {"importance", 0}}, Json{{"text", "g"}, {"importance", -3}},
                             Json{{"text", "h"}, {"importance", 99}}, Json{{"text", "i"}, {"importance", true}},
                             Json{{"text", "j"}, {"importance", nullptr}}, Json{{"text", "k"}, {"entities", "API"}},
                             Json{{"text", "l"}, {"valid_from", 2024}},
                             Json{{"text", "\t m \n"}, {"type", "decision"}, {"entities", Json::array({" API "})},
                                  {"valid_from", " 2024-03 "}}})}});
  // In the order of the elements: "7" and 7.9 both give 7, "7.5" falls back to 5, 0 and -3 rise to
  // 1, 99 drops to 10, and true counts as 1. The last one shows that text is trimmed while
  // entities and valid_from keep their blanks.
  const Json element_results = Json::array(
      {candidate("a"), candidate("b"), candidate("c", "mutable_fact", 7), candidate("d", "mutable_fact", 7),
       candidate("e", "mutable_fact", 5), candidate("f", "mutable_fact", 1), candidate("g", "mutable_fact", 1),
       candidate("h", "mutable_fact", 10), candidate("i", "mutable_fact", 1), candidate("j"), candidate("k"),
       candidate("l"), candidate("m", "decision", 5, Json::array({" API "}), " 2024-03 ")});
  // Both arguments are raw JSON fragments, so a text has to bring its own quotes. This lets a case
  // pass false, null, 0 or a quoted word for is_triple, and a bare number for the object.
  const auto single = [](const std::string& is_triple, const std::string& object = "\"8443\"") {
    return R"({"is_triple":)" + is_triple + R"(,"subject":" api ","relation":"port","object":)" + object + "}";
  };
  const Json port = triple("api", "port", "8443");
  // The middle element has no relation and must be skipped without losing the one after it. Both
  // list operations are tested with this same reply.
  const std::string good_bad_good =
      R"({"triples":[{"subject":"api","relation":"port","object":"80"},{"subject":"api","object":"x"},)"
      R"({"subject":"api","relation":"tls port","object":"443"}]})";
  const Json two_good = Json::array({triple("api", "port", "80"), triple("api", "tls port", "443")});

  // Each name doubles as the marker for the case's turns, and the cases run in this order against
  // one shared script, so new cases need a name of their own and exactly the turns they use up.
  const std::vector<Case> cases{
      {"fenced", "extract_facts", {"```json\n" + ONE + "\n```"}, api, {}},
      {"prose", "extract_facts", {"Here you go: " + ONE + " Anything else?"}, api, {}},
      {"bare", "extract_facts", {ONE}, api, {}},
      {"two objects", "extract_facts", {ONE + " " + ONE, ONE + "\n\n" + ONE}, none,
       {UNREADABLE + "1)", UNREADABLE + "2)", SKIP}},
      {"unreadable first", "extract_facts", {"nothing to report", ONE}, api, {UNREADABLE + "1)"}},
      {"failing twice", "extract_facts", {"!raise", "!raise"}, none,
       {"warning extractor LLM call failed (attempt 1): model down",
        "warning extractor LLM call failed (attempt 2): model down", SKIP}},
      {"null first", "extract_facts", {"null", ONE}, api, {UNREADABLE + "1)"}},
      {"facts list", "extract_facts", {R"([{"text":"a"}])"}, none, {}},
      {"facts number", "extract_facts", {"12"}, none, {}},
      {"facts text", "extract_facts", {R"("facts")"}, none, {}},
      {"triple list", "extract_triple", {R"([{"is_triple":true}])"}, nullptr, {}},
      {"triple number", "extract_triple", {"12"}, nullptr, {}},
      {"triple text", "extract_triple", {R"("yes")"}, nullptr, {}},
      {"triples list", "extract_triples", {R"([{"subject":"a","relation":"b","object":"c"}])"}, none, {}},
      {"triples number", "extract_triples", {"12"}, none, {}},
      {"nl triples text", "extract_nl_triples", {R"("triples")"}, none, {}},
      {"thirteen", "extract_facts", {common::dumps(Json{{"facts", thirteen}})}, twelve, {}},
      {"elements", "extract_facts", {elements}, element_results, {}, Json{{"max_candidates_per_chunk", 20}}},
      {"is_triple false", "extract_triple", {single("false")}, nullptr, {}},
      {"is_triple null", "extract_triple", {single("null")}, nullptr, {}},
      {"is_triple 0", "extract_triple", {single("0")}, nullptr, {}},
      {"is_triple empty", "extract_triple", {single(R"("")")}, nullptr, {}},
      {"is_triple no", "extract_triple", {single(R"("no")")}, port, {}},
      {"numeric object", "extract_triple", {single("true", "8443")}, nullptr, {}},
      {"missing relation", "extract_triples", {good_bad_good}, two_good, {}},
      {"nl missing relation", "extract_nl_triples", {good_bad_good}, two_good, {}},
      {"nl failing", "extract_nl_triples", {"!raise"}, none,
       {"warning general-NL triple extraction LLM call failed: model down"}},
      {"cap two", "extract_facts",
       {R"({"facts":[{"text":"a"},{"text":" "},7,{"text":"b"},{"text":"c"}]})"},
       Json::array({candidate("a"), candidate("b")}), {}, Json{{"max_candidates_per_chunk", 2}}},
  };

  testsupport::TempDir dir;
  std::vector<Json> script;
  std::vector<Json> calls;
  for (const auto& c : cases) {
    // All turns go into one script in case order. A case that asked once too often would run into
    // a turn whose marker belongs to the next case.
    for (const auto& t : c.turns) script.push_back(t == "!raise" ? raise(c.name) : reply(c.name, t));
    // The facts operation takes its input as "chunk_text" and the others as "text". The case name
    // is put into that input so that it reaches the prompt through the template.
    Json call{{"fn", c.fn}, {c.fn == "extract_facts" ? "chunk_text" : "text", "case: " + c.name}};
    if (!c.config.is_null()) call["config"] = c.config;
    calls.push_back(call);
  }
  // A missing template fails before the model is asked: the next case still
  // gets its own turn.
  Json missing{{"max_candidates_per_chunk", 12}};
  // The config is shared by four calls, and each operation reads a different template field, so
  // all four are set.
  for (const char* field : {"extract_prompt", "extract_triple_prompt", "extract_triples_prompt",
                            "extract_nl_triples_prompt"})
    missing[field] = "no_such_template_v9.md";
  // Both input names are given so that one call shape fits all four operations. No turns are added
  // to the script for them.
  for (const char* fn : {"extract_facts", "extract_triple", "extract_triples", "extract_nl_triples"})
    calls.push_back(Json{{"fn", fn}, {"chunk_text", "x"}, {"text", "x"}, {"config", missing}});
  // If one of the four failing calls had used a turn, none would be left for this last case, and
  // its result would not match.
  script.push_back(reply("after missing", ONE));
  calls.push_back(Json{{"fn", "extract_facts"}, {"chunk_text", "case: after missing"}});

  const auto prompts = dir.path() / "prompts.jsonl";
  // All calls run in one probe, and the results are read by position: the table first, then the
  // four missing templates, then the closing case.
  const auto results = testsupport::run_engine_probe(
      calls, {"--model", write_lines(dir.path() / "model.jsonl", script), "--prompts-out", prompts.string()});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i]["result"], cases[i].result) << results[i];
    // The expected warnings are turned into a JSON array, so the comparison covers their number,
    // order and wording.
    Json warnings = Json::array();
    for (const auto& w : cases[i].warnings) warnings.push_back(w);
    EXPECT_EQ(results[i]["warnings"], warnings);
  }
  // The four calls with a missing template report an exception that names the file, rather than an
  // empty result.
  for (std::size_t i = cases.size(); i < cases.size() + 4; ++i) {
    EXPECT_EQ(results[i].value("error", ""), "exception") << results[i];
    EXPECT_NE(results[i].value("message", "").find("no_such_template_v9"), std::string::npos) << results[i];
  }
  EXPECT_EQ(results.back()["result"], api);
  // One prompt for each scripted turn: no turn was left over, raised turns were recorded too, and
  // the missing templates sent nothing.
  EXPECT_EQ(recorded_prompts(prompts).size(), script.size());
}

// The reader's helpers on their own.
TEST(ExtractorProbe, ReaderHelpers) {
  // Each pair is a call and its expected result. `_coerce_json` gives null for the reply "null",
  // for two objects and for no input alike, which fits the facts operation treating a null reply
  // as unreadable.
  const std::vector<std::pair<Json, Json>> cases{
      {Json{{"fn", "_coerce_json"}, {"raw", "```json\n{\"a\": [1]}\n```"}}, Json{{"a", Json::array({1})}}},
      {Json{{"fn", "_coerce_json"}, {"raw", "[1, 2]"}}, Json::array({1, 2})},
      {Json{{"fn", "_coerce_json"}, {"raw", "null"}}, nullptr},
      {Json{{"fn", "_coerce_json"}, {"raw", "{\"a\":1} {\"b\":2}"}}, nullptr},
      {Json{{"fn", "_coerce_json"}, {"raw", nullptr}}, nullptr},
      {Json{{"fn", "_parse_triples"}, {"raw", nullptr}}, Json::array()},
      {Json{{"fn", "_parse_triples"}, {"raw", R"(x {"triples":[{"subject":" a","relation":"b ","object":"c"}]} y)"}},
       Json::array({triple("a", "b", "c")})},
      {Json{{"fn", "_validate"}, {"raw_fact", Json{{"text", " x "}, {"importance", "7"}, {"type", "entity"}}}},
       candidate("x", "entity", 7)},
      {Json{{"fn", "_validate"}, {"raw_fact", Json{{"text", " "}}}}, nullptr},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.first);
  // This call and the two after it are malformed requests: a fact that is not an object, an
  // unknown config field, and an extraction without a model.
  calls.push_back(Json{{"fn", "_validate"}, {"raw_fact", "text"}});
  calls.push_back(Json{{"fn", "extract_facts"}, {"chunk_text", "c"}, {"config", Json{{"no_such_field", 1}}}});
  calls.push_back(Json{{"fn", "extract_facts"}, {"chunk_text", "c"}});  // no model given
  // The probe is started without a model, which the helper calls do not need; only the last call
  // is refused for the lack of one.
  const auto results = testsupport::run_engine_probe(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i]["result"], cases[i].second) << cases[i].first;
    EXPECT_EQ(results[i]["warnings"], Json::array());
  }
  // Refused requests are reported as "bad_argument", distinct from the "exception" of an operation
  // that started and then failed.
  for (std::size_t i = cases.size(); i < results.size(); ++i)
    EXPECT_EQ(results[i].value("error", ""), "bad_argument") << results[i];
}

// The recorded prompts are the template files with the text in place of
// the placeholder, byte for byte, a placeholder inside the text untouched;
// a template without the placeholder goes out alone.
TEST(ExtractorProbe, RecordedPrompts) {
  testsupport::TempDir dir;
  // Contains both placeholders, a newline and quotes, so repeated substitution or stray escaping
  // would show in the byte comparison.
  const std::string chunk = "user: the literal {chunk} and {statement} stay\n\"quoted\" {\"json\": true}";
  const std::string triples = R"({"triples":[]})";
  const auto prompts = dir.path() / "prompts.jsonl";
  // Three calls with one turn each. The third gives the facts operation a template with
  // "{statement}" instead of "{chunk}", so its prompt must be the file alone.
  const auto results = testsupport::run_engine_probe(
      {Json{{"fn", "extract_facts"}, {"chunk_text", chunk}},
       Json{{"fn", "extract_nl_triples"}, {"text", chunk}},
       Json{{"fn", "extract_facts"}, {"chunk_text", chunk}, {"config", {{"extract_prompt", "extract_nl_triples_v1.md"}}}}},
      {"--model", write_lines(dir.path() / "model.jsonl", {reply("", ONE), reply("", triples), reply("", ONE)}),
       "--prompts-out", prompts.string()});
  EXPECT_EQ(results[0]["result"].size(), 1u) << results[0];
  // Comparing the whole list also fixes the number of prompts: a second attempt by a facts call
  // would add an entry.
  EXPECT_EQ(recorded_prompts(prompts),
            (std::vector<std::string>{filled("extract_v1.md", "{chunk}", chunk),
                                      filled("extract_nl_triples_v1.md", "{statement}", chunk),
                                      template_file("extract_nl_triples_v1.md")}));
}

// Through the model client: the fake's scripted generation comes back as
// candidates, and the prompt it received is the filled template.
TEST(ExtractorProbe, ThroughTheModelClient) {
  testsupport::FakeOllama fake;
  // Scripts a single generation, which is enough because a readable reply ends the facts operation
  // after its first attempt.
  fake.control({{"generate_script", nlohmann::json::array({ONE})}});
  // With "--ollama" the probe talks to the fake server over its address instead of reading turns
  // from a script file.
  const auto result =
      testsupport::probe_call(Json{{"fn", "extract_facts"}, {"chunk_text", "we moved the API to 8443"}},
                              {"--ollama", fake.base_url()});
  EXPECT_EQ(result["result"], Json::array({candidate("The API listens on 8443.", "mutable_fact", 6)})) << result;
  EXPECT_EQ(result["warnings"], Json::array());
  const auto bodies = fake.bodies("/api/generate");
  // Exactly one request must have been sent, and the check has to stop the test here because the
  // next line reads the first body.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["prompt"], filled("extract_v1.md", "{chunk}", "we moved the API to 8443"));
}
