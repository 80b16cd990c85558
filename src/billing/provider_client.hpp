// The payment provider's (Stripe) client: the one call the savings
// reconciliation makes, creating a customer balance transaction under an
// idempotency key, so that a repeated call never credits twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace billing {

/// The created transaction; `id` is none when the answer carried none.
struct BalanceTransaction {
  std::optional<std::string> id;
};

/// A failed provider call: a transport failure or a status outside 2xx.
/// The message names the status or the failure, never the secret key.
class StripeError : public std::runtime_error {
 public:
  StripeError(const std::string& message, int status = 0) : std::runtime_error(message), status_(status) {}
  /// The HTTP status, or 0 when no answer came.
  int status() const { return status_; }

 private:
  int status_;
};

/// What the invoice handling needs of the provider. Implementations are
/// called from the request's worker thread and must be thread-safe.
class StripeClient {
 public:
  virtual ~StripeClient() = default;
  /// Customer.create_balance_transaction: `amount` in cents (negative for
  /// a credit). Throws on any failure.
  virtual BalanceTransaction create_balance_transaction(const std::string& customer, std::int64_t amount,
                                                        const std::string& currency, const std::string& description,
                                                        const std::string& idempotency_key) = 0;
};

/// The provider's address: $QUILLMERE_STRIPE_BASE_URL, else
/// "https://api.stripe.com".
std::string stripe_base_url();

/// The client over HTTPS: POST <base>/v1/customers/<customer, percent-encoded>/
/// balance_transactions with the form fields amount, currency and
/// description, the header Idempotency-Key and "Authorization: Bearer
/// <api key>"; the answer's "id". Blocking (one connection per call).
class HttpStripeClient final : public StripeClient {
 public:
  explicit HttpStripeClient(std::string api_key, std::string base_url = stripe_base_url(),
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  BalanceTransaction create_balance_transaction(const std::string& customer, std::int64_t amount,
                                                const std::string& currency, const std::string& description,
                                                const std::string& idempotency_key) override;
  /// Extra PEM certificates to trust besides the system store (tests).
  std::string extra_ca_pem;

 private:
  std::string api_key_;
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace billing
