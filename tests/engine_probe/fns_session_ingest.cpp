// The six-pass session ingest and its prompts. `ingest_session` needs --db
// and --model; its pre-activation hook is scripted by the argument
// "preactivation": {"counts": {...} or null, "raise": text or null} (the
// hook records the event ids it was given, answered as
// "preactivation_event_ids").
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/fact_ingest/ingest_prompts.hpp"
#include "engine/memory/facts/fact_ingest/session_ingest.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace fi = engine::memory::fact_ingest;

// ShapeFirst takes either a flag or a text, so the JSON type picks which one is passed on: true
// stays a flag and "v2" stays a text. An absent argument and an explicit null both mean false.
fi::ShapeFirst shape_first_arg(const Json& a) {
  const auto it = a.find("shape_first");
  if (it == a.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return it->get<std::string>();
  // Numbers, lists and objects are refused instead of being read as a truth value, so 1 is an
  // error and not true.
  throw engine_probe::BadArgument("argument shape_first must be a boolean, a string or null");
}

// Fields are copied one by one under their own names, so a counter added to IngestReport stays out
// of the answer until it gets a line here.
Json report_json(const fi::IngestReport& r) {
  Json out = Json::object();
  out["session_id"] = r.session_id;
  out["skipped"] = r.skipped;
  out["n_raw"] = r.n_raw;
  out["n_committed"] = r.n_committed;
  out["n_verified"] = r.n_verified;
  out["n_quarantined"] = r.n_quarantined;
  out["n_deduped"] = r.n_deduped;
  out["n_superseded"] = r.n_superseded;
  out["n_role_filtered"] = r.n_role_filtered;
  out["n_flash"] = r.n_flash;
  out["n_surgical_parents"] = r.n_surgical_parents;
  out["n_surgical_replacements"] = r.n_surgical_replacements;
  out["n_surgical_blocked"] = r.n_surgical_blocked;
  out["degraded"] = r.degraded;
  out["topics"] = r.topics;
  return out;
}

ProbeRegistration r_ingest("ingest_session", [](const Json& a, ProbeContext& ctx) {
  fi::IngestOptions options;
  options.t_ingested = engine_probe::arg_opt_string(a, "t_ingested");
  // Absent and null both leave the default that IngestOptions sets, which is why the lookup comes
  // before arg_number. An explicit 0 is a real value and overrides that default.
  if (const auto it = a.find("min_verified_ratio"); it != a.end() && !it->is_null())
    options.min_verified_ratio = engine_probe::arg_number(a, "min_verified_ratio");
  options.embed_fn = engine_probe::arg_vectors(a);
  options.value_pass = engine_probe::arg_bool(a, "value_pass", false);
  options.shape_first = shape_first_arg(a);
  options.flash_extract = engine_probe::arg_bool(a, "flash_extract", false);
  // Presence alone decides here, unlike min_verified_ratio: an absent project_id keeps the default
  // of IngestOptions, while a null one still overwrites it.
  if (a.contains("project_id")) options.project_id = engine_probe::arg_opt_string(a, "project_id");

  // The hook and this function share one cell, because the hook is stored in the options as its
  // own copy of the captures. JSON null marks that the hook has not run.
  auto seen_ids = std::make_shared<Json>(nullptr);
  // Without a script no transform is set at all, which is a different case from a hook that runs
  // and returns no counts.
  if (const auto it = a.find("preactivation"); it != a.end() && !it->is_null()) {
    if (!it->is_object()) throw engine_probe::BadArgument("argument preactivation must be an object or null");
    const std::optional<std::string> raise = engine_probe::arg_opt_string(*it, "raise");
    // The hook can return no map or an empty map: "counts": null or absent gives nullopt, while
    // "counts": {} gives an engaged map with no entries.
    std::optional<std::map<std::string, std::int64_t>> counts;
    if (const auto c = it->find("counts"); c != it->end() && !c->is_null()) {
      if (!c->is_object()) throw engine_probe::BadArgument("preactivation.counts must be an object");
      // The map must exist before the loop writes through it, and creating it here keeps {}
      // distinct from null.
      counts.emplace();
      for (const auto& [key, value] : c->items()) {
        // Only whole JSON numbers pass, so 2 is kept while 2.0 and "2" are refused.
        if (!value.is_number_integer()) throw engine_probe::BadArgument("preactivation.counts must hold integers");
        (*counts)[key] = value.get<std::int64_t>();
      }
    }
    // Everything is captured by value, so the stored hook does not depend on the locals of this
    // block, which end before ingest_session runs.
    options.preactivation_transform = [raise, counts, seen_ids](core::Connection&, const std::string&,
                                                                const std::vector<std::int64_t>& ids) {
      *seen_ids = ids;
      // The ids are recorded before this throw, so they can still be answered if the ingest
      // handles the exception and returns a report.
      if (raise) throw std::runtime_error(*raise);
      return counts;
    };
  }
  Json out = report_json(fi::ingest_session(ctx.db(), engine_probe::arg_string(a, "raw_text"),
                                            engine_probe::arg_string(a, "t_occurred"), ctx.model(), options));
  // The key appears only if the hook ran. A run with no ids stores [], which is not null, so the
  // answer then holds an empty list.
  if (!seen_ids->is_null()) out["preactivation_event_ids"] = *seen_ids;
  return out;
});

ProbeRegistration r_first_pass("first_pass_prompt", [](const Json& a, ProbeContext&) {
  return Json(fi::first_pass_prompt(shape_first_arg(a), engine_probe::arg_string(a, "raw_text"),
                                    engine_probe::arg_string(a, "t_occurred")));
});

ProbeRegistration r_completeness("completeness_prompt", [](const Json& a, ProbeContext&) {
  const Json& kept = engine_probe::arg_value(a, "kept_rows");
  if (!kept.is_array()) throw engine_probe::BadArgument("argument kept_rows must be a list of rows");
  std::vector<Json> rows;
  for (const auto& r : kept) {
    // The order of the tests matters: contains must come before each lookup, since operator[] on a
    // const object requires the key to exist.
    if (!(r.is_object() && r.contains("entity") && r["entity"].is_string() && r.contains("quote") &&
          r["quote"].is_string()))
      throw engine_probe::BadArgument("each kept row needs a text entity and quote");
    // The whole row is passed on, including members beyond entity and quote.
    rows.push_back(r);
  }
  return Json(fi::completeness_prompt(rows, engine_probe::arg_string(a, "raw_text")));
});

ProbeRegistration r_value_prompt("value_pass_prompt", [](const Json& a, ProbeContext&) {
  return Json(fi::value_pass_prompt(engine_probe::arg_string(a, "raw_text"), engine_probe::arg_string(a, "t_occurred")));
});

ProbeRegistration r_prompts("session_ingest_prompts", [](const Json&, ProbeContext&) {
  Json out = Json::object();
  out["TRANSCRIBE_PROMPT"] = fi::TRANSCRIBE_PROMPT();
  out["SHAPE_FIRST_PROMPT"] = fi::SHAPE_FIRST_PROMPT();
  out["SHAPE_FIRST_V2_PROMPT"] = fi::SHAPE_FIRST_V2_PROMPT();
  out["SHAPE_FIRST_V3_PROMPT"] = fi::SHAPE_FIRST_V3_PROMPT();
  out["COMPLETENESS_PROMPT"] = fi::COMPLETENESS_PROMPT();
  out["VALUE_COMPLETENESS_PROMPT"] = fi::VALUE_COMPLETENESS_PROMPT();
  return out;
});

}  // namespace
