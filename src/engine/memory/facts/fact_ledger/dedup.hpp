// Duplicate marking: one real-world fact stated twice (the same sentence
// extracted twice, the same event retold in a later chat, with any verb)
// keeps only its earliest row in the active view. Later copies get `dedup_of`, the id of
// the row they repeat; nothing is deleted and no other column changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/fact_ledger/row_doubt.hpp"

namespace engine::memory::fact_ledger {

/// Marks duplicates among the verified and active unmarked rows, read in
/// ingest order (`t_ingested`, then `event_id`), in two passes:
///   * quote pass: rows with the same project, normalised entity, predicate
///     and quote on the same day (first ten characters of `t_valid`; undated
///     rows take no part) are marked against the first of them;
///   * value pass (re-read after the quote pass): a row stating the same
///     thing, kind and amount (number and unit; without a number, the
///     value's words) as a kept row of another session, whatever its verb,
///     is marked against the first such kept row whose day is at most
///     `window_days` away (habitual rows: same entity and frequency, dates
///     ignored). A row whose quote says it is another event («again»,
///     «another», «one more») is never marked here. Rows of one session are
///     never marked against each other here: two equal purchases told in
///     one session stay two.
/// With `project_id` it is checked (`require_project_id`, TenantScopeError
/// before anything is read) and only that project's rows are read; without,
/// every project's, the project always part of the keys. Rows of different
/// fact groups (`fact_groups.hpp`) never meet, so only the groups with a
/// row changed since the last pass are read, unless a pass since had a
/// narrower window. Commits once
/// through `ledger::commit_write` and returns the number of rows marked.
/// Database errors propagate, leaving the marks pending.
std::int64_t dedup_events(core::Connection& conn, std::int64_t window_days = 1,
                          std::optional<std::string_view> project_id = std::nullopt);

/// Marks rows `a` and `b` in doubt about `aspects` beside what their own
/// words left in doubt (`row_doubt.hpp`): an exact row becomes approximate
/// with that doubt, a row in doubt about everything stays so. For two rows
/// that may be one event told twice or corrected. Writes without
/// committing; database errors propagate.
void mark_pair_in_doubt(core::Connection& conn, std::int64_t a, std::int64_t b, RowDoubt aspects);

/// The marks of `mark_pair_in_doubt` gathered over a pass: each row is read
/// once and written once, and only when its doubt changes, however many
/// pairs name it. The rows end as the marks one after another would leave
/// them. A pass that reads a row's doubt while marking flushes first.
class DoubtMarks {
 public:
  explicit DoubtMarks(core::Connection& conn) : conn_(conn) {}
  void add(std::int64_t a, std::int64_t b, RowDoubt aspects);
  /// Writes the marks gathered since the last flush; database errors
  /// propagate.
  void flush();

 private:
  core::Connection& conn_;
  std::map<std::int64_t, RowDoubt> pending_;
};

/// Absolute number of days between two dates read from characters 1-4,
/// 6-7 and 9-10 (year, month, day; blanks and one sign allowed around each
/// field, the separators not examined); 1000000 when either has no value or
/// is no valid date. Pure.
std::int64_t _days_apart(std::optional<std::string_view> a, std::optional<std::string_view> b);

}  // namespace engine::memory::fact_ledger
