/*
 * Relays a client's typed plan to the core and answers with the envelope and assurance that the
 * answer guard returns. The route handler bounds the body, first by its announced length and then
 * while reading, and passes the text to the relay, which checks the plan before the core is
 * called. Failures of that call collapse into nullopt, which the guard receives in place of an
 * answer, so the handler needs no error path of its own for them.
 */
#include "proxy/roads/certified_answer.hpp"

#include <optional>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/upstream/answer_guard.hpp"
#include "proxy/providers/base.hpp"
#include "proxy/server/body_reader.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/handlers.hpp"
#include "proxy/upstream/operator_warnings.hpp"

namespace proxy::roads {
namespace {

using Json = nlohmann::ordered_json;
namespace net = common::net;

// A body that cannot be decoded becomes an empty object and so takes the same path as one without
// a plan.
Json parsed_or_empty(const std::string& raw_body) {
  try {
    return server::decode_json_body(raw_body);
  } catch (...) {
    return Json::object();
  }
}

// The body's value wins over the header, and an empty header counts as absent. The caller has
// already found a plan in the body, so it is an object here.
std::string chosen_project_id(const Json& body, const net::Headers& headers) {
  if (auto it = body.find("project_id"); it != body.end() && common::is_set(*it)) return providers::text_of(*it);
  auto header = headers.get("x-project-id");
  if (header && !header->empty()) return *header;
  return "default";
}

// The client and config are held by reference across the wait and must outlive the task; the
// payload is the coroutine's own.
net::Task<std::optional<Json>> ask_core(net::HttpClient& client, const settings::proxy_config::Config& config, Json payload,
                                        net::Timeouts timeouts) {
  net::ClientRequest request;
  request.method = "POST";
  request.url = upstream::core_base_url(config.tessary.core_url) + "/memory/certified-answer";
  request.headers.add("content-type", "application/json");
  if (!config.tessary.api_key.empty()) request.headers.add("authorization", "Bearer " + config.tessary.api_key);
  request.body = common::dumps(payload, common::json_style::compact);
  request.timeouts = timeouts;
  try {
    auto reply = co_await client.request(std::move(request), upstream::CORE_REPLY_LIMIT);
    // The body of any other status is not parsed, so an error document from the core cannot pass
    // for an answer.
    if (reply.status != 200) co_return std::nullopt;
    // Parsing stays inside the try block: a reply that is not valid JSON ends like a failed
    // connection, logged and turned into nullopt.
    co_return common::parse_json(reply.body);
  } catch (const std::exception& error) {
    // Named by kind only: a client error's text can carry header bytes.
    shared::server_logger()->warn("certified-answer daemon call failed: {}", upstream::error_class_name(error));
  }
  co_return std::nullopt;
}

net::Response envelope_reply(int status, const Json& body, std::string_view assurance) {
  auto reply = shared::json_response(status, body);
  reply.headers.set(std::string(upstream::ASSURANCE_HEADER), std::string(assurance));
  return reply;
}

// Lets an oversized body be refused before any of it is read. A missing or unreadable length gives
// false and leaves the limit to the read itself. A length of 1048576 passes, 1048577 does not.
bool announced_too_large(const net::Request& request) {
  auto header = request.headers.get("content-length");
  if (!header) return false;
  auto length = common::parse_int(*header);
  return length && *length > static_cast<std::int64_t>(CERTIFIED_ANSWER_MAX_BODY_BYTES);
}

}  // namespace

net::Task<std::pair<Json, std::string_view>> relay_certified_answer(net::HttpClient& client, const settings::proxy_config::Config& config,
                                                                   const std::string& raw_body,
                                                                   const net::Headers& request_headers,
                                                                   net::Timeouts timeouts) {
  const Json body = parsed_or_empty(raw_body);
  auto plan = body.find("plan");
  // A decoded array or scalar also ends here, since find on a value that is not an object returns
  // end().
  if (plan == body.end() || !plan->is_object()) {
    // The guard's own abstention is the base and only its reason is replaced, so this envelope
    // keeps the form of the others.
    auto [envelope, assurance] = upstream::enforce_core_certified_payload(std::nullopt);
    envelope["reason"] = TYPED_PLAN_REQUIRED;
    co_return std::pair<Json, std::string_view>{std::move(envelope), assurance};
  }
  Json payload;
  // The payload is built afresh from two members; whatever else the client sent does not reach the
  // core.
  payload["project_id"] = chosen_project_id(body, request_headers);
  payload["plan"] = *plan;
  auto value = co_await ask_core(client, config, std::move(payload), timeouts);
  co_return upstream::enforce_core_certified_payload(value);
}

net::Task<void> certified_answer(server::RouteCall& call) {
  server::AppState& state = _init_app_state(call.app);
  const std::string too_large = "Request body exceeds " + std::to_string(CERTIFIED_ANSWER_MAX_BODY_BYTES) + " bytes";
  // Both size checks answer through this, so an announced and a discovered excess look the same to
  // the client, assurance header included.
  auto refuse = [&]() {
    auto reply = shared::render_http_exception(shared::_openai_http_error(413, too_large));
    reply.headers.set(std::string(upstream::ASSURANCE_HEADER), std::string(upstream::ABSTAINED_ASSURANCE));
    return reply;
  };
  if (announced_too_large(call.request)) {
    auto reply = refuse();
    co_await call.writer.send(std::move(reply));
    co_return;
  }
  // Needed besides the header check, because a length can be absent; here the limit applies to the
  // bytes that arrive.
  auto read = co_await call.request.read_body(CERTIFIED_ANSWER_MAX_BODY_BYTES);
  if (read.status == net::BodyRead::Status::too_large) {
    auto reply = refuse();
    co_await call.writer.send(std::move(reply));
    co_return;
  }
  // A body that could not be read counts as empty: the typed-plan abstention.
  std::string raw = read.status == net::BodyRead::Status::ok ? std::move(read.body) : std::string();
  // The raw text and the headers are passed by reference and stay valid because this frame waits
  // for the relay to finish.
  auto outcome = co_await relay_certified_answer(call.app.upstream_client(), *state.config, raw, call.request.headers);
  // Abstentions also go out with status 200; the envelope and the assurance header tell them from
  // an answer.
  auto reply = envelope_reply(200, outcome.first, outcome.second);
  co_await call.writer.send(std::move(reply));
}

}  // namespace proxy::roads
