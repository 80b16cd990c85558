// The answer program on the database of --db with the model of --model or
// --ollama, its decisions from --decisions when given (else this machine's
// decision engine). A scope error answers {"error": "TenantScopeError", ...}.
//
// execute_answer_program: "question", "project_id" (null: none), and by name
// "question_date", "scope_session_ids" (list of texts), "population_closed"
// (any JSON value, read by its truth). Answers the decision's to_dict with
// "fired". apply_answer_program: "reader_answer" and "decision" (a to_dict
// map). abstain: "reason" and "plan".
#include "engine_probe/probe.hpp"

#include "common/pytext.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/answer/certified/answer_program.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace cert = engine::memory::certified;

// Adds the computed fired() to the dictionary form. The result can be handed back as the
// "decision" of apply_answer_program, because decision_arg reads members by name and ignores
// "fired".
Json decision_json(const cert::AnswerProgramDecision& d) {
  Json out = d.to_dict();
  out["fired"] = d.fired();
  return out;
}

// The key itself must be present, so a caller who forgets the project gets an error instead of a
// silent run without one.
std::optional<std::string> project_arg(const Json& a) {
  if (!a.contains("project_id")) throw BadArgument("argument project_id is required (null for none)");
  return engine_probe::arg_opt_string(a, "project_id");
}

// Turns a TenantScopeError into an ordinary answer, while every other exception passes through to
// the caller. The return type is fixed as Json, so the callable's result and the error object
// leave by the same type.
template <class Fn>
Json scoped(Fn&& fn) {
  try {
    return fn();
  } catch (const engine::memory::fact_ledger::TenantScopeError& e) {
    return Json{{"error", "TenantScopeError"}, {"message", e.what()}};
  }
}

// The view borrows the characters of the optional it is given, so that optional must outlive every
// use of the view. The callers keep it in the local "project", which lives until the wrapped call
// has returned.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

ProbeRegistration r_ingest("ingest_answer_program_session", [](const Json& a, ProbeContext& ctx) {
  const auto project = project_arg(a);
  const std::string raw = engine_probe::arg_string(a, "raw_text");
  const std::string occurred = engine_probe::arg_string(a, "t_occurred");
  return scoped([&] {
    return cert::ingest_answer_program_session(ctx.db(), raw, occurred, ctx.model(), view(project)).to_json();
  });
});

ProbeRegistration r_execute("execute_answer_program", [](const Json& a, ProbeContext& ctx) {
  const auto project = project_arg(a);
  const std::string question = engine_probe::arg_string(a, "question");
  cert::AnswerProgramOptions options;
  options.question_date = engine_probe::arg_opt_string(a, "question_date");
  // Null counts as absent and leaves the option at its default. An empty list is still assigned,
  // as an empty vector.
  if (a.contains("scope_session_ids") && !a["scope_session_ids"].is_null()) {
    if (!a["scope_session_ids"].is_array()) throw BadArgument("scope_session_ids must be a list of texts");
    // The ids are gathered in a local list and moved into the options only after each one has been
    // checked: ["s1", 2] throws at the second item.
    std::vector<std::string> ids;
    for (const auto& id : a["scope_session_ids"]) {
      if (!id.is_string()) throw BadArgument("scope_session_ids must be a list of texts");
      ids.push_back(id.get<std::string>());
    }
    options.scope_session_ids = std::move(ids);
  }
  options.population_closed = a.contains("population_closed") && common::is_set(a["population_closed"]);
  options.decision.engine_client = ctx.decision_client();
  return scoped([&] {
    return decision_json(cert::execute_answer_program(ctx.db(), question, ctx.model(), view(project), options));
  });
});

// Rebuilds a decision from its map. For answer and plan, null and missing both mean none. The
// value() calls below fall back only when the key is missing; a key that is present with null or a
// wrong type makes the JSON library throw.
cert::AnswerProgramDecision decision_arg(const Json& a) {
  const Json& d = engine_probe::arg_value(a, "decision");
  if (!d.is_object()) throw BadArgument("decision must be an object");
  std::optional<std::string> answer;
  if (d.contains("answer") && !d["answer"].is_null()) answer = d["answer"].get<std::string>();
  std::optional<Json> plan;
  if (d.contains("plan") && !d["plan"].is_null()) plan = d["plan"];
  return cert::AnswerProgramDecision(d.value("status", ""), answer, d.value("reason", ""), plan,
                                     d.value("support_ids", std::vector<std::int64_t>{}),
                                     d.value("certificate_reasons", std::vector<std::string>{}));
}

ProbeRegistration r_apply("apply_answer_program", [](const Json& a, ProbeContext&) {
  // Built ahead of the try block, so a malformed decision is not reported as an InvariantViolation
  // answer; only what is thrown while reading reader_answer and applying the decision can be.
  const cert::AnswerProgramDecision decision = decision_arg(a);
  try {
    return Json(cert::apply_answer_program(engine_probe::arg_string(a, "reader_answer"), decision));
  } catch (const cert::InvariantViolation& e) {
    return Json{{"error", "InvariantViolation"}, {"message", e.what()}};
  }
});

ProbeRegistration r_abstain("abstain", [](const Json& a, ProbeContext&) {
  // A null plan becomes no plan at all, not a plan holding JSON null. Any other value is handed on
  // unchecked.
  std::optional<Json> plan;
  if (a.contains("plan") && !a["plan"].is_null()) plan = a["plan"];
  return decision_json(cert::abstain(engine_probe::arg_string(a, "reason"), plan));
});

}  // namespace
