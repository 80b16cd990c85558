// When two numeric mentions of chat turns are one quantity told again, and
// the sum of a SUM answer's source numbers once such re-tellings are
// collapsed.
//
// A re-telling is cross-utterance only (two mentions of one turn are never
// merged), is judged on the clause or list item that holds each mention
// after general discourse openers ("again", "as noted") are stripped, needs
// more context overlap without a unit than with a shared one, and a pair in
// the near-threshold band that would change the total makes the collapse
// abstain rather than pick either total. No entity is resolved and no value
// bound: the only vocabularies are a general stop-word set and the openers.
//
// Offsets and lengths count code points. Every operation but
// `hot_path_collision_sum` is pure; that one only reads through the caller's
// connection. Nothing is cached; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/memory/plans/answer_evidence/numeric_integrity.hpp"
#include "engine/memory/facts/certification/anchor_index.hpp"

namespace engine::memory::answer_evidence::mention_collapse {

using answer_evidence::SupportingTurns;
using certification::IndexedAnchor;
using Json = nlohmann::ordered_json;

/// Least context overlap proving identity when both carry the same unit.
inline constexpr double DEFAULT_OVERLAP = 0.55;
/// Least context overlap proving identity without a unit.
inline constexpr double DEFAULT_OVERLAP_UNITLESS = 0.7;
/// Largest difference at which two values are equal.
inline constexpr double DEFAULT_VALUE_EPS = 1e-06;

/// The 42 stop words the overlap ignores (lower case, "not" among them).
const std::set<std::string, std::less<>>& _STOP();

/// The content tokens of a text: maximal runs of ASCII letters and digits
/// (and the four letters that fold onto them case-blind: U+0130, U+0131,
/// U+017F, the Kelvin sign), lower-cased, longer than one code point and
/// not stop words. "$40" gives "40"; "3.50" gives only "50".
std::set<std::string> _tokens(std::optional<std::string_view> text);

/// Jaccard overlap of the two token sets; 1.0 when both are empty, 0.0 when
/// only one is.
double lexical_overlap(std::optional<std::string_view> a, std::optional<std::string_view> b);

/// The clause or list item of `text` holding [start, end): bounded by the
/// nearest delimiter (". ; LF CR U+2022 U+00B7") ending at or before start
/// and the first beginning at or after end, trimmed; when that is blank,
/// the clamped range itself, untrimmed. Delimiters inside the range are
/// ignored, so "3.50" never cuts its own clause.
std::string local_segment(std::optional<std::string_view> text, std::int64_t start, std::int64_t end);

/// The text trimmed and stripped of up to three leading discourse openers
/// ("Again: as noted, I paid 40" gives "I paid 40"; openers need no word
/// boundary, so "yesterday" loses "yes").
std::string normalize_retell_text(std::optional<std::string_view> text);

/// The discourse-normalised clause around the anchor's own number within
/// its raw context.
std::string local_context_for_anchor(const IndexedAnchor& a);

struct Identity {
  bool proven = false;
  double overlap = 0.0;
  std::string reason;
  bool operator==(const Identity&) const = default;
};

/// Whether `b` re-tells `a`: never within one turn, never for values more
/// than `value_eps` apart or other canonical units; else proven when the
/// local contexts overlap at least the threshold of their unit case.
Identity mention_identity(const IndexedAnchor& a, const IndexedAnchor& b, double overlap_min = DEFAULT_OVERLAP,
                          double overlap_min_unitless = DEFAULT_OVERLAP_UNITLESS,
                          double value_eps = DEFAULT_VALUE_EPS);

struct CollapsePair {
  std::int64_t i = 0;
  std::int64_t j = 0;
  double overlap = 0.0;
  bool proven = false;
  std::string reason;
};

struct CollapseResult {
  std::string status;  // "COLLAPSED", "UNCHANGED" or "ABSTAIN"
  std::vector<double> original_values;
  std::vector<double> collapsed_values;
  double original_sum = 0.0;
  double collapsed_sum = 0.0;
  std::int64_t n_merged = 0;
  std::vector<CollapsePair> pairs;
  std::string reason;

  /// The eight fields by name, in order; pairs as {i, j, overlap, proven, reason}.
  Json to_dict() const;
};

/// Collapses the proven re-tellings among the "indexed" anchors (others take
/// no part): merged groups (transitive) keep their earliest member's value.
/// Abstains when `abstain_if_ambiguous`, some equal pair's overlap fell in
/// [0.35, threshold) and the collapsed sum differs from the plain one by
/// more than `value_eps`. Quadratic in the anchors.
CollapseResult collapse_mentions(const std::vector<IndexedAnchor>& anchors, double overlap_min = DEFAULT_OVERLAP,
                                 double overlap_min_unitless = DEFAULT_OVERLAP_UNITLESS,
                                 double value_eps = DEFAULT_VALUE_EPS, bool abstain_if_ambiguous = true);

/// The collision-gated sum over `scope_turns` (objects read as the anchor
/// index reads them): each indexed anchor gets its turn's clause as
/// context, anchors of another canonical unit than `unit_shape` (when one
/// is given) are dropped, and the rest are collapsed. Returns
/// {status, reason, sum, n_values, n_merged, collapse}: "ABSTAIN" with
/// "no-in-scope-anchors" (sum and collapse null, no counts), "ABSTAIN" with
/// the collapse's reason (no counts), else "ANSWER" with the collapsed sum.
Json aggregate_sum_collision_gated(const Json& scope_turns, std::optional<std::string_view> unit_shape = std::nullopt,
                                   std::string_view session_id = "d2", double overlap_min = DEFAULT_OVERLAP,
                                   double overlap_min_unitless = DEFAULT_OVERLAP_UNITLESS);

/// Checks a SUM answer against the source turns of its cited rows: allowed
/// for an abstention or an answer without a number; without source text
/// refused when `fail_closed_if_no_scope`, else allowed; refused when the
/// gated sum abstains; allowed when nothing was proven re-told; else
/// allowed only when the answer equals the gated sum within `value_eps`.
/// The reason is a fixed text with numbers in their shortest form. Reads
/// only; a database error while loading the turns reads as no source text.
std::pair<bool, std::string> hot_path_collision_sum(core::Connection& conn, std::optional<std::string_view> answer,
                                                    const std::vector<std::int64_t>& support_ids,
                                                    std::optional<std::string_view> unit_shape = std::nullopt,
                                                    bool fail_closed_if_no_scope = true,
                                                    std::string_view session_id = "hot-d2",
                                                    double value_eps = DEFAULT_VALUE_EPS);

/// The same check over the turns that `turns` gives (those of the cited
/// rows, loaded only when the answer carries a number).
std::pair<bool, std::string> hot_path_collision_sum(const SupportingTurns& turns, std::optional<std::string_view> answer,
                                                    std::optional<std::string_view> unit_shape = std::nullopt,
                                                    bool fail_closed_if_no_scope = true,
                                                    std::string_view session_id = "hot-d2",
                                                    double value_eps = DEFAULT_VALUE_EPS);

}  // namespace engine::memory::answer_evidence::mention_collapse
