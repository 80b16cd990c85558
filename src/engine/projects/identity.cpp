/*
 * Turns a folder path into a project identity in two steps. A typed path is first resolved to its
 * canonical form or refused with a 400, and an id is then chosen for that canonical path, reusing
 * what the registry already stores. Default ids join a readable slug to a digest of the whole
 * path, so equal folder names in different places stay apart. Nothing here writes to the registry.
 */
#include "engine/projects/identity.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "common/hashing.hpp"
#include "common/mount_table.hpp"
#include "common/net/http_exception.hpp"
#include "common/pytext.hpp"
#include "core/api/project_routes.hpp"
#include "core/ingestion/denylist.hpp"
#include "engine/projects/registry_table.hpp"

namespace engine::projects {
namespace fs = std::filesystem;
using common::net::HTTPException;

namespace {

bool slug_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The size guard keeps "/" from being trimmed away; its name then comes out empty, which slug_of
// turns into "project".
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// For example, "My App (2)" first becomes "My-App-2-", as " (" is one run, and trimming leaves
// "My-App-2".
std::string slug_of(std::string_view name) {
  std::string slug;
  bool in_run = false;
  for (char c : name) {  // bytes: a non-ASCII character is a run of non-slug bytes
    if (slug_char(c)) {
      slug += c;
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  const auto first = slug.find_first_not_of("-.");
  if (first == std::string::npos) return "project";
  slug = slug.substr(first, slug.find_last_not_of("-.") - first + 1);
  // Only ASCII is left by now, so a cut by bytes cannot split a character.
  if (slug.size() > MAX_SLUG_CHARS) slug.resize(MAX_SLUG_CHARS);
  return slug;
}

}  // namespace

// Folding makes "/SRC/app" and "/src/app" share a digest, so a digest alone does not tell such
// folders apart.
std::string path_digest(std::string_view path, std::size_t digits) {
  return common::sha256_hex(common::casefold(path)).substr(0, digits);
}

std::string stable_id(std::string_view path) {
  return "tsp:" + slug_of(last_component(path)) + ":" + path_digest(path, 10);
}

std::string resolve_directory(std::string_view raw_path) {
  const std::string raw(raw_path);
  const fs::path expanded = core::api::expand_user(std::string(common::strip(raw)));
  if (!expanded.is_absolute()) throw HTTPException(400, "project path must be absolute");
  // With an error code, a failed lookup reads as false and ends in a 400 instead of a filesystem
  // exception.
  std::error_code ec;
  if (!fs::exists(expanded, ec)) throw HTTPException(400, "path does not exist: " + raw);
  if (!fs::is_directory(expanded, ec)) throw HTTPException(400, "not a directory: " + raw);
  // This can still fail after both checks pass, for instance when the folder is removed in
  // between.
  const fs::path canonical = fs::canonical(expanded, ec);
  if (ec) throw HTTPException(400, "path does not exist: " + raw);
  // Kernel state (/proc, /sys, /dev, cgroups) is no one's project, and
  // reading it can block or expose other processes.
  if (common::on_kernel_pseudo_filesystem(canonical.string()))
    throw HTTPException(400, "project path is not on a local file system");
  // The folder itself must not be one the indexing policy never reads
  // (credential stores, VCS internals, dependency trees); inside it the
  // policy decides file by file.
  if (canonical.has_parent_path() && canonical != canonical.root_path()) {
    auto decision = core::ingestion::should_walk_dir(canonical, canonical.parent_path());
    // Other reasons for a refusal to walk are deliberately let through; only the fixed deny list
    // blocks registration.
    if (decision.reason.rfind("denylisted-dir:", 0) == 0)
      throw HTTPException(400, "project path is excluded by the indexing policy: " + decision.reason);
  }
  return canonical.string();
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// Two paths that both fail to be examined count as different, not equal.
bool same_physical_directory(const std::string& left, const std::string& right) {
  const auto a = file_identity(left);
  if (!a) return false;
  const auto b = file_identity(right);
  return b && *a == *b;
}

std::string effective_id(core::Connection& conn, const std::string& path,
                         std::optional<std::string_view> requested) {
  if (auto existing = id_for_path(conn, path)) return *existing;
  std::string candidate(common::strip(requested.value_or("")));
  if (candidate.empty()) candidate = stable_id(path);
  bool control = false;
  // The bytes must be unsigned: as negative chars, UTF-8 bytes from 0x80 up would pass for control
  // characters.
  for (unsigned char c : candidate) control = control || c < 32;
  if (control || common::cp_len(candidate) > MAX_REQUESTED_ID_CHARS) throw HTTPException(400, "invalid project_id");
  // The length limit was applied before this suffix, so a 160-character request can yield a
  // 169-character id.
  if (auto holder = row_for_id(conn, candidate); holder && holder->project_path != path)
    candidate += ":" + path_digest(path, 8);
  return candidate;
}

}  // namespace engine::projects
