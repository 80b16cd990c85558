/*
 * Checks the Base64, UUID and Ed25519 functions against known answers and against input they must
 * refuse. One Base64 table compares exact text and round trips in both alphabets, the other only
 * whether decoding yields a value. The UUID test checks the layout character by character and
 * keeps the ids seen to catch a repeat. The Ed25519 test first turns its hex vectors into raw
 * bytes with unhex, since keys, messages and signatures are passed as byte strings.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/hashing.hpp"

using common::Base64Alphabet;

namespace {

// Takes two digits at a time, so "72" becomes the single byte 0x72. The bound is written as i + 1
// < size because size - 1 would wrap around on an empty string; a lone last digit is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace

TEST(Base64, EncodesTheRfcVectorsInBothAlphabets) {
  struct Case {
    std::string bytes, standard, url_unpadded;
  };
  // The last row's 24 bits split into the values 62, 63, 62, 63, the only two on which the
  // alphabets differ: + and / against - and _.
  for (const auto& c : std::vector<Case>{{"", "", ""},
                                         {"f", "Zg==", "Zg"},
                                         {"fo", "Zm8=", "Zm8"},
                                         {"foo", "Zm9v", "Zm9v"},
                                         {"foob", "Zm9vYg==", "Zm9vYg"},
                                         {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                                         {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                                         {"\xfb\xff\xbf", "+/+/", "-_-_"}}) {
    EXPECT_EQ(common::base64_encode(c.bytes), c.standard);
    EXPECT_EQ(common::base64_encode(c.bytes, Base64Alphabet::url_safe, false), c.url_unpadded);
    EXPECT_EQ(common::base64_decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(common::base64_decode(c.url_unpadded, Base64Alphabet::url_safe, true), c.bytes) << c.url_unpadded;
  }
  // Ten groups of three bytes give 40 characters and the two bytes left over give 3, so 43 without
  // the closing "=".
  EXPECT_EQ(common::base64_encode(std::string(32, 'x'), Base64Alphabet::url_safe, false).size(), 43u);
}

TEST(Base64, StrictDecodingRefusesWhatIsNotExactlyBase64) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    bool padding_optional;
    bool ok;
  };
  const auto std_ = Base64Alphabet::standard;
  const auto url = Base64Alphabet::url_safe;
  for (const auto& c : std::vector<Case>{
           {"Zm9vYg==", std_, false, true},
           {"Zm9vYg", std_, false, false},      // padding required
           {"Zm9vYg=", std_, false, false},     // incomplete padding
           {"Zm9vYg===", std_, false, false},   // too much padding
           {"Zm9v=Yg=", std_, false, false},    // "=" inside
           {"Zm9 vYg==", std_, false, false},   // blank
           {"Zm9vY", std_, false, false},       // 5 characters encode no byte string
           {"-_-_", std_, false, false},        // URL-safe characters in the standard alphabet
           {"+/+/", url, true, false},          // and the other way round
           {"Zm9vYg", url, true, true},         // padding optional...
           {"Zm9vYg=", url, true, true},        // ...also partly there
           {"Zm9vYg==", url, true, true},
           {"Zm9vYg===", url, true, false},
           {"Zm9vY", url, true, false}}) {
    EXPECT_EQ(common::base64_decode(c.text, c.alphabet, c.padding_optional).has_value(), c.ok) << c.text;
  }
}

TEST(Uuid4, IsLowercaseVersion4AndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = common::uuid4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      // The dashes cut the 32 hex digits into groups of 8, 4, 4, 4 and 12.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-');
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group, whose top two bits are the variant 10, which leaves 8, 9, a
    // or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Ed25519, VerifiesTheRfc8032VectorsAndNothingElse) {
  struct Vector {
    std::string seed, public_key, message, signature;
  };
  const std::vector<Vector> vectors{
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"}};
  for (const auto& v : vectors) {
    const std::string seed = unhex(v.seed), key = unhex(v.public_key), msg = unhex(v.message),
                      sig = unhex(v.signature);
    EXPECT_EQ(common::ed25519_public_key(seed), key);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte.
    EXPECT_EQ(common::ed25519_sign(seed, msg), sig);
    EXPECT_TRUE(common::ed25519_verify(key, sig, msg));
    EXPECT_FALSE(common::ed25519_verify(key, sig, msg + "x"));
    std::string flipped = sig;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(common::ed25519_verify(key, flipped, msg));
    // A signature has 64 bytes and a key 32: one byte less must give false, not an exception.
    EXPECT_FALSE(common::ed25519_verify(key, sig.substr(0, 63), msg));
    EXPECT_FALSE(common::ed25519_verify(key.substr(0, 31), sig, msg));
  }
  // A genuine signature, but made with the second key over another message.
  EXPECT_FALSE(common::ed25519_verify(unhex(vectors[0].public_key), unhex(vectors[1].signature), ""));
  // Back to the first seed after the second: its own key signs.
  EXPECT_EQ(common::ed25519_sign(unhex(vectors[0].seed), ""), unhex(vectors[0].signature));
  // Signing reports a seed of the wrong length by throwing, where verifying answers false.
  EXPECT_THROW(common::ed25519_sign("short", "m"), std::invalid_argument);
}
