/*
 * Adds the MCP endpoint to the configuration of several coding tools and takes it out again. For
 * the JSON targets, apply_all merges one entry into the user's file, whereas for Continue it owns
 * a whole YAML file and retires an older JSON one. Ownership is decided by content: same()
 * compares what is on disk with the definition built now, and remove_all deletes only what
 * matches. Both functions walk the targets in the same order and wrap each one in guarded(), so
 * the listed kinds of failure end up in that tool's record. The backups made while applying later
 * tell remove_all whether a file existed before.
 */
#include "engine/mcp_tools/client_config.hpp"

#include <yaml-cpp/yaml.h>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "settings/proxy_config/config.hpp"
#include "engine/errors.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "engine/profile_text.hpp"
#include "engine/yaml_data.hpp"

namespace engine::mcp_tools {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kEntryName = "quillmere";

// Our own definition, written as block-style YAML in definition order.
std::string continue_yaml() {
  // This text must parse to the same data as _continue_definition(), because that comparison is
  // how the file is recognised later. Change both together, or a file just written would be taken
  // for a foreign one. The version 1.0.0 is not a number in YAML, so it reads back as text and
  // matches the string there.
  return "name: Quillmere MCP\n"
         "version: 1.0.0\n"
         "schema: v1\n"
         "mcpServers:\n"
         "- name: Quillmere\n"
         "  type: streamable-http\n"
         "  url: " + mcp_url() + "\n";
}

// Deep equality that ignores the order of object keys (as the files' own
// readers compare mappings).
bool same(const Json& a, const Json& b) {
  // Reparsing into the sorted form removes the key order: {"a":1,"b":2} equals {"b":2,"a":1}.
  // Array order still counts, so [1,2] and [2,1] differ.
  return common::parse_json_sorted(common::dumps(a)) == common::parse_json_sorted(common::dumps(b));
}

// Appends to the full name and replaces no extension: mcp.json becomes mcp.json.quillmere.bak.
fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

void backup_once(const fs::path& file) { copy_backup_once(file, with_suffix(file, ".quillmere.bak")); }

void write_json(const fs::path& path, const Json& config) {
  settings::write_file_atomically(path, common::dumps(config, common::json_style::indent2) + "\n", true);
}

// A missing file reads as empty text, which _read and _read_yaml turn into an empty object, so new
// and blank files take the same path.
std::string read_text_or_empty(const fs::path& path) {
  if (!fs::exists(path)) return "";
  return settings::read_utf8_file(path);
}

// Stores the message of the listed exception types in the record. Other types pass through and end
// the whole call, so a new kind of expected failure in a callback needs its own handler here.
template <class Fn>
void guarded(McpConfigResult& record, Fn&& fn) {
  try {
    fn();
  } catch (const fs::filesystem_error& e) {
    record.error = e.what();
  } catch (const std::invalid_argument& e) {  // ValueError, JsonDecodeError
    record.error = e.what();
  } catch (const YAML::Exception& e) {
    record.error = e.what();
  } catch (const YamlDataError& e) {
    record.error = e.what();
  }
}

bool wanted(const std::optional<std::set<std::string>>& clients, const std::string& label) {
  return !clients || clients->count(label);
}

fs::path home_of(const std::optional<fs::path>& home_dir) { return home_dir ? *home_dir : settings::paths_detail::home_dir(); }

}  // namespace

std::string mcp_url() { return settings::proxy_config::configured_core_url() + "/mcp/"; }

std::vector<McpJsonTarget> _targets(const fs::path& home) {
  const fs::path current = home / ".gemini" / "antigravity" / "mcp_config.json";
  const fs::path legacy = home / ".gemini" / "config" / "mcp_config.json";
  fs::path antigravity = current;
  if (!fs::exists(current) && !fs::exists(current.parent_path()) &&
      (fs::exists(legacy) || fs::exists(legacy.parent_path())))
    antigravity = legacy;
  // The two tools name the address differently, "url" and "serverUrl". The entry is both the value
  // to write and the value to compare: apply_all replaces a stored entry that differs from it,
  // remove_all leaves such an entry in place.
  return {{"Cursor", home / ".cursor" / "mcp.json", "mcpServers", Json{{"url", mcp_url()}}},
          {"Google Antigravity", antigravity, "mcpServers", Json{{"serverUrl", mcp_url()}}}};
}

Json _continue_definition() {
  return Json{{"name", "Quillmere MCP"},
              {"version", "1.0.0"},
              {"schema", "v1"},
              {"mcpServers",
               Json::array({Json{{"name", "Quillmere"}, {"type", "streamable-http"}, {"url", mcp_url()}}})}};
}

Json _continue_legacy_definition() {
  Json def = _continue_definition();
  // The address is fixed here and does not follow mcp_url(), since it has to match files already
  // on disk.
  def["mcpServers"][0]["url"] = "http://127.0.0.1:8000/mcp";
  return def;
}

Json _read(const fs::path& path) {
  const std::string text = read_text_or_empty(path);
  if (common::strip(text).empty()) return Json::object();
  Json value = common::parse_json(text);
  // Throwing on an array or scalar keeps the user's content from being replaced by a fresh object.
  if (!value.is_object()) throw ValueError("top level is not a JSON object");
  return value;
}

Json _read_yaml(const fs::path& path) {
  const std::string text = read_text_or_empty(path);
  if (common::strip(text).empty()) return Json::object();
  // Converting to JSON lets same() compare the YAML file with the JSON definition.
  Json value = yaml_to_json(YAML::Load(text));
  if (!value.is_object()) throw ValueError("top level is not a YAML object");
  return value;
}

std::vector<McpConfigResult> apply_all(const std::optional<fs::path>& home_dir,
                                       const std::optional<std::set<std::string>>& clients) {
  const fs::path home = home_of(home_dir);
  std::vector<McpConfigResult> results;
  for (const auto& target : _targets(home)) {
    if (!wanted(clients, target.client)) continue;
    // The reference stays valid only until the next emplace_back, which is why the callback using
    // it runs within this iteration.
    auto& record = results.emplace_back(McpConfigResult{target.client, target.path});
    guarded(record, [&] {
      Json config = _read(target.path);
      // A missing root key is created in memory, but one holding another type raises an error
      // before the file is touched.
      if (!config.contains(target.root_key)) config[target.root_key] = Json::object();
      Json& servers = config[target.root_key];
      if (!servers.is_object()) throw ValueError(target.root_key + " is not a JSON object");
      // An identical entry ends the work before the backup and the write, so a repeated run leaves
      // the file alone and modified false.
      if (auto it = servers.find(kEntryName); it != servers.end() && same(*it, target.entry)) return;
      // The copy must precede the write, or it would already contain our entry and could not serve
      // remove_all as the earlier state.
      backup_once(target.path);
      servers[std::string(kEntryName)] = target.entry;
      settings::create_private_directories(target.path.parent_path());
      write_json(target.path, config);
      record.modified = true;
    });
  }
  if (wanted(clients, "Continue")) {
    const fs::path dir = home / ".continue" / "mcpServers";
    const fs::path yaml = dir / _CONTINUE_FILENAME;
    const fs::path legacy = dir / _CONTINUE_LEGACY_FILENAME;
    auto& record = results.emplace_back(McpConfigResult{"Continue", yaml});
    guarded(record, [&] {
      bool legacy_present = false;
      // The legacy file is examined first, so a foreign one stops the work before any YAML file is
      // created beside it.
      if (fs::exists(legacy)) {
        Json data = _read(legacy);
        if (!same(data, _continue_definition()) && !same(data, _continue_legacy_definition()))
          throw ValueError("Continue's quillmere.json already exists and is not managed by Quillmere");
        backup_once(legacy);
        legacy_present = true;
      }
      if (fs::exists(yaml)) {
        if (!same(_read_yaml(yaml), _continue_definition()))
          throw ValueError("Continue's quillmere.yaml already exists and is not managed by Quillmere");
        if (legacy_present) {
          // Deleted only after the YAML file has proved to be ours; if that check throws, the
          // legacy file is still there.
          fs::remove(legacy);
          record.modified = true;
        }
        return;
      }
      settings::create_private_directories(dir);
      settings::write_file_atomically(yaml, continue_yaml());
      // The legacy file goes last, so a failed write of the new definition does not leave the user
      // without either.
      if (legacy_present) fs::remove(legacy);
      record.modified = true;
    });
  }
  return results;
}

std::vector<McpConfigResult> remove_all(const std::optional<fs::path>& home_dir,
                                        const std::optional<std::set<std::string>>& clients) {
  const fs::path home = home_of(home_dir);
  std::vector<McpConfigResult> results;
  for (const auto& target : _targets(home)) {
    if (!wanted(clients, target.client)) continue;
    auto& record = results.emplace_back(McpConfigResult{target.client, target.path});
    guarded(record, [&] {
      if (!fs::exists(target.path)) return;
      Json config = _read(target.path);
      auto servers = config.find(target.root_key);
      if (servers == config.end() || !servers->is_object()) return;
      auto entry = servers->find(kEntryName);
      // A missing or edited entry ends the work with removed still false.
      if (entry == servers->end() || !same(*entry, target.entry)) return;
      servers->erase(std::string(kEntryName));
      record.removed = true;
      // What the apply created holds nothing of the user's once our entry
      // is gone: the file (and the folders made for it) go again. A file
      // that is back to its state before the apply gets its own bytes back.
      const fs::path backup = with_suffix(target.path, ".quillmere.bak");
      if (!fs::exists(backup)) {
        // A size of 1 means the root key is all that is left: {"mcpServers":{}} is deleted, while
        // {"mcpServers":{},"theme":"dark"} is written back without our entry.
        if (servers->empty() && config.size() == 1) {
          fs::remove(target.path);
          remove_empty_folders(target.path.parent_path(), home);
          return;
        }
      } else {
        // Restoring the bytes brings back the user's own formatting, which a fresh dump would
        // lose. A backup that cannot be read or parsed is no error here; the edited configuration
        // is written instead.
        try {
          if (same(config, _read(backup))) {
            replace_user_file(target.path, settings::read_file_bytes(backup, USER_FILE_LIMIT));
            return;
          }
        } catch (const std::exception&) {
        }
      }
      write_json(target.path, config);
    });
  }
  if (wanted(clients, "Continue")) {
    const fs::path dir = home / ".continue" / "mcpServers";
    const fs::path yaml = dir / _CONTINUE_FILENAME;
    const fs::path legacy = dir / _CONTINUE_LEGACY_FILENAME;
    auto& record = results.emplace_back(McpConfigResult{"Continue", yaml});
    guarded(record, [&] {
      // A YAML file with different content is passed over, and the legacy file is then checked on
      // its own.
      if (fs::exists(yaml) && same(_read_yaml(yaml), _continue_definition())) {
        fs::remove(yaml);
        record.removed = true;
      }
      if (fs::exists(legacy)) {
        Json data = _read(legacy);
        if (same(data, _continue_definition()) || same(data, _continue_legacy_definition())) {
          fs::remove(legacy);
          record.removed = true;
        }
      }
      // Folders are considered only after a file of ours was deleted, so a run that removed
      // nothing leaves even empty ones.
      if (record.removed) remove_empty_folders(dir, home);
    });
  }
  return results;
}

}  // namespace engine::mcp_tools
