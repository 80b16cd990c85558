// Question slots: parse_local_plan on a 300-character question whose model
// function hands back a ready 2 KiB reply (a think block, then the slot
// object with a time phrase and a long unit note), so only the reading of
// the reply and the question's cue patterns are timed; and
// lower_private_plan of that draft under an accepted SUM decision with the
// money directive. Reported: time per call (aims: 50 us and 5 us).
#include <benchmark/benchmark.h>

#include <string>

#include "engine/memory/plans/answer_evidence/plan_draft.hpp"

namespace {

namespace evidence = engine::memory::answer_evidence;

std::string question() {
  std::string q = "How much money did I spend on concert tickets in March 2024, counting the ones I bought for my "
                  "sister and the ones I later resold, compared to what I paid for theatre tickets since I moved to "
                  "Berlin, when I started going out more often than I usually did";
  while (q.size() < 299) q += " really";
  return q.substr(0, 299) + "?";
}

std::string reply() {
  std::string think = "<think>The user asks about {spending}; the entity is concert tickets, the window is March "
                      "2024 and the operation is a sum of payments.";
  std::string r = R"({"candidate_operation":"SUM","entity":"buying the concert tickets","entity_b":null,)"
                  R"("anchor_entity":null,"event_type":" Payment ","time_phrase":"2024-03","k":"2","unit":" $ ",)"
                  R"("note":")";
  while (think.size() + r.size() < 2000) r += "the amounts are in dollars as written by the user; ";
  return think + " </think>\n" + r + R"("})";
}

void BM_ParseLocalPlan(benchmark::State& state) {
  const std::string q = question();
  const std::string text = reply();
  const engine::memory::llm::LLMFn model = [&text](const std::string&) { return text; };
  const std::optional<std::string> date = "2024-04-02";
  for (auto _ : state) benchmark::DoNotOptimize(evidence::parse_local_plan(q, model, date));
  state.counters["question_chars"] = static_cast<double>(q.size());
  state.counters["reply_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLocalPlan)->Unit(benchmark::kMicrosecond);

void BM_LowerPrivatePlan(benchmark::State& state) {
  const std::string text = reply();
  const auto parsed =
      evidence::parse_local_plan(question(), [&text](const std::string&) { return text; }, std::string("2024-04-02"));
  const evidence::Json decision = evidence::Json::parse(
      R"({"accepted":true,"operation":"SUM","include_planned":false,"distinct":true,"count_type":"not_applicable",
          "deficit_gate":false,"duration_diff":false,"force_money_unit":true,"reason_code":"accepted",
          "policy_version":"quillmere-plan-select/1"})");
  const std::optional<std::string> date = "2024-04-02";
  for (auto _ : state) benchmark::DoNotOptimize(evidence::lower_private_plan(*parsed.first, decision, date));
}
BENCHMARK(BM_LowerPrivatePlan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
