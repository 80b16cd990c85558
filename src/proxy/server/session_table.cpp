#include "proxy/server/session_table.hpp"

#include <algorithm>
#include <vector>

#include "common/timefmt.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/app_state.hpp"

namespace proxy::server {
namespace {

double wall_clock_seconds() { return common::to_unix_seconds(common::system_clock().now()); }

}  // namespace

std::shared_ptr<memory_client::SessionState> SessionMap::find(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second->second;
}

std::shared_ptr<memory_client::SessionState> SessionMap::insert(const std::string& id, std::shared_ptr<memory_client::SessionState> record) {
  if (auto it = index_.find(id); it != index_.end()) return it->second->second;
  note_turn_at(record->last_turn_at);
  entries_.emplace_back(id, std::move(record));
  index_.emplace(id, std::prev(entries_.end()));
  return entries_.back().second;
}

bool SessionMap::erase(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  entries_.erase(it->second);
  index_.erase(it);
  return true;
}

void SessionMap::clear() {
  index_.clear();
  entries_.clear();
  oldest_ = std::numeric_limits<double>::infinity();
}

// std::min would keep a NaN bound for good; a NaN time is never idle, so it
// need not lower the bound.
void SessionMap::note_turn_at(double at) {
  if (at < oldest_) oldest_ = at;
}

void _evict_stale_sessions(server::AppState& state, std::optional<double> now) {
  const double at = now.value_or(wall_clock_seconds());
  auto& sessions = state.sessions;
  std::vector<std::string> stale;
  double oldest = std::numeric_limits<double>::infinity();
  for (const auto& [id, record] : sessions) {
    if (at - record->last_turn_at > server::SESSION_TTL_S)
      stale.push_back(id);
    else if (record->last_turn_at < oldest)
      oldest = record->last_turn_at;
  }
  for (const auto& id : stale) sessions.erase(id);
  // The cap below only removes records, so the bound stays true.
  sessions.reset_oldest_turn_at(oldest);
  if (sessions.size() <= server::SESSION_MAX) return;

  // Iteration follows insertion order, so a stable sort keeps the earlier
  // inserted first among equal times.
  std::vector<std::pair<double, std::string>> order;
  order.reserve(sessions.size());
  for (const auto& [id, record] : sessions) order.emplace_back(record->last_turn_at, id);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = sessions.size() - server::SESSION_MAX;
  for (std::size_t i = 0; i < excess; ++i) sessions.erase(order[i].second);
}

std::shared_ptr<memory_client::SessionState> _get_or_create_session(server::AppState& state, const std::string& session_id,
                                                     std::optional<double> now) {
  std::lock_guard lock(state.sessions_lock);
  const double at = now.value_or(wall_clock_seconds());
  // Nothing is idle past the limit while the oldest time is not, so the walk
  // would remove nothing; a table over the cap always walks.
  if (state.sessions.size() > server::SESSION_MAX || at - state.sessions.oldest_turn_at() > server::SESSION_TTL_S)
    _evict_stale_sessions(state, at);
  if (auto existing = state.sessions.find(session_id)) return existing;
  auto record = std::make_shared<memory_client::SessionState>();
  if (now) record->started_at = record->last_turn_at = *now;
  return state.sessions.insert(session_id, std::move(record));
}

void _touch_session(server::AppState& state, memory_client::SessionState& session, double at) {
  std::lock_guard lock(state.sessions_lock);
  session.last_turn_at = at;
  state.sessions.note_turn_at(at);
}

bool _claim_session_register(memory_client::SessionState& session, std::mutex& lock) {
  std::lock_guard guard(lock);
  if (session.registered || session.registering) return false;
  session.registering = true;
  return true;
}

void _finish_session_register(memory_client::SessionState& session, std::mutex& lock, bool ok,
                              std::optional<std::string> watcher_id) {
  std::lock_guard guard(lock);
  session.registering = false;
  if (!ok) return;
  session.registered = true;
  session.watcher_session_id = std::move(watcher_id);
}

namespace {

// Releases a claim whose attempt ended without an outcome: an exception, or
// the request's coroutine destroyed mid-wait. The session must never stay
// "registering" after its registering request has ended.
struct ClaimRelease {
  memory_client::SessionState& session;
  std::mutex& lock;
  bool armed = true;
  ~ClaimRelease() {
    if (armed) _finish_session_register(session, lock, false);
  }
};

}  // namespace

common::net::Task<bool> register_session_once(memory_client::SessionState& session, std::mutex& lock, SessionRegistrar attempt) {
  if (!_claim_session_register(session, lock)) co_return false;
  ClaimRelease release{session, lock};
  memory_client::SessionRegistration outcome = co_await attempt();
  release.armed = false;
  _finish_session_register(session, lock, outcome.ok, std::move(outcome.watcher_session_id));
  co_return outcome.ok;
}

}  // namespace proxy::server
