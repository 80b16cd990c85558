// The invoice handling with an in-process stand-in for the payment
// provider: who is credited, how much, under which key, and what the ledger
// keeps.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "billing/ledger.hpp"
#include "billing/webhook.hpp"
#include "core/storage/db.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The arguments of one provider call, kept in the order of the interface's parameters, so a test
// can check what was sent.
struct Call {
  std::string customer;
  std::int64_t amount;
  std::string currency;
  std::string description;
  std::string key;
};

// Replaces the payment provider in memory: it records each call, then fails, answers without an id
// or answers with a numbered one, depending on two switches that a test may flip between
// deliveries.
class StandInProvider final : public billing::StripeClient {
 public:
  billing::BalanceTransaction create_balance_transaction(const std::string& customer, std::int64_t amount,
                                                         const std::string& currency, const std::string& description,
                                                         const std::string& key) override {
    std::lock_guard lock(mutex);
    // Recorded before the failure check, so a call that throws still counts. ProviderOutcomes
    // relies on this to compare the key of a failed call with that of its retry.
    calls.push_back({customer, amount, currency, description, key});
    if (fail) throw billing::StripeError("Stripe answered HTTP 500", 500);
    if (omit_id) return {};
    // Numbered by calls so far, failed ones included: the first call gives "txn_1".
    return {"txn_" + std::to_string(calls.size())};
  }
  std::mutex mutex;
  std::vector<Call> calls;
  bool fail = false;
  bool omit_id = false;
};

class MapLookup final : public billing::CustomerLookup {
 public:
  // Tells a missing customer (nullopt) from one that is mapped to an empty user; the handler has
  // to treat both as unknown.
  std::optional<std::string> get(const std::string& customer_id) const override {
    auto it = users.find(customer_id);
    return it == users.end() ? std::nullopt : std::optional(it->second);
  }
  std::map<std::string, std::string> users{{"cus_1", "u1"}, {"cus_blank", ""}};
};

// 2026-05-01T00:00:00Z to 2026-06-01T00:00:00Z.
constexpr std::int64_t kStart = 1777593600, kEnd = 1780272000;

Json event(Json invoice) { return Json{{"type", "invoice.upcoming"}, {"data", Json{{"object", std::move(invoice)}}}}; }
// The defaults describe the May 2026 cycle of the customer that maps to u1.
Json invoice(const char* customer = "cus_1", std::int64_t start = kStart, std::int64_t end = kEnd) {
  return Json{{"customer", customer}, {"period_start", start}, {"period_end", end}};
}

class InvoiceEvents : public ::testing::Test {
 protected:
  // The connection is opened here and not in its declaration, which is why it is optional; init_db
  // then creates the tables that savings() inserts into.
  void SetUp() override {
    conn.emplace(core::storage::open_core_file(dir.path() / "core.db"));
    core::storage::init_db(*conn);
  }

  // Adds one row of measured savings. The default time lies inside the May cycle, and the defaults
  // for basis and user make the row count for u1; a test changes one of them to get a row that
  // must be ignored.
  void savings(double input, const char* basis = "input_measured", const char* user = "u1",
               const char* at = "2026-05-10 10:00:00") {
    conn->execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, user_turn_id, project_id, user_id,"
        " saved_input_cost_usd, measurement_basis, recorded_at) VALUES ('s', 1, 't', 'p', ?, ?, ?, ?)",
        {user, input, basis, at});
    conn->commit();
  }

  // A delivery as the webhook would make it, with every dependency handed in, so the outcome rests
  // on the database, the provider, the lookup, the price and a fixed clock.
  billing::WebhookResult handle(const Json& e, double price = 19.0) {
    return billing::handle_invoice_upcoming(
        e, {.conn = *conn, .stripe_client = provider, .user_id_for_customer = lookup, .subscription_usd = price,
            .clock = clock});
  }

  std::vector<billing::AppliedCredit> rows() { return billing::applied_credits(*conn); }

  // Declared before the connection, so it is destroyed after it and the database file is closed
  // first.
  testsupport::TempDir dir;
  std::optional<core::Connection> conn;
  StandInProvider provider;
  MapLookup lookup;
  // Three days before the end of the cycle plus 123456 microseconds: 2026-05-29T00:00:00.123456,
  // the applied_at value expected in the ledger.
  common::FixedClock clock{common::UtcTime(std::chrono::seconds(kEnd) - std::chrono::days(3)) +
                           std::chrono::microseconds(123456)};
};

TEST_F(InvoiceEvents, CreditsTheShortfallOnceAndRecordsIt) {
  // Of the three rows just this one counts: the next has a basis that is not accepted as measured,
  // and the third belongs to another user. The shortfall is therefore 19.00 - 7.50 = 11.50.
  savings(7.50);
  savings(50.00, "legacy_unverifiable_reset");
  savings(3.00, "input_measured", "u2");
  testsupport::LogCapture log("billing.webhook");
  const auto result = handle(event(invoice()));
  EXPECT_TRUE(result.handled);
  // Built from the customer and the end of the period in Unix seconds. The start is not part of
  // it, which the repeated deliveries below depend on.
  EXPECT_EQ(result.idempotency_key, "tsp_credit_cus_1_1780272000");
  ASSERT_TRUE(result.credit);
  EXPECT_EQ(result.credit->credit_usd, 11.5);
  ASSERT_TRUE(result.savings);
  EXPECT_EQ(result.savings->total_usd(), 7.5);
  EXPECT_EQ(result.stripe_txn_id, "txn_1");
  EXPECT_FALSE(result.skipped_reason);

  ASSERT_EQ(provider.calls.size(), 1u);
  const Call& call = provider.calls[0];
  EXPECT_EQ(call.customer, "cus_1");
  // In cents, and negative because a negative balance transaction at Stripe is a credit to the
  // customer: 11.50 becomes -1150.
  EXPECT_EQ(call.amount, -1150);
  EXPECT_EQ(call.currency, "usd");
  EXPECT_EQ(call.key, "tsp_credit_cus_1_1780272000");
  EXPECT_EQ(call.description,
            "Tessary money-back guarantee credit — cycle 2026-05-01 to 2026-06-01. Measured savings $7.50, "
            "subscription $19.00.");
  EXPECT_EQ(log.count("info Applied credit $11.50 for customer cus_1 (txn=txn_1)"), 1) << log.text();

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "applied");
  EXPECT_EQ(stored[0].customer_id, "cus_1");
  EXPECT_EQ(stored[0].user_id, "u1");
  EXPECT_EQ(stored[0].period_start, "2026-05-01T00:00:00+00:00");
  EXPECT_EQ(stored[0].period_end, "2026-06-01T00:00:00+00:00");
  EXPECT_EQ(stored[0].savings_usd, 7.5);
  EXPECT_EQ(stored[0].subscription_usd, 19.0);
  EXPECT_EQ(stored[0].credit_usd, 11.5);
  EXPECT_EQ(stored[0].stripe_txn_id, "txn_1");
  EXPECT_EQ(stored[0].applied_at, "2026-05-29T00:00:00.123456+00:00");

  // A second delivery, and one with another period start but the same end.
  for (const Json& again : {event(invoice()), event(invoice("cus_1", kStart - 86400, kEnd))}) {
    const auto repeat = handle(again);
    EXPECT_TRUE(repeat.handled);
    EXPECT_EQ(repeat.idempotency_key, "tsp_credit_cus_1_1780272000");
    EXPECT_EQ(repeat.skipped_reason, "idempotent: credit already applied for this period");
    // The ledger is consulted before anything is computed, so a repeat carries no credit, no
    // savings and no transaction.
    EXPECT_FALSE(repeat.credit);
    EXPECT_FALSE(repeat.savings);
    EXPECT_FALSE(repeat.stripe_txn_id);
  }
  EXPECT_EQ(provider.calls.size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(log.count("info invoice.upcoming: credit already applied for tsp_credit_cus_1_1780272000 — skipping"), 2);
}

TEST_F(InvoiceEvents, NoShortfallIsRecordedWithoutACall) {
  savings(25.00);
  // Savings of 25 exceed the price of 19. The credit is cut off at zero instead of going negative,
  // and the provider is not called.
  const auto result = handle(event(invoice()));
  EXPECT_TRUE(result.handled);
  ASSERT_TRUE(result.credit);
  EXPECT_EQ(result.credit->credit_usd, 0.0);
  EXPECT_FALSE(result.stripe_txn_id);
  EXPECT_FALSE(result.skipped_reason);
  EXPECT_TRUE(provider.calls.empty());
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  // A row is written although no money moves; it is what closes the period for later deliveries.
  EXPECT_EQ(stored[0].status, "skipped_no_shortfall");
  EXPECT_EQ(stored[0].credit_usd, 0.0);
  EXPECT_FALSE(stored[0].stripe_txn_id);
  // Whatever the stored status, the period is closed.
  EXPECT_EQ(handle(event(invoice())).skipped_reason, "idempotent: credit already applied for this period");
  EXPECT_TRUE(provider.calls.empty());
}

TEST_F(InvoiceEvents, UnattributableEventsRecordNothing) {
  // The warning count separates two situations: an event without a usable customer is skipped
  // quietly, while a customer id that leads to no user is logged.
  struct Case {
    const char* name;
    Json event;
    const char* reason;
    int warnings;
  };
  const Case cases[] = {
      {"no data", Json{{"type", "invoice.upcoming"}}, "missing customer_id in invoice.upcoming event", 0},
      {"no object", Json{{"type", "invoice.upcoming"}, {"data", Json::object()}},
       "missing customer_id in invoice.upcoming event", 0},
      {"data not an object", Json{{"type", "invoice.upcoming"}, {"data", "x"}},
       "missing customer_id in invoice.upcoming event", 0},
      {"null customer", event(Json{{"customer", nullptr}}), "missing customer_id in invoice.upcoming event", 0},
      {"empty customer", event(invoice("")), "missing customer_id in invoice.upcoming event", 0},
      {"unknown customer", event(invoice("cus_9")), "unknown customer_id: cus_9", 1},
      {"customer mapped to an empty user", event(invoice("cus_blank")), "unknown customer_id: cus_blank", 1},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the count starts at zero.
    testsupport::LogCapture log("billing.webhook");
    const auto result = handle(c.event);
    EXPECT_FALSE(result.handled) << c.name;
    // Skipped before a key is built, so the key stays empty.
    EXPECT_EQ(result.idempotency_key, "") << c.name;
    EXPECT_EQ(result.skipped_reason, c.reason) << c.name;
    EXPECT_FALSE(result.credit) << c.name;
    EXPECT_EQ(log.count("warning invoice.upcoming: no user_id for customer "), c.warnings) << c.name << log.text();
  }
  EXPECT_TRUE(rows().empty());  // the table exists and stays empty
  EXPECT_TRUE(provider.calls.empty());
}

// Absent period fields count as 0, so the key ends in _0 and both dates are 1970-01-01. No savings
// fall into that empty cycle, and the full price is credited: -1900 cents.
TEST_F(InvoiceEvents, AnEventWithoutPeriodsUsesTheEpoch) {
  const auto result = handle(event(Json{{"customer", "cus_1"}}));
  EXPECT_EQ(result.idempotency_key, "tsp_credit_cus_1_0");
  ASSERT_EQ(provider.calls.size(), 1u);
  EXPECT_EQ(provider.calls[0].amount, -1900);
  EXPECT_NE(provider.calls[0].description.find("cycle 1970-01-01 to 1970-01-01."), std::string::npos);
  EXPECT_EQ(rows().at(0).period_start, "1970-01-01T00:00:00+00:00");
}

TEST_F(InvoiceEvents, ProviderOutcomes) {
  savings(12.50);
  provider.omit_id = true;
  // 19.00 - 12.50 leaves 6.50, sent as -650. The answer has no id, yet the row still says
  // "applied" and the period is closed.
  const auto without_id = handle(event(invoice("cus_1", kStart, kEnd)), 19.0);
  EXPECT_FALSE(without_id.stripe_txn_id);
  EXPECT_EQ(provider.calls.at(0).amount, -650);
  EXPECT_NE(provider.calls.at(0).description.find("Measured savings $12.50, subscription $19.00."),
            std::string::npos);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].status, "applied");
  EXPECT_FALSE(rows()[0].stripe_txn_id);

  // A failing provider leaves the period open; the next delivery calls
  // again under the same key.
  provider.fail = true;
  // The following cycle, 30 days from 1 June. Its new end gives a new key, so the row already
  // stored does not block it.
  const Json next = event(invoice("cus_1", kEnd, kEnd + 30 * 86400));
  EXPECT_THROW(handle(next), billing::StripeError);
  // The ledger row is written after the provider has answered, so an exception leaves no trace and
  // the period can be tried again.
  EXPECT_EQ(rows().size(), 1u);
  provider.fail = false;
  EXPECT_EQ(handle(next).stripe_txn_id, std::nullopt);  // still omitting ids
  // One call without an id, one that threw and one retry. The last two share a key, so a provider
  // that had already booked the first of them could recognise the second as the same request.
  ASSERT_EQ(provider.calls.size(), 3u);
  EXPECT_EQ(provider.calls[1].key, provider.calls[2].key);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(InvoiceEvents, MalformedPeriodsAndNegativeSavingsRecordNothing) {
  // A field that is present but unusable is an error, unlike an absent one, which counts as 0:
  // here a string, then null, then a number far beyond 64-bit seconds.
  EXPECT_ANY_THROW(handle(event(Json{{"customer", "cus_1"}, {"period_start", "x"}, {"period_end", kEnd}})));
  EXPECT_ANY_THROW(handle(event(Json{{"customer", "cus_1"}, {"period_start", kStart}, {"period_end", nullptr}})));
  EXPECT_ANY_THROW(handle(event(Json{{"customer", "cus_1"}, {"period_start", kStart}, {"period_end", 1e300}})));
  // Added after the malformed periods, so those cases fail because of their dates and not because
  // of this row. The negative total is refused before the provider is called.
  savings(-5.0);
  EXPECT_THROW(handle(event(invoice())), std::invalid_argument);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(provider.calls.empty());
}

TEST(AppliedCreditLedger, KeepsTheFirstRowOfAKey) {
  testsupport::TempDir dir;
  auto conn = core::storage::open_core_file(dir.path() / "core.db");
  billing::ensure_applied_credits_table(conn);
  // The second call must be harmless, because the table may already exist.
  billing::ensure_applied_credits_table(conn);
  const auto start = billing::DateTime::utc(common::UtcTime(std::chrono::seconds(0)));
  const billing::CycleSavings savings("u1", start, start, 1.0, 0.0, 0.0);
  const billing::Credit first = billing::compute_credit(1.0, 19.0), second = billing::compute_credit(2.0, 19.0);
  billing::_record_credit(conn, {.idempotency_key = "k", .customer_id = "c", .user_id = "u1", .period_start = start,
                                 .period_end = start, .savings = savings, .credit = first, .stripe_txn_id = "t1"});
  // Same key with a different credit and transaction. It is dropped without an error, so the first
  // row stays: 19 - 1 = 18 and "t1", not 17 and "t2".
  billing::_record_credit(conn, {.idempotency_key = "k", .customer_id = "c", .user_id = "u1", .period_start = start,
                                 .period_end = start, .savings = savings, .credit = second, .stripe_txn_id = "t2"});
  const auto stored = billing::applied_credits(conn);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].credit_usd, 18.0);
  EXPECT_EQ(stored[0].stripe_txn_id, "t1");
  EXPECT_TRUE(billing::_already_applied(conn, "k"));
  EXPECT_FALSE(billing::_already_applied(conn, "k2"));
  // Recording commits by itself; a transaction left open here could lose the row when the
  // connection closes.
  EXPECT_FALSE(conn.in_transaction());  // committed
}

}  // namespace
