// Certified answering: operation contracts, the readers of answer text, the
// candidate derivations and derivability veto over cited ledger rows (--db),
// and the closed-form resolver.
#include <cmath>

#include "engine_probe/probe.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/answer/certified/closed_form_resolver.hpp"
#include "engine/memory/plans/answer_evidence/compiler_ir.hpp"
#include "engine/memory/plans/answer_evidence/derivability.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace ce = engine::memory::certified;
namespace answer_evidence = engine::memory::answer_evidence;

// Reads "cited_ids" strictly and in order, keeping duplicates, so the engine sees the citation
// list just as the caller wrote it. A non-list or an element such as 1.0 or "1" throws
// BadArgument; an empty list is accepted and gives an empty vector.
std::vector<std::int64_t> ids_arg(const Json& args) {
  std::vector<std::int64_t> ids;
  const Json& list = engine_probe::arg_value(args, "cited_ids");
  if (!list.is_array()) throw engine_probe::BadArgument("cited_ids must be a list");
  for (const auto& id : list) {
    if (!id.is_number_integer()) throw engine_probe::BadArgument("cited_ids must hold integers");
    ids.push_back(id.get<std::int64_t>());
  }
  return ids;
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Whole reals are answered as JSON integers so that 3.0 reads as 3, while 2.5 stays a real.
Json number_json(double v) {
  // The finite test comes first, so NaN and infinity never reach the cast. The bound of 1e15 lies
  // well inside the int64 range and below 2^53, where a double still holds each whole number
  // exactly; 1e15 itself stays a real.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
  return v;
}

// Shared by the table probe and the single lookup, so a contract has the same shape in both
// answers.
Json contract_json(const answer_evidence::OperationContract& c) {
  return Json{{"op", c.op},
              {"answer_kind", c.answer_kind},
              {"required_fields", c.required_fields},
              {"proof_obligations", c.proof_obligations},
              {"requires_closed_population", c.requires_closed_population}};
}

const ProbeRegistration contracts("OPERATION_CONTRACTS", [](const Json&, ProbeContext&) {
  Json out = Json::object();
  // The contract name becomes the key, and an empty table would still answer {} because out starts
  // as an object.
  for (const auto& [name, c] : answer_evidence::OPERATION_CONTRACTS()) out[name] = contract_json(c);
  return out;
});

const ProbeRegistration contract("operation_contract", [](const Json& args, ProbeContext&) {
  // The lookup gives a pointer, and a null one means there is no contract of that name. That is
  // answered as null, not as an error.
  const auto* c = answer_evidence::operation_contract(engine_probe::arg_string(args, "op"));
  return c ? contract_json(*c) : Json(nullptr);
});

const ProbeRegistration audit("audit_operation_contracts", [](const Json&, ProbeContext&) {
  const auto a = answer_evidence::audit_operation_contracts();
  // The answer is positional: the complete flag, then without_contract, then without_operation.
  // Callers rely on this order because no keys are given.
  return Json::array({a.complete, a.without_contract, a.without_operation});
});

// The plan form: {"plan": {...} or null, "op": contract name or null} gives
// valid, lower() and missing_required_fields().
const ProbeRegistration plan_ir("plan_ir", [](const Json& args, ProbeContext&) {
  // The question is a fixed placeholder, since the arguments carry none.
  answer_evidence::MemoryPlanIR ir{.question = "q"};
  // A missing plan and a null plan both leave ir.plan at its default.
  if (args.contains("plan") && !args["plan"].is_null()) ir.plan = args["plan"];
  // An op name without a contract leaves ir.contract unset, exactly as if no op had been given.
  if (const auto op = engine_probe::arg_opt_string(args, "op"))
    if (const auto* c = answer_evidence::operation_contract(*op)) ir.contract = *c;
  const auto lowered = ir.lower();
  return Json{{"valid", ir.valid()},
              {"lower", lowered ? *lowered : Json(nullptr)},
              {"missing_required_fields", ir.missing_required_fields()}};
});

const ProbeRegistration nums("_nums", [](const Json& args, ProbeContext&) {
  Json out = Json::array();
  // Going through number_json makes a reading of 12.0 appear as 12 in the list.
  for (const double v : answer_evidence::_nums(engine_probe::arg_opt_string(args, "s"))) out.push_back(number_json(v));
  return out;
});

const ProbeRegistration answer_unit("_answer_unit", [](const Json& args, ProbeContext&) {
  return opt_json(answer_evidence::_answer_unit(engine_probe::arg_opt_string(args, "answer")));
});

const ProbeRegistration canon_unit("_canon_unit", [](const Json& args, ProbeContext&) {
  return opt_json(answer_evidence::_canon_unit(engine_probe::arg_string(args, "u")));
});

const ProbeRegistration to_days("_to_days", [](const Json& args, ProbeContext&) {
  const auto days = answer_evidence::_to_days(engine_probe::arg_opt_string(args, "s"));
  // The test asks whether a value exists, so a result of 0 days is answered as 0 and not as null.
  return days ? Json(*days) : Json(nullptr);
});

const ProbeRegistration derivations("candidate_derivations", [](const Json& args, ProbeContext& ctx) {
  // Derivations go out as [name, value] pairs in a list, not as an object, so their order and any
  // repeated name survive.
  Json out = Json::array();
  for (const auto& [name, value] :
       answer_evidence::candidate_derivations(ctx.db(), ids_arg(args), engine_probe::arg_opt_string(args, "reference_date")))
    out.push_back(Json::array({name, value}));
  return out;
});

const ProbeRegistration veto("derivability_veto", [](const Json& args, ProbeContext& ctx) {
  const auto r = answer_evidence::derivability_veto(ctx.db(), engine_probe::arg_opt_string(args, "answer"), ids_arg(args),
                                       engine_probe::arg_opt_string(args, "operation"),
                                       engine_probe::arg_opt_string(args, "reference_date"));
  // The verdict comes first and its reason second, again by position.
  return Json::array({r.ok, r.reason});
});

const ProbeRegistration closed_form("resolve_closed_form", [](const Json& args, ProbeContext&) {
  const auto d = ce::resolve_closed_form(engine_probe::arg_string(args, "question"),
                                         engine_probe::arg_string(args, "transcript"));
  Json out = d.to_dict();
  // Set after to_dict(), so the result of fired() is what the answer shows under this key.
  out["fired"] = d.fired();
  return out;
});

}  // namespace
