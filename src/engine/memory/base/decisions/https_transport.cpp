/*
 * Sends one decision request as a blocking HTTPS POST and copies the status, headers and body into
 * a DecisionReply. A failed fetch surfaces as PrivateEngineUnavailable.
 */
#include "engine/memory/base/decisions/https_transport.hpp"

#include <exception>

#include "common/net/http.hpp"
#include "engine/memory/base/decisions/wire.hpp"

namespace engine::memory::decisions {

HttpsDecisionTransport::HttpsDecisionTransport(std::string extra_ca_pem) : extra_ca_pem_(std::move(extra_ca_pem)) {}

DecisionReply HttpsDecisionTransport::exchange(const DecisionExchange& request) const {
  // The decision path never travels in clear text.
  if (!request.url.starts_with("https://")) throw PrivateEngineUnavailable("private engine is unavailable");
  common::net::ClientRequest http;
  http.method = "POST";
  http.url = request.url;
  for (const auto& [name, value] : request.headers) http.headers.add(name, value);
  http.body = request.body;
  // The one timeout is given to the three phases separately, so a whole exchange can last longer
  // than request.timeout.
  http.timeouts = common::net::Timeouts{.connect = request.timeout, .read = request.timeout, .write = request.timeout};
  common::net::ClientResponse response;
  try {
    response = common::net::fetch_blocking(
        std::move(http), common::net::BlockingFetchOptions{
                             .body_limit = request.read_limit, .cut_at_limit = true, .extra_ca_pem = extra_ca_pem_});
  } catch (const std::exception&) {
    // The cause stays nested inside, so a caller can still name the underlying error while it
    // handles a single failure type.
    std::throw_with_nested(PrivateEngineUnavailable("private engine is unavailable"));
  }
  DecisionReply reply{.status = response.status, .headers = {}, .body = std::move(response.body)};
  for (const auto& field : response.headers) reply.headers.push_back(field);
  return reply;
}

}  // namespace engine::memory::decisions
