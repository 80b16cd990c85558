// Two deterministic flags on a candidate memory item, set without any model:
// - `is_revert`: the change that produced it is a revert commit, known by the
//   marker lines git writes into a revert's message;
// - `unverified`: the value it asserts is not confirmed by comparing the
//   top-level literal assignments of a Python file before and after the
//   change (a value the model read into the diff that the code does not
//   show).
// Also the commit id a revert restores, for provenance links.
//
// Pure functions; the patterns are compiled once and shared read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/memory/code/change_awareness/py_values.hpp"

namespace engine::memory::change_awareness {

/// True when a line of the message starts with `Revert "` or the message
/// holds "This reverts commit " and at least 7 lower-case hex digits.
/// Empty or absent: false. Throws common::RegexError for text that is not
/// UTF-8.
bool is_revert_commit(std::optional<std::string_view> commit_message);

/// The id after the first "This reverts commit " (7 to 40 lower-case hex
/// digits, the first 40 of a longer run), or none.
std::optional<std::string> reverted_sha(std::optional<std::string_view> commit_message);

/// Top-level names of a module in the order they first received a literal
/// value, each with its latest literal value.
using ValueMap = std::vector<std::pair<std::string, PyValue>>;

/// The literal values that plain `NAME = literal` statements directly in the
/// module body assign. Other statements, targets and non-literal right-hand
/// sides are skipped (a later non-literal assignment keeps the earlier
/// value). A source that is not valid Python 3.12 gives an empty map.
/// Throws engine::TypeError for an unhashable set member or dictionary
/// key and engine::OverflowError for an integer too large for the
/// float of a complex literal, as the language's literal evaluation does.
ValueMap _top_level_values(std::string_view src);

/// Whether some name assigned a literal in both sources changed its value
/// (by the language's equality) to one whose display text is exactly the
/// target: `value` itself for a text string, else its display text
/// ("5173", "5173.0", "[1, 2]"). Throws what _top_level_values throws.
bool ast_confirms(std::string_view pre_src, std::string_view post_src, const PyValue& value);
bool ast_confirms(std::string_view pre_src, std::string_view post_src, std::string_view value);

struct SignalInputs {
  std::string_view commit_message;
  std::string_view pre_src;
  std::string_view post_src;
  std::optional<PyValue> object_value;
};

/// Sets `cand.is_revert` from the commit message (always, so an empty
/// message clears it), then, when an object value is given and both sources
/// are non-empty, `cand.unverified` to whether the sources fail to confirm
/// it. Changes the candidate in place and returns it. `Candidate` is any
/// record with the two boolean fields `is_revert` and `unverified`. Throws
/// what ast_confirms throws, after `is_revert` is set.
template <class Candidate>
Candidate& classify_candidate(Candidate& cand, const SignalInputs& in) {
  cand.is_revert = is_revert_commit(in.commit_message);
  if (in.object_value && !in.pre_src.empty() && !in.post_src.empty()) {
    cand.unverified = !ast_confirms(in.pre_src, in.post_src, *in.object_value);
  }
  return cand;
}

}  // namespace engine::memory::change_awareness
