// The table `sessions`: one row per proxy session, written when the proxy
// registers it and stamped when it closes. Functions run on the caller's
// connection and commit nothing; database errors propagate.
#pragma once

#include <optional>
#include <string>

#include "core/sqlite_compat.hpp"

namespace core::storage {

struct SessionRecord {
  std::string id;
  std::string project_id;
  std::string started_at;  // as the registering client sent it
  std::optional<std::string> client_id;
  std::optional<std::string> context_hash;
};

/// Inserts the session unless its id exists (the first registration's
/// values stay).
void register_session(Connection& conn, const SessionRecord& record);

/// Sets `closed_at` of the session; nothing happens for an unknown id.
void close_session(Connection& conn, const std::string& session_id, const std::string& closed_at);

}  // namespace core::storage
