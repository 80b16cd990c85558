#include "engine/memory/answer/certified/read_path.hpp"

#include <algorithm>
#include <set>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/errors.hpp"
#include "engine/memory/plans/answer_evidence/certificate_evidence.hpp"
#include "engine/memory/plans/answer_evidence/coverage_scope.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/facts/entities/ontology_counting.hpp"
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"
#include "engine/memory/answer/certified/entity_set.hpp"
#include "engine/memory/answer/certified/route_stamp.hpp"
#include "engine/memory/facts/fact_ledger/refusal_ledger.hpp"
#include "engine/memory/facts/fact_ledger/row_doubt.hpp"
#include "engine/memory/facts/fact_ledger/state_projection.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"
#include "engine/memory/plans/plan_executor/plan_executor.hpp"
#include "engine/memory/base/decisions/error_kinds.hpp"

namespace engine::memory::certified {

namespace {

using ledger_read::RouteResult;
namespace fl = fact_ledger;
using Names = std::vector<std::string>;

const Plan& slot(const Plan& plan, std::string_view key) {
  static const Plan null_value;
  const auto it = plan.find(key);
  return it == plan.end() ? null_value : *it;
}

bool truthy(const Plan& plan, std::string_view key) { return common::is_set(slot(plan, key)); }

// A value as text the way the plan's producer wrote it: a text as it is,
// anything else in its repr form.
std::string text_form(const Plan& value) {
  return value.is_string() ? value.get<std::string>() : common::py_repr(value);
}

// The slot as text when it is set (an optional slot is tested by truth).
std::optional<std::string> truthy_text(const Plan& plan, std::string_view key) {
  const Plan& value = slot(plan, key);
  if (!common::is_set(value)) return std::nullopt;
  return text_form(value);
}

// The slot as text when it is not null (read "unchanged").
std::optional<std::string> present_text(const Plan& plan, std::string_view key) {
  const Plan& value = slot(plan, key);
  if (value.is_null()) return std::nullopt;
  return text_form(value);
}

// `op` and `entity` must be text when set.
std::string required_text(const Plan& plan, std::string_view key) {
  const Plan& value = slot(plan, key);
  if (!common::is_set(value)) return "";
  if (!value.is_string()) throw TypeError("plan " + std::string(key) + " must be text");
  return value.get<std::string>();
}

bool contains(std::span<const std::string_view> list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

Names unite(const Names& a, const Names& b) {
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return Names(all.begin(), all.end());
}

Plan name_list(const Names& names) {
  Plan list = Plan::array();
  for (const auto& name : names) list.push_back(name);
  return list;
}

const common::Regex& leading_article() {
  static const common::Regex re("^(?:the|a|an|my)" + std::string(common::PY_SPACE) + "+");
  return re;
}

std::vector<std::string> split_on(const std::string& text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

RouteResult fallback(std::optional<std::string> reason) {
  RouteResult r;
  r.route = "fallback";
  r.reason = std::move(reason);
  return r;
}

std::optional<double> number_slot(const Plan& plan, std::string_view key) {
  const Plan& value = slot(plan, key);
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string())
    if (const auto parsed = common::parse_float(value.get<std::string>())) return parsed;
  throw ValueError("could not convert " + std::string(key) + " to a number");
}

std::optional<std::vector<std::string>> session_ids_slot(const Plan& plan, std::string_view key) {
  const Plan& value = slot(plan, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) throw TypeError(std::string(key) + " must be a list");
  std::vector<std::string> ids;
  for (const auto& id : value) ids.push_back(text_form(id));
  return ids;
}

answer_evidence::CertificateEvidenceRequest certificate_request(const Plan& plan, const std::string& op,
                                                                const std::vector<std::int64_t>& ids,
                                                                bool recovered, bool strict) {
  answer_evidence::CertificateEvidenceRequest request;
  request.route = "ledger";
  request.recovered = recovered;
  request.cited_ids = ids;
  request.operation = op;
  request.reference_date = truthy(plan, "qdate") ? truthy_text(plan, "qdate") : present_text(plan, "asof");
  for (const char* key : {"question", "q", "text"})
    if (truthy(plan, key)) {
      request.question = *truthy_text(plan, key);
      break;
    }
  request.unit_shape =
      truthy(plan, "absence_unit_shape") ? truthy_text(plan, "absence_unit_shape") : present_text(plan, "unit_shape");
  request.scope_completeness = truthy(plan, "scope_completeness") ? truthy_text(plan, "scope_completeness")
                                                                  : present_text(plan, "coverage_completeness");
  request.absence_target = number_slot(plan, "absence_target");
  request.scope_session_ids = session_ids_slot(plan, "coverage_scope_session_ids");
  request.scope_entity = truthy_text(plan, "entity").value_or("");
  request.population_closed = truthy(plan, "population_closed");
  request.project_id = truthy_text(plan, "project_id").value_or("default");
  request.surface = strict ? bridges::CERTIFIED_SURFACE : bridges::CONVERSATIONAL_SURFACE;
  request.execution_plan = plan;
  return request;
}

// Rows dated by a vague phrase («last week») hold the stretch of days it may
// mean (`t_valid` to `t_valid_end`). Whether such a row lies in a window that
// cuts its stretch cannot be told: the answer abstains rather than guess.
bool window_cuts_a_stretch(core::Connection& conn, const std::string& pid, const Names& eset,
                           const std::optional<std::string>& t0, const std::optional<std::string>& t1) {
  if (eset.empty() || (!t0 && !t1)) return false;
  const std::string from = t0 ? std::string(common::cp_head(*t0, 10)) : std::string();
  const std::string to = t1 ? std::string(common::cp_head(*t1, 10)) : std::string();
  return conn
      .query_one(
          "SELECT 1 FROM fl_active_facts WHERE COALESCE(project_id,'default')=? AND lower(entity) IN "
          "(SELECT value FROM json_each(?)) AND t_valid_end IS NOT NULL AND substr(t_valid_end,1,10) > "
          "substr(t_valid,1,10) AND ((?<>'' AND substr(t_valid,1,10) < ? AND substr(t_valid_end,1,10) >= ?) OR "
          "(?<>'' AND substr(t_valid,1,10) <= ? AND substr(t_valid_end,1,10) > ?)) LIMIT 1",
          {pid, common::dumps(nlohmann::json(eset)), from, from, from, to, to, to})
      .has_value();
}

// Whether a row of the entity sets, or a cited row, is dated by a stretch
// of days: an answer about days (when, how long ago, which came first, how
// long between two events) cannot place it.
bool dated_by_a_stretch(core::Connection& conn, const std::string& pid, const Names& eset,
                        const std::vector<std::int64_t>& cited) {
  if (!cited.empty() && conn.query_one("SELECT 1 FROM fl_active_facts WHERE event_id IN (SELECT value FROM json_each(?)) "
                                       "AND t_valid_end IS NOT NULL AND substr(t_valid_end,1,10) > substr(t_valid,1,10) "
                                       "LIMIT 1",
                                       {common::dumps(nlohmann::json(cited))}))
    return true;
  if (eset.empty()) return false;
  return conn
      .query_one(
          "SELECT 1 FROM fl_active_facts WHERE COALESCE(project_id,'default')=? AND lower(entity) IN "
          "(SELECT value FROM json_each(?)) AND t_valid_end IS NOT NULL AND substr(t_valid_end,1,10) > "
          "substr(t_valid,1,10) LIMIT 1",
          {pid, common::dumps(nlohmann::json(eset))})
      .has_value();
}

// The names of every side a plan reads: its entity set, its second entity's
// and its anchor's.
Names every_side(const Plan& p, const Names& eset) {
  Names all = eset;
  for (const char* key : {"entity_b_set", "anchor_set"}) {
    const Plan& names = slot(p, key);
    if (!names.is_array()) continue;
    for (const auto& n : names)
      if (n.is_string()) all.push_back(n.get<std::string>());
  }
  return all;
}

// Whether every cited row was stated about a thing the plan names: the
// content words of the row's entity as the user said it equal those of the
// plan's entity, second entity or anchor. A row the entity registry folded
// under another name ("a coffee table" kept under coffee) answers another
// question: the answer then rests on a fuzzy match. Rows without a spoken
// entity, or with a pronoun, are left to the other checks.
bool cited_as_named(core::Connection& conn, const Plan& plan, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return true;
  std::vector<std::set<std::string>> named;
  for (const char* key : {"entity", "entity_b", "anchor_entity"})
    if (const auto text = truthy_text(plan, key)) named.push_back(ledger_read::_plan_content_tokens(*text));
  std::string list = "[";
  for (const auto id : ids) list += (list.size() > 1 ? "," : "") + std::to_string(id);
  list += "]";
  for (const auto& row : conn.query("SELECT entity_raw FROM fl_fact_events WHERE event_id IN "
                                    "(SELECT value FROM json_each(?))",
                                    {list})) {
    const auto raw = row[0].opt_text();
    if (!raw || common::strip(*raw).empty() || readings::is_pronoun_entity(*raw)) continue;
    const auto said = ledger_read::_plan_content_tokens(*raw);
    if (said.empty()) continue;
    if (std::none_of(named.begin(), named.end(), [&](const auto& n) { return n == said; })) return false;
  }
  return true;
}

// Whether a realised row of the names leaves in doubt an aspect the answer
// rests on (a range or a share leaves the amount in doubt, an ordinal the
// count, an unread day word the day): no total, count, position or day of
// the thing rests on its rows, cited or not. Rows in doubt only about
// aspects the plan does not need (the day of a purchase whose amount was a
// range) leave it alone, and so do rows another person paid or did: the
// executor reads none of them.
bool held_in_doubt(core::Connection& conn, const std::string& pid, const Plan& p, const Names& eset,
                   const std::optional<fl::RowDoubt>& rests_on = std::nullopt) {
  Names names = eset;
  if (const Plan& b = slot(p, "entity_b_set"); b.is_array())
    for (const auto& n : b)
      if (n.is_string()) names.push_back(n.get<std::string>());
  if (names.empty()) return false;
  const fl::RowDoubt needed = rests_on.value_or(answer_evidence::aspects_needed(p, false));
  const std::string op = common::upper(truthy_text(p, "op").value_or(""));
  const bool count = op == "COUNT";
  // A routine's rate rests on its routines: an occurrence bears on it only
  // where whether it happened, or whose it is, is in doubt (a routine in
  // words no reader reads, written as an occurrence, is in doubt about
  // everything).
  using A = fl::RowDoubt::Aspect;
  const bool rate = op == "FREQ";
  const fl::RowDoubt of_an_occurrence = rate ? fl::RowDoubt().add(A::event).add(A::payer) : needed;
  for (const auto& row : conn.query(
           // A row folded into another as the same event told again still
           // says what its words leave in doubt of the thing.
           "SELECT f.precision, f.doubt, f.times, COALESCE(f.aspect,'')='habitual' FROM fl_fact_events f "
           "LEFT JOIN fl_sessions s ON s.session_id = f.session_id "
           "WHERE f.row_state='active' AND f.superseded_by IS NULL AND COALESCE(s.degraded, 0) = 0 AND "
           "COALESCE(f.project_id,'default')=? AND lower(f.entity) IN (SELECT value FROM json_each(?)) AND "
           "f.event_status='realized' AND f.precision<>'exact' AND COALESCE(f.payer,'')=''",
           {pid, common::dumps(nlohmann::json(names))})) {
    const fl::RowDoubt held = fl::RowDoubt::of_row(row[0].opt_text().value_or(""), row[1].opt_text());
    if (held.about(fl::RowDoubt::Aspect::refund)) {
      // Money back read whole is left out of every answer but a total,
      // which nets it; an answer of another amount (an average, a
      // difference) cannot say how it bears. Money back in any other doubt
      // (a row whose doubt is not stored among them) leaves the thing in
      // doubt.
      if (!held.only({fl::RowDoubt::Aspect::refund})) return true;
      if (op != "SUM" && needed.about(fl::RowDoubt::Aspect::amount)) return true;
      continue;
    }
    if (!answer_evidence::row_serves(row[0].opt_text().value_or(""), row[1].opt_text(), std::nullopt,
                                     count                 ? answer_evidence::needed_by_count(needed, row[2].opt_int())
                                     : row[3].as_int() != 0 ? needed
                                                            : of_an_occurrence))
      return true;
  }
  // A count folds a thing told twice by its amount: a row whose amount is in
  // doubt beside another row of its day or session may be that row retold,
  // or not.
  if (count)
    return conn
        .query_one(
            "WITH r AS (SELECT f.event_id, f.session_id, f.precision, f.doubt, "
            "substr(COALESCE(f.t_valid, s.t_occurred), 1, 10) AS day FROM fl_active_facts f "
            "LEFT JOIN fl_sessions s ON s.session_id = f.session_id WHERE COALESCE(f.project_id,'default')=? AND "
            "lower(f.entity) IN (SELECT value FROM json_each(?)) AND f.event_status='realized' AND "
            "COALESCE(f.payer,'')='') "
            "SELECT 1 FROM r a JOIN r b ON a.event_id<>b.event_id AND (a.day=b.day OR a.session_id=b.session_id) "
            "WHERE a.precision<>'exact' AND (a.doubt IS NULL OR a.doubt='' OR instr(a.doubt,'amount')>0) LIMIT 1",
            {pid, common::dumps(nlohmann::json(names))})
        .has_value();
  return false;
}

// Whether the current levels of the names disagree («I have 5 scooters at
// the moment», later «I own 4 scooters now», held apart by their verbs):
// no count of the thing rests on either, nor on its statements.
bool levels_disagree(core::Connection& conn, const std::string& pid, const Names& eset) {
  if (eset.empty()) return false;
  std::optional<double> seen;
  for (const auto& s : fl::current_state_rows(conn, pid, eset)) {
    if (!s.value_num || (s.unit && !s.unit->empty() && *s.unit != "count")) continue;
    if (seen && *seen != *s.value_num) return true;
    seen = s.value_num;
  }
  return false;
}

// Whether a count counted statements of a level («Right now I have 1
// camera», «I own 1 camera now»): how many things are held is the level,
// never the number of times it was said.
bool counts_levels_told(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.size() < 2) return false;
  return !conn
              .query_one("SELECT 1 FROM fl_fact_events WHERE event_id IN (SELECT value FROM json_each(?)) AND "
                         "event_type<>'possession' LIMIT 1",
                         {common::dumps(nlohmann::json(ids))})
              .has_value();
}

// Whether a cited row states a level or a price («I have 5 plants now»,
// «the couch costs $200»): a state of things, never an amount to add up.
bool cites_a_level(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return false;
  std::string list = "[";
  for (const auto id : ids) list += (list.size() > 1 ? "," : "") + std::to_string(id);
  list += "]";
  return conn
      .query_one("SELECT 1 FROM fl_fact_events WHERE event_id IN (SELECT value FROM json_each(?)) AND "
                 "event_type IN ('possession','statement','preference_statement') LIMIT 1",
                 {list})
      .has_value();
}

}  // namespace

RouteResult _abstain(const nlohmann::json& code, std::string_view detail) {
  const auto fields = fl::make_abstain_fields(code, detail);
  RouteResult r;
  r.route = fields["route"].get<std::string>();
  r.answer = fields["answer"].get<std::string>();
  r.reason = fields["reason"].get<std::string>();
  r.refusal_code = fields["refusal_code"].get<std::string>();
  r.remedy_class = fields["remedy_class"].get<std::string>();
  return r;
}

RouteResult _finalize_ledger_answer(core::Connection& conn, const Plan& plan, const fl::LedgerAnswer& ans,
                                    bool recovered, bool strict, bridges::DecisionClient* engine_client) {
  const std::string op = common::upper(required_text(plan, "op"));
  const std::vector<std::int64_t> ids = ans.support_ids;
  std::string zone;
  std::vector<std::string> reasons;
  try {
    const auto request = certificate_request(plan, op, ids, recovered, strict);
    const bridges::CertificateEnvelope certificate =
        bridges::certify_answer(conn, ans.answer.value_or(""), request, {.decision = {.engine_client = engine_client}});
    zone = certificate.zone;
    reasons = certificate.reasons;
  } catch (const std::exception&) {
    zone = "B";
    reasons = {"certificate failed (" + decisions::error_kind_name(std::current_exception()) + ")"};
  }
  if (zone != "A") {
    const std::string shown = zone.empty() ? "B" : zone;
    RouteResult r = _abstain(std::string(fl::refusal_code_value(fl::RefusalCode::STRICT_CERTIFICATE)),
                             "Zone " + shown + " cannot emit");
    r.zone = shown;
    r.certificate_reasons = reasons;
    return stamp_route_tier(r, strict, std::nullopt, engine_client);
  }
  RouteResult r;
  r.route = "ledger";
  r.answer = ans.answer;
  r.support_ids = ids;
  r.support_score = ans.support_score;
  r.recovered = recovered;
  r.zone = "A";
  r.certificate_reasons = reasons;
  return stamp_route_tier(r, strict, std::nullopt, engine_client);
}

RouteResult _route_question_core(core::Connection& conn, const Plan& plan, const EmbedFn& embed_fn, bool strict,
                                 bridges::DecisionClient* engine_client) {
  if (!plan.is_object()) throw TypeError("plan must be a mapping");
  // 1. Operation; 2. entity.
  const std::string op = common::upper(required_text(plan, "op"));
  if (!contains(_LEDGER_OPS, op)) return fallback("op " + common::py_repr(op) + " is not a ledger op");
  const std::string ent = required_text(plan, "entity");
  if (common::strip(ent).empty()) return fallback("no entity in plan");

  // 3. Tenant scope, on the first private copy.
  Plan p = plan;
  std::string pid;
  if (strict) {
    try {
      pid = fl::require_project_id(present_text(plan, "project_id"));
    } catch (const fl::TenantScopeError& e) {
      RouteResult r = _abstain(std::string(fl::refusal_code_value(fl::RefusalCode::TENANT_SCOPE)), e.what());
      r.zone = "C";
      return r;
    }
  } else {
    pid = fl::require_project_id(truthy_text(plan, "project_id").value_or("default"));
  }
  p["project_id"] = pid;

  // 4. Entity set.
  const std::optional<std::string> etype = truthy_text(plan, "event_type");
  const bool attribute_mode = truthy(plan, "attribute_anchor");
  ResolveMeta rmeta;
  Names eset = resolve_entity_set(conn, ent, embed_fn,
                                  {.event_type = etype,
                                   .meta = &rmeta,
                                   .attribute_anchors = attribute_mode,
                                   .project_id = pid,
                                   .engine_client = engine_client,
                                   .external_authority_certified = truthy(plan, "external_membership_certified")});
  if (rmeta["fuzzy"]) p["_fuzzy"] = true;
  if (rmeta["attribute_ambiguous"])
    return _abstain(std::string(fl::refusal_code_value(fl::RefusalCode::ATTRIBUTE_ANCHOR)),
                    "multiple witnessed events match the description");

  if (!attribute_mode) {
    // 5. Typed refinement.
    if (etype) {
      const Names types = op == "SUM" && (*etype == "payment" || *etype == "purchase") ? Names{"payment", "purchase"}
                                                                                     : Names{*etype};
      ResolveMeta tmeta;
      for (const auto& type : types)
        eset = unite(eset, _typed_refine(conn, type, ent, embed_fn,
                                         {.meta = &tmeta, .project_id = pid, .engine_client = engine_client}));
      if (tmeta["fuzzy"]) p["_fuzzy"] = true;
    }
    // 6. Untyped widening. 7. Conjunction split. A fuzzy match anywhere
    // marks the answer as recovered.
    ResolveMeta wmeta;
    eset = unite(eset, resolve_entity_set(conn, ent, embed_fn,
                                          {.meta = &wmeta, .project_id = pid, .engine_client = engine_client}));
    const std::string normalised = _norm(ent);
    if (normalised.find(" and ") != std::string::npos) {
      for (const auto& raw : split_on(normalised, " and ")) {
        const std::string part = leading_article().replace_literal(common::strip(raw), "", 1);
        if (common::cp_len(part) >= 4)
          eset = unite(eset, resolve_entity_set(conn, part, embed_fn,
                                                {.meta = &wmeta, .project_id = pid, .engine_client = engine_client}));
      }
    }
    if (wmeta["fuzzy"]) p["_fuzzy"] = true;
  }

  // 8. Empty set: the assistant plane, then coverage.
  if (eset.empty()) {
    const std::optional<std::string> unit = truthy_text(plan, "unit");
    if (answer_evidence::assistant_plane_available(
            conn, ent, unit ? std::optional<std::string_view>(*unit) : std::nullopt, pid))
      return fallback("role-incomplete: relevant numeric evidence exists only in the unverified assistant-claim plane");
    const CoverageVerdict cov = coverage_check(conn, ent, truthy_text(plan, "t0"), truthy_text(plan, "t1"), embed_fn,
                                               pid, engine_client);
    if (cov.covered) {
      eset = {cov.entity};
    } else {
      const std::string coverage = std::string(fl::refusal_code_value(fl::RefusalCode::COVERAGE));
      if (contains(QUOTE_RECOVERY_OPS, op)) {
        Plan retry = p;
        retry["entity_set"] = Plan::array();
        retry["quote_recover"] = true;
        const fl::LedgerAnswer ans = plan_executor::execute_plan(conn, retry);
        if (ans.answer) return _finalize_ledger_answer(conn, retry, ans, true, strict, engine_client);
      }
      return _abstain(coverage, cov.kind + ": " + cov.detail);
    }
  }

  // 9-12. The resolved sets.
  p["entity_set"] = name_list(eset);
  if (op == "COUNT") {
    const std::string fallback_type = truthy_text(plan, "count_type").value_or("events");
    p["count_type"] = entities::dispatch_count_type(conn, eset.empty() ? Names{ent} : eset, fallback_type, pid)
                          .first;
  }
  // The second side and the anchor resolve like the first: a fuzzy match
  // marks the answer as recovered.
  ResolveMeta smeta;
  if (const auto anchor = truthy_text(plan, "anchor_entity")) {
    const Names aset = resolve_entity_set(conn, *anchor, embed_fn,
                                          {.meta = &smeta, .project_id = pid, .engine_client = engine_client});
    if (!aset.empty()) p["anchor_set"] = name_list(aset);
  }
  if (const auto entity_b = truthy_text(plan, "entity_b")) {
    const Names bset = resolve_entity_set(
        conn, *entity_b, embed_fn, {.event_type = etype, .meta = &smeta, .project_id = pid, .engine_client = engine_client});
    if (!bset.empty()) p["entity_b_set"] = name_list(bset);
  }
  if (smeta["fuzzy"]) p["_fuzzy"] = true;

  const std::string precision_gate(fl::refusal_code_value(fl::RefusalCode::PRECISION_GATE));
  if (window_cuts_a_stretch(conn, pid, eset, truthy_text(plan, "t0"), truthy_text(plan, "t1")))
    return _abstain(precision_gate, "the window cuts the stretch of days a row is dated by");

  // 13-15. Execute and finalise.
  const fl::LedgerAnswer ans = plan_executor::execute_plan(conn, p);
  // A routine's rate rests on no day of it, a difference of totals on none
  // of theirs.
  static constexpr std::string_view kDayFree[] = {"SUM", "COUNT", "AVG", "EXISTS", "FREQ", "DIFF"};
  if (ans.answer && !contains(kDayFree, op) && dated_by_a_stretch(conn, pid, every_side(p, eset), ans.support_ids))
    return _abstain(precision_gate, "the answer rests on a day within a stretch of days");
  if (!ans.answer) {
    if (op == "EXISTS") {
      // No matching row for a covered entity: a typed refusal (the free
      // text alone maps to no product code and would fail the strict
      // stamping).
      RouteResult r = _abstain(std::string(fl::refusal_code_value(fl::RefusalCode::NO_ANCHORS)),
                               ans.abstain_reason.value_or(""));
      r.zone = "C";
      return r;
    }
    return fallback(ans.abstain_reason);
  }
  static constexpr std::string_view kWordsBound[] = {"SUM",     "AVG",  "COUNT", "DIFF",    "ORDINAL",
                                                     "WHEN",    "AGO",  "DURATION", "EXISTS", "FREQ"};
  // The first or last row stands however rows told twice on one day are
  // folded.
  static const common::Regex a_day(R"(\d{4}-\d{2}-\d{2})");
  const bool day_answer = a_day.full_match(*ans.answer).has_value();
  const bool at_an_end =
      op == "ORDINAL" && answer_evidence::ordinal_end_unmoved(conn, pid, eset, p, ans.support_ids, day_answer);
  if (contains(kWordsBound, op) &&
      held_in_doubt(conn, pid, p, eset,
                    // Rows the answer does not cite only place it: their day.
                    at_an_end ? std::optional(answer_evidence::ordinal_end_aspects(true)) : std::nullopt))
    return _abstain(precision_gate, "a row's words leave in doubt what the answer rests on");
  if (op == "COUNT" && levels_disagree(conn, pid, eset))
    return _abstain(precision_gate, "the current levels of the thing disagree");
  if (op == "COUNT" && counts_levels_told(conn, ans.support_ids))
    return _abstain(precision_gate, "statements of a level are no occurrences to count");
  // Each statement of a routine gives its whole frequency («these days I go
  // 5 times a week», «most weeks I go 5 times a week»): added up they would
  // say it twice over.
  if (op == "FREQ" && ans.support_ids.size() > 1)
    return _abstain(precision_gate, "several statements of the routine");
  if ((op == "SUM" || op == "AVG") && cites_a_level(conn, ans.support_ids))
    return _abstain(precision_gate, "a level or a price is no amount spent");
  return _finalize_ledger_answer(conn, p, ans, truthy(p, "_fuzzy") || !cited_as_named(conn, p, ans.support_ids),
                                 strict, engine_client);
}

RouteResult route_question(core::Connection& conn, const Plan& plan, const EmbedFn& embed_fn,
                           const RouteOptions& options) {
  const RouteResult core = _route_question_core(conn, plan, embed_fn, options.strict, options.engine_client);
  return stamp_route_tier(core, options.strict, options.surface, options.engine_client);
}

}  // namespace engine::memory::certified
