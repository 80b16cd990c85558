#include "engine/tool_config/editor_config_yaml.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "engine/profile_text.hpp"
#include "engine/yaml_data.hpp"

namespace engine::tool_config::editor_config {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : common::py_repr(value);
}

// The entry's provider case-folded; "" when missing, empty or null.
std::string provider_of(const Json& entry) {
  const auto it = entry.find("provider");
  return it != entry.end() && common::is_set(*it) ? common::casefold(text_form(*it)) : std::string();
}

std::string label_of(const Json& entry) {
  for (const char* key : {"name", "model"}) {
    const auto it = entry.find(key);
    if (it != entry.end() && common::is_set(*it)) return text_form(*it);
  }
  return provider_of(entry);
}

bool has_provider(const Json& models, std::string_view provider) {
  for (const auto& entry : models)
    if (entry.is_object() && provider_of(entry) == provider) return true;
  return false;
}

Json roles() { return Json::array({"chat", "edit", "apply"}); }

Json local_entry(std::string_view local_model) {
  Json e = Json::object();
  e["name"] = std::string(local_model) + " via Quillmere";
  e["provider"] = "ollama";
  e["model"] = std::string(local_model);
  e["apiBase"] = _HARNESS_BASE();
  e["roles"] = roles();
  e["capabilities"] = Json::array();
  return e;
}

Json openai_entry() {
  Json e = Json::object();
  e["name"] = "GPT-4o Mini via Quillmere";
  e["provider"] = "openai";
  e["model"] = "gpt-4o-mini";
  e["apiBase"] = _HARNESS_BASE_OPENAI();
  e["apiKey"] = "quillmere-keychain";
  e["roles"] = roles();
  e["capabilities"] = Json::array({"tool_use"});
  return e;
}

// The document as read, or as carried over from config.json for a new file.
Json load(const fs::path& yaml_path, const fs::path& legacy_path, ApplyResult& result) {
  std::error_code ec;
  if (fs::exists(yaml_path, ec)) {
    Json doc;
    try {
      doc = parse_yaml_document(settings::read_utf8_file(yaml_path, USER_FILE_LIMIT));
    } catch (const std::exception& e) {  // filesystem_error, UnicodeDecodeError, YamlDataError
      result.error = std::string("config.yaml could not be read: ") + e.what();
      return nullptr;
    }
    if (doc.is_null()) return Json::object();
    if (!doc.is_object()) result.error = "config.yaml top-level is not a YAML object";
    return doc;
  }
  Json doc = Json::object();
  try {
    if (fs::exists(legacy_path, ec)) {
      const Json legacy = common::parse_json(settings::read_utf8_file(legacy_path, 16u << 20));
      if (legacy.is_object())
        for (const char* key : {"name", "version", "schema", "models", "rules"})
          if (legacy.contains(key)) doc[key] = legacy[key];
    }
  } catch (const std::exception&) {
    doc = Json::object();
  }
  return doc;
}

}  // namespace

ApplyResult apply_continue_yaml_config(const std::optional<fs::path>& home_dir, std::string_view local_model) {
  const fs::path root = (home_dir ? *home_dir : settings::paths_detail::home_dir()) / ".continue";
  const fs::path yaml_path = _yaml_path(root);
  const fs::path legacy_path = root / "config.json";
  ApplyResult result{yaml_path};
  std::error_code ec;
  if (!fs::exists(root, ec) && !fs::exists(legacy_path, ec) && !fs::exists(yaml_path, ec)) return result;
  result.found = true;
  const bool original_existed = fs::exists(yaml_path, ec);
  if (original_existed) {
    if (auto changed = _changed_since_setup(yaml_path)) {
      result.error = changed;
      return result;
    }
  }
  Json doc = load(yaml_path, legacy_path, result);
  if (result.error) return result;
  const std::string before = dump_yaml(doc);

  for (const auto& [key, value] :
       {std::pair<const char*, const char*>{"name", "Quillmere Scrivan"}, {"version", "1.0.0"}, {"schema", "v1"}})
    if (!doc.contains(key)) doc[key] = value;
  if (!doc.contains("models")) doc["models"] = Json::array();
  Json& models = doc["models"];
  if (!models.is_array()) {
    result.error = "config.yaml models is not a list";
    return result;
  }
  for (Json& entry : models) {
    if (!entry.is_object()) continue;
    if (entry.contains("title") && !entry.contains("name")) {
      Json title = entry["title"];
      entry.erase("title");
      entry["name"] = std::move(title);
    }
    const std::string provider = provider_of(entry);
    const auto base = entry.find("apiBase");
    const auto desired = _desired_base(provider, base == entry.end() ? nullptr : &*base);
    if (desired) {
      if (entry.value("apiBase", Json()) != Json(*desired)) {
        entry["apiBase"] = *desired;
        result.models_patched.push_back(label_of(entry));
      }
      _remove_managed_project_header(entry, "continue");
    }
    const auto model = entry.find("model");
    if (provider == "ollama" && model != entry.end() && *model == Json(std::string(local_model)) &&
        entry.value("capabilities", Json(nullptr)) != Json::array()) {
      entry["capabilities"] = Json::array();
      result.models_patched.push_back(label_of(entry));
    }
  }
  if (!has_provider(models, "ollama")) {
    models.push_back(local_entry(local_model));
    result.models_patched.emplace_back(local_model);
  }
  if (_stored_provider_key_exists("openai") && !has_provider(models, "openai")) {
    models.push_back(openai_entry());
    result.models_patched.emplace_back("gpt-4o-mini");
  }

  if (!doc.contains("mcpServers")) doc["mcpServers"] = Json::array();
  Json& servers = doc["mcpServers"];
  if (!servers.is_array()) {
    result.error = "config.yaml mcpServers is not a list";
    return result;
  }
  Json* managed = nullptr;
  for (Json& item : servers) {
    const auto name = item.is_object() ? item.find("name") : item.end();
    if (item.is_object() && name != item.end() && name->is_string() &&
        common::casefold(name->get<std::string>()) == "quillmere") {
      managed = &item;
      break;
    }
  }
  if (!managed) {
    servers.push_back(_CONTINUE_MCP());
  } else {
    const Json ours = _CONTINUE_MCP();
    for (const auto& [key, value] : ours.items()) (*managed)[key] = value;
    managed->erase("requestOptions");
  }

  if (!doc.contains("rules")) doc["rules"] = Json::array();
  Json& rules = doc["rules"];
  if (!rules.is_array()) {
    result.error = "config.yaml rules is not a list";
    return result;
  }
  Json kept = Json::array();
  bool current_rule = false;
  for (Json& rule : rules) {
    if (rule == Json(std::string(_CONTINUE_RULE_V1))) continue;
    if (rule == Json(std::string(_CONTINUE_RULE))) current_rule = true;
    kept.push_back(std::move(rule));
  }
  if (!current_rule) kept.push_back(std::string(_CONTINUE_RULE));
  rules = std::move(kept);

  const std::string after = dump_yaml(doc);
  if (fs::exists(yaml_path, ec) && after == before) return result;
  result.modified = true;
  const fs::path backup = fs::path(yaml_path.string() + ".quillmere.bak");
  try {
    const std::optional<std::string> earlier =
        original_existed ? std::optional<std::string>(settings::read_file_bytes(yaml_path, USER_FILE_LIMIT)) : std::nullopt;
    settings::create_private_directories(root);
    if (copy_backup_once(yaml_path, backup)) result.backup_path = backup;
    replace_user_file(yaml_path, after);
    _record_restore_state_or_undo(yaml_path, original_existed, result.backup_path ? *result.backup_path : backup,
                                  earlier, result.backup_path);
  } catch (const std::exception& e) {
    result.error = std::string("failed to write current Continue config: ") + e.what();
  }
  return result;
}

std::vector<ApplyResult> apply_all(const std::optional<fs::path>& home_dir, std::string_view project_id,
                                   std::string_view local_model) {
  std::vector<ApplyResult> results;
  results.push_back(apply_continue_config(home_dir, project_id));
  results.push_back(apply_continue_yaml_config(home_dir, local_model));
  return results;
}

}  // namespace engine::tool_config::editor_config
