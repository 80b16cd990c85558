#include "programs/core_cli/walk.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "common/pytext.hpp"

namespace programs::core_cli {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 34> kIncludeSuffixes = {
    ".c",   ".cc",  ".cpp", ".cs",   ".css",  ".go",  ".h",    ".hpp", ".html", ".java", ".js",   ".json",
    ".jsx", ".kt",  ".md",  ".mdx",  ".mjs",  ".php", ".ps1",  ".py",  ".pyi",  ".rb",   ".rs",   ".rst",
    ".scss", ".sh", ".sql", ".swift", ".toml", ".ts", ".tsx",  ".txt", ".yaml", ".yml"};

constexpr std::array<std::string_view, 23> kSkipDirs = {
    ".cache", ".git",  ".hg",     ".idea",        ".quillmere", ".quillmere-orvo", ".mypy_cache", ".next",
    ".pytest_cache", ".ruff_cache", ".svn", ".tox", ".venv", ".vscode", "__pycache__", "build", "coverage",
    "dist", "env", "node_modules", "out", "target", "venv"};

constexpr std::array<std::string_view, 9> kSkipFiles = {"package-lock.json", "yarn.lock",    "pnpm-lock.yaml",
                                                        "poetry.lock",       "uv.lock",      "Cargo.lock",
                                                        "Gemfile.lock",      "composer.lock", ".vsix"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  for (auto entry : list)
    if (entry == name) return true;
  return false;
}

bool any_skipped_component(const fs::path& p) {
  for (const auto& part : p)
    if (listed(kSkipDirs, part.string())) return true;
  return false;
}

// The part of the name from its last dot; a dot that starts the name does
// not count. Lower-cased in ASCII: every listed suffix is ASCII, so a
// non-ASCII suffix cannot match either way.
std::string lower_suffix(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return common::ascii_lower(name.substr(dot));
}

bool passes(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!fs::is_regular_file(entry.path(), ec)) return false;  // follows links
  const std::string name = entry.path().filename().string();
  if (listed(kSkipFiles, name)) return false;
  if (!listed(kIncludeSuffixes, lower_suffix(name))) return false;
  const auto size = fs::file_size(entry.path(), ec);
  return !ec && size <= MAX_FILE_BYTES;
}

}  // namespace

void iter_source_files(const fs::path& root, const std::function<void(const FileRef&)>& visit) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return;
  // The root and every folder above it are ancestors of every entry.
  if (any_skipped_component(resolved.relative_path())) return;
  fs::recursive_directory_iterator it(resolved, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      // Nothing below a skipped folder is ever yielded: do not descend.
      if (listed(kSkipDirs, entry.path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    if (!passes(entry)) continue;
    visit(FileRef{entry.path(), entry.path().lexically_relative(resolved).generic_string()});
  }
}

std::optional<std::string> read_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (!ec) bytes.reserve(static_cast<std::size_t>(size));
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> _read_text(const fs::path& p) {
  auto bytes = read_file_bytes(p);
  if (!bytes || !common::valid_utf8(*bytes)) return std::nullopt;
  if (bytes->find('\r') == std::string::npos) return bytes;
  std::string text;
  text.reserve(bytes->size());
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    const char c = (*bytes)[i];
    if (c == '\r') {
      text.push_back('\n');
      if (i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') ++i;
    } else {
      text.push_back(c);
    }
  }
  return text;
}

}  // namespace programs::core_cli
