#include "engine/tool_config/editor_config.hpp"

#include <set>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/credentials/key_store.hpp"
#include "engine/errors.hpp"
#include "settings/file_io.hpp"
#include "engine/mcp_tools/client_config.hpp"
#include "settings/paths.hpp"
#include "engine/profile_text.hpp"
#include "settings/proxy_config/config.hpp"

namespace engine::tool_config::editor_config {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const std::set<std::string>& ollama_like() {
  static const std::set<std::string> s{"ollama"};
  return s;
}
const std::set<std::string>& openai_like() {
  static const std::set<std::string> s{"deepseek", "openai", "openai-aiohttp"};
  return s;
}
const std::set<std::string>& gemini_like() {
  static const std::set<std::string> s{"gemini", "google-genai", "google"};
  return s;
}

// The proxy's provider routes an OpenAI-shaped client may already be on.
bool is_proxy_route(std::string_view base) {
  for (const char* route : {"auto", "xai", "kimi", "tokenrouter", "openrouter", "deepseek"})
    if (base == _HARNESS_BASE() + "/providers/" + route + "/v1") return true;
  return false;
}

std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : common::py_repr(value);
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

std::shared_ptr<spdlog::logger> log() { return common::named_logger("tessary_orvo.editor_config"); }

// The entry's provider, lower-cased; "" for a missing or non-text value.
std::string provider_of(const Json& entry) {
  const auto it = entry.find("provider");
  return it != entry.end() && it->is_string() ? common::lower(it->get<std::string>()) : std::string();
}

bool routed_class(const std::string& provider) {
  return ollama_like().count(provider) || openai_like().count(provider) || gemini_like().count(provider);
}

std::string display_name(const Json& entry) {
  for (const char* key : {"title", "model"}) {
    const auto it = entry.find(key);
    if (it != entry.end() && common::is_set(*it)) return text_form(*it);
  }
  const auto it = entry.find("provider");
  return it == entry.end() ? std::string("None") : text_form(*it);
}

const Json* member(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it == entry.end() ? nullptr : &*it;
}

}  // namespace

std::string _HARNESS_BASE() { return settings::proxy_config::configured_proxy_url(); }

std::string _HARNESS_BASE_OPENAI() { return _HARNESS_BASE() + "/providers/auto/v1"; }

Json _CONTINUE_MCP() {
  return Json{{"name", "Quillmere"}, {"type", "streamable-http"}, {"url", mcp_tools::mcp_url()}};
}

std::optional<std::string> _desired_base(std::string_view provider_view, const Json* current_base) {
  const std::string provider(provider_view);
  if (ollama_like().count(provider) || gemini_like().count(provider)) return _HARNESS_BASE();
  if (!openai_like().count(provider)) return std::nullopt;
  const std::string current = current_base && common::is_set(*current_base) ? text_form(*current_base) : "";
  // A second apply must not move an entry the first one routed to a named
  // provider over to the automatic route (that is, to another provider).
  if (is_proxy_route(current)) return current;
  const std::string lowered = common::lower(current);
  if (lowered.find("api.tokenrouter.com") != std::string::npos)
    return _HARNESS_BASE() + "/providers/tokenrouter/v1";
  if (lowered.find("openrouter.ai") != std::string::npos)
    return _HARNESS_BASE() + "/providers/openrouter/v1";
  if (provider == "deepseek") return _HARNESS_BASE() + "/providers/deepseek/v1";
  return _HARNESS_BASE_OPENAI();
}

bool _remove_managed_project_header(Json& model, std::string_view project_id) {
  auto options = model.find("requestOptions");
  if (options == model.end() || !options->is_object()) return false;
  auto headers = options->find("headers");
  if (headers == options->end() || !headers->is_object()) return false;
  const std::string expected = project_id.empty() ? "continue" : std::string(project_id);
  const auto value = headers->find("X-Project-Id");
  if (value == headers->end() || *value != Json(expected)) return false;
  headers->erase("X-Project-Id");
  if (headers->empty()) options->erase("headers");
  if (options->empty()) model.erase("requestOptions");
  return true;
}

bool _stored_provider_key_exists(std::string_view provider) {
  try {
    const auto key = core::credentials::get_api_key(provider);
    return key && !key->empty();
  } catch (...) {
    return false;
  }
}

fs::path _restore_state_path(const fs::path& config_path) { return with_suffix(config_path, ".quillmere-state.json"); }

std::string _sha256(const fs::path& path) { return common::sha256_hex(settings::read_file_bytes(path, USER_FILE_LIMIT)); }

void _record_restore_state(const fs::path& config_path, bool original_existed, const std::optional<fs::path>& backup_path) {
  const fs::path state_path = _restore_state_path(config_path);
  Json state = Json::object();
  try {
    Json read = common::parse_json(settings::read_utf8_file(state_path));
    if (read.is_object()) state = std::move(read);
  } catch (const std::exception&) {
  }
  if (!state.contains("original_existed")) state["original_existed"] = original_existed;
  if (!state.contains("backup_path")) state["backup_path"] = backup_path ? Json(backup_path->string()) : Json(nullptr);
  state["applied_sha256"] = _sha256(config_path);
  settings::write_file_atomically(state_path, common::dumps(state, common::json_style::indent2) + "\n", true);
}

void _record_restore_state_or_undo(const fs::path& config_path, bool original_existed,
                                   const std::optional<fs::path>& backup_path,
                                   const std::optional<std::string>& earlier, std::optional<fs::path>& made_backup) {
  try {
    _record_restore_state(config_path, original_existed, backup_path);
  } catch (const fs::filesystem_error&) {
    // Without a record the patch could never be taken back, and a record of
    // an earlier write would make the file look edited by the user.
    try {
      if (earlier)
        replace_user_file(config_path, *earlier);
      else
        fs::remove(config_path);
      if (made_backup) {
        fs::remove(*made_backup);
        made_backup.reset();
      }
    } catch (const std::exception&) {
    }
    throw;
  }
}

std::optional<std::string> _changed_since_setup(const fs::path& config_path) {
  try {
    const Json state = common::parse_json(settings::read_utf8_file(_restore_state_path(config_path)));
    if (!state.is_object() || !fs::exists(config_path)) return std::nullopt;
    const auto recorded = state.find("applied_sha256");
    if (recorded == state.end() || *recorded != Json(_sha256(config_path))) return std::string(CHANGED_SINCE_SETUP);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

ApplyResult _restore_managed_file(const fs::path& config_path) {
  ApplyResult result{config_path};
  std::error_code ec;
  result.found = fs::exists(config_path, ec);
  const fs::path state_path = _restore_state_path(config_path);
  if (!fs::exists(state_path, ec)) return result;
  try {
    const Json state = common::parse_json(settings::read_utf8_file(state_path));
    if (!state.is_object() || !fs::exists(config_path)) {
      result.error = "managed restore state is incomplete";
      return result;
    }
    const auto recorded = state.find("applied_sha256");
    if (recorded == state.end() || *recorded != Json(_sha256(config_path))) {
      result.error = std::string(CHANGED_SINCE_SETUP);
      return result;
    }
    if (common::is_set(state.value("original_existed", Json()))) {
      const Json backup = state.value("backup_path", Json());
      if (!common::is_set(backup) || !fs::is_regular_file(text_form(backup))) {
        result.error = "original backup is unavailable";
        return result;
      }
      const fs::path from(text_form(backup));
      replace_user_file(config_path, settings::read_file_bytes(from, USER_FILE_LIMIT));
      fs::last_write_time(user_file_target(config_path), fs::last_write_time(from));
    } else {
      fs::remove(config_path);
    }
    fs::remove(state_path);
    result.restored = true;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

ApplyResult apply_continue_config(const std::optional<fs::path>& home_dir, std::string_view project_id) {
  const fs::path path = (home_dir ? *home_dir : settings::paths_detail::home_dir()) / ".continue" / "config.json";
  ApplyResult result{path};
  std::error_code ec;
  if (!fs::exists(path, ec)) return result;
  result.found = true;
  if (auto changed = _changed_since_setup(path)) {
    result.error = changed;
    return result;
  }
  std::string text;
  try {
    text = settings::read_utf8_file(path, USER_FILE_LIMIT);
  } catch (const std::exception& e) {  // filesystem_error, UnicodeDecodeError
    result.error = "could not read " + path.string() + ": " + e.what();
    return result;
  }
  Json config;
  try {
    if (text.starts_with("\xef\xbb\xbf"))
      throw common::JsonDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    config = common::parse_json(text);
  } catch (const common::JsonDecodeError& e) {
    result.error = std::string("config.json is not valid JSON: ") + e.what();
    log()->warn("apply_continue_config: {} \u2014 leaving untouched", *result.error);
    return result;
  }
  if (!config.is_object()) {
    result.error = "config.json top-level is not a JSON object";
    return result;
  }

  auto models = config.find("models");
  if (models != config.end() && models->is_array()) {
    for (Json& entry : *models) {
      if (!entry.is_object()) continue;
      const auto route = _desired_base(provider_of(entry), member(entry, "apiBase"));
      if (!route || entry.value("apiBase", Json()) == Json(*route)) continue;
      entry["apiBase"] = *route;
      result.models_patched.push_back(display_name(entry));
      result.modified = true;
    }
    for (Json& entry : *models) {
      if (!entry.is_object() || !routed_class(provider_of(entry))) continue;
      if (_remove_managed_project_header(entry, project_id)) {
        ++result.headers_removed;
        result.modified = true;
      }
    }
  }
  auto tab = config.find("tabAutocompleteModel");
  if (tab != config.end() && tab->is_object()) {
    if (const auto route = _desired_base(provider_of(*tab), member(*tab, "apiBase"))) {
      if (tab->value("apiBase", Json()) != Json(*route)) {
        (*tab)["apiBase"] = *route;
        result.autocomplete_patched = true;
        result.modified = true;
      }
      if (_remove_managed_project_header(*tab, project_id)) {
        ++result.headers_removed;
        result.modified = true;
      }
    }
  }
  if (!result.modified) return result;

  const fs::path backup = with_suffix(path, ".bak");
  try {
    if (copy_backup_once(path, backup)) result.backup_path = backup;
  } catch (const fs::filesystem_error& e) {
    log()->warn("apply_continue_config: backup to {} failed ({}) \u2014 proceeding anyway", backup.string(), e.what());
  }
  try {
    replace_user_file(path, common::dumps(config, common::json_style::indent2_utf8) + "\n");
    _record_restore_state_or_undo(path, true, result.backup_path ? *result.backup_path : backup, text,
                                  result.backup_path);
  } catch (const fs::filesystem_error& e) {
    result.error = std::string("failed to write patched config: ") + e.what();
  }
  return result;
}

fs::path _yaml_path(const fs::path& root) {
  std::error_code ec;
  if (fs::exists(root / "config.yml", ec) && !fs::exists(root / "config.yaml", ec)) return root / "config.yml";
  return root / "config.yaml";
}

std::vector<ApplyResult> remove_all(const std::optional<fs::path>& home_dir) {
  const fs::path root = (home_dir ? *home_dir : settings::paths_detail::home_dir()) / ".continue";
  return {_restore_managed_file(root / "config.json"), _restore_managed_file(_yaml_path(root))};
}

}  // namespace engine::tool_config::editor_config
