// Matching of paths against git's ignore-pattern format ("gitwildmatch").
//
// A matcher is built once from an ordered list of pattern lines and then
// answers, for a path relative to the project root, whether the path is
// ignored. Every pattern is evaluated against the path relative to the
// project root (patterns of nested ignore files are not re-rooted), the last
// pattern that matches decides, a negated pattern ("!") re-includes, and a
// pattern that matches a directory also matches every path below it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core::ingestion {

/// Answers whether a path relative to the project root is ignored.
/// Implementations are immutable once built and safe to share between
/// threads. `matches` may throw; callers treat a failure as "not ignored".
class IgnoreMatcher {
 public:
  virtual ~IgnoreMatcher() = default;
  /// `relative_path` uses "/" (any "\" is read as "/" too on Windows only).
  virtual bool matches(std::string_view relative_path) const = 0;
};

/// The gitignore matcher of the ingestion policy. Matching a path costs, per
/// pattern, at most the path's length times the pattern's longest run
/// between two stars: no pattern backtracks, however many stars it holds.
class GitWildMatcher final : public IgnoreMatcher {
 public:
  /// Builds the matcher from `lines` in order. Blank lines and comments
  /// ("#" first) contribute nothing. A line that cannot be interpreted (a
  /// trailing lone backslash, an unclosed "[", a pattern that names nothing
  /// such as "/" or "!") is skipped and logged at debug level; the other
  /// lines still apply. A pattern that recurs is kept once, where it last
  /// occurs (the last matching pattern decides, so nothing changes).
  /// `lines_over_limit` records how many lines the caller left out at its
  /// bound. Never throws for pattern content.
  explicit GitWildMatcher(const std::vector<std::string>& lines, std::size_t lines_over_limit = 0);

  bool matches(std::string_view relative_path) const override;

  /// How many distinct patterns the lines became.
  std::size_t pattern_count() const { return patterns_.size(); }
  /// The lines that were skipped as uninterpretable, in order.
  const std::vector<std::string>& skipped_lines() const { return skipped_; }
  /// Lines the caller left out at its bound (see load_gitignore).
  std::size_t lines_over_limit() const { return lines_over_limit_; }

  /// [begin, end) of one component of a glob's text.
  struct Span {
    std::size_t begin, end;
  };
  struct Pattern {
    std::string glob;  // anchored at the root; "**/" prefixed when unanchored
    bool negated = false;
    bool dir_only = false;
    std::vector<Span> components;  // the glob cut at its separators
  };

 private:
  std::vector<Pattern> patterns_;
  std::vector<std::string> skipped_;
  std::size_t lines_over_limit_ = 0;
};

/// Matches `text` against the glob `pattern` the way git does for paths
/// ("*" and "?" stop at "/", "**" as a whole component spans directories,
/// "[...]" classes, "\" escapes). Exposed for tests.
bool wildmatch_path(std::string_view pattern, std::string_view text);

}  // namespace core::ingestion
