// Fact-ledger store: schema, hashes and quote verification, duplicate
// marking, activation and supersession, state projections, the state-delta
// stream and support-scoped turns. Database functions need --db.
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/entities/activation.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/fact_ledger/state_delta.hpp"
#include "engine/memory/facts/fact_ledger/state_projection.hpp"
#include "engine/memory/facts/fact_ledger/support_scope.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace fl = engine::memory::fact_ledger;
namespace entities = engine::memory::entities;

// Keeps the column's stored type visible: an integer 5 and a real 5.0 become different JSON number
// types. Used for the cells of a state_as_of row.
Json value_json(const core::Value& v) {
  using T = core::Value::Type;
  switch (v.type()) {
    case T::integer:
      return v.as_int();
    case T::real:
      return v.as_double();
    case T::text:
      return v.as_text();
    // Whatever is not integer, real or text becomes null, so the cell keeps its place in the row
    // but its content is not shown.
    default:
      return nullptr;
  }
}

// The scope guard's refusal keeps its kind, so tables can expect it.
template <class F>
Json scoped(F&& f) {
  // The call must happen inside the try, which is why callers pass a lambda and not a finished
  // result. Exceptions of other types pass through.
  try {
    return f();
  } catch (const fl::TenantScopeError& e) {
    return Json{{"error", "TenantScopeError"}, {"message", e.what()}};
  }
}

// Absence and null are settled here, before arg_int sees the argument; a present value is left to
// arg_int to read. The caller picks the default with value_or.
std::optional<std::int64_t> opt_int(const Json& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return engine_probe::arg_int(args, name);
}

ProbeRegistration r_schema("apply_fact_ledger_schema", [](const Json&, ProbeContext& ctx) {
  engine::memory::entities::apply_ledger_schema(ctx.db());
  return Json(nullptr);
});

ProbeRegistration r_session_sha("session_sha", [](const Json& a, ProbeContext&) {
  const auto raw = engine_probe::arg_opt_string(a, "raw_text");
  const auto project = engine_probe::arg_opt_string(a, "project_id");
  // Missing inputs are replaced before hashing: with both left out, the hash is the one for text
  // "" in project "default". A table cannot tell the two spellings apart.
  return Json(fl::session_sha(raw.value_or(""), project.value_or("default")));
});

ProbeRegistration r_provenance("provenance_hash", [](const Json& a, ProbeContext&) {
  return Json(fl::provenance_hash(engine_probe::arg_string(a, "session_id"), engine_probe::arg_string(a, "quote")));
});

ProbeRegistration r_norm("_norm_ws", [](const Json& a, ProbeContext&) {
  // Null is normalised as if it were the empty string.
  return Json(fl::_norm_ws(engine_probe::arg_opt_string(a, "s").value_or("")));
});

ProbeRegistration r_verify("verify_quote", [](const Json& a, ProbeContext& ctx) {
  return Json(fl::verify_quote(ctx.db(), engine_probe::arg_int(a, "event_id")));
});

ProbeRegistration r_dedup("dedup_events", [](const Json& a, ProbeContext& ctx) {
  return scoped([&] {
    // The optional string is held in a named local because the string_view made from it below
    // points into its buffer. Building the view from a temporary and keeping it for later would
    // leave it dangling.
    const auto project = engine_probe::arg_opt_string(a, "project_id");
    // Without window_days the window is 1. A null project_id is passed on as nullopt, not replaced
    // by "default" as session_sha does.
    return Json(fl::dedup_events(ctx.db(), opt_int(a, "window_days").value_or(1),
                                 project ? std::optional<std::string_view>(*project) : std::nullopt));
  });
});

ProbeRegistration r_days("_days_apart", [](const Json& a, ProbeContext&) {
  const auto x = engine_probe::arg_opt_string(a, "a");
  const auto y = engine_probe::arg_opt_string(a, "b");
  // Null dates reach the ledger function as nullopt, so its own handling of a missing date can be
  // tried. The views point into x and y, which live until the call ends.
  return Json(fl::_days_apart(x ? std::optional<std::string_view>(*x) : std::nullopt,
                              y ? std::optional<std::string_view>(*y) : std::nullopt));
});

ProbeRegistration r_activate("activate_and_supersede", [](const Json& a, ProbeContext& ctx) {
  return scoped([&] {
    const auto project = engine_probe::arg_opt_string(a, "project_id");
    // Runs under scoped, so a tenant-scope refusal comes back as an error object in place of the
    // result.
    return Json(entities::activate_and_supersede(ctx.db(), project ? std::optional<std::string_view>(*project)
                                                             : std::nullopt));
  });
});

ProbeRegistration r_refresh("refresh_state_materializations", [](const Json&, ProbeContext& ctx) {
  const auto [written, read] = fl::refresh_state_materializations(ctx.db());
  // The commit is made here, after the refresh has returned, and is not reached if the refresh
  // throws. The other database functions of this file issue no commit of their own, so keep this
  // one when changing the probe.
  ctx.db().commit();
  return Json::array({written, read});
});

ProbeRegistration r_asof("state_as_of", [](const Json& a, ProbeContext& ctx) {
  return scoped([&] {
    const auto predicate = engine_probe::arg_opt_string(a, "predicate");
    const auto project = engine_probe::arg_opt_string(a, "project_id");
    // entity and asof are read as plain strings, while predicate and project_id may be null and
    // then go in as nullopt.
    const auto row = fl::state_as_of(ctx.db(), engine_probe::arg_string(a, "entity"), engine_probe::arg_string(a, "asof"),
                                     predicate ? std::optional<std::string_view>(*predicate) : std::nullopt,
                                     project ? std::optional<std::string_view>(*project) : std::nullopt);
    // Null means that no row was found. A row that was found gives an array, even if its cells are
    // null.
    if (!row) return Json(nullptr);
    Json out = Json::array();
    // Cells are listed by position without column names, so a change in the engine's column order
    // changes the answer.
    for (const auto& v : row->values()) out.push_back(value_json(v));
    return out;
  });
});

ProbeRegistration r_deltas("materialize_state_deltas", [](const Json& a, ProbeContext& ctx) {
  const auto session = engine_probe::arg_opt_string(a, "session_id");
  // A null session_id is passed on as nullopt. The call is not wrapped in scoped, so its
  // exceptions go to the caller as they are.
  return Json(fl::materialize_state_deltas(ctx.db(), session ? std::optional<std::string_view>(*session)
                                                             : std::nullopt));
});

ProbeRegistration r_shape("_delta_shape", [](const Json& a, ProbeContext&) {
  const auto event_type = engine_probe::arg_opt_string(a, "event_type");
  const auto aspect = engine_probe::arg_opt_string(a, "aspect");
  // Two kinds of absence are kept apart: event_type and aspect go in as nullopt, while predicate,
  // quote and unit are replaced by "". value has no fallback.
  const auto shape = fl::_delta_shape(event_type ? std::optional<std::string_view>(*event_type) : std::nullopt,
                                      aspect ? std::optional<std::string_view>(*aspect) : std::nullopt,
                                      engine_probe::arg_opt_string(a, "predicate").value_or(""),
                                      engine_probe::arg_opt_string(a, "quote").value_or(""),
                                      engine_probe::arg_number(a, "value"),
                                      engine_probe::arg_opt_string(a, "unit").value_or(""));
  // No shape answers null; a shape answers a list of its two parts in order.
  if (!shape) return Json(nullptr);
  return Json::array({shape->first, shape->second});
});

ProbeRegistration r_support("scope_turns_from_support", [](const Json& a, ProbeContext& ctx) {
  std::vector<std::optional<std::int64_t>> ids;
  for (const auto& id : engine_probe::arg_value(a, "support_ids")) {
    // Nulls keep their place in the list: [3, null, 5] gives three entries, the middle one empty.
    // The test is for JSON integers, so 3.0 is rejected like text.
    if (id.is_null()) ids.emplace_back();
    else if (id.is_number_integer()) ids.emplace_back(id.get<std::int64_t>());
    else throw engine_probe::BadArgument("support_ids must hold integers or null");
  }
  // With no_connection set, a null pointer is passed and ctx.db() is not even evaluated, so the
  // function's behaviour without a connection can be tried without opening a database.
  core::Connection* conn = engine_probe::arg_bool(a, "no_connection", false) ? nullptr : &ctx.db();
  Json out = Json::array();
  for (const auto& t : fl::scope_turns_from_support(conn, ids))
    out.push_back(Json::array({t.turn_id, t.role, t.content, t.session_id}));
  return out;
});

}  // namespace
