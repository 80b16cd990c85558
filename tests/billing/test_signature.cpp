// The payment provider's "v1" webhook signature: age first, then the
// HMAC-SHA256 of "<t>.<payload>", compared in constant time.
#include <gtest/gtest.h>

#include <chrono>

#include "billing/webhook.hpp"
#include "common/hashing.hpp"

namespace {

// A fixed present for signing and for the clocks, so that ages and messages come out the same on
// each run.
constexpr std::int64_t kNow = 1'780'000'000;
const std::string kSecret = "whsec_x";
const std::string kPayload = R"({"type":"invoice.upcoming"})";

// Computes the expected digest independently of the verifier: decimal timestamp, a dot, then the
// payload bytes. The defaults let a case alter just one of the three inputs, such as another
// payload or another secret.
std::string sign(std::int64_t t, const std::string& payload = kPayload, const std::string& secret = kSecret) {
  return common::hmac_sha256_hex(secret, std::to_string(t) + "." + payload);
}

// The well-formed header for the default payload and secret; cases that need a different layout
// assemble theirs by hand.
std::string header(std::int64_t t) { return "t=" + std::to_string(t) + ",v1=" + sign(t); }

TEST(StripeSignature, AcceptsOrRefusesWithItsMessage) {
  struct Case {
    const char* name;
    std::string header;
    std::string secret;
    const char* error;  // null: accepted
  };
  // The tolerance is inclusive and works in both directions: 300 s old or ahead passes, while 301
  // s old and 400 s ahead fail, the latter reported as a negative age. Cases both stale and
  // wrongly signed pin the order of the checks. With several v1 items the last one counts, and a
  // blank after the comma keeps v1 from being recognised.
  const Case cases[] = {
      {"fresh and signed", header(kNow), kSecret, nullptr},
      {"300 s old", header(kNow - 300), kSecret, nullptr},
      {"300 s ahead", header(kNow + 300), kSecret, nullptr},
      {"301 s old", header(kNow - 301), kSecret, "Stripe webhook timestamp too old: 301s ago (tolerance 300s)"},
      {"400 s in the future", header(kNow + 400), kSecret,
       "Stripe webhook timestamp too old: -400s ago (tolerance 300s)"},
      {"stale with a wrong signature reports its age", "t=" + std::to_string(kNow - 1000) + ",v1=00", kSecret,
       "Stripe webhook timestamp too old: 1000s ago (tolerance 300s)"},
      {"wrong signature", "t=" + std::to_string(kNow) + ",v1=" + sign(kNow, "other"), kSecret,
       "Stripe webhook signature mismatch"},
      {"signed under another secret", "t=" + std::to_string(kNow) + ",v1=" + sign(kNow, kPayload, "whsec_y"), kSecret,
       "Stripe webhook signature mismatch"},
      {"no v1", "t=" + std::to_string(kNow), kSecret, "Stripe webhook signature mismatch"},
      {"items separated by comma and blank", "t=" + std::to_string(kNow) + ", v1=" + sign(kNow), kSecret,
       "Stripe webhook signature mismatch"},
      {"two v1, the last one matches", "t=" + std::to_string(kNow) + ",v1=00,v1=" + sign(kNow), kSecret, nullptr},
      {"two v1, only the first matches", "t=" + std::to_string(kNow) + ",v1=" + sign(kNow) + ",v1=00", kSecret,
       "Stripe webhook signature mismatch"},
      {"other schemes ignored", "t=" + std::to_string(kNow) + ",v0=abc,v1=" + sign(kNow), kSecret, nullptr},
      {"upper-case hex is not the signature", "t=" + std::to_string(kNow) + ",v1=" + [] {
         std::string s = sign(kNow);
         // The cast to unsigned char is needed because std::toupper is undefined for negative char
         // values.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(), kSecret, "Stripe webhook signature mismatch"},
      {"empty secret refuses a matching header", "t=" + std::to_string(kNow) + ",v1=" + sign(kNow, kPayload, ""), "",
       "Stripe webhook signature mismatch"},
      {"no t reads as 0: stale", "v1=" + sign(0), kSecret,
       "Stripe webhook timestamp too old: 1780000000s ago (tolerance 300s)"},
  };
  // The clock stands 900 ms past kNow, so the ages must be taken in whole seconds. With the
  // fraction kept, the header that is 300 s old would be 300.9 s old and fall outside the
  // tolerance.
  const common::FixedClock clock(common::UtcTime(std::chrono::seconds(kNow)) + std::chrono::milliseconds(900));
  for (const auto& c : cases) {
    // Just the verifier's own error type is caught; any other exception escapes and fails the
    // test.
    try {
      billing::verify_stripe_signature(kPayload, c.header, c.secret, 300, clock);
      EXPECT_EQ(c.error, nullptr) << c.name << ": accepted";
    } catch (const billing::SignatureVerificationError& e) {
      // This has to be an ASSERT: an accepted case has a null message, which must not go on to the
      // string comparison.
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(StripeSignature, MalformedHeadersFailTheCheck) {
  const common::FixedClock clock{common::UtcTime(std::chrono::seconds(kNow))};
  // The second header carries a fresh, correct signature, so the trailing item without an equals
  // sign is what fails it. The others have no readable t: empty, letters, a fraction, and twenty
  // digits that exceed 64 bits. They must all end in the verification error, not in a parsing
  // exception.
  for (std::string bad : {std::string(""), "t=" + std::to_string(kNow) + ",v1=" + sign(kNow) + ",junk",
                          std::string("t=abc,v1=00"), std::string("t=1.5,v1=00"),
                          std::string("t=99999999999999999999,v1=00")}) {
    EXPECT_THROW(billing::verify_stripe_signature(kPayload, bad, kSecret, 300, clock),
                 billing::SignatureVerificationError)
        << bad;
  }
}

TEST(StripeSignature, SignsThePayloadBytesAsReceived) {
  const common::FixedClock clock{common::UtcTime(std::chrono::seconds(kNow))};
  const std::string raw = "{\"a\": \"\xe2\x80\x94\"}\r\n";  // blanks, non-ASCII, a line end
  const std::string signed_header = "t=" + std::to_string(kNow) + ",v1=" + sign(kNow, raw);
  EXPECT_NO_THROW(billing::verify_stripe_signature(raw, signed_header, kSecret, 300, clock));
  // Dropping the final CR and LF changes the signed bytes, so trimming or re-serialising a body
  // before verification breaks the signature.
  EXPECT_THROW(billing::verify_stripe_signature(raw.substr(0, raw.size() - 2), signed_header, kSecret, 300, clock),
               billing::SignatureVerificationError);
  // The timestamp is signed as parsed: "+0..." in the header signs the plain digits.
  const std::string padded = "t=+" + std::to_string(kNow) + ",v1=" + sign(kNow, raw);
  EXPECT_NO_THROW(billing::verify_stripe_signature(raw, padded, kSecret, 300, clock));
}

}  // namespace
