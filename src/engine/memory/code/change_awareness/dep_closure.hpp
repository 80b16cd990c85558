// The scopes a change reaches through the dependency graph: the changed
// scopes themselves and every scope that depends on one of them, directly or
// through any chain of calls and imports. Dirty marking uses it to widen the
// symbols of a file change to their callers.
//
// Pure function of its arguments, no state; any thread may call it.
#pragma once

#include <map>
#include <set>
#include <string>

namespace engine::memory::change_awareness {

/// Scope name -> the scope names it depends on. Need not be closed: a
/// dependency need not be a key, and a key may have no dependencies.
using DepGraph = std::map<std::string, std::set<std::string>>;

/// Reverse reachability: `changed_scopes` plus every scope from which one of
/// them can be reached along dependency edges. Every changed scope is in the
/// result, mentioned by the graph or not; what a changed scope depends on is
/// not. Cycles end. Linear in the graph's size (the reverse index is built
/// on each call).
std::set<std::string> stale_closure(const DepGraph& dep_graph, const std::set<std::string>& changed_scopes);

}  // namespace engine::memory::change_awareness
