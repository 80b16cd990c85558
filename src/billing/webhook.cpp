/*
 * Receives signed provider events over HTTP and turns an upcoming invoice into at most one credit
 * per customer and period. stripe_webhook reads the body, checked_event verifies and parses it off
 * the event loop, and handle_invoice_upcoming does the work on a connection opened for that event.
 * The idempotency key ties the steps together: it is looked up in the ledger, sent to the provider
 * and stored with the row. That order matters, since the row is written only after the provider
 * call has succeeded.
 */
#include "billing/webhook.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "billing/ledger.hpp"
#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/api/errors.hpp"
#include "core/pricing/fx.hpp"

namespace billing {

namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> log() { return common::named_logger(WEBHOOK_LOGGER); }

const Json& member_object(const Json& parent, const char* name) {
  // A shared empty object stands in for anything missing, so nested lookups need no checks and the
  // returned reference stays valid. Otherwise the reference points into the parent, which must
  // outlive it.
  static const Json empty = Json::object();
  if (!parent.is_object()) return empty;
  const auto it = parent.find(name);
  return it != parent.end() && it->is_object() ? *it : empty;
}

// The fallback covers only an absent member. A member present as null comes back as null, so a
// null period is refused by period_time rather than read as 0.
Json member_or(const Json& object, const char* name, Json fallback) {
  const auto it = object.find(name);
  return it == object.end() ? fallback : *it;
}

// The value as text is written into messages and the key ("42" for a
// number, the decoded object's repr for anything else but text).
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : common::py_repr(value); }

// Unix seconds as an aware UTC date-time. Only numbers are periods; a value
// outside the years 1 to 9999 is refused as the date-time type refuses it.
DateTime period_time(const Json& value, const char* name) {
  constexpr double kFirst = -62135596800.0, kLast = 253402300799.0;
  double seconds = 0;
  if (value.is_number_integer() || value.is_number_float()) {
    seconds = value.get<double>();
  } else {
    throw MalformedEventError(std::string(name) + " is not a number of seconds: " + common::py_repr(value));
  }
  if (!std::isfinite(seconds) || seconds < kFirst || seconds > kLast + 1) {
    throw MalformedEventError(std::string(name) + " is out of range: " + common::py_repr(value));
  }
  // Whole numbers are converted directly instead of through the double, which served only for the
  // range check.
  if (value.is_number_integer()) {
    return DateTime::utc(common::UtcTime(std::chrono::seconds(value.get<std::int64_t>())));
  }
  return DateTime::utc(common::from_unix_seconds(seconds));
}

// The key names the period, not the way the number was written:
// 1769904000, 1769904000.0 and 1.769904e9 are one period, written as whole
// seconds. A fractional number (no real period ends so) keeps its shortest
// form.
std::string period_key_text(const Json& value) {
  if (value.is_number_float()) {
    const double seconds = value.get<double>();
    // Below this bound a double holds whole numbers exactly and fits 64 bits, so the cast changes
    // nothing.
    if (std::trunc(seconds) == seconds && std::fabs(seconds) < 9.0e15)
      return std::to_string(static_cast<std::int64_t>(seconds));
    return common::float_repr(seconds);
  }
  return common::dumps(value);
}

}  // namespace

WebhookResult handle_invoice_upcoming(const Json& event, const InvoiceHandling& with) {
  // Done before any lookup, because _already_applied needs the table to exist even for the very
  // first event.
  ensure_applied_credits_table(with.conn);
  const Json& invoice = member_object(member_object(event, "data"), "object");
  const Json customer = member_or(invoice, "customer", "");
  const Json period_start = member_or(invoice, "period_start", 0);
  const Json period_end = member_or(invoice, "period_end", 0);

  WebhookResult result;
  if (!common::is_set(customer)) {
    result.skipped_reason = "missing customer_id in invoice.upcoming event";
    return result;
  }
  const std::string customer_id = as_text(customer);
  const std::optional<std::string> user_id = with.user_id_for_customer.get(customer_id);
  // An unknown customer is a normal result with a reason, not an exception, and nothing is written
  // to the ledger for it.
  if (!user_id || user_id->empty()) {
    log()->warn("invoice.upcoming: no user_id for customer {} — skipping", customer_id);
    result.skipped_reason = "unknown customer_id: " + customer_id;
    return result;
  }
  // Both periods are checked before the key is built, so a malformed one reaches neither the
  // ledger nor the provider.
  const DateTime start = period_time(period_start, "period_start");
  const DateTime end = period_time(period_end, "period_end");
  // Customer "cus_1" with period end 1769904000.0 gives "tsp_credit_cus_1_1769904000". Changing
  // this format would make periods already credited look new to the ledger and to the provider
  // alike.
  const std::string key = "tsp_credit_" + customer_id + "_" + period_key_text(period_end);

  // From here on the event counts as handled, even when it turns out to be a repeat or no credit
  // is due.
  result.handled = true;
  result.idempotency_key = key;
  if (_already_applied(with.conn, key)) {
    log()->info("invoice.upcoming: credit already applied for {} — skipping", key);
    result.skipped_reason = "idempotent: credit already applied for this period";
    return result;
  }

  const CycleSavings savings = compute_cycle_savings(*user_id, start, end, with.conn);
  const Credit credit = compute_credit(savings.total_usd(), with.subscription_usd);
  std::optional<std::string> txn_id;
  if (credit.is_due()) {
    // Rounded, not cut, since the product can fall just short: 0.29 * 100 is 28.999999999999996 in
    // floating point and must become 29. The minus sign makes it a credit, so -29 is sent.
    const std::int64_t amount = -common::py_round_int(credit.credit_usd * 100);
    const std::string description =
        "Tessary money-back guarantee credit — cycle " + common::utc_date(start.instant()) + " to " +
        common::utc_date(end.instant()) + fmt::format(". Measured savings ${:.2f}, subscription ${:.2f}.",
                                                      savings.total_usd(), with.subscription_usd);
    // If this throws, no row is written and a redelivery tries again. If it succeeds but the
    // insert below fails, the redelivery repeats the call under the same key, which the provider
    // answers without crediting twice.
    txn_id = with.stripe_client.create_balance_transaction(customer_id, amount, "usd", description, key).id;
    log()->info("Applied credit ${:.2f} for customer {} (txn={})", credit.credit_usd, customer_id,
                txn_id.value_or("None"));
  }
  // A cycle without a shortfall is recorded too, as "skipped_no_shortfall" and without a
  // transaction id. A redelivery then stops at the ledger check instead of computing the savings
  // again.
  _record_credit(with.conn,
                 CreditRecord{.idempotency_key = key,
                              .customer_id = customer_id,
                              .user_id = *user_id,
                              .period_start = start,
                              .period_end = end,
                              .savings = savings,
                              .credit = credit,
                              .stripe_txn_id = txn_id,
                              .status = credit.is_due() ? "applied" : "skipped_no_shortfall"},
                 with.clock);
  result.credit = credit;
  result.savings = savings;
  result.stripe_txn_id = txn_id;
  return result;
}

// Returns normally only when the header parses, its time lies within the tolerance and its v1
// value matches the HMAC of "<timestamp>.<payload>". The payload must be the body exactly as
// received, since any re-encoding changes the digest.
void verify_stripe_signature(std::string_view payload, std::string_view sig_header, std::string_view secret,
                             std::int64_t tolerance_seconds, const common::Clock& clock) {
  // Items are split at every "," and at their first "=", without trimming,
  // and a later item of the same name wins.
  std::map<std::string, std::string, std::less<>> items;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = sig_header.find(',', from);
    const std::string_view item = sig_header.substr(from, comma == std::string_view::npos ? comma : comma - from);
    const std::size_t eq = item.find('=');
    // An empty header is one empty item and ends here as well, which is how a request without the
    // signature header is refused.
    if (eq == std::string_view::npos) {
      throw SignatureVerificationError("Stripe webhook signature header is malformed (an item without '=')");
    }
    items[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  const auto t = items.find("t");
  // A missing timestamp counts as 0, the start of 1970, which the age check refuses under any
  // present-day clock and the route's tolerance.
  const std::optional<std::int64_t> timestamp = common::parse_int(t == items.end() ? "0" : t->second);
  if (!timestamp) throw SignatureVerificationError("Stripe webhook timestamp is not an integer");
  const auto v1 = items.find("v1");
  const std::string signature = v1 == items.end() ? "" : v1->second;

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // The header may carry any 64-bit number, so the difference is taken in 128 bits, where it
  // cannot overflow.
  const __int128 age = static_cast<__int128>(now) - *timestamp;
  // The distance counts in both directions. With a tolerance of 300, a timestamp 300 seconds off
  // passes and 301 fails, also when it lies in the future; the message then shows a negative age.
  if ((age < 0 ? -age : age) > tolerance_seconds) {
    throw SignatureVerificationError("Stripe webhook timestamp too old: " + cents_text(age) + "s ago (tolerance " +
                                     std::to_string(tolerance_seconds) + "s)");
  }
  std::string signed_text = std::to_string(*timestamp);
  signed_text += '.';
  signed_text.append(payload);
  const std::string expected = common::hmac_sha256_hex(secret, signed_text);
  // An empty secret is refused whatever the signature, because anyone could compute an HMAC with
  // an empty key. The comparison takes constant time so that its duration does not tell how much
  // of the signature matched.
  if (secret.empty() || !common::constant_time_equals(expected, signature)) {
    throw SignatureVerificationError("Stripe webhook signature mismatch");
  }
}

namespace {

struct WebhookRoute {
  WebhookRouteOptions options;
  const common::Clock& clock() const { return options.clock ? *options.clock : common::system_clock(); }
};

// Absent values are written as null, so the answer has the same five keys for each outcome. The
// computed savings are not part of it.
Json summary(const WebhookResult& result) {
  Json out = Json::object();
  out["handled"] = result.handled;
  out["idempotency_key"] = result.idempotency_key;
  out["credit_usd"] = result.credit ? Json(result.credit->credit_usd) : Json(nullptr);
  out["stripe_txn_id"] = result.stripe_txn_id ? Json(*result.stripe_txn_id) : Json(nullptr);
  out["skipped_reason"] = result.skipped_reason ? Json(*result.skipped_reason) : Json(nullptr);
  return out;
}

// The check and the parse, off the loop (a body may be large). Returns the
// event, or throws HTTPException with the answer.
Json checked_event(const WebhookRoute& route, const std::string& body, const std::string& signature) {
  // The signature is checked on the raw text before the JSON parser sees it, so unsigned input is
  // never parsed.
  try {
    verify_stripe_signature(body, signature, route.options.webhook_secret, 300, route.clock());
  } catch (const SignatureVerificationError& e) {
    log()->warn("Stripe signature verification failed: {}", e.what());
    throw net::HTTPException(400, e.what());
  }
  try {
    return common::parse_json(body);
  } catch (const common::JsonDecodeError&) {
    throw net::HTTPException(400, "invalid JSON payload");
  }
}

net::Task<core::api::Reply> stripe_webhook(core::api::RouteCall& call,
                                                std::shared_ptr<const WebhookRoute> route) {
  auto read = co_await call.request.read_body(core::api::MAX_BODY_BYTES);
  if (read.status == net::BodyRead::Status::too_large) {
    throw net::HTTPException(413, "Request body exceeds " + std::to_string(core::api::MAX_BODY_BYTES) + " bytes");
  }
  if (read.status == net::BodyRead::Status::failed) throw net::HTTPException(400, "Failed to read body: " + read.error);
  const std::string signature = call.request.headers.get("stripe-signature").value_or("");

  Json event;
  // The lambda refers to locals of this coroutine; they stay alive because the coroutine is
  // suspended until the work is done.
  co_await net::offload([&] { event = checked_event(*route, read.body, signature); });
  // An event that is not an object, or has no type, gets null here and so takes the ignored branch
  // below.
  const Json type = event.is_object() ? member_or(event, "type", nullptr) : Json(nullptr);
  // Other event types get a regular answer instead of an error, and no database connection is
  // opened for them.
  if (type != "invoice.upcoming") {
    Json ignored = Json::object();
    ignored["handled"] = false;
    ignored["reason"] = "event type not handled";
    co_return ignored;
  }
  // One connection per event; the event's work, the provider call
  // included, commits before the answer is sent. An error rolls it back.
  WebhookResult result;
  co_await net::offload_database([&] {
    core::Connection conn = route->options.conn_factory();
    const WebhookRouteOptions& o = route->options;
    // The price is looked up anew for each event, from the configured callback when there is one
    // and otherwise from the computed subscription goal.
    const double price = o.subscription_usd ? o.subscription_usd()
                                            : core::pricing::compute_subscription_goal_usd().goal_usd;
    try {
      result = handle_invoice_upcoming(event, InvoiceHandling{.conn = conn,
                                                              .stripe_client = *o.stripe_client,
                                                              .user_id_for_customer = *o.user_id_for_customer,
                                                              .subscription_usd = price,
                                                              .clock = route->clock()});
    } catch (const MalformedEventError& e) {
      // The sender's fault, not ours: a redelivery of the same event fails
      // the same way.
      log()->warn("invoice.upcoming refused: {}", e.what());
      // Only malformed events become a 400 here; other exceptions, such as a StripeError, leave
      // the lambda unchanged.
      throw net::HTTPException(400, e.what());
    }
    conn.commit();
  });
  co_return summary(result);
}

}  // namespace

core::api::AsyncHandler make_fastapi_webhook_route(WebhookRouteOptions options) {
  // The options are shared and immutable. Each request's coroutine takes its own copy of the
  // pointer, so they stay alive while a request is running even if the handler is destroyed.
  auto route = std::make_shared<const WebhookRoute>(WebhookRoute{std::move(options)});
  return [route](core::api::RouteCall& call) { return stripe_webhook(call, route); };
}

core::api::Route stripe_webhook_route(WebhookRouteOptions options) {
  core::api::Route route{.method = "POST", .path = "/webhooks/stripe", .name = "stripe_webhook"};
  route.async = make_fastapi_webhook_route(std::move(options));
  return route;
}

}  // namespace billing
