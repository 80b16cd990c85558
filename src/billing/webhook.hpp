// The payment provider's webhook: the signature check of its "v1" scheme,
// the handling of an "invoice.upcoming" event (the user's savings over the
// billing period against the subscription price, the shortfall credited
// once per customer and period, the outcome in the ledger), and the core
// API route POST /webhooks/stripe that ties them together.
//
// Logs through "billing.webhook".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "billing/credit.hpp"
#include "billing/provider_client.hpp"
#include "billing/reconcile.hpp"
#include "common/timefmt.hpp"
#include "core/api/app.hpp"
#include "core/sqlite_compat.hpp"

namespace billing {

inline constexpr const char* WEBHOOK_LOGGER = "billing.webhook";

/// Finds the internal user behind a provider customer id. Thread-safe.
class CustomerLookup {
 public:
  virtual ~CustomerLookup() = default;
  /// The user id, or none when the customer is unknown.
  virtual std::optional<std::string> get(const std::string& customer_id) const = 0;
};

/// The outcome of one event.
struct WebhookResult {
  /// True when processed (an already-applied period included); false when
  /// the event cannot be attributed to a user.
  bool handled = false;
  /// "tsp_credit_<customer>_<period_end>"; empty when none was formed.
  std::string idempotency_key;
  std::optional<Credit> credit;
  std::optional<CycleSavings> savings;
  std::optional<std::string> stripe_txn_id;
  std::optional<std::string> skipped_reason;
};

/// The dependencies of the invoice handling.
struct InvoiceHandling {
  core::Connection& conn;
  StripeClient& stripe_client;
  const CustomerLookup& user_id_for_customer;
  /// The subscription price of the cycle in US dollars (the route passes
  /// the Money tab's goal, core::storage::pricing).
  double subscription_usd = 0.0;
  const common::Clock& clock = common::system_clock();
};

/// A field of the event of the wrong type or out of range (a period that
/// is not a number of seconds); what() names the field and its value.
class MalformedEventError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Turns one "invoice.upcoming" event into at most one credit per customer
/// and billing period (see the header comment). Missing and unknown
/// customers return handled false and record nothing; a period already in
/// the ledger returns at once without a provider call. A malformed period
/// raises MalformedEventError; errors of the savings query, the credit rule,
/// the provider call or the insert leave unchanged. Nothing is recorded on
/// any error.
WebhookResult handle_invoice_upcoming(const nlohmann::ordered_json& event, const InvoiceHandling& with);

/// A failed signature check; what() is the message the route answers.
class SignatureVerificationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Proves `payload` by the header "t=<unix seconds>,v1=<hex HMAC-SHA256 of
/// "<t>.<payload>" under the secret>": stale or future timestamps (more
/// than `tolerance_seconds` away from the clock), a missing or wrong "v1",
/// a malformed header and an empty secret all throw
/// SignatureVerificationError. The signatures compare in constant time.
void verify_stripe_signature(std::string_view payload, std::string_view sig_header, std::string_view secret,
                             std::int64_t tolerance_seconds = 300, const common::Clock& clock = common::system_clock());

/// What the route is made with; fixed for its lifetime.
struct WebhookRouteOptions {
  /// A new connection to the core database for each event.
  std::function<core::Connection()> conn_factory;
  std::shared_ptr<StripeClient> stripe_client;
  std::shared_ptr<const CustomerLookup> user_id_for_customer;
  std::string webhook_secret;
  /// The subscription price in US dollars, asked for each event; empty: the
  /// Money tab's goal (compute_subscription_goal_usd, the CA$ price at the
  /// current rate), so that the dashboard and the credit use one price.
  std::function<double()> subscription_usd;
  /// The clock of the signature check and the ledger (null: the system's).
  std::shared_ptr<const common::Clock> clock;
};

/// The handler of POST /webhooks/stripe. It reads the raw body (under the
/// core's body cap) and the "stripe-signature" header, checks them (400
/// with the failure as "detail", and a warning), parses the JSON (400
/// "invalid JSON payload"), acknowledges other event types (200, handled
/// false) and handles "invoice.upcoming" on the worker pool with one new
/// connection that commits before the 200 summary is sent. A malformed
/// field is answered 400 with the MalformedEventError's text as "detail".
/// Any other error leaves the handler (the core answers 500; nothing was
/// recorded).
core::api::AsyncHandler make_fastapi_webhook_route(WebhookRouteOptions options);

/// The route itself, POST /webhooks/stripe, with that handler.
core::api::Route stripe_webhook_route(WebhookRouteOptions options);

}  // namespace billing
