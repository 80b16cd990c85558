/*
 * Checks how a signed answer is bound to its request and turned into a decision. The fixture
 * builds a valid answer with a test key, a fixed clock and a fixed request body; tests change it,
 * sign it again where needed, and compare the message from verify_response. Signing again after a
 * change makes the signature good, so the check under test has to do the refusing. The last tests
 * cover the canonical form under the signature and the time formats that parse_iso accepts.
 */
#include "engine/memory/base/decisions/verification.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "decision_fixtures.hpp"

namespace d = engine::memory::decisions;
using d::Json;
using decision_fixtures::json;
using namespace std::chrono_literals;

namespace {

// All times are built from this instant and the verifier reads it through FixedClock, so limits of
// one microsecond can be tested without depending on the real time.
const common::UtcTime kNow = *common::parse_iso8601("2025-03-01T10:00:00Z");
const std::string kRequestId = "4b1f8a2e-93c1-4d0a-8f6e-2a7c9e5b1d30";
const std::string kOperation = "gate.inferability.v1";
// The input digest covers these exact bytes, so even a trailing space gives another digest. The
// request id and operation inside must stay equal to the two constants above when one of them is
// edited.
const std::string kRequestBody =
    R"({"client_build_id":"scrivan/0.6.32","contract_version":"quillmere/engine/v1","input":{"n":1},"operation":"gate.inferability.v1","product":"scrivan","request_id":"4b1f8a2e-93c1-4d0a-8f6e-2a7c9e5b1d30","sent_at":"2025-03-01T10:00:00Z"})";

struct Scenario {
  std::string name;
  std::function<void(Json& answer)> change;
  // True isolates one check, because the altered answer carries a good signature. False keeps the
  // old signature, either to test the signature itself or to show that an earlier check reports
  // first.
  bool resign;          // sign again after the change (a service that means it)
  std::string message;  // "" when accepted
};

class Verification : public ::testing::Test {
 protected:
  decision_fixtures::TestKey key = decision_fixtures::test_key('k');
  decision_fixtures::TestKey other = decision_fixtures::test_key('o');
  common::FixedClock clock{kNow};

  Json answer(const std::string& operation = kOperation) const {
    // The validity window runs from one second before the clock to sixty seconds after it, so an
    // unchanged answer lies well inside both limits.
    return decision_fixtures::signed_answer(key, kRequestId, operation, decision_fixtures::valid_results().at(operation),
                                            kRequestBody, kNow - 1s, kNow + 60s);
  }

  d::PrivateEngineDecision verify(const Json& payload, std::string_view pinned_key = {}) const {
    // An empty pinned_key stands for the fixture's own key. An empty key can therefore not be
    // tested through this helper; such a case has to call verify_response directly.
    return d::verify_response(payload, d::AnswerBinding{.request_id = kRequestId,
                                                        .operation = kOperation,
                                                        .request_body = kRequestBody,
                                                        .public_key_b64 = pinned_key.empty() ? key.public_b64 : pinned_key,
                                                        .clock = clock});
  }

  std::string verdict(const Json& payload, std::string_view pinned_key = {}) const {
    // Any exception other than the contract error passes through and fails the test, so malformed
    // input has to be refused with a proper message and not by a stray parser error.
    try {
      verify(payload, pinned_key);
      return "";
    } catch (const d::PrivateEngineContractError& e) {
      return e.what();
    }
  }
};

std::string iso(common::UtcTime t) { return common::iso_utc_z(t); }

}  // namespace

TEST_F(Verification, AcceptedAnswerBecomesTheDecisionRecord) {
  const Json payload = answer();
  const auto decision = verify(payload);
  EXPECT_EQ(decision.decision_id, "dec_0001");
  EXPECT_EQ(decision.operation, kOperation);
  // The result is compared as serialized text, so a change in number form would be noticed too.
  // The times below follow from the fixture: 10:00:00 less one second, and plus sixty.
  EXPECT_EQ(common::dumps(decision.result), common::dumps(payload["decision"]["result"]));
  EXPECT_EQ(decision.engine_revision, "engine/7");
  EXPECT_EQ(decision.issued_at, "2025-03-01T09:59:59Z");
  EXPECT_EQ(decision.expires_at, "2025-03-01T10:01:00Z");
  EXPECT_EQ(decision.input_digest, payload["input_digest"].get<std::string>());
  EXPECT_EQ(decision.watermark, payload["watermark"].get<std::string>());
}

// The order matters where two things are wrong. A broken result contract is reported although the
// signature no longer fits, and a bad issued_at is reported before a bad expires_at. Moving a
// check changes which message a caller sees, even if the same answers are refused.
TEST_F(Verification, EachCheckInItsOrderGivesItsFixedMessage) {
  // The time rows pin both ends of the window. An issue time exactly 5 s ahead passes and one
  // microsecond more fails; an expiry equal to the present fails and one microsecond later passes.
  // Old issue times are accepted while the expiry holds. Issue and expiry both at 2 s ahead pass
  // those limits singly but leave an empty window, which has its own message. Offsets are applied
  // first: 12:00:06.5+02:00 is 10:00:06.5 UTC, 6.5 s ahead, and is refused.
  const std::vector<Scenario> scenarios{
      {"eleventh member", [](Json& a) { a["extra"] = 1; }, true, "private-engine response shape drifted"},
      {"no watermark", [](Json& a) { a.erase("watermark"); }, true, "private-engine response shape drifted"},
      {"no signature", [](Json& a) { a.erase("signature"); }, false, "private-engine response shape drifted"},
      {"other contract", [](Json& a) { a["contract_version"] = "quillmere/engine/v2"; }, true, "private-engine contract mismatch"},
      {"earlier request id", [](Json& a) { a["request_id"] = "0b1f8a2e-93c1-4d0a-8f6e-2a7c9e5b1d30"; }, true, "private-engine request binding mismatch"},
      {"decision third member", [](Json& a) { a["decision"]["note"] = 1; }, true, "private-engine decision shape mismatch"},
      {"decision other operation", [](Json& a) { a["decision"]["operation"] = "gate.route.v1"; }, true, "private-engine decision shape mismatch"},
      {"result an array", [](Json& a) { a["decision"]["result"] = Json::array(); }, true, "private-engine decision shape mismatch"},
      {"decision a string", [](Json& a) { a["decision"] = "gate.inferability.v1"; }, true, "private-engine decision shape mismatch"},
      {"contract breach beats a bad signature", [](Json& a) { a["decision"]["result"]["policy_version"] = "x"; }, false, "gate-inferability result shape mismatch"},
      {"raw content in the result", [](Json& a) { a["decision"]["result"]["Secret"] = 1; }, true, "raw customer content field rejected at decision.result.Secret"},
      {"digest of the input alone", [](Json& a) { a["input_digest"] = d::base64url(common::sha256_raw(R"({"n":1})")); }, true, "private-engine input digest mismatch"},
      {"digest with other whitespace", [](Json& a) { a["input_digest"] = d::base64url(common::sha256_raw(kRequestBody + " ")); }, true, "private-engine input digest mismatch"},
      {"padded digest", [](Json& a) { a["input_digest"] = a["input_digest"].get<std::string>() + "="; }, true, "private-engine input digest mismatch"},
      {"watermark of 31", [](Json& a) { a["watermark"] = "wm1_" + std::string(31, 'a'); }, true, "private-engine watermark is invalid"},
      {"watermark of 33", [](Json& a) { a["watermark"] = "wm1_" + std::string(33, 'a'); }, true, "private-engine watermark is invalid"},
      {"watermark with a point", [](Json& a) { a["watermark"] = "wm1_" + std::string(31, 'a') + "."; }, true, "private-engine watermark is invalid"},
      {"watermark other prefix", [](Json& a) { a["watermark"] = "wm2_" + std::string(32, 'a'); }, true, "private-engine watermark is invalid"},
      {"watermark a number", [](Json& a) { a["watermark"] = 7; }, true, "private-engine watermark is invalid"},
      {"watermark of any script", [](Json& a) { a["watermark"] = "wm1_" + std::string("\u00e9\u0663-_") + std::string(28, 'Z'); }, true, ""},
      {"issued_at without offset", [](Json& a) { a["issued_at"] = "2025-03-01T10:00:00"; }, true, "issued_at must include a timezone"},
      {"issued_at a plain date", [](Json& a) { a["issued_at"] = "2025-03-01"; }, true, "issued_at must include a timezone"},
      {"issued_at not a time", [](Json& a) { a["issued_at"] = "yesterday"; }, true, "issued_at is not ISO-8601"},
      {"issued_at leaves the calendar", [](Json& a) { a["issued_at"] = "0001-01-01T00:00:00+01:00"; }, true, "issued_at is not ISO-8601"},
      {"issued_at bad before expires_at", [](Json& a) { a["issued_at"] = "x"; a["expires_at"] = 5; }, true, "issued_at is not ISO-8601"},
      {"expires_at a number", [](Json& a) { a["expires_at"] = 1740823260; }, true, "expires_at is missing"},
      {"expires_at null", [](Json& a) { a["expires_at"] = nullptr; }, true, "expires_at is missing"},
      {"issued 5 s ahead", [](Json& a) { a["issued_at"] = iso(kNow + 5s); }, true, ""},
      {"issued 5 s and 1 us ahead", [](Json& a) { a["issued_at"] = iso(kNow + 5s + 1us); }, true, "private-engine decision is outside its validity window"},
      {"issued long ago", [](Json& a) { a["issued_at"] = "2001-01-01T00:00:00Z"; }, true, ""},
      {"expired now", [](Json& a) { a["expires_at"] = iso(kNow); }, true, "private-engine decision is outside its validity window"},
      {"expires 1 us from now", [](Json& a) { a["expires_at"] = iso(kNow + 1us); }, true, ""},
      {"expiry equals issue", [](Json& a) { a["issued_at"] = iso(kNow + 2s); a["expires_at"] = iso(kNow + 2s); }, true, "private-engine decision has an invalid validity window"},
      {"offset +02:00 inside", [](Json& a) { a["issued_at"] = "2025-03-01T12:00:04+02:00"; }, true, ""},
      {"offset +02:00 ahead", [](Json& a) { a["issued_at"] = "2025-03-01T12:00:06.5+02:00"; }, true, "private-engine decision is outside its validity window"},
      {"offset -05:00 expired", [](Json& a) { a["expires_at"] = "2025-03-01T05:00:00-05:00"; }, true, "private-engine decision is outside its validity window"},
      {"signed by another key", [this](Json& a) { decision_fixtures::sign(a, other); }, false, "private-engine response signature is invalid"},
      {"result altered after signing", [](Json& a) { a["decision"]["result"]["eligible_candidate_ids"].push_back("cand_0002"); }, false, "private-engine response signature is invalid"},
      {"engine revision altered after signing", [](Json& a) { a["engine_revision"] = "engine/8"; }, false, "private-engine response signature is invalid"},
      {"signature of 85 characters", [](Json& a) { a["signature"] = a["signature"].get<std::string>() + "A"; }, false, "private-engine response signature is invalid"},
      {"signature with its padding", [](Json& a) { a["signature"] = a["signature"].get<std::string>() + "=="; }, false, ""},
      {"signature with half its padding", [](Json& a) { a["signature"] = a["signature"].get<std::string>() + "="; }, false, ""},
      {"signature in the standard alphabet", [](Json& a) {
         auto s = a["signature"].get<std::string>();
         // The two alphabets differ in just two characters. A signature that happens to contain
         // neither reads the same in both and would still verify, so in that case a "!" is added
         // to keep the row a refusal for any key.
         for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
         a["signature"] = s.find_first_of("+/") == std::string::npos ? s + "!" : s;
       }, false, "private-engine response signature is invalid"},
      {"signature a number", [](Json& a) { a["signature"] = 1; }, false, "private-engine response signature is invalid"},
      {"signature an object naming a signature", [](Json& a) { a["signature"] = json(R"({"a":1,"signature":"x"})"); }, false, "private-engine response signature is invalid"},
  };
  for (const auto& s : scenarios) {
    Json payload = answer();
    s.change(payload);
    // Signing comes after the change, otherwise it would cover the old content and the row would
    // test the signature instead.
    if (s.resign) decision_fixtures::sign(payload, key);
    EXPECT_EQ(verdict(payload), s.message) << s.name;
  }
  EXPECT_EQ(verdict(json("[1]")), "private-engine response must be an object");
}

TEST_F(Verification, APinnedKeyThatIsNotStrictBase64Of32BytesRefusesEveryAnswer) {
  const Json payload = answer();
  // The same answer must pass with the proper key first. That leaves the pinned key as the one
  // cause of the refusals that follow.
  ASSERT_EQ(verdict(payload), "");
  const std::string good = key.public_b64;
  // In order: the key without its padding, a last group made of padding, a well-formed encoding of
  // 31 bytes, a character from the URL alphabet, and a valid key with three more bytes behind it.
  // The 31-byte case has the same 44 characters as a real key, so checking the text length would
  // not be enough.
  for (const std::string& pinned : {good.substr(0, 43), good.substr(0, 40) + "====", common::base64_encode(std::string(31, 'k')),
                                    std::string(good).replace(0, 1, "-"), good + "AAAA"})
    EXPECT_EQ(verdict(payload, pinned), "private-engine response signature is invalid") << pinned;
}

TEST_F(Verification, SignedBytesAreTheCanonicalFormOfTheValuesAsReceived) {
  // Members in another order, blanks between tokens, escapes the canonical
  // form does not use, exponent forms and a big integer: the signature covers
  // the canonical form, so the answer verifies.
  Json original = decision_fixtures::signed_answer(
      key, kRequestId, kOperation,
      json(R"({"policy_version":"quillmere-gate/\u00e9","eligible_candidate_ids":["cand_0001"]})"), kRequestBody,
      kNow - 1s, kNow + 60s);
  original["decision"]["result"].erase("eligible_candidate_ids");
  original["decision"]["result"]["eligible_candidate_ids"] = Json::array({"cand_0001"});
  // The answer is signed again because its result was rebuilt after the first signature.
  decision_fixtures::sign(original, key);
  // The text is put together by hand, since a serializer would choose its own order and spacing.
  // The signature comes first, eight members follow in mixed order, and the decision closes the
  // object, ten in all.
  std::string wire = "{ \"signature\" : \"" + original["signature"].get<std::string>() + "\" ,";
  for (const char* name : {"watermark", "request_id", "issued_at", "input_digest", "expires_at", "engine_revision",
                           "decision_id", "contract_version"})
    wire += " \"" + std::string(name) + "\" : " + common::dumps(original[name], common::json_style::standard) + " ,\n";
  wire += R"( "decision" : { "result" : { "policy_version" : "quillmere-gate\/\u00e9", "eligible_candidate_ids" : [ "cand_0001" ] }, "operation" : "gate.inferability.v1" } })";
  EXPECT_EQ(verdict(common::parse_json(wire, common::json_parse::strict)), "");

  // Number forms: 1E2 is the double 100.0 and 10 stays an integer; a big
  // integer is signed digit for digit.
  Json numbers = decision_fixtures::signed_answer(
      key, kRequestId, "consolidation.plan.v1", decision_fixtures::valid_results().at("consolidation.plan.v1"),
      kRequestBody, kNow - 1s, kNow + 60s);
  // The silhouette of a skipped cluster is a convenient place for unusual numbers, because the
  // contract does not restrict it. Elsewhere the list could be refused before the signature is
  // reached.
  numbers["decision"]["result"]["skipped"][0]["silhouette"] =
      json("[100.0, 10, 123456789012345678901234567890, 1e-07, -0.0]");
  decision_fixtures::sign(numbers, key);
  std::string text = common::dumps(numbers);
  const std::string canonical_numbers = "[100.0,10,123456789012345678901234567890,1e-07,-0.0]";
  // The text must be found before it is replaced; with npos as position, replace would throw
  // instead of giving a readable failure.
  ASSERT_NE(text.find(canonical_numbers), std::string::npos);
  text.replace(text.find(canonical_numbers), canonical_numbers.size(),
               "[1E2, 10, 123456789012345678901234567890, 0.0000001, -0.0]");
  // The fixture's verify is tied to the gate operation, so this answer is checked with a binding
  // of its own.
  const auto decision = d::verify_response(common::parse_json(text, common::json_parse::strict),
                                           d::AnswerBinding{.request_id = kRequestId,
                                                            .operation = "consolidation.plan.v1",
                                                            .request_body = kRequestBody,
                                                            .public_key_b64 = key.public_b64,
                                                            .clock = clock});
  // The decision holds the parsed values, which print in canonical form again: 1E2 comes back as
  // 100.0 and 0.0000001 as 1e-07, while 10 is still an integer.
  EXPECT_EQ(common::dumps(decision.result["skipped"][0]["silhouette"]), canonical_numbers);
}

TEST(ParseIso, AcceptsTheListedFormsAndConvertsToUtc) {
  struct Case {
    std::string text, utc;
  };
  // The cases cover a blank in place of the T, missing seconds, and fractions of two and six
  // digits. Subtracting the offset can move the date: 23:30 at -01:30 is 01:00 on the next day.
  // Output has six fraction digits when there is a fraction and none for a whole second.
  for (const auto& c : std::vector<Case>{{"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z"},
                                         {"2025-03-01 10:00Z", "2025-03-01T10:00:00Z"},
                                         {"2025-03-01T10:00:00.25+02:00", "2025-03-01T08:00:00.250000Z"},
                                         {"2025-03-01T23:30:00.123456-01:30", "2025-03-02T01:00:00.123456Z"}})
    EXPECT_EQ(common::iso_utc_z(d::parse_iso(Json(c.text), "issued_at")), c.utc) << c.text;
}
