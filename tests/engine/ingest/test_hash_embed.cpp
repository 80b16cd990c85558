// The model-free embedder and judge of the ingest path.
#include <gtest/gtest.h>

#include "common/hashing.hpp"
#include "engine/errors.hpp"
#include "engine/ingest/hash_embed.hpp"

namespace {

using engine::ingest::hash_embed_fn;

TEST(HashEmbed, FeatureHashingOfTheNormalForm) {
  const auto embed = hash_embed_fn(16);
  // Text without tokens, whether empty or only punctuation, gives a zero vector of full length.
  EXPECT_EQ(embed(""), std::vector<double>(16, 0.0));
  EXPECT_EQ(embed("?!, ..."), std::vector<double>(16, 0.0));
  EXPECT_EQ(embed("Hello  World"), embed("  hello world!"));
  EXPECT_NE(embed("well-known"), embed("well known")) << "a hyphen joins, it does not split";

  // Hand-computed positions and signs of one token, tripled by repetition.
  const std::string d = common::sha256_raw("port");
  const auto* b = reinterpret_cast<const unsigned char*>(d.data());
  std::vector<double> expected(16, 0.0);
  // Each token sets three features from four digest bytes apiece: three little-endian bytes pick
  // the position, the low bit of the fourth picks the sign. Positions may collide, hence the
  // addition; three repeats give 3.0, so counts are not scaled.
  for (int i = 0; i < 3; ++i) {
    const unsigned pos = (b[4 * i] | (b[4 * i + 1] << 8) | (b[4 * i + 2] << 16)) % 16;
    expected[pos] += (b[4 * i + 3] & 1) ? 3.0 : -3.0;
  }
  EXPECT_EQ(embed("port PORT port."), expected);

  // Zero means the default size of 768, while a negative size throws.
  EXPECT_EQ(hash_embed_fn(0)("x").size(), 768u);
  EXPECT_EQ(hash_embed_fn()("x").size(), 768u);
  EXPECT_THROW(hash_embed_fn(-1), engine::ValueError);
}

TEST(HashEmbed, TheJudgeAlwaysRefuses) {
  // Even an empty prompt must throw; a normal return would reach FAIL.
  for (const std::string prompt : {"", "judge this"}) {
    try {
      engine::ingest::_fail_judge(prompt);
      FAIL();
    } catch (const engine::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "no judge_fn supplied to the ingest transport");
    }
  }
}

}  // namespace
