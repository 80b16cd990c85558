// Recovery of rows stored under a pronoun subject ("I drove for five hours"
// becomes entity "i", value text "five hours"), which the plan executor's
// entity filter cannot see: each selector scans the active facts of the
// project and keeps the rows whose own words mention the plan's entity
// phrase, in the row shape of _active_rows, so that SUM, COUNT and WHEN
// go on as if the ordinary selection had found them.
//
// Only realized rows are read (as the ordinary selection reads by default):
// a negated, cancelled, planned or hypothetical statement ("I did not pay
// $60 for gas") is never summed, counted or dated. Rows come in event-id
// order. One read on the caller's connection and thread; database errors
// reach the caller. The result is empty when nothing matches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/plans/ledger_read/ledger_row.hpp"

namespace engine::memory::ledger_read {

/// Numeric, non-habitual rows for SUM. The unit hint, when none is given,
/// comes from the phrase's words: "hours" for driving and trip words, else
/// "$" for spending words. With the hint "hours" or "$" a row of another
/// unit passes only when its value text names the hinted unit. A row's
/// entity, value text, quote or predicate must hold a content token of the
/// phrase as a whole word stem (text_stems), except that an "hours" row of
/// an "hours" hint that speaks of driving or hours passes too. Only rows
/// whose effective date (their own, else their session's day) lies in the
/// calendar-day window pass, as in the first read. A phrase without
/// content tokens ("what I spent") recovers nothing: it names no topic, and
/// totalling every numeric row of the project would answer a question that
/// was not asked.
std::vector<LedgerRow> _sum_recover_rows(core::Connection& conn, std::optional<std::string_view> entity,
                                         std::optional<std::string_view> unit_hint, const ProjectFilter& project,
                                         std::optional<std::string_view> t0 = std::nullopt,
                                         std::optional<std::string_view> t1 = std::nullopt);

/// One row per distinct quote for COUNT: non-habitual rows inside the
/// calendar-day window (undated rows pass) whose normalised quote contains a
/// content token of the phrase, or the whole normalised phrase, as a whole
/// word (hints of 3 code points or more). Quotes whose first 50 code points
/// repeat a kept quote are skipped. A row whose entity is pronominal carries
/// the first 60 code points of its normalised quote as its entity, so that
/// each such quote counts as a subject of its own. The fifth value is the
/// effective date (the row's, else its session's day).
std::vector<LedgerRow> _count_recover_from_quotes(core::Connection& conn, std::optional<std::string_view> entity,
                                                  std::optional<std::string_view> t0,
                                                  std::optional<std::string_view> t1, const ProjectFilter& project);

/// Rows for WHEN (any aspect) whose entity, value text, quote or predicate
/// holds a word of the phrase as a whole word stem (question words dropped,
/// trailing "s" removed; "bed", "sleep" or "bedtime" bring in all four sleep
/// words), or whose value text is a clock time ("2 am", "11:30") while the
/// phrase speaks of bed, sleep, waking, morning or night; only rows whose
/// effective date lies in the calendar-day window, which the fifth value
/// carries. `entity_set` is accepted for the executor's call and does not
/// change the result.
std::vector<LedgerRow> _when_recover_rows(core::Connection& conn, std::optional<std::string_view> entity,
                                          const std::vector<std::string>& entity_set, const ProjectFilter& project,
                                          std::optional<std::string_view> t0 = std::nullopt,
                                          std::optional<std::string_view> t1 = std::nullopt);

}  // namespace engine::memory::ledger_read
