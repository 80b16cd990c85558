// One user turn to canonical state, without the model and without the
// decision round trip: extraction of a 131,072-byte turn with 256 quoted
// candidates over 32 declared keys (the model callable hands back a
// prepared reply), promotion of 256 evidence against 32 cue-template keys
// (the plan answered in process), and the prompt for 32 keys; also the
// quote search's hardest turn.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "engine/memory/answer/state_rung3/extraction.hpp"
#include "engine/memory/answer/state_rung3/promotion.hpp"

namespace {

namespace r3 = engine::memory::state_rung3;
namespace bridges = engine::memory::bridges;
using r3::Json;

constexpr int kKeys = 32;
constexpr int kCandidates = 256;

r3::DialogueStateScope scope() {
  r3::DialogueStateScope s;
  s.tenant_id = "t";
  s.project_id = "p";
  s.subject_principal_id = "u";
  s.namespace_ = "ops";
  s.source_ref = "turn-1";
  s.valid_from = "2024-05-10T08:00:00Z";
  for (int k = 0; k < kKeys; ++k) {
    r3::StateKeySpec key;
    key.entity = "project";
    key.predicate = "setting" + std::to_string(k);
    key.description = "Setting number " + std::to_string(k) + " of the project";
    key.aliases = {"option" + std::to_string(k)};
    key.promotion_parser = "cue-template-v1";
    key.promotion_version = "r1";
    key.promotion_templates = {"our setting" + std::to_string(k) + " is {value}"};
    s.allowed_keys.push_back(key);
  }
  return s;
}

std::string quote(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "our setting%d is v%03dz", i % kKeys, i);
  return text;
}

// 256 sentences, each with one quotable claim, padded with prose (some of
// it not ASCII) to exactly 131,072 bytes.
std::string turn() {
  std::string out;
  const std::string filler = "and then the caf\u00e9 discussion went on about nothing in particular ";
  for (int i = 0; i < kCandidates; ++i) {
    std::string sentence = "Note " + std::to_string(i) + ": " + quote(i) + ". ";
    while (sentence.size() + filler.size() < 512) sentence += filler;
    out += sentence;
  }
  while (out.size() < r3::MAX_RAW_DIALOGUE_BYTES) out += ' ';
  out.resize(r3::MAX_RAW_DIALOGUE_BYTES);
  return out;
}

std::string reply() {
  Json events = Json::array();
  for (int i = 0; i < kCandidates; ++i) {
    char value[16];
    std::snprintf(value, sizeof value, "v%03dz", i);
    events.push_back(Json{{"entity", "project"},
                          {"predicate", "setting" + std::to_string(i % kKeys)},
                          {"operation", "set"},
                          {"source_value", value},
                          {"source_quote", quote(i)},
                          {"confidence", 0.9}});
  }
  return common::dumps(Json{{"events", events}});
}

void BM_Extract128KiB256Candidates(benchmark::State& state) {
  const auto s = scope();
  const std::string raw = turn();
  const std::string answer = reply();
  for (auto _ : state) {
    const auto batch = r3::extract_rung3_surface_evidence(raw, s, "bench/1", [&](const std::string&) { return answer; });
    if (batch.evidence.size() != kCandidates) state.SkipWithError("a candidate was rejected");
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_Extract128KiB256Candidates)->Unit(benchmark::kMillisecond);

// The hardest turn for the quote search: 131,072 letters "a" and 256 quotes
// of "b" followed by up to 255 "a" (none occurs, each is searched through
// the whole turn).
void BM_ExtractRepetitiveTurn(benchmark::State& state) {
  const auto s = scope();
  const std::string raw(r3::MAX_RAW_DIALOGUE_BYTES, 'a');
  Json events = Json::array();
  for (int i = 0; i < kCandidates; ++i) {
    const std::string quote = "b" + std::string(static_cast<std::size_t>(i), 'a');
    events.push_back(Json{{"entity", "project"}, {"predicate", "setting0"}, {"operation", "set"},
                          {"source_value", "b"}, {"source_quote", quote}});
  }
  const std::string answer = common::dumps(Json{{"events", events}});
  for (auto _ : state) {
    const auto batch = r3::extract_rung3_surface_evidence(raw, s, "bench/1", [&](const std::string&) { return answer; });
    if (batch.rejected.size() != kCandidates) state.SkipWithError("a quote was found");
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_ExtractRepetitiveTurn)->Unit(benchmark::kMillisecond);

void BM_Promote256EvidenceOver32Keys(benchmark::State& state) {
  const auto s = scope();
  const std::string answer = reply();
  const auto batch = r3::extract_rung3_surface_evidence(turn(), s, "bench/1", [&](const std::string&) { return answer; });
  // Each evidence to the one key that attested it, decided in process.
  const r3::StatePromotionPlanner planner = [](std::span<const std::vector<std::int64_t>> attested,
                                               std::span<const std::vector<std::int64_t>>, std::int64_t, bool) {
    bridges::StatePromotionPolicy policy{true, {}, {}, "promotion_plan_ready", "bench", ""};
    for (std::size_t i = 0; i < attested.size(); ++i) {
      if (attested[i].size() == 1) policy.selections.emplace_back(i, attested[i][0]);
    }
    return policy;
  };
  for (auto _ : state) {
    const auto promoted = r3::promote_rung3_surface_evidence(batch, s, planner);
    if (promoted.promotions.size() != kCandidates) state.SkipWithError("an evidence was not promoted");
    benchmark::DoNotOptimize(promoted);
  }
}
BENCHMARK(BM_Promote256EvidenceOver32Keys)->Unit(benchmark::kMillisecond);

void BM_Prompt32Keys(benchmark::State& state) {
  const auto views = r3::_prompt_schema(r3::_producer_schema(scope()));
  const std::string raw = "Our setting3 is v001z now, and setting7 is v002z.";
  for (auto _ : state) benchmark::DoNotOptimize(r3::build_state_extraction_prompt(raw, "ops", views));
}
BENCHMARK(BM_Prompt32Keys)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
