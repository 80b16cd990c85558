// The core database connection the MCP code tools share on each thread.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"

namespace engine::mcp_tools {

/// Runs `fn` on this thread's core database connection (opened and prepared
/// with init_db when needed); a transaction left open by `fn` is rolled
/// back, and the connection is dropped when `fn` throws.
nlohmann::ordered_json _with_core_connection(const std::function<nlohmann::ordered_json(core::Connection&)>& fn);

}  // namespace engine::mcp_tools
