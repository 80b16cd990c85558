#include "engine/tool_config/env_setup.hpp"

#include <sys/stat.h>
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
#include "engine/errors.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "engine/profile_text.hpp"
#include "engine/projects/shell_hook.hpp"
#include "settings/proxy_config/config.hpp"

namespace engine::tool_config {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

enum class Syntax { posix, fish };

// bash's profiles, in the order they are listed.
constexpr const char* kBashProfiles[] = {".bash_profile", ".bashrc", ".profile"};

constexpr shells::Markers kMarkers{_RC_BEGIN_MARKER, _RC_END_MARKER, projects::HOOK_BEGIN, projects::HOOK_END};

fs::path fish_file() { return shells::fish_dir() / "conf.d" / std::string(FISH_FILE_NAME); }

Syntax syntax_of(const fs::path& path) { return path.extension() == ".fish" ? Syntax::fish : Syntax::posix; }

// The name a line of a managed block sets ("export NAME=" or "set -gx NAME "), or "".
std::string exported_name(std::string_view line) {
  for (const std::string_view lead : {std::string_view("export "), std::string_view("set -gx ")}) {
    if (!line.starts_with(lead)) continue;
    const std::string_view rest = line.substr(lead.size());
    const auto end = rest.find_first_of(lead == "export " ? "=" : " ");
    return end == std::string_view::npos ? std::string() : std::string(rest.substr(0, end));
  }
  return {};
}

std::string export_line(std::string_view name, std::string_view value, Syntax syntax = Syntax::posix) {
  if (syntax == Syntax::fish)
    return "set -gx " + std::string(name) + " '" +
           common::replace_all(common::replace_all(value, "\\", "\\\\"), "'", "\\'") + "'";
  return "export " + std::string(name) + "='" + common::replace_all(value, "'", "'\"'\"'") + "'";
}

// The value a block line writes for `name` (a line of the form
// export_line gives), or nullopt.
std::optional<std::string> block_line_value(std::string_view line, std::string_view name, Syntax syntax) {
  const std::string lead = syntax == Syntax::fish ? "set -gx " + std::string(name) + " '"
                                                   : "export " + std::string(name) + "='";
  if (!line.starts_with(lead) || !line.ends_with("'") || line.size() <= lead.size()) return std::nullopt;
  const std::string_view body = line.substr(lead.size(), line.size() - lead.size() - 1);
  std::string value;
  if (syntax == Syntax::fish) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\\' && i + 1 < body.size()) ++i;
      else if (body[i] == '\'') return std::nullopt;
      value += body[i];
    }
  } else {
    value = common::replace_all(body, "'\"'\"'", "'");
  }
  return export_line(name, value, syntax) == line ? std::optional<std::string>(value) : std::nullopt;
}

// One profile as found.
struct Profile {
  fs::path path;
  Syntax syntax = Syntax::posix;
  bool exists = false;    // something is at the path (a dangling link included)
  bool readable = false;  // `raw` holds its bytes
  std::optional<std::string> problem;  // why it cannot be edited (the whole message)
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
  for (const auto line : shells::lines_of(inside)) {
    std::string name = exported_name(common::strip(line));
    if (!name.empty()) p.block.emplace_back(std::move(name), std::string(common::strip(line)));
  }
}

// Reads one profile, never throwing: what keeps it from being edited goes
// to `problem`.
Profile load_profile(const fs::path& path) {
  Profile p;
  p.path = path;
  p.syntax = syntax_of(path);
  struct stat st {};
  p.exists = ::lstat(path.c_str(), &st) == 0;
  // Asked of a missing file too: where it would be made matters.
  if (const auto problem = profile_edit_problem(path)) p.problem = path.string() + " " + *problem;
  if (!p.exists) return p;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return p;
  try {
    p.raw = read_profile_bytes(path);
    p.readable = true;
  } catch (const std::exception& e) {
    if (!p.problem) p.problem = path.string() + " cannot be read (" + e.what() + ")";
    return p;
  }
  try {
    refuse_unterminated_block(path, p.raw, _RC_BEGIN_MARKER, _RC_END_MARKER);
  } catch (const UnterminatedBlock& e) {
    p.problem = std::string(e.what()) + " (put the end line back, or delete the begin line)";
    return p;
  }
  read_block(p);
  return p;
}

bool holds_block(const fs::path& path) {
  const Profile p = load_profile(path);
  return p.readable && p.raw.find(_RC_BEGIN_MARKER) != std::string::npos;
}

void add_unique(std::vector<fs::path>& list, const fs::path& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Every file a block of ours may be in, whichever shells are installed now.
std::vector<fs::path> known_profiles() {
  const fs::path home = settings::paths_detail::home_dir();
  std::vector<fs::path> out;
  for (const char* name : kBashProfiles) add_unique(out, home / name);
  for (const fs::path& dir : {shells::zsh_dir(), home})
    for (const char* name : {".zshenv", ".zshrc"}) add_unique(out, dir / name);
  add_unique(out, fish_file());
  return out;
}

std::vector<fs::path> targets_for(const shells::UserShells& us) {
  const fs::path home = settings::paths_detail::home_dir();
  std::vector<fs::path> out;
  if (us.has("bash") || us.login == "sh" || us.login == "dash") {
    for (const char* name : kBashProfiles)
      if (exists_at(home / name)) out.push_back(home / name);
    if (out.empty()) out.push_back(home / ".bashrc");
  }
  if (us.has("zsh")) add_unique(out, shells::zsh_dir() / ".zshenv");
  if (us.has("fish")) add_unique(out, fish_file());
  for (const fs::path& p : known_profiles())
    if (std::find(out.begin(), out.end(), p) == out.end() && holds_block(p)) out.push_back(p);
  return out;
}

// The shells of the user that read none of the files written here.
std::vector<std::string> shells_without_files(const shells::UserShells& us) {
  std::vector<std::string> out;
  for (const auto& name : us.installed)
    if (name != "bash" && name != "zsh" && name != "fish" && name != "sh" && name != "dash") out.push_back(name);
  return out;
}

// What each kind of new shell gets, with `content_of` giving planned bytes.
struct Views {
  explicit Views(shells::Reader::ContentOf content_of = {})
      : shells(shells::user_shells()), views(shells::views_for(shells)), reader(kMarkers, std::move(content_of)) {}
  // The login shell's terminal: what the decisions go by.
  shells::Value primary(std::string_view name) {
    return views.empty() ? shells::Value{} : reader.value(views.front(), name);
  }
  shells::UserShells shells;
  std::vector<shells::View> views;
  shells::Reader reader;
};

std::optional<std::string> value_text(const shells::Value& v) {
  return v.kind == shells::Value::set ? std::optional<std::string>(v.text) : std::nullopt;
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

std::string now_utc() {
  const auto now = std::chrono::floor<std::chrono::seconds>(common::system_clock().now());
  return common::iso_utc_z(now, common::TimeSpec::Seconds);
}

}  // namespace

fs::path _manifest_dir() { return settings::paths_detail::home_dir() / ".tessary"; }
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

shells::Value _read_current_value(std::string_view name) { return Views().primary(name); }

std::vector<fs::path> _rc_files_for_platform() { return targets_for(shells::user_shells()); }

std::string _rc_strip_block(std::string_view text) {
  return strip_marked_blocks_exact(text, _RC_BEGIN_MARKER, _RC_END_MARKER);
}

std::string _rc_block(const VarMap& vars_map) {
  std::string out = std::string(_RC_BEGIN_MARKER) + "\n";
  for (const auto& [name, value] : vars_map) out += export_line(name, value) + "\n";
  return out + std::string(_RC_END_MARKER) + "\n";
}

void _rc_write_block(const fs::path& rc_path, const VarMap& vars_map) {
  const bool exists = exists_at(rc_path);
  Profile p;
  p.path = rc_path;
  if (exists) {
    p.raw = read_profile_bytes(rc_path);
    refuse_unterminated_block(rc_path, p.raw, _RC_BEGIN_MARKER, _RC_END_MARKER);
    read_block(p);
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : vars_map) lines.push_back(export_line(name, value, syntax_of(rc_path)));
  const std::string updated = with_block(p, lines);
  if (!exists || updated != p.raw) replace_user_file(rc_path, updated);
}

bool _rc_remove_block(const fs::path& rc_path) {
  if (!exists_at(rc_path)) return false;
  const std::string raw = read_profile_bytes(rc_path);
  refuse_unterminated_block(rc_path, raw, _RC_BEGIN_MARKER, _RC_END_MARKER);
  const std::string stripped = _rc_strip_block(raw);
  if (stripped == raw) return false;
  replace_user_file(rc_path, stripped);
  return true;
}

std::optional<Json> _load_manifest() {
  try {
    const std::string text = settings::read_utf8_file(_manifest_path());
    if (text.starts_with("\xef\xbb\xbf")) return std::nullopt;  // a byte-order mark is not JSON
    Json data = common::parse_json(text);
    if (data.is_object()) return data;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void _save_manifest(const Json& data) {
  settings::create_private_directories(_manifest_dir());
  // The manifest keeps the user's earlier values: private, whatever it replaces.
  settings::write_file_atomically(_manifest_path(), common::dumps(data, common::json_style::indent2));
}

void _delete_manifest() {
  std::error_code ignored;
  fs::remove(_manifest_path(), ignored);
  // The folder was made for the manifest; it goes when nothing else is in it.
  remove_empty_folders(_manifest_dir(), settings::paths_detail::home_dir());
}

namespace {

// The folders above `file` that do not exist yet, deepest first.
std::vector<fs::path> missing_folders(const fs::path& file) {
  std::vector<fs::path> out;
  const fs::path home = settings::paths_detail::home_dir();
  for (fs::path dir = file.parent_path(); !dir.empty() && dir != home && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (exists_at(dir)) break;
    out.push_back(dir);
  }
  return out;
}

std::vector<std::string> strings_at(const Json& manifest, const char* key) {
  std::vector<std::string> out;
  if (const auto it = manifest.find(key); it != manifest.end() && it->is_array())
    for (const auto& entry : *it)
      if (entry.is_string()) out.push_back(entry.get<std::string>());
  return out;
}

void erase_name(std::vector<std::string>& list, const std::string& name) {
  list.erase(std::remove(list.begin(), list.end(), name), list.end());
}

}  // namespace

EnvApplyResult apply_proxy_env(std::string_view daemon_url, const std::optional<VarMap>& vars_map, bool force) {
  const VarMap vars = vars_map ? *vars_map : default_vars_for_daemon_url(daemon_url);
  EnvApplyResult result;
  result.manifest_path = _manifest_path().string();
  const Json old = _load_manifest().value_or(Json::object());
  const Json old_applied = object_at(old, "applied");
  const Json old_preexisting = object_at(old, "preexisting");

  Views before;
  std::vector<Profile> profiles;
  for (const fs::path& path : targets_for(before.shells)) {
    Profile p = load_profile(path);
    if (p.problem) result.failed.push_back({path.string(), *p.problem});
    else profiles.push_back(std::move(p));
  }

  std::set<std::string> kept_block_lines;  // skipped names whose value is a block line
  for (const auto& [name, target] : vars) {
    // A value that cannot be told is no value of the user's to keep.
    const shells::Value current = before.primary(name);
    const std::optional<std::string> now = value_text(current);
    const bool managed_before = old_applied.contains(name);
    result.preexisting[name] = managed_before ? text_of(old_preexisting.value(name, Json())) : now;
    if (now == target) {
      result.applied[name] = target;
      continue;
    }
    const bool managed_upgrade = managed_before && now && now == text_of(old_applied[name]);
    const bool custom = now && !common::strip(*now).empty();
    if (custom && !force && !managed_upgrade) {
      result.skipped[name] = *now;
      if (current.from_block) kept_block_lines.insert(name);
      continue;
    }
    result.applied[name] = target;
  }

  // The new bytes of each profile: the block where it stands, or (`at_end`)
  // moved to the end of the file, below the user's own lines.
  const auto planned = [&](bool at_end) {
    std::vector<Profile> after;
    for (const Profile& p : profiles) {
      std::vector<std::string> lines;
      for (const auto& [name, value] : vars) {
        if (result.applied.count(name)) {
          lines.push_back(export_line(name, value, p.syntax));
        } else if (kept_block_lines.count(name)) {
          for (const auto& [n, line] : p.block)
            if (n == name) lines.push_back(line);
        }
      }
      Profile next = p;
      if (at_end && p.has_block) {
        Profile stripped = p;
        stripped.raw = _rc_strip_block(p.raw);
        stripped.has_block = false;
        next.raw = with_block(stripped, lines);
      } else {
        next.raw = with_block(p, lines);
      }
      after.push_back(std::move(next));
    }
    return after;
  };
  const auto reading = [](const std::vector<Profile>& after) {
    return Views([&after](const fs::path& path) -> std::optional<std::string> {
      for (const Profile& p : after)
        if (p.path == path) return p.raw;
      return std::nullopt;
    });
  };
  // A name is applied only when every kind of new shell gets our value after
  // the write: a user's own assignment read after the block still wins,
  // unless `force` moves the block below it.
  const auto overridden = [&](const std::vector<Profile>& after) {
    Views views = reading(after);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : result.applied)
      for (const auto& view : views.views) {
        const shells::Value now = views.reader.value(view, name);
        if (now.kind == shells::Value::set && now.text != value) {
          out.emplace_back(name, now.text);
          break;
        }
      }
    return out;
  };
  std::vector<Profile> after = planned(false);
  if (force && !overridden(after).empty()) after = planned(true);
  if (const auto still = overridden(after); !still.empty()) {
    for (const auto& [name, value] : still) {
      result.applied.erase(name);
      if (!common::strip(value).empty()) result.skipped[name] = value;
    }
    after = planned(force);
  }

  struct Write {
    fs::path rc;
    std::string text;
    std::optional<std::string> earlier;  // the bytes it held; none when it is new
    std::vector<fs::path> folders;       // made for it, deepest first
  };
  std::vector<Write> writes;
  for (std::size_t i = 0; i < profiles.size(); ++i)
    if (!profiles[i].exists || after[i].raw != profiles[i].raw)
      writes.push_back({profiles[i].path, after[i].raw,
                        profiles[i].exists ? std::optional<std::string>(profiles[i].raw) : std::nullopt,
                        missing_folders(profiles[i].path)});
  std::vector<std::string> created = strings_at(old, "created_files");
  std::vector<std::string> created_dirs = strings_at(old, "created_folders");
  std::vector<const Write*> done;
  for (const Write& w : writes) {
    try {
      for (auto it = w.folders.rbegin(); it != w.folders.rend(); ++it) fs::create_directory(*it);
      replace_user_file(w.rc, w.text);
      done.push_back(&w);
      if (!w.earlier && std::find(created.begin(), created.end(), w.rc.string()) == created.end())
        created.push_back(w.rc.string());
      for (const fs::path& dir : w.folders) created_dirs.push_back(dir.string());
    } catch (const std::exception& e) {
      for (const fs::path& dir : w.folders) {
        std::error_code ignored;
        fs::remove(dir, ignored);
      }
      result.failed.push_back({w.rc.string(), w.rc.string() + " could not be written (" + e.what() +
                                                  "): check that its folder is yours and writable"});
      const auto it = std::find_if(after.begin(), after.end(), [&](const Profile& p) { return p.path == w.rc; });
      if (it != after.end()) *it = profiles[static_cast<std::size_t>(it - after.begin())];
    }
  }
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const bool failed = std::any_of(result.failed.begin(), result.failed.end(),
                                    [&](const ProfileFailure& f) { return f.path == profiles[i].path.string(); });
    if (!failed) result.rc_files_touched.push_back(profiles[i].path.string());
  }

  // Which kinds of new shell now get every applied value.
  Views now = reading(after);
  for (const auto& view : now.views) {
    const bool routed = std::all_of(result.applied.begin(), result.applied.end(), [&](const auto& entry) {
      const shells::Value v = now.reader.value(view, entry.first);
      return v.kind == shells::Value::set && v.text == entry.second;
    });
    (routed ? result.routed : result.not_routed).push_back(view.label);
  }
  for (const auto& name : shells_without_files(now.shells)) result.not_routed.push_back(name);

  // Without a profile holding the block, nothing would be in force: no
  // manifest claims otherwise.
  if (result.rc_files_touched.empty()) return result;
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
  // Files and folders made for the block hold nothing of the user's:
  // remove deletes them again while they hold nothing else.
  if (!created.empty()) manifest["created_files"] = created;
  if (!created_dirs.empty()) manifest["created_folders"] = created_dirs;
  // A block without its manifest would claim nothing is applied, and a
  // later remove would judge the new values by an earlier record: when the
  // manifest cannot be written, the profiles written get their earlier
  // bytes back.
  try {
    _save_manifest(manifest);
  } catch (const std::exception&) {
    for (const Write* w : done) {
      std::error_code ignored;
      try {
        if (w->earlier) replace_user_file(w->rc, *w->earlier);
        else fs::remove(w->rc, ignored);
        for (const fs::path& dir : w->folders) fs::remove(dir, ignored);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  return result;
}

EnvRemoveResult remove_proxy_env() {
  EnvRemoveResult result;
  const std::optional<Json> manifest = _load_manifest();
  const Json applied = manifest ? object_at(*manifest, "applied") : Json::object();
  const Json preexisting = manifest ? object_at(*manifest, "preexisting") : Json::object();
  const std::vector<std::string> listed = manifest ? strings_at(*manifest, "rc_files") : std::vector<std::string>{};
  const std::vector<std::string> created = manifest ? strings_at(*manifest, "created_files") : std::vector<std::string>{};
  std::vector<fs::path> paths = known_profiles();
  for (const auto& path : listed) add_unique(paths, path);
  std::vector<Profile> profiles;
  for (const fs::path& path : paths)
    if (exists_at(path)) profiles.push_back(load_profile(path));
  Views views;

  // Our lines are the export lines with the value the manifest recorded (or,
  // without a manifest, a proxy address of the system's shape); every other
  // line of a block is the user's and outlives the block.
  const auto ours = [&](const std::string& name, const std::string& line, Syntax syntax) {
    const auto value = block_line_value(line, name, syntax);
    if (!value) return false;
    if (manifest) {
      const auto it = applied.find(name);
      return it != applied.end() && it->is_string() && *value == it->get<std::string>();
    }
    return proxy_shaped(name, *value);
  };
  const auto note = [](std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  };
  if (manifest) {
    for (const auto& [name, value] : applied.items()) {
      const std::string applied_value = text_of(value).value_or(common::dumps(value));
      const std::optional<std::string> now = value_text(views.primary(name));
      if (now && *now != applied_value) {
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
        if (!ours(name, line, p.syntax) || result.removed.count(name)) continue;
        const std::string value = block_line_value(line, name, p.syntax).value_or("");
        if (value_text(views.primary(name)).value_or(value) == value) result.removed[name] = value;
        else note(result.not_managed, name);
      }
  }
  bool left_block = false;
  const auto left_alone = [&](const Profile& p, std::string message) {
    result.failed.push_back({p.path.string(), std::move(message)});
    left_block = true;
    for (const auto& [name, line] : p.block)
      if (ours(name, line, p.syntax)) note(result.not_removed, name);
  };
  for (const auto& p : profiles) {
    const bool was_listed = std::find(listed.begin(), listed.end(), p.path.string()) != listed.end();
    const bool may_hold_block = p.has_block || p.raw.find(_RC_BEGIN_MARKER) != std::string::npos;
    if (p.problem && (may_hold_block || (was_listed && !p.readable))) {
      left_alone(p, *p.problem);
      if (!p.readable)
        for (const auto& [name, value] : applied.items()) note(result.not_removed, name);
      continue;
    }
    if (p.problem || !p.has_block) continue;
    std::vector<std::string> kept;
    for (const auto& [name, line] : p.block) {
      if (ours(name, line, p.syntax)) continue;
      kept.push_back(line);
      note(result.moved_out, name);
    }
    const std::string updated = without_block(p, kept);
    if (updated == p.raw) continue;
    try {
      if (updated.empty() && std::find(created.begin(), created.end(), p.path.string()) != created.end())
        fs::remove(p.path);
      else
        replace_user_file(p.path, updated);
      result.rc_files_touched.push_back(p.path.string());
    } catch (const std::exception& e) {
      left_alone(p, p.path.string() + " could not be written (" + e.what() +
                        "): check that its folder is yours and writable");
    }
  }
  if (manifest)
    for (const auto& dir : strings_at(*manifest, "created_folders")) {
      std::error_code ignored;
      if (fs::is_directory(fs::symlink_status(dir, ignored)) && fs::is_empty(dir, ignored)) fs::remove(dir, ignored);
    }
  // Each name says what happened to it once: a line of ours that stays
  // wins, then the user's line kept, then the user's value in force.
  for (const auto& name : result.not_removed) {
    result.removed.erase(name);
    result.restored.erase(name);
    erase_name(result.not_managed, name);
    erase_name(result.moved_out, name);
  }
  for (const auto& name : result.moved_out) {
    result.removed.erase(name);
    result.restored.erase(name);
    erase_name(result.not_managed, name);
  }
  // A profile left as it was still holds the block: the record stays for
  // the remove that runs once the user has mended it.
  if (manifest && !left_block) _delete_manifest();
  return result;
}

Json status_proxy_env(std::string_view daemon_url) {
  const VarMap expected = default_vars_for_daemon_url(daemon_url);
  Views views;
  Json current = Json::object();
  Json unknown = Json::object();
  Json expected_json = Json::object();
  for (const auto& [name, value] : expected) {
    const shells::Value now = views.primary(name);
    current[name] = now.kind == shells::Value::set ? Json(now.text) : Json(nullptr);
    if (now.kind == shells::Value::unknown) unknown[name] = now.text;
    expected_json[name] = value;
  }
  Json view_list = Json::array();
  for (const auto& view : views.views) {
    Json values = Json::object();
    for (const auto& [name, value] : expected) {
      const shells::Value v = views.reader.value(view, name);
      Json entry = Json::object();
      entry["kind"] = v.kind == shells::Value::set ? "set" : v.kind == shells::Value::unset ? "unset" : "unknown";
      entry["value"] = v.kind == shells::Value::unset ? Json(nullptr) : Json(v.text);
      values[name] = std::move(entry);
    }
    Json item = Json::object();
    item["label"] = view.label;
    item["values"] = std::move(values);
    view_list.push_back(std::move(item));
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
  status["unknown"] = std::move(unknown);
  status["views"] = std::move(view_list);
  status["not_routed"] = shells_without_files(views.shells);
  return status;
}

bool is_proxy_env_active() {
  std::error_code ec;
  return fs::exists(_manifest_path(), ec);
}

EnvApplyResult apply_data_root(const fs::path& data_dir, bool force) {
  settings::create_private_directories(data_dir);
  VarMap vars;
  vars["TY_DATA_DIR"] = data_dir.lexically_normal().string();
  return apply_proxy_env(settings::proxy_config::configured_proxy_url(), vars, force);
}

}  // namespace engine::tool_config
