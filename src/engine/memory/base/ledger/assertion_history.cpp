/*
 * Answers questions about the past of assertion keys by SELECTs on the assertions table. Functions
 * that take a time pass it through `as_of_time` first, because the SQL compares times as text and
 * that matches their order in time only when both sides have the same form. Valid-time reads need
 * only the row's own `valid_from` and `valid_to`, while belief reads look up the successor's
 * `created_at` through `superseded_by`. The search for an earlier object fetches the key's retired
 * rows and compares them in C++, since both sides must be normalized first.
 */
#include "engine/memory/base/ledger/assertion_history.hpp"

#include <string>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/ledger/clock.hpp"
#include "engine/memory/base/ledger/text.hpp"

namespace engine::memory::ledger {

using core::Value;

namespace {
// Leading and trailing whitespace goes as well, because a space is added only between words: "  a
// \t b " becomes "a b".
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (const auto& word : common::split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// A stored object "taken as text": whatever type the column holds.
std::string as_text(const Value& value) {
  switch (value.type()) {
    case Value::Type::null:
      return "None";
    case Value::Type::integer:
      // Numbers are compared by their printed form, so a stored integer 42 matches the object
      // "42".
      return std::to_string(value.as_int());
    case Value::Type::real:
      return common::float_repr(value.as_double());
    default:
      return value.as_text();
  }
}
}  // namespace

bool object_was_superseded(core::Connection& conn, std::string_view project_id,
                           std::string_view subject_norm, std::string_view relation_norm, std::string_view obj,
                           bool strict) {
  const auto rows = conn.query(
      "SELECT object FROM assertions WHERE project_id = ? AND subject_norm = ? AND relation_norm = ? "
      "AND status != 'active'",
      {Value(project_id), Value(subject_norm), Value(relation_norm)});
  // The same function is applied to the target and to each stored object, so the two sides stay
  // comparable. With `strict`, "Port  80" equals "Port 80" but not "port 80".
  const auto same_form = strict ? collapse_whitespace : normalize_text;
  const std::string target = same_form(obj);
  for (const auto& row : rows) {
    if (same_form(as_text(row[0])) == target) return true;
  }
  return false;
}

std::optional<core::Row> latest_superseded_assertion(core::Connection& conn, std::string_view project_id,
                                                          std::string_view subject_norm,
                                                          std::string_view relation_norm) {
  // `valid_to` holds the time a change took effect, so a backdated replacement ranks by that time
  // and not by when it was recorded. Times have whole seconds and can tie; the id then decides.
  return conn.query_one(
      "SELECT * FROM assertions WHERE project_id = ? AND subject_norm = ? AND relation_norm = ? "
      "AND status = 'superseded' ORDER BY valid_to DESC, id DESC LIMIT 1",
      {Value(project_id), Value(subject_norm), Value(relation_norm)});
}

std::optional<core::Row> as_of_assertion(core::Connection& conn, std::string_view project_id,
                                              std::string_view subject_norm, std::string_view relation_norm,
                                              std::string_view t) {
  const std::string at = as_of_time(t);
  // The start is inclusive and the end exclusive, so at a hand-over exactly one side matches: with
  // an old row ending at 12:00 and its successor starting at 12:00, a query for 12:00 finds only
  // the successor. Where rows of the key overlap, the one with the latest start wins.
  return conn.query_one(
      "SELECT * FROM assertions WHERE project_id = ? AND subject_norm = ? AND relation_norm = ? "
      "AND valid_from <= ? AND (valid_to IS NULL OR valid_to > ?) ORDER BY valid_from DESC LIMIT 1",
      {Value(project_id), Value(subject_norm), Value(relation_norm), Value(at), Value(at)});
}

std::vector<core::Row> list_assertions_as_of(core::Connection& conn, std::string_view project_id,
                                                  std::string_view t) {
  const std::string at = as_of_time(t);
  // Without the ordering and limit of `as_of_assertion`, a key whose rows overlap at this time
  // appears more than once.
  return conn.query(
      "SELECT * FROM assertions WHERE project_id = ? AND valid_from <= ? AND (valid_to IS NULL OR valid_to > ?)",
      {Value(project_id), Value(at), Value(at)});
}

std::optional<core::Row> as_of_belief(core::Connection& conn, std::string_view project_id,
                                           std::string_view subject_norm, std::string_view relation_norm,
                                           std::string_view t) {
  const std::string at = as_of_time(t);
  // `valid_to` plays no part here. A row created at 10:00 whose successor was created at 12:00 is
  // returned for 11:00, but for 12:00 the successor is. If `superseded_by` names no existing row,
  // the subquery yields NULL, the comparison fails and the row is left out.
  return conn.query_one(
      "SELECT a.* FROM assertions a WHERE a.project_id = ? AND a.subject_norm = ? AND a.relation_norm = ? "
      "AND a.created_at <= ? AND (a.superseded_by IS NULL OR "
      "(SELECT b.created_at FROM assertions b WHERE b.id = a.superseded_by) > ?) "
      "ORDER BY a.created_at DESC LIMIT 1",
      {Value(project_id), Value(subject_norm), Value(relation_norm), Value(at), Value(at)});
}

std::vector<core::Row> list_beliefs_as_of(core::Connection& conn, std::string_view project_id,
                                               std::string_view t) {
  const std::string at = as_of_time(t);
  // The time conditions must stay the same as in `as_of_belief`, or the list and the single-key
  // read would disagree about the same moment.
  return conn.query(
      "SELECT a.* FROM assertions a WHERE a.project_id = ? AND a.created_at <= ? AND (a.superseded_by IS NULL OR "
      "(SELECT b.created_at FROM assertions b WHERE b.id = a.superseded_by) > ?)",
      {Value(project_id), Value(at), Value(at)});
}

}  // namespace engine::memory::ledger
