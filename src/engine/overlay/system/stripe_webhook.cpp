/*
 * Assembles the payment webhook route from a client, a customer lookup, a connection factory and a
 * signing secret. The lookup and the factory both open connections through the same helper, so
 * they resolve the database path in the same way, at the time of each use.
 */
#include "engine/overlay/system/stripe_webhook.hpp"

#include <cstdlib>

#include "common/logging.hpp"
#include "core/storage/db.hpp"
#include "engine/overlay/base/overlay_log.hpp"

namespace engine::overlay {

namespace {

std::filesystem::path core_db(const std::function<std::filesystem::path()>& db_path) {
  return db_path ? db_path() : core::storage::get_db_path();
}

// An unset variable and an empty one give the same result. The null check is needed because
// building a std::string from a null pointer is undefined behaviour.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

_DBCustomerMap::_DBCustomerMap(std::function<std::filesystem::path()> db_path) : db_path_(std::move(db_path)) {}

// An empty result covers both an unknown customer and a failed lookup; only the warning in the log
// tells them apart.
std::optional<std::string> _DBCustomerMap::get(const std::string& customer_id) const {
  try {
    core::Connection conn = _make_conn(db_path_);
    const auto row = conn.query_one("SELECT user_id FROM stripe_customers WHERE customer_id = ?", {customer_id});
    if (!row) return std::nullopt;
    // SQLite can hold an integer in this column, so the value's type is checked first: a stored 42
    // is answered as "42".
    const core::Value& user = (*row)[0];
    // An id stored as a number is the same id as text.
    if (user.type() == core::Value::Type::integer) return std::to_string(user.as_int());
    return user.opt_text();
  } catch (const std::exception& e) {
    common::named_logger(OVERLAY_LOGGER)->warn("stripe customer lookup failed for {}: {}", customer_id, e.what());
    return std::nullopt;
  }
}

core::Connection _make_conn(const std::function<std::filesystem::path()>& db_path) {
  return core::storage::open_core_file(core_db(db_path));
}

void _register_stripe_webhook(core::api::CoreApp& app, const StripeWebhookOptions& options) {
  std::shared_ptr<billing::StripeClient> client = options.stripe_client;
  // With an injected client, STRIPE_SECRET_KEY is not read at all.
  if (!client) client = std::make_shared<billing::HttpStripeClient>(env_text("STRIPE_SECRET_KEY"));
  billing::WebhookRouteOptions route;
  // The path callback is captured by value because the factory is kept in the route and may run
  // long after the options object is gone.
  route.conn_factory = [db_path = options.db_path] { return _make_conn(db_path); };
  route.stripe_client = std::move(client);
  route.user_id_for_customer = std::make_shared<const _DBCustomerMap>(options.db_path);
  route.webhook_secret = env_text("STRIPE_WEBHOOK_SECRET");
  route.clock = options.clock;
  app.add_route(billing::stripe_webhook_route(std::move(route)));
}

}  // namespace engine::overlay
