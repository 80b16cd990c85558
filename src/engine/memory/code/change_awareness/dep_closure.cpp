/*
 * Inverts the dependency map into a dependents index, then walks it from the changed scopes until
 * no unvisited scope is left. The index and the walk hold string views into the two arguments;
 * only the result copies the names.
 */
#include "engine/memory/code/change_awareness/dep_closure.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace engine::memory::change_awareness {

std::set<std::string> stale_closure(const DepGraph& dep_graph, const std::set<std::string>& changed_scopes) {
  // dependency -> scopes that depend on it directly (views into the graph).
  std::unordered_map<std::string_view, std::vector<std::string_view>> dependents;
  for (const auto& [scope, deps] : dep_graph)
    for (const auto& dep : deps) dependents[dep].push_back(scope);

  // Each scope enters `seen` once, so cycles end.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> frontier(changed_scopes.begin(), changed_scopes.end());
  while (!frontier.empty()) {
    const std::string_view s = frontier.back();
    frontier.pop_back();
    // A scope can be queued twice before its first visit, for example when two changed scopes
    // share a caller, so the check on insertion is needed too.
    if (!seen.insert(s).second) continue;
    const auto it = dependents.find(s);
    if (it == dependents.end()) continue;
    for (const auto d : it->second)
      if (!seen.contains(d)) frontier.push_back(d);
  }
  return std::set<std::string>(seen.begin(), seen.end());
}

}  // namespace engine::memory::change_awareness
