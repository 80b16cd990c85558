#include "proxy/memory_client/unknown_projects.hpp"

#include <mutex>

#include "common/pytext.hpp"

namespace proxy::memory_client {

namespace {

struct State {
  std::mutex lock;
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  std::int64_t total = 0;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

void note_unknown_project(std::string_view project_id) noexcept {
  try {
    State& s = state();
    const std::string id(project_id);
    std::lock_guard lock(s.lock);
    ++s.total;
    // An id that is not UTF-8 cannot be shown as JSON: it counts in the
    // total only.
    if (!common::valid_utf8(id)) return;
    if (auto it = s.counts.find(id); it != s.counts.end()) *it = it->get<std::int64_t>() + 1;
    else if (s.counts.size() < UNKNOWN_PROJECT_IDS_KEPT) s.counts[id] = 1;
  } catch (...) {
    // An allocation failure: the request goes on.
  }
}

nlohmann::ordered_json unknown_projects_snapshot() {
  State& s = state();
  std::lock_guard lock(s.lock);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["counts"] = s.counts;
  out["total"] = s.total;
  return out;
}

void reset_unknown_projects() noexcept {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.counts = nlohmann::ordered_json::object();
  s.total = 0;
}

}  // namespace proxy::memory_client
