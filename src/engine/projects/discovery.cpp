/*
 * Searches breadth-first for Git repositories below the given roots and returns them as JSON with
 * the errors met and a truncation flag. Accepted roots enter a queue at depth 0; a folder taken
 * from it is listed, then either counts as a repository, where the descent ends, or has its
 * subfolders queued one level deeper. Limits out of range throw before the disk is read, while a
 * folder that cannot be listed is passed over and the walk goes on.
 */
#include "engine/projects/discovery.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/mount_table.hpp"
#include "common/pytext.hpp"
#include "core/api/project_routes.hpp"

namespace engine::projects {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Names are stored folded and must be looked up by an entry's folded key, so "Node_Modules" is
// skipped as well as "node_modules".
const std::set<std::string>& skip_names() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (const char* name :
         {"$Recycle.Bin", "System Volume Information", "Windows", "Program Files", "Program Files (x86)",
          "ProgramData", "AppData", "node_modules", "vendor", "target", "dist", "build", ".venv", "venv", ".tox", ".nox",
          ".cache", ".codex", ".gemini", ".grok", ".pytest_cache", ".mypy_cache", "__pycache__", "Norton sandbox"})
      out.insert(common::casefold(name));
    return out;
  }();
  return names;
}

/// Case folding, with the common all-ASCII name folded without ICU.
std::string fold(const std::string& text) {
  // The cast matters where char is signed: a UTF-8 byte above 0x7F would be negative there and
  // pass as ASCII.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? common::ascii_lower(text) : common::casefold(text);
}

struct Entry {
  std::string name;
  std::string key;  // folded name
  unsigned char type = DT_UNKNOWN;
};

/// The entry's type without following links (lstat only when the listing
/// did not say).
unsigned char entry_type(const std::string& dir, const Entry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type;
  struct stat st{};
  // An entry that vanished since the listing stays DT_UNKNOWN, so it is neither a repository
  // marker nor a folder to enter.
  if (::lstat((dir + "/" + entry.name).c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

/// The listing of `dir`, sorted by folded name (stable); false with `error`
/// set when it cannot be listed.
bool list_dir(const std::string& dir, std::vector<Entry>& out, std::string& error) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) {
    error = std::strerror(errno);
    return false;
  }
  errno = 0;
  while (const dirent* d = ::readdir(handle)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    Entry entry{d->d_name, {}, d->d_type};
    entry.key = fold(entry.name);
    out.push_back(std::move(entry));
  }
  // readdir returns null at the end as well as on an error, and errno tells the two apart; it is
  // copied before closedir can change it.
  const int read_error = errno;
  ::closedir(handle);
  if (read_error != 0) {
    error = std::strerror(read_error);
    return false;
  }
  // The system lists entries in no set order; sorting makes the order of the walk, and so what is
  // found before a limit stops it, repeatable for an unchanged tree.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return true;
}

void check_limit(int value, int low, int high, const char* message) {
  if (value < low || value > high) throw std::invalid_argument(message);
}

}  // namespace

std::vector<std::string> fixed_local_drives() { return {"/"}; }

json discover_git_repositories(const std::vector<std::string>& raw_roots, DiscoveryLimits limits,
                               const std::optional<std::string>& mountinfo) {
  check_limit(limits.max_depth, 1, 16, "max_depth must be between 1 and 16");
  check_limit(limits.max_projects, 1, 500, "max_projects must be between 1 and 500");
  check_limit(limits.max_directories, 100, 200000, "max_directories must be between 100 and 200000");

  std::unordered_map<std::string, std::string> mounts;  // mount point -> fstype (the last mount wins)
  // A later mount on the same point covers the earlier one, so its type is the one in effect.
  for (auto& [point, type] : common::parse_mountinfo(mountinfo ? *mountinfo : common::read_mountinfo())) mounts[point] = type;

  json roots = json::array();
  json errors = json::array();
  std::deque<std::pair<std::string, int>> queue;
  for (const auto& raw : raw_roots) {
    const std::string candidate = core::api::expand_user(raw).string();
    std::error_code ec;
    const fs::path path(candidate);
    if (!path.is_absolute() || !fs::is_directory(path, ec)) {
      errors.push_back(candidate + ": not an existing absolute directory");
      continue;
    }
    // Resolving links gives roots that reach the same folder by different names one path, which
    // the visited set then recognises.
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) {
      errors.push_back(candidate + ": " + ec.message());
      continue;
    }
    roots.push_back(resolved.string());
    queue.emplace_back(resolved.string(), 0);
  }

  std::unordered_set<std::string> visited;
  std::vector<std::string> found;
  std::unordered_set<std::string> found_keys;
  long scanned = 0;
  bool truncated = false;
  std::vector<Entry> entries;
  while (!queue.empty()) {
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    // Overlapping roots can queue a folder twice. The queue runs in order of depth, so the visit
    // that counts is the one nearest a root, and the repeat does not use up the directory limit.
    if (!visited.insert(folder).second) continue;
    if (++scanned > limits.max_directories) {
      truncated = true;
      break;
    }
    entries.clear();
    std::string error;
    if (!list_dir(folder, entries, error)) {
      if (errors.size() < MAX_SCAN_ERRORS) errors.push_back(folder + ": " + error);
      continue;
    }
    // A regular file counts too, because linked worktrees and submodules have a .git file instead
    // of a folder; a symbolic link named .git does not.
    const bool marker = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      if (e.name != ".git") return false;
      const auto type = entry_type(folder, e);
      return type == DT_DIR || type == DT_REG;
    });
    if (marker) {
      if (!found_keys.insert(folder).second) continue;
      found.push_back(folder);
      if (found.size() >= static_cast<std::size_t>(limits.max_projects)) {
        truncated = !queue.empty() || entries.size() > 1;
        break;
      }
      continue;
    }
    // With max_depth 1, a root (depth 0) queues its children, and these are still listed and may
    // be repositories, but their own subfolders are not queued.
    if (depth >= limits.max_depth) continue;
    for (const auto& entry : entries) {
      if (skip_names().contains(entry.key)) continue;
      if (entry_type(folder, entry) != DT_DIR) continue;  // links are never followed
      // The root folder needs its own case: "//home" would match neither the mount table's "/home"
      // nor the same folder in the visited set.
      std::string child = folder == "/" ? "/" + entry.name : folder + "/" + entry.name;
      if (auto mount = mounts.find(child); mount != mounts.end() && !common::is_local_disk_filesystem(mount->second))
        continue;
      queue.emplace_back(std::move(child), depth + 1);
    }
  }

  // Sorted by folded path, so case does not split neighbours; paths that fold alike keep the order
  // in which they were found.
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& path : found) keyed.emplace_back(fold(path), path);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json repositories = json::array();
  for (const auto& [key, path] : keyed) repositories.push_back(path);

  json out;
  out["roots"] = std::move(roots);
  out["repositories"] = std::move(repositories);
  out["repository_count"] = found.size();
  // The folder that breaks the limit was counted but not listed: with a limit of 100 the count
  // stops at 101 and 100 is reported.
  out["directories_scanned"] = std::min<long>(scanned, limits.max_directories);
  out["truncated"] = truncated;
  out["errors"] = std::move(errors);
  out["limits"] = {{"max_depth", limits.max_depth},
                   {"max_projects", limits.max_projects},
                   {"max_directories", limits.max_directories}};
  return out;
}

}  // namespace engine::projects
