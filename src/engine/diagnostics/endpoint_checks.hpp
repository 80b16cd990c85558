// Check groups of the full sweep that look at this machine's local records
// and at the running services: the product profile, consent and first-run
// marker; the local model; the loopback routes of the proxy and the core
// API, the core's MCP handshake and the live project watchers; each
// coding-tool integration; and the public terms and privacy pages.
//
// Every probe blocks its caller and shares nothing, so the groups may run
// on different threads at once. Network failures never escape: a JSON probe
// reports status 0, the MCP check a failing row, a legal page a warning.
// Failures of the local record readers do escape (the sweep turns them into
// the group's failure row).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/diagnostics/rows.hpp"

namespace engine::diagnostics {

/// Integrations whose rows are required.
inline const std::set<std::string, std::less<>> REQUIRED_INTEGRATIONS = {"Qwen / Ollama", "Quillmere daemon"};

/// Result of `_json_get`: the HTTP status (0 for no usable answer) and the
/// body, parsed when it is JSON, else the decoded text as a JSON string (on
/// failure, the failure's message).
struct JsonProbe {
  int status = 0;
  nlohmann::ordered_json body;
};

/// GET `url` (redirects followed), read at most 2 MiB of the body. Any
/// failure, an answer outside 2xx included, gives status 0. Never throws.
JsonProbe _json_get(const std::string& url, double timeout = 3.0);

/// "mcp.initialize": POST of an `initialize` request to the core's
/// "http://127.0.0.1:<port>/mcp/"; passes on status 200 with
/// "protocolVersion" or "serverInfo" in the first 64 KiB of the reply.
Diagnostic _mcp_check(int core_port);

/// The terms and privacy addresses: the consent module's, or
/// QS_TEST_TERMS_URL / QS_TEST_PRIVACY_URL when set (tests only).
std::pair<std::string, std::string> legal_urls();

/// "legal.terms" then "legal.privacy": 200 passes, any other status fails
/// (required), a network failure is an advisory warning. 8 s per page.
std::vector<Diagnostic> _legal_link_checks();

/// "product.scrivan", "consent.current", "onboarding.complete".
std::vector<Diagnostic> _local_state_checks();

/// "runtime.ollama-model": the local model runtime holds the selected model.
Diagnostic _ollama_check();

/// The seven loopback routes, then "mcp.initialize", then
/// "projects.live-watcher" (only the `required_project` when given).
std::vector<Diagnostic> _endpoint_checks(int core_port, int harness_port,
                                         const std::optional<std::string>& required_project);

/// "integration." + the name case-folded with blanks and "/" turned into "-".
std::string integration_check_id(const std::string& name);

/// One row per entry of `report`'s "integrations" list, in its order: a
/// missing name reads "unknown", a missing status "unsupported"; "routed",
/// "active" and "mcp-only" pass; otherwise the daemon and the local model
/// fail (required) and the others warn.
std::vector<Diagnostic> integration_rows(const nlohmann::ordered_json& report);

/// integration_rows of the integration-health report collected here.
std::vector<Diagnostic> _integration_checks();

/// `path` with a leading "~" (when `expand_home`) replaced by the home
/// folder, made absolute and canonical (links followed; a missing tail is
/// kept as written).
std::string canonical_path_text(const std::string& path, bool expand_home);

}  // namespace engine::diagnostics
