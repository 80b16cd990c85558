// The ledger readers: row selectors and referent groups, row value and
// unit, duration phrases, quote recovery, state-delta arithmetic, lexical
// cues and numeric answers. Rows travel as arrays [event_id, value_num,
// unit, value_text, t_valid, entity] with the quote as a seventh value when
// present. A missing or null project_id means every project. Database
// functions need --db.
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/plans/answer_evidence/numeric_answer.hpp"
#include "engine/memory/plans/ledger_read/quote_recovery.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"
#include "engine/memory/plans/ledger_read/row_values.hpp"
#include "engine/memory/plans/ledger_read/state_deltas.hpp"

namespace {

using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace lr = engine::memory::ledger_read;
namespace ae = engine::memory::answer_evidence;
namespace readings = engine::memory::readings;

// An empty optional turns into JSON null, so a caller can tell a missing number or text from a
// real 0 or an empty string.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The result points into the string held by s and copies nothing, so s has to outlive each use.
// Passing a temporary works in the calls below because the temporary lives until the end of the
// full expression that contains the call.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The first six positions are always filled, with null for what is absent, so a reader can index
// them without looking at the length. The quote is added only when there is one: a row given with
// a null seventh value therefore comes back with six values.
Json row_json(const lr::LedgerRow& r) {
  Json out = Json::array({r.event_id, or_null(r.value_num), or_null(r.unit), or_null(r.value_text), or_null(r.t_valid),
                          or_null(r.entity)});
  if (r.quote) out.push_back(*r.quote);
  return out;
}

Json rows_json(const std::vector<lr::LedgerRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(row_json(r));
  return out;
}

// Only null means absent here. An empty string stays a present, empty value, and a number or
// boolean is refused instead of being turned into text; `what` names the offending position in the
// message.
std::optional<std::string> opt_text(const Json& v, const char* what) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw BadArgument(std::string(what) + " must be a string or null");
  return v.get<std::string>();
}

// Reads the same positional form that row_json writes, so rows returned by one probe can be passed
// to another. Any wrong type throws, and no partly filled row reaches the caller.
lr::LedgerRow row_arg(const Json& v) {
  // The length has to be checked first: the accesses to v[0] through v[5] below do no bounds check
  // of their own on a const JSON array.
  if (!v.is_array() || v.size() < 6 || v.size() > 7) throw BadArgument("a row is an array of 6 or 7 values");
  lr::LedgerRow r;
  // The test looks at the JSON type and not the numeric value, so 3 passes while 3.0 is refused.
  if (!v[0].is_number_integer()) throw BadArgument("event_id must be an integer");
  r.event_id = v[0].get<std::int64_t>();
  // Unlike the event id, this accepts integers as well as fractions, and both end up as double: 5
  // is stored as 5.0. Null leaves value_num unset.
  if (!v[1].is_null() && !v[1].is_number()) throw BadArgument("value_num must be a number or null");
  if (!v[1].is_null()) r.value_num = v[1].get<double>();
  r.unit = opt_text(v[2], "unit");
  r.value_text = opt_text(v[3], "value_text");
  r.t_valid = opt_text(v[4], "t_valid");
  r.entity = opt_text(v[5], "entity");
  if (v.size() == 7) r.quote = opt_text(v[6], "quote");
  return r;
}

// The input order is kept, which matters for functions whose result depends on row order. An empty
// list is accepted and gives no rows, while one malformed row rejects the whole argument.
std::vector<lr::LedgerRow> rows_arg(const Json& args) {
  const Json& v = engine_probe::arg_value(args, "rows");
  if (!v.is_array()) throw BadArgument("argument rows must be an array");
  std::vector<lr::LedgerRow> out;
  for (const auto& r : v) out.push_back(row_arg(r));
  return out;
}

// Expects v to be an array already; both callers test that before calling, because the loop itself
// would also accept an object and walk its values. The name is used only for the error text.
std::vector<std::string> text_list(const Json& v, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& x : v) {
    if (!x.is_string()) throw BadArgument("argument " + name + " must hold strings");
    out.push_back(x.get<std::string>());
  }
  return out;
}

// A string, a list of strings, or null/absent (the `fallback`).
lr::OneOrMany one_or_many(const Json& args, const std::string& name, lr::OneOrMany fallback = {}) {
  auto it = args.find(name);
  if (it == args.end()) return fallback;
  // Only a key that is left out takes the fallback; an explicit null gives the empty alternative
  // instead. For status this means that omitting it selects "realized", while "status": null
  // passes no status at all.
  if (it->is_null()) return std::monostate{};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) return text_list(*it, name);
  throw BadArgument("argument " + name + " must be a string, a list or null");
}

// The choice depends on whether the optional holds a value, not on its content, so an empty string
// held there would still select a single project named by that empty string.
lr::ProjectFilter project_arg(const Json& args) {
  const auto pid = engine_probe::arg_opt_string(args, "project_id");
  return pid ? lr::ProjectFilter::only(*pid) : lr::ProjectFilter::all_projects();
}

// Keeps "no list" apart from "an empty list": missing or null gives nullopt, [] gives a present
// vector with no items. The callers in this group then merge the two with value_or.
std::optional<std::vector<std::string>> opt_list(const Json& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw BadArgument("argument " + name + " must be a list or null");
  return text_list(*it, name);
}

// Owns the strings that the selector probes hand on as views. It has to be held in a named local
// for the whole call, since view() refers back into these members.
struct SelectorArgs {
  std::optional<std::string> entity_like, t0, t1;
  lr::OneOrMany event_type;
  lr::ActiveRowsOptions options;
};

SelectorArgs selector_args(const Json& a) {
  // Both selector probes build their arguments here, so one set of arguments gives matching SQL
  // and rows. The named initializers of ActiveRowsOptions must follow the order in which its
  // members are declared, or the code does not compile.
  return SelectorArgs{engine_probe::arg_opt_string(a, "entity_like"),
                      engine_probe::arg_opt_string(a, "t0"),
                      engine_probe::arg_opt_string(a, "t1"),
                      one_or_many(a, "event_type"),
                      lr::ActiveRowsOptions{.project = project_arg(a),
                                            .status = one_or_many(a, "status", std::string("realized")),
                                            .entity_set = opt_list(a, "entity_set").value_or(std::vector<std::string>{}),
                                            .exclude_habitual = engine_probe::arg_bool(a, "exclude_habitual", false),
                                            .aspect = engine_probe::arg_opt_string(a, "aspect")}};
}

Json value_json(const core::Value& v) {
  switch (v.type()) {
    case core::Value::Type::integer:
      return v.as_int();
    case core::Value::Type::real:
      return v.as_double();
    case core::Value::Type::text:
      return v.as_text();
    // SQL null lands here together with every type not listed above, such as a blob, so a null in
    // the output does not prove that the bound value was null.
    default:
      return nullptr;
  }
}

// --- row selectors and referent groups ------------------------------------------

ProbeRegistration r_active_rows("_active_rows", [](const Json& a, ProbeContext& ctx) {
  const auto s = selector_args(a);
  return rows_json(lr::_active_rows(ctx.db(), view(s.entity_like), s.event_type, view(s.t0), view(s.t1), s.options));
});

// Uses no context, so the generated statement can be inspected without a database. Like the other
// probes, it is a namespace-scope object whose constructor receives the name and a capture-free
// lambda during static initialization; all input comes through the lambda's parameters.
ProbeRegistration r_active_rows_query("_active_rows_query", [](const Json& a, ProbeContext&) {
  const auto s = selector_args(a);
  const auto q = lr::_active_rows_query(view(s.entity_like), s.event_type, view(s.t0), view(s.t1), s.options);
  // The parameters are listed in the order the query holds them, so they can be matched to the
  // placeholders in the SQL text.
  Json params = Json::array();
  for (const auto& p : q.params) params.push_back(value_json(p));
  return Json{{"sql", q.sql}, {"params", params}};
});

ProbeRegistration r_content_tokens("_plan_content_tokens", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  for (const auto& t : lr::_plan_content_tokens(view(engine_probe::arg_opt_string(a, "entity")))) out.push_back(t);
  return out;
});

// The result has three levels: a list of groups, each a list of rows, each in the row_json form.
// Whole rows are returned and not just ids, so a caller sees exactly what was grouped.
ProbeRegistration r_groups("_same_referent_groups", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  for (const auto& g : lr::_same_referent_groups(rows_arg(a), view(engine_probe::arg_opt_string(a, "plan_entity"))))
    out.push_back(rows_json(g));
  return out;
});

// --- row value and unit, duration phrases -----------------------------------------

ProbeRegistration r_row_num("_row_num", [](const Json& a, ProbeContext&) {
  // Null says that no number was obtained from the row, which keeps that outcome apart from a
  // number equal to 0.
  return or_null(lr::_row_num(row_arg(engine_probe::arg_value(a, "row"))));
});

ProbeRegistration r_row_unit("_row_unit", [](const Json& a, ProbeContext&) {
  return Json(lr::_row_unit(row_arg(engine_probe::arg_value(a, "row"))));
});

ProbeRegistration r_duration("parse_duration_phrase", [](const Json& a, ProbeContext&) {
  const auto d = lr::parse_duration_phrase(view(engine_probe::arg_opt_string(a, "text")));
  // Value and unit are converted separately, so the array has two places even when one or both are
  // null.
  return Json::array({or_null(d.value), or_null(d.unit)});
});

// --- quote recovery ------------------------------------------------------------------

ProbeRegistration r_sum_recover("_sum_recover_rows", [](const Json& a, ProbeContext& ctx) {
  // The rows are turned into JSON within the same expression that creates the views, so the
  // argument strings are still alive while the lookup runs.
  return rows_json(lr::_sum_recover_rows(ctx.db(), view(engine_probe::arg_opt_string(a, "entity")),
                                         view(engine_probe::arg_opt_string(a, "unit_hint")), project_arg(a)));
});

ProbeRegistration r_count_recover("_count_recover_from_quotes", [](const Json& a, ProbeContext& ctx) {
  return rows_json(lr::_count_recover_from_quotes(ctx.db(), view(engine_probe::arg_opt_string(a, "entity")),
                                                  view(engine_probe::arg_opt_string(a, "t0")),
                                                  view(engine_probe::arg_opt_string(a, "t1")), project_arg(a)));
});

ProbeRegistration r_when_recover("_when_recover_rows", [](const Json& a, ProbeContext& ctx) {
  // A missing, null or empty entity_set all reach the function as an empty vector, so these three
  // inputs cannot give different results.
  return rows_json(lr::_when_recover_rows(ctx.db(), view(engine_probe::arg_opt_string(a, "entity")),
                                          opt_list(a, "entity_set").value_or(std::vector<std::string>{}),
                                          project_arg(a)));
});

// --- state-delta arithmetic ------------------------------------------------------------

ProbeRegistration r_state_delta("_execute_state_delta_plan", [](const Json& a, ProbeContext& ctx) {
  const Json& plan = engine_probe::arg_value(a, "plan");
  // The check covers only the outer shape. The fields inside the plan are passed on as they are,
  // and their handling is left to the executor.
  if (!plan.is_object()) throw BadArgument("argument plan must be an object");
  const auto r = lr::_execute_state_delta_plan(ctx.db(), plan);
  // Answer and abstain reason are separate optionals and are both reported, so the caller can
  // check which one is set; neither is derived from the other here.
  return Json{{"answer", or_null(r.answer)},
              {"abstain_reason", or_null(r.abstain_reason)},
              {"support_ids", r.support_ids},
              {"support_score", r.support_score},
              {"recovered", r.recovered}};
});

// --- lexical cues -------------------------------------------------------------------

ProbeRegistration r_pronoun("is_pronoun_entity", [](const Json& a, ProbeContext&) {
  return Json(readings::is_pronoun_entity(view(engine_probe::arg_opt_string(a, "value"))));
});

ProbeRegistration r_cue("is_event_type_cue_word", [](const Json& a, ProbeContext&) {
  return Json(readings::is_event_type_cue_word(engine_probe::arg_string(a, "word")));
});

// --- numeric answers ------------------------------------------------------------------

ProbeRegistration r_numeric_answer("parse_numeric_answer", [](const Json& a, ProbeContext&) {
  const auto p = ae::parse_numeric_answer(view(engine_probe::arg_opt_string(a, "answer")));
  // The raw field is copied whether or not a value was parsed, so a failed parse still shows the
  // text that the parser kept.
  return Json{{"value", or_null(p.value)}, {"unit_shape", or_null(p.unit_shape)}, {"raw", p.raw}};
});

}  // namespace
