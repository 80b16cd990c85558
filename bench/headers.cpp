#include <benchmark/benchmark.h>

#include "common/net/http.hpp"

// Header lookups happen several times per proxied request.
static void BM_HeaderLookup(benchmark::State& state) {
  common::net::Headers h;
  for (int i = 0; i < 20; ++i) h.add("x-header-" + std::to_string(i), "value");
  h.add("Content-Type", "application/json");
  for (auto _ : state) benchmark::DoNotOptimize(h.get("content-type"));
}
BENCHMARK(BM_HeaderLookup);

BENCHMARK_MAIN();
