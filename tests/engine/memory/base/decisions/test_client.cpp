/*
 * Drives the decision client from construction to the returned decision without any network.
 * RecordingTransport takes the place of the remote engine: decide hands it the finished request,
 * it stores that request, and its answer function builds a reply, signed with the fixture key
 * where the client has to accept it. A FixedClock shared by the client and the answer function
 * keeps sent_at and the validity window predictable. The other tests cover what happens around
 * that exchange: refused settings, the local engine of a build without pins, requests stopped
 * before sending, and the local deny for an outage.
 */
#include "engine/memory/base/decisions/client.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "decision_fixtures.hpp"
#include "support/user_home.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/base/decisions/local_transport.hpp"

namespace d = engine::memory::decisions;
using d::Json;
using decision_fixtures::json;
using namespace std::chrono_literals;

namespace {

const std::string kEndpoint = "https://decisions.example.test";

// A peer in process: records each request and answers it with a signed
// decision made by `answer` (or a canned reply).
class RecordingTransport final : public d::DecisionTransport {
 public:
  // Must be set before the first decide: calling an empty std::function throws
  // std::bad_function_call.
  std::function<d::DecisionReply(const d::DecisionExchange&)> answer;
  d::DecisionReply exchange(const d::DecisionExchange& request) const override {
    // Held while answer runs as well, so exchanges happen one at a time. An answer function that
    // called exchange on the same transport would lock this mutex twice.
    std::lock_guard lock(mutex_);
    // Stored before the answer is made, so a request counts as sent even when answer throws.
    seen.push_back(request);
    return answer(request);
  }
  // Mutable because exchange is const and the client holds the transport as a pointer to const.
  // The tests read it without the lock, after decide has returned.
  mutable std::vector<d::DecisionExchange> seen;

 private:
  mutable std::mutex mutex_;
};

// Leaves the endpoint unset, so the pinned one applies. The clock is passed as a plain pointer and
// stays the caller's, who must keep it alive while the client uses it; null is accepted here too.
d::ClientSettings settings_with(std::shared_ptr<const d::DecisionTransport> transport, const common::Clock* clock) {
  d::ClientSettings s;
  s.pinned_endpoint = kEndpoint;
  s.transport = std::move(transport);
  s.clock = clock;
  return s;
}

// Returns the message of the ValueError, or an empty string when construction succeeds. Other
// exceptions are not caught and fail the test. The key is just the word "key" and no transport is
// set, yet some rows expect success, so neither is checked at construction.
std::string construction_error(std::string product, std::string revision, std::optional<std::string> endpoint,
                               double timeout) {
  d::ClientSettings s;
  s.pinned_endpoint = kEndpoint;
  s.endpoint = std::move(endpoint);
  s.timeout_seconds = timeout;
  try {
    d::PrivateEngineClient client(std::move(product), std::move(revision), "key", std::move(s));
    return "";
  } catch (const engine::ValueError& e) {
    return e.what();
  }
}

}  // namespace

TEST(DecisionClient, ConstructionChecksRunInTheirOrder) {
  struct Case {
    std::string product, revision;
    std::optional<std::string> endpoint;
    double timeout;
    std::string message;
  };
  // NaN compares false with everything, so a check written as "refuse if below or above" would let
  // it pass. Its row requires the range message all the same.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows with several bad values fix the order: product, revision, endpoint, timeout. The "basal"
  // row breaks all four and must report the product; with a good product the same values report
  // the revision, and so on. The timeout range leaves out 0 and includes 30.
  for (const auto& c : std::vector<Case>{
           {"scrivan", "scrivan/0.6.32", std::nullopt, 10.0, ""},
           {"wardel", std::string(96, 'r'), kEndpoint + "///", 30.0, ""},
           {"dialex", "\u00e9" + std::string(95, 'r'), std::nullopt, 0.001, ""},  // 96 code points, 97 bytes
           {"basal", "", "https://elsewhere.test", 0.0, "unsupported product"},
           {"Scrivan", "r", std::nullopt, 10.0, "unsupported product"},
           {"scrivan", "", "https://elsewhere.test", 0.0, "invalid client revision"},
           {"scrivan", std::string(97, 'r'), std::nullopt, 10.0, "invalid client revision"},
           {"scrivan", "r", "https://elsewhere.test", 0.0, "private-engine endpoint is pinned"},
           {"scrivan", "r", kEndpoint + "/v1", 10.0, "private-engine endpoint is pinned"},
           {"scrivan", "r", "http://decisions.example.test", 10.0, "private-engine endpoint is pinned"},
           {"scrivan", "r", std::nullopt, 0.0, "timeout_seconds must be between 0 and 30"},
           {"scrivan", "r", std::nullopt, 30.5, "timeout_seconds must be between 0 and 30"},
           {"scrivan", "r", std::nullopt, -1.0, "timeout_seconds must be between 0 and 30"},
           {"scrivan", "r", std::nullopt, nan, "timeout_seconds must be between 0 and 30"},
       })
    EXPECT_EQ(construction_error(c.product, c.revision, c.endpoint, c.timeout), c.message)
        << c.product << " " << c.revision.size() << " " << c.endpoint.value_or("-") << " " << c.timeout;

  // Trailing slashes are dropped on both sides before comparing, so one slash on the pin and three
  // on the endpoint still match, and endpoint() gives the bare form.
  d::ClientSettings s;
  s.pinned_endpoint = kEndpoint + "/";
  s.endpoint = kEndpoint + "///";
  EXPECT_EQ(d::PrivateEngineClient("scrivan", "r", "k", s).endpoint(), kEndpoint);
}

TEST(DecisionClient, ABuildWithoutPinsDecidesOnThisMachine) {
  // Holds only in a build configured with both pins empty.
  const auto pins = d::build_pins();
  EXPECT_EQ(pins.endpoint, "");
  EXPECT_EQ(pins.public_key_b64, "");
  testsupport::UserHome home;
  // The key state belongs to the process, so it is reset once the test home is in place and again
  // further down. This keeps the test from using a key of an earlier test or leaving its own to a
  // later one.
  d::reset_process_install_key();
  const auto local = d::create_private_engine_client("scrivan", d::client_revision("scrivan"));
  EXPECT_EQ(local.endpoint(), d::LOCAL_ENGINE_ENDPOINT);
  // An empty input still leads to a decision and not to an error, and that decision is a deny.
  EXPECT_EQ(local.decide("governance.decide.v1", Json::object()).result["disposition"], "deny");
  // A transport or a key without the other is a remote setup missing its key,
  // never the local engine.
  try {
    // The missing key is reported when the client is created, before any decision is asked for.
    d::create_private_engine_client("scrivan", "scrivan/dev", d::DecisionPins{kEndpoint, ""});
    FAIL() << "a remote client without a key";
  } catch (const d::PrivateEngineUnavailable& e) {
    EXPECT_STREQ(e.what(), "private-engine response key is not provisioned");
  }
  d::reset_process_install_key();
  // With pins, the constructor's checks apply.
  const d::DecisionPins test_pins{kEndpoint, decision_fixtures::test_key().public_b64};
  EXPECT_THROW(d::create_private_engine_client("basal", "basal/dev", test_pins), engine::ValueError);
  EXPECT_EQ(d::create_private_engine_client("scrivan", "scrivan/0.6.32", test_pins).timeout_seconds(), 10.0);
  // One product reports a numbered revision and the other ends in "dev". The number is written out
  // here and must change together with the one client_revision returns.
  EXPECT_EQ(d::client_revision("scrivan"), "scrivan/0.6.32");
  EXPECT_EQ(d::client_revision("dialex"), "dialex/dev");
}

TEST(DecisionClient, SendsOneCanonicalEnvelopePerDecisionAndReturnsTheVerifiedDecision) {
  const auto key = decision_fixtures::test_key();
  // Time moves only through advance, which makes the exact sent_at texts below possible.
  common::FixedClock clock(*common::parse_iso8601("2025-03-01T10:00:00Z"));
  auto transport = std::make_shared<RecordingTransport>();
  const std::string operation = "gate.inferability.v1";
  transport->answer = [&](const d::DecisionExchange& request) {
    // The request_id is new for each decision, so the answer has to read it from the body just
    // sent.
    const Json sent = json(request.body);
    // Issued one second before and expiring 30 seconds after the client's time, so the answer is
    // within its window for both calls.
    const Json answer = decision_fixtures::signed_answer(
        key, sent["request_id"].get<std::string>(), operation, decision_fixtures::valid_results().at(operation),
        request.body, clock.now() - 1s, clock.now() + 30s);
    return d::DecisionReply{.status = 200, .headers = {}, .body = common::dumps(answer)};
  };
  const d::PrivateEngineClient client("scrivan", "scrivan/0.6.32", key.public_b64, settings_with(transport, &clock));

  // Members are out of order on both levels and the accented letter is written as an escape. The
  // expected body below has them sorted, with the letter as plain UTF-8.
  const Json input = json(R"({"z_count":3,"a_flag":true,"nested":{"b":0.5,"a":[1,"\u00e9"]}})");
  const auto first = client.decide(operation, input);
  // A whole second is sent without a fraction, and 250 ms later the time carries six digits:
  // 10:00:00.250000Z.
  clock.advance(250ms);
  const auto second = client.decide(operation, input);

  // Ends the test here if a request is missing, since both entries are indexed below.
  ASSERT_EQ(transport->seen.size(), 2u);
  const auto& request = transport->seen[0];
  EXPECT_EQ(request.url, kEndpoint + "/v1/decisions");
  EXPECT_EQ(request.timeout, 10s);
  EXPECT_EQ(request.read_limit, 262'145u);
  EXPECT_EQ(request.headers, (d::HeaderList{{"Content-Type", "application/json"},
                                            {"User-Agent", "Quillmere-PrivateEngineClient/1.0"},
                                            {"Quillmere-Client-Revision", "scrivan/0.6.32"},
                                            {"Quillmere-Contract", "quillmere/engine/v1"}}));
  const Json sent = json(request.body);
  const std::string request_id = sent["request_id"].get<std::string>();
  EXPECT_EQ(request.body,
            "{\"client_build_id\":\"scrivan/0.6.32\",\"contract_version\":\"quillmere/engine/v1\","
            "\"input\":{\"a_flag\":true,\"nested\":{\"a\":[1,\"\u00e9\"],\"b\":0.5},\"z_count\":3},"
            "\"operation\":\"gate.inferability.v1\",\"product\":\"scrivan\",\"request_id\":\"" +
                request_id + "\",\"sent_at\":\"2025-03-01T10:00:00Z\"}");
  EXPECT_EQ(json(transport->seen[1].body)["sent_at"], "2025-03-01T10:00:00.250000Z");
  EXPECT_NE(json(transport->seen[1].body)["request_id"], sent["request_id"]);

  EXPECT_EQ(first.operation, operation);
  EXPECT_EQ(first.input_digest, d::base64url(common::sha256_raw(request.body)));
  // Compared as text, which also catches a changed member order or number form; as Json values 1
  // and 1.0 would be equal.
  EXPECT_EQ(common::dumps(first.result), common::dumps(decision_fixtures::valid_results().at(operation)));
  // The input is the same both times, but the digest covers the whole body, including request_id
  // and sent_at.
  EXPECT_NE(first.input_digest, second.input_digest);
}

TEST(DecisionClient, NothingIsSentForARequestThatCannotBeMade) {
  auto transport = std::make_shared<RecordingTransport>();
  // Only there so that a request sent by mistake is recorded and reported by the last check
  // instead of ending in an exception from an empty function.
  transport->answer = [](const d::DecisionExchange&) { return d::DecisionReply{}; };
  const d::PrivateEngineClient client("scrivan", "r", "k", settings_with(transport, nullptr));
  struct Case {
    std::string operation;
    Json input;
    std::string kind, message;
  };
  // The table is built outside the try block, so the parser has to accept NaN and it is decide
  // that refuses it. Array positions in the reported path count from zero: items[1] is the second
  // item.
  for (const auto& c : std::vector<Case>{
           {"retrieval.rank.v3", json(R"({"text":"x"})"), "contract", "unsupported private-engine operation"},
           {"", json("{}"), "contract", "unsupported private-engine operation"},
           {"gate.route.v1", json(R"({"items":[{"a":1},{"Quote":"q"}]})"), "contract",
            "raw customer content field rejected at input.items[1].Quote"},
           {"gate.route.v1", json(R"({"similarity":NaN})"), "value", ""},
           {"gate.route.v1", json("[1,2]"), "type", "decision input must be an object"},
       }) {
    // Both stay empty when decide throws nothing, which then differs from the kind the row
    // expects.
    std::string kind, message;
    try {
      client.decide(c.operation, c.input);
    } catch (const d::PrivateEngineContractError& e) {
      kind = "contract", message = e.what();
    } catch (const engine::ValueError&) {
      // The message is left empty on purpose of the table: its row fixes only the kind of error,
      // not the wording.
      kind = "value";
    } catch (const engine::TypeError& e) {
      kind = "type", message = e.what();
    }
    EXPECT_EQ(kind, c.kind) << c.operation;
    EXPECT_EQ(message, c.message) << c.operation;
  }
  EXPECT_TRUE(transport->seen.empty());
}

TEST(DecisionClient, GovernanceOutageDefaultDeniesLocally) {
  auto first = d::conservative_governance_outage_decision();
  const auto second = d::conservative_governance_outage_decision();
  EXPECT_EQ(first.decision_id, "local-conservative-deny");
  EXPECT_EQ(first.operation, "governance.decide.v1");
  EXPECT_EQ(common::dumps(first.result),
            R"({"disposition":"deny","constraints":["block_action","record_denial"],"reason_code":"decision_service_unavailable"})");
  EXPECT_EQ(first.engine_revision, "local-safety-only/1");
  // Equal times leave no period in which this decision could be kept and used again.
  EXPECT_EQ(first.issued_at, first.expires_at);
  // The time is taken at the call, so the test can only require that it parses.
  EXPECT_TRUE(common::parse_iso8601(first.issued_at, false).has_value());
  EXPECT_EQ(first.input_digest, "");
  EXPECT_EQ(first.watermark, "local-safety-only");
  // Each call hands out its own result: a constraint added to the first decision must not show up
  // in the second, which keeps its two.
  first.result["constraints"].push_back("record_action");
  EXPECT_EQ(second.result["constraints"].size(), 2u);
}
