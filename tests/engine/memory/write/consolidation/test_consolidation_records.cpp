// The run record, its manifest and report, and the synthesis of one
// cluster: texts against golden values of golden/gen_consolidation_golden.py.
#include <gtest/gtest.h>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "engine/memory/write/consolidation/run_record.hpp"
#include "engine/memory/write/consolidation/synthesis.hpp"
#include "engine/memory/write/consolidation/undo_report.hpp"

namespace {

using namespace engine::memory::consolidation;
using engine::memory::store::Routable;

// One record that reaches the awkward branches of both texts: non-ASCII strings, a repeated member
// id and skips with and without their optional values. The expected texts and the hash depend on
// each value here.
ConsolidationRun golden_run() {
  ConsolidationRun run;
  run.run_id = 3;
  run.project_id = "p\xc3\xa9";
  run.trigger = "manual";
  run.clusters = {{{4, 7, 7}, 11, 0.9123}};
  // The last two members are the optional silhouette and error. An absent one leaves its key out
  // of the manifest instead of writing null.
  run.skipped = {{{1, 2}, "low_cohesion", 0.1235, std::nullopt},
                 {{5}, "budget_exceeded", std::nullopt, std::nullopt},
                 {{6, 8}, "synthesis_failed", std::nullopt, "boom"}};
  run.abstractions_created = {11};
  run.facts_demoted = {4, 7, 7};
  run.review_queue_resolved = {2, 9};
  run.llm_calls = 2;
  run.wall_seconds = 4.217;
  // The literal is split because a hex escape takes as many hex digits as follow; joined up, the 1
  // would become part of the last byte's escape.
  run.policy_version = "v\xe2\x86\x92" "1";
  return run;
}

TEST(ConsolidationRecord, ManifestAndReportMatchTheGoldenTexts) {
  const ConsolidationRun run = golden_run();
  EXPECT_EQ(manifest_text(_manifest_of(run, "2025-03-01T12:34:56Z")),
            R"({"run_id": 3, "project_id": "p\u00e9", "trigger": "manual", "started_at": "2025-03-01T12:34:56Z", )"
            R"("clusters": [{"member_ids": [4, 7, 7], "abstraction_id": 11, "silhouette": 0.9123}], )"
            R"("skipped": [{"member_ids": [1, 2], "reason": "low_cohesion", "silhouette": 0.1235}, )"
            R"({"member_ids": [5], "reason": "budget_exceeded"}, )"
            R"({"member_ids": [6, 8], "reason": "synthesis_failed", "error": "boom"}], )"
            R"("abstractions_created": [11], "facts_demoted": [4, 7, 7], "review_queue_resolved": [2, 9], )"
            R"("llm_calls": 2, "wall_seconds": 4.217, "policy_version": "v\u21921", "decision_watermark": ""})");
  const std::string report = report_text(run);
  // The whole report is pinned by its hash and printed on a mismatch, since a hash alone would not
  // show what changed.
  EXPECT_EQ(common::sha256_hex(report), "4efecc99d70580ad6f1ddd1d20a2ae181cfd903ed2c28e1bb526b7ec7965dca8") << report;
  EXPECT_NE(report.find("- undo: `quillmere-scrivan consolidate --undo 3`\n"), std::string::npos);
}

TEST(ConsolidationRecord, EmptyRunManifestAndReport) {
  ConsolidationRun run;
  run.project_id = "p";
  run.trigger = "manual";
  run.run_id = 12;
  const Manifest m = _manifest_of(run, "2025-01-01T00:00:00Z");
  std::vector<std::string> keys;
  // Iteration follows insertion order, so this fixes the order of the keys as well as their names.
  for (const auto& item : m.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "project_id", "trigger", "started_at", "clusters", "skipped",
                                            "abstractions_created", "facts_demoted", "review_queue_resolved",
                                            "llm_calls", "wall_seconds", "policy_version", "decision_watermark"}));
  // Zero seconds keeps its decimal point, and empty strings are written out instead of being
  // dropped. The report shows the same empty watermark as "(none)".
  EXPECT_NE(manifest_text(m).find(R"("wall_seconds": 0.0, "policy_version": "", "decision_watermark": "")"),
            std::string::npos);
  EXPECT_EQ(report_text(run),
            "# Consolidation report \xe2\x80\x94 run 12\n\n- project: p\n- trigger: manual\n- policy: \n"
            "- decision watermark: (none)\n- llm calls: 0 / wall: 0.0s\n"
            "- undo: `quillmere-scrivan consolidate --undo 12`\n\n"
            "## Abstractions written (members demoted)\n- (none)\n\n## Skipped clusters\n- (none)\n\n"
            "## Review-queue conflicts resolved: (none)\n\n");
  const std::string now = _now_iso();
  // Ten characters of date, the T, eight of time and the Z: whole seconds without a fraction.
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
}

// Ids beyond the end of texts get a generated text, so callers that care only about ids can leave
// texts out.
std::vector<Routable> members(std::vector<std::int64_t> ids, std::vector<std::string> texts = {}) {
  std::vector<Routable> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Routable r;
    r.id = ids[i];
    r.kind = "fact";
    r.text = i < texts.size() ? texts[i] : "fact " + std::to_string(ids[i]);
    out.push_back(r);
  }
  return out;
}

// The pointers refer into items, which must outlive the result and must not grow meanwhile. That
// is why callers keep the members in a named variable.
std::vector<const Routable*> pointers(const std::vector<Routable>& items) {
  std::vector<const Routable*> out;
  for (const auto& item : items) out.push_back(&item);
  return out;
}

TEST(ConsolidationSynthesis, PromptIsTheTemplateWithNumberedFacts) {
  const auto items = members({1, 2}, {"Use tabs.", "Line length {cluster} 100"});
  std::string seen;
  // The reply has no abstraction, so the result is a fallback and is ignored; this call is made
  // for the prompt it captures.
  synthesize_abstraction(pointers(items), [&](const std::string& p) {
    seen = p;
    return std::string("{}");
  });
  EXPECT_EQ(seen.size(), 285u);
  EXPECT_EQ(common::sha256_hex(seen), "c265dc6ed65af9716ac5e1f24ef4f61e59ea85cd94198a27c80e542c45fc79ca");
  // The second fact holds a name in braces to show that inserted fact text is not expanded in its
  // turn.
  EXPECT_NE(seen.find("2. Line length {cluster} 100\n"), std::string::npos) << "fact braces stay as they are";
}

TEST(ConsolidationSynthesis, RepliesTable) {
  const std::string fallback = "Related standing pattern across facts [7, 8, 9].";
  using Ids = std::vector<std::int64_t>;
  struct Case {
    std::string reply;
    std::string text;
    Ids ids;
  };
  // Reply ids are positions counted from 1 into the members 7, 8 and 9. For [2,9,2] the 2 gives 8
  // twice and the 9 is out of range and dropped, so duplicates survive. 2.9 is cut to 2, true
  // counts as 1 and false as 0. A string is read character by character, so "31" gives 9 and then
  // 7, and an object is read by its keys.
  for (const Case& c : std::vector<Case>{
           {R"({"abstraction":"  short text  ","member_ids":[2,9,2]})", "short text", {8, 8}},
           {R"(  {"abstraction":"no ids"}  )", "no ids", {7, 8, 9}},
           {R"({"abstraction":"empty","member_ids":[]})", "empty", {7, 8, 9}},
           {R"({"abstraction":"s","member_ids":["2"]})", "s", {8}},
           {R"({"abstraction":"s","member_ids":[" 3 "]})", "s", {9}},
           {R"({"abstraction":"s","member_ids":[2.9]})", "s", {8}},
           {R"({"abstraction":"s","member_ids":[true, false]})", "s", {7}},
           {R"({"abstraction":"s","member_ids":[null]})", fallback, {7, 8, 9}},
           {R"({"abstraction":"s","member_ids":["x"]})", fallback, {7, 8, 9}},
           {R"({"abstraction":"s","member_ids":[NaN]})", fallback, {7, 8, 9}},
           {R"({"abstraction":"s","member_ids":[Infinity]})", fallback, {7, 8, 9}},
           {R"({"abstraction":"s","member_ids":[1, 99999999999999999999999]})", "s", {7}},
           {R"({"abstraction":"s","member_ids":["99999999999999999999999", 3]})", "s", {9}},
           {R"({"abstraction":"s","member_ids":"31"})", "s", {9, 7}},
           {R"({"abstraction":"s","member_ids":{"2":0,"1":0}})", "s", {8, 7}},
           {R"({"abstraction":"s","member_ids":5})", fallback, {7, 8, 9}},
           {R"({"abstraction":"   ","member_ids":[1]})", fallback, {7, 8, 9}},
           {R"({"abstraction":"a","abstraction":"b"})", "b", {7, 8, 9}},
           {R"({"abstraction":42})", "42", {7, 8, 9}},
           {R"({"abstraction":[1,"a",null,true]})", "[1, 'a', None, True]", {7, 8, 9}},
           {"```json\n{\"abstraction\":\"s\"}\n```", fallback, {7, 8, 9}},
           {R"([{"abstraction":"s"}])", fallback, {7, 8, 9}},
           {R"({"member_ids":[1]})", fallback, {7, 8, 9}},
           {"not json", fallback, {7, 8, 9}},
       }) {
    const auto items = members({7, 8, 9});
    // A missing or empty id list means all members. An id that cannot be converted, or a blank
    // abstraction, discards the whole reply for the fallback text; an id that is merely out of
    // range loses just itself.
    const auto [text, ids] = synthesize_abstraction(pointers(items), [&](const std::string&) { return c.reply; });
    EXPECT_EQ(text, c.text) << c.reply;
    EXPECT_EQ(ids, c.ids) << c.reply;
  }
  const auto items = members({12, 15, 19});
  EXPECT_EQ(read_synthesis_reply("nope", {12, 15, 19}).first, "Related standing pattern across facts [12, 15, 19].");
  // An unusable reply has a fallback, but an exception from the model passes through, which lets
  // the caller record the failure.
  EXPECT_THROW(synthesize_abstraction(pointers(items), [](const std::string&) -> std::string {
                 throw std::runtime_error("model down");
               }),
               std::runtime_error);
}

TEST(ConsolidationSynthesis, MeanVector) {
  auto items = members({1, 2});
  items[0].embedding = {1.0, 2.0};
  items[1].embedding = {3.0, 4.0};
  EXPECT_EQ(_mean_vector(pointers(items)), (std::vector<double>{2.0, 3.0}));
  auto shorter = members({1, 2});
  shorter[0].embedding = {1.0, 2.0, 3.0};
  shorter[1].embedding = {3.0};
  // The first member sets the length. A shorter one adds nothing where it has no value but still
  // counts in the divisor: (1 + 3) / 2, 2 / 2 and 3 / 2.
  EXPECT_EQ(_mean_vector(pointers(shorter)), (std::vector<double>{2.0, 1.0, 1.5}));
  auto longer = members({1, 2});
  longer[0].embedding = {1.0};
  longer[1].embedding = {1.0, 2.0};
  // Caught by hand because the message matters too, and EXPECT_THROW checks the type alone.
  try {
    _mean_vector(pointers(longer));
    FAIL() << "a longer member must fail";
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "list index out of range");
  }
  // With no members there is no first one to set the length, so this fails instead of returning an
  // empty vector.
  EXPECT_THROW(_mean_vector({}), IndexError);
}

}  // namespace
