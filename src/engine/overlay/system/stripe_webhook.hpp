// The savings reconciliation's webhook on the core API: POST
// /webhooks/stripe, made at mount with the payment provider's client (its
// secret key from STRIPE_SECRET_KEY), the signing secret from
// STRIPE_WEBHOOK_SECRET (an empty one refuses every call), a lookup of the
// customer's user in `stripe_customers` and a connection factory. Both
// variables are read once, here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "billing/webhook.hpp"
#include "core/api/app.hpp"

namespace engine::overlay {

/// The customer-to-user lookup over the core database: a fresh connection
/// per call runs "SELECT user_id FROM stripe_customers WHERE customer_id =
/// ?"; any error (no table, no file, a lock) logs "stripe customer lookup
/// failed for <id>: <error>" and answers none. Nothing is cached.
class _DBCustomerMap final : public billing::CustomerLookup {
 public:
  /// `db_path` empty: the core's get_db_path, asked anew at every call.
  explicit _DBCustomerMap(std::function<std::filesystem::path()> db_path = {});
  std::optional<std::string> get(const std::string& customer_id) const override;

 private:
  std::function<std::filesystem::path()> db_path_;
};

/// A new connection to the core database file (busy timeout 10 s, nothing
/// else set).
core::Connection _make_conn(const std::function<std::filesystem::path()>& db_path = {});

struct StripeWebhookOptions {
  /// The core database file; empty: get_db_path.
  std::function<std::filesystem::path()> db_path;
  /// Replaces the HTTPS client (tests).
  std::shared_ptr<billing::StripeClient> stripe_client;
  /// The clock of the signature check and the ledger (null: the system's).
  std::shared_ptr<const common::Clock> clock;
};

/// Adds POST /webhooks/stripe to `app` (always: the client is part of the
/// build), crediting against the Money tab's subscription goal.
void _register_stripe_webhook(core::api::CoreApp& app, const StripeWebhookOptions& options = {});

}  // namespace engine::overlay
