// Candidate extraction without the model's own time: extract_facts over one
// session chunk of about 2 KB with an in-process model that answers at once
// with a reply of 12 facts (about 2 KB, types, importance, entities), the
// template already cached. Reported: the time per chunk.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json_text.hpp"
#include "engine/memory/facts/fact_ingest/extractor.hpp"
#include "engine/memory/base/llm/prompts.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace engine::memory;

std::string twelve_facts() {
  Json facts = Json::array();
  for (int i = 0; i < 12; ++i) {
    facts.push_back(Json{{"text", "The service number " + std::to_string(i) + " listens on port " +
                                      std::to_string(8000 + i) + " behind the gateway."},
                         {"type", i % 3 ? "mutable_fact" : "decision"},
                         {"importance", 3 + i % 7},
                         {"entities", Json::array({"service " + std::to_string(i), "gateway"})},
                         {"valid_from", i % 2 ? "" : "2026-03-01"}});
  }
  return common::dumps(Json{{"facts", facts}});
}

void BM_ExtractFactsTwelve(benchmark::State& state) {
  std::string chunk;
  while (chunk.size() < 2000) chunk += "user: we moved the API to port 8443 and kept the old one for a week.\n";
  const std::string reply = twelve_facts();
  const llm::LLMFn model = [&reply](const std::string&) { return reply; };
  llm::load_prompt(LocalRuntimeConfig{}.extract_prompt);  // cached before timing
  for (auto _ : state) {
    auto facts = fact_ingest::extract_facts(chunk, model);
    if (facts.size() != 12) state.SkipWithError("expected 12 candidates");
    benchmark::DoNotOptimize(facts);
  }
}
BENCHMARK(BM_ExtractFactsTwelve)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
