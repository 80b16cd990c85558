// Verified code facts for MCP agents: `remember_verified_code_fact` writes a
// subject-relation-object assertion only when an exact quote from a current
// file of the registered project proves it (the quote holds the object, the
// file lies inside the project root, the quote is in the file's current
// bytes), and commits it through the audited ingest like any outside
// writer's item, so the ledger's own rules decide what becomes of it.
// `get_verified_code_fact` reads back the active value of a key, the value
// it replaced, and whether its source changed since it was verified.
//
// Keys are looked up in the write gate's own key form (`normalize_entity`),
// so a fact written for "the config loader" is found again under that name.
//
// The source file is opened once, without following a final link, and its
// type and size are checked on that descriptor before it is read from it;
// the opened file's path is checked against the root again, so a link
// swapped in after resolution cannot redirect the read out of the project.
//
// Each call runs on the code-context tools' per-thread connection. Errors
// after verification are raised to the MCP server as failed calls.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/mcp/tool.hpp"
#include "core/sqlite_compat.hpp"

namespace engine::mcp_tools {

inline constexpr std::string_view REMEMBER_VERIFIED_CODE_FACT_DESCRIPTION =
    "Commit one evidence-bound current code fact to the local accuracy ledger.\n\n"
    "This is the default-available write action for routed IDE/MCP agents. It is intentionally explicit and "
    "fail-closed: the exact quote and asserted object must be present in a current file under the registered "
    "project. Inferred or out-of-tree claims are rejected instead of manufacturing Accuracy numbers.";
inline constexpr std::string_view GET_VERIFIED_CODE_FACT_DESCRIPTION =
    "Read the active source-verified value and its immediate predecessor.";

inline constexpr std::size_t MAX_QUOTE_CHARS = 4096;
inline constexpr std::size_t MAX_SOURCE_BYTES = 4194304;

/// An operating-system failure of the source path, with the system's text:
/// "[Errno 2] No such file or directory: '/abs/path'".
class SourceOsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// (project-relative path with "/", trimmed quote). Throws ValueError with a
/// verification message (or the registry's "Unknown or disabled
/// project_id: <id>"), SourceOsError, or a database error.
std::pair<std::string, std::string> _verified_source_quote(core::Connection& conn, const std::string& project_id,
                                                           const std::string& source_path,
                                                           const std::string& source_quote,
                                                           const std::string& object_value);

/// Lowercase hex SHA-256 of "<relative path>\n<trimmed quote>".
std::string _evidence_sha256(std::string_view relative_path, std::string_view quote);

nlohmann::ordered_json tool_remember_verified_code_fact(const std::string& project_id, const std::string& subject,
                                                        const std::string& relation, const std::string& object,
                                                        const std::string& source_path,
                                                        const std::string& source_quote);

nlohmann::ordered_json tool_get_verified_code_fact(const std::string& project_id, const std::string& subject,
                                                   const std::string& relation);

/// The two tool handlers (one object each per process); every parameter is
/// a required text.
core::mcp::ToolHandlerPtr remember_verified_code_fact_tool();
core::mcp::ToolHandlerPtr get_verified_code_fact_tool();

}  // namespace engine::mcp_tools
