// Whether a numeric answer follows from the fact rows it cites.
//
// An answer that cites ledger rows may carry a number only when fixed
// arithmetic over exactly those rows (their sums, extremes, averages,
// differences, counts, dated values, day spans and state-delta totals)
// reproduces it under the families that fit the plan's operation. This is
// closed-set arithmetic: no model, no service, no randomness; the ledger is
// only read.
//
// The readers of answer text (`_nums`, `_answer_unit`, `_canon_unit`,
// `_to_days`) are pure; the patterns are built once at load. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {
class Connection;
}

namespace engine::memory::answer_evidence {

/// The duration unit ("minute", "hour", "day", "week", "month", "year") a
/// unit word or abbreviation names: lower-cased, "hrs"-style abbreviations
/// expanded, every trailing "s" dropped. None for anything else.
std::optional<std::string> _canon_unit(std::string_view u);

/// Every numeric atom of a text: numerals first ("-5", "1,200.50"; not after
/// a letter, digit, underscore or hyphen), then number-word spans, each
/// group in text order.
std::vector<double> _nums(std::optional<std::string_view> s);

/// The unit an answer carries: a currency code ("$", "EUR", "GBP", "JPY"),
/// "per_week", "per_month", a duration unit, "percent", or none; the first
/// of these tests that holds decides.
std::optional<std::string> _answer_unit(std::optional<std::string_view> answer);

/// The total in days of the text's "<digits> <duration word>" terms, or
/// none when it has none (number words are not read here).
std::optional<double> _to_days(std::optional<std::string_view> s);

/// Derivation name to value, in the order the families are computed; the
/// order decides which match a veto reports.
using CandidateMap = std::vector<std::pair<std::string, double>>;

/// Every deterministic reading of the cited active rows (see the module
/// comment); empty when no cited id names an active row. `reference_date`
/// (its first ten characters) feeds "ago:days" only. Reads through `conn`
/// and writes nothing; a store without the state-delta table gives no
/// roll-up or balance readings.
CandidateMap candidate_derivations(core::Connection& conn, const std::vector<std::int64_t>& cited_ids,
                                   std::optional<std::string_view> reference_date = std::nullopt);

struct VetoResult {
  bool ok = false;
  std::string reason;
  bool operator==(const VetoResult&) const = default;
};

/// Whether `answer` may stand as far as derivability goes, with a fixed
/// reason: an abstention passes, an answer without a number passes, and a
/// numeric answer passes only with exactly one number that a candidate of
/// the operation's families reproduces (durations compared in days within
/// 2 %, other numbers within 1e-6). An unknown or absent operation
/// restricts nothing. Differences are tried one pair at a time and only
/// when the operation allows them, so a large citation list costs no more
/// than the comparisons it needs.
VetoResult derivability_veto(core::Connection& conn, std::optional<std::string_view> answer,
                             const std::vector<std::int64_t>& cited_ids,
                             std::optional<std::string_view> operation = std::nullopt,
                             std::optional<std::string_view> reference_date = std::nullopt);

}  // namespace engine::memory::answer_evidence
