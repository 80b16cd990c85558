#include "engine/tool_config/agent_config.hpp"

#include <toml++/toml.h>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/errors.hpp"
#include "settings/file_io.hpp"
#include "engine/mcp_tools/client_config.hpp"
#include "settings/paths.hpp"
#include "engine/profile_text.hpp"
#include "settings/toml_values.hpp"

namespace engine::tool_config::agent_config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeaderLine = R"(env_http_headers = { "X-Project-Id" = "QUILLMERE_PROJECT_ID" })";

// The daemon base inside a TOML basic string: a quote or backslash in a
// configured address must not end the string and write keys of its own.
std::string toml_base(std::string_view daemon_url) {
  std::string base(daemon_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string out;
  for (char c : base) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string plain_base(std::string_view daemon_url) {
  std::string base(daemon_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string managed(std::string_view body) {
  return std::string(BEGIN) + "\n" + std::string(body) + std::string(END) + "\n";
}

// A user's own top-level line that a forced apply set aside stands in its
// block behind this prefix; removal puts the line back where it was.
constexpr std::string_view kKeptPrefix = "# quillmere set aside: ";
constexpr std::string_view kTopProvider = "model_provider = \"quillmere\"";

// `raw` with each block that set a user's line aside replaced by that line.
std::string put_back_set_aside(std::string_view raw) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto b = raw.find(BEGIN, pos);
    if (b == std::string_view::npos) break;
    const auto e = raw.find(END, b + BEGIN.size());
    if (e == std::string_view::npos) break;
    const std::string_view inside = raw.substr(b, e - b);
    const auto kept = inside.find(kKeptPrefix);
    if (kept == std::string_view::npos) {
      out.append(raw.substr(pos, e + END.size() - pos));
    } else {
      auto line_end = inside.find_first_of("\r\n", kept);
      if (line_end == std::string_view::npos) line_end = inside.size();
      out.append(raw.substr(pos, b - pos));
      out.append(inside.substr(kept + kKeptPrefix.size(), line_end - kept - kKeptPrefix.size()));
    }
    pos = e + END.size();
  }
  out.append(raw.substr(pos));
  return out;
}

// The user's bytes without any of our blocks, exactly as before the apply.
std::string without_managed(std::string_view raw) {
  return strip_marked_blocks_exact(put_back_set_aside(raw), BEGIN, END);
}

// The offset and length (line end excluded) of a top-level `model_provider`
// line of the user's: one before the first table header.
std::optional<std::pair<std::size_t, std::size_t>> top_level_provider(std::string_view raw) {
  static const common::Regex key(R"(^[ \t]*model_provider[ \t]*=)");
  std::size_t pos = 0;
  while (pos < raw.size()) {
    auto lf = raw.find('\n', pos);
    if (lf == std::string_view::npos) lf = raw.size();
    std::string_view line = raw.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view stripped = common::strip(line);
    if (stripped.starts_with("[")) break;
    if (key.match(line)) return std::pair{pos, line.size()};
    pos = lf + 1;
  }
  return std::nullopt;
}

// The core's MCP endpoint (it follows the configured core address) inside a
// TOML basic string.
std::string toml_mcp_url() { return toml_base(mcp_tools::mcp_url()) + "/"; }

std::string grok_mcp() {
  return "[mcp_servers.quillmere]\n"
         "url = \"" + toml_mcp_url() + "\"\n"
         "headers = { \"X-Project-Id\" = \"${QUILLMERE_PROJECT_ID}\" }\n"
         "enabled = true\n";
}

fs::path home_of(const std::optional<fs::path>& home_dir) {
  return home_dir ? *home_dir : settings::paths_detail::home_dir();
}

fs::path sibling(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += std::string(suffix);
  return out;
}

bool wanted(const std::optional<std::set<std::string>>& clients, const char* name) {
  return !clients || clients->count(name);
}

bool has_header_line(std::string_view text, std::string_view name) {
  const std::string header = "[" + std::string(name) + "]";
  for (const auto line : common::universal_lines(text))
    if (common::strip(line) == header) return true;
  return false;
}

std::string read_or_empty(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  return read_user_bytes(path);
}

// Writes `text` over `path` (one-time backup first). Returns the backup made.
std::optional<fs::path> write_with_backup(const fs::path& path, const std::string& text, AgentConfigResult& result) {
  settings::create_private_directories(path.parent_path());
  std::optional<fs::path> made;
  if (copy_backup_once(path, sibling(path, ".quillmere.bak"))) {
    made = sibling(path, ".quillmere.bak");
    result.backup_path = made;
  }
  replace_user_file(path, text);
  return made;
}

toml::table expected_model(std::string_view daemon_url) {
  toml::table t;
  t.insert("model", "grok-4.6");
  t.insert("base_url", plain_base(daemon_url) + "/providers/xai/v1");
  t.insert("name", "Grok 4.6 via Quillmere");
  t.insert("env_key", "XAI_API_KEY");
  t.insert("env_http_headers", toml::table{{"X-Project-Id", "QUILLMERE_PROJECT_ID"}});
  return t;
}

// The Grok Build file's tables outside the block; empty when it cannot be
// read or parsed (the block writer then reports or appends).
toml::table unmanaged_of(std::string_view text) {
  try {
    if (!common::strip(text).empty()) settings::parse_toml_document(text, "config.toml");
    const std::string rest = _strip_managed(text);
    if (common::strip(rest).empty()) return {};
    return settings::parse_toml_document(rest, "config.toml");
  } catch (const TOMLDecodeError&) {
    return {};
  }
}

const toml::table* xai_model(const toml::table& unmanaged) {
  const toml::node* model = unmanaged.get("model");
  if (!model) return nullptr;
  if (!model->is_table()) throw TypeError("model in .grok/config.toml is not a table");
  const toml::node* entry = model->as_table()->get("quillmere-xai");
  return entry ? entry->as_table() : nullptr;
}

}  // namespace

std::string codex_block(std::string_view daemon_url) {
  const std::string base = toml_base(daemon_url);
  return managed("[model_providers.quillmere]\n"
                 "name = \"Quillmere Scrivan\"\n"
                 "base_url = \"" + base + "/providers/openai/v1\"\n"
                 "wire_api = \"responses\"\n"
                 "env_key = \"OPENAI_API_KEY\"\n" + std::string(kHeaderLine) + "\n"
                 "\n"
                 "[mcp_servers.quillmere]\n"
                 "url = \"" + toml_mcp_url() + "\"\n" + std::string(kHeaderLine) + "\n");
}

std::string codex_default_block() { return managed(std::string(kTopProvider) + "\n"); }

std::string grok_block(std::string_view daemon_url) {
  const std::string base = toml_base(daemon_url);
  return managed("[model.quillmere-xai]\n"
                 "model = \"grok-4.6\"\n"
                 "base_url = \"" + base + "/providers/xai/v1\"\n"
                 "name = \"Grok 4.6 via Quillmere\"\n"
                 "env_key = \"XAI_API_KEY\"\n" + std::string(kHeaderLine) + "\n"
                 "\n" + grok_mcp());
}

std::string grok_mcp_only_block() { return managed(grok_mcp()); }

std::string _strip_managed(std::string_view text) {
  return strip_marked_blocks(text, BEGIN, END, AfterBlock::all_whitespace);
}

namespace {

// The shared block writer: `block` at the end of the file and, with
// `top_provider`, the line that makes our provider the default before the
// first table (a user's own default is kept unless `force` sets it aside).
AgentConfigResult write_blocks(std::string_view client, const fs::path& path, std::string_view block,
                               const std::vector<std::string>& guarded, bool top_provider, bool force) {
  AgentConfigResult result{std::string(client), path};
  std::error_code ec;
  result.found = fs::exists(path, ec);
  std::string raw;
  try {
    raw = read_or_empty(path);
    // A begin marker without its end would let the strip take the user's
    // lines up to our next block with it.
    refuse_unterminated_block(path, raw, BEGIN, END);
  } catch (const fs::filesystem_error& e) {
    result.error = e.what();
    return result;
  } catch (const UnterminatedBlock& e) {
    result.error = e.what();
    return result;
  }
  std::string user = without_managed(raw);
  for (const auto& name : guarded) {
    if (has_header_line(user, name)) {
      result.error = "[" + name + "] already exists outside Quillmere's managed block";
      return result;
    }
  }
  if (top_provider) {
    const std::string eol(line_end_of(user));
    if (const auto own = top_level_provider(user)) {
      const std::string line = user.substr(own->first, own->second);
      const bool ours_already = common::strip(line) == kTopProvider;
      if (!ours_already && force) {
        user = user.substr(0, own->first) + std::string(BEGIN) + eol + std::string(kKeptPrefix) + line + eol +
               std::string(kTopProvider) + eol + std::string(END) + user.substr(own->first + own->second);
      } else if (!ours_already) {
        result.note = "kept your own `" + std::string(common::strip(line)) +
                      "` (re-run with --force to make Quillmere the default; until then use `codex -c "
                      "model_provider=quillmere`)";
      }
    } else {
      user = std::string(BEGIN) + eol + std::string(kTopProvider) + eol + std::string(END) + eol + user;
    }
  }
  std::string_view body = block;
  if (body.ends_with('\n')) body.remove_suffix(1);
  const std::string updated = append_marked_block(user, body);
  if (updated == raw) return result;
  try {
    write_with_backup(path, updated, result);
    result.modified = true;
  } catch (const fs::filesystem_error& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace

AgentConfigResult _apply_block(std::string_view client, const fs::path& path, std::string_view block,
                               const std::vector<std::string>& guarded) {
  return write_blocks(client, path, block, guarded, false, false);
}

AgentConfigResult apply_codex_profile(const std::optional<fs::path>& home_dir, std::string_view daemon_url, bool force) {
  return write_blocks("codex", home_of(home_dir) / ".codex" / "config.toml", codex_block(daemon_url),
                      {"model_providers.quillmere", "mcp_servers.quillmere"}, true, force);
}

AgentConfigResult apply_grok_model(const std::optional<fs::path>& home_dir, std::string_view daemon_url) {
  const fs::path path = home_of(home_dir) / ".grok" / "config.toml";
  std::string text;
  try {
    text = read_or_empty(path);
  } catch (const fs::filesystem_error&) {
    text.clear();
  }
  toml::table unmanaged = unmanaged_of(text);
  const toml::table expected = expected_model(daemon_url);
  toml::table legacy = expected;
  legacy.erase("env_http_headers");

  bool upgraded = false;
  std::optional<fs::path> upgrade_backup;
  if (const toml::table* model = xai_model(unmanaged); model && *model == legacy) {
    static const common::Regex section(std::string(R"((?ms)(^)") + std::string(common::PY_SPACE) +
                                       R"(*\[model\.quillmere-xai\])" + std::string(common::PY_SPACE) +
                                       R"(*\r?\n)(.*?)(?=^)" + std::string(common::PY_SPACE) + R"(*\[|\z))");
    if (const auto m = section.search(text)) {
      const std::string updated = text.substr(0, m->end(1)) + std::string(common::rstrip(m->str(2))) + "\n" +
                                  std::string(kHeaderLine) + "\n\n" + text.substr(m->end(0));
      AgentConfigResult failed{"grok-build", path, true};
      try {
        upgrade_backup = write_with_backup(path, updated, failed);
      } catch (const fs::filesystem_error& e) {
        failed.error = e.what();
        return failed;
      }
      text = updated;
      unmanaged = unmanaged_of(text);
      upgraded = true;
    }
  }
  if (const toml::table* model = xai_model(unmanaged); model && *model == expected) {
    AgentConfigResult result = _apply_block("grok-build", path, grok_mcp_only_block(), {"mcp_servers.quillmere"});
    if (upgraded) {
      result.found = true;
      result.modified = true;
      if (!result.backup_path) result.backup_path = upgrade_backup;
    }
    return result;
  }
  return _apply_block("grok-build", path, grok_block(daemon_url), {"model.quillmere-xai", "mcp_servers.quillmere"});
}

std::vector<AgentConfigResult> apply_all(const std::optional<fs::path>& home_dir, std::string_view daemon_url,
                                         const std::optional<std::set<std::string>>& clients, bool force) {
  std::vector<AgentConfigResult> results;
  if (wanted(clients, "codex")) results.push_back(apply_codex_profile(home_dir, daemon_url, force));
  if (wanted(clients, "grok-build")) results.push_back(apply_grok_model(home_dir, daemon_url));
  return results;
}

std::vector<AgentConfigResult> remove_all(const std::optional<fs::path>& home_dir,
                                          const std::optional<std::set<std::string>>& clients) {
  const fs::path home = home_of(home_dir);
  std::vector<AgentConfigResult> results;
  for (const auto& [client, folder] : {std::pair{"codex", ".codex"}, std::pair{"grok-build", ".grok"}}) {
    if (!wanted(clients, client)) continue;
    const fs::path path = home / folder / "config.toml";
    auto& result = results.emplace_back(AgentConfigResult{client, path});
    std::error_code ec;
    result.found = fs::exists(path, ec);
    if (!result.found) continue;
    try {
      const std::string raw = read_user_bytes(path);
      refuse_unterminated_block(path, raw, BEGIN, END);
      const std::string stripped = without_managed(raw);
      if (stripped == raw) continue;
      // A file the apply created (no backup of an earlier one) that holds
      // nothing else goes again, with the folders made for it.
      std::error_code missing;
      if (common::strip(stripped).empty() && !fs::exists(fs::symlink_status(sibling(path, ".quillmere.bak"), missing))) {
        fs::remove(path);
        remove_empty_folders(path.parent_path(), home);
      } else {
        replace_user_file(path, stripped);
      }
      result.removed = true;
    } catch (const fs::filesystem_error& e) {
      result.error = e.what();
    } catch (const UnterminatedBlock& e) {
      result.error = e.what();
    }
  }
  return results;
}

}  // namespace engine::tool_config::agent_config
