// The answer audit log over --db, with the certificate bridge's own
// defaults (without a reachable decision service the row abstains).
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/memory/answer/certified/answer_log.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace fl = engine::memory::fact_ledger;
namespace certified = engine::memory::certified;

// Gives nullopt both for a missing key and for JSON null, so the two look the same to the callers.
// An empty text is kept as a set value, and a value of another type throws BadArgument with the
// key's name in it.
std::optional<std::string> opt_text(const Json& a, const char* key) {
  const auto it = a.find(key);
  if (it == a.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw engine_probe::BadArgument(std::string(key) + " must be a text");
  return it->get<std::string>();
}

ProbeRegistration r_log_answer("log_answer", [](const Json& a, ProbeContext& ctx) {
  const Json& ans_arg = engine_probe::arg_value(a, "ans");
  if (!ans_arg.is_object()) throw engine_probe::BadArgument("ans must be an object");
  fl::LedgerAnswer ans;
  ans.answer = opt_text(ans_arg, "answer");
  ans.abstain_reason = opt_text(ans_arg, "abstain_reason");
  // A support_ids that is missing or is no array leaves the list empty, but one bad item inside an
  // array fails the whole call: [4, "7"] throws at the second item, before anything is logged.
  if (const auto it = ans_arg.find("support_ids"); it != ans_arg.end() && it->is_array())
    for (const auto& id : *it) {
      if (!id.is_number_integer()) throw engine_probe::BadArgument("support_ids must be integers");
      ans.support_ids.push_back(id.get<std::int64_t>());
    }
  // Integers pass is_number too, so a score of 1 is stored as 1.0. Any other type is skipped and
  // the field keeps its default.
  if (const auto it = ans_arg.find("support_score"); it != ans_arg.end() && it->is_number())
    ans.support_score = it->get<double>();

  certified::LogAnswerOptions o;
  o.route = opt_text(a, "route");
  if (const auto it = a.find("recovered"); it != a.end() && it->is_boolean()) o.recovered = it->get<bool>();
  if (const auto it = a.find("safety_reasons"); it != a.end() && it->is_array())
    o.safety_reasons = it->get<std::vector<std::string>>();
  // Only an object replaces the default proof policy; null, a list or a text is passed over
  // without an error.
  if (const auto it = a.find("proof_policy"); it != a.end() && it->is_object()) o.proof_policy = *it;
  o.surface = opt_text(a, "surface");
  o.strict = engine_probe::arg_bool(a, "strict", false);
  return Json(certified::log_answer(ctx.db(), engine_probe::arg_string(a, "question"), engine_probe::arg_value(a, "plan"),
                             ans, engine_probe::arg_string(a, "answered_by"), engine_probe::arg_string(a, "t_created"),
                             o));
});

}  // namespace
