/*
 * Reduces an answer and the ledger rows it cites to a flat feature map, a coverage ratio and local
 * reasons. collect_certificate_evidence drives the file-local checks: most read the ledger through
 * the caller's connection, and the merge and collision checks return a pass flag paired with a
 * reason. Two small rule sets meet in row_serves: the aspects a row leaves in doubt, and the
 * aspects the operation needs, chosen by aspects_needed or ordinal_end_aspects. The supporting
 * turns are loaded at most once per collection, on first use, and shared by the collision check
 * and the numeric integrity.
 */
#include "engine/memory/plans/answer_evidence/certificate_evidence.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/plans/answer_evidence/coverage_scope.hpp"
#include "engine/memory/plans/answer_evidence/mention_collapse.hpp"
#include "engine/memory/plans/answer_evidence/numeric_integrity.hpp"
#include "engine/memory/facts/certification/binding_certificate.hpp"
#include "engine/memory/plans/answer_evidence/derivability.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/facts/fact_ledger/row_doubt.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/decisions/error_kinds.hpp"
#include "engine/memory/plans/plan_executor/plan_executor.hpp"
#include "engine/memory/base/readings/stated_values.hpp"

namespace engine::memory::answer_evidence {

namespace {

// The closed vocabulary of the "operation" feature. A word outside it, or no operation, is
// reported as UNKNOWN, while the checks still see the upper-cased word itself.
const std::set<std::string, std::less<>>& plan_operations() {
  static const std::set<std::string, std::less<>> ops{"COUNT", "SUM",    "AVG",          "DIFF",   "DURATION",
                                                      "AGO",   "WHEN",   "ORDINAL",      "DELTA_AROUND",
                                                      "EXISTS", "ASOF",  "FREQ",         "BALANCE", "ROLLUP"};
  return ops;
}

// Keeps the kind of the error and leaves its message out of the reason.
std::string unavailable(std::exception_ptr error) {
  return "unavailable (" + decisions::error_kind_name(std::move(error)) + ")";
}

// Every cited row serves the answer: read whole, or in doubt only about
// aspects the answer does not rest on.
// A COUNT adds the occurrences a row's words told (`counts_times`).
bool inputs_exact(core::Connection& conn, const std::vector<std::int64_t>& ids, const fact_ledger::RowDoubt& needed,
                  bool counts_times) {
  // No cited row means nothing in doubt; returning here also keeps the IN list below from being
  // empty.
  if (ids.empty()) return true;
  // One bound parameter per id, so the statement grows with the list; collect_certificate_evidence
  // has capped the ids before it calls this.
  const std::vector<core::Value> params(ids.begin(), ids.end());
  for (const auto& row : conn.query("SELECT precision, doubt, payer, times FROM fl_fact_events WHERE event_id IN (" +
                                        in_list_placeholders(ids.size()) + ")",
                                    core::Params(params)))
    if (!row_serves(row[0].opt_text().value_or(""), row[1].opt_text(), row[2].opt_text(),
                    counts_times ? needed_by_count(needed, row[3].opt_int()) : needed))
      return false;
  return true;
}

// Tests the shape of a day and not the calendar: four digits, two, two.
const common::Regex& iso_day() {
  static const common::Regex re(R"(\d{4}-\d{2}-\d{2})");
  return re;
}

// The things the cited rows were stated about, lower case.
std::vector<std::string> cited_entities(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  // Lowered by SQLite because ordinal_end_unmoved compares these names with lower(entity) in SQL;
  // folding them elsewhere could make the two sides differ. With no ids the list is empty, which
  // that function answers with false.
  std::vector<std::string> out;
  for (const auto& r : conn.query("SELECT DISTINCT lower(entity) FROM fl_fact_events WHERE event_id IN "
                                  "(SELECT value FROM json_each(?)) AND entity IS NOT NULL",
                                  {common::dumps(Json(ids))}))
    out.push_back(r[0].opt_text().value_or(""));
  return out;
}

// A count folds a thing told twice by its amount: a cited row whose amount
// is in doubt beside another cited row of its day or session may be that
// row retold, or not.
bool count_folds_in_doubt(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  // A fold needs two rows, so a single citation can't be in doubt this way.
  if (ids.size() < 2) return false;
  // Joins the cited rows with themselves. Row a must be in doubt, and a missing or blank doubt
  // counts as doubt about the amount; row b may be any other cited row, even an exact one. The
  // first ten characters make a timestamp comparable as a day, and the session's day stands in
  // when the row has none. A NULL day or session equals nothing in SQL, so two undated rows don't
  // pair by day.
  return conn
      .query_one("WITH r AS (SELECT f.event_id, f.session_id, f.precision, f.doubt, "
                 "substr(COALESCE(f.t_valid, s.t_occurred), 1, 10) AS day FROM fl_fact_events f "
                 "LEFT JOIN fl_sessions s ON s.session_id = f.session_id WHERE f.event_id IN "
                 "(SELECT value FROM json_each(?))) "
                 "SELECT 1 FROM r a JOIN r b ON a.event_id<>b.event_id AND (a.day=b.day OR a.session_id=b.session_id) "
                 "WHERE a.precision<>'exact' AND a.precision<>'' AND (a.doubt IS NULL OR a.doubt='' OR "
                 "instr(a.doubt,'amount')>0) LIMIT 1",
                 {common::dumps(Json(ids))})
      .has_value();
}

// How many occurrences the cited rows stand for, where one of them told
// more than one; nullopt otherwise.
std::optional<std::int64_t> occurrences_told(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::nullopt;
  // An aggregate yields a row even when no event matches; its columns are then NULL, which the
  // test below treats as nothing told.
  const auto row = conn.query_one("SELECT SUM(COALESCE(times, 1)), MAX(COALESCE(times, 1)) FROM fl_fact_events "
                                  "WHERE event_id IN (SELECT value FROM json_each(?))",
                                  {common::dumps(Json(ids))});
  // Rows with times NULL and 3 give a maximum of 3 and a sum of 4, so the result is 4. Three rows
  // of one occurrence each have a maximum of 1 and give no value, not 3.
  if (!row || (*row)[1].is_null() || (*row)[1].as_int() < 2) return std::nullopt;
  return (*row)[0].as_int();
}

std::pair<bool, std::string> merge_check(core::Connection& conn, const std::string& op,
                                         const std::vector<std::int64_t>& ids, const CertificateEvidenceRequest& r,
                                         const std::string& pid) {
  // Only these three operations are tried under a merge; for others the feature is true with the
  // reason "not required".
  if (!(op == "COUNT" || op == "AVG" || op == "SUM") || ids.empty()) return {true, "not required"};
  try {
    // A copy, so the keys filled in below don't reach the request's plan.
    Json plan = r.execution_plan && r.execution_plan->is_object() ? *r.execution_plan : Json::object();
    // The executed plan's own values win.
    if (!plan.contains("op")) plan["op"] = op;
    // Presence of the key decides, not its value: an entity given as null or blank stays as the
    // plan has it.
    if (!plan.contains("entity")) plan["entity"] = r.scope_entity;
    if (!plan.contains("project_id")) plan["project_id"] = pid;
    // The executor is handed in, so the trial reruns the plan with the same function that the plan
    // executor module exports.
    const bool invariant = entities::entity_resolution::merge_sensitivity(conn, plan, ids, plan_executor::execute_plan).invariant;
    return {invariant, invariant ? "invariant" : "answer changes under merge"};
  } catch (...) {
    // A trial that throws counts as a failed check, so the rest of the evidence is still
    // collected.
    return {false, unavailable(std::current_exception())};
  }
}

// The supporting turns that hold a cited row: a total counts a thing told
// twice only where both tellings are cited, and the other turns of their
// sessions hold other things' amounts. All of them when no cited row names
// its turn.
Json cited_turns(core::Connection& conn, const Json& turns, const std::vector<std::int64_t>& ids) {
  // Ids are held as decimal text because a turn may carry its id as a number or a string; 12 and
  // "12" then match.
  std::set<std::string> held;
  for (const auto& row : conn.query("SELECT DISTINCT turn_id FROM fl_fact_events WHERE event_id IN "
                                    "(SELECT value FROM json_each(?)) AND turn_id IS NOT NULL",
                                    {common::dumps(Json(ids))}))
    held.insert(std::to_string(row[0].as_int()));
  if (held.empty()) return turns;
  Json out = Json::array();
  for (const auto& t : turns) {
    const auto it = t.find("turn_id");
    // A turn without an id can't be tied to a cited row and is left out of the narrowed list.
    if (it == t.end()) continue;
    // An id of any other type becomes "", which is never in the held set.
    const std::string id = it->is_string() ? it->get<std::string>() : it->is_number_integer() ? common::dumps(*it) : "";
    if (held.count(id)) out.push_back(t);
  }
  // When no supporting turn matches, the whole list comes back, so narrowing never turns a list
  // with turns into an empty one.
  return out.empty() ? turns : out;
}

// Whether every cited row was read whole with a day of its own and no two
// of them hold one amount on one day: equal amounts the words date apart
// («$120 on 1/25», «$120 on February 5th») are two events, never one told
// twice.
bool dated_apart(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  // Amount, unit and day together form the key: 120 in two different units on one day stays two
  // entries.
  std::set<std::tuple<double, std::string, std::string>> seen;
  std::size_t rows = 0;
  for (const auto& row : conn.query("SELECT precision, t_valid, t_valid_end, value_num, COALESCE(unit,'') "
                                    "FROM fl_fact_events WHERE event_id IN (SELECT value FROM json_each(?))",
                                    {common::dumps(Json(ids))})) {
    // Counted so that the last line can tell whether each cited id found its own row.
    ++rows;
    const auto day = row[1].opt_text();
    // Ten characters is a bare day; a longer timestamp, a span with an end, a missing amount or
    // any label other than "exact" ends the test.
    if (row[0].opt_text().value_or("") != "exact" || !day || day->size() != 10 || row[2].opt_text() ||
        row[3].is_null())
      return false;
    // Amounts of 120 in one unit on 2024-01-25 and 2024-02-05 both insert; a second 120 on
    // 2024-01-25 is refused and the answer is false.
    if (!seen.insert({row[3].as_double(), row[4].as_text(), *day}).second) return false;
  }
  // An id cited twice or without a row makes the counts differ and gives false. One row alone has
  // nothing to be told apart from.
  return rows == ids.size() && rows > 1;
}

std::pair<bool, std::string> collision_check(core::Connection& conn, const SupportingTurns& turns,
                                             const std::string& op, const std::string& answer,
                                             const std::vector<std::int64_t>& ids, const std::string& surface) {
  // Only a total can add one amount twice, so other operations skip loading the turns here.
  if (op != "SUM" || ids.empty()) return {true, "not required"};
  try {
    std::optional<Json> cited;
    // Narrows on first call and keeps the result. The reference it returns points into the local
    // above, so it must not outlive this call.
    const SupportingTurns of_cited = [&]() -> const Json& {
      if (!cited) cited = cited_turns(conn, turns(), ids);
      return *cited;
    };
    const bool closed = surface == "certified_state_memory";
    auto verdict = mention_collapse::hot_path_collision_sum(of_cited, answer, std::nullopt, closed,
                                                            "local-certificate-collision");
    // The cited turns hold no amount the anchor index reads in the answer's
    // unit («1.2k dollars»): the sessions' turns are read as before.
    if (!verdict.first && verdict.second.find("no-in-scope-anchors") != std::string::npos)
      verdict = mention_collapse::hot_path_collision_sum(turns, answer, std::nullopt, closed,
                                                         "local-certificate-collision");
    // The day test is consulted only for a double-count mismatch and can only turn that failure
    // into a pass. Both this branch and the one above recognise a failure by its reason text, so
    // rewording those reasons in mention_collapse would switch the branches off without a compile
    // error.
    if (!verdict.first && verdict.second.find("double-count mismatch") != std::string::npos &&
        dated_apart(conn, ids))
      return {true, "collision-sum: equal amounts on days told apart"};
    return verdict;
  } catch (...) {
    return {false, unavailable(std::current_exception())};
  }
}

// Per supporting turn, the amounts its realised rows read whole hold, and
// the numbers as spoken that such a row computed its amount from (the $6 of
// «three plants at $6 each», the $60 of a split): the writer read those too.
std::map<std::string, std::vector<double>> values_read_whole(core::Connection& conn, const Json& turns) {
  // Keyed by turn id as decimal text, the form the second pass below produces from the ledger's
  // integer.
  std::map<std::string, std::vector<double>> out;
  Json ids = Json::array();
  for (const auto& t : turns) {
    const auto it = t.find("turn_id");
    if (it == t.end()) continue;
    // A stand-in turn («quote-<id>») has no rows of its own.
    if (it->is_number_integer()) ids.push_back(*it);
    else if (it->is_string())
      if (const auto n = common::parse_int(it->get<std::string>())) ids.push_back(*n);
  }
  // No turn has a numeric id, so there are no rows to look for.
  if (ids.empty()) return out;
  // The label must be "exact" itself here; a blank label, which row_serves accepts as exact, adds
  // no values.
  for (const auto& row : conn.query("SELECT turn_id, value_num, value_text FROM fl_active_facts WHERE turn_id IN "
                                    "(SELECT value FROM json_each(?)) AND event_status='realized' AND "
                                    "precision='exact' AND value_num IS NOT NULL",
                                    {common::dumps(ids)})) {
    // A row may give two numbers: for three plants at $6 each, the stored 18 and the spoken 6.
    // When both are the same number it is listed twice.
    auto& values = out[std::to_string(row[0].as_int())];
    values.push_back(row[1].as_double());
    if (const auto spoken = row[2].opt_text())
      if (const auto n = readings::normalize_value(std::string_view(*spoken)).number) values.push_back(*n);
  }
  return out;
}

}  // namespace

fact_ledger::RowDoubt aspects_needed(const Json& plan, bool cited) {
  using A = fact_ledger::RowDoubt::Aspect;
  // A missing key and a value that is not a string both read as blank.
  const auto text = [&](const char* key) -> std::string {
    const auto it = plan.find(key);
    return it != plan.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string op = common::upper(text("op"));
  // One bound is enough: a plan with only "t0" still depends on the day of each row.
  const bool windowed = !text("t0").empty() || !text("t1").empty();
  fact_ledger::RowDoubt needed;
  // Needed by every operation, so these are added before any branch returns.
  needed.add(A::event).add(A::payer);
  // Money back is read by a total (which nets it) and by whether the thing
  // was had at all; by nothing else.
  if (op != "SUM" && !(op == "EXISTS" && !windowed)) needed.add(A::refund);
  // Must come before the returns below, which carry the day along: an EXISTS with a window needs
  // event, payer, refund and day, one without needs only event and payer.
  if (windowed) needed.add(A::day);
  if (op == "EXISTS") return needed;
  if (op == "COUNT") return needed.add(A::count);
  // The latest day: how many times the thing happened leaves the day a row
  // read whole alone (the others came before it, or on its day).
  if (op == "WHEN" || op == "AGO") return needed.add(A::day);
  // Position depends on how many rows stand before it and on their days; the amount matters only
  // for the cited row, whose value may be the answer.
  if (op == "ORDINAL") {
    needed.add(A::count).add(A::day);
    return cited ? needed.add(A::amount) : needed;
  }
  if (op == "SUM" || op == "AVG" || op == "DIFF" || op == "FREQ") return needed.add(A::amount).add(A::count);
  if (op == "DURATION") {
    // A second entity or an anchor makes this a distance between two days; otherwise it is a total
    // of stated lengths, which needs amounts and counts.
    const bool between = !text("entity_b").empty() || !text("anchor_entity").empty();
    return between ? needed.add(A::day) : needed.add(A::amount).add(A::count);
  }
  // The strictest reading, also for a blank or unlisted operation: any doubt then keeps a row from
  // serving.
  return fact_ledger::RowDoubt::everything();
}

bool ordinal_end_unmoved(core::Connection& conn, const std::string& pid, const std::vector<std::string>& names,
                         const Json& plan, const std::vector<std::int64_t>& cited, bool day_answer) {
  // Without names or a cited row there is no end to vouch for, and the caller falls back to the
  // ordinary aspects.
  if (names.empty() || cited.empty()) return false;
  // An absent k passes. One that is present must read as an integer from -1 to 1: folding two rows
  // into one can move what stands second, so k = 2 is refused.
  if (const auto it = plan.find("k"); it != plan.end()) {
    std::optional<std::int64_t> k;
    if (it->is_number_integer()) k = it->get<std::int64_t>();
    else if (it->is_string()) k = common::parse_int(it->get<std::string>());
    if (!k || *k < -1 || *k > 1) return false;
  }
  using A = fact_ledger::RowDoubt::Aspect;
  // Broad on purpose of caution: "time" alone matches too, so a quote such as "the first time"
  // also counts as naming a number.
  static const common::Regex how_many(
      R"(\b(?:twice|thrice|times?|couple|several|few|multiple|many|each|every|apiece|per)\b)", {.caseless = true});
  // What the test needs of one ledger row; counted means that its quote speaks of a number of
  // times.
  struct Row {
    fact_ledger::RowDoubt doubt;
    std::string day;
    bool whole_day, counted;
  };
  std::vector<Row> rows;
  // Takes in all live rows of the names, not just the cited ones, since an uncited row can also
  // hold an end. Rows that are superseded, from degraded sessions or with a payer don't take part.
  for (const auto& r : conn.query(
           "SELECT f.precision, f.doubt, substr(COALESCE(f.t_valid, s.t_occurred), 1, 10), "
           "f.t_valid_end IS NULL OR substr(f.t_valid_end, 1, 10) = substr(COALESCE(f.t_valid, s.t_occurred), 1, 10), "
           "f.quote FROM fl_fact_events f LEFT JOIN fl_sessions s ON s.session_id = f.session_id "
           "WHERE f.row_state='active' AND f.superseded_by IS NULL AND COALESCE(s.degraded, 0) = 0 AND "
           "COALESCE(f.project_id,'default')=? AND lower(f.entity) IN (SELECT value FROM json_each(?)) AND "
           "f.event_status='realized' AND COALESCE(f.payer,'')=''",
           {pid, common::dumps(Json(names))})) {
    const std::string precision = r[0].opt_text().value_or("");
    // A blank label reads as exact, as in row_serves, and such a row carries no doubt at all.
    const bool exact = precision.empty() || precision == "exact";
    // The one-day test is NULL when a row has an end but no start to compare it with; that reads
    // as not one day.
    rows.push_back({exact ? fact_ledger::RowDoubt() : fact_ledger::RowDoubt::of_row(precision, r[1].opt_text()),
                    r[2].opt_text().value_or(""), r[3].is_null() ? false : r[3].as_int() != 0,
                    how_many.contains(r[4].opt_text().value_or(""))});
  }
  // The doubt of one event told twice or corrected touches both amount and count; doubt about the
  // count alone doesn't qualify.
  const auto paired = [](const Row& r) { return r.doubt.about(A::amount) && r.doubt.about(A::count); };
  // Stays empty for a day answer, so the day lookup in the loop then excludes nothing.
  std::set<std::string> cited_days;
  if (!day_answer)
    for (const auto& r : conn.query("SELECT substr(COALESCE(f.t_valid, s.t_occurred), 1, 10) FROM fl_fact_events f "
                                    "LEFT JOIN fl_sessions s ON s.session_id = f.session_id WHERE f.event_id IN "
                                    "(SELECT value FROM json_each(?))",
                                    {common::dumps(Json(cited))}))
      cited_days.insert(r[0].opt_text().value_or(""));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // Rows whose count is certain can't shift a position by folding and need no partner.
    if (!r.doubt.about(A::count)) continue;
    if (!paired(r) || !r.whole_day || r.counted || r.day.size() != 10 || cited_days.count(r.day)) return false;
    // Two such rows on 2024-05-03 leave that day in place whether read as one event or two. With
    // only one there, nothing shows the pair form and the result is false.
    bool partner = false;
    for (std::size_t j = 0; j < rows.size() && !partner; ++j)
      partner = j != i && rows[j].day == r.day && paired(rows[j]);
    if (!partner) return false;
  }
  return true;
}

// Drops the count and refund aspects that aspects_needed asks of an ORDINAL, so it is used only
// after ordinal_end_unmoved has returned true.
fact_ledger::RowDoubt ordinal_end_aspects(bool day_answer) {
  using A = fact_ledger::RowDoubt::Aspect;
  fact_ledger::RowDoubt needed;
  needed.add(A::event).add(A::payer).add(A::day);
  return day_answer ? needed : needed.add(A::amount);
}

bool row_serves(std::string_view precision, const std::optional<std::string>& doubt,
                const std::optional<std::string>& payer, const fact_ledger::RowDoubt& needed) {
  // Tested before the label, so even an exactly read row is refused when someone else is named as
  // payer.
  if (payer && !payer->empty()) return false;
  // An empty label reads as exact: rows written before labels were kept.
  if (precision.empty() || precision == "exact") return true;
  const fact_ledger::RowDoubt held = fact_ledger::RowDoubt::of_row(precision, doubt);
  // The row fails at the first aspect both sides hold: a row in doubt about its day serves a SUM
  // without a window but not one with "t0". An aspect missing from this list would be ignored, so
  // a new one has to be added here.
  for (const auto aspect : {fact_ledger::RowDoubt::Aspect::amount, fact_ledger::RowDoubt::Aspect::count,
                            fact_ledger::RowDoubt::Aspect::day, fact_ledger::RowDoubt::Aspect::payer,
                            fact_ledger::RowDoubt::Aspect::event, fact_ledger::RowDoubt::Aspect::refund})
    if (held.about(aspect) && needed.about(aspect)) return false;
  return true;
}

fact_ledger::RowDoubt needed_by_count(const fact_ledger::RowDoubt& needed, std::optional<std::int64_t> times) {
  // Unknown, zero and single occurrences keep the full need; from two up, only the count aspect is
  // lifted and the others still apply.
  if (!times || *times < 2) return needed;
  return needed.without(fact_ledger::RowDoubt::Aspect::count);
}

LocalCertificateEvidence collect_certificate_evidence(core::Connection& conn,
                                                      const std::optional<std::string>& answer,
                                                      const CertificateEvidenceRequest& request) {
  // Runs first so that a refused project stops the call before this function touches the ledger.
  const std::string pid = fact_ledger::require_project_id(request.project_id);
  const std::vector<std::int64_t>& ids = request.cited_ids;
  const std::set<std::string> sessions =
      coverage_scope_sessions(conn, ids, request.scope_entity, request.scope_session_ids, pid);
  // Checked before the row queries below, whose cost grows with both lists.
  if (ids.size() > CERTIFICATE_EVIDENCE_LIMIT || sessions.size() > CERTIFICATE_EVIDENCE_LIMIT)
    throw LocalEvidenceError("certificate evidence exceeds the bounded contract");

  const std::string answer_value(common::strip(answer.value_or("")));
  // Digits are looked for by code point, so a multi-byte character is judged whole and not by its
  // bytes.
  const std::u32string answer_cps = common::to_u32(answer_value);
  const bool numeric_answer = std::any_of(answer_cps.begin(), answer_cps.end(), common::is_digit_cp);
  const std::string op = common::upper(request.operation.value_or(""));
  const std::string op_label = plan_operations().contains(op) ? op : "UNKNOWN";

  // A blank operation is passed as no value, keeping "not given" distinct from a named one.
  const auto derivable = answer_evidence::derivability_veto(conn, answer_value, ids,
                                                      op.empty() ? std::nullopt : std::optional<std::string_view>(op),
                                                      request.reference_date);
  const CompletenessCounts completeness = completeness_counts(conn, sessions);
  Json executed = request.execution_plan && request.execution_plan->is_object() ? *request.execution_plan
                                                                                : Json::object();
  // A plan that names its own "op" keeps it, and aspects_needed goes by that one; the other checks
  // here go by the request's operation.
  if (!executed.contains("op")) executed["op"] = op;
  // The whole stripped answer must be the day; a sentence containing one is treated as a value.
  const bool day_answer = op == "ORDINAL" && iso_day().full_match(answer_value);
  // The operation and answer are tested first, so other requests skip the ledger scan.
  const bool at_an_end = op == "ORDINAL" && !answer_value.empty() &&
                         ordinal_end_unmoved(conn, pid, cited_entities(conn, ids), executed, ids, day_answer);
  // Cited rows must serve the plan, and a COUNT must also have no doubtful fold. For an ORDINAL at
  // an unmoved end the lighter aspects apply; else the cited form is used unless the answer is a
  // day.
  const bool exact_inputs =
      inputs_exact(conn, ids, at_an_end ? ordinal_end_aspects(day_answer) : aspects_needed(executed, !day_answer),
                   op == "COUNT") &&
      !(op == "COUNT" && count_folds_in_doubt(conn, ids));
  // An answer without digits has no number to bind, so the check passes without a query.
  const auto [binding_ok, binding_reason] = numeric_answer ? certification::bindings_closed(conn, ids)
                                                           : std::pair<bool, std::string>{true, "non-numeric answer"};
  const auto [role_ok, role_reason] = _role_complete(conn, sessions, request.scope_entity);
  const auto [merge_invariant, merge_reason] = merge_check(conn, op, ids, request, pid);
  // The collision check and the numeric integrity read the same turns.
  std::optional<Json> loaded;
  // Loaded when first asked for. The lambda captures the local by reference, so it is valid only
  // within this call.
  const SupportingTurns turns = [&]() -> const Json& {
    if (!loaded) loaded = supporting_turns(conn, ids);
    return *loaded;
  };
  const auto [collision_free, collision_reason] = collision_check(conn, turns, op, answer_value, ids, request.surface);
  // Filled by position: the values must stay in the order of the struct's members.
  NumericIntegrityOptions integrity_options{op, request.question, request.unit_shape, request.scope_completeness,
                                            request.absence_target};
  // Asks for the turns at once, so a SUM or AVG always loads them.
  if (op == "SUM" || op == "AVG") integrity_options.read_values = values_read_whole(conn, turns());
  if (op == "COUNT") integrity_options.occurrences = occurrences_told(conn, ids);
  const LocalNumericIntegrity integrity = collect_numeric_integrity(answer_value, ids, integrity_options, turns);

  LocalCertificateEvidence out;
  // With 3 of 4 sessions complete this is 0.75; the test on the total avoids dividing by zero.
  out.coverage = completeness.total ? static_cast<double>(completeness.complete) /
                                          static_cast<double>(completeness.total)
                                    : 0.0;
  // Route and surface are mapped to fixed words, so free text from the request can't enter the
  // features.
  const std::string route = request.route == "abstain" || request.route == "ledger" ? request.route : "other";
  const std::string surface = request.surface == "certified_state_memory" ? request.surface
                                                                           : "conversational_evidence_memory";
  Json& f = out.features;
  f["route"] = route;
  f["recovered"] = request.recovered;
  f["answer_present"] = !answer_value.empty();
  f["answer_declared_abstention"] = common::casefold(answer_value).find("don't know") != std::string::npos;
  f["numeric_answer"] = numeric_answer;
  f["operation"] = op_label;
  // Counts the ids as given, so a repeated id counts again.
  f["support_count"] = ids.size();
  f["scope_session_count"] = completeness.total;
  f["complete_session_count"] = completeness.complete;
  f["derivable"] = derivable.ok;
  f["population_closed"] = request.population_closed;
  f["exact_inputs"] = exact_inputs;
  f["bindings_closed"] = binding_ok;
  f["role_complete"] = role_ok;
  f["merge_invariant"] = merge_invariant;
  f["collision_free"] = collision_free;
  f["surface"] = surface;
  // Written last: a key that also appears above would be overwritten. The 17 set here and the six
  // numeric ones make the 23 of the contract.
  for (const auto& [key, value] : integrity.features.items()) f[key] = value;

  // Each reason from a single check carries its prefix, and the order is fixed; they go into
  // local_reasons and not into the features.
  out.local_reasons.push_back("derivability:" + derivable.reason);
  out.local_reasons.insert(out.local_reasons.end(), completeness.reasons.begin(), completeness.reasons.end());
  out.local_reasons.push_back("bindings:" + binding_reason);
  out.local_reasons.push_back("role:" + role_reason);
  out.local_reasons.push_back("merge:" + merge_reason);
  out.local_reasons.push_back("collision:" + collision_reason);
  out.local_reasons.insert(out.local_reasons.end(), integrity.local_reasons.begin(), integrity.local_reasons.end());
  // The set iterates in order, which gives the sorted list the header promises.
  out.scope_session_ids.assign(sessions.begin(), sessions.end());
  return out;
}

}  // namespace engine::memory::answer_evidence
