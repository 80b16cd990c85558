// A seeded fact ledger for event-graph tests and benchmarks: facts over
// sessions and projects, each with its user turn, its quote and a linked
// mention, written on the store's own schema.
#pragma once

#include <cstdint>
#include <string>

#include "core/sqlite_compat.hpp"

namespace testsupport {

struct LedgerSeed {
  int facts = 1000;
  int sessions = 100;
  int projects = 10;           // "p0", "p1", ...
  int entities = 20000;        // distinct entity words ("item17", ...)
  int days = 3650;             // t_valid spread over this many days from 2022-01-01
  bool mentions = true;        // one linked mention per fact
  std::uint32_t seed = 1;
};

/// Applies the fact-ledger schema (and with it the event graph's) and writes
/// the seeded rows in one transaction; returns the first fact id written.
std::int64_t seed_ledger(core::Connection& conn, const LedgerSeed& seed);

}  // namespace testsupport
