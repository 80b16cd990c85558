// The roots MCP clients announce (the folders they work in), kept per client
// and turned into project registrations: every root a client lists for the
// first time (or again after it had left the list) whose URI is a file URI
// is handed, as a local path, to the registration callback. Roots that
// leave a client's list are logged and stay registered; a client's record
// and roots outlive its disconnects, so a reconnecting client is compared
// against what it announced before.
//
// The handler does not talk to clients: its owner calls it when a session
// opens or closes and when a client's roots change. Logs go to the logger
// "quillmere.layer3.mcp_server".
//
// Threading: no lock; use it from one event loop. The roots notification
// suspends while each registration runs; the stored roots are replaced
// before the first one, so a notification arriving meanwhile is compared
// against the new list.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/http.hpp"
#include "common/timefmt.hpp"
#include "core/mcp/tool.hpp"

namespace core::mcp {

/// Registers one local folder as a project; the handler waits for it.
using RegisterFn = std::function<common::net::Task<void>(std::string path)>;
/// Receives an event name and its data object.
using EmitFn = std::function<void(const std::string& event, const Json& data)>;

struct ClientRootState {
  std::string client_id;
  /// Root URI -> root name, in the order announced.
  std::vector<std::pair<std::string, std::string>> roots;
  std::optional<common::UtcTime> connected_at;
  std::optional<common::UtcTime> last_seen_at;
  std::optional<common::UtcTime> disconnected_at;

  /// False before any connect; true while not disconnected since the
  /// latest connect (a connect strictly later than the disconnect).
  bool is_connected() const;
};

class McpRootsHandler {
 public:
  /// `emit_event` may be empty (events are dropped). `clock` must outlive
  /// the handler.
  explicit McpRootsHandler(RegisterFn register_project, EmitFn emit_event = {},
                           const common::Clock& clock = common::system_clock());

  /// A session opened: a known client's connect time is renewed and its
  /// disconnect cleared (roots kept); a new client gets an empty record.
  void handle_client_connect(const std::string& client_id);
  /// A session ended: stamps a known client's disconnect time and emits
  /// "client_gone" {"client_id", "ts" (ISO-8601, "+00:00")}. An unknown
  /// client: nothing but a debug line.
  void handle_client_disconnect(const std::string& client_id);
  /// The client's current roots ({"uri", optional "name"} objects): connects
  /// an unknown client first, stores the new list, registers each added
  /// file root in order (a failing registration is logged and the next one
  /// runs), and logs the removed ones. An entry without a text "uri" fails
  /// with engine::KeyError before the stored roots change.
  common::net::Task<void> handle_roots_list_changed(const std::string& client_id, const Json& new_roots);

  /// The stored record, or null for a client never seen. Valid while the
  /// handler lives.
  const ClientRootState* get_client_state(const std::string& client_id) const;
  /// Copies of every record, in first-seen order.
  std::vector<ClientRootState> all_clients() const;
  /// Ids of the connected clients, in first-seen order.
  std::vector<std::string> connected_client_ids() const;

 private:
  ClientRootState& connect(const std::string& client_id, common::UtcTime now);

  RegisterFn register_project_;
  EmitFn emit_event_;
  const common::Clock& clock_;
  std::vector<std::unique_ptr<ClientRootState>> clients_;  // first-seen order
};

/// The local path of a file URI: the text after "file://", percent escapes
/// decoded as UTF-8 (invalid sequences become U+FFFD), and "/C:/..." turned
/// into "C:/..."; nullopt for another scheme or an empty path.
std::optional<std::string> _uri_to_local_path(std::string_view uri);

}  // namespace core::mcp
