// The surgical replacement of a dense sentence's parent rows (needs --db and,
// once the checks pass, the model of --model; a model turn's "sql" plays a
// second writer changing the ledger during staging).
#include "engine_probe/probe.hpp"

#include <cmath>

#include "common/pytext.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/extractors/surgical_replacement.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace ex = engine::memory::extractors;

// A named parent id as int() reads it: an integer, a float truncated, a text
// holding an integer numeral.
std::int64_t parent_id(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 9.2e18)
    return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string())
    if (const auto id = common::parse_int(v.get_ref<const std::string&>())) return *id;
  throw engine_probe::BadArgument("parent_event_ids: " + v.dump() + " is not a whole number");
}

std::optional<std::int64_t> opt_int(const Json& a, const std::string& name) {
  const auto it = a.find(name);
  if (it == a.end() || it->is_null()) return std::nullopt;
  return engine_probe::arg_int(a, name);
}

ProbeRegistration r_surgical("surgically_replace_parent_rows", [](const Json& a, ProbeContext& ctx) {
  ex::SurgicalOptions options;
  options.turn_id = opt_int(a, "turn_id");
  if (const auto it = a.find("parent_event_ids"); it != a.end() && !it->is_null()) {
    if (!it->is_array()) throw engine_probe::BadArgument("parent_event_ids must be a list or null");
    options.parent_event_ids.emplace();
    for (const auto& v : *it) options.parent_event_ids->push_back(parent_id(v));
  }
  options.max_calls = opt_int(a, "max_calls").value_or(32);
  options.min_density = static_cast<int>(opt_int(a, "min_density").value_or(0));
  const auto user_text = engine_probe::arg_opt_string(a, "user_text");
  // The model is asked for only when staging calls it, so the refusals
  // before staging need no --model.
  ex::MicroLLM llm = [&ctx, model = ex::MicroLLM()](const std::string& prompt) mutable {
    if (!model) model = ctx.model();
    return model(prompt);
  };
  const auto r = ex::surgically_replace_parent_rows(ctx.db(), engine_probe::arg_string(a, "session_id"),
                                                    user_text ? std::optional<std::string_view>(*user_text)
                                                              : std::nullopt,
                                                    llm, options);
  return Json{{"applied", r.applied},
              {"reason", r.reason},
              {"parent_event_ids", r.parent_event_ids},
              {"replacement_event_ids", r.replacement_event_ids},
              {"expected_anchors", r.expected_anchors},
              {"staged_anchors", r.staged_anchors}};
});

}  // namespace
