// A question's local plan draft and its lowering, driven through engine-probe
// with a scripted model: how a reply becomes slots, which cues the question
// itself sets, and how a signed plan decision closes (or refuses) the draft.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/memory/plans/answer_evidence/plan_draft.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace evidence = engine::memory::answer_evidence;
using testsupport::ProbeCase;

// Drives a question through slot parsing, plan lowering and the full compile step, with scripted
// replies in place of a model. Parsing cases go through run_drafts, which writes the replies to a
// script file, runs them all in one probe and hands back the prompts. Lowering cases skip the
// model: they build a draft and a decision as JSON and compare the closed plan, or null for a
// refusal. The last test joins these steps and checks that each stage passed. JSON literals are
// parsed through this helper, so the tables can state plans as text.
Json json(std::string_view text) { return common::parse_json(text); }

// One parse: the model answers `reply` (null: an empty reply) to the slot
// prompt of `question`.
struct DraftCase {
  std::string question;
  // Null or a string. Null and "" both mean that no time window can be resolved.
  Json question_date;
  Json reply;
  // Only the listed parts are compared, so a case can stay silent about the rest of the draft.
  // "op" is shorthand for the draft's features.candidate_operation, and "plan" is compared whole.
  Json expected;  // {"reason": ...} for a refused reply, else the draft's parts to compare
};

// Runs every case in one probe whose model script holds the replies in
// order; returns the prompts the model was given.
std::vector<std::string> run_drafts(const std::vector<DraftCase>& cases) {
  testsupport::TempDir dir;
  const auto script = dir.path() / "model.jsonl";
  const auto prompts = dir.path() / "prompts.jsonl";
  {
    // The inner block closes the stream, so the script is completely written before the probe
    // opens it.
    std::ofstream out(script);
    // Reply and call are matched by position alone: line n of the script answers question n.
    // Leaving out a line would shift the replies of all later cases.
    for (const auto& c : cases) out << common::dumps(Json{{"reply", c.reply}}) << '\n';
  }
  std::vector<Json> calls;
  for (const auto& c : cases)
    calls.push_back(Json{{"fn", "parse_local_plan"}, {"question", c.question}, {"question_date", c.question_date}});
  const auto results =
      testsupport::run_engine_probe(calls, {"--model", script.string(), "--prompts-out", prompts.string()});
  // This function returns a value, and GoogleTest's ASSERT macros work only in void functions. The
  // check therefore cannot stop the run, which is why the loop below is also bounded by
  // results.size().
  EXPECT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size() && i < results.size(); ++i) {
    const Json& expected = cases[i].expected;
    const Json& got = results[i];
    // Question, reply and result go into each message, because many cases share the question "q"
    // and could not be told apart by it.
    const std::string where = cases[i].question + " / " + common::dumps(cases[i].reply) + " gave " + common::dumps(got);
    // A refused reply must leave no draft at all, not a partly filled one beside the reason.
    if (expected.contains("reason")) {
      EXPECT_EQ(got["reason"], expected["reason"]) << where;
      EXPECT_TRUE(got["draft"].is_null()) << where;
      continue;
    }
    EXPECT_TRUE(got["draft"].is_object()) << where;
    EXPECT_EQ(got["reason"], "") << where;
    // The expectation above has already recorded the failure; this skips the member checks, which
    // need an object.
    if (!got["draft"].is_object()) continue;
    const Json& draft = got["draft"];
    // Features are compared flag by flag, so a case lists just the flags it is about. Other keys,
    // such as plan or before_pair, must match in full, which also catches a slot that should not
    // be there.
    for (const auto& [key, value] : expected.items()) {
      if (key == "op")
        EXPECT_EQ(draft["features"]["candidate_operation"], value) << where;
      else if (key == "features")
        for (const auto& [name, flag] : value.items()) EXPECT_EQ(draft["features"][name], flag) << name << ": " << where;
      else
        EXPECT_EQ(draft[key], value) << key << ": " << where;
    }
  }
  std::vector<std::string> seen;
  std::ifstream in(prompts);
  // The prompts are read back from the file the probe wrote, one JSON object per line.
  for (std::string line; std::getline(in, line);) seen.push_back(json(line)["prompt"].get<std::string>());
  return seen;
}

// The plan map of question "q" with `slots` after the two fixed keys.
Json plan_of(std::string_view entity, std::string_view slots = "{}") {
  // The question is fixed, so a case that compares its plan has to ask exactly "q". The two fixed
  // keys come first because ordered_json equality also depends on the order of members.
  Json plan{{"entity", entity}, {"question", "q"}};
  // The parsed slots need a name: items() only refers to its object, and a temporary inside the
  // loop header could be gone before the loop body runs. The same pattern returns in decision and
  // lowering.
  const Json extra = json(slots);
  for (const auto& [key, value] : extra.items()) plan[key] = value;
  return plan;
}

// A think block is dropped whatever its case, then the text from the first { to the last } is
// parsed, so two objects with words between them are invalid JSON. Up to two single-member
// wrappers are removed. That is why {"ops":{"SUM":{...}}} ends as UNKNOWN: both levels count as
// wrappers and the name SUM is lost with them. With "entity" beside "ops" the outer object is no
// wrapper, and SUM becomes the operation.
TEST(QuestionSlots, RepliesBecomeSlots) {
  const Json none;
  // With this date "last month" resolves to 2024-03-01 through 2024-03-31. "2024-02" ends on the
  // 29th, a leap year. Even a phrase that names its month gives no window when the date is null or
  // empty.
  const std::string date = "2024-04-02";
  // Makes the reply a JSON string, so the script carries the model's raw text, think tags and
  // broken JSON included, instead of a parsed object.
  const auto reply = [](std::string_view text) { return Json(std::string(text)); };
  // Numbers for k are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Strings must hold an
  // integer: " -1_000 " gives -1000, while "2.5" and "three" leave k out. Values too large for an
  // integer, such as 1e300, are left out as well. A slot that cannot be read never refuses the
  // reply; it is just missing from the plan, except entity, which becomes "".
  const std::vector<DraftCase> cases{
      // Where the object is.
      {"q", none, reply(R"(<think>maybe {"op":"AVG"} or }</think>{"candidate_operation":"SUM","entity":"coffee"})"),
       {{"op", "SUM"}, {"plan", plan_of("coffee")}}},
      {"q", none, reply("<THINK>\n{\"entity\":\"tea\"}\n</Think> {\"entity\":\"coffee\"}"), {{"plan", plan_of("coffee")}}},
      {"q", none, reply(R"({"entity":"a"} and then {"entity":"b"})"), {{"reason", "invalid JSON"}}},
      {"q", none, reply(R"([{"candidate_operation":"COUNT","entity":"books"}])"),
       {{"op", "COUNT"}, {"plan", plan_of("books")}, {"model_json", R"([{"candidate_operation":"COUNT","entity":"books"}])"}}},
      {"q", none, nullptr, {{"reason", "no JSON object"}}},
      {"q", none, reply("<think>{\"entity\":\"x\"}</think>no object here"), {{"reason", "no JSON object"}}},
      {"q", none, reply("} backwards {"), {{"reason", "no JSON object"}}},
      {"q", none, reply(R"({"candidate_operation":"SUM","entity":"tea","k":NaN,"unit":Infinity})"),
       {{"op", "SUM"}, {"plan", plan_of("tea")}}},
      {"q", none, reply(R"({"entity":"tea","entity":"coffee","candidate_operation":"SUM"})"), {{"plan", plan_of("coffee")}}},
      // Wrappers and operation members.
      {"q", none, reply(R"({"a":{"b":{"candidate_operation":"SUM","entity":"tea"}}})"), {{"op", "SUM"}, {"plan", plan_of("tea")}}},
      {"q", none, reply(R"({"a":{"b":{"c":{"candidate_operation":"SUM","entity":"tea"}}}})"),
       {{"op", "UNKNOWN"}, {"plan", plan_of("")}, {"features", {{"has_entity", false}}}}},
      {"q", none, reply(R"({"entity":"tea","ops":{"SUM":{"entity":"coffee"}}})"), {{"op", "SUM"}, {"plan", plan_of("coffee")}}},
      {"q", none, reply(R"({"entity":"tea","ops":{"AVG":7}})"), {{"op", "AVG"}, {"plan", plan_of("tea")}}},
      {"q", none, reply(R"({"entity":"y","operations":[{"candidate_operation":"COUNT","entity":"x"}]})"),
       {{"op", "COUNT"}, {"plan", plan_of("x")}}},
      {"q", none, reply(R"({"entity":"y","operations":[],"ops":[{"op":"WHEN"}]})"), {{"op", "WHEN"}, {"plan", plan_of("y")}}},
      {"q", none, reply(R"({"ops":{"SUM":{"entity":"coffee"}}})"), {{"op", "UNKNOWN"}, {"plan", plan_of("coffee")}}},
      // The operation name.
      {"q", none, reply(R"({"candidate_operation":["AVG","SUM"]})"), {{"op", "AVG"}}},
      {"q", none, reply(R"({"candidate_operation":" count "})"), {{"op", "UNKNOWN"}}},
      {"q", none, reply(R"({"candidate_operation":"count"})"), {{"op", "COUNT"}}},
      {"q", none, reply(R"({"candidate_operation":"recall"})"), {{"op", "RECALL"}}},
      {"q", none, reply(R"({"candidate_operation":[],"op":null,"operation":"delta_around"})"), {{"op", "DELTA_AROUND"}}},
      {"q", none, reply(R"({"candidate_operation":7})"), {{"op", "UNKNOWN"}}},
      {"q", none, reply(R"({"candidate_operation":"TALLY"})"), {{"op", "UNKNOWN"}}},
      // Count k.
      {"q", none, reply(R"({"k":"3"})"), {{"plan", plan_of("", R"({"k":3})")}}},
      {"q", none, reply(R"({"k":2.9})"), {{"plan", plan_of("", R"({"k":2})")}}},
      {"q", none, reply(R"({"k":-2.9})"), {{"plan", plan_of("", R"({"k":-2})")}}},
      {"q", none, reply(R"({"k":" -1_000 "})"), {{"plan", plan_of("", R"({"k":-1000})")}}},
      {"q", none, reply(R"({"k":true})"), {{"plan", plan_of("", R"({"k":1})")}}},
      {"q", none, reply(R"({"k":0})"), {{"plan", plan_of("", R"({"k":0})")}}},
      {"q", none, reply(R"({"k":"three"})"), {{"plan", plan_of("")}}},
      {"q", none, reply(R"({"k":"2.5"})"), {{"plan", plan_of("")}}},
      {"q", none, reply(R"({"k":1e300})"), {{"plan", plan_of("")}}},
      {"q", none, reply(R"({"k":-Infinity})"), {{"plan", plan_of("")}}},
      {"q", none, reply(R"({"k":123456789012345678901234567890})"), {{"plan", plan_of("")}}},
      {"q", none, reply(R"({"k":[3]})"), {{"plan", plan_of("")}}},
      // Texts, event types and members of the wrong type.
      {"q", none, reply(R"({"event_type":" Payment "})"), {{"plan", plan_of("", R"({"event_type":"payment"})")}}},
      {"q", none, reply(R"({"event_type":"bill"})"), {{"plan", plan_of("")}}},
      {"q", none,
       reply(R"({"entity":" going to the gym ","entity_b":"  visiting the museum ","anchor_entity":"buying a tv",
                 "unit":" km ","event_type":"Activity","time_phrase":{"from":"2024-03"}})"),
       {{"plan", plan_of("gym", R"({"entity_b":"museum","anchor_entity":"tv","unit":"km","event_type":"activity"})")},
        {"features", {{"has_entity", true}, {"has_entity_b", true}, {"has_anchor_entity", true}, {"has_unit", true}}}}},
      {"q", none, reply(R"({"entity":"   ","entity_b":" ","anchor_entity":5,"unit":12,"event_type":["payment"]})"),
       {{"plan", plan_of("")}, {"features", {{"has_entity", false}, {"has_entity_b", false}, {"has_unit", false}}}}},
      {"q", none, reply(R"({"entity":2.5})"), {{"plan", plan_of("2.5")}}},
      {"q", none, reply(R"({"entity":false,"entity_b":"go x"})"), {{"plan", plan_of("", R"({"entity_b":"go x"})")}}},
      // Time windows.
      {"q", date, reply(R"({"time_phrase":"2024-02"})"), {{"plan", plan_of("", R"({"t0":"2024-02-01","t1":"2024-02-29"})")}}},
      {"q", date, reply(R"({"time_phrase":" in 2023-11 "})"), {{"plan", plan_of("", R"({"t0":"2023-11-01","t1":"2023-11-30"})")}}},
      {"q", date, reply(R"({"time_phrase":"last month"})"), {{"plan", plan_of("", R"({"t0":"2024-03-01","t1":"2024-03-31"})")}}},
      {"q", date, reply(R"({"time_phrase":"2023-13"})"), {{"plan", plan_of("")}}},
      {"q", date, reply(R"({"time_phrase":"1999-05"})"), {{"plan", plan_of("")}}},
      {"q", none, reply(R"({"time_phrase":"2023-05"})"), {{"plan", plan_of("")}}},
      {"q", "", reply(R"({"time_phrase":"2023-05"})"), {{"plan", plan_of("")}}},
      // An impossible question date: the resolver's error is ignored and the month still reads.
      {"q", "2024-13-01", reply(R"({"time_phrase":"last month 2024-02"})"),
       {{"plan", plan_of("", R"({"t0":"2024-02-01","t1":"2024-02-29"})")}}},
  };
  const auto prompts = run_drafts(cases);
  // One prompt per case also shows that refused replies are not asked for a second time.
  EXPECT_EQ(prompts.size(), cases.size());
}

// The cues come from the question's own words, not from the model. "In total" sets
// count_total_cue, and the same question without it leaves the flag false while count_events_cue
// stays true.
TEST(QuestionSlots, QuestionCuesAndPrompt) {
  const Json none;
  // Every case gets this same reply, so differences between the drafts can only come from the
  // questions.
  const Json reply = R"({"candidate_operation":"COUNT","entity":"swimming"})";
  const std::vector<DraftCase> cases{
      {"How long had I been cycling before I started running marathons?", none, reply,
       {{"before_pair", {"cycling", "running marathons"}},
        {"features", {{"before_anchor_duration", true}, {"two_anchor_duration", false}, {"comparison_split", false}}}}},
      {"Is it faster to get there by taking the bus rather than the train?", none, reply,
       {{"comparison_pair", {"the bus", "train"}}, {"features", {{"comparison_split", true}}}}},
      {"Did I like tea versus coffee", none, reply, {{"comparison_pair", {"Did I like tea", "coffee"}}}},
      {"Was riding a bike by the river faster by using a Scooter VS. an e-bike?!", none, reply,
       {{"comparison_pair", {"a Scooter", "e-bike"}}}},
      {std::string(100, 'x') + " instead of " + std::string(90, 'y'), none, reply,
       {{"comparison_pair", {std::string(80, 'x'), std::string(80, 'y')}}}},
      {"How many days had passed since I moved to Berlin, when I got the job?", none, reply,
       {{"duration_anchor", "I moved to Berlin"}, {"features", {{"two_anchor_duration", true}, {"ago_cue", true}}}}},
      {"How many days ago did I go after going to the gym?", none, reply,
       {{"duration_anchor", "gym"}, {"features", {{"ago_cue", true}}}}},
      {"How many times did I go swimming in total?", none, reply,
       {{"op", "COUNT"},
        {"features", Json{{"candidate_operation", "COUNT"}, {"has_entity", true}, {"has_entity_b", false},
                          {"has_anchor_entity", false}, {"has_unit", false}, {"habitual_cue", false},
                          {"intention_cue", false}, {"distinct_cue", false}, {"count_state_cue", false},
                          {"count_total_cue", true}, {"count_events_cue", true}, {"ago_cue", false},
                          {"before_anchor_duration", false}, {"two_anchor_duration", false},
                          {"comparison_split", false}, {"money_cue", false}}},
        {"before_pair", nullptr}, {"duration_anchor", nullptr}, {"comparison_pair", nullptr}}},
      {"How many times did I go swimming?", none, reply,
       {{"features", {{"count_events_cue", true}, {"count_total_cue", false}}}}},
      {"How many books do I have left? How often, usually, do I still need to buy different ones and how much did I spend?",
       none, reply,
       {{"features", {{"count_state_cue", true}, {"habitual_cue", true}, {"intention_cue", true},
                      {"distinct_cue", true}, {"money_cue", true}}}}},
      {"  HOW MUCH MONEY?\n", none, reply, {{"features", {{"money_cue", true}}}}},
  };
  const auto prompts = run_drafts(cases);
  // This has to be an ASSERT: calling back() on an empty vector is undefined.
  ASSERT_EQ(prompts.size(), cases.size());
  const std::string_view tpl = evidence::LOCAL_SLOT_PROMPT;
  // Rebuilds the prompt from the template around its placeholder; 10 is the length of
  // "{question}". The question was sent with spaces before it and a newline after it, so a match
  // also proves that it is trimmed first.
  EXPECT_EQ(prompts.back(), std::string(tpl.substr(0, tpl.find("{question}"))) + "HOW MUCH MONEY?" +
                                std::string(tpl.substr(tpl.find("{question}") + 10)));
  // The check above takes its wording from the same constant as the engine and would follow any
  // edit. This literal pins the text itself, so a change to the prompt has to be made here too.
  EXPECT_EQ(prompts.back(),
            "/no_think Extract fields from this single user question. Do not answer it. Return one JSON object with "
            "candidate_operation, entity, entity_b, anchor_entity, event_type, time_phrase, k and unit. "
            "candidate_operation must be one of COUNT, SUM, AVG, DIFF, DURATION, WHEN, ORDINAL, DELTA_AROUND, "
            "EXISTS, ASOF, FREQ, BALANCE, ROLLUP, AGO, RECALL or NARRATIVE. Use null for unknown optional fields. "
            "Preserve entity and time wording from the question.\n\nQUESTION: HOW MUCH MONEY?\nJSON:");
}

// These calls reach the parsing helpers directly, so a failure here points to one helper and not
// to the whole slot parse.
TEST(QuestionSlots, EntityNormalFormAndObjectExtraction) {
  // A leading verb is removed only as a whole word and only if at least two characters remain: "go
  // xy" gives "xy", but "go x" and "goat cheese" stay as they are. Articles and fillers after the
  // verb go too, yet the last word is kept even if it is one: "went to to the" gives "the".
  const auto norm = [](std::string value, std::string expected) {
    return ProbeCase{{{"fn", "normalize_entity"}, {"value", value}}, expected};
  };
  // A null expected value means that no window was found. The date may carry a time: "2023-02"
  // asked at 2024-04-02T09:30:00Z still gives 2023-02-01 to 2023-02-28.
  const auto window = [](std::string phrase, Json date, Json expected) {
    return ProbeCase{{{"fn", "_resolve_window"}, {"phrase", phrase}, {"question_date", date}}, expected};
  };
  // The _extract_object rows show the object before slots are read from it. Unwrapping stops after
  // two levels, so a, then ops, are removed and the member SUM remains. When "ops" sits beside
  // another member, it stays in the object and its key is added as candidate_operation.
  testsupport::expect_probe_table({
      norm("going to the gym", "gym"),
      norm("  Buying a TV ", "TV"),
      norm("go x", "go x"),
      norm("go xy", "xy"),
      norm("read", "read"),
      norm("went to to the  ", "the"),
      norm("visiting my some the a an to museum", "museum"),
      norm("goat cheese", "goat cheese"),
      norm("\u3000having\u00a0dinner\u2003", "dinner"),
      window("2024-02", "2024-04-02", Json::array({"2024-02-01", "2024-02-29"})),
      window("2023-02", "2024-04-02T09:30:00Z", Json::array({"2023-02-01", "2023-02-28"})),
      window("2024-02", nullptr, nullptr),
      window("", "2024-04-02", nullptr),
      window("2023-00", "2024-04-02", nullptr),
      window("yesterday", "2024-04-02", Json::array({"2024-04-01", "2024-04-01"})),
      {{{"fn", "_extract_object"}, {"raw", R"(x {"a":{"b":{"c":1,"d":2}}} y)"}},
       {{"object", {{"c", 1}, {"d", 2}}}, {"reason", ""}}},
      {{{"fn", "_extract_object"}, {"raw", R"({"a":{"ops":{"SUM":{"entity":"coffee"}}}})"}},
       {{"object", {{"SUM", {{"entity", "coffee"}}}}}, {"reason", ""}}},
      {{{"fn", "_extract_object"}, {"raw", R"({"entity":"y","ops":{"SUM":1}})"}},
       {{"object", {{"entity", "y"}, {"ops", {{"SUM", 1}}}, {"candidate_operation", "SUM"}}}, {"reason", ""}}},
      {{{"fn", "_extract_object"}, {"raw", "<think>{"}}, {{"object", nullptr}, {"reason", "no JSON object"}}},
      {{{"fn", "_extract_object"}, {"raw", "{nope}"}}, {{"object", nullptr}, {"reason", "invalid JSON"}}},
  });
}

// The decision of the local engine's shape with `changes` applied.
Json decision(std::string_view changes) {
  // The base is an accepted COUNT with each directive switched off, so a row names only what it
  // changes and the effect in the plan can be traced to that change.
  Json d = json(R"({"accepted":true,"operation":"COUNT","include_planned":false,"distinct":false,
                    "count_type":"not_applicable","deficit_gate":false,"duration_diff":false,
                    "force_money_unit":false,"reason_code":"accepted","policy_version":"quillmere-plan-select/1"})");
  const Json changed = json(changes);
  // A null in the changes is stored as null, not removed. This is how the rows test
  // {"accepted":null} and {"operation":null}.
  for (const auto& [key, value] : changed.items()) d[key] = value;
  return d;
}

// The arguments are the draft's plan, the changed decision members, the expected plan (null for a
// refusal), the question date, and draft parts outside the plan such as comparison_pair.
ProbeCase lowering(std::string_view plan_slots, std::string_view changes, Json expected, Json date = nullptr,
                   std::string_view draft_parts = "{}") {
  // Features are left empty: lowering is expected to work from the plan, the pairs and the
  // decision.
  Json draft{{"plan", json(plan_slots)}, {"features", Json::object()}};
  const Json parts = json(draft_parts);
  // Draft parts are written last and would replace the plan or features if they used the same key.
  for (const auto& [key, value] : parts.items()) draft[key] = value;
  return {{{"fn", "lower_private_plan"}, {"draft", draft}, {"decision", decision(changes)}, {"question_date", date}},
          std::move(expected)};
}

// A draft is refused if the decision is not accepted, the operation is not a known name in
// capitals ("sum" fails here, although a model reply may say "count"), DIFF has no second entity,
// or DELTA_AROUND has no anchor entity.
TEST(PlanLowering, DirectivesCloseTheDraft) {
  const char* coffee = R"({"entity":"coffee","question":"q"})";
  // The empty entity lets the DIFF rows show both outcomes: refused on its own, closed when a
  // comparison pair supplies the two sides. With BALANCE the empty text is simply copied to
  // state_key.
  const char* no_b = R"({"entity":"","question":"q"})";
  // With duration_diff set, this pair replaces the draft's entity: coffee becomes cycling,
  // entity_b becomes running marathons, and duration_diff is set in the plan.
  const char* marathons = R"({"before_pair":["cycling","running marathons"]})";
  // The anchor fills a missing entity_b for DURATION and leaves an existing one, "tea", alone. It
  // does not help DIFF, which is still refused, and an empty anchor adds nothing.
  const char* berlin = R"({"duration_anchor":"I moved to Berlin"})";
  // The pair is used only where the plan lacks its own sides: car and plane stay, the empty entity
  // becomes "the bus".
  const char* bus = R"({"comparison_pair":["the bus","train"]})";
  // Only the day is taken from this, as qdate for AGO and as asof for ASOF. An asof already in the
  // plan wins, and an empty date adds no key.
  const char* at = "2024-05-17T09:30:00Z";
  // The money directive overwrites any unit with "$" and turns travel, or a missing event type,
  // into payment, but keeps purchase. A count type matters only for COUNT, where "total" also sets
  // stated_total. The attribute test looks for whole words in any case, so "where" matches and
  // "whenever" does not. It runs on the final entity: "the car that broke" arrives from the
  // comparison pair and is still marked.
  testsupport::expect_probe_table({
      // The four refusals.
      lowering(coffee, R"({"accepted":false,"count_type":"events"})", nullptr),
      lowering(coffee, R"({"accepted":null})", nullptr),
      lowering(coffee, R"({"operation":"UNKNOWN"})", nullptr),
      lowering(coffee, R"({"operation":"sum"})", nullptr),
      lowering(coffee, R"({"operation":null})", nullptr),
      lowering(no_b, R"({"operation":"DIFF"})", nullptr),
      lowering(coffee, R"({"operation":"DIFF","duration_diff":true})", nullptr, nullptr, berlin),
      lowering(coffee, R"({"operation":"DELTA_AROUND"})", nullptr),
      lowering(R"({"entity":"coffee","anchor_entity":""})", R"({"operation":"DELTA_AROUND"})", nullptr),
      // Plans.
      lowering(coffee, R"({"operation":"RECALL"})", json(R"({"entity":"coffee","question":"q","op":"RECALL"})")),
      lowering(R"({"entity":"coffee","anchor_entity":"the move"})", R"({"operation":"DELTA_AROUND"})",
               json(R"({"entity":"coffee","anchor_entity":"the move","op":"DELTA_AROUND"})")),
      lowering(coffee, R"({"operation":"SUM","duration_diff":true})",
               json(R"({"entity":"cycling","question":"q","op":"SUM","entity_b":"running marathons","duration_diff":true})"),
               nullptr, marathons),
      lowering(coffee, R"({"operation":"DURATION","duration_diff":true})",
               json(R"({"entity":"coffee","question":"q","op":"DURATION","entity_b":"I moved to Berlin"})"), nullptr,
               berlin),
      lowering(R"({"entity":"coffee","entity_b":"tea"})", R"({"operation":"DURATION"})",
               json(R"({"entity":"coffee","entity_b":"tea","op":"DURATION"})"), nullptr, berlin),
      lowering(coffee, R"({"operation":"DURATION"})", json(R"({"entity":"coffee","question":"q","op":"DURATION"})"),
               nullptr, R"({"duration_anchor":""})"),
      lowering(no_b, R"({"operation":"DIFF"})",
               json(R"({"entity":"the bus","question":"q","op":"DIFF","entity_b":"train"})"), nullptr, bus),
      lowering(R"({"entity":"car","entity_b":"plane"})", R"({"operation":"DIFF"})",
               json(R"({"entity":"car","entity_b":"plane","op":"DIFF"})"), nullptr, bus),
      lowering(coffee, R"({"operation":"AGO"})", json(R"({"entity":"coffee","question":"q","op":"AGO","qdate":"2024-05-17"})"),
               at),
      lowering(coffee, R"({"operation":"AGO"})", json(R"({"entity":"coffee","question":"q","op":"AGO"})"), ""),
      lowering(coffee, R"({"operation":"ASOF"})", json(R"({"entity":"coffee","question":"q","op":"ASOF","asof":"2024-05-17"})"),
               at),
      lowering(R"({"entity":"coffee","asof":"2020-01-01"})", R"({"operation":"ASOF"})",
               json(R"({"entity":"coffee","asof":"2020-01-01","op":"ASOF"})"), at),
      lowering(no_b, R"({"operation":"BALANCE"})", json(R"({"entity":"","question":"q","op":"BALANCE","state_key":""})")),
      lowering(coffee, R"({"operation":"ROLLUP"})",
               json(R"({"entity":"coffee","question":"q","op":"ROLLUP","state_key":"coffee"})")),
      // The money directive.
      lowering(R"({"entity":"tv","event_type":"purchase","unit":"euros"})", R"({"operation":"SUM","force_money_unit":true})",
               json(R"({"entity":"tv","event_type":"purchase","unit":"$","op":"SUM"})")),
      lowering(R"({"entity":"trip","event_type":"travel"})", R"({"operation":"SUM","force_money_unit":true})",
               json(R"({"entity":"trip","event_type":"payment","op":"SUM","unit":"$"})")),
      lowering(coffee, R"({"operation":"AVG","force_money_unit":1})",
               json(R"({"entity":"coffee","question":"q","op":"AVG","unit":"$","event_type":"payment"})")),
      // Count types and the other directives.
      lowering(coffee, R"({"count_type":"total"})",
               json(R"({"entity":"coffee","question":"q","op":"COUNT","count_type":"total","stated_total":true})")),
      lowering(coffee, R"({"count_type":"events"})",
               json(R"({"entity":"coffee","question":"q","op":"COUNT","count_type":"events"})")),
      lowering(coffee, R"({"count_type":"not_applicable"})", json(R"({"entity":"coffee","question":"q","op":"COUNT"})")),
      lowering(coffee, R"({"count_type":null})", json(R"({"entity":"coffee","question":"q","op":"COUNT"})")),
      lowering(coffee, R"({"operation":"SUM","count_type":"state"})", json(R"({"entity":"coffee","question":"q","op":"SUM"})")),
      lowering(coffee, R"({"operation":"FREQ","include_planned":true,"distinct":true,"deficit_gate":true})",
               json(R"({"entity":"coffee","question":"q","op":"FREQ","include_planned":true,"distinct":true,"deficit_gate":true})")),
      // Attribute anchors, on the final entity.
      lowering(R"({"entity":"the restaurant where we met"})", R"({"operation":"WHEN"})",
               json(R"({"entity":"the restaurant where we met","op":"WHEN","attribute_anchor":true})")),
      lowering(R"({"entity":"whenever we met"})", R"({"operation":"WHEN"})",
               json(R"({"entity":"whenever we met","op":"WHEN"})")),
      lowering(R"({"entity":"Dinner With Sam"})", R"({"operation":"EXISTS"})",
               json(R"({"entity":"Dinner With Sam","op":"EXISTS","attribute_anchor":true})")),
      lowering(no_b, R"({"operation":"DIFF"})",
               json(R"({"entity":"the car that broke","question":"q","op":"DIFF","entity_b":"bike","attribute_anchor":true})"),
               nullptr, R"({"comparison_pair":["the car that broke","bike"]})"),
  });
}

// Calls the lowering function directly, because only then can the caller's draft be examined after
// the call.
TEST(PlanLowering, LeavesTheDraftAsItWas) {
  evidence::LocalPlanDraft draft;
  // The empty entity and the travel type are both values that lowering has to change, so writing
  // to the draft by mistake would show.
  draft.plan = json(R"({"entity":"","question":"q","event_type":"travel"})");
  draft.comparison_pair = std::pair{std::string("the bus"), std::string("train")};
  // A full copy, taken before the call, to compare against afterwards.
  const Json before = draft.plan;
  const auto plan =
      evidence::lower_private_plan(draft, decision(R"({"operation":"DIFF","force_money_unit":true,"distinct":true})"));
  // The plan is dereferenced next, so a refusal has to end the test here.
  ASSERT_TRUE(plan);
  // Comparing text also fixes the order of keys. Entity and event_type are rewritten where they
  // stood, while op, entity_b, unit and distinct are appended in that order.
  EXPECT_EQ(common::dumps(*plan),
            R"({"entity":"the bus","question":"q","event_type":"payment","op":"DIFF","entity_b":"train","unit":"$","distinct":true})");
  EXPECT_EQ(draft.plan, before);
  // A decision that is not an object is refused like one that was not accepted.
  EXPECT_FALSE(evidence::lower_private_plan(draft, Json::array()));
}

// Runs the whole path from question to plan, where the tests above take its steps one at a time.
TEST(QuestionSlots, CompilesThroughTheLocalEngine) {
  testsupport::UserHome home;
  // Has to be set before the probe call further down, so that the probe runs with it.
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  testsupport::TempDir dir;
  const auto script = dir.path() / "model.jsonl";
  // The stream is a temporary, destroyed at the end of this statement, so the file is closed
  // before the probe reads it. The expect text repeats the question, which must stay the same as
  // in the call below.
  std::ofstream(script)
      << common::dumps(Json{{"expect", "QUESTION: How much did I spend on concert tickets in March 2024?\nJSON:"},
                            {"reply", R"({"candidate_operation":"SUM","entity":"concert tickets","time_phrase":"2024-03"})"}})
      << '\n';
  const Json ir = testsupport::probe_call({{"fn", "compile_plan_ir"},
                                           {"question", "How much did I spend on concert tickets in March 2024?"},
                                           {"question_date", "2024-04-02"}},
                                          {"--model", script.string()});
  // If compiling returned something else, the dump explains it, and the test stops before it reads
  // stages.
  ASSERT_TRUE(ir.contains("stages")) << common::dumps(ir);
  std::vector<std::string> stages;
  // Joins name and status, so one comparison covers both.
  for (const auto& stage : ir["stages"]) stages.push_back(stage["name"].get<std::string>() + " " + stage["status"].get<std::string>());
  // Comparing the whole list fails on a missing, extra or reordered stage as well as on one that
  // did not pass.
  EXPECT_EQ(stages, (std::vector<std::string>{"local-slot-extraction passed", "private-operation-policy passed",
                                              "deterministic-lowering passed", "operation-contract passed"}))
      << common::dumps(ir);
  const Json& plan = ir["plan"];
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(plan["op"], "SUM");
  EXPECT_EQ(plan["entity"], "concert tickets");
  // The window comes from the reply's time_phrase "2024-03", resolved to the month's first and
  // last day.
  EXPECT_EQ(plan["t0"], "2024-03-01");
  EXPECT_EQ(plan["t1"], "2024-03-31");
  EXPECT_EQ(plan["unit"], "$");
  EXPECT_EQ(plan["event_type"], "payment");
  // The reply is kept as the exact text the model gave, not as JSON written out again.
  EXPECT_EQ(ir["raw_model_output"], R"({"candidate_operation":"SUM","entity":"concert tickets","time_phrase":"2024-03"})");
}

}  // namespace
