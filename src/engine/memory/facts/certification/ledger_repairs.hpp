// Deterministic, model-free repairs of stored fact rows: a quantity stated
// in a row's text but not stored as a number, an entity naming two acquired
// things at once, a total implied by a count and a unit price, a duration
// stated in years, and a date stated in the quote but missing from the row.
//
// Each repair is one pass over the active rows of the whole ledger (every
// project, every session, in event-id order), writes with bound parameters, commits once at
// its end (through `ledger::commit_write`, also when nothing changed) and
// returns the number of rows it updated or inserted. Rows a repair inserts
// belong to their source row's project and session, take its precision
// label, and enter "active". A second run adds nothing: repaired rows are
// no longer selected, and the derived rows find their value already there.
//
// Runs on the caller's thread and connection; no model, no lock. Database
// errors end a repair and reach the caller with its writes uncommitted;
// text never makes a repair fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex.hpp"
#include "core/sqlite_compat.hpp"

namespace engine::memory::certification {

/// "^(.{3,40}?)\s+and\s+(?:a\s+|an\s+|the\s+)?(.{3,40})$", letter case kept.
const common::Regex& _COMPOUND_RE();
/// A whole count, up to 80 further characters without a full stop, "at" or
/// "for", a dollar price and "each".
const common::Regex& _UNIT_PRICE_RE();
/// Whole years, optionally followed by whole months.
const common::Regex& _YRMO_RE();

/// The event types whose entities may name two acquired things.
const std::vector<std::string>& _ACQ_TYPES();

/// Rows without a value whose value text (else quote) states a quantity
/// with a unit word: value and unit set from it ("a week" is no number and
/// is skipped; "a dozen times" is 12 "count").
std::int64_t repair_word_numbers(core::Connection& conn);

/// Purchase and possession rows whose entity reads "X and Y" (X and Y 3 to
/// 40 characters, an article after "and" dropped, no third item): the row
/// keeps X and its value, and a copy without a value is inserted for Y.
/// Counts one per split.
std::int64_t repair_compound_splits(core::Connection& conn);

/// "20 jars at $7.5 each" in a quote: a "payment" row of the total (two
/// decimals) in "$", value text "derived: 20x7.5", provenance
/// "dfc_closure", dated as the row (else its session's day), unless an
/// active row of the session already holds that total in "$".
std::int64_t repair_unit_price_closure(core::Connection& conn);

/// "2 years and 3 months" in the quote of a row whose unit is not "months":
/// an "activity"/"static" row of 27.0 "months", value text "derived:
/// yr->mo", provenance "dfc_yrmo", unless an active row of the session
/// already holds that many months.
std::int64_t repair_years_to_months(core::Connection& conn);

/// Rows without a date whose quote names a month and day ("March 5th": the
/// session's year) or else a slash date ("12/25/24": month first, a
/// two-digit year in the 2000s): t_valid set to YYYY-MM-DD. Month 1-12 and
/// day 1-31 only (the month's own length is not checked); a row whose
/// session time does not begin with a year is left alone.
std::int64_t repair_date_anchors(core::Connection& conn);

/// Runs, in this order and each committing on its own, the word-number,
/// compound-split, unit-price, years-to-months and (ledger-wide) precision
/// repairs; returns their counts under "word_numbers", "compound_splits",
/// "unit_price_closure", "years_to_months" and "precision", in that order.
std::vector<std::pair<std::string, std::int64_t>> deterministic_repairs(core::Connection& conn);

}  // namespace engine::memory::certification
