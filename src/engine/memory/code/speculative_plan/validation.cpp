/*
 * Turns a plan's edit paths and test node ids into accepted forms or refusals. _normal_path and
 * _valid_test_node work on text alone, while _safe_repo_file takes an accepted path and checks it
 * against the disk. Path refusals are thrown with a fixed reason; a bad node id gives false.
 */
#include "engine/memory/code/speculative_plan/validation.hpp"

#include "engine/errors.hpp"
#include "engine/memory/code/runtime_test_index/paths.hpp"
#include "engine/memory/code/runtime_test_index/records.hpp"

namespace fs = std::filesystem;
namespace rti = engine::memory::runtime_test_index;

namespace engine::memory::speculative_plan {

namespace {

bool has_control(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.find('\n') != std::string_view::npos ||
         text.find('\r') != std::string_view::npos;
}

bool has_parent_component(std::string_view path) {
  std::size_t pos = 0;
  // Runs once more when pos equals the size, so a last component after the final slash is tested
  // too. "a/.." is refused, while "a/..b" passes because whole components are compared.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (path.substr(pos, next - pos) == "..") return true;
    pos = next + 1;
  }
  return false;
}

}  // namespace

std::string _normal_path(std::string_view raw) {
  if (raw.empty() || has_control(raw)) throw ValueError("invalid-edit-path");
  if (raw.find('\\') != std::string_view::npos) throw ValueError("non-posix-edit-path");
  const std::string normal = rti::_path(raw);
  if (normal.starts_with('/') || has_parent_component(normal)) throw ValueError("unsafe-edit-path");
  if (!normal.ends_with(".py") || !rti::has_prefix(normal, _PACKAGE_PREFIXES)) {
    throw ValueError("unsupported-edit-path");
  }
  return normal;
}

bool _valid_test_node(std::string_view node) {
  if (node.empty() || has_control(node)) return false;
  const std::size_t marker = node.find("::");
  if (marker == std::string_view::npos) return false;
  // Something must follow the marker: in "tests/a.py::" it sits at 10 and 10 + 2 reaches the size
  // of 12, so the id is refused.
  if (marker + 2 >= node.size()) return false;
  const std::string path = rti::_path(node.substr(0, marker));
  if (path.starts_with('/')) return false;
  if (has_parent_component(path)) return false;
  if (!rti::has_prefix(path, rti::TEST_ID_PREFIXES)) return false;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  // A bare ".py" has size 3 and is refused; "a.py" has 4 and passes.
  return last.size() > 3 && last.ends_with(".py");
}

fs::path _safe_repo_file(const fs::path& root, std::string_view relpath) {
  const fs::path candidate = rti::join_relative(root, relpath);
  fs::path current = root;
  // The walk precedes resolution because a resolved path no longer shows which components were
  // links. For harness/a.py it tests root/harness, then root/harness/a.py.
  for (const auto& part : candidate.lexically_relative(root)) {
    current /= part;
    std::error_code ec;
    // A path that does not exist is not a link; resolution reports it.
    if (fs::symlink_status(current, ec).type() == fs::file_type::symlink) throw ValueError("symlink-edit-path");
  }
  const fs::path resolved = rti::resolve_strict(candidate);
  const auto inside = rti::relative_under(resolved, root);
  if (!inside || *inside == ".") throw ValueError("edit-path-escapes-root");
  if (!fs::is_regular_file(resolved)) throw ValueError("edit-path-not-file");
  return resolved;
}

}  // namespace engine::memory::speculative_plan
