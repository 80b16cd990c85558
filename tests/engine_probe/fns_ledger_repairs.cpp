// The model patch pass for missed witnesses (needs --db and --model) and the
// deterministic ledger repairs (need --db).
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/certification/ledger_repairs.hpp"
#include "engine/memory/facts/certification/witness_patch.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace cert = engine::memory::certification;

// The one probe in this group that reads call arguments; it also needs both the database and the
// model, since the session id and text are handed over together with the two handles.
ProbeRegistration r_g3("g3_repair", [](const Json& a, ProbeContext& ctx) {
  return Json(cert::g3_repair(ctx.db(), engine_probe::arg_string(a, "session_id"), engine_probe::arg_string(a, "text"),
                              ctx.model()));
});

// Reads neither arguments nor context, so the prompt text can be fetched without a database or a
// model.
ProbeRegistration r_g3_prompt("G3_PROMPT", [](const Json&, ProbeContext&) { return Json(cert::G3_PROMPT()); });

// This probe and the repairs after it ignore their argument object: nothing passed in a call can
// narrow what a repair works on, and the database handle is its only input.
ProbeRegistration r_word("repair_word_numbers",
                         [](const Json&, ProbeContext& ctx) { return Json(cert::repair_word_numbers(ctx.db())); });
ProbeRegistration r_split("repair_compound_splits",
                          [](const Json&, ProbeContext& ctx) { return Json(cert::repair_compound_splits(ctx.db())); });
ProbeRegistration r_closure("repair_unit_price_closure", [](const Json&, ProbeContext& ctx) {
  return Json(cert::repair_unit_price_closure(ctx.db()));
});
ProbeRegistration r_yrmo("repair_years_to_months",
                         [](const Json&, ProbeContext& ctx) { return Json(cert::repair_years_to_months(ctx.db())); });
ProbeRegistration r_dates("repair_date_anchors",
                          [](const Json&, ProbeContext& ctx) { return Json(cert::repair_date_anchors(ctx.db())); });

ProbeRegistration r_all("deterministic_repairs", [](const Json&, ProbeContext& ctx) {
  // Starting from an object makes an empty result print as {} and not as null. Each repair key
  // maps to its count.
  Json out = Json::object();
  for (const auto& [key, count] : cert::deterministic_repairs(ctx.db())) out[key] = count;
  return out;
});

}  // namespace
