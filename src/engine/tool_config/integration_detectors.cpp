#include "engine/tool_config/integration_detectors.hpp"

#include <array>
#include <cstdlib>

#include "common/exec_path.hpp"
#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "common/pytext.hpp"
#include "settings/file_io.hpp"
#include "engine/mcp_tools/client_config.hpp"
#include "engine/projects/shell_hook.hpp"
#include "settings/proxy_config/config.hpp"
#include "engine/yaml_data.hpp"

namespace engine::tool_config {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kHookMarker = "# >>> quillmere cd-hook >>>";
// Shell profiles can be longer than settings files; still bounded.
constexpr std::size_t kProfileLimit = 16u << 20;
constexpr std::size_t kProbeBodyLimit = 65536;
constexpr std::string_view kInitializeBody =
    R"({"jsonrpc": "2.0", "id": "configure-tools-health", "method": "initialize", "params": )"
    R"({"protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": )"
    R"({"name": "quillmere-tools-health", "version": "1"}}})";

/// The file's text when it can be read and is UTF-8.
std::optional<std::string> read_text(const fs::path& path, std::size_t limit = settings::kSettingsFileLimit) {
  try {
    std::string bytes = settings::read_file_bytes(path, limit);
    if (!common::valid_utf8(bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

/// The text of a set value; a value that is not text never equals an address.
std::string text_or_empty(const json& value) {
  if (!common::is_set(value)) return {};
  return value.is_string() ? value.get<std::string>() : std::string("\x01<not text>");
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

/// The YAML file as plain data; nullopt when it cannot be read or parsed.
std::optional<json> read_yaml(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  try {
    return parse_yaml_document(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr std::array<std::string_view, 7> kExtensionHomes{".vscode", ".vscode-insiders", ".vscode-server",
                                                          ".vscode-server-insiders", ".cursor", ".windsurf",
                                                          ".antigravity"};
constexpr std::array<std::string_view, 2> kRemoteExtensionHomes{".vscode-server", ".vscode-server-insiders"};

template <std::size_t N>
bool extension_in_roots(const fs::path& home, std::string_view extension_id,
                        const std::array<std::string_view, N>& roots) {
  const std::string wanted = common::casefold(extension_id);
  for (std::string_view root_name : roots) {
    const fs::path root = home / std::string(root_name) / "extensions";
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    try {
      for (const auto& entry : it) {
        std::error_code dir_ec;
        if (!fs::is_directory(entry.path(), dir_ec)) continue;
        const std::string name = common::casefold(entry.path().filename().string());
        if (name == wanted || (name.size() > wanted.size() && name.compare(0, wanted.size(), wanted) == 0 &&
                               name[wanted.size()] == '-'))
          return true;
      }
    } catch (const std::exception&) {
      // A root that fails while listing is abandoned; the next one is tried.
    }
  }
  return false;
}

}  // namespace

std::string live_mcp_url() {
  const char* override_url = std::getenv("QS_TEST_MCP_URL");
  return override_url && *override_url ? std::string(override_url) : mcp_tools::mcp_url();
}

std::string canonical_mcp_endpoint() { return strip_trailing_slashes(mcp_tools::mcp_url()); }

int report_harness_port() {
  const char* text = std::getenv("QS_TEST_HARNESS_PORT");
  const int configured = settings::proxy_config::configured_listen_port();
  if (!text || !*text) return configured;
  try {
    const int port = std::stoi(text);
    return port > 0 && port < 65536 ? port : configured;
  } catch (const std::exception&) {
    return configured;
  }
}

json _read_json(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return json::object();
  try {
    json value = common::parse_json(*text);
    return value.is_object() ? value : json::object();
  } catch (const std::exception&) {
    return json::object();
  }
}

bool _mcp_server(const fs::path& path, std::string_view key) {
  const json data = _read_json(path);
  const json* servers = member(data, key);
  if (!servers || !servers->is_object()) return false;
  const json* entry = member(*servers, "quillmere");
  if (!entry || !entry->is_object()) return false;
  const json* url = member(*entry, "url");
  std::string address;
  if (url && common::is_set(*url)) {
    address = text_or_empty(*url);
  } else if (const json* server_url = member(*entry, "serverUrl"); server_url && common::is_set(*server_url)) {
    address = text_or_empty(*server_url);
  }
  return strip_trailing_slashes(address) == canonical_mcp_endpoint();
}

bool _continue_mcp_registered(const fs::path& home) {
  const fs::path root = home / ".continue";
  for (const fs::path& file : {root / "mcpServers" / "quillmere.yaml", root / "mcpServers" / "quillmere.yml",
                               root / "config.yaml", root / "config.yml"}) {
    auto document = read_yaml(file);
    if (!document) continue;
    const json* servers = member(*document, "mcpServers");
    if (!servers || !servers->is_array()) continue;
    for (const json& item : *servers) {
      if (!item.is_object()) continue;
      const json* name = member(item, "name");
      const json* url = member(item, "url");
      const std::string name_text = name && name->is_string() ? name->get<std::string>() : std::string();
      const std::string url_text = url ? text_or_empty(*url) : std::string();
      if (common::casefold(name_text) == "quillmere" && strip_trailing_slashes(url_text) == canonical_mcp_endpoint())
        return true;
    }
  }
  return false;
}

bool _has_managed_block(const fs::path& path, std::string_view marker) {
  auto text = read_text(path, kProfileLimit);
  return text && text->find(marker) != std::string::npos;
}

bool _proxy_env_is_routed(const json& state, const std::optional<std::string>& /*platform_name*/) {
  const json* expected = member(state, "expected");
  if (!expected || !expected->is_object() || expected->empty()) return false;
  // "current" is what a new login shell gets (the last assignment in the
  // order the shell reads its files): a block that a user's own export
  // overrides, or one in a profile the shell never reads, routes nothing.
  const json* current = member(state, "current");
  if (!current || !current->is_object()) return false;
  for (auto it = expected->begin(); it != expected->end(); ++it) {
    const json* value = member(*current, it.key());
    if (!value || value->is_null() || *value != it.value()) return false;
  }
  return true;
}

bool _powershell_hook_present(const fs::path& home) {
  // The user's own shell first: on this platform configure installs the hook
  // there, and a hook in a PowerShell profile alone would not run.
  if (auto shell = projects::detect_shell(); shell && *shell != "powershell") {
    if (_has_managed_block(projects::profile_for_shell(*shell, home), kHookMarker)) return true;
  }
  for (const fs::path& profile : {home / "Documents" / "PowerShell" / "Microsoft.PowerShell_profile.ps1",
                                  home / "Documents" / "WindowsPowerShell" / "Microsoft.PowerShell_profile.ps1"}) {
    if (_has_managed_block(profile, kHookMarker)) return true;
  }
  return false;
}

bool _application_present(std::string_view name, const fs::path& home) {
  if (common::find_on_path(name)) return true;
  const fs::path programs = home / "AppData" / "Local" / "Programs";
  std::vector<fs::path> candidates;
  if (name == "cursor") {
    candidates = {programs / "cursor" / "Cursor.exe"};
  } else if (name == "antigravity") {
    candidates = {programs / "Antigravity" / "Antigravity.exe", programs / "antigravity" / "Antigravity.exe",
                  programs / "Antigravity IDE" / "Antigravity IDE.exe"};
  } else if (name == "grok") {
    candidates = {programs / "Grok" / "Grok.exe", home / ".grok" / "bin" / "grok.exe"};
  } else if (name == "codex") {
    candidates = {programs / "Codex" / "Codex.exe", home / "AppData" / "Local" / "OpenAI" / "Codex" / "Codex.exe"};
  }
  for (const fs::path& candidate : candidates)
    if (is_regular(candidate)) return true;
  if (name != "codex") return false;
  const fs::path bin = home / "AppData" / "Local" / "OpenAI" / "Codex" / "bin";
  std::error_code ec;
  fs::directory_iterator it(bin, ec);
  if (ec) return false;
  try {
    for (const auto& entry : it)
      if (is_regular(entry.path() / "codex.exe")) return true;
  } catch (const std::exception&) {
  }
  return false;
}

bool _vscode_extension_present(const fs::path& home, std::string_view extension_id) {
  return extension_in_roots(home, extension_id, kExtensionHomes);
}

bool _remote_vscode_extension_present(const fs::path& home, std::string_view extension_id) {
  return extension_in_roots(home, extension_id, kRemoteExtensionHomes);
}

bool _continue_client_present(const fs::path& home) {
  if (_vscode_extension_present(home, "continue.continue")) return true;
  if (common::find_on_path("cn")) return true;
  const fs::path root = home / ".continue";
  return path_exists(root / "permissions.yaml") || path_exists(root / "sessions" / "sessions.json") ||
         exists(root / "logs" / "cn.log");
}

bool _mcp_endpoint_reachable(std::chrono::duration<double> timeout) {
  try {
    common::net::ClientRequest request;
    request.method = "POST";
    request.url = live_mcp_url();
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json, text/event-stream");
    request.body = std::string(kInitializeBody);
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    request.timeouts.connect = bound;
    request.timeouts.read = bound;
    request.timeouts.write = bound;
    common::net::BlockingFetchOptions options;
    options.body_limit = kProbeBodyLimit;
    options.cut_at_limit = true;
    const auto response = common::net::fetch_blocking(std::move(request), options);
    if (response.status != 200) return false;
    const std::string text = common::decode_utf8_replace(response.body);
    return text.find("protocolVersion") != std::string::npos || text.find("serverInfo") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

bool _is_local_harness_api_base(std::string_view value) {
  const std::string text(common::strip(value));
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  if (common::lower(std::string_view(text).substr(0, colon)) != "http") return false;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  // A bracketed host (IPv6) is never one of the accepted spellings.
  if (netloc.find('[') != std::string_view::npos || netloc.find(']') != std::string_view::npos) return false;
  // The host ends at the first ':'; everything after it is the port.
  const std::size_t port_colon = netloc.find(':');
  if (port_colon == std::string_view::npos) return false;
  const std::string_view port = netloc.substr(port_colon + 1);
  if (port.empty()) return false;
  long number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    if (number > 65535) return false;
  }
  if (number != settings::proxy_config::configured_listen_port()) return false;
  const std::string host = common::lower(netloc.substr(0, port_colon));
  return host == "localhost" || host == "127.0.0.1";
}

bool _continue_is_routed(const fs::path& home) {
  const fs::path root = home / ".continue";
  fs::path yaml_path = root / "config.yaml";
  if (!path_exists(yaml_path)) yaml_path = root / "config.yml";
  json config = json::object();
  if (path_exists(yaml_path)) {
    if (auto document = read_yaml(yaml_path); document && document->is_object()) config = *document;
  }
  if (config.empty()) config = _read_json(root / "config.json");
  const json* models = member(config, "models");
  if (!models || !models->is_array()) return false;
  for (const json& model : *models) {
    if (!model.is_object()) continue;
    const json* base = member(model, "apiBase");
    if (base && base->is_string() && _is_local_harness_api_base(base->get<std::string>())) return true;
  }
  return false;
}

std::pair<std::set<std::string>, std::set<std::string>> detected_config_clients(const fs::path& home) {
  std::set<std::string> mcp_clients;
  std::set<std::string> agent_clients;
  if (_application_present("cursor", home)) mcp_clients.insert("Cursor");
  if (_application_present("antigravity", home)) mcp_clients.insert("Google Antigravity");
  if (_continue_client_present(home)) mcp_clients.insert("Continue");
  if (_application_present("codex", home)) agent_clients.insert("codex");
  if (_application_present("grok", home)) agent_clients.insert("grok-build");
  return {mcp_clients, agent_clients};
}

}  // namespace engine::tool_config
