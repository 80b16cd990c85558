// The core's code-context block: a plain-text pack of a project's largest
// stored files, documentation first, cut to a fixed token budget, with two
// header lines and each file in a <file path="..."> tag. It is built from
// the ingest store (`codebase_files`/`codebase_chunks`) when the project has
// any file there, else from the watcher store (`core_code_chunks`), else it
// is the stub. `GET /context/injection` answers it; the overlay and the MCP
// code-context tool call the builder directly.
//
// No file's text passes its budget: a chunk longer than what is left of it
// is cut after its last whole line that fits (its stored token count spread
// over its characters) and the file is marked as cut. The header's figure
// and `token_count` are the size of the whole block as built: code points
// / 4, at least 1, the header line itself included.
//
// Payload keys, in order: block_text, block_hash, block_built_at,
// token_count, expiry_hint_s, raw_codebase_tokens.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/timefmt.hpp"
#include "core/api/app.hpp"

namespace core::api {

inline constexpr long long _INJECTION_TOKEN_BUDGET = 4000;
inline constexpr long long _INJECTION_DOCS_BUDGET = 1500;
inline constexpr long long _INJECTION_PER_FILE_BUDGET = 1000;

/// The stub: empty text, hash "empty", 0 tokens, expiry 60 s.
nlohmann::ordered_json injection_stub(const common::Clock& clock, std::optional<long long> raw_codebase_tokens);

/// The block of `project_id` (see above). Only reads; issues its queries one
/// after another without a read transaction. Database errors propagate.
nlohmann::ordered_json _build_injection_block(Connection& conn, const std::string& project_id,
                                              const common::Clock& clock = common::system_clock());

/// The block from the watcher store, or null when the project has no chunk
/// row there. Database errors propagate.
nlohmann::ordered_json _build_injection_block_from_code_chunks(Connection& conn, const std::string& project_id,
                                                               const common::Clock& clock = common::system_clock());

/// Registers `GET /context/injection` (query project_id, default
/// "default"; other parameters ignored). A failing build is logged as
/// "context_injection failed for <project>: <error>" and answered with the
/// stub. `clock` must outlive the application.
void register_context_injection_route(CoreApp& app, const common::Clock* clock = nullptr);

}  // namespace core::api
