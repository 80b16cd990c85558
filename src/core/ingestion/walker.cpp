#include "core/ingestion/walker.hpp"

#include "core/ingestion/chunker.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace core::ingestion {

namespace fs = std::filesystem;

namespace {

struct Walk {
  const fs::path& root;
  const WalkCallbacks& callbacks;
  const ProjectSkipPolicy& policy;
  const GitignoreMatcher& matcher;
  WalkStats stats;
  // The components below the resolved root of the directory being listed,
  // when known. The walk enters no link, so a subdirectory's are its
  // directory's and its own name: asking the policy then needs no look-up
  // of every component of its path (two canonical paths per directory).
  std::optional<std::vector<std::string>> parts;

  // Where the walk starts: its components as the policy finds them.
  void begin_at(const fs::path& start) {
    fs::path candidate, resolved_root;
    std::vector<std::string> found;
    if (detail::resolve(start, candidate) && detail::resolve(root, resolved_root) &&
        detail::relative_components(candidate, resolved_root, found))
      parts = std::move(found);
  }

  bool admitted(const fs::directory_entry& entry) {
    if (!parts) return should_walk_dir(entry.path(), root, policy).indexed;
    parts->push_back(entry.path().filename().string());
    const bool indexed = detail::decide_parts(*parts, policy).indexed;
    if (!indexed) parts->pop_back();
    return indexed;
  }

  void directory(const fs::path& dir) {
    if (callbacks.on_directory) callbacks.on_directory(dir);
    ++stats.directories_entered;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    stats.entries_seen += entries.size();
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
      std::error_code type_ec;
      if (entry.is_symlink(type_ec)) continue;
      if (entry.is_directory(type_ec)) {
        if (!admitted(entry)) continue;
        directory(entry.path());
        if (parts) parts->pop_back();
      } else if (!callbacks.directories_only && entry.is_regular_file(type_ec)) {
        if (!detect_language(entry.path())) continue;
        if (!callbacks.defer_file_checks && !should_index(entry.path(), root, policy, matcher).indexed) continue;
        ++stats.files_accepted;
        if (callbacks.on_file) callbacks.on_file(entry.path());
      }
    }
  }
};

}  // namespace

WalkStats walk_project_files(const fs::path& project_root, const WalkCallbacks& callbacks,
                             const ProjectSkipPolicy& policy, const GitignoreMatcher& gitignore_matcher) {
  return walk_project_subtree(project_root, project_root, callbacks, policy, gitignore_matcher);
}

WalkStats walk_project_subtree(const fs::path& project_root, const fs::path& start, const WalkCallbacks& callbacks,
                               const ProjectSkipPolicy& policy, const GitignoreMatcher& gitignore_matcher) {
  Walk walk{project_root, callbacks, policy, gitignore_matcher, {}, std::nullopt};
  walk.begin_at(start);
  walk.directory(start);
  return walk.stats;
}

}  // namespace core::ingestion
