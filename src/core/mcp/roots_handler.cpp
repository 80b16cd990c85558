/*
 * Tracks, per client, the connection times and the roots last announced, and registers the folders
 * that are new. Connect and disconnect only update a record, while a roots change compares the new
 * list with the stored one, replaces it and then awaits one registration per added file root.
 * Records are never erased, so that comparison also works across reconnects.
 */
#include "core/mcp/roots_handler.hpp"

#include <algorithm>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "common/errors.hpp"

namespace core::mcp {
namespace net = common::net;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger("quillmere.layer3.mcp_server");
  return log;
}

std::string uri_list(const std::vector<std::string>& uris) {
  std::string out = "[";
  for (std::size_t i = 0; i < uris.size(); ++i) out += (i ? ", " : "") + common::py_repr(uris[i]);
  return out + "]";
}

}  // namespace

bool ClientRootState::is_connected() const {
  if (!connected_at) return false;
  if (!disconnected_at) return true;
  // The comparison is strict, so a connect and a disconnect stamped with the same time count as
  // disconnected.
  return *connected_at > *disconnected_at;
}

McpRootsHandler::McpRootsHandler(RegisterFn register_project, EmitFn emit_event, const common::Clock& clock)
    : register_project_(std::move(register_project)), emit_event_(std::move(emit_event)), clock_(clock) {
  // A do-nothing function stands in for an empty callback, so the disconnect path can call it
  // without a check; calling an empty std::function would throw.
  if (!emit_event_) emit_event_ = [](const std::string&, const Json&) {};
}

// The returned reference stays valid when more clients are added: the vector holds unique
// pointers, so growing it moves the pointers and not the records.
ClientRootState& McpRootsHandler::connect(const std::string& client_id, common::UtcTime now) {
  for (auto& c : clients_) {
    if (c->client_id != client_id) continue;
    c->connected_at = now;
    c->last_seen_at = now;
    // Clearing the old disconnect makes the client count as connected whatever the clock reads
    // now.
    c->disconnected_at.reset();
    logger()->info("mcp_roots: client reconnected client_id={}", client_id);
    return *c;
  }
  auto state = std::make_unique<ClientRootState>();
  state->client_id = client_id;
  state->connected_at = now;
  state->last_seen_at = now;
  clients_.push_back(std::move(state));
  logger()->info("mcp_roots: client connected client_id={}", client_id);
  return *clients_.back();
}

void McpRootsHandler::handle_client_connect(const std::string& client_id) { connect(client_id, clock_.now()); }

void McpRootsHandler::handle_client_disconnect(const std::string& client_id) {
  const auto now = clock_.now();
  for (auto& c : clients_) {
    if (c->client_id != client_id) continue;
    // The record stays in place with its roots. A repeated disconnect overwrites the time and
    // emits the event again.
    c->disconnected_at = now;
    logger()->info("mcp_roots: client disconnected client_id={}", client_id);
    emit_event_("client_gone", Json{{"client_id", client_id}, {"ts", common::iso_utc_offset(now)}});
    return;
  }
  logger()->debug("mcp_roots: disconnect for unknown client client_id={}", client_id);
}

net::Task<void> McpRootsHandler::handle_roots_list_changed(const std::string& client_id, const Json& new_roots) {
  const auto now = clock_.now();
  // The const lookup is reused for writing; the cast is valid because the records themselves are
  // not const and this method is not either.
  ClientRootState* state = const_cast<ClientRootState*>(get_client_state(client_id));
  if (!state) state = &connect(client_id, now);
  state->last_seen_at = now;

  // The new list is built apart from the stored one, so a bad entry can throw without leaving half
  // a list behind. By then an unknown client has already been recorded and the last-seen time
  // updated.
  std::vector<std::pair<std::string, std::string>> fresh;
  for (const Json& entry : new_roots) {
    auto uri = entry.is_object() ? entry.find("uri") : entry.end();
    if (!entry.is_object() || uri == entry.end() || !uri->is_string()) throw common::KeyError("'uri'");
    // A missing or non-text name falls back to the URI.
    auto name_it = entry.find("name");
    std::string name = name_it != entry.end() && name_it->is_string() ? name_it->get<std::string>()
                                                                      : uri->get<std::string>();
    // A repeated URI keeps its first position but takes the latest name: a/"x", b/"y", a/"z" is
    // stored as a/"z", b/"y".
    auto same = std::find_if(fresh.begin(), fresh.end(), [&](const auto& r) { return r.first == *uri; });
    if (same != fresh.end()) same->second = std::move(name);
    else fresh.emplace_back(uri->get<std::string>(), std::move(name));
  }
  auto holds = [](const std::vector<std::pair<std::string, std::string>>& roots, const std::string& uri) {
    return std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return r.first == uri; });
  };
  // With a and b stored and b and c announced, added holds c and removed holds a. Only URIs are
  // compared, so a changed name alone registers nothing.
  std::vector<std::string> added, removed;
  for (const auto& [uri, name] : fresh)
    if (!holds(state->roots, uri)) added.push_back(uri);
  for (const auto& [uri, name] : state->roots)
    if (!holds(fresh, uri)) removed.push_back(uri);
  // Both differences must be taken before this line, which overwrites the old list and empties the
  // new one. From here on an added root counts as known even if its registration fails, so
  // announcing the same list again does not retry it.
  state->roots = std::move(fresh);

  for (const std::string& uri : added) {
    auto path = _uri_to_local_path(uri);
    if (!path) {
      logger()->debug("mcp_roots: skipping non-file URI uri={}", uri);
      // The URI is skipped for registration only; it remains in the stored roots and is not
      // reported as added next time.
      continue;
    }
    logger()->info("mcp_roots: registering new root client_id={} uri={} path={}", client_id, uri, *path);
    std::string error;
    try {
      co_await register_project_(*path);
    } catch (const std::exception& e) {
      // The text is copied because the exception object ends with this handler, while the warning
      // is written after it.
      error = e.what();
    }
    if (!error.empty()) logger()->warn("mcp_roots: register_project failed path={} err={}", *path, error);
  }
  if (!removed.empty())
    logger()->info("mcp_roots: removed roots retained in DB client_id={} count={} uris={}", client_id, removed.size(),
                   uri_list(removed));
}

const ClientRootState* McpRootsHandler::get_client_state(const std::string& client_id) const {
  for (const auto& c : clients_)
    if (c->client_id == client_id) return c.get();
  return nullptr;
}

std::vector<ClientRootState> McpRootsHandler::all_clients() const {
  std::vector<ClientRootState> out;
  for (const auto& c : clients_) out.push_back(*c);
  return out;
}

std::vector<std::string> McpRootsHandler::connected_client_ids() const {
  std::vector<std::string> out;
  for (const auto& c : clients_)
    if (c->is_connected()) out.push_back(c->client_id);
  return out;
}

std::optional<std::string> _uri_to_local_path(std::string_view uri) {
  if (uri.rfind("file://", 0) != 0) return std::nullopt;
  // Escapes are decoded, so "My%20Proj" names the folder "My Proj"; bytes
  // that are no UTF-8 become U+FFFD, as a text path cannot hold them.
  std::string path = common::from_u32(common::to_u32(net::percent_decode(uri.substr(7))));
  if (path.size() > 2 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace core::mcp
