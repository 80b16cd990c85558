// Relative dates: resolve_interval and resolve_write_anchor over 12 mixed
// spans (every family, absolute forms, a span that matches nothing), one
// call per iteration, and both over one 10 KB span of prose that holds no
// date phrase until its end. Reported: calls per second on one thread and
// the time per 10 KB call.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "engine/memory/base/readings/relative_dates.hpp"

namespace {

namespace rd = engine::memory::readings;

const std::array<std::string, 12> SPANS = {
    "three weeks ago",  "last 2 months",  "this June",      "last week",   "April",          "yesterday",
    "last Friday",      "2024-03-05",     "3/5/24",         "March 5th",   "a dozen days ago", "nothing to see here",
};
const std::string REFERENCE = "2024-05-22T10:00:00+02:00";

std::string long_span() {
  std::string text;
  while (text.size() < 10000) text += "we talked about the build, the cache and the deploy script for a while; ";
  return text + "that was two weeks ago";
}

void BM_ResolveInterval(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rd::resolve_interval(SPANS[i++ % SPANS.size()], REFERENCE));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveInterval);

void BM_ResolveWriteAnchor(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rd::resolve_write_anchor(SPANS[i++ % SPANS.size()], REFERENCE));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveWriteAnchor);

void BM_ResolveInterval10KB(benchmark::State& state) {
  const std::string span = long_span();
  for (auto _ : state) benchmark::DoNotOptimize(rd::resolve_interval(span, REFERENCE));
}
BENCHMARK(BM_ResolveInterval10KB)->Unit(benchmark::kMicrosecond);

void BM_ResolveWriteAnchor10KB(benchmark::State& state) {
  const std::string span = long_span();
  for (auto _ : state) benchmark::DoNotOptimize(rd::resolve_write_anchor(span, REFERENCE));
}
BENCHMARK(BM_ResolveWriteAnchor10KB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
