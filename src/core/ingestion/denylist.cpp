/*
 * Judges project paths against name, size, ignore-pattern and content rules, and gathers the
 * patterns that the ignore rule needs. Directory and file checks share one path decision: both
 * paths are resolved, the part below the root is split into components, and the components are
 * tested in order of precedence. A file check goes on to further tests and returns at the first
 * refusal. A caller builds the matcher once per project with the tree walk in the second half,
 * then passes it to each file check; a null matcher means that no patterns apply. The only state
 * kept between calls is constant.
 */
#include "core/ingestion/denylist.hpp"

#include "common/logging.hpp"

#include "common/pytext.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>

namespace core::ingestion {

namespace fs = std::filesystem;

// The file name itself is one of the components tested, so an entry refuses a file of that name as
// well as a directory. Entries may hold capitals, because in_denylist also searches a lower-cased
// copy.
const NameSet HARDCODED_DENYLIST{
    ".astro",      ".aws",          ".build",        ".bundle",     ".config",      ".docker",
    ".DS_Store",   ".dvc",          ".gcp",          ".git",        ".gnupg",       ".gradle",
    ".hg",         ".idea",         ".kube",         ".mypy_cache", ".next",        ".nuxt",
    ".pnpm",       ".pytest_cache", ".ruff_cache",   ".ssh",        ".svelte-kit",  ".svn",
    ".venv",       ".vs",           ".vscode",       ".yarn",       "__pycache__",  "bower_components",
    "build",       "checkpoints",   "dist",          "env",         "logs",         "mlruns",
    "node_modules", "out",          "Pods",          "site-packages", "target",     "temp",
    "Thumbs.db",   "tmp",           "vendor",        "venv",        "wandb"};

const NameSet SECONDARY_SKIP{".coverage", "coverage", "data",  "datasets",        "docs/build",
                             "fixtures",  "mocks",    "site",  "storybook-static"};

// should_index lower-cases a file's extension before the lookup, so "photo.PNG" is found as
// ".png". An entry with a capital letter or without its dot would never match.
const NameSet DENY_FILE_EXTENSIONS{
    ".7z",   ".a",    ".ai",   ".avi",  ".bin",  ".bmp",    ".bz2",   ".ckpt",  ".class",
    ".db",   ".dll",  ".duckdb", ".dylib", ".ear", ".exe",  ".flac",  ".gguf",  ".gif",
    ".gz",   ".jar",  ".jpeg", ".jpg",  ".mkv",  ".mov",    ".mp3",   ".mp4",   ".o",
    ".obj",  ".ogg",  ".onnx", ".pdf",  ".png",  ".psd",    ".pt",    ".pth",   ".pyc",
    ".pyd",  ".pyo",  ".rar",  ".safetensors", ".sketch", ".so", ".sqlite", ".sqlite3", ".svg",
    ".tar",  ".tiff", ".war",  ".wav",  ".webm", ".webp",   ".zip"};

const NameSet DENY_FILE_BASENAMES{"Cargo.lock",   "composer.lock",  "Gemfile.lock", "package-lock.json",
                                  "Pipfile.lock", "pnpm-lock.yaml", "poetry.lock",  "yarn.lock"};

namespace {

std::shared_ptr<spdlog::logger> log() {
  return common::named_logger("quillmere.layer3.ingestion.denylist");
}

// Built on the first call and then shared; the initialisation of a local static is thread-safe.
// HARDCODED_DENYLIST is itself filled during static initialisation, so the first call must come
// after that.
const NameSet& lowered_denylist() {
  static const NameSet lowered = [] {
    NameSet out;
    for (const auto& name : HARDCODED_DENYLIST) out.insert(detail::lower(name));
    return out;
  }();
  return lowered;
}

// The exact lookup comes first and spares the lower-casing for names spelled as listed. The second
// lookup needs the lowered set: "PODS" becomes "pods", which the original set holds only as
// "Pods".
bool in_denylist(std::string_view component) {
  if (HARDCODED_DENYLIST.contains(component)) return true;
  return lowered_denylist().contains(detail::lower(component));
}

}  // namespace

namespace detail {

// Links are followed here, so a link inside the project that points elsewhere is judged by its
// target. A path whose last components don't exist still resolves; `out` is meaningful only when
// the result is true.
bool resolve(const fs::path& p, fs::path& out) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return false;
  out = fs::weakly_canonical(abs, ec);
  return !ec;
}

namespace {
bool same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return detail::lower(a.string()) == detail::lower(b.string());
#else
  return a == b;
#endif
}
}  // namespace

// Walks both paths in step until the root is used up, then collects the rest. With root /a/b,
// /a/b/c/d.py gives "c" and "d.py", /a/bc fails because whole components are compared, and /a/b
// itself succeeds with nothing added. `out` is untouched on failure, since nothing is appended
// before the whole root has matched.
bool relative_components(const fs::path& candidate, const fs::path& root, std::vector<std::string>& out) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // trailing separator of the root
    if (c == candidate.end() || !same_component(*c, *r)) return false;
    ++c;
  }
  for (; c != candidate.end(); ++c)
    if (!c->empty() && *c != ".") out.push_back(c->string());
  return true;
}

std::string lower(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? common::ascii_lower(text) : common::lower(text);
}

// Only the last dot counts: "archive.tar.gz" gives ".gz", while ".gitignore" and "name." give
// nothing. The result is a view into `name`, which must outlive it.
std::string_view name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// A path that cannot be resolved gets the same answer as one outside the root, so an
// operating-system error refuses rather than admits.
IndexDecision decide(const fs::path& full_path, const fs::path& project_root, const ProjectSkipPolicy& policy) {
  fs::path candidate, root;
  std::vector<std::string> parts;
  if (!resolve(full_path, candidate) || !resolve(project_root, root) ||
      !relative_components(candidate, root, parts))
    return IndexDecision::no("outside-project-root");
  return decide_parts(parts, policy);
}

// The fixed list gets a pass of its own over all components, so it wins wherever its match stands:
// for data/node_modules the reason names node_modules, not data. In the second pass an exclusion
// is tested before the secondary list, so a name the user both added and excluded stays refused.
// No components, as for the root itself, means accepted.
IndexDecision decide_parts(const std::vector<std::string>& parts, const ProjectSkipPolicy& policy) {
  for (const auto& part : parts)
    if (in_denylist(part)) return IndexDecision::no("denylisted-dir:" + part);
  for (const auto& part : parts) {
    if (policy.user_excluded_dirs.contains(part)) return IndexDecision::no("user-excluded:" + part);
    if (SECONDARY_SKIP.contains(part) && !policy.user_added_dirs.contains(part))
      return IndexDecision::no("secondary-skip:" + part);
  }
  return IndexDecision::yes();
}

// A file that cannot be opened or read counts as binary, so the caller refuses it. UTF-16 text
// with ASCII characters counts as binary too, because it contains NUL bytes.
bool looks_binary(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[BINARY_SNIFF_BYTES];
  std::size_t got = 0;
  bool failed = false;
  // read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // the file ends. Only the first `got` bytes are initialised, which is why the search below stops
  // there.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return failed || std::memchr(buf, 0, got) != nullptr;
}

// Being noexcept, this must catch everything: an exception that got out would end the process.
bool gitignore_matches(const IgnoreMatcher& matcher, const std::string& relative_path) noexcept {
  try {
    return matcher.matches(relative_path);
  } catch (...) {
    return false;
  }
}

}  // namespace detail

const ProjectSkipPolicy& default_skip_policy() {
  static const ProjectSkipPolicy empty{};
  return empty;
}

IndexDecision should_walk_dir(const fs::path& dir_path, const fs::path& project_root,
                              const ProjectSkipPolicy& policy) {
  return detail::decide(dir_path, project_root, policy);
}

IndexDecision should_index(const fs::path& file_path, const fs::path& project_root,
                           const ProjectSkipPolicy& policy, const GitignoreMatcher& gitignore_matcher) {
  // Resolved once for the path rules and the ignore patterns: each
  // resolution looks up every component of both paths.
  std::vector<std::string> parts;
  {
    fs::path candidate, root;
    if (!detail::resolve(file_path, candidate) || !detail::resolve(project_root, root) ||
        !detail::relative_components(candidate, root, parts))
      return IndexDecision::no("outside-project-root");
  }
  IndexDecision path_decision = detail::decide_parts(parts, policy);
  if (!path_decision.indexed) return path_decision;

  // The name and extension come from the path as given, whereas the components tested above come
  // from the resolved path. For a link the two can differ.
  const std::string name = text::path_name(file_path);
  if (DENY_FILE_BASENAMES.contains(name)) return IndexDecision::no("deny-basename:" + name);
  std::string ext = detail::lower(detail::name_extension(name));
  if (!ext.empty() && DENY_FILE_EXTENSIONS.contains(ext)) return IndexDecision::no("deny-extension:" + ext);

  // stat follows links, so the size is that of the target.
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0)
    return IndexDecision::no("stat-failed:" + text::os_error_text(errno, file_path.string()));
  auto size = static_cast<std::uintmax_t>(st.st_size);
  // The limit is inclusive: 1000000 bytes pass and 1000001 are refused.
  if (size > MAX_FILE_SIZE_BYTES) return IndexDecision::no("too-large:" + std::to_string(size));
  if (size == 0) return IndexDecision::no("empty-file");

  if (gitignore_matcher) {
    // The matcher gets the resolved path relative to the root, joined with '/' and without a
    // leading one, such as "src/app/main.py".
    std::string relative;
    for (const auto& part : parts) {
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    if (detail::gitignore_matches(*gitignore_matcher, relative)) return IndexDecision::no("gitignore");
  }

  if (detail::looks_binary(file_path)) return IndexDecision::no("binary-content");
  return IndexDecision::yes();
}

namespace {

bool is_regular(const struct stat& st) { return S_ISREG(st.st_mode); }

// An ignore file is read only when it is a regular file of at most
// MAX_FILE_SIZE_BYTES, or a link to one inside the project: opening a FIFO
// blocks until a writer comes, and a device or a huge sparse file reads
// without end. The type is checked before the open (so no device is opened)
// and again on the open descriptor (the entry may have been swapped).
bool read_ignore_file(const fs::path& file, const std::optional<fs::path>& resolved_root, std::string& bytes) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return false;  // unreadable: passed over without a message
  if (S_ISLNK(st.st_mode)) {
    fs::path target;
    std::vector<std::string> parts;
    if (!resolved_root || !detail::resolve(file, target) || !detail::relative_components(target, *resolved_root, parts)) {
      log()->warn("gitignore {} skipped: its link leads outside the project", file.string());
      return false;
    }
    // Replaces the link's own metadata with its target's, so that the type and size checks below
    // judge the file that will be read.
    if (::stat(file.c_str(), &st) != 0) return false;
  }
  auto too_large = [&](std::uintmax_t size) {
    log()->warn("gitignore {} skipped: {} bytes exceed the {} byte limit", file.string(), size, MAX_FILE_SIZE_BYTES);
    return false;
  };
  auto not_regular = [&] {
    log()->warn("gitignore {} skipped: not a regular file", file.string());
    return false;
  };
  if (!is_regular(st)) return not_regular();
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_FILE_SIZE_BYTES) return too_large(st.st_size);
  // O_NONBLOCK makes the open return at once even if a FIFO has taken the file's place, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // Closes the descriptor on each return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return false;
  if (!is_regular(st)) return not_regular();
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_FILE_SIZE_BYTES) return too_large(st.st_size);
  // One byte past the ceiling tells a file that grew since the check.
  bytes.resize(MAX_FILE_SIZE_BYTES + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > MAX_FILE_SIZE_BYTES) return too_large(got);
  bytes.resize(got);
  return true;
}

// The pattern lines of a tree, each distinct line once, at its last
// occurrence (the last matching pattern decides, so a line repeated in many
// folders' ignore files costs one line), at most MAX_GITIGNORE_PATTERNS
// distinct lines; later new lines are counted, not kept.
class GatheredLines {
 public:
  void add(std::string_view line) {
    auto it = last_.find(line);
    // A repeat only moves the line to a later place, even when the limit is reached. Adding a, b,
    // a leaves b with 1 and a with 2, so take() returns b, a.
    if (it != last_.end()) {
      it->second = next_++;
      return;
    }
    if (last_.size() >= MAX_GITIGNORE_PATTERNS) {
      // A line that was not kept is not remembered either, so it counts again each time it recurs.
      ++over_limit_;
      return;
    }
    last_.emplace(std::string(line), next_++);
  }
  std::size_t over_limit() const { return over_limit_; }
  std::vector<std::string> take() {
    std::vector<std::pair<std::uint64_t, std::string>> ordered;
    ordered.reserve(last_.size());
    while (!last_.empty()) {
      // The map is sorted by text, so its entries are moved out and sorted by number. Extracting
      // the node gives a mutable key, which lets the string be moved instead of copied. The map is
      // empty afterwards.
      auto node = last_.extract(last_.begin());
      ordered.emplace_back(node.mapped(), std::move(node.key()));
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> lines;
    lines.reserve(ordered.size());
    for (auto& [order, line] : ordered) lines.push_back(std::move(line));
    return lines;
  }

 private:
  std::map<std::string, std::uint64_t, std::less<>> last_;
  std::uint64_t next_ = 0;
  std::size_t over_limit_ = 0;
};

void read_pattern_lines(const fs::path& file, const std::optional<fs::path>& resolved_root, GatheredLines& out) {
  std::string bytes;
  if (!read_ignore_file(file, resolved_root, bytes)) return;
  std::string decoded = text::universal_newlines(text::decode_utf8_replace(bytes));
  // Swapping with an empty string frees the raw buffer now; clear() may keep its capacity.
  std::string().swap(bytes);
  for (auto line : text::split_lf(decoded)) {
    // The stripped form serves only this test. The line is stored with its surrounding whitespace,
    // which can matter in an ignore pattern.
    auto stripped = common::strip(line);
    if (stripped.empty() || stripped.front() == '#') continue;
    out.add(line);
  }
}

// Pre-order walk in sorted order that never follows links and passes over
// directories it cannot list. Directories named exactly like a fixed
// deny-list entry are not entered: their ignore files would be passed over.
void gather(const fs::path& dir, const std::optional<fs::path>& resolved_root, GatheredLines& lines) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> subdirs;
  bool has_ignore_file = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing error ends the loop, but what was found before it is still used.
    if (ec) break;
    const auto& entry = *it;
    std::error_code type_ec;
    std::string name = entry.path().filename().string();
    // Links are never walked into; a linked ignore file is read when it
    // leads to a regular file inside the project.
    if (entry.is_symlink(type_ec)) {
      if (name == ".gitignore") has_ignore_file = true;
    } else if (entry.is_directory(type_ec)) {
      if (!HARDCODED_DENYLIST.contains(name)) subdirs.push_back(entry.path());
    } else if (name == ".gitignore") {
      has_ignore_file = true;
    }
  }
  // A directory's own file is read before those of its subdirectories, so nested patterns come
  // later in the list and take precedence.
  if (has_ignore_file) read_pattern_lines(dir / ".gitignore", resolved_root, lines);
  // Directory iteration has no specified order; sorting makes the pattern order, and so the
  // matching result, repeatable.
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& sub : subdirs) gather(sub, resolved_root, lines);
}

std::vector<std::string> gather_lines(const fs::path& project_root, std::size_t& over_limit) {
  GatheredLines lines;
  fs::path resolved;
  // If the root cannot be resolved, the walk still runs, but linked ignore files are then passed
  // over.
  gather(project_root, detail::resolve(project_root, resolved) ? std::optional(resolved) : std::nullopt, lines);
  over_limit = lines.over_limit();
  return lines.take();
}

}  // namespace

std::vector<std::string> gather_gitignore_lines(const fs::path& project_root) {
  std::size_t over_limit = 0;
  return gather_lines(project_root, over_limit);
}

GitignoreMatcher load_gitignore(const fs::path& project_root) {
  std::vector<std::string> lines;
  std::size_t over_limit = 0;
  // Listing errors are handled inside the walk; this catches what is thrown, such as a failed
  // allocation. The project is then treated as having no ignore rules.
  try {
    lines = gather_lines(project_root, over_limit);
  } catch (const std::exception& e) {
    log()->debug("gitignore walk failed for {}: {}", project_root.string(), e.what());
    return nullptr;
  }
  if (over_limit > 0)
    log()->warn("gitignore patterns of {}: {} line(s) beyond the first {} distinct ones are not applied",
                project_root.string(), over_limit, MAX_GITIGNORE_PATTERNS);
  if (lines.empty()) return nullptr;
  auto matcher = std::make_shared<const GitWildMatcher>(lines, over_limit);
  // The gathered lines may yield no usable pattern; null then lets should_index skip the matching
  // step.
  if (matcher->pattern_count() == 0) return nullptr;
  return matcher;
}

std::size_t gitignore_lines_over_limit(const GitignoreMatcher& matcher) {
  // dynamic_cast of a null pointer gives null, so an absent matcher and one of another type both
  // end in 0.
  const auto* wild = dynamic_cast<const GitWildMatcher*>(matcher.get());
  return wild ? wild->lines_over_limit() : 0;
}

}  // namespace core::ingestion
