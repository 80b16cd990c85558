// Candidate and triple extraction: the tolerant reader over replies of every
// shape, the facts element reader, the facts operation's two attempts and
// cap, the prompt built from the template, and model failures that never
// escape.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "support/log_capture.hpp"
#include "template_files.hpp"
#include "engine/memory/facts/fact_ingest/extractor.hpp"
#include "engine/memory/base/ledger/values.hpp"
#include "engine/memory/base/llm/prompts.hpp"

using namespace engine::memory::fact_ingest;
using engine::memory::LocalRuntimeConfig;
using extractortest::filled;
using extractortest::template_file;

namespace {

using Json = nlohmann::ordered_json;

// A model that answers its turns in order: a text is the reply, nullopt
// raises "model down". Every prompt is kept.
struct ScriptedModel {
  // One entry for each expected model call. A call beyond the last entry has no turn of its own
  // and ends in the "script exhausted" error.
  std::vector<std::optional<std::string>> turns;
  std::vector<std::string> prompts;

  // The function holds a pointer to this object, so the model must outlive it. The prompt is
  // stored before any throw, so failing turns count as calls too, and the size after the push
  // minus one is the index of the current turn.
  engine::memory::llm::LLMFn fn() {
    return [this](const std::string& prompt) -> std::string {
      prompts.push_back(prompt);
      // The operations swallow model errors, so a surplus call does not stop a test here. It shows
      // up as a prompt count or a warning that differs from the expected one.
      if (prompts.size() > turns.size()) throw std::runtime_error("script exhausted");
      const auto& turn = turns[prompts.size() - 1];
      if (!turn) throw std::runtime_error("model down");
      return *turn;
    };
  }
};

// Reduces candidates to their texts for the tests on attempts and on the cap. How type,
// importance, entities and valid_from are read is pinned in ElementsAreRead.
std::vector<std::string> texts(const std::vector<CandidateFact>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) out.push_back(f.text);
  return out;
}

const std::string ONE_FACT = R"({"facts":[{"text":"The API listens on 8443.","type":"mutable_fact"}]})";

// Gives the same reply to every call. When `prompt` is given it is overwritten on each call, so it
// ends up holding the last prompt, and the string it points to must outlive the returned function.
engine::memory::llm::LLMFn replying(std::string reply, std::string* prompt = nullptr) {
  return [reply = std::move(reply), prompt](const std::string& p) {
    if (prompt) *prompt = p;
    return reply;
  };
}

}  // namespace

// `is_triple` is judged by truthiness, not by meaning: the text "no" and the number 1 let the
// triple through, while false and the empty text reject it.
TEST(Extractor, SingleTripleReplies) {
  struct Case {
    std::string reply;
    std::optional<Triple> expected;
  };
  // The members are expected trimmed: the first reply writes " api " and " 8443 " and must still
  // equal this triple.
  const Triple api{"api", "port", "8443"};
  // A member must be a text that is not blank. The number 8443 is not turned into "8443", and a
  // relation of two spaces rejects the whole triple. Prose around one object is tolerated, but two
  // objects in one reply give nothing.
  for (const auto& c : std::vector<Case>{
           {R"({"is_triple":true,"subject":" api ","relation":"port","object":" 8443 "})", api},
           {"```json\n{\"is_triple\":\"no\",\"subject\":\"api\",\"relation\":\"port\",\"object\":\"8443\"}\n```", api},
           {R"(Here: {"is_triple":1,"subject":"api","relation":"port","object":"8443"} done)", api},
           {R"({"is_triple":false,"subject":"api","relation":"port","object":"8443"})", std::nullopt},
           {R"({"is_triple":"","subject":"api","relation":"port","object":"8443"})", std::nullopt},
           {R"({"is_triple":true,"subject":"api","relation":"port","object":8443})", std::nullopt},
           {R"({"is_triple":true,"subject":"api","relation":"  ","object":"8443"})", std::nullopt},
           {R"([{"is_triple":true}])", std::nullopt},
           {"null", std::nullopt},
           {R"({"a":1} and {"b":2})", std::nullopt},
       }) {
    EXPECT_EQ(extract_triple("statement", replying(c.reply)), c.expected) << c.reply;
  }
}

// A bad element costs only itself. The second element lacks a relation and the third is a plain
// text, yet the triples before and after them are kept in order, with " 443" trimmed to "443".
TEST(Extractor, MultiTripleReplies) {
  EXPECT_EQ(extract_triples("s", replying(R"({"triples":[{"subject":"api","relation":"port","object":"80"},)"
                                          R"({"subject":"api","object":"x"},"junk",)"
                                          R"({"subject":"api","relation":"tls port","object":" 443"}]})")),
            (std::vector<Triple>{{"api", "port", "80"}, {"api", "tls port", "443"}}));
  // Here "triples" is an object instead of a list; that counts as no triples, not as an error.
  EXPECT_TRUE(extract_triples("s", replying(R"({"triples":{}})")).empty());
  EXPECT_TRUE(extract_triples("s", replying("no json here")).empty());
  EXPECT_TRUE(_parse_triples(std::nullopt).empty());
}

TEST(Extractor, PromptAndFailures) {
  std::string prompt;
  // The statement contains the placeholder itself, so a substitution that scanned its own output
  // again would corrupt the prompt. The reply "{}" yields no triple; only the captured prompt
  // matters here.
  extract_triple("port {statement} 80", replying("{}", &prompt));
  const std::string tmpl = engine::memory::llm::load_prompt("extract_triple_v1.md");
  // The expected prompt is assembled by hand from the part before the placeholder, the statement
  // and the part after it. The 11 below is the length of "{statement}", braces included.
  const auto at = tmpl.find("{statement}");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(prompt, tmpl.substr(0, at) + "port {statement} 80" + tmpl.substr(at + 11));

  // The capture starts after the first call, so it holds only what the two failing calls log.
  testsupport::LogCapture log(EXTRACTOR_LOGGER);
  const auto failing = [](const std::string&) -> std::string { throw std::runtime_error("model gone"); };
  EXPECT_FALSE(extract_triple("s", failing));
  EXPECT_TRUE(extract_triples("s", failing).empty());
  // A count of one shows that the failing call was logged once and not repeated. Only the facts
  // operation has a second attempt; the triple operations give up after the first failure.
  EXPECT_EQ(log.count("warning triple extraction LLM call failed: model gone"), 1) << log.text();
  EXPECT_EQ(log.count("warning multi-triple extraction LLM call failed: model gone"), 1) << log.text();
}

// The facts operation's attempts: which replies are read, how often the
// model is asked, and exactly which warnings are logged.
TEST(ExtractFacts, AttemptsAndReplyShapes) {
  // Stands for a turn in which the model raises, which keeps the rows below readable.
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> turns;
    std::vector<std::string> facts;
    // The number of prompts the model must have seen, failing turns included.
    std::size_t calls;
    std::vector<std::string> warnings;
  };
  const std::vector<std::string> api{"The API listens on 8443."};
  // Logged after the warnings of both attempts, and only when neither attempt gave a readable
  // reply.
  const std::string skip = "warning extractor: skipping chunk after 2 failed attempts";
  // A second attempt is spent only on a failed call, on text that cannot be read, or on null. JSON
  // of the wrong shape, such as a list, 42 or an object without "facts", counts as an answer: one
  // call, no candidates, no warning. Two complete objects side by side are unreadable, since the
  // reader does not choose between them.
  for (const auto& c : std::vector<Case>{
           {"bare object", {ONE_FACT}, api, 1, {}},
           {"fenced", {"```json\n" + ONE_FACT + "\n```"}, api, 1, {}},
           {"inside prose", {"Sure! Here it is: " + ONE_FACT + " Hope that helps."}, api, 1, {}},
           {"two objects",
            {ONE_FACT + " and " + ONE_FACT, ONE_FACT + "\n" + ONE_FACT},
            {},
            2,
            {"warning extractor returned unparseable JSON (attempt 1)",
             "warning extractor returned unparseable JSON (attempt 2)", skip}},
           {"unreadable then readable",
            {"I could not find anything", ONE_FACT},
            api,
            2,
            {"warning extractor returned unparseable JSON (attempt 1)"}},
           {"failing twice",
            {none, none},
            {},
            2,
            {"warning extractor LLM call failed (attempt 1): model down",
             "warning extractor LLM call failed (attempt 2): model down", skip}},
           {"failing then readable", {none, ONE_FACT}, api, 2,
            {"warning extractor LLM call failed (attempt 1): model down"}},
           {"null asks again", {"null", ONE_FACT}, api, 2,
            {"warning extractor returned unparseable JSON (attempt 1)"}},
           {"a list", {R"([{"text":"The API listens on 8443."}])"}, {}, 1, {}},
           {"a number", {"42"}, {}, 1, {}},
           {"a text", {R"("facts")"}, {}, 1, {}},
           {"facts not a list", {R"({"facts":{"text":"a"}})"}, {}, 1, {}},
           {"no facts", {R"({"fact":[{"text":"a"}]})"}, {}, 1, {}},
       }) {
    // Each row gets its own model and log capture, so the call count and the warnings belong to
    // that row alone.
    ScriptedModel model{c.turns};
    testsupport::LogCapture log(EXTRACTOR_LOGGER);
    EXPECT_EQ(texts(extract_facts("chunk", model.fn())), c.facts) << c.name;
    EXPECT_EQ(model.prompts.size(), c.calls) << c.name;
    // The full list of lines is compared, so an extra, missing or reordered warning fails the row
    // as well.
    EXPECT_EQ(log.lines(), c.warnings) << c.name;
  }
}

// A reply that is not an object gives nothing to the triple operations
// either, with one call each and nothing logged.
TEST(ExtractFacts, NonObjectRepliesGiveNothingAnywhere) {
  for (const std::string reply : {R"([{"subject":"a","relation":"b","object":"c"}])", "42", R"("text")"}) {
    // The three operations share one model and take one turn each, which is why the reply is
    // listed three times and why three prompts are expected afterwards.
    ScriptedModel model{{reply, reply, reply}};
    testsupport::LogCapture log(EXTRACTOR_LOGGER);
    EXPECT_FALSE(extract_triple("s", model.fn())) << reply;
    EXPECT_TRUE(extract_triples("s", model.fn()).empty()) << reply;
    EXPECT_TRUE(extract_nl_triples("s", model.fn()).empty()) << reply;
    EXPECT_EQ(model.prompts.size(), 3u);
    EXPECT_EQ(log.text(), "");
  }
}

// Drives `_validate` on single elements. In this table only the text decides whether an element is
// dropped: blank, not a text, or absent. Every other malformed member falls back to a default or
// is clamped, and the candidate stays.
TEST(ExtractFacts, ElementsAreRead) {
  struct Case {
    Json element;
    std::optional<CandidateFact> expected;
  };
  // Type and importance must be named for each row, while entities and valid_from default to
  // empty. Empty is also what a wrong kind gives: "API" in place of a list of entities, or the
  // number 2024 as valid_from.
  const auto fact = [](std::string type, std::int64_t importance, std::vector<std::string> entities = {},
                       std::string valid_from = "") {
    return CandidateFact{.text = "The API listens on 8443.", .type = std::move(type), .importance = importance,
                         .entities = std::move(entities), .valid_from = std::move(valid_from)};
  };
  // Starts from a text with blanks and a newline around it, so every row built this way also
  // checks that the text is trimmed. Members of `extra` are then set on top.
  const auto element = [](Json extra) {
    Json e{{"text", "  The API listens on 8443.\n"}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
  };
  // Importance is cut to a whole number and then held within 1 to 10: 7.9 gives 7, -0.5 becomes 0
  // and then 1, 99 gives 10, and " -2 " is read as -2 and gives 1. Booleans count as 1 and 0, so
  // both end at 1. What is no whole number as text, such as "7.5" or "seven", gives the default 5,
  // as do null and a list. Digits beyond 64 bits clamp by their sign.
  for (const auto& c : std::vector<Case>{
           {Json{{"text", "   "}}, std::nullopt},
           {Json{{"text", 7}}, std::nullopt},
           {Json{{"type", "decision"}}, std::nullopt},
           {element(Json::object()), fact("mutable_fact", 5)},
           {element({{"type", "preference"}}), fact("preference", 5)},
           {element({{"type", "Preference"}}), fact("mutable_fact", 5)},
           {element({{"type", " decision "}}), fact("mutable_fact", 5)},
           {element({{"type", nullptr}}), fact("mutable_fact", 5)},
           {element({{"type", Json::array({"entity"})}}), fact("mutable_fact", 5)},
           {element({{"importance", "7"}}), fact("mutable_fact", 7)},
           {element({{"importance", " -2 "}}), fact("mutable_fact", 1)},
           {element({{"importance", 7.9}}), fact("mutable_fact", 7)},
           {element({{"importance", -0.5}}), fact("mutable_fact", 1)},
           {element({{"importance", "7.5"}}), fact("mutable_fact", 5)},
           {element({{"importance", "seven"}}), fact("mutable_fact", 5)},
           {element({{"importance", 0}}), fact("mutable_fact", 1)},
           {element({{"importance", -3}}), fact("mutable_fact", 1)},
           {element({{"importance", 99}}), fact("mutable_fact", 10)},
           {element({{"importance", true}}), fact("mutable_fact", 1)},
           {element({{"importance", false}}), fact("mutable_fact", 1)},
           {element({{"importance", nullptr}}), fact("mutable_fact", 5)},
           {element({{"importance", Json::array({8})}}), fact("mutable_fact", 5)},
           {element({{"importance", "99999999999999999999999"}}), fact("mutable_fact", 10)},
           {element({{"importance", "-1_000_000_000_000_000_000_000"}}), fact("mutable_fact", 1)},
           {element({{"importance", 18446744073709551615ull}}), fact("mutable_fact", 10)},
           {element({{"entities", "API"}}), fact("mutable_fact", 5)},
           {element({{"entities", Json::array()}}), fact("mutable_fact", 5)},
           {element({{"entities", Json::array({" API ", "", 8443, nullptr, Json{{"b", true}, {"a", 1.5}}})}}),
            fact("mutable_fact", 5, {" API ", "", "8443", "null", R"({"b":true,"a":1.5})"})},
           {element({{"valid_from", 2024}}), fact("mutable_fact", 5)},
           {element({{"valid_from", " 2024-03-01 "}}), fact("mutable_fact", 5, {}, " 2024-03-01 ")},
       }) {
    // Entities and valid_from keep their blanks, unlike the text. Entities that are not texts are
    // kept as their JSON text: 8443 becomes "8443", null becomes "null", and an object keeps its
    // member order. Type names must match exactly, so "Preference" and " decision " become
    // mutable_fact.
    EXPECT_EQ(_validate(c.element), c.expected) << c.element;
  }
  // Out-of-range and non-finite numbers as the reader gives them.
  for (const auto& [reply, importance] : std::vector<std::pair<std::string, std::int64_t>>{
           {R"({"text":"a","importance":123456789012345678901234567890})", 10},
           {R"({"text":"a","importance":-123456789012345678901234567890})", 1},
           {R"({"text":"a","importance":NaN})", 5},
           {R"({"text":"a","importance":-Infinity})", 5},
       }) {
    // These numbers go through the text parser because that is how they arrive from a model. A
    // huge finite value clamps to 10 or 1 by its sign, whereas NaN and -Infinity have no usable
    // size and give the default 5.
    const auto candidate = _validate(common::parse_json(reply));
    // The check must stop the test here, because the next line dereferences the candidate.
    ASSERT_TRUE(candidate) << reply;
    EXPECT_EQ(candidate->importance, importance) << reply;
  }
}

TEST(ExtractFacts, TheCapCountsKeptCandidatesAfterEachObject) {
  Json facts = Json::array();
  // Adds a plain text after facts 4, 8 and 12, which makes 16 elements. If the cap counted
  // elements instead of kept candidates, the first twelve would hold only fact 1 to fact 10.
  for (int i = 1; i <= 13; ++i) {
    facts.push_back(Json{{"text", "fact " + std::to_string(i)}});
    if (i % 4 == 0) facts.push_back("not an object");
  }
  // No config is passed below, so the default cap of 12 applies and fact 13 is left out.
  ScriptedModel model{{common::dumps(Json{{"facts", facts}})}};
  const auto twelve = extract_facts("c", model.fn());
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve.back().text, "fact 12");

  struct Case {
    // Signed, because zero and negative caps are part of the table.
    std::int64_t cap;
    Json facts;
    std::vector<std::string> kept;
  };
  const Json blank{{"text", " "}};
  const Json a{{"text", "a"}}, b{{"text", "b"}}, c{{"text", "c"}};
  // The cap is tested after an object has been handled, not before. With cap 2, the blank objects
  // and "x" add nothing, a and b fill the cap, and c is not reached. With cap 0, a is kept before
  // the test stops the loop. In the third row "x" is passed over without a test, but the blank
  // object triggers it, so a is lost. A cap of -5 behaves like 0.
  for (const auto& k : std::vector<Case>{
           {2, Json::array({blank, a, "x", blank, b, c}), {"a", "b"}},
           {0, Json::array({a, b}), {"a"}},
           {0, Json::array({"x", blank, a}), {}},
           {-5, Json::array({a, b}), {"a"}},
       }) {
    LocalRuntimeConfig cfg;
    cfg.max_candidates_per_chunk = k.cap;
    ScriptedModel m{{common::dumps(Json{{"facts", k.facts}})}};
    EXPECT_EQ(texts(extract_facts("c", m.fn(), &cfg)), k.kept) << k.cap << " " << k.facts;
  }
}

// The prompts are the template files with the text in place of their one
// placeholder, byte for byte; a placeholder inside the text stays as it is;
// a template without the placeholder is sent alone; a missing template
// fails before any model call.
TEST(ExtractFacts, PromptsAndTemplates) {
  // Holds both placeholders, a newline and quotes, so a second round of substitution or any
  // escaping of the text would change the bytes compared below.
  const std::string chunk = "user: keep {chunk} and {statement} literally\n{\"a\": 1}";
  // The first reply is readable, so the facts operation takes one turn only and the second turn
  // goes to the triples operation. Prompts 0 and 1 therefore belong to one operation each.
  ScriptedModel model{{ONE_FACT, R"({"triples":[]})"}};
  extract_facts(chunk, model.fn());
  extract_nl_triples(chunk, model.fn());
  ASSERT_EQ(model.prompts.size(), 2u);
  EXPECT_EQ(model.prompts[0], filled("extract_v1.md", "{chunk}", chunk));
  EXPECT_EQ(model.prompts[1], filled("extract_nl_triples_v1.md", "{statement}", chunk));

  // Each operation gets a template made for another one. The facts operation looks for "{chunk}"
  // but its file has "{statement}", and the triples operation has the reverse, so neither finds a
  // place for the text.
  LocalRuntimeConfig swapped;
  swapped.extract_prompt = "extract_triple_v1.md";
  swapped.extract_nl_triples_prompt = "extract_v1.md";
  ScriptedModel alone{{ONE_FACT, R"({"triples":[]})"}};
  extract_facts(chunk, alone.fn(), &swapped);
  extract_nl_triples(chunk, alone.fn(), &swapped);
  // The text is not appended anywhere, and the other operation's placeholder stays in the prompt
  // as written.
  EXPECT_EQ(alone.prompts, (std::vector<std::string>{template_file("extract_triple_v1.md"),
                                                      template_file("extract_v1.md")}));

  // Each operation reads its own template field, so all four are pointed at the missing name.
  LocalRuntimeConfig missing;
  missing.extract_prompt = missing.extract_triple_prompt = missing.extract_triples_prompt =
      missing.extract_nl_triples_prompt = "no_such_template_v9.md";
  ScriptedModel unused{{ONE_FACT}};
  // A template that cannot be read is a setup error and reaches the caller, in contrast to a model
  // failure, which is logged and turned into an empty result.
  EXPECT_THROW(extract_facts("c", unused.fn(), &missing), std::filesystem::filesystem_error);
  EXPECT_THROW(extract_triple("c", unused.fn(), &missing), std::filesystem::filesystem_error);
  EXPECT_THROW(extract_triples("c", unused.fn(), &missing), std::filesystem::filesystem_error);
  EXPECT_THROW(extract_nl_triples("c", unused.fn(), &missing), std::filesystem::filesystem_error);
  // Each template is read before the model is asked, so the one scripted turn is still unused
  // after four failing operations.
  EXPECT_TRUE(unused.prompts.empty());
}

// Two calls on one model: the first gets a fenced reply in which one element lacks its relation,
// the second gets a raised error.
TEST(ExtractFacts, GeneralProseTriples) {
  testsupport::LogCapture log(EXTRACTOR_LOGGER);
  ScriptedModel model{{R"(```json
{"triples":[{"subject":" Maria Lopez ","relation":"role","object":"CFO"},
 {"subject":"Northwind","object":"Lisbon"},
 {"subject":"Northwind","relation":"located in","object":" Lisbon"}]}
```)",
                       std::nullopt}};
  EXPECT_EQ(extract_nl_triples("prose", model.fn()),
            (std::vector<Triple>{{"Maria Lopez", "role", "CFO"}, {"Northwind", "located in", "Lisbon"}}));
  EXPECT_TRUE(extract_nl_triples("prose", model.fn()).empty());
  // This is the whole log of both calls, so the skipped element in the first reply must not have
  // produced a warning.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning general-NL triple extraction LLM call failed: model down"});
  // Throws an int, which a handler for std::exception does not catch. The operation must still
  // contain it, and as there is no message to quote it logs "unknown error".
  const auto odd = [](const std::string&) -> std::string { throw 42; };
  EXPECT_TRUE(extract_nl_triples("prose", odd).empty());
  EXPECT_EQ(log.count("general-NL triple extraction LLM call failed: unknown error"), 1);
}

namespace {

// Replies a model might give: random bytes, pieces and cuts of JSON, huge
// and non-finite numbers, deep nesting, and replies of the right shape with
// members of every kind.
class ReplyGenerator {
 public:
  // One seed gives one sequence of replies, but standard libraries may map the engine's output to
  // ranges differently. To reproduce a failure, use the reply printed with it rather than the seed
  // alone.
  explicit ReplyGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    switch (pick(7)) {
      case 0: return bytes();
      case 1: return common::dumps(facts_reply());
      case 2: return cut(common::dumps(pick(2) ? facts_reply() : triples_reply()));
      case 3: return wrap(common::dumps(pick(2) ? triple_reply() : triples_reply()));
      case 4: return deep();
      case 5: return wrap(common::dumps(value(4)));
      default: return huge_number_reply();
    }
  }

 private:
  // Gives 0 to n - 1. `n` must be at least 1, since n - 1 would wrap around for zero; callers that
  // pass a size add 1 for this reason.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Up to 119 arbitrary bytes, often not valid UTF-8. The braces are inserted independently and
  // anywhere, so "}" may come before "{", which tests the search for an object inside noise.
  std::string bytes() {
    std::string out(pick(120), '\0');
    for (auto& c : out) c = static_cast<char>(pick(256));
    if (pick(2)) out.insert(pick(out.size() + 1), "{");
    if (pick(2)) out.insert(pick(out.size() + 1), "}");
    return out;
  }

  // Chosen to sit close to valid input: type names in right and wrong case, numbers as text, blank
  // texts, a placeholder, and characters outside ASCII.
  std::string text() {
    static const std::vector<std::string> words{"", " ", "port", " 8443 ", "mutable_fact", "Preference",
                                                "decision", "7", " 7 ", "7.5", "-3", "é\u2028ü", "{chunk}", "\t"};
    return words[pick(words.size())];
  }

  // At depth 0 only the six scalar cases can be picked, and lists and objects pass on depth - 1,
  // so the recursion ends. value(2) nests at most two containers.
  Json value(int depth) {
    switch (depth <= 0 ? pick(6) : pick(8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      // Whole numbers from -20 to 19, so both ends of the 1 to 10 importance range are crossed.
      // The next case covers the same span in steps of 0.01.
      case 2: return static_cast<std::int64_t>(pick(40)) - 20;
      case 3: return static_cast<double>(pick(4000)) / 100.0 - 20.0;
      // Parsed from text to get a double near the top of its range or a negative integer too large
      // for 64 bits.
      case 4: return common::parse_json(pick(2) ? "1e308" : "-98765432109876543210987654321");
      case 5: return text();
      case 6: {
        Json a = Json::array();
        for (std::size_t i = pick(4); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // Keys come from a short word list, so a repeated key overwrites the earlier value and the
        // object may have fewer members than were picked.
        for (std::size_t i = pick(4); i > 0; --i) o[text()] = value(depth - 1);
        return o;
      }
    }
  }

  // Mostly the member a well-behaved model writes, sometimes any value.
  Json member_or_value(Json good) { return pick(3) ? std::move(good) : value(2); }

  // Up to 15 elements, which can exceed the default cap of 12. About one element in six is an
  // arbitrary value, and one reply in eight has an arbitrary value in place of the list.
  Json facts_reply() {
    Json facts = Json::array();
    for (std::size_t i = pick(16); i > 0; --i) {
      if (!pick(6)) {
        facts.push_back(value(2));
        continue;
      }
      Json f = Json::object();
      // The suffix keeps the text from being blank while leaving blanks in front to trim, as in "
      // 8443 fact". One object in five has no text at all and must be dropped.
      if (pick(5)) f["text"] = member_or_value(text() + "fact");
      if (pick(2)) f["type"] = member_or_value(text());
      if (pick(2)) f["importance"] = value(1);
      if (pick(2)) f["entities"] = value(3);
      if (pick(2)) f["valid_from"] = value(1);
      facts.push_back(std::move(f));
    }
    return pick(8) ? Json{{"facts", facts}} : Json{{"facts", value(2)}};
  }

  Json triple_fields() {
    Json t = Json::object();
    for (const char* k : {"subject", "relation", "object"})
      if (pick(6)) t[k] = member_or_value(text());
    return t;
  }

  Json triple_reply() {
    Json t = triple_fields();
    t["is_triple"] = value(1);
    return t;
  }

  Json triples_reply() {
    Json list = Json::array();
    for (std::size_t i = pick(6); i > 0; --i) list.push_back(pick(5) ? triple_fields() : value(2));
    return Json{{"triples", list}};
  }

  // Keeps any prefix, from nothing to the whole text, so a reply can end inside a string, a number
  // or a multi-byte character.
  std::string cut(const std::string& s) { return s.substr(0, pick(s.size() + 1)); }

  // The third form repeats the reply, which gives two complete objects in one text, the shape the
  // reader refuses for objects.
  std::string wrap(const std::string& s) {
    switch (pick(4)) {
      case 0: return "```json\n" + s + "\n```";
      case 1: return "Here is the JSON you asked for: " + s + " (done)";
      case 2: return s + " " + s;
      default: return s;
    }
  }

  // The nesting goes both into an element's entities, whose members have to be written back as
  // text, and into "triples". Reading and writing must therefore both cope with the depth.
  std::string deep() {
    const std::size_t n = pick(2) ? 5000 : 990;
    std::string inner = std::string(n, '[') + std::string(n, ']');
    return R"({"facts":[{"text":"x","entities":[)" + inner + R"(]}],"triples":)" + inner + "}";
  }

  // Written as text because 1e400 fits no finite double. The same number stands in importance,
  // entities, is_triple and triples, so one reply reaches the number handling of each operation.
  std::string huge_number_reply() {
    static const std::vector<std::string> numbers{"1e400", "-1e400", "NaN", "Infinity",
                                                  "123456789012345678901234567890", "-0", "1e-400"};
    const auto& n = numbers[pick(numbers.size())];
    return R"({"facts":[{"text":"n","importance":)" + n + R"(,"entities":[)" + n + "]}],\"is_triple\":" + n +
           R"(,"subject":"s","relation":"r","object":"o","triples":[)" + n + "]}";
  }

  std::mt19937 rng_;
};

// A text passes when it is not empty and stripping leaves it unchanged.
bool trimmed_and_set(const std::string& s) { return !s.empty() && std::string(common::strip(s)) == s; }

}  // namespace

// No reply ever makes an operation fail, every candidate is one the ledger
// accepts, every triple member is trimmed and set, and nothing logged holds
// the caller's text or the reply.
TEST(ExtractFacts, NoReplyEverRaises) {
  ReplyGenerator gen(20261218);
  // One capture spans all rounds, so the marker counts at the end cover every warning logged.
  testsupport::LogCapture log(EXTRACTOR_LOGGER);
  const std::string chunk = "chunk-marker-5e1f";
  for (int i = 0; i < 1500; ++i) {
    // Every third reply, starting with the first, carries a marker after its content. It also puts
    // trailing text behind JSON that would otherwise be bare.
    const std::string reply = gen.next() + (i % 3 ? "" : " reply-marker-77c2");
    // Answers the same on each call, so an unreadable reply makes the facts operation go through
    // both attempts.
    const auto llm = [&](const std::string&) { return reply; };
    std::vector<CandidateFact> facts;
    ASSERT_NO_THROW(facts = extract_facts(chunk, llm)) << reply;
    for (const auto& f : facts) {
      EXPECT_TRUE(trimmed_and_set(f.text)) << reply;
      EXPECT_TRUE(engine::memory::ledger::is_one_of(engine::memory::ledger::FACT_TYPES, f.type));
      // Lets the ledger's own check judge the range, so the test follows the ledger instead of
      // repeating its limits.
      EXPECT_NO_THROW(engine::memory::ledger::Importance(f.importance).checked()) << reply;
    }
    std::vector<Triple> triples;
    std::optional<Triple> one;
    ASSERT_NO_THROW(one = extract_triple(chunk, llm)) << reply;
    if (one) triples.push_back(*one);
    // Called through pointers, which carry no default arguments, so the config has to be passed as
    // nullptr explicitly.
    for (auto* op : {&extract_triples, &extract_nl_triples}) {
      std::vector<Triple> more;
      ASSERT_NO_THROW(more = (*op)(chunk, llm, nullptr)) << reply;
      triples.insert(triples.end(), more.begin(), more.end());
    }
    ASSERT_NO_THROW(_coerce_json(reply)) << reply;
    for (const auto& t : triples)
      for (const auto* m : {&t.subject, &t.relation, &t.object}) EXPECT_TRUE(trimmed_and_set(*m)) << reply;
  }
  // Shows that warnings about unreadable replies were really logged; without this, the two zero
  // counts below could hold simply because the log was empty.
  EXPECT_GT(log.count("extractor returned unparseable JSON"), 0);
  EXPECT_EQ(log.count("chunk-marker-5e1f"), 0);
  EXPECT_EQ(log.count("reply-marker-77c2"), 0);
}
