// The doctor's checks of a local installation: the proxy and its routing
// metadata, the user-level endpoint variables, the agents' named routes,
// the editor built-ins' limits, the core API, the local model runtime and
// the editor extension. Each returns one Check and never throws: whatever
// goes wrong becomes the record's status ("ok", "warn", "fail") and detail.
// Each runs on the caller's thread; the HTTP probes go to 127.0.0.1 with a
// 2-second bound on connecting and on every wait for data, and read at most
// 2048 bytes. No state; safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine::diagnostics {

/// One doctor result.
struct Check {
  std::string name;
  std::string status;  // "ok", "warn" or "fail"
  std::string detail;
  std::string hint;
  bool operator==(const Check&) const = default;
};

/// GET `url` (redirects followed): (status, the first 2048 bytes of the body
/// decoded as UTF-8 with U+FFFD for invalid bytes) for a 2xx answer, else
/// (0, the failure's message). Never throws.
std::pair<int, std::string> _http_get(const std::string& url,
                                      std::chrono::duration<double> timeout = std::chrono::duration<double>(2.0));

/// "proxy": the proxy's root on 127.0.0.1:`port` answers 200 (with its
/// version when the body is a JSON object).
Check check_harness_running(int port = 8080);
/// "cloud-routing": the proxy's /health/routing serves the three cloud
/// protocols; the detail counts its providers.
Check check_routing_surface(int port = 8080);
/// "client-endpoints": the six user-level base-URL variables hold the values
/// for "http://localhost:<port>".
Check check_managed_endpoint_env(int port = 8080);
/// "agent-profiles": Codex's and Grok Build's config.toml below the home
/// (the user's when absent) carry their named routes.
Check check_agent_profiles(const std::optional<std::filesystem::path>& home_dir = std::nullopt);
/// "ide-built-ins": always the same warning.
Check check_proprietary_ide_boundary();
/// "tovel-core": the core API's /health on 127.0.0.1:`port` answers 200.
Check check_tovel_core(int port = 8000);

/// "project-ids": the project ids the proxy on `harness_port` was asked for
/// that the core does not know (its /health/detail "unknown_project_ids"),
/// each with its count, beside the ids the core at `core_port` holds
/// ("default" and those of its /api/projects). "warn" when there are any,
/// nullopt when there are none or the proxy does not say (not running, an
/// older version). Reads up to 1 MiB of each answer.
std::optional<Check> check_project_ids(int harness_port, int core_port);
/// "ollama": the local model runtime answers and holds selected_local_model().
Check check_ollama();
/// "embedding-model": "warn" naming the engine configuration's `embed_model`
/// and the command that installs it when the runtime answers but does not
/// hold it (names compared as the runtime lists them, ":latest" implied);
/// nullopt when it holds it or does not answer (the "ollama" row says so).
std::optional<Check> check_embedding_model();

/// A finished child process.
struct ProcessResult {
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};
/// Runs a command (program path first); throws std::runtime_error when it
/// cannot be run or does not finish in time.
using CommandRunner = std::function<ProcessResult(const std::vector<std::string>&)>;

/// Runs `cmd` without a shell, standard output and error captured, for at
/// most 10 seconds (then the process group is killed and reaped, and
/// std::runtime_error "timed out after 10 seconds" is thrown).
ProcessResult _default_runner(const std::vector<std::string>& cmd);

/// "vscode-extension": `code --list-extensions` lists one of the accepted
/// ids (absent: VSCODE_EXTENSION_IDS, in their order). `code` is looked up on
/// PATH first; the runner only replaces running it.
Check check_vscode_extension(const std::optional<std::vector<std::string>>& extension_id = std::nullopt,
                             const CommandRunner& runner = {});

}  // namespace engine::diagnostics
