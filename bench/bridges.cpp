// Policy bridges: the local work around one decision.
//   BM_RetrievalFeatures: rank_routables over 128 candidates with
//     768-value embeddings against a client that answers at once (feature
//     records, opaque ids, mapping back); aim <= 300 us.
//   BM_Grounding128: the grounding measures of 128 candidates of 2 KB
//     against a 300-character justification each; aim <= 2 ms.
//   BM_Grounding70k: one 70,000 x 70,000-character pair; aim <= 50 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tessary_orvo/memory/bridges/private_retrieval_policy.hpp"
#include "tessary_orvo/memory/bridges/private_verification_policy.hpp"

namespace {

using namespace tessary_orvo::memory::bridges;
using tessary_orvo::memory::store::Routable;

// Answers every request with an empty ranking, without any I/O.
class InstantClient final : public DecisionClient {
 public:
  PrivateEngineDecision decide(std::string_view operation, const Json&) override {
    PrivateEngineDecision decision;
    decision.operation = std::string(operation);
    decision.result = Json::object();
    decision.result["ordered_candidate_ids"] = Json::array();
    return decision;
  }
};

std::string words(std::mt19937& rng, std::size_t chars) {
  static const std::vector<std::string> vocabulary{"config", "parser", "reads", "the", "file", "when", "cache",
                                                   "expires", "token", "budget", "memory", "stale", "runs",
                                                   "code", "handler", "retry", "after", "timeout"};
  std::string text;
  while (text.size() < chars) {
    if (!text.empty()) text += ' ';
    text += vocabulary[rng() % vocabulary.size()];
  }
  text.resize(chars);
  return text;
}

void BM_RetrievalFeatures(benchmark::State& state) {
  std::mt19937 rng(42);
  std::normal_distribution<double> normal;
  std::vector<Routable> items(128);
  for (std::size_t i = 0; i < items.size(); ++i) {
    Routable& r = items[i];
    r.kind = i % 3 == 0 ? "assertion" : "fact";
    r.id = static_cast<std::int64_t>(i + 1);
    r.text = words(rng, 400);
    r.embedding.resize(768);
    for (double& v : r.embedding) v = normal(rng);
    r.importance = 5;
    r.uses = 3;
    r.last_accessed = "2024-05-01T10:00:00Z";
    r.status = "active";
    r.provenance = "[1, 2]";
    r.referenced_symbols = std::vector<std::string>{"parse_config", "ConfigLoader"};
  }
  std::vector<double> query(768);
  for (double& v : query) v = normal(rng);
  const CandidateKeySet lexical{{"fact", 2}, {"fact", 5}};
  InstantClient client;
  const auto now = *common::parse_iso8601("2024-06-01T00:00:00Z");
  for (auto _ : state) {
    auto ranked = rank_routables(items, query, "why does parse_config() ignore ConfigLoader?",
                                 {.lexical_keys = &lexical, .now = now, .decision = {std::nullopt, &client}});
    benchmark::DoNotOptimize(ranked);
  }
}
BENCHMARK(BM_RetrievalFeatures)->Unit(benchmark::kMicrosecond);

void BM_Grounding128(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<std::string> texts, justifications;
  for (int i = 0; i < 128; ++i) {
    texts.push_back(words(rng, 2048));
    justifications.push_back(words(rng, 300));
  }
  for (auto _ : state) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) total += _grounding_features(justifications[i], texts[i]).first;
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Grounding128)->Unit(benchmark::kMicrosecond);

void BM_Grounding70k(benchmark::State& state) {
  std::mt19937 rng(9);
  const std::string text = words(rng, 70000);
  for (auto _ : state) benchmark::DoNotOptimize(_grounding_features(text, text));
}
BENCHMARK(BM_Grounding70k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
