/*
 * Both question routes share one handler, answer(), steered by an AnswerRoute record that the two
 * register functions fill in. A request passes the project id check, the plan read and the
 * rendering of a payload, and each reply leaves through one finish step that may record it first.
 * A refused project id or a failed read becomes an abstention. Errors raised while rendering or
 * recording are not caught here and leave the handler as exceptions.
 */
#include "engine/overlay/answers/answer_routes.hpp"

#include "common/logging.hpp"
#include "engine/governance_outbox/outbox.hpp"
#include "engine/governance_outbox/settings.hpp"
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"
#include "engine/memory/policy/bridges/private_answer_surface.hpp"
#include "engine/memory/answer/certified/read_path.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/overlay/base/overlay_log.hpp"
#include "engine/memory/base/decisions/error_kinds.hpp"

namespace engine::overlay {

namespace {

using Json = nlohmann::ordered_json;
using core::api::Field;
using core::api::FieldType;
namespace br = memory::bridges;

std::shared_ptr<spdlog::logger> log() { return common::named_logger(OVERLAY_LOGGER); }

std::vector<Field> body_fields() {
  return {
      {.name = "project_id", .type = FieldType::String, .default_value = "default"},
      {.name = "plan", .type = FieldType::Object, .required = true},
      {.name = "request_id", .type = FieldType::String, .nullable = true, .max_length = 256},
  };
}

// The route's own abstention.
Json abstained(std::string_view zone, std::string_view reason, bool measured) {
  Json reply = Json::object();
  reply["status"] = "abstained";
  reply["answer"] = br::ABSTENTION_ANSWER;
  reply["zone"] = zone;
  reply["reason"] = reason;
  // Abstentions of the strict route leave the `certified` key out altogether instead of sending it
  // as false.
  if (measured) reply["certified"] = false;
  return reply;
}

// `strict` decides the read mode, the payload renderer and whether abstentions carry `certified`.
// The text members own nothing, and the route keeps a copy of the record, so they must point at
// storage that outlives the app, such as string literals.
struct AnswerRoute {
  const char* path;
  const char* name;
  std::string_view product;
  bool strict;
  /// The route's name in its failure warning.
  const char* log_name;
  const char* failure_reason;
};

Json answer(const AnswerRoute& route, core::api::RouteCall& call) {
  core::Connection& conn = call.db();
  const std::string project_id = call.body["project_id"].get<std::string>();
  const std::optional<std::string> request_id =
      call.body["request_id"].is_string() ? std::optional(call.body["request_id"].get<std::string>()) : std::nullopt;
  const bool measured = !route.strict;
  // Runs outside the try bodies, so an error from the outbox is not turned into an abstention that
  // would then be sent without a record.
  const auto finish = [&](const Json& reply) -> Json {
    return _commit_answer_if_enabled(conn, route.product, project_id, request_id, reply);
  };
  std::string checked;
  try {
    checked = memory::fact_ledger::require_project_id(project_id);
  } catch (const memory::fact_ledger::TenantScopeError& e) {
    return finish(abstained("C", e.what(), measured));
  }
  memory::ledger_read::RouteResult result;
  try {
    Json plan = call.body["plan"].empty() ? Json::object() : call.body["plan"];
    // Overwriting the id keeps the plan from naming a project other than the one the scope check
    // accepted. `plan` is a copy, so the request body stays as it was sent.
    plan["project_id"] = checked;
    result = memory::certified::route_question(conn, plan, nullptr, {.strict = route.strict});
  } catch (const std::exception& e) {
    log()->warn("{} failed: {}", route.log_name, e.what());
    // The reply names only the kind of the error, while its full message goes to the log.
    // std::current_exception() gives the caught error only while this handler is active, so the
    // kind has to be read here.
    return finish(abstained(
        "B", std::string(route.failure_reason) + " (" + engine::memory::decisions::error_kind_name(std::current_exception()) + ")",
        measured));
  }
  const br::AnswerResult rendered = br::answer_result_of(result);
  Json payload = route.strict ? br::certified_payload(rendered) : br::measured_risk_payload(rendered);
  // Checked before finish, so a strict payload with a score is neither recorded nor sent.
  if (route.strict && payload.contains("confidence_score"))
    throw std::logic_error("certified answer must not carry a confidence score");
  return finish(payload);
}

void register_answer_route(core::api::CoreApp& app, const AnswerRoute& route) {
  core::api::Route r{.method = "POST", .path = route.path, .name = route.name};
  r.body = body_fields();
  r.uses_conn = true;
  // `route` is captured by value because the parameter refers to a temporary that is gone once
  // registration returns.
  r.plain = [route](core::api::RouteCall& call) -> core::api::Reply { return answer(route, call); };
  app.add_route(std::move(r));
}

}  // namespace

// The returned reference is the caller's own `response` and lives no longer than that object;
// finish copies it into a value.
const Json& _commit_answer_if_enabled(core::Connection& conn, std::string_view product,
                                      std::string_view project_id, const std::optional<std::string>& request_id,
                                      const Json& response) {
  const std::optional<std::string> configured = governance_outbox::governance_product_from_env();
  // An unset product is an empty optional, which differs from every product, so capture is then
  // off. With "coding" configured, a "conversational" reply also returns here, unrecorded.
  if (configured != product) return response;
  governance_outbox::commit_answer_observation(
      conn, product, project_id, response,
      {.request_id = request_id, .max_undelivered = governance_outbox::governance_max_undelivered_from_env()});
  return response;
}

void _register_certified_answer(core::api::CoreApp& app) {
  register_answer_route(app, {"/memory/certified-answer", "certified_answer", CERTIFIED_ANSWER_PRODUCT, true,
                              "certified-answer", "certification error"});
}

void _register_measured_risk_answer(core::api::CoreApp& app) {
  register_answer_route(app, {"/memory/measured-risk-answer", "measured_risk_answer", MEASURED_RISK_ANSWER_PRODUCT,
                              false, "measured-risk-answer", "route error"});
}

}  // namespace engine::overlay
