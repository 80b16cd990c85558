// How the plan executor sees the fact ledger: the general row selector over
// the active facts, the content tokens of a plan's entity phrase, and the
// grouping of rows that describe one real-world referent (so that a distinct
// COUNT counts referents, not mentions).
//
// The selector only reads, on the caller's connection and thread; database
// errors reach the caller unchanged. The token and grouping functions are
// pure. Nothing is cached between calls.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/plans/ledger_read/ledger_row.hpp"

namespace engine::memory::ledger_read {

/// A filter value: nothing (no filter), one value (compared with "="), or a
/// list (an IN list, one placeholder per element, bound in list order). An
/// empty text or an empty list is no filter.
using OneOrMany = std::variant<std::monostate, std::string, std::vector<std::string>>;

/// The filters of _active_rows beyond entity, event type and window.
struct ActiveRowsOptions {
  /// Required: the checked project, or ProjectFilter::all_projects().
  ProjectFilter project;
  OneOrMany status = std::string("realized");
  /// When non-empty, replaces the entity text (each member in normal form).
  std::vector<std::string> entity_set{};
  /// Leaves out habitual rows (their number is a frequency per week).
  bool exclude_habitual = false;
  /// When non-empty, replaces exclude_habitual.
  std::optional<std::string> aspect{};
  /// When non-empty, the stored entity texts to keep, compared exactly (one
  /// bound list, whatever its length); replaces entity_set and the entity
  /// text.
  std::vector<std::string> exact_entities{};
  /// Also the rows a later value replaced (row state "superseded"), for
  /// plans about history: the first weigh-in, how many weigh-ins.
  bool with_replaced = false;
};

/// The statement _active_rows runs and its parameters, in clause order.
struct ActiveRowsQuery {
  std::string sql;
  std::vector<core::Value> params;
};

/// The statement for the given filters. Entities compare in normal form
/// with the stored entity folded by SQLite's lower() (ASCII letters only;
/// stored inner white space is not collapsed). The window compares calendar
/// days: the row's effective date (its own t_valid, else its session's day)
/// and each bound cut to 10 characters; rows without a date pass both bounds.
/// Rows come ordered by effective date (undated first), then event id.
ActiveRowsQuery _active_rows_query(std::optional<std::string_view> entity_like, const OneOrMany& event_type,
                                   std::optional<std::string_view> t0, std::optional<std::string_view> t1,
                                   const ActiveRowsOptions& options);

/// Appends the calendar-day window clauses over the effective date of
/// alias f (fact) and s (its session) for each non-empty bound, each bound
/// cut to 10 characters, with its parameter. Shared by every windowed read
/// of the active facts.
void append_window_clauses(std::string& sql, std::vector<core::Value>& params,
                           std::optional<std::string_view> t0, std::optional<std::string_view> t1);

/// The active rows matching the filters, as a new list (possibly empty), in
/// the shape of LedgerRow without a quote. The fifth value is the effective
/// date.
std::vector<LedgerRow> _active_rows(core::Connection& conn, std::optional<std::string_view> entity_like,
                                    const OneOrMany& event_type, std::optional<std::string_view> t0,
                                    std::optional<std::string_view> t1, const ActiveRowsOptions& options);

/// The distinct entity texts of the ledger's active rows, as stored, in no
/// fixed order: a superset of the entities any selection returns (every
/// project, status and date; superseded and duplicate rows included). One
/// read of an index, a cheap first step of a search over entity words.
std::vector<std::string> active_entity_texts(core::Connection& conn);

/// The content tokens of an entity phrase: its normal form with apostrophes
/// blanked, split at white space, tokens of at least 3 code points that are
/// not one of 28 question and filler words, each with every trailing "s"
/// removed ("My doctor's appointments" gives doctor and appointment).
std::set<std::string> _plan_content_tokens(std::optional<std::string_view> entity);

/// The word stems of a text: lower-cased, every character that is neither a
/// word character nor white space blanked, split at white space, every
/// trailing "s" removed ("teas" and "tea" give "tea"). A stem matches only a
/// whole word: "ga" (of "gas") is no stem of "gardening".
std::set<std::string> text_stems(std::string_view text);

/// The same construction with another stop list (lower case, ascending).
std::set<std::string> phrase_tokens(std::optional<std::string_view> entity, std::span<const std::string_view> stop_words);

/// The rows grouped by referent. Two rows link through a distinctive entity
/// word (5 code points or more, not a cue or plan word) of either one that
/// the other row's entity or quote shares up to a prefix ("tendon" and
/// "tendonitis"), provided no third row shares it; links are transitive.
/// Every row is in exactly one group; groups come in the order of their
/// first row and keep the input order inside.
std::vector<std::vector<LedgerRow>> _same_referent_groups(const std::vector<LedgerRow>& rows,
                                                          std::optional<std::string_view> plan_entity);

}  // namespace engine::memory::ledger_read
