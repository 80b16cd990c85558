#include "tessary_orvo/tool_config/env_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "tessary_orvo/errors.hpp"
#include "tessary_orvo/file_io.hpp"
#include "tessary_orvo/paths.hpp"
#include "tessary_orvo/profile_text.hpp"
#include "tessary_orvo/projects/shell_hook.hpp"

namespace tessary_orvo::tool_config {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kCandidates[] = {".zshrc", ".bash_profile", ".bashrc", ".profile"};

// A shell word as a POSIX shell reads it, when it can be read without running
// anything: quotes and backslashes resolved; nullopt for "$", backticks,
// unterminated quotes or anything after the word but a comment.
std::optional<std::string> evaluate_word(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && text[i] != ' ' && text[i] != '\t') {
    const char c = text[i];
    if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < n && std::strchr("$`\"\\", text[i + 1])) {
          out += text[i + 1];
          i += 2;
        } else if (text[i] == '$' || text[i] == '`') {
          return std::nullopt;
        } else {
          out += text[i++];
        }
      }
      if (i >= n) return std::nullopt;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      out += text[i + 1];
      i += 2;
    } else if (std::strchr("$`;&|<>()", c)) {
      return std::nullopt;
    } else {
      out += c;
      ++i;
    }
  }
  const std::string_view rest = common::strip(text.substr(i));
  if (!rest.empty() && rest.front() != '#') return std::nullopt;
  return out;
}

// The value a line assigns to `name` ("export N=v" or "N=v"), or nullopt when
// the line assigns no such name. An assignment that cannot be evaluated
// counts as its text as written.
std::optional<std::string> assigned_value(std::string_view line, std::string_view name) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(i);
  if (rest.substr(0, 6) == "export" && rest.size() > 6 && (rest[6] == ' ' || rest[6] == '\t'))
    rest = rest.substr(rest.find_first_not_of(" \t", 6));
  if (rest.size() <= name.size() || rest.substr(0, name.size()) != name || rest[name.size()] != '=')
    return std::nullopt;
  const std::string_view value = rest.substr(name.size() + 1);
  if (auto evaluated = evaluate_word(value)) return evaluated;
  return std::string(common::strip(value));
}

// The name an export line of a managed block sets, or "".
std::string exported_name(std::string_view line) {
  if (line.substr(0, 7) != "export ") return {};
  const std::string_view rest = line.substr(7);
  const auto eq = rest.find('=');
  return eq == std::string_view::npos ? std::string() : std::string(rest.substr(0, eq));
}

std::string export_line(std::string_view name, std::string_view value) {
  return "export " + std::string(name) + "='" + common::replace_all(value, "'", "'\"'\"'") + "'";
}

// One candidate profile as read.
struct Profile {
  fs::path path;
  std::string text;  // line ends read as "\n"
  // The first managed block's lines, in order: name -> the line as written.
  std::vector<std::pair<std::string, std::string>> block;
  bool has_block = false;
};

void read_block(Profile& p) {
  const auto begin = p.text.find(_RC_BEGIN_MARKER);
  if (begin == std::string::npos) return;
  const auto end = p.text.find(_RC_END_MARKER, begin + _RC_BEGIN_MARKER.size());
  const auto next = p.text.find(_RC_BEGIN_MARKER, begin + _RC_BEGIN_MARKER.size());
  if (end == std::string::npos || (next != std::string::npos && next < end)) return;
  p.has_block = true;
  const std::string inside = p.text.substr(begin + _RC_BEGIN_MARKER.size(), end - begin - _RC_BEGIN_MARKER.size());
  for (const auto line : common::universal_lines(inside)) {
    std::string name = exported_name(common::strip(line));
    if (!name.empty()) p.block.emplace_back(std::move(name), std::string(common::strip(line)));
  }
}

// The existing candidates, read. `strict`: a profile that cannot be read or
// holds an unterminated block throws; otherwise it is left out.
std::vector<Profile> load_profiles(bool strict) {
  std::vector<Profile> profiles;
  const fs::path home = paths_detail::home_dir();
  for (const char* name : kCandidates) {
    const fs::path path = home / name;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    Profile p{path, {}, {}, false};
    try {
      p.text = read_user_text(path);
      refuse_unterminated_block(path, p.text, _RC_BEGIN_MARKER, _RC_END_MARKER);
    } catch (const std::exception&) {
      if (strict) throw;
      continue;
    }
    read_block(p);
    profiles.push_back(std::move(p));
  }
  return profiles;
}

struct Current {
  std::optional<std::string> value;
  bool from_block = false;
};

Current current_value(const std::vector<Profile>& profiles, std::string_view name) {
  for (const auto& p : profiles)
    for (const auto& [n, line] : p.block)
      if (n == name) return {assigned_value(line, name), true};
  for (const auto& p : profiles) {
    const std::string outside =
        strip_marked_blocks(_rc_strip_block(p.text), projects::HOOK_BEGIN, projects::HOOK_END, AfterBlock::one_line_feed);
    std::optional<std::string> last;
    for (const auto line : common::universal_lines(outside))
      if (auto v = assigned_value(line, name)) last = std::move(v);
    if (last) return {last, false};
  }
  return {};
}

// The profile's text with one block of `lines` at its end (no block when
// `lines` is nullopt).
std::string with_block(const std::string& text, const std::optional<std::vector<std::string>>& lines) {
  std::string out = _rc_strip_block(text);
  if (!lines) return out;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += _RC_BEGIN_MARKER;
  out += '\n';
  for (const auto& line : *lines) out += line + "\n";
  out += _RC_END_MARKER;
  out += '\n';
  return out;
}

std::optional<std::string> text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

Json object_at(const Json& manifest, const char* key) {
  const auto it = manifest.find(key);
  return it != manifest.end() && it->is_object() ? *it : Json::object();
}

std::string now_utc() {
  const auto now = std::chrono::floor<std::chrono::seconds>(common::system_clock().now());
  return common::iso_utc_z(now, common::TimeSpec::Seconds);
}

}  // namespace

fs::path _manifest_dir() { return paths_detail::home_dir() / ".tessary"; }
fs::path _manifest_path() { return _manifest_dir() / "env_managed.json"; }

VarMap default_vars_for_daemon_url(std::string_view url) {
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  VarMap vars;
  vars["ANTHROPIC_BASE_URL"] = base + "/providers/anthropic";
  vars["OPENAI_BASE_URL"] = base + "/providers/auto/v1";
  vars["OPENAI_API_BASE"] = base + "/providers/auto/v1";
  vars["AIDER_OPENAI_API_BASE"] = base + "/providers/auto/v1";
  vars["KIMI_BASE_URL"] = base + "/providers/kimi/v1";
  vars["GOOGLE_GEMINI_BASE_URL"] = base;
  return vars;
}

std::optional<std::string> _read_current_value(std::string_view name) {
  return current_value(load_profiles(/*strict=*/false), name).value;
}

std::vector<fs::path> _rc_files_for_platform() {
  const fs::path home = paths_detail::home_dir();
  std::vector<fs::path> found;
  for (const char* name : kCandidates) {
    std::error_code ec;
    if (fs::exists(home / name, ec)) found.push_back(home / name);
  }
  if (!found.empty()) return found;
  const fs::path bashrc = home / ".bashrc";
  const int fd = ::open(bashrc.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    common::named_logger("tessary_orvo.env_setup")
        ->warn("could not create {}: {}", bashrc.string(), std::strerror(errno));
    return {};
  }
  ::close(fd);
  return {bashrc};
}

std::string _rc_strip_block(std::string_view text) {
  return strip_marked_blocks(text, _RC_BEGIN_MARKER, _RC_END_MARKER, AfterBlock::one_line_feed);
}

std::string _rc_block(const VarMap& vars_map) {
  std::string out = std::string(_RC_BEGIN_MARKER) + "\n";
  for (const auto& [name, value] : vars_map) out += export_line(name, value) + "\n";
  return out + std::string(_RC_END_MARKER) + "\n";
}

void _rc_write_block(const fs::path& rc_path, const VarMap& vars_map) {
  std::error_code ec;
  const bool exists = fs::exists(rc_path, ec);
  const std::string text = exists ? read_user_text(rc_path) : std::string();
  refuse_unterminated_block(rc_path, text, _RC_BEGIN_MARKER, _RC_END_MARKER);
  std::vector<std::string> lines;
  for (const auto& [name, value] : vars_map) lines.push_back(export_line(name, value));
  const std::string updated = with_block(text, lines);
  if (!exists || updated != text) replace_user_file(rc_path, updated);
}

bool _rc_remove_block(const fs::path& rc_path) {
  std::error_code ec;
  if (!fs::exists(rc_path, ec)) return false;
  const std::string text = read_user_text(rc_path);
  refuse_unterminated_block(rc_path, text, _RC_BEGIN_MARKER, _RC_END_MARKER);
  const std::string stripped = _rc_strip_block(text);
  if (stripped == text) return false;
  replace_user_file(rc_path, stripped);
  return true;
}

std::optional<Json> _load_manifest() {
  try {
    const std::string text = read_utf8_file(_manifest_path());
    if (text.starts_with("\xef\xbb\xbf")) return std::nullopt;  // a byte-order mark is not JSON
    Json data = common::parse_json(text);
    if (data.is_object()) return data;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void _save_manifest(const Json& data) {
  create_private_directories(_manifest_dir());
  // The manifest keeps the user's earlier values: private, whatever it replaces.
  write_file_atomically(_manifest_path(), common::dumps(data, common::json_style::indent2));
}

void _delete_manifest() {
  std::error_code ignored;
  fs::remove(_manifest_path(), ignored);
}

EnvApplyResult apply_proxy_env(std::string_view daemon_url, const std::optional<VarMap>& vars_map, bool force) {
  const VarMap vars = vars_map ? *vars_map : default_vars_for_daemon_url(daemon_url);
  EnvApplyResult result;
  result.manifest_path = _manifest_path().string();
  const Json old = _load_manifest().value_or(Json::object());
  const Json old_applied = object_at(old, "applied");
  const Json old_preexisting = object_at(old, "preexisting");

  const std::vector<Profile> before = load_profiles(/*strict=*/true);
  std::set<std::string> kept_block_lines;  // skipped names whose value is a block line
  for (const auto& [name, target] : vars) {
    const Current current = current_value(before, name);
    const bool managed_before = old_applied.contains(name);
    result.preexisting[name] = managed_before ? text_of(old_preexisting.value(name, Json())) : current.value;
    if (current.value == target) {
      result.applied[name] = target;
      continue;
    }
    const bool managed_upgrade = managed_before && current.value && current.value == text_of(old_applied[name]);
    const bool custom = current.value && !common::strip(*current.value).empty();
    if (custom && !force && !managed_upgrade) {
      result.skipped[name] = *current.value;
      if (current.from_block) kept_block_lines.insert(name);
      continue;
    }
    result.applied[name] = target;
  }

  // Every profile is read and checked before the first one is written.
  struct Write {
    fs::path rc;
    std::string text;
    std::optional<std::string> earlier;  // the bytes it held; none when it is new
  };
  std::vector<Write> writes;
  const std::vector<fs::path> rc_files = _rc_files_for_platform();
  // Every existing candidate is among `before`: with none, the one profile
  // listed is the .bashrc that was just created for the block.
  const bool created_profile = before.empty();
  // Without a profile nothing would be in force: that is a failed write, not
  // an apply with a manifest claiming otherwise.
  if (rc_files.empty())
    throw fs::filesystem_error("cannot create", paths_detail::home_dir() / ".bashrc",
                               std::make_error_code(std::errc::permission_denied));
  for (const fs::path& rc : rc_files) {
    std::error_code ec;
    const bool exists = fs::exists(rc, ec);
    const std::string text = exists ? read_user_text(rc) : std::string();
    refuse_unterminated_block(rc, text, _RC_BEGIN_MARKER, _RC_END_MARKER);
    Profile p{rc, text, {}, false};
    read_block(p);
    std::vector<std::string> lines;
    for (const auto& [name, value] : vars) {
      if (result.applied.count(name)) {
        lines.push_back(export_line(name, value));
      } else if (kept_block_lines.count(name)) {
        for (const auto& [n, line] : p.block)
          if (n == name) lines.push_back(line);
      }
    }
    std::string updated = with_block(text, lines);
    if (!exists || updated != text)
      writes.push_back({rc, std::move(updated),
                        exists ? std::optional<std::string>(read_file_bytes(rc, USER_FILE_LIMIT)) : std::nullopt});
    result.rc_files_touched.push_back(rc.string());
  }

  Json manifest = Json::object();
  manifest["version"] = 1;
  manifest["applied_at"] = now_utc();
  manifest["platform"] = std::string(PLATFORM);
  manifest["daemon_url"] = std::string(daemon_url);
  manifest["applied"] = Json::object();
  for (const auto& [name, value] : result.applied) manifest["applied"][name] = value;
  manifest["skipped"] = Json::object();
  for (const auto& [name, value] : result.skipped) manifest["skipped"][name] = value;
  manifest["preexisting"] = Json::object();
  for (const auto& [name, value] : result.preexisting)
    manifest["preexisting"][name] = value ? Json(*value) : Json(nullptr);
  manifest["rc_files"] = result.rc_files_touched;
  // A block without its manifest would claim nothing is applied, and a
  // later remove would judge the new values by an earlier record: when a
  // profile or the manifest cannot be written, the profiles written so far
  // get their earlier bytes back.
  std::size_t written = 0;
  try {
    for (; written < writes.size(); ++written) replace_user_file(writes[written].rc, writes[written].text);
    _save_manifest(manifest);
  } catch (const std::exception&) {
    for (std::size_t i = 0; i < written; ++i) {
      std::error_code ignored;
      try {
        if (writes[i].earlier) replace_user_file(writes[i].rc, *writes[i].earlier);
        else fs::remove(writes[i].rc, ignored);
      } catch (const std::exception&) {
      }
    }
    if (created_profile) {
      std::error_code ignored;
      for (const fs::path& rc : rc_files)
        if (fs::is_regular_file(rc, ignored) && fs::file_size(rc, ignored) == 0) fs::remove(rc, ignored);
    }
    throw;
  }
  return result;
}

EnvRemoveResult remove_proxy_env() {
  EnvRemoveResult result;
  const std::optional<Json> manifest = _load_manifest();
  std::vector<Profile> profiles = load_profiles(/*strict=*/true);
  std::set<std::string> dropped;
  if (!manifest) {
    // Without a record only the block is known to be ours: it goes whole.
    for (const auto& p : profiles)
      for (const auto& [name, line] : p.block)
        if (!result.removed.count(name)) result.removed[name] = assigned_value(line, name).value_or("");
  } else {
    const Json applied = object_at(*manifest, "applied");
    const Json preexisting = object_at(*manifest, "preexisting");
    for (const auto& [name, value] : applied.items()) {
      const std::string applied_value = text_of(value).value_or(common::dumps(value));
      const Current current = current_value(profiles, name);
      if (current.value && *current.value != applied_value) {
        result.not_managed.push_back(name);
        continue;
      }
      if (const auto earlier = text_of(preexisting.value(name, Json())))
        result.restored[name] = *earlier;
      else
        result.removed[name] = applied_value;
      dropped.insert(name);
    }
  }
  for (const auto& p : profiles) {
    if (!p.has_block) continue;
    std::optional<std::vector<std::string>> lines;
    if (manifest) {
      std::vector<std::string> kept;
      for (const auto& [name, line] : p.block)
        if (!dropped.count(name)) kept.push_back(line);
      if (!kept.empty()) lines = std::move(kept);
    }
    const std::string updated = with_block(p.text, lines);
    if (updated == p.text) continue;
    replace_user_file(p.path, updated);
    result.rc_files_touched.push_back(p.path.string());
  }
  if (manifest) _delete_manifest();
  return result;
}

Json status_proxy_env(std::string_view daemon_url) {
  const VarMap expected = default_vars_for_daemon_url(daemon_url);
  const std::vector<Profile> profiles = load_profiles(/*strict=*/false);
  Json current = Json::object();
  Json expected_json = Json::object();
  for (const auto& [name, value] : expected) {
    const auto now = current_value(profiles, name).value;
    current[name] = now ? Json(*now) : Json(nullptr);
    expected_json[name] = value;
  }
  Json status = Json::object();
  std::error_code ec;
  status["manifest_present"] = fs::exists(_manifest_path(), ec);
  status["manifest_path"] = _manifest_path().string();
  status["platform"] = std::string(PLATFORM);
  status["current"] = std::move(current);
  status["expected"] = std::move(expected_json);
  const auto manifest = _load_manifest();
  status["manifest"] = manifest ? *manifest : Json(nullptr);
  return status;
}

bool is_proxy_env_active() {
  std::error_code ec;
  return fs::exists(_manifest_path(), ec);
}

EnvApplyResult apply_data_root(const fs::path& data_dir, bool force) {
  create_private_directories(data_dir);
  VarMap vars;
  vars["TY_DATA_DIR"] = data_dir.lexically_normal().string();
  return apply_proxy_env(DEFAULT_DAEMON_URL, vars, force);
}

}  // namespace tessary_orvo::tool_config
