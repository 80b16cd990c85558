// The embedding blob's edge cases and cosine similarity.
#include "engine/errors.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/store/turboquant.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

using namespace engine::memory::store;
using engine::OverflowError;
using engine::ValueError;

namespace {

using Vec = std::vector<double>;

// Builds a string from byte values; zero bytes are kept, where a plain C string literal would end
// at the first one.
std::string bytes(std::initializer_list<unsigned> b) {
  std::string out;
  for (unsigned v : b) out += static_cast<char>(v);
  return out;
}

TEST(EmbeddingBlobEdges, ExactBytesAndWidening) {
  // As a float32, 1.0 is 3F800000 and -2.5 is C0200000, each stored with its lowest byte first.
  EXPECT_EQ(pack_embedding(Vec{1.0, -2.5}), bytes({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  // The value is rounded to float32 when packed, so widening it again gives the nearest float and
  // not 0.1.
  EXPECT_EQ(unpack_embedding(pack_embedding(Vec{0.1})), Vec{0.10000000149011612});
  EXPECT_EQ(pack_embedding(Vec{}), "");
  // Four bytes a value: 3072 / 4 = 768.
  EXPECT_EQ(unpack_embedding(std::string(3072, '\0')).size(), 768U);
}

TEST(EmbeddingBlobEdges, LengthsThatAreNotWholeValuesFail) {
  // 3073 is one byte more than 768 whole values.
  for (std::size_t n : {1U, 2U, 3073U}) EXPECT_THROW(unpack_embedding(std::string(n, '\x01')), ValueError) << n;
  // The magic on its own is too short for a quantised blob, and its three bytes are no whole
  // float32 either.
  EXPECT_THROW(unpack_embedding("TQ1"), ValueError);
}

// Only finite values that would round past the largest float are refused. Infinities and NaN have
// a float32 form and come back as they were.
TEST(EmbeddingBlobEdges, OutOfRangeFiniteValuesOverflowInfinitiesStay) {
  EXPECT_THROW(pack_embedding(Vec{1e39}), OverflowError);
  EXPECT_THROW(pack_embedding(Vec{0.5, -1e39}), OverflowError);
  EXPECT_THROW(pack_embedding(Vec{3.4028235677973366e38}), OverflowError);  // half an ulp above FLT_MAX
  EXPECT_THROW(pack_embedding(Vec{std::numeric_limits<double>::max()}), OverflowError);
  // Just under the half-way point the value rounds down to the largest float.
  EXPECT_EQ(unpack_embedding(pack_embedding(Vec{3.4028235677973362e38})), Vec{static_cast<double>(FLT_MAX)});
  const Vec special = unpack_embedding(
      pack_embedding(Vec{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_EQ(special[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(special[1], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(special[2]));
}

TEST(EmbeddingBlobEdges, BothFormsInOneColumnDecodeRowByRow) {
  const Vec v{0.3, -0.2, 0.9};
  const std::string quantised = pack_embedding(v, true);
  ASSERT_EQ(quantised.substr(0, 3), "TQ1");
  // The reader tells the two forms apart by the blob itself, so a column may hold both without a
  // flag beside it.
  EXPECT_EQ(unpack_embedding(quantised), engine::memory::store::dequantize_blob(quantised));
  EXPECT_EQ(unpack_embedding(quantised).size(), v.size());
  EXPECT_EQ(unpack_embedding(pack_embedding(v)).size(), v.size());
}

// The first value stored as 54 51 31 3F (about 0.6926472) makes a float32
// blob begin with the magic. It is not a quantised blob, and reading it as
// one would lose a stored embedding, so it reads as the floats it holds.
TEST(EmbeddingBlobEdges, Float32BlobThatBeginsWithTheMagicKeepsItsValues) {
  const std::string blob = bytes({0x54, 0x51, 0x31, 0x3F, 0x00, 0x00, 0x80, 0x3F});
  EXPECT_EQ(unpack_embedding(blob), (Vec{0.6926472187042236, 1.0}));
}

TEST(Cosine, EdgeCasesGiveZero) {
  Vec a(768, 0.5), b(767, 0.5);
  // A length mismatch scores 0 and does not throw, even where the shared values are equal.
  EXPECT_EQ(cosine(a, b), 0.0);
  EXPECT_EQ(cosine(Vec{}, Vec{}), 0.0);
  EXPECT_EQ(cosine(Vec{0.0, 0.0}, Vec{1.0, 2.0}), 0.0);
  EXPECT_EQ(cosine(Vec{1e-200, 1e-200}, Vec{1e-200, 1e-200}), 0.0);  // squares underflow to zero
}

TEST(Cosine, SelfSimilarityIsNotClamped) {
  // Rounding puts this vector's similarity to itself one step above 1.0, and the next one a step
  // below. Code that uses the result must not take 1.0 as a hard upper limit.
  EXPECT_EQ(cosine(Vec{-1.712, -2.484, -0.491, -1.556, 0.306, -2.645}, Vec{-1.712, -2.484, -0.491, -1.556, 0.306, -2.645}),
            std::nextafter(1.0, 2.0));
  EXPECT_EQ(cosine(Vec{0.286, -2.623}, Vec{0.286, -2.623}), std::nextafter(1.0, 0.0));
}

TEST(Cosine, BitIdenticalToTheReferenceOrderOfOperations) {
  Vec a, b;
  for (int i = 0; i < 768; ++i) {
    a.push_back(std::sin(i * 0.37) * 0.1);
    b.push_back(std::cos(i * 0.11) * 0.05 + 0.001 * i);
  }
  // Computed independently, in the same order, by a scripting interpreter.
  EXPECT_EQ(cosine(a, b), -0x1.1574849185e70p-9);
}

TEST(CosineBlob, StoredVectorFirstAndUndecodableBlobsRaise) {
  Vec v;
  for (int i = 0; i < 768; ++i) v.push_back(std::sin(i * 0.5));
  Vec w;
  for (int i = 0; i < 768; ++i) w.push_back(std::cos(i * 0.3));
  const std::string blob = pack_embedding(v);
  // Exact equality holds because cosine_blob must behave as decoding followed by cosine, with the
  // stored vector as the first argument.
  EXPECT_EQ(cosine_blob(blob, w), cosine(unpack_embedding(blob), w));
  const std::string quantised = pack_embedding(v, true);
  EXPECT_EQ(cosine_blob(quantised, w), cosine(unpack_embedding(quantised), w));
  EXPECT_EQ(cosine_blob(blob, Vec(767, 1.0)), 0.0);
  EXPECT_THROW(cosine_blob(std::string(3073, '\0'), w), ValueError);
  // The blob is decoded before the lengths are compared: the query of five values would otherwise
  // give 0 and hide the broken blob.
  EXPECT_THROW(cosine_blob(std::string(3073, '\0'), Vec(5, 1.0)), ValueError);
  EXPECT_THROW(cosine_blob("TQ1", w), ValueError);
}

}  // namespace
