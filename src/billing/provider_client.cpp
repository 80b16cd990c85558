/*
 * Sends one form-encoded POST per call and reduces the answer to the created transaction's id.
 * Transport failures, statuses outside 2xx and bodies that are not JSON all leave as StripeError,
 * so callers handle one exception type.
 */
#include "billing/provider_client.hpp"

#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "common/net/url_text.hpp"
#include "core/pricing/http_fetch.hpp"

namespace billing {

namespace net = common::net;

namespace {

// Answers of the provider are small; anything larger is not one of them.
constexpr std::size_t kAnswerLimit = 1u << 20;

}  // namespace

std::string stripe_base_url() {
  return core::pricing::env_or("QUILLMERE_STRIPE_BASE_URL", "https://api.stripe.com");
}

HttpStripeClient::HttpStripeClient(std::string api_key, std::string base_url, std::chrono::milliseconds timeout)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), timeout_(timeout) {}

// Makes one attempt with no retry of its own. A caller that tries again must pass the same
// idempotency key, or the provider takes it for a new transaction.
BalanceTransaction HttpStripeClient::create_balance_transaction(const std::string& customer, std::int64_t amount,
                                                                const std::string& currency,
                                                                const std::string& description,
                                                                const std::string& idempotency_key) {
  net::ClientRequest request;
  request.method = "POST";
  request.url = core::pricing::join_base_url(
      base_url_, "/v1/customers/" + net::percent_encode(customer) + "/balance_transactions");
  request.headers.set("Authorization", "Bearer " + api_key_);
  request.headers.set("Idempotency-Key", idempotency_key);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  // The amount goes out as signed decimal text, so a credit of 12.34 dollars arrives here as -1234
  // and is sent as "-1234".
  request.body = net::form_encode({{"amount", std::to_string(amount)},
                                   {"currency", currency},
                                   {"description", description}});
  // The one configured timeout is given to each of the four limits; no limit for the call as a
  // whole is set here.
  request.timeouts = {.connect = timeout_, .read = timeout_, .write = timeout_, .pool = timeout_};
  net::ClientResponse answer;
  try {
    answer = net::fetch_blocking(std::move(request), net::BlockingFetchOptions{.body_limit = kAnswerLimit,
                                                                               .extra_ca_pem = extra_ca_pem});
  } catch (const net::HttpClientError& e) {
    // The client's messages carry no userinfo or query; the key is a header.
    throw StripeError("Stripe request failed: " + e.kind() + ": " + e.what());
  }
  // A redirect that reaches this point is a failure too: 302 throws, and status() then returns 302
  // rather than the 0 of a transport failure.
  if (answer.status < 200 || answer.status > 299) {
    throw StripeError("Stripe answered HTTP " + std::to_string(answer.status), answer.status);
  }
  BalanceTransaction created;
  // The status was already 2xx here, so the transaction may exist even though this throws. That is
  // why a later attempt depends on the unchanged idempotency key.
  try {
    const auto body = common::parse_json(answer.body);
    if (body.is_object()) {
      // A missing or non-text id is no error: the id stays empty, and the webhook still records
      // the credit, without a transaction id.
      if (auto it = body.find("id"); it != body.end() && it->is_string()) created.id = it->get<std::string>();
    }
  } catch (const common::JsonDecodeError&) {
    throw StripeError("Stripe answered HTTP " + std::to_string(answer.status) + " with a body that is not JSON",
                      answer.status);
  }
  return created;
}

}  // namespace billing
