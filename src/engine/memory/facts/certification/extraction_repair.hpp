// Accounting and repair of what extraction wrote.
//
// The witness-deficit ledger: a deterministic scan lists every money,
// quantity and date witness of a session's text; the session's active fact
// rows consume the witnesses whose value (or date) they carry in the same
// sentence; what is left is the session's deficit, computed on demand and
// never stored.
//
// Precision repair: an "exact" row whose own quote or value text qualifies
// its number ("about 30", "at least 5", "up to 10", "between 3 and 5") is
// relabelled "approximate", "lower_bound", "upper_bound" or "range". It only
// ever relaxes a label and changes no other column.
//
// Offsets count code points. Patterns are built once; any thread. Database
// errors pass to the caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/certification/precision_modifiers.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"

namespace engine::memory::certification {

// --- witness deficit ---------------------------------------------------------

/// One witness found in a scanned text.
struct Witness {
  std::string kind;                 // "money", "qty" or "date"
  std::string text;                 // the matched span, as found
  std::optional<double> value;      // none for dates and unparseable phrases
  std::optional<std::string> unit;  // "$", "EUR", "GBP", "JPY"; a quantity unit; none for dates
  std::string context;              // the sentence or line holding it, trimmed
  bool consumed = false;            // set only by coverage_deficit
};

/// One session's account.
struct Deficit {
  std::vector<Witness> witnesses;
  /// The witnesses not consumed, in list order (a new list on every call).
  std::vector<Witness> unconsumed() const;
  /// True when nothing is left unconsumed (also with no witnesses at all).
  bool certified() const;
};

/// The ledger's text normal form (lower-cased, white-space runs to one
/// blank, trimmed): the store's own.
inline std::string _norm(std::optional<std::string_view> s) { return fact_ledger::_norm_ws(s.value_or(std::string_view{})); }

/// A number from a token: commas dropped, then a decimal float ("1,200" is
/// 1200); else the token (commas kept) read as a number phrase; else none.
std::optional<double> word_number(std::optional<std::string_view> tok);

/// The quantity pattern (digits or a number phrase, then a count or
/// duration unit word), shared with the deterministic repairs.
const common::Regex& _QTY_RE();

/// The stored unit of a quantity's unit word (any case, singular or
/// plural): "count" for times, jars, bunches, items, pieces, sessions,
/// classes, visits, comments and followers; "pages", "miles", "days",
/// "weeks", "months", "years", "hours", "minutes" for the others; none for
/// a word outside the table.
std::optional<std::string> _qty_unit(std::string_view word);

/// Money by symbol, money in words (when a currency is found around it),
/// quantities and dates, in that pass order, each left to right.
std::vector<Witness> witness_scan(std::optional<std::string_view> text);

/// Scans `text` and lets the session's active and superseded rows, marked
/// duplicates included (a corrected or a retold amount was said and is
/// held), read in event-id order so the same rows consume the same
/// witnesses on every run, consume witnesses: a value witness by a row of equal value (two
/// decimals), the same unit when the witness has one, and the same
/// sentence; a date witness by a row dated as the witness resolves against
/// the session date (any dated row when it does not resolve). Each row
/// consumes at most one value and one date witness. Two queries; reads only.
Deficit coverage_deficit(core::Connection& conn, std::string_view session_id, std::optional<std::string_view> text);

// --- precision repair --------------------------------------------------------

/// Start of the one numeric token of `quote` equal to `value_num` (six
/// decimals); none when the value is absent, missing or occurs twice.
std::optional<std::int64_t> _numeric_anchor_start(std::optional<std::string_view> quote,
                                                  std::optional<double> value_num);

/// True when a match of `pattern` in the 40 characters before `anchor_start`
/// is followed only by blanks, ":", ",", "(", brackets and currency signs.
bool _modifier_before(const common::Regex& pattern, std::optional<std::string_view> quote, std::int64_t anchor_start);

/// Relabels the "exact" active rows of `session_id` (the whole ledger when
/// absent or empty) whose quote or value text qualifies the value; the
/// certificate's anchor (valid or not) places the value, else the quote's
/// one equal numeric token. Commits through `ledger::commit_write` (also
/// when nothing changed) and returns the number of rows relabelled.
std::int64_t repair_precision(core::Connection& conn, std::optional<std::string_view> session_id = std::nullopt);

/// Reads the words of every "exact" row of `session_id` (the whole ledger
/// when absent or empty) that a writer other than the span copy stored
/// (the micro extractor, surgical replacement, the pattern extractor), as
/// the span copy's rows are read when written (account_for_words, its
/// predicate as the verb, its spoken entity as the subject, its value text
/// as the value): a row the check would change in any way (its status,
/// amount, unit or days) or mark is relabelled "approximate". Rows of any
/// state but "quarantined" and "rejected". Commits through
/// `ledger::commit_write` unless `commit` is false (a caller inside its own
/// savepoint) and returns the number of rows relabelled.
std::int64_t read_stored_words(core::Connection& conn, std::optional<std::string_view> session_id = std::nullopt,
                               bool commit = true);

// --- entity-surface and aspect repairs ------------------------------------------
//
// Two offered passes over every active row of every project that make a
// stored row agree with its own quote: a pronoun or placeholder entity gets
// a content surface from the quote, and an aspect follows the quote's
// habitual cues and explicit dates. Neither touches another column; values
// derived earlier from the old entity or aspect are not recomputed.

/// Entities whose normal form is one of these are repaired.
const std::set<std::string>& _PRONOUNISH();

/// Tokens left out of a repaired surface.
const std::set<std::string>& _SHAPE_STOP();

/// A habitual cue anywhere in a quote ("every day", "usually", "times a week").
const common::Regex& _HAB_CUE();

/// A month-name date ("March 5th") and a numeric day/month date ("3/5").
const common::Regex& _QDATE1();
const common::Regex& _QDATE2();

/// Gives each active row whose entity is a pronoun or "user" the first two
/// content tokens of its lower-cased quote (runs of [a-z][a-z'-]{2,} outside
/// `_SHAPE_STOP`), positionally; a quote without one leaves the row alone.
/// Returns the number of rows rewritten and commits (through
/// `ledger::commit_write`, also when nothing changed).
std::int64_t repair_entity_surfaces(core::Connection& conn);

/// Makes an active row "habitual" when its quote has a habitual cue, and a
/// habitual row without a cue "episodic" when its quote names a date (a
/// habitual row with both keeps its cue's aspect). Returns the number of
/// rows rewritten and commits like `repair_entity_surfaces`.
std::int64_t repair_aspects(core::Connection& conn);

}  // namespace engine::memory::certification
