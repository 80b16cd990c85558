// The read-side anchor index: every number anchor the enumerator finds in a
// sequence of turns, as an observation (value, unit shape seen at the
// anchor, span, turn id, role, date, raw context, disposition). It binds
// nothing, names no entity and stores nothing: the same turns always give
// the same rows, and every anchor becomes exactly one row ("indexed" only
// for a magnitude stated on the user side, else "excluded-by-policy" or
// "unresolved"), never dropped in silence.
//
// Offsets count code points of the turn text. Pure; patterns built once;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/readings/number_anchors.hpp"

namespace engine::memory::certification {

/// "indexed", "excluded-by-policy", "unresolved".
const std::set<std::string>& DISPOSITIONS();
inline constexpr std::int64_t CONTEXT_RADIUS = 60;

/// Dates and clock times a number inside of which is no magnitude: an ISO
/// date, a one- or two-digit hour, a colon and two digits, or a word
/// beginning with a month's abbreviation and a day number (case-insensitive).
/// The anchor census excludes by the same pattern.
const common::Regex& _DATE_OR_TIME();

/// A span in code points, start inclusive, end exclusive.
using CpSpan = std::pair<std::int64_t, std::int64_t>;
/// The spans of every _DATE_OR_TIME match of `text` (non-overlapping, left
/// to right); `idx` indexes `text`.
std::vector<CpSpan> date_time_spans(std::string_view text, const common::CpIndex& idx);

/// A failed guard (the scripting world's assertion failure).
class AssertionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// One observation row.
struct IndexedAnchor {
  double value = 0.0;
  std::optional<std::string> unit_shape;
  std::pair<std::int64_t, std::int64_t> source_span;
  std::string turn_id;
  std::string role = "user";
  std::optional<std::string> session_date;
  std::string raw_context;
  std::string disposition;
  std::string raw;
  std::string session_id;

  /// The row form: the ten fields by name, `source_span` as [start, end].
  nlohmann::ordered_json to_dict() const;
};

/// The index of `turns` (an array of objects that may carry "turn_id" or
/// "id", "role", "content" or "text", and "session_date"; missing, null,
/// "", 0 and false count as absent, except that a "session_date" key held
/// with null keeps the turn undated). Rows in turn order, and within a turn
/// in the enumerator's order. Anything but an array gives no rows; entries
/// that are not objects are skipped.
std::vector<IndexedAnchor> build_anchor_index(const nlohmann::ordered_json& turns, std::string_view session_id = "",
                                              std::optional<std::string_view> session_date = std::nullopt);

/// Would the index record [start, end) of `text`, surface `raw`, as
/// "indexed"? A user-side role ("user", "human", "customer"; none counts as
/// "user"), a non-blank surface, a span inside the text and not wholly
/// inside a date or clock time, and no determiner or pronoun "one". The
/// value plays no part.
bool is_indexed_magnitude(std::optional<std::string_view> text, std::optional<std::string_view> raw, std::int64_t start,
                          std::int64_t end, std::optional<double> value = std::nullopt,
                          std::optional<std::string_view> role = "user");

/// True when the mention is the word "one"/"ones" used as a determiner or
/// pronoun ("one of our", "no one", "ones that") rather than a magnitude.
bool is_non_magnitude_word_number(std::optional<std::string_view> text, const readings::AnchorMention& mention);

/// Row forms sorted stably by (session_id, turn_id as text, span start, span
/// end, raw, disposition).
std::vector<nlohmann::ordered_json> index_to_canonical_rows(const std::vector<IndexedAnchor>& index);

/// SHA-256 hex of the canonical rows as compact, key-sorted JSON (non-ASCII
/// kept, NaN and Infinity written as such).
std::string index_hash(const std::vector<IndexedAnchor>& index);

/// Share of rows whose disposition is one of DISPOSITIONS; 1.0 when empty.
double disposition_coverage(const std::vector<IndexedAnchor>& index);
double disposition_coverage(const std::vector<nlohmann::ordered_json>& rows);

/// Throws AssertionError "binding fields leaked into index: ['bearer',
/// 'entity']" for the first row form that carries a binding or entity field.
void assert_no_binding_fields(const std::vector<IndexedAnchor>& index);
void assert_no_binding_fields(const std::vector<nlohmann::ordered_json>& rows);

// Steps of the build, offered for tests.
std::string _raw_context(std::string_view text, std::int64_t start, std::int64_t end,
                         std::int64_t radius = CONTEXT_RADIUS);
std::optional<std::string> _unit_shape_at(std::string_view text, const readings::AnchorMention& mention);
readings::AnchorMention _synthetic_mention(double value, std::string_view raw, std::int64_t start, std::int64_t end,
                                             std::string_view text = "");
std::string _disposition(std::string_view role, std::string_view text, const readings::AnchorMention& mention);

}  // namespace engine::memory::certification
