// The indexing file policy: which directories of an opted-in project a walker
// may descend into and which files may be handed to the source chunker.
//
// Three layers: a fixed deny list nothing overrides, a secondary skip list
// the user may re-admit per project (plus directories the user excludes),
// and file rules (lock files, non-text extensions, size, emptiness, the
// project's ignore files, a content sniff). Every answer is an IndexDecision
// whose reason text names the rule and the offending detail.
//
// All functions are reentrant: they share only immutable constants. None of
// them raises to report a refusal.
#pragma once

#include "core/ingestion/gitignore.hpp"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace core::ingestion {

/// One decision: accepted (empty reason), or refused with a fixed reason text.
struct IndexDecision {
  bool indexed = false;
  std::string reason;

  static IndexDecision yes(std::string reason = {}) { return {true, std::move(reason)}; }
  static IndexDecision no(std::string reason) { return {false, std::move(reason)}; }

  auto operator<=>(const IndexDecision&) const = default;
};

/// One project's choices over the secondary skip list. Entries are single
/// path components compared exactly (letter case included); an entry holding
/// a separator never matches anything.
struct ProjectSkipPolicy {
  std::set<std::string, std::less<>> user_added_dirs;
  std::set<std::string, std::less<>> user_excluded_dirs;

  bool operator==(const ProjectSkipPolicy&) const = default;
};

using NameSet = std::set<std::string, std::less<>>;

/// Dependency/build output, VCS internals, credential stores, tool state and
/// two OS litter files (47 names; compared without regard to letter case).
extern const NameSet HARDCODED_DENYLIST;
/// Skipped unless the project re-admits them (9 names, exact comparison).
extern const NameSet SECONDARY_SKIP;
/// Lower-case extensions of non-text formats, with their dot (52).
extern const NameSet DENY_FILE_EXTENSIONS;
/// Lock-file names (8, exact comparison).
extern const NameSet DENY_FILE_BASENAMES;

/// Largest indexable file: a decimal million bytes (not 1 MiB).
inline constexpr std::uintmax_t MAX_FILE_SIZE_BYTES = 1000000;
/// Most distinct ignore-pattern lines gathered for one project (the rest are
/// left out, and the project's indexing status says so).
inline constexpr std::size_t MAX_GITIGNORE_PATTERNS = 10000;
/// Bytes read from the start of a file by the content sniff.
inline constexpr std::size_t BINARY_SNIFF_BYTES = 8192;

/// The empty policy used when a caller gives none.
const ProjectSkipPolicy& default_skip_policy();

/// A project's gathered ignore rules, or null when no rules apply. Immutable
/// and shareable between threads.
using GitignoreMatcher = std::shared_ptr<const IgnoreMatcher>;

/// Whether a walker may descend into `dir_path` (the path decision only).
/// The project root itself is accepted.
IndexDecision should_walk_dir(const std::filesystem::path& dir_path,
                              const std::filesystem::path& project_root,
                              const ProjectSkipPolicy& policy = default_skip_policy());

/// Whether `file_path` goes to the chunker. Tests run cheapest first: path
/// components, name, extension, one metadata read, the ignore matcher, then a
/// read of at most BINARY_SNIFF_BYTES. The file is opened only when every
/// other test has passed.
IndexDecision should_index(const std::filesystem::path& file_path,
                           const std::filesystem::path& project_root,
                           const ProjectSkipPolicy& policy = default_skip_policy(),
                           const GitignoreMatcher& gitignore_matcher = nullptr);

/// Gathers every ".gitignore" below `project_root` (the root's own first,
/// then nested ones in sorted walk order; none below a fixed deny-list
/// directory, compared with letter case) into one matcher. A line repeated
/// (in one file or many) is kept once, at its last occurrence; past
/// MAX_GITIGNORE_PATTERNS distinct lines further new ones are left out,
/// with one warning, and counted in the matcher (gitignore_lines_over_limit).
/// Returns null when
/// there are no patterns or the walk fails. A pattern line that cannot be
/// interpreted is skipped (logged at debug) and the others still apply.
/// Only a regular file of at most MAX_FILE_SIZE_BYTES is read, or a link to
/// one inside the project; any other ".gitignore" (FIFO, device, socket, a
/// link leading outside, a larger file) is skipped with a warning and never
/// blocks the caller.
GitignoreMatcher load_gitignore(const std::filesystem::path& project_root);

/// The pattern lines that `load_gitignore` would build its matcher from, in
/// order (exposed for tests and diagnostics).
std::vector<std::string> gather_gitignore_lines(const std::filesystem::path& project_root);

/// How many lines `load_gitignore` left out at its bound (0 for null or a
/// matcher of another kind).
std::size_t gitignore_lines_over_limit(const GitignoreMatcher& matcher);

namespace detail {
/// `p` made absolute (against the working directory) and canonical,
/// following links as far as the path exists; false on an operating-system
/// error.
bool resolve(const std::filesystem::path& p, std::filesystem::path& out);
/// Appends the components of `candidate` below `root` to `out`; false when
/// it does not lie at or below the root (whole components compared, both
/// already resolved).
bool relative_components(const std::filesystem::path& candidate, const std::filesystem::path& root,
                         std::vector<std::string>& out);
/// The path decision for a directory or a file whose components below the
/// resolved project root are `parts`.
IndexDecision decide_parts(const std::vector<std::string>& parts, const ProjectSkipPolicy& policy);
/// The path decision for a directory or a file.
IndexDecision decide(const std::filesystem::path& full_path, const std::filesystem::path& project_root,
                     const ProjectSkipPolicy& policy);
/// Whether the first BINARY_SNIFF_BYTES bytes hold a NUL, or the file cannot
/// be read.
bool looks_binary(const std::filesystem::path& path);
/// One guarded match: a failing matcher means "not ignored".
bool gitignore_matches(const IgnoreMatcher& matcher, const std::string& relative_path) noexcept;
/// The extension of a file name ("" when the last dot is the first or last
/// character, or there is none).
std::string_view name_extension(std::string_view name);
/// Lower-cases the way the policy compares names (full Unicode mapping).
std::string lower(std::string_view text);
}  // namespace detail

}  // namespace core::ingestion
