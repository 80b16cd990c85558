// Policy bridges: the local work around one decision.
//   BM_RetrievalFeatures: rank_routables over 128 candidates with
//     768-value embeddings against a client that answers at once (feature
//     records, opaque ids, mapping back); aim <= 300 us.
//   BM_Grounding128: the grounding measures of 128 candidates of 2 KB
//     against a 300-character justification each; aim <= 2 ms.
//   BM_Grounding70k: one 70,000 x 70,000-character pair; aim <= 50 ms.
//   BM_Contradiction128: augment_pack over 128 claims giving 4,096 pairs
//     against an instant client; aim <= 3 ms.
//   BM_Consolidation256: plan_consolidation of 256 candidates (32,640
//     cosines over 768 values), the canonical body of the request (about
//     2.8 MB) and its SHA-256; aim <= 50 ms and <= 10 MB extra memory.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "common/hashing.hpp"
#include "engine/memory/policy/bridges/private_consolidation_policy.hpp"
#include "engine/memory/policy/bridges/private_contradiction_policy.hpp"
#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"
#include "engine/memory/base/decisions/wire.hpp"
#include "engine/memory/policy/bridges/private_verification_policy.hpp"

namespace {

using namespace engine::memory::bridges;
using engine::memory::store::Routable;

// Answers every request with an empty ranking, without any I/O.
class InstantClient final : public DecisionClient {
 public:
  // The input is ignored and never serialised, so the timing covers the caller building it but not
  // the canonical body, which BodyClient below does include.
  PrivateEngineDecision decide(std::string_view operation, const Json&) override {
    PrivateEngineDecision decision;
    decision.operation = std::string(operation);
    decision.result = Json::object();
    decision.result["ordered_candidate_ids"] = Json::array();
    return decision;
  }
};

// Builds text of exactly `chars` characters: words are appended until the length is reached, then
// the tail is cut, possibly inside a word. For 5 characters a first word "config" becomes "confi";
// 0 gives an empty string. The generator is the caller's, so successive calls differ while a fixed
// seed repeats the same sequence of texts.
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
  // Ids run from 1 to 128, and every third item from the first is an assertion: 43 assertions and
  // 85 facts.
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
    // The same two names appear in the query text below, so the symbols of every item have
    // something to match.
    r.referenced_symbols = std::vector<std::string>{"parse_config", "ConfigLoader"};
  }
  std::vector<double> query(768);
  for (double& v : query) v = normal(rng);
  // Both keys exist among the items: id 2 is index 1 and id 5 is index 4, neither divisible by 3,
  // so both are facts. An id such as 4 (index 3) would be an assertion and match no fact.
  const CandidateKeySet lexical{{"fact", 2}, {"fact", 5}};
  InstantClient client;
  // A fixed clock, a little over 30 days after `last_accessed`, so that anything computed from age
  // does not vary with the day of the run.
  const auto now = *common::parse_iso8601("2024-06-01T00:00:00Z");
  for (auto _ : state) {
    // The options point at `lexical` and `client`, which therefore live outside the loop.
    auto ranked = rank_routables(items, query, "why does parse_config() ignore ConfigLoader?",
                                 {.lexical_keys = &lexical, .now = now, .decision = {std::nullopt, &client}});
    benchmark::DoNotOptimize(ranked);
  }
}
BENCHMARK(BM_RetrievalFeatures)->Unit(benchmark::kMicrosecond);

// The texts are made before timing starts. Adding up the first measure of each of the 128 pairs
// gives one value that depends on all of them, so no call can be dropped as unused.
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
  // The same string is passed on both sides, so the two match over their full length.
  for (auto _ : state) benchmark::DoNotOptimize(_grounding_features(text, text));
}
BENCHMARK(BM_Grounding70k)->Unit(benchmark::kMillisecond);

// Answers with a fixed result after writing the canonical body and its
// digest, as the real client does before sending.
class BodyClient final : public DecisionClient {
 public:
  explicit BodyClient(Json result) : result_(std::move(result)) {}
  PrivateEngineDecision decide(std::string_view operation, const Json& input) override {
    const std::string body = engine::memory::decisions::canonical_json(input);
    // Overwritten by every call, so it holds the size of the latest request, not a sum; it stays 0
    // if no decision was asked for.
    body_bytes = body.size();
    // The digest is not used further; without this the hashing could be optimised away and vanish
    // from the time.
    benchmark::DoNotOptimize(common::sha256_hex(body));
    PrivateEngineDecision decision;
    decision.operation = std::string(operation);
    // Copied, not moved, because the same client answers every iteration.
    decision.result = result_;
    return decision;
  }
  std::size_t body_bytes = 0;

 private:
  Json result_;
};

// The process's high-water mark, in kilobytes on Linux. It never falls, so a difference of two
// readings shows only growth beyond the earlier peak.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_Contradiction128(benchmark::State& state) {
  std::mt19937 rng(11);
  std::string text;
  // Even lines are user denials and odd lines assistant claims, 64 of each, so pairing them across
  // gives 64 x 64 = 4,096. The random words vary the rest of each sentence, and the newline keeps
  // one speaker per line.
  for (int i = 0; i < 128; ++i)
    text += (i % 2 == 0 ? "user: I never changed the " : "assistant: you changed the ") + words(rng, 120) + ".\n";
  // All 128 lines sit in a single chunk of one session.
  const std::vector<engine::memory::store::SessionChunk> chunks{{1, "s", text, 0.5}};
  BodyClient client(Json::parse(R"({"selected_pair_ids":[],"detected_pair_ids":[],"reason_code":"ambiguous",
                                    "policy_version":"quillmere-contradiction/1"})"));
  AugmentOptions options;
  options.decision = {std::string("scrivan"), &client};
  for (auto _ : state) benchmark::DoNotOptimize(augment_pack("did I change the parser config?", chunks, "PACK", options));
}
BENCHMARK(BM_Contradiction128)->Unit(benchmark::kMillisecond);

// Every pair of the 256 candidates is one cosine: 256 x 255 / 2 = 32,640. The canned reply allows
// the run but names no clusters, so little is left to do after the decision.
void BM_Consolidation256(benchmark::State& state) {
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  std::vector<Routable> items(256);
  for (auto& r : items) {
    r.embedding.resize(768);
    for (double& v : r.embedding) v = normal(rng);
    r.importance = 5;
    r.uses = 2;
    r.last_accessed = "2024-05-01T10:00:00Z";
  }
  // These pointers refer into `items`, which must not grow or be reordered from here on.
  std::vector<const Routable*> candidates;
  for (const auto& r : items) candidates.push_back(&r);
  BodyClient client(Json::parse(R"({"allowed":true,"require_gpu_idle":false,"max_llm_calls":1,"max_wall_seconds":1,
                                    "clusters":[],"skipped":[],"reason_code":"trigger_allowed",
                                    "policy_version":"quillmere-consolidation/1"})"));
  const auto now = *common::parse_iso8601("2024-06-01T00:00:00Z");
  // Read after the candidates exist, so that their embeddings (256 x 768 x 8 bytes, about 1.6 MB)
  // are not counted as growth of the planning itself.
  const long before = peak_rss_kb();
  for (auto _ : state)
    benchmark::DoNotOptimize(plan_consolidation(candidates, "manual", now, {std::nullopt, &client}));
  state.counters["body_bytes"] = static_cast<double>(client.body_bytes);
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
}
BENCHMARK(BM_Consolidation256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
