// The MCP tool `retrieve_context`: one hash-bound, identity-scoped retrieval
// packet (card_loci/retrieval.hpp) as a plain mapping of its policy fields,
// the rendered reader context, the citations of its quotations and the
// packet hash. The tool ranks nothing itself; it decides which requests it
// refuses, normalises the identity scope, and fixes the retriever's options
// so that a client cannot widen the identity or time scope or choose the
// query type (the client's type is passed on as a hint only, and the reply
// reports whether the retriever's own classification disagreed).
//
// Off by default: nothing in the executable registers it. It works only
// while the engine configuration has the state index, structured state,
// card-and-loci memory, packer and query-router flags on, and it refuses in
// remote service mode, where principal strings a caller supplies are not
// authentication. Both checks run again on every call.
//
// Each call loads the configuration and opens its own connection to the
// core database (10 s busy timeout), closed on every exit; calls may run
// concurrently on the MCP server's worker threads. Registration changes the
// process-wide tool registry and belongs to assembling the MCP server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/mcp/tool.hpp"
#include "engine/memory/config.hpp"

namespace engine::mcp_tools {

inline constexpr std::string_view RETRIEVE_CONTEXT_DESCRIPTION =
    "Return one hash-bound, identity-scoped retrieval packet.\n\n"
    "`query_type` is an untrusted client hint: the server derives the retrieval policy from `query` and reports "
    "any disagreement. In remote service mode this tool fails closed until MCP authorization claims can be bound "
    "to these identity fields, because caller-supplied principal strings are not authentication.";

/// Whether QUILLMERE_SERVICE_MODE, trimmed and case-folded, is "yes",
/// "true", "1" or "on"; read at every call.
bool _service_mode();

/// Whether the five flags the tool needs are all on.
bool _required_flags_enabled(const memory::LocalRuntimeConfig& config);

/// The 18-key reply for `query` in the given scope. Refusals, in this
/// order and before the database is touched: RuntimeError "retrieve_context
/// MCP is disabled in service mode until OIDC claims are bound to the MCP
/// request"; RuntimeError "retrieve_context MCP requires the default-OFF
/// state, Rung-3, CARD+LOCI, packer, and query-router flags"; ValueError
/// "query, tenant_id, project_id, and subject_principal_id are required"
/// (each checked after trimming). Then the retriever's errors (its option
/// checks, the state index's scope refusals, "invalid packet hash") and
/// the database's propagate.
nlohmann::ordered_json tool_retrieve_context(const std::string& query, const std::string& tenant_id,
                                             const std::string& project_id, const std::string& subject_principal_id,
                                             const std::string& query_type = "auto",
                                             const std::string& channel_id = "",
                                             const std::string& actor_principal_id = "",
                                             const std::string& observed_before = "");

/// The tool's handler (one object per process).
core::mcp::ToolHandlerPtr retrieve_context_tool();

/// Registers the tool under "retrieve_context" and returns true, or, in
/// service mode or with a flag off, withdraws it (only when the registered
/// handler is this one) and returns false. `config`: the loaded engine
/// configuration when absent. The registry's refusal of another tool under
/// the name propagates.
bool register_mcp_retrieval_tool(const std::optional<memory::LocalRuntimeConfig>& config = std::nullopt);

}  // namespace engine::mcp_tools
