// Per-call timing and statement counting shared by the plan executor's
// benchmarks: p50_ms and p99_ms of single calls, and the statements the last
// call ran as queries_per_plan.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace plan_bench {

/// Statements run on this thread by connections given to `count_statements`.
inline thread_local int statements = 0;

inline int count_statement(unsigned, void*, void*, void*) {
  ++statements;
  return 0;
}

/// Counts every statement `conn` runs into `statements` (until traced otherwise).
inline void count_statements(core::Connection& conn) {
  sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, count_statement, nullptr);
}

/// Times each call of `fn`; the statements of the last call as queries_per_plan.
template <class Fn>
void timed(benchmark::State& state, Fn fn) {
  std::vector<double> ms;
  int per_call = 0;
  for (auto _ : state) {
    statements = 0;
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fn());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    per_call = statements;
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](std::size_t pct) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, ms.size() * pct / 100)]; };
  state.counters["p50_ms"] = at(50);
  state.counters["p99_ms"] = at(99);
  state.counters["queries_per_plan"] = per_call;
}

}  // namespace plan_bench
