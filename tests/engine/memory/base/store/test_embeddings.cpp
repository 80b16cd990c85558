#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "engine/errors.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/store/turboquant.hpp"

using namespace engine::memory::store;
using engine::ValueError;
using core::Blob;
using core::Value;

TEST(EmbeddingBlob, Float32FormRoundTrips) {
  const std::vector<double> v{0.5, -2.0, 0.1, 0.0};
  const std::string blob = pack_embedding(v);
  ASSERT_EQ(blob.size(), 16u);
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x00\x3f", 4));  // 0.5 little-endian
  EXPECT_EQ(unpack_embedding(blob), (std::vector<double>{0.5, -2.0, 0.10000000149011612, 0.0}));
  EXPECT_TRUE(unpack_embedding(std::string()).empty());
}

TEST(EmbeddingBlob, QuantisedFormRoundTrips) {
  const std::vector<double> v{1.0, 2.0, 3.0};
  const std::string blob = pack_embedding(v, true);
  EXPECT_EQ(blob, engine::memory::store::quantize_blob(v, 4, 0));
  EXPECT_EQ(unpack_embedding(blob), (std::vector<double>{1.0, 1.7999999999999998, 3.0}));
  EXPECT_EQ(pack_embedding(v, true, 8).size(), 17u + 4u);
}

// A float32 vector whose first value has the low bytes 54 51 31 begins with
// the magic; it must still read as the floats it holds.
TEST(EmbeddingBlob, Float32BlobBeginningWithTheMagicReadsAsFloat32) {
  float first;
  const unsigned char bytes[4] = {0x54, 0x51, 0x31, 0x3c};
  std::memcpy(&first, bytes, 4);
  for (std::size_t n : {1u, 5u, 768u}) {
    std::vector<double> v(n, 0.25);
    v[0] = first;
    const std::string blob = pack_embedding(v);
    ASSERT_TRUE(engine::memory::store::is_quantized(blob));
    EXPECT_EQ(unpack_embedding(blob), v) << n;
  }
}

TEST(EmbeddingBlob, RefusedValuesAndBlobs) {
  EXPECT_THROW(pack_embedding(std::vector<double>{1e39}), engine::OverflowError);
  EXPECT_THROW(pack_embedding(std::vector<double>{std::numeric_limits<double>::quiet_NaN()}, true), ValueError);
  EXPECT_THROW(unpack_embedding(std::string(7, 'x')), ValueError);
  // A quantised blob cut short is not well formed: it is then taken as
  // float32 and refused by its length, never half-decoded.
  EXPECT_THROW(unpack_embedding(pack_embedding(std::vector<double>{1.0, 2.0, 3.0}, true).substr(0, 18)), ValueError);
  EXPECT_THROW(unpack_stored_embedding(Value()), ValueError);
  EXPECT_THROW(unpack_stored_embedding(Value("text")), ValueError);
  EXPECT_EQ(unpack_stored_embedding(Value(Blob{pack_embedding(std::vector<double>{1.5})})), std::vector<double>{1.5});
}
