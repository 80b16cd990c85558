#include "tessary_orvo/tool_config/env_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "common/timefmt.hpp"
#include "tessary_orvo/errors.hpp"
#include "tessary_orvo/file_io.hpp"
#include "tessary_orvo/paths.hpp"
#include "tessary_orvo/profile_text.hpp"
#include "tessary_orvo/projects/shell_hook.hpp"
#include "tessary_orvo/proxy_config/config.hpp"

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

// The file's lines as the shell splits them: at "\n", a CR before it taken
// off (the line ends the file uses are given back unchanged by the writers).
std::vector<std::string_view> shell_lines(std::string_view raw) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    auto lf = raw.find('\n', pos);
    if (lf == std::string_view::npos) lf = raw.size();
    std::string_view line = raw.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

// One candidate profile as read.
struct Profile {
  fs::path path;
  std::string raw;  // the bytes as found
  // The first managed block's lines, in order: name -> the line as written.
  std::vector<std::pair<std::string, std::string>> block;
  bool has_block = false;
  std::size_t block_begin = 0;  // offset of the begin marker in `raw`
  std::size_t block_end = 0;    // offset just past the end marker
};

void read_block(Profile& p) {
  const auto begin = p.raw.find(_RC_BEGIN_MARKER);
  if (begin == std::string::npos) return;
  const auto end = p.raw.find(_RC_END_MARKER, begin + _RC_BEGIN_MARKER.size());
  const auto next = p.raw.find(_RC_BEGIN_MARKER, begin + _RC_BEGIN_MARKER.size());
  if (end == std::string::npos || (next != std::string::npos && next < end)) return;
  p.has_block = true;
  p.block_begin = begin;
  p.block_end = end + _RC_END_MARKER.size();
  const std::string inside = p.raw.substr(begin + _RC_BEGIN_MARKER.size(), end - begin - _RC_BEGIN_MARKER.size());
  for (const auto line : shell_lines(inside)) {
    std::string name = exported_name(common::strip(line));
    if (!name.empty()) p.block.emplace_back(std::move(name), std::string(common::strip(line)));
  }
}

// Reads one profile; throws (read error, not a regular file, not UTF-8,
// unterminated block).
Profile read_profile(const fs::path& path) {
  Profile p{path, read_user_bytes(path), {}, false};
  refuse_unterminated_block(path, p.raw, _RC_BEGIN_MARKER, _RC_END_MARKER);
  read_block(p);
  return p;
}

// The existing candidates, read. `strict`: a profile that cannot be read or
// holds an unterminated block throws; otherwise it is left out.
std::vector<Profile> load_profiles(bool strict) {
  std::vector<Profile> profiles;
  const fs::path home = paths_detail::home_dir();
  for (const char* name : kCandidates) {
    const fs::path path = home / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    try {
      profiles.push_back(read_profile(path));
    } catch (const std::exception&) {
      if (strict) throw;
    }
  }
  return profiles;
}

// The start-up files of the user's shell below the home folder, in the
// order a new login shell reads them, with the files each one sources
// ("." or "source" of a file under ~ or $HOME) read where the source line
// stands. bash: the first of .bash_profile, .bash_login, .profile, then
// .bashrc when none of them sources it (the file every interactive bash
// reads); zsh: .zshenv, .zprofile, .zshrc, .zlogin; any other POSIX shell:
// .profile. fish and PowerShell read none of them.
class ReadOrder {
 public:
  explicit ReadOrder(const std::vector<Profile>& candidates) : candidates_(candidates) {
    home_ = paths_detail::home_dir();
    const auto shell = projects::detect_shell();
    const std::string name = shell ? *shell : "sh";
    if (name == "bash") {
      for (const char* login : {".bash_profile", ".bash_login", ".profile"}) {
        if (exists(home_ / login)) {
          visit(home_ / login, 0);
          break;
        }
      }
      if (!seen_.count((home_ / ".bashrc").string())) visit(home_ / ".bashrc", 0);
    } else if (name == "zsh") {
      for (const char* file : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) visit(home_ / file, 0);
    } else if (name != "fish" && name != "powershell") {
      visit(home_ / ".profile", 0);
    }
  }

  struct Line {
    std::string_view text;
    bool in_block;
  };
  const std::vector<Line>& lines() const { return lines_; }

 private:
  static bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  }

  const std::string* text_of_file(const fs::path& path) {
    for (const auto& p : candidates_)
      if (p.path == path) return &p.raw;
    if (!exists(path)) return nullptr;
    try {
      extra_.push_back(read_user_bytes(path));
    } catch (const std::exception&) {
      return nullptr;
    }
    return &extra_.back();
  }

  void visit(const fs::path& path, int depth) {
    if (depth > 8 || !seen_.insert(path.string()).second) return;
    const std::string* raw = text_of_file(path);
    if (!raw) return;
    static const common::Regex source(
        R"((?:^|[\s;&|{(])(?:\.|source)\s+["']?(?:~|\$HOME|\$\{HOME\})/([^"'\s;&|)]+)["']?)");
    bool in_env = false;
    bool in_hook = false;
    for (const auto line : shell_lines(*raw)) {
      const std::string_view stripped = common::strip(line);
      if (stripped.find(_RC_BEGIN_MARKER) != std::string_view::npos) in_env = true;
      if (stripped.find(projects::HOOK_BEGIN) != std::string_view::npos) in_hook = true;
      const bool was_env = in_env;
      if (stripped.find(_RC_END_MARKER) != std::string_view::npos) in_env = false;
      if (stripped.find(projects::HOOK_END) != std::string_view::npos) {
        in_hook = false;
        continue;
      }
      // The cd hook's exports run only where the user keeps no value of
      // their own (it checks before it sets), so they decide nothing here.
      if (in_hook) continue;
      lines_.push_back({line, was_env});
      if (!was_env && !stripped.starts_with("#"))
        if (const auto m = source.search(stripped)) visit(home_ / std::string(m->str(1)), depth + 1);
    }
  }

  const std::vector<Profile>& candidates_;
  fs::path home_;
  std::set<std::string> seen_;
  std::deque<std::string> extra_;
  std::vector<Line> lines_;
};

struct Current {
  std::optional<std::string> value;
  bool from_block = false;
};

// What a new login shell gets for `name`: the last assignment (or unset)
// in the order the shell reads its files.
Current current_value(const ReadOrder& order, std::string_view name) {
  Current current;
  for (const auto& [line, in_block] : order.lines()) {
    if (auto v = assigned_value(line, name)) {
      current = {std::move(v), in_block};
      continue;
    }
    const std::string_view stripped = common::strip(line);
    if (stripped.starts_with("unset ")) {
      for (const auto& word : common::split_whitespace(stripped.substr(6)))
        if (word == name) current = {};
    }
  }
  return current;
}

Current current_value(const std::vector<Profile>& profiles, std::string_view name) {
  return current_value(ReadOrder(profiles), name);
}

// The block text (markers included, lines joined by "\n", no line end
// after the end marker) for `lines`.
std::string block_of(const std::vector<std::string>& lines) {
  std::string out(_RC_BEGIN_MARKER);
  out += '\n';
  for (const auto& line : lines) out += line + "\n";
  out += _RC_END_MARKER;
  return out;
}

// The profile's bytes with the block holding `lines`: an existing block is
// replaced where it stands (so a user's line below it keeps the last word),
// else the block goes at the end. Every byte outside the block stays.
std::string with_block(const Profile& p, const std::vector<std::string>& lines) {
  // The block's own lines end in "\n" also in a CR LF profile: a shell would
  // read the CR into the value.
  if (!p.has_block) return append_marked_block(p.raw, block_of(lines), "\n");
  const std::string body = block_of(lines);
  // Later blocks (a profile edited by hand) go; the first is the one in force.
  return p.raw.substr(0, p.block_begin) + body +
         strip_marked_blocks_exact(std::string_view(p.raw).substr(p.block_end), _RC_BEGIN_MARKER, _RC_END_MARKER);
}

// The profile's bytes without the block; `kept` (the user's lines found in
// it) stand where the block stood, as ordinary lines of the profile.
std::string without_block(const Profile& p, const std::vector<std::string>& kept) {
  if (!p.has_block) return p.raw;
  if (kept.empty()) return strip_marked_blocks_exact(p.raw, _RC_BEGIN_MARKER, _RC_END_MARKER);
  std::string lines;
  for (const auto& line : kept) lines += (lines.empty() ? "" : "\n") + line;
  return p.raw.substr(0, p.block_begin) + lines + p.raw.substr(p.block_end);
}

// A value of the shape the system writes for `name` (a loopback proxy
// address on some port): without a manifest, only such lines are ours.
bool proxy_shaped(std::string_view name, std::string_view value) {
  static const common::Regex base(R"(^http://(?:localhost|127\.0\.0\.1):[0-9]{1,5})");
  const auto m = base.match(value);
  if (!m) return false;
  const VarMap suffixes = default_vars_for_daemon_url("");
  const auto it = suffixes.find(std::string(name));
  return it != suffixes.end() && value.substr(m->end()) == it->second;
}

std::optional<std::string> text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

Json object_at(const Json& manifest, const char* key) {
  const auto it = manifest.find(key);
  return it != manifest.end() && it->is_object() ? *it : Json::object();
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(sep)) + item;
  return out;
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
  return strip_marked_blocks_exact(text, _RC_BEGIN_MARKER, _RC_END_MARKER);
}

std::string _rc_block(const VarMap& vars_map) {
  std::string out = std::string(_RC_BEGIN_MARKER) + "\n";
  for (const auto& [name, value] : vars_map) out += export_line(name, value) + "\n";
  return out + std::string(_RC_END_MARKER) + "\n";
}

void _rc_write_block(const fs::path& rc_path, const VarMap& vars_map) {
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(rc_path, ec));
  const Profile p = exists ? read_profile(rc_path) : Profile{rc_path, {}, {}, false};
  std::vector<std::string> lines;
  for (const auto& [name, value] : vars_map) lines.push_back(export_line(name, value));
  const std::string updated = with_block(p, lines);
  if (!exists || updated != p.raw) replace_user_file(rc_path, updated);
}

bool _rc_remove_block(const fs::path& rc_path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(rc_path, ec))) return false;
  const Profile p = read_profile(rc_path);
  const std::string stripped = _rc_strip_block(p.raw);
  if (stripped == p.raw) return false;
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
  // The folder was made for the manifest; it goes when nothing else is in it.
  remove_empty_folders(_manifest_dir(), paths_detail::home_dir());
}

EnvApplyResult apply_proxy_env(std::string_view daemon_url, const std::optional<VarMap>& vars_map, bool force) {
  const VarMap vars = vars_map ? *vars_map : default_vars_for_daemon_url(daemon_url);
  EnvApplyResult result;
  result.manifest_path = _manifest_path().string();
  const Json old = _load_manifest().value_or(Json::object());
  const Json old_applied = object_at(old, "applied");
  const Json old_preexisting = object_at(old, "preexisting");

  const std::vector<Profile> before = load_profiles(/*strict=*/true);
  const ReadOrder order_before(before);
  std::set<std::string> kept_block_lines;  // skipped names whose value is a block line
  for (const auto& [name, target] : vars) {
    const Current current = current_value(order_before, name);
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
  const std::vector<fs::path> rc_files = _rc_files_for_platform();
  // Every existing candidate is among `before`: with none, the one profile
  // listed is the .bashrc that was just created for the block.
  const bool created_profile = before.empty();
  // Without a profile nothing would be in force: that is a failed write, not
  // an apply with a manifest claiming otherwise.
  if (rc_files.empty())
    throw fs::filesystem_error("cannot create", paths_detail::home_dir() / ".bashrc",
                               std::make_error_code(std::errc::permission_denied));
  std::vector<Profile> profiles;
  for (const fs::path& rc : rc_files) {
    if (user_file_read_only(rc)) {
      result.rc_files_read_only.push_back(rc.string());
      continue;
    }
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(rc, ec));
    profiles.push_back(exists ? read_profile(rc) : Profile{rc, {}, {}, false});
  }
  if (profiles.empty())
    throw ReadOnlyProfiles("every shell profile is read-only (" + joined(result.rc_files_read_only, ", ") +
                           "); nothing was written");
  // The new bytes of each profile: the block where it stands, or (`at_end`)
  // moved to the end of the file, below the user's own lines.
  const auto planned = [&](bool at_end) {
    std::vector<Profile> after;
    for (const Profile& p : profiles) {
      std::vector<std::string> lines;
      for (const auto& [name, value] : vars) {
        if (result.applied.count(name)) {
          lines.push_back(export_line(name, value));
        } else if (kept_block_lines.count(name)) {
          for (const auto& [n, line] : p.block)
            if (n == name) lines.push_back(line);
        }
      }
      Profile next = p;
      if (at_end && p.has_block) {
        Profile stripped{p.path, _rc_strip_block(p.raw), {}, false};
        next.raw = with_block(stripped, lines);
      } else {
        next.raw = with_block(p, lines);
      }
      after.push_back(std::move(next));
    }
    return after;
  };
  // A name is applied only when a new shell gets our value after the write:
  // the user's own assignment below the block still wins, unless `force`
  // moves the block below it.
  // (A name no file of the user's shell sets, when the shell reads none of
  // the profiles written, is not overridden: nothing of the user's wins.)
  const auto overridden = [&](const std::vector<Profile>& after) {
    const ReadOrder order(after);
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& [name, value] : result.applied) {
      const Current now = current_value(order, name);
      if (now.value && now.value != value) out.emplace_back(name, now.value);
    }
    return out;
  };
  std::vector<Profile> after = planned(false);
  if (force && !overridden(after).empty()) after = planned(true);
  const auto still = overridden(after);
  if (!still.empty()) {
    for (const auto& [name, value] : still) {
      result.applied.erase(name);
      if (value && !common::strip(*value).empty()) result.skipped[name] = *value;
    }
    after = planned(force);
  }
  std::vector<Write> writes;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(profiles[i].path, ec));
    if (!exists || after[i].raw != profiles[i].raw)
      writes.push_back({profiles[i].path, after[i].raw,
                        exists ? std::optional<std::string>(profiles[i].raw) : std::nullopt});
    result.rc_files_touched.push_back(profiles[i].path.string());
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
  // A profile made for the block holds nothing of the user's: remove
  // deletes it again while it holds nothing else.
  if (created_profile) manifest["created_files"] = result.rc_files_touched;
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
  const std::vector<Profile> profiles = load_profiles(/*strict=*/true);
  const ReadOrder order(profiles);
  const Json applied = manifest ? object_at(*manifest, "applied") : Json::object();
  const Json preexisting = manifest ? object_at(*manifest, "preexisting") : Json::object();
  std::set<std::string> created;
  if (manifest)
    if (const auto it = manifest->find("created_files"); it != manifest->end() && it->is_array())
      for (const auto& entry : *it)
        if (entry.is_string()) created.insert(entry.get<std::string>());

  // Our lines are the export lines with the value the manifest recorded (or,
  // without a manifest, a proxy address of the system's shape); every other
  // line of a block is the user's and outlives the block.
  const auto ours = [&](const std::string& name, const std::string& line) {
    const auto value = assigned_value(line, name);
    if (!value) return false;
    if (manifest) {
      const auto it = applied.find(name);
      return it != applied.end() && it->is_string() && line == export_line(name, it->get<std::string>());
    }
    return proxy_shaped(name, *value) && line == export_line(name, *value);
  };
  const auto note = [](std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  };
  if (manifest) {
    for (const auto& [name, value] : applied.items()) {
      const std::string applied_value = text_of(value).value_or(common::dumps(value));
      const Current current = current_value(order, name);
      if (current.value && *current.value != applied_value) {
        note(result.not_managed, name);
        continue;
      }
      if (const auto earlier = text_of(preexisting.value(name, Json())))
        result.restored[name] = *earlier;
      else
        result.removed[name] = applied_value;
    }
  } else {
    for (const auto& p : profiles)
      for (const auto& [name, line] : p.block) {
        if (!ours(name, line) || result.removed.count(name)) continue;
        const std::string value = assigned_value(line, name).value_or("");
        if (current_value(order, name).value == value) result.removed[name] = value;
        else note(result.not_managed, name);
      }
  }
  bool left_block = false;
  for (const auto& p : profiles) {
    if (!p.has_block) continue;
    if (user_file_read_only(p.path)) {
      result.rc_files_read_only.push_back(p.path.string());
      left_block = true;
      continue;
    }
    std::vector<std::string> kept;
    for (const auto& [name, line] : p.block) {
      if (ours(name, line)) continue;
      kept.push_back(line);
      note(result.moved_out, name);
    }
    const std::string updated = without_block(p, kept);
    if (updated == p.raw) continue;
    std::error_code ec;
    if (updated.empty() && created.count(p.path.string()))
      fs::remove(p.path, ec);
    else
      replace_user_file(p.path, updated);
    result.rc_files_touched.push_back(p.path.string());
  }
  // A profile left read-only still holds the block: the record stays for
  // the remove that runs once the user makes it writable.
  if (manifest && !left_block) _delete_manifest();
  return result;
}

Json status_proxy_env(std::string_view daemon_url) {
  const VarMap expected = default_vars_for_daemon_url(daemon_url);
  const std::vector<Profile> profiles = load_profiles(/*strict=*/false);
  const ReadOrder order(profiles);
  Json current = Json::object();
  Json expected_json = Json::object();
  for (const auto& [name, value] : expected) {
    const auto now = current_value(order, name).value;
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
  return apply_proxy_env(proxy_config::configured_proxy_url(), vars, force);
}

}  // namespace tessary_orvo::tool_config
