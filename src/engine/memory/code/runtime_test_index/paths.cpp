/*
 * Resolves paths on disk and converts between them and the slash-separated keys of the index.
 * relative_under compares components of paths that are already resolved, and join_relative goes
 * the other way without touching the disk.
 */
#include "engine/memory/code/runtime_test_index/paths.hpp"

#include "core/ingestion/denylist.hpp"
#include "settings/file_io.hpp"

#include <limits>
#include <vector>

namespace fs = std::filesystem;

namespace engine::memory::runtime_test_index {

fs::path resolve_loose(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

fs::path resolve_strict(const fs::path& path) { return fs::canonical(fs::absolute(path)); }

std::optional<std::string> relative_under(const fs::path& path, const fs::path& root) {
  std::vector<std::string> parts;
  if (!core::ingestion::detail::relative_components(path, root, parts)) return std::nullopt;
  if (parts.empty()) return ".";
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

fs::path join_relative(const fs::path& root, std::string_view relpath) {
  fs::path out = root;
  std::size_t pos = 0;
  while (pos <= relpath.size()) {
    std::size_t next = relpath.find('/', pos);
    if (next == std::string_view::npos) next = relpath.size();
    // Empty components are skipped, so "/x" lands under root; appending an absolute path would
    // replace root. ".." is kept, which leaves containment for the caller to check after
    // resolving.
    if (next > pos) out /= std::string(relpath.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

std::string read_source_file(const fs::path& path) {
  return settings::read_file_bytes(path, std::numeric_limits<std::size_t>::max());
}

}  // namespace engine::memory::runtime_test_index
