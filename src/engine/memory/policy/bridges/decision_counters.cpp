/*
 * Keeps a process-wide tally of decisions and fallbacks per operation behind one mutex. The
 * recording functions find or create the operation's entry and update it under the lock, and the
 * snapshot copies the entries under the same lock, so it shows no half-made update. A set of
 * (operation, kind) pairs, kept beside the counts, settles which fallbacks also log a warning.
 */
#include "engine/memory/policy/bridges/decision_counters.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/logging.hpp"
#include "common/pytext.hpp"

namespace engine::memory::bridges {

namespace {

struct OperationCounts {
  std::int64_t decided = 0;
  std::map<std::string, std::int64_t, std::less<>> fallbacks;
  std::string last_fallback;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, OperationCounts, std::less<>> operations;
  std::set<std::pair<std::string, std::string>> warned;
};

// Built on first use, which the language makes safe against simultaneous first calls.
Registry& registry() {
  static Registry r;
  return r;
}

// Call with the mutex held, and drop the reference before releasing it: a reset destroys the entry
// it points to. The lookup takes the view directly, so a string is built only for a new operation.
OperationCounts& counts_for(Registry& r, std::string_view operation) {
  auto it = r.operations.find(operation);
  if (it == r.operations.end()) it = r.operations.emplace(std::string(operation), OperationCounts{}).first;
  return it->second;
}

}  // namespace

void record_decided(std::string_view operation) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++counts_for(r, operation).decided;
}

void record_fallback(std::string_view operation, std::string_view kind, std::string_view message) {
  Registry& r = registry();
  bool first = false;
  const std::string text = std::string(kind) + ": " + std::string(common::cp_head(message, 200));
  {
    std::lock_guard lock(r.mutex);
    OperationCounts& counts = counts_for(r, operation);
    auto it = counts.fallbacks.find(kind);
    if (it == counts.fallbacks.end()) it = counts.fallbacks.emplace(std::string(kind), 0).first;
    ++it->second;
    counts.last_fallback = text;
    // The insertion reports true only for a new pair, so of several threads meeting the same first
    // fallback just one warns.
    first = r.warned.emplace(std::string(operation), std::string(kind)).second;
  }
  // Logged after the lock is released, so slow log output does not hold up counting elsewhere.
  if (first) {
    common::named_logger(std::string(BRIDGE_LOGGER))
        ->warn("no decision for {}: falling back ({})", operation, text);
  }
}

nlohmann::ordered_json operations_snapshot() {
  nlohmann::ordered_json operations = nlohmann::ordered_json::object();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [name, counts] : r.operations) {
    nlohmann::ordered_json fallbacks = nlohmann::ordered_json::object();
    for (const auto& [kind, n] : counts.fallbacks) fallbacks[kind] = n;
    operations[name] = {{"decided", counts.decided}, {"fallbacks", std::move(fallbacks)},
                        {"last_fallback", counts.last_fallback}};
  }
  return operations;
}

void reset_decision_counters() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.operations.clear();
  r.warned.clear();
}

}  // namespace engine::memory::bridges
