// The micro extractor of orphan number anchors, staging in a private ledger
// and the parent-reference checks. The writer and staging call the model of
// --model; the writer and the checks need --db.
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/extractors/micro_extract.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace ex = engine::memory::extractors;

// The switch names each type and has no default, so a compiler can warn when a new type is added
// without a case here. A blob leaves the switch and reaches the throw, which makes it an error
// instead of a silent null.
Json cell_json(const core::Value& v) {
  switch (v.type()) {
    case core::Value::Type::null: return nullptr;
    case core::Value::Type::integer: return v.as_int();
    case core::Value::Type::real: return v.as_double();
    case core::Value::Type::text: return v.as_text();
    case core::Value::Type::blob: break;
  }
  throw engine_probe::BadArgument("a blob has no JSON form");
}

// Collecting into a set drops duplicates and sorts: [7, 3, 7] becomes {3, 7}. An empty list is
// valid and gives an empty set, but a missing list is not replaced by one here.
std::set<std::int64_t> id_set(const Json& a) {
  const auto& list = engine_probe::arg_value(a, "parent_ids");
  if (!list.is_array()) throw engine_probe::BadArgument("parent_ids must be a list of integers");
  std::set<std::int64_t> out;
  for (const auto& v : list) {
    if (!v.is_number_integer()) throw engine_probe::BadArgument("parent_ids must be a list of integers");
    out.insert(v.get<std::int64_t>());
  }
  return out;
}

// The fallback applies only to a missing or null argument. An explicit 0 is kept, so "max_calls":
// 0 really passes 0 and not the default 12; other types are left to arg_int.
std::int64_t int_or(const Json& a, const std::string& name, std::int64_t fallback) {
  const auto it = a.find(name);
  return it == a.end() || it->is_null() ? fallback : engine_probe::arg_int(a, name);
}

ProbeRegistration r_orphans("micro_extract_orphans", [](const Json& a, ProbeContext& ctx) {
  // The explicit cast is needed because int_or returns 64 bits, and brace initialization does not
  // allow an implicit narrowing to int.
  const ex::MicroOptions options{.max_calls = int_or(a, "max_calls", 12),
                                 .min_density = static_cast<int>(int_or(a, "min_density", 0))};
  return Json(ex::micro_extract_orphans(ctx.db(), engine_probe::arg_string(a, "session_id"),
                                        engine_probe::arg_string(a, "user_text"), ctx.model(), options));
});

ProbeRegistration r_stage("_stage_all_realized_anchors", [](const Json& a, ProbeContext& ctx) {
  // Unlike the writer above, this call supplies no defaults for max_calls and min_density. It
  // passes no database handle either, only the text, the model and the two limits.
  const auto staged = ex::_stage_all_realized_anchors(engine_probe::arg_string(a, "user_text"), ctx.model(),
                                                      engine_probe::arg_int(a, "max_calls"),
                                                      static_cast<int>(engine_probe::arg_int(a, "min_density")));
  Json rows = Json::array();
  for (const auto& row : staged.rows) {
    Json r = Json::object();
    // Names and cells are paired by position, so each staged row becomes an object keyed by column
    // name.
    for (std::size_t i = 0; i < row.size(); ++i) r[row.keys()[i]] = cell_json(row[i]);
    rows.push_back(std::move(r));
  }
  // Rows and error are returned side by side, so rows that come with an error stay visible; a null
  // second item means no error was reported.
  return Json::array({std::move(rows), staged.error ? Json(*staged.error) : Json(nullptr)});
});

ProbeRegistration r_reference("_downstream_parent_reference", [](const Json& a, ProbeContext& ctx) {
  const auto verdict = ex::_downstream_parent_reference(ctx.db(), id_set(a));
  // Null means that no reference was found to report, while any other result is the verdict
  // itself.
  return verdict ? Json(*verdict) : Json(nullptr);
});

ProbeRegistration r_cites("_answer_cites_any_parent", [](const Json& a, ProbeContext& ctx) {
  return Json(ex::_answer_cites_any_parent(ctx.db(), id_set(a)));
});

}  // namespace
