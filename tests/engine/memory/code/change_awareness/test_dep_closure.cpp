/*
 * Checks stale_closure, which takes a graph from each scope to the scopes it depends on and
 * returns the changed scopes plus everything that reaches them through dependencies.
 */
#include <gtest/gtest.h>

#include "engine/memory/code/change_awareness/dep_closure.hpp"

namespace ca = engine::memory::change_awareness;
using Scopes = std::set<std::string>;

// Edges are followed backwards. With A depending on B and B on C, a change of C yields all three,
// while a change of A yields A alone.
TEST(StaleClosure, ReverseReachability) {
  const ca::DepGraph chain = {{"A", {"B"}}, {"B", {"C"}}};
  const struct {
    const char* name;
    ca::DepGraph graph;
    Scopes changed, expect;
  } cases[] = {
      {"no change", chain, {}, {}},
      {"empty graph", {}, {"x", "y"}, {"x", "y"}},
      {"unknown scope adds nothing else", chain, {"Z"}, {"Z"}},
      {"change of the leaf reaches every caller", chain, {"C"}, {"A", "B", "C"}},
      {"what a changed scope depends on is not affected", chain, {"A"}, {"A"}},
      {"cycle", {{"A", {"B"}}, {"B", {"A"}}}, {"A"}, {"A", "B"}},
      {"self-dependency", {{"A", {"A"}}}, {"A"}, {"A"}},
      {"dependency that is never a key", {{"main", {"parse"}}, {"cli", {"parse", "main"}}}, {"parse"},
       {"cli", "main", "parse"}},
      {"diamond and a bystander", {{"top", {"l", "r"}}, {"l", {"base"}}, {"r", {"base"}}, {"x", {"y"}}}, {"base"},
       {"base", "l", "r", "top"}},
  };
  for (const auto& c : cases) {
    // The copy shows that the call leaves the caller's graph unaltered.
    const ca::DepGraph before = c.graph;
    EXPECT_EQ(ca::stale_closure(c.graph, c.changed), c.expect) << c.name;
    EXPECT_EQ(c.graph, before) << c.name;
  }
}

// Each scope must be visited once for the walk to end, and the walk has to cope with a path 20,000
// scopes long.
TEST(StaleClosure, LongChainAndLargeCycleEnd) {
  ca::DepGraph g;
  for (int i = 1; i < 20000; ++i) g["f" + std::to_string(i)] = {"f" + std::to_string(i - 1)};
  g["f0"] = {"f19999"};  // closes a 20,000-scope cycle
  EXPECT_EQ(ca::stale_closure(g, {"f123"}).size(), 20000u);
}
