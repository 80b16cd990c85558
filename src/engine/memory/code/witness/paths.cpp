/*
 * Reads path texts into components and resolves paths on disk, following links even when their
 * targets are missing. parse_posix drops empty and "." components but keeps "..", so the PosixPath
 * checks can still refuse it. Containment is a text comparison, so both arguments of inside must
 * already have gone through resolution.
 */
#include "engine/memory/code/witness/paths.hpp"

#include <deque>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace engine::memory::witness {

namespace {

// As many links as the kernel follows in one lookup before giving up.
constexpr int MAX_LINKS = 40;

void push_components(std::deque<std::string>& queue, const std::string& text, bool front) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    if (next > pos) parts.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  // The parts go in front as one block to keep their order: "x/y" placed before a waiting "z"
  // gives x, y, z.
  if (front) {
    queue.insert(queue.begin(), parts.begin(), parts.end());
  } else {
    queue.insert(queue.end(), parts.begin(), parts.end());
  }
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // The parent of "/a/b" is "/a", and that of "/a" or "/" is "/", so surplus ".." components stay
  // at the root.
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string join(const std::string& base, const std::string& name) {
  return base == "/" ? "/" + name : base + "/" + name;
}

}  // namespace

std::string PosixPath::text() const {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool PosixPath::relative_non_traversing() const {
  if (absolute || parts.empty()) return false;
  for (const auto& part : parts) {
    if (part == "..") return false;
  }
  return true;
}

bool PosixPath::names_package_python_file() const {
  if (parts.empty() || parts.front() != PACKAGE_FOLDER) return false;
  const std::string& name = parts.back();
  // The suffix is what follows the last dot when that dot is neither the
  // first nor the last character of the name.
  const std::size_t dot = name.rfind('.');
  // For "a.b.py" the last dot is at 3 and the rest is ".py", so it matches. The folder name alone
  // has no dot and fails.
  return dot != std::string::npos && dot > 0 && dot + 1 < name.size() && name.compare(dot, std::string::npos, ".py") == 0;
}

PosixPath parse_posix(std::string_view text) {
  PosixPath out;
  out.absolute = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string_view::npos) next = text.size();
    const std::string_view part = text.substr(pos, next - pos);
    // "a//./b/" yields a and b.
    if (!part.empty() && part != ".") out.parts.emplace_back(part);
    pos = next + 1;
  }
  return out;
}

fs::path join_parts(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path out = root;
  // Appending an absolute path would replace everything before it; parts from parse_posix hold no
  // slash, so they can only extend the root.
  for (const auto& part : parts) out /= part;
  return out;
}

// Walks component by component, with resolved holding the link-free part so far. For /r/l with l
// linking to ../x, resolved is /r when l is met; the queue becomes "..", "x", and the result is
// /x.
fs::path resolve_path(const fs::path& path) {
  std::deque<std::string> pending;
  push_components(pending, fs::absolute(path).string(), false);
  std::string resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    // Handled after earlier links were followed, so ".." leaves the link's target directory and
    // not the directory holding the link.
    if (part == "..") {
      resolved = parent_of(resolved);
      continue;
    }
    const std::string candidate = join(resolved, part);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || links >= MAX_LINKS) {
      // Missing (or a loop of links): taken as written from here on.
      resolved = candidate;
      continue;
    }
    ++links;
    std::error_code ec;
    const fs::path target = fs::read_symlink(candidate, ec);
    if (ec) throw fs::filesystem_error("cannot read link", candidate, ec);
    const std::string text = target.string();
    // An absolute target restarts at the root. A relative one continues from the link's own
    // directory, because resolved has not yet taken in the link's name.
    if (!text.empty() && text.front() == '/') resolved.assign(1, '/');
    push_components(pending, text, true);
  }
  return fs::path(resolved);
}

bool inside(const fs::path& path, const fs::path& root) {
  const std::string p = path.string();
  const std::string r = root.string();
  if (p == r) return true;
  // The added slash keeps /r/ab out of /r/a. The root "/" already ends in one, and a second would
  // match no resolved path.
  const std::string prefix = r == "/" ? r : r + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace engine::memory::witness
