// POST /webhooks/stripe on the real core: signed events from a test, the
// payment provider played by tests/fakes/fake_stripe.py.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "billing/ledger.hpp"
#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "common/timefmt.hpp"
#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/db_dump.hpp"
#include "support/python_fake.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Midnight UTC on May 1 and June 1, 31 days apart (2,678,400 seconds). The end also appears in the
// expected idempotency keys.
constexpr std::int64_t kStart = 1777593600, kEnd = 1780272000;  // May 2026
const std::string kSecret = "whsec_x";

// Real time, not a fixed clock: the core runs as its own process and measures a signature's age on
// the system clock.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds the event text for one customer and period. The returned string is what gets signed and
// posted, so a test that edits it must do so before deliver() signs it.
std::string upcoming(const std::string& customer, std::int64_t end = kEnd) {
  return common::dumps(Json{{"id", "evt_1"},
                            {"type", "invoice.upcoming"},
                            {"data", Json{{"object", Json{{"customer", customer},
                                                          {"period_start", kStart},
                                                          {"period_end", end}}}}}});
}

// What a test's core database starts with.
struct Seed {
  bool customers = true;  // the table, with cus_1 to cus_3 for u1 to u3
  std::vector<std::pair<std::string, std::string>> more_customers;  // (customer id, user id)
  // Savings of u1 and u2 in May 2026; the core's embedding worker works
  // through them after its start.
  bool savings = true;
};

// Prepares the database file that the core process will use. Everything is committed at the end,
// so the process's own connection can see the rows.
void seed(const fs::path& db, const Seed& with) {
  fs::create_directories(db.parent_path());
  auto conn = core::storage::open_core_file(db);
  core::storage::init_db(conn);
  if (with.customers) {
    // init_db does not create this table, so the seed has to. Leaving it out is how the test
    // without a customer table gets its missing table.
    conn.execute("CREATE TABLE stripe_customers (customer_id TEXT PRIMARY KEY, user_id TEXT NOT NULL)");
    for (const char* pair : {"1", "2", "3"}) {
      conn.execute("INSERT INTO stripe_customers VALUES (?, ?)", {std::string("cus_") + pair, std::string("u") + pair});
    }
    for (const auto& [customer, user] : with.more_customers)
      conn.execute("INSERT INTO stripe_customers VALUES (?, ?)", {customer, user});
  }
  // Adds one input saving dated May 10, inside the billed period; the cache and output columns are
  // left out of the insert.
  auto add = [&](const char* user, double saved, const char* basis) {
    conn.execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, user_turn_id, project_id, user_id,"
        " saved_input_cost_usd, measurement_basis, recorded_at) VALUES ('s', 1, 't', 'p', ?, ?, ?,"
        " '2026-05-10 10:00:00')",
        {user, saved, basis});
  };
  if (with.savings) {
    // These amounts drive the expected credits against a price of 11.03. u1 has 7.50 and is short
    // by 3.53; the 50.00 reset row must not count, or there would be no shortfall. u2 is above the
    // price with 25.00, and u3 has no savings, so the whole 11.03 is due.
    add("u1", 7.50, "input_measured");
    add("u1", 50.00, "legacy_unverifiable_reset");
    add("u2", 25.00, "input_measured");
  }
  conn.commit();
}

struct Core {
  // Starts a core whose webhook secret is the one deliver() signs with, and whose provider calls
  // go to the given fake. The fake must therefore outlive this object. The seed is captured by
  // value, so the prepare step has its own copy.
  explicit Core(const testsupport::PythonFake& stripe, Seed with = {})
      : api(testsupport::ApiProcess::Options{
            // No exchange-rate service: the goal at the fallback rate.
            .extra_env = {"STRIPE_WEBHOOK_SECRET=" + kSecret, "STRIPE_SECRET_KEY=sk_test_51abc",
                          "QUILLMERE_STRIPE_BASE_URL=" + stripe.base_url(), "QUILLMERE_BOC_BASE_URL=http://127.0.0.1:9"},
            .prepare = [with](const fs::path& db) { seed(db, with); }}) {}

  // Posts a body with the signature exactly as given. No value means that the header is not sent
  // at all, which differs from sending an empty one.
  common::net::ClientResponse post(const std::string& body, std::optional<std::string> signature) const {
    common::net::ClientRequest request{.method = "POST", .url = api.url("/webhooks/stripe")};
    request.headers.set("Content-Type", "application/json");
    if (signature) request.headers.set("Stripe-Signature", *signature);
    request.body = body;
    return common::net::fetch_blocking(std::move(request));
  }
  // Signs and posts a body with the current time, moved back by age seconds. The string that is
  // signed is also the one sent, so the signature is valid and age alone can make the call stale.
  common::net::ClientResponse deliver(const std::string& body, std::int64_t age = 0) const {
    const std::int64_t t = now_seconds() - age;
    const std::string signature = common::hmac_sha256_hex(kSecret, std::to_string(t) + "." + body);
    return post(body, "t=" + std::to_string(t) + ",v1=" + signature);
  }
  // Reads the credit rows through a separate connection to the core's file. The table is created
  // first if needed, so a core that has credited nothing gives an empty list instead of an error.
  std::vector<billing::AppliedCredit> ledger() const {
    auto conn = core::storage::open_core_file(api.db_path());
    billing::ensure_applied_credits_table(conn);
    return billing::applied_credits(conn);
  }

  testsupport::ApiProcess api;
};

// The requests the fake has received so far. The log keeps growing during a test, so the expected
// sizes below are running totals.
Json calls(const testsupport::PythonFake& stripe) {
  return common::parse_json(stripe.call("GET", "/_log").body)["calls"];
}

// The steps share one core, one fake and one ledger, so their order matters: each expected count
// of calls and rows builds on the steps before it.
TEST(StripeWebhookRoute, CreditsOncePerPeriodThroughTheProvider) {
  testsupport::PythonFake stripe("fake_stripe.py");
  Core core(stripe);

  // One price: the Money tab's goal (CA$15 at the fallback rate) is the
  // price the savings are credited against.
  common::net::ClientRequest page{.method = "GET", .url = core.api.url("/dashboard")};
  const auto dashboard = common::net::fetch_blocking(std::move(page));
  ASSERT_EQ(dashboard.status, 200);
  EXPECT_NE(dashboard.body.find("SUBSCRIPTION_USD=11.03;"), std::string::npos);

  // u1 saved 7.50 of 11.03, so 3.53 is credited. The idempotency key joins the customer id and the
  // period's end in seconds, which is what makes a redelivery recognisable.
  const auto first = core.deliver(upcoming("cus_1"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body,
            R"({"handled":true,"idempotency_key":"tsp_credit_cus_1_1780272000","credit_usd":3.53,)"
            R"("stripe_txn_id":"txn_1","skipped_reason":null})");
  Json logged = calls(stripe);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["method"], "POST");
  EXPECT_EQ(logged[0]["path"], "/v1/customers/cus_1/balance_transactions");
  // The amount is sent in whole cents and negative, because a negative balance transaction is a
  // credit in the customer's favour: 3.53 becomes -353.
  EXPECT_EQ(logged[0]["form"]["amount"], "-353");
  EXPECT_EQ(logged[0]["form"]["currency"], "usd");
  EXPECT_TRUE(logged[0]["form"]["description"].get<std::string>().starts_with(
      "Tessary money-back guarantee credit — cycle "));
  EXPECT_EQ(logged[0]["headers"]["idempotency-key"], "tsp_credit_cus_1_1780272000");
  EXPECT_EQ(logged[0]["headers"]["authorization"], "Bearer sk_test_51abc");
  auto rows = core.ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "applied");
  // The stored time has to carry the UTC offset, so that a reader need not guess its zone.
  EXPECT_TRUE(rows[0].applied_at.ends_with("+00:00")) << rows[0].applied_at;

  // The same period redelivered, its end written as it is or in another
  // spelling of the same number: one credit.
  const std::string plain = upcoming("cus_1");
  const std::string end_field = "\"period_end\":" + std::to_string(kEnd);
  // Guards the loop below, where replace() would throw if the field were not found in the text.
  ASSERT_NE(plain.find(end_field), std::string::npos) << plain;
  // The three spellings are an integer, a decimal and an exponent form of 1780272000. The body is
  // edited as text because building it through the JSON type would not keep the spelling. A key
  // made from the raw number text would differ between them and let a second credit through.
  for (const std::string& spelling : {std::to_string(kEnd), std::to_string(kEnd) + ".0", std::string("1.780272e9")}) {
    std::string body = plain;
    body.replace(body.find(end_field), end_field.size(), "\"period_end\":" + spelling);
    const auto again = core.deliver(body);
    ASSERT_EQ(again.status, 200) << spelling;
    EXPECT_EQ(common::parse_json(again.body)["skipped_reason"], "idempotent: credit already applied for this period")
        << spelling << ": " << again.body;
    EXPECT_EQ(common::parse_json(again.body)["idempotency_key"], "tsp_credit_cus_1_1780272000") << spelling;
    // A repeat answers null for the credit, unlike the 0.0 given when a period is settled without
    // a shortfall.
    EXPECT_EQ(common::parse_json(again.body)["credit_usd"], nullptr);
  }
  EXPECT_EQ(calls(stripe).size(), 1u);
  EXPECT_EQ(core.ledger().size(), 1u);

  // Savings above the price: nothing to credit, one row, no call.
  const auto enough = core.deliver(upcoming("cus_2"));
  ASSERT_EQ(enough.status, 200);
  EXPECT_EQ(enough.body,
            R"({"handled":true,"idempotency_key":"tsp_credit_cus_2_1780272000","credit_usd":0.0,)"
            R"("stripe_txn_id":null,"skipped_reason":null})");
  EXPECT_EQ(calls(stripe).size(), 1u);
  rows = core.ledger();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].status, "skipped_no_shortfall");

  // The provider failing: 500, no row; a redelivery calls again, same key.
  stripe.call("POST", "/_control", R"({"status": 500})");
  // The ledger must stay at two rows after the failure. A row written before the provider's answer
  // would make the redelivery look already credited, and the customer would get nothing.
  EXPECT_EQ(core.deliver(upcoming("cus_3")).status, 500);
  EXPECT_EQ(core.ledger().size(), 2u);
  stripe.call("POST", "/_control", R"({"status": 200})");
  const auto retried = core.deliver(upcoming("cus_3"));
  ASSERT_EQ(retried.status, 200) << retried.body;
  logged = calls(stripe);
  // The credit for cus_1, the failed attempt for cus_3 and its retry. Reusing the key on the retry
  // lets the provider recognise the same credit if the first attempt did take effect.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1]["headers"]["idempotency-key"], logged[2]["headers"]["idempotency-key"]);
  // u3 has no savings, so the full price of 11.03 is credited.
  EXPECT_EQ(logged[2]["form"]["amount"], "-1103");
  EXPECT_EQ(core.ledger().size(), 3u);
  // The secret key is never logged.
  EXPECT_EQ(core.api.log().find("sk_test_51abc"), std::string::npos);
}

TEST(StripeWebhookRoute, ACustomerIdStaysOneSegmentOfTheProviderPath) {
  struct Case {
    std::string customer;
    std::string segment;
  };
  // A slash, a question mark or a hash sign left as it is would end the path segment, and a bare
  // percent sign would read as the start of an escape. Dots need no escape: with the slash
  // encoded, "..%2F" cannot climb a level.
  const std::vector<Case> cases = {
      {"cus/a?b c", "cus%2Fa%3Fb%20c"},
      {"../cus_1#x", "..%2Fcus_1%23x"},
      {"cus_50%", "cus_50%25"},
  };
  Seed with;
  // The ids all belong to u1, yet each gets its own credit, because the key is built from the
  // customer id and not from the user.
  for (const auto& c : cases) with.more_customers.emplace_back(c.customer, "u1");
  testsupport::PythonFake stripe("fake_stripe.py");
  Core core(stripe, with);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.customer);
    const auto answer = core.deliver(upcoming(c.customer));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The fake answers only its own route, so a changed path gets no id.
    EXPECT_EQ(common::parse_json(answer.body)["stripe_txn_id"], "txn_" + std::to_string(i + 1)) << answer.body;
    const Json logged = calls(stripe);
    ASSERT_EQ(logged.size(), i + 1);
    EXPECT_EQ(logged[i]["path"], "/v1/customers/" + c.segment + "/balance_transactions");
    // The escaping belongs to the path alone; the header carries the id as it arrived in the
    // event.
    EXPECT_EQ(logged[i]["headers"]["idempotency-key"], "tsp_credit_" + c.customer + "_1780272000");
  }
  const auto rows = core.ledger();
  ASSERT_EQ(rows.size(), cases.size());
  // The ledger stores the id unescaped too, so that a later lookup with the event's id finds its
  // row.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows[i].customer_id, cases[i].customer);
}

TEST(StripeWebhookRoute, AnEventOfAnotherTypeTouchesNoTable) {
  testsupport::PythonFake stripe("fake_stripe.py");
  // No savings rows: nothing for the core's own workers to do while the
  // test compares.
  Core core(stripe, {.savings = false});
  // Takes a snapshot of the tables over a fresh connection, so the second call reads what the core
  // has committed by then.
  const auto dump = [&] {
    auto conn = core::storage::open_core_file(core.api.db_path());
    return testsupport::dump_tables(conn);
  };
  const testsupport::TableDump before = dump();
  // Shows that the snapshot really covers the seeded tables; otherwise an empty difference below
  // would prove nothing.
  ASSERT_TRUE(before.contains("stripe_customers"));
  // The object names a known customer, so the event type is the one thing that keeps it from being
  // looked up.
  const auto answer = core.deliver(common::dumps(
      Json{{"id", "evt_2"},
           {"type", "customer.created"},
           {"data", Json{{"object", Json{{"id", "cus_1"}, {"object", "customer"}, {"customer", "cus_1"}}}}}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"handled":false,"reason":"event type not handled"})");
  // The ledger table is part of this comparison too, so merely creating it for an unhandled event
  // would count as a change. That is why core.ledger(), which creates it, is not used here.
  EXPECT_EQ(testsupport::changed_tables(before, dump()), std::vector<std::string>{});
  EXPECT_TRUE(calls(stripe).empty());
}

TEST(StripeWebhookRoute, RefusesForgedStaleAndUnreadableCalls) {
  testsupport::PythonFake stripe("fake_stripe.py");
  Core core(stripe);
  struct Case {
    const char* name;
    common::net::ClientResponse answer;
    int status;
    std::vector<std::string> bodies;  // any of these; none: not compared
  };
  const std::string body = upcoming("cus_1");
  // The core counts the age on its own clock, when the call reaches it: a
  // loaded machine may let a second or more pass after the signing.
  const std::int64_t signed_at = now_seconds();
  auto stale = core.deliver(body, 301);
  std::vector<std::string> stale_bodies;
  // Lists the messages possible for the time that passed: if two seconds went by, the ages 301,
  // 302 and 303 are accepted.
  for (std::int64_t age = 301; age <= 301 + (now_seconds() - signed_at); ++age)
    stale_bodies.push_back(R"({"detail":"Stripe webhook timestamp too old: )" + std::to_string(age) +
                           R"x(s ago (tolerance 300s)"})x");
  // The requests are sent while this array is being built, one after another, and the loop below
  // just compares the answers. The signature is checked before the body is read, so a signed text
  // that is not JSON gets a different message from a forged call. Valid JSON without a usable
  // type, even an array, is answered with 200 as not handled.
  const Case cases[] = {
      {"301 s old", std::move(stale), 400, stale_bodies},
      {"no signature header", core.post(body, std::nullopt), 400, {}},
      {"forged", core.post(body, "t=" + std::to_string(now_seconds()) + ",v1=" + std::string(64, 'a')), 400,
       {R"({"detail":"Stripe webhook signature mismatch"})"}},
      {"signed but not JSON", core.deliver("not json"), 400, {R"({"detail":"invalid JSON payload"})"}},
      {"another event type", core.deliver(R"({"type": "customer.created", "data": {"object": {"customer": "cus_1"}}})"),
       200, {R"({"handled":false,"reason":"event type not handled"})"}},
      {"no type", core.deliver(R"({"data": {}})"), 200, {R"({"handled":false,"reason":"event type not handled"})"}},
      {"a JSON array", core.deliver("[1, 2]"), 200, {R"({"handled":false,"reason":"event type not handled"})"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.name << ": " << c.answer.body;
    // An empty list stands for a case whose status alone is checked.
    if (!c.bodies.empty()) {
      EXPECT_THAT(c.bodies, ::testing::Contains(c.answer.body)) << c.name;
    }
  }
  // Checked once after all the cases: none of them may have reached the provider or left a row.
  EXPECT_TRUE(calls(stripe).empty());
  EXPECT_TRUE(core.ledger().empty());
  // The refusal must also be in the core's log with its reason, since the caller's answer is not
  // kept there for an operator to read.
  EXPECT_NE(core.api.log().find("Stripe signature verification failed: Stripe webhook signature mismatch"),
            std::string::npos)
      << core.api.log();
}

// Every field the route reads, given a value of the wrong type: a JSON
// answer (a 400 naming the field where the event cannot be handled), never
// a provider call or a ledger row.
TEST(StripeWebhookRoute, FieldsOfTheWrongTypeAreAnsweredInJson) {
  testsupport::PythonFake stripe("fake_stripe.py");
  Core core(stripe);
  // The valid event that the cases start from. It is copied for each case, so one change never
  // carries over to the next.
  const Json good = common::parse_json(upcoming("cus_1"));
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    int status;
    std::string detail;  // the 400's detail, or the 200's skipped_reason
  };
  // Returns a function that walks to the parent of the last path element and replaces the value
  // there. Path and value are captured by copy because the function runs later, when the arguments
  // of set() are gone.
  auto set = [](std::vector<std::string> path, Json value) {
    return [path, value](Json& event) {
      Json* at = &event;
      for (std::size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
      (*at)[path.back()] = value;
    };
  };
  const std::vector<std::string> end = {"data", "object", "period_end"};
  const std::vector<std::string> start = {"data", "object", "period_start"};
  const std::vector<std::string> customer = {"data", "object", "customer"};
  // A bad period gives a 400 and a bad customer or container a 200 with a skipped reason. Values
  // are quoted in Python's notation: None, True, {'s': 1}, and -1000000000000.0 for -1e12. Numbers
  // can be out of range as well: -1e12 seconds lies over 31,000 years before 1970. A customer that
  // is not text is looked up by its printed form and found unknown, while null counts as missing.
  const std::vector<Case> cases = {
      {"period_end as text", set(end, "1769904000"), 400,
       "period_end is not a number of seconds: '1769904000'"},
      {"period_end null", set(end, nullptr), 400, "period_end is not a number of seconds: None"},
      {"period_end true", set(end, true), 400, "period_end is not a number of seconds: True"},
      {"period_end an object", set(end, Json{{"s", 1}}), 400, "period_end is not a number of seconds: {'s': 1}"},
      {"period_end a list", set(end, Json::array({1})), 400, "period_end is not a number of seconds: [1]"},
      {"period_end past the year 9999", set(end, 1e300), 400, "period_end is out of range: 1e+300"},
      {"period_start as text", set(start, "x"), 400, "period_start is not a number of seconds: 'x'"},
      {"period_start negative past year 1", set(start, -1e12), 400, "period_start is out of range: -1000000000000.0"},
      {"customer null", set(customer, nullptr), 200, "missing customer_id in invoice.upcoming event"},
      {"customer a number", set(customer, 7), 200, "unknown customer_id: 7"},
      {"customer a list", set(customer, Json::array({"cus_1"})), 200, "unknown customer_id: ['cus_1']"},
      {"object a list", set({"data", "object"}, Json::array({1})), 200, "missing customer_id in invoice.upcoming event"},
      {"data text", set({"data"}, "x"), 200, "missing customer_id in invoice.upcoming event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the change function edits the event in place.
    Json event = good;
    c.change(event);
    const auto answer = core.deliver(common::dumps(event));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A missing content type is read as empty text, so it fails this check instead of throwing.
    EXPECT_NE(answer.headers.get("content-type").value_or("").find("application/json"), std::string::npos);
    Json body;
    EXPECT_NO_THROW(body = common::parse_json(answer.body)) << answer.body;
    // Picks the field that fits the expected status. If the answer lacks it, indexing yields null,
    // which differs from the expected text, so the case fails with the body shown.
    EXPECT_EQ(c.status == 400 ? body["detail"] : body["skipped_reason"], c.detail) << answer.body;
  }
  EXPECT_TRUE(calls(stripe).empty());
  EXPECT_TRUE(core.ledger().empty());
  // The type itself, of any other type, is an event not handled.
  for (const Json& type : {Json(1), Json(nullptr), Json::array({"invoice.upcoming"})}) {
    Json event = good;
    event["type"] = type;
    const auto answer = core.deliver(common::dumps(event));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"handled":false,"reason":"event type not handled"})");
  }
}

TEST(StripeWebhookRoute, WithoutTheCustomerTableEveryEventIsUnknown) {
  testsupport::PythonFake stripe("fake_stripe.py");
  // The savings are still seeded, so the missing customer table is the one difference from the
  // default setup.
  Core core(stripe, {.customers = false});
  const auto answer = core.deliver(upcoming("cus_1"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The failed lookup is treated like an unknown customer: the answer is a 200 with an empty key
  // and no credit, not a 500. The cause is therefore visible only in the log, which is checked
  // below.
  EXPECT_EQ(answer.body,
            R"({"handled":false,"idempotency_key":"","credit_usd":null,"stripe_txn_id":null,)"
            R"("skipped_reason":"unknown customer_id: cus_1"})");
  EXPECT_TRUE(calls(stripe).empty());
  const std::string log = core.api.log();
  // Two log lines are expected: the database's own error text from the lookup, and then the
  // decision to skip the event.
  EXPECT_NE(log.find("stripe customer lookup failed for cus_1: no such table: stripe_customers"), std::string::npos)
      << log;
  EXPECT_NE(log.find("invoice.upcoming: no user_id for customer cus_1 — skipping"), std::string::npos) << log;
}

TEST(StripeWebhookRoute, AnEmptySigningSecretRefusesEveryCall) {
  testsupport::PythonFake stripe("fake_stripe.py");
  // The process is built directly because Core always passes kSecret as the signing secret.
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"STRIPE_WEBHOOK_SECRET=", "QUILLMERE_STRIPE_BASE_URL=" + stripe.base_url()},
      .prepare = [](const fs::path& db) { seed(db, {}); }});
  const std::string body = upcoming("cus_1");
  const std::int64_t t = now_seconds();
  common::net::ClientRequest request{.method = "POST", .url = api.url("/webhooks/stripe")};
  // Signed by hand for the same reason: deliver() belongs to Core and signs with kSecret.
  request.headers.set("Stripe-Signature", "t=" + std::to_string(t) + ",v1=" +
                                              common::hmac_sha256_hex("", std::to_string(t) + "." + body));
  request.body = body;
  const auto answer = common::net::fetch_blocking(std::move(request));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"detail":"Stripe webhook signature mismatch"})");
  // The refusal has to come before the event is acted on, although cus_1 is a known customer with
  // a shortfall.
  EXPECT_TRUE(calls(stripe).empty());
}

}  // namespace
