// What every operation of a compiled plan shares, below the dispatch that
// picks the operation: the caller's plan (PlanRef), the values of one
// execution (PlanCall: the slots read once, the widening row pull and its
// support set, the side selection of DIFF), the reading of plan slots, the
// rule for a fact told twice (RetoldRows) and the presentation rules of
// numbers, amounts and abstentions. It only reads: nothing here writes,
// commits or ends the connection's transaction.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/fact_ledger/ledger_answer.hpp"
#include "engine/memory/plans/ledger_read/ledger_row.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"

namespace engine::memory::plan_executor {

/// The caller's plan as the executor receives it. Given a mutable map, the
/// executor writes its "_fuzzy" mark into that map; given a read-only one
/// (a temporary, a const plan), the plan is read the same way and the mark
/// goes nowhere. Both convert implicitly, so a function of type
/// LedgerAnswer(Connection&, const Json&) can wrap execute_plan.
class PlanRef {
 public:
  PlanRef(nlohmann::ordered_json& plan) : read_(&plan), write_(&plan) {}              // NOLINT: implicit by design
  PlanRef(const nlohmann::ordered_json& plan) : read_(&plan), write_(nullptr) {}      // NOLINT: implicit by design

  const nlohmann::ordered_json& get() const { return *read_; }
  /// Writes "_fuzzy": true into a mutable plan.
  void mark_fuzzy() const;

 private:
  const nlohmann::ordered_json* read_;
  nlohmann::ordered_json* write_;
};

/// The filters of one pull beyond entity, window and project.
struct PullFilters {
  ledger_read::OneOrMany status = std::string("realized");
  bool exclude_habitual = false;
  std::optional<std::string> aspect{};
  /// Also the values a later one replaced: the pull of a plan about history.
  bool with_replaced = false;
};

/// The values of one execution shared by the operation branches, in the
/// order the dispatch fixes them. Lives for one call.
struct PlanCall {
  core::Connection& conn;
  PlanRef plan;
  /// Upper-cased, not trimmed.
  std::string op;
  /// The checked project, or none when the plan names no project (every
  /// project is then visible to the shared row selection).
  std::optional<std::string> pid;
  std::string ent;
  /// For SUM, "payment" and "purchase" each stand for both.
  ledger_read::OneOrMany etype;
  std::optional<std::string> t0, t1;
  /// The plan's entity set; empty when it has none.
  std::vector<std::string> eset;
  bool incl_planned = false;

  /// The support set: the rows of the last pull (or of a successful
  /// recovery), their event ids in row order, and their support score.
  std::vector<ledger_read::LedgerRow> rows{};
  std::vector<std::int64_t> ids{};
  double score = 0.0;
  /// The rung of the ladder whose pull found the rows (numeric ladder: 1
  /// typed episodic, 2 typed non-habitual, 3 typed with planned rows, 4 to
  /// 6 the same untyped; other ops: 1 typed, 2 untyped); 0 when no pull
  /// found any or the rows were replaced since.
  int rung = 0;

  ledger_read::ProjectFilter project() const;

  /// The active rows of the bound entity (the entity set when it is not
  /// empty), window and project with the event type `et` and `filters`.
  std::vector<ledger_read::LedgerRow> _pull(const ledger_read::OneOrMany& et, const PullFilters& filters = {}) const;

  /// The active rows of the call's project whose entity is `ent_like` (or
  /// one of `ent_set` when it is not empty; neither: every entity), with
  /// the event type `et`, `filters` and, when `windowed`, the plan's window.
  /// An entity set of any length is read in chunks merged into the
  /// selector's order (date ascending with undated rows first, then id).
  std::vector<ledger_read::LedgerRow> select(std::string_view ent_like, const std::vector<std::string>& ent_set,
                                             const ledger_read::OneOrMany& et, const PullFilters& filters,
                                             bool windowed = true) const;

  /// One side of a DIFF: realized non-habitual rows of `ent_like` (or
  /// `ent_set` when not empty) with the bound event type, window and
  /// project; when none of them carries a stored number, the plan is marked
  /// and the planned, hypothetical and recommended rows are read instead.
  std::vector<ledger_read::LedgerRow> _side(std::string_view ent_like, const std::vector<std::string>& ent_set) const;

  /// Runs the widening ladder of this call's op and fixes rows, ids, score.
  void pull_support();
  /// Replaces the support set (ids and score follow).
  void take_rows(std::vector<ledger_read::LedgerRow> new_rows);

  /// min(1.0, k / max(1, expected_min)); reads expected_min at each call, so
  /// a slot that does not convert fails only where a score is needed.
  double support_score(std::size_t k) const;
  void mark_fuzzy() const { plan.mark_fuzzy(); }
  /// The plan's slot, or nullptr when absent.
  const nlohmann::ordered_json* slot(std::string_view key) const;
  /// True when the slot is present and set (not null, false, 0, "" or []).
  bool is_set(std::string_view key) const;
  /// The text form of a set slot (a text as it is, a number or truth value
  /// as the scripting world's str() writes it); none when the slot is not set.
  std::optional<std::string> slot_text(std::string_view key) const;
  /// A list slot's members in text form; empty when the slot is not set.
  /// TypeError when a set slot is not a list.
  std::vector<std::string> slot_list(std::string_view key) const;
};

/// The text form of a slot value, as the scripting world's str() gives it
/// for the values a plan carries: a text as it is, "True"/"False", "None",
/// a number in its shortest form, anything else in its repr.
std::string text_of(const nlohmann::ordered_json& v);

/// The text form of the plan's slot `key` when it is set; none otherwise.
std::optional<std::string> set_text(const nlohmann::ordered_json& plan, std::string_view key);

/// The members of the plan's list slot `key` in text form; empty when the
/// slot is not set. TypeError when a set slot is not a list.
std::vector<std::string> read_list(const nlohmann::ordered_json& plan, std::string_view key);

/// The plan's expected_min as int() reads it: absent gives 1; an integer
/// as it is; a real cut toward zero; a text of decimal digits (surrounding
/// white space and a sign allowed) as that integer; true and false as 1 and
/// 0. Anything else (null, "2.0", a word, an infinite real) is a TypeError or
/// ValueError naming the value.
std::int64_t expected_min(const nlohmann::ordered_json& plan);

/// A computed number as answers show it: a whole value as an integer
/// ("12", "-5"), otherwise rounded half-even to two places in its shortest
/// form ("33.33", "2.5", "9.0" for 8.999).
std::string number_text(double value);

/// An amount with its unit: "$" before the number for dollars; a blank and
/// the unit after it unless the unit is "$", "count" or empty.
std::string amount_text(double value, std::string_view unit);

/// The stored quote (an absent one as empty text) of each of `ids` that has
/// a fact row, read in one statement whatever the number of ids.
std::map<std::int64_t, std::string> fact_quotes(core::Connection& conn, const std::vector<std::int64_t>& ids);

/// The event type of each of `ids` that has a fact row, read the same way.
std::map<std::int64_t, std::string> fact_event_types(core::Connection& conn,
                                                     const std::vector<std::int64_t>& ids);

/// How many occurrences each of `ids` that has a fact row stands for
/// (`fl_fact_events.times`, set where its words told more than one; one
/// where unset) and the last day of its stretch (its `t_valid_end`, else its
/// `t_valid`, else empty). Read the same way.
struct TimesTold {
  std::int64_t times = 1;
  std::string last_day;
};
std::map<std::int64_t, TimesTold> fact_times(core::Connection& conn, const std::vector<std::int64_t>& ids);

/// Those of `ids` whose stored doubt takes in their amount (a range, a
/// hedge; fact_ledger::RowDoubt), read the same way.
std::set<std::int64_t> fact_amounts_in_doubt(core::Connection& conn, const std::vector<std::int64_t>& ids);

/// One rule for a fact told twice, shared by every total and count: a row
/// repeats a kept one when it states the same thing, amount (to 4 places),
/// unit and day, unless its own words say it happened again ("again",
/// "another"); or when it is the kept row's sentence with the same amount
/// and unit, on the same day or in the same session. The same sentence
/// said in two sessions about two days ("Today I paid $5 for coffee")
/// told two events. The first row of each fact is kept.
class RetoldRows {
 public:
  /// Reads the quotes and sessions of `ids` (one statement each).
  RetoldRows(core::Connection& conn, const std::vector<std::int64_t>& ids);
  /// Whether `r`, stating `n` in `unit`, repeats a row kept before; when it
  /// does not, it is kept.
  bool repeats(const ledger_read::LedgerRow& r, double n, std::string_view unit);
  /// The stored quotes read (an absent one as empty text).
  const std::map<std::int64_t, std::string>& quotes() const { return quotes_; }

 private:
  std::map<std::int64_t, std::string> quotes_, sessions_, days_;  // days_: the stored day, empty when untold
  std::set<std::string> seen_;
};

/// `text` split at every " and ", left to right ("a and b and c" gives three
/// pieces; a text without it gives itself).
std::vector<std::string> split_and(std::string_view text);

/// The day of a date text: its first ten code points; empty for none.
std::string day_of(const std::optional<std::string>& t);

/// The event ids of `rows`, in row order.
std::vector<std::int64_t> row_ids(const std::vector<ledger_read::LedgerRow>& rows);

/// A set of units as a reason shows it: "['$', 'count']", sorted.
std::string unit_list(const std::set<std::string>& units);

/// "LedgerAnswer(no value, reason, support, 0.0)".
fact_ledger::LedgerAnswer abstain(std::string reason, std::vector<std::int64_t> support = {});

}  // namespace engine::memory::plan_executor
