// The memory block's local work around its one plan decision.
//   BM_PackWithLineIds: `pack` of 12 candidates (facts, relations and
//     abstractions with 768-value embeddings) under a 2,000-character
//     locked-rules text, then line ids over the block; the plan is answered
//     in process by a client that hands back a prepared selection of all
//     12. Aim <= 100 us.
//   BM_PreparedPlanAnswer: that client's own share (copying the prepared
//     answer), to subtract.
//   BM_QueryDelta: `render_query_facts` over the same candidates.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/memory/policy/bridges/private_context_policy.hpp"
#include "engine/memory/recall/context/line_ids.hpp"
#include "engine/memory/recall/context/pack.hpp"

namespace {

using namespace engine::memory;
using bridges::Json;
using store::Proposed;

// Answers every plan request with the same prepared selection, without I/O.
class PreparedPlanClient final : public bridges::DecisionClient {
 public:
  // Builds the whole answer once, outside any timed loop, naming each candidate by the opaque id
  // made from its kind and id. Only those ids are kept, so the vector may be a temporary.
  explicit PreparedPlanClient(const std::vector<Proposed>& candidates) {
    result_ = Json::object();
    result_["complete"] = true;
    result_["policy_version"] = "quillmere-context/bench";
    result_["refused_required_ids"] = Json::array();
    Json ids = Json::array();
    for (const Proposed& p : candidates) {
      ids.push_back(bridges::_opaque_id(bridges::CONTEXT_ID_PREFIX, p.routable.kind, p.routable.id));
    }
    result_["selected_candidate_ids"] = std::move(ids);
  }
  // Ignores the request body and echoes the operation name. The result is copied, not moved,
  // because the same client answers on every iteration; that copy is the cost
  // BM_PreparedPlanAnswer measures.
  bridges::PrivateEngineDecision decide(std::string_view operation, const Json&) override {
    bridges::PrivateEngineDecision decision;
    decision.operation = std::string(operation);
    decision.result = result_;
    decision.watermark = "wm1_bench";
    return decision;
  }

 private:
  Json result_;
};

// Returns exactly `chars` characters: whole words are added until the length is reached, then the
// text is cut, so it may end inside a word or on a blank. How far `rng` advances depends on the
// words drawn.
std::string words(std::mt19937& rng, std::size_t chars) {
  static const std::vector<std::string> vocabulary{"config", "parser", "reads", "the",     "file",   "when",
                                                   "cache",  "expires", "token", "budget", "memory", "stale",
                                                   "runs",   "code",   "handler", "retry", "after",  "timeout"};
  std::string text;
  while (text.size() < chars) {
    if (!text.empty()) text += ' ';
    text += vocabulary[rng() % vocabulary.size()];
  }
  text.resize(chars);
  return text;
}

// The fixed seed gives every benchmark in a run the same candidates. All values come from one
// generator in sequence, so adding, removing or reordering a draw changes everything drawn after
// it.
std::vector<Proposed> twelve_candidates() {
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  // Needs one entry for each pass of the loop below, which indexes it by `i`.
  const char* kinds[] = {"fact", "assertion", "fact", "relation", "abstraction", "fact",
                         "assertion", "fact", "assertion", "abstraction", "relation", "assertion"};
  std::vector<Proposed> candidates;
  for (int i = 0; i < 12; ++i) {
    Proposed p;
    store::Routable& r = p.routable;
    r.kind = kinds[i];
    r.id = i + 1;
    r.text = words(rng, 160);
    r.status = "active";
    // The first number repeats every five candidates while the second is unique: i = 0, 5 and 10
    // give [0, 10], [0, 15] and [0, 20], so some candidates share one source but never both.
    r.provenance = "[" + std::to_string(i % 5) + ", " + std::to_string(i + 10) + "]";
    r.embedding.resize(768);
    for (double& v : r.embedding) v = normal(rng);
    if (r.kind == "assertion" || r.kind == "relation") {
      r.subject = words(rng, 20);
      r.relation = "uses";
      r.object = words(rng, 30);
    }
    if (r.kind == "abstraction") {
      r.confidence = "med";
      r.evidence_count = 5;
    }
    // Equal scores, so the score ranks no candidate above another.
    p.score = 0.5;
    candidates.push_back(std::move(p));
  }
  return candidates;
}

std::string rules_text() {
  std::mt19937 rng(11);
  std::string rules;
  while (rules.size() < 2000) rules += "- " + words(rng, 78) + "\n";
  rules.resize(2000);
  return rules;
}

void BM_PackWithLineIds(benchmark::State& state) {
  const std::vector<Proposed> candidates = twelve_candidates();
  const std::string rules = rules_text();
  // Built from the same candidates that are packed, so the ids in the answer refer to them.
  PreparedPlanClient client(candidates);
  LocalRuntimeConfig config;
  config.pack_line_ids = true;
  // The argument, 0 or 1, switches this setting, giving one result row for each.
  config.pack_dedup_assertion_sources = state.range(0) != 0;
  for (auto _ : state) {
    const context::PackResult result =
        context::pack(rules, candidates, {.config = &config, .project_id = "bench-project", .engine_client = &client});
    std::string block = context::apply_line_ids_if_enabled(result.block_text, &config);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_PackWithLineIds)->Arg(0)->Arg(1)->ArgName("dedup")->Unit(benchmark::kMicrosecond);

void BM_PreparedPlanAnswer(benchmark::State& state) {
  PreparedPlanClient client(twelve_candidates());
  // An empty object is enough, since `decide` never reads it.
  const Json input = Json::object();
  for (auto _ : state) {
    auto decision = client.decide("context.plan.v2", input);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_PreparedPlanAnswer)->Unit(benchmark::kMicrosecond);

void BM_QueryDelta(benchmark::State& state) {
  const std::vector<Proposed> candidates = twelve_candidates();
  PreparedPlanClient client(candidates);
  for (auto _ : state) {
    // No config or project id is passed here, unlike in the `pack` call, so those options keep
    // their defaults.
    std::string delta = context::render_query_facts(candidates, {.engine_client = &client});
    benchmark::DoNotOptimize(delta);
  }
}
BENCHMARK(BM_QueryDelta)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
