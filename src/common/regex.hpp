// Regular expressions over UTF-8 text with PCRE2 (UTF + UCP, JIT-compiled).
//
// Why not std::regex: it lacks lookbehind and Unicode classes, reads `[^]]`
// differently and recurses deeply enough to overflow the stack on long input.
//
// Semantics worth knowing when carrying a pattern over:
// - \d \w \s and case-insensitive matching are Unicode-aware (UCP).
// - `$` matches at the end and before a final newline (as there); use `\z`
//   for the very end (where the scripting world writes `\Z`).
// - \s is Unicode White_Space; it does not match U+001C..U+001F, which the
//   scripting world's \s does: use PY_SPACE (below) where it matters.
//
// Each public call validates the subject's UTF-8 once and then matches with
// PCRE2_NO_UTF_CHECK (repeated checks make long subjects quadratic). Offsets
// are byte offsets into the subject.
//
// Thread safety: a Regex is immutable after construction and may be used
// from many threads at once (match data and the JIT stack are per call /
// per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace common {

/// A pattern that does not compile, a subject that is not valid UTF-8, or a
/// matching failure other than "no match" (e.g. a resource limit).
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One match: group 0 is the whole match. A group that did not take part has
/// no value.
class RegexMatch {
 public:
  RegexMatch() = default;
  RegexMatch(std::string_view subject, std::vector<std::size_t> ovector)
      : subject_(subject), ov_(std::move(ovector)) {}

  std::size_t groups() const { return ov_.size() / 2; }
  bool has(std::size_t group) const;
  std::size_t start(std::size_t group = 0) const { return ov_.at(2 * group); }
  std::size_t end(std::size_t group = 0) const { return ov_.at(2 * group + 1); }
  /// The group's text, empty when it did not take part.
  std::string_view str(std::size_t group = 0) const;
  std::string_view operator[](std::size_t group) const { return str(group); }

 private:
  std::string_view subject_;
  std::vector<std::size_t> ov_;
};

class Regex {
 public:
  struct Options {
    bool caseless = false;   // (?i)
    bool multiline = false;  // (?m): ^ and $ at line breaks
    bool dotall = false;     // (?s): . matches newlines
    bool extended = false;   // (?x)
  };

  /// Compiles `pattern` (UTF + UCP; JIT when available). Throws RegexError
  /// with PCRE2's message and offset.
  explicit Regex(std::string_view pattern);
  Regex(std::string_view pattern, Options options);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  /// First match starting at or after byte `from`.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t from = 0) const;
  /// Match anchored at byte `from` (the scripting world's re.match).
  std::optional<RegexMatch> match(std::string_view subject, std::size_t from = 0) const;
  /// Whole subject must match (re.fullmatch).
  std::optional<RegexMatch> full_match(std::string_view subject) const;
  /// True when the pattern matches anywhere.
  bool contains(std::string_view subject) const { return search(subject).has_value(); }

  /// All non-overlapping matches, left to right (empty matches included, as
  /// finditer yields them).
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  /// Replaces matches with `replacement` inserted literally: "$1" and "\\"
  /// in it stay as they are. `count` 0 means all.
  std::string replace_literal(std::string_view subject, std::string_view replacement,
                              std::size_t count = 0) const;
  /// Replaces each match with what `fn` returns for it.
  std::string replace_with(std::string_view subject,
                           const std::function<std::string(const RegexMatch&)>& fn,
                           std::size_t count = 0) const;

  /// re.split without groups in the pattern: the pieces between matches.
  std::vector<std::string> split(std::string_view subject) const;

  /// Index of a named group (throws RegexError when there is none).
  std::size_t group_index(std::string_view name) const;

  const std::string& pattern() const;

 private:
  enum class Anchor { None, Start, Full };
  std::optional<RegexMatch> run(std::string_view subject, std::size_t from, Anchor anchor,
                                bool checked_utf, std::uint32_t extra_flags = 0) const;
  template <class Emit>
  void for_each_match(std::string_view subject, std::size_t count, Emit emit) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Escapes every character that has a meaning in a pattern (re.escape).
std::string regex_escape(std::string_view text);

/// The scripting world's white space (its \s and str.isspace: Unicode
/// White_Space plus U+001C..U+001F) as the body of a bracket expression, to
/// combine with other members: "[" + PY_SPACE_SET + "-]" is a blank or a
/// hyphen. Listed code point by code point, since PCRE2's \s differs.
inline constexpr std::string_view PY_SPACE_SET =
    R"(\t-\r\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";
/// The same as a class of its own: use it for every \s of a pattern carried
/// over from the scripting world.
inline constexpr std::string_view PY_SPACE =
    R"([\t-\r\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])";

/// The pattern with every "\s" replaced by PY_SPACE. Only for patterns whose
/// "\s" all stand outside bracket expressions.
std::string with_py_space(std::string_view pattern);

}  // namespace common
