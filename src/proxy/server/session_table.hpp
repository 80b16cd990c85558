// The proxy's session table: one memory_client::SessionState per proxy session id, created
// on first use, dropped after six idle hours, at most SESSION_MAX kept after
// each clean-up; and the claim-and-finish protocol by which exactly one
// request at a time registers a session with the core.
//
// The table lives only in memory (a restart starts empty) and has no timer:
// clean-up runs inside get-or-create.
//
// Threading: the table and every record's fields are guarded by the
// application's `sessions_lock`, a plain (non-reentrant) mutex held only
// around the short sections here; nothing waits on the network while holding
// it. The registration call itself runs between claim and finish, unlocked.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/net/http.hpp"
#include "proxy/memory_client/session_state.hpp"

namespace proxy::server {
struct AppState;
}

namespace proxy::server {

/// The session table keeps at most this many sessions (not 1000).
inline constexpr std::size_t SESSION_MAX = 1024;
/// Idle seconds after which a session expires (6 hours).
inline constexpr double SESSION_TTL_S = 21600;

/// Session ids to records, iterated in the order the ids were first inserted
/// (that order breaks ties when sessions are dropped for the size cap). Not
/// thread-safe: the owner's `sessions_lock` guards it.
class SessionMap {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<memory_client::SessionState>>;

  /// The record of `id`, or null.
  std::shared_ptr<memory_client::SessionState> find(const std::string& id) const;
  /// Appends `record` under `id` unless `id` is present; returns the record
  /// that is in the table afterwards.
  std::shared_ptr<memory_client::SessionState> insert(const std::string& id, std::shared_ptr<memory_client::SessionState> record);
  /// Removes `id`; false when it was not there.
  bool erase(const std::string& id);
  void clear();
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(const std::string& id) const { return index_.count(id) != 0; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  /// A time at or before every record's last_turn_at, kept as long as each
  /// record enters through insert and each later change of its last_turn_at
  /// goes through note_turn_at (or _touch_session). +infinity when empty.
  double oldest_turn_at() const { return oldest_; }
  /// Lowers oldest_turn_at to `at` when `at` is earlier.
  void note_turn_at(double at);
  /// Sets oldest_turn_at to `at` exactly: the caller has just seen every
  /// record and `at` is the earliest last_turn_at among them.
  void reset_oldest_turn_at(double at) { oldest_ = at; }

 private:
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  double oldest_ = std::numeric_limits<double>::infinity();
};

/// True when the caller must now register the session: neither registered
/// nor being registered; the record is then marked registering. Takes `lock`.
bool _claim_session_register(memory_client::SessionState& session, std::mutex& lock);

/// Ends a claim: `registering` false; when `ok`, `registered` true and the
/// watcher id recorded (none included). A failed finish leaves the watcher id
/// as it was. Takes `lock`.
void _finish_session_register(memory_client::SessionState& session, std::mutex& lock, bool ok,
                              std::optional<std::string> watcher_id = std::nullopt);

/// One registration attempt with the core, made only by the request that
/// holds the claim.
using SessionRegistrar = std::function<common::net::Task<memory_client::SessionRegistration>()>;

/// The registration step of every handler: claim; when claimed, await
/// `attempt` and finish with its outcome. A registration that did not reach
/// the core or was not accepted (`ok` false) leaves the session unregistered,
/// so a later request claims again; an exception from `attempt` finishes
/// with `ok` false and propagates. Returns whether this call registered the
/// session.
common::net::Task<bool> register_session_once(memory_client::SessionState& session, std::mutex& lock, SessionRegistrar attempt);

}  // namespace proxy::server
