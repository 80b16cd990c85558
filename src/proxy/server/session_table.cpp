#include "proxy/server/session_table.hpp"

#include <algorithm>
#include <vector>


namespace proxy::server {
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
