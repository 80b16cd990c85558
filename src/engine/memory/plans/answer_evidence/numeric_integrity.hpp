// How well the raw conversation behind a numeric ledger answer supports it,
// in six booleans: is there raw numeric evidence, can the plan's operation
// reproduce the answer from the raw numbers, is it a "sum of every number"
// question and does the raw sum agree, do two amounts of one turn disagree,
// and is a requested absence or completeness scope valid. Only the booleans
// and fixed reason texts leave; no text, number or id of the user's data.
//
// Also the content-word stems and the cited rows' sessions that the
// coverage scope uses. Reads only, on the caller's thread and connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"

namespace engine::memory::answer_evidence {

/// The six features, always in this order.
inline constexpr const char* NUMERIC_INTEGRITY_KEYS[6] = {"raw_scope_present",  "raw_answer_derivable",
                                                          "sum_all_question",   "raw_sum_consistent",
                                                          "contradiction_free", "absence_scope_valid"};

struct LocalNumericIntegrity {
  /// The six keys, in order, each a boolean.
  nlohmann::ordered_json features = nlohmann::ordered_json::object();
  /// "numeric integrity out of scope" alone, or "<key>:True"/"<key>:False"
  /// for each feature in order.
  std::vector<std::string> local_reasons;
};

/// The named arguments of one collection.
struct NumericIntegrityOptions {
  /// Any case; none reads as empty.
  std::optional<std::string> operation;
  std::string question;
  std::optional<std::string> unit_shape;
  std::optional<std::string> scope_completeness;
  /// Only whether it is given matters.
  std::optional<double> absence_target;
  /// Per turn id, the amounts that realised rows read whole from the turn
  /// hold. Two amounts of one turn disagree only when one of them is not
  /// among them («$45 for coffee and $25 for the table» told as two rows
  /// agrees; «$20, no, $25» with one row does not).
  std::map<std::string, std::vector<double>> read_values;
  /// How many occurrences the cited rows stand for, where a row's words
  /// told more than one (`fl_fact_events.times`): a COUNT of that many is
  /// derivable from them.
  std::optional<std::int64_t> occurrences;
};

/// The turns behind the cited rows (`scope_turns_from_support`) as the
/// objects the anchor index reads: {turn_id, role, content, session_id}.
nlohmann::ordered_json supporting_turns(core::Connection& conn, const std::vector<std::int64_t>& support_ids);

/// Gives the supporting turns of one call's cited rows, loading them on first
/// use; callers that check one answer several ways share one load.
using SupportingTurns = std::function<const nlohmann::ordered_json&()>;

/// The six features of `answer` over the turns behind `support_ids`. An
/// answer without a number, or one that says "don't know", is out of scope
/// and reads nothing. The turns' loader swallows database errors (a
/// smaller scope); the answer parser's and the anchor index's errors reach
/// the caller.
LocalNumericIntegrity collect_numeric_integrity(core::Connection& conn, std::optional<std::string_view> answer,
                                                const std::vector<std::int64_t>& support_ids,
                                                const NumericIntegrityOptions& options);
/// The same over turns given by `turns` (those of `support_ids`).
LocalNumericIntegrity collect_numeric_integrity(std::optional<std::string_view> answer,
                                                const std::vector<std::int64_t>& support_ids,
                                                const NumericIntegrityOptions& options, const SupportingTurns& turns);

/// Close within max(eps, 1e-9 * max(|left|, |right|, 1.0)).
bool _close(double left, double right, double eps = 1e-06);

/// Whether `target` follows from the raw `values` by `operation`: COUNT when
/// it is close to `support_count` or to the number of values; SUM, AVG and
/// DIFF (later minus earlier, or its absolute value) when it is close to
/// that result or to any single value; never without values; any other
/// operation always.
bool _raw_derivable(std::string_view operation, double target, const std::vector<double>& values,
                    std::int64_t support_count);

/// The content-word stems of a text: case-folded, runs of three or more of
/// [a-z0-9_], 18 question and filler words dropped, every trailing "s"
/// removed ("The Boxes were 12 and classes" gives boxe and classe).
std::set<std::string> _tokens(std::optional<std::string_view> value);

/// "?,?,?" for `n` members of an IN list.
std::string in_list_placeholders(std::size_t n);

/// The sessions of the cited rows within the project (no ids: no query).
/// Database errors reach the caller.
std::set<std::string> _support_sessions(core::Connection& conn, const std::vector<std::int64_t>& cited_ids,
                                        std::string_view project_id);

}  // namespace engine::memory::answer_evidence
