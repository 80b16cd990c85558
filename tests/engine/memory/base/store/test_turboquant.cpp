/*
 * Checks the TQ1 codec, which turns a vector of doubles into a 17-byte header followed by packed
 * codes, and back. Golden tables and hand-worked blobs pin the exact bytes, random vectors bound
 * the loss, and refusal tables cover bad vectors and damaged blobs. The sign and packing helpers
 * are also tested directly. One test reruns the Python generator, so the committed tables cannot
 * drift from the script that writes them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "golden_store.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/store/turboquant.hpp"

using namespace engine::memory::store;
using storetest::from_hex;
using storetest::golden;
using storetest::to_hex;

namespace {

// Expects b to be at least as long as a. Neither may be all zeros, as the quotient would then be 0
// / 0.
double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

}  // namespace

// The committed tables are what the independent script writes today.
TEST(StoreGolden, ScriptRegeneratesTheCommittedTables) {
  const auto dir = storetest::golden_dir();
  // Error output joins standard output, so a Python traceback appears in the failure message.
  const std::string cmd = "cd '" + dir.string() + "' && python3 gen_store_golden.py 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  // Reads to the end of the stream before pclose, so the script can write all its output.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  // The shell exits with 127 when it cannot find a command. A missing interpreter therefore skips
  // the test instead of failing it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "python3 not available";
  ASSERT_EQ(status, 0) << out.substr(0, 2000);
  // Compares inside EXPECT_TRUE so that a mismatch does not print both complete files.
  EXPECT_TRUE(out == storetest::read_file(dir / "store_golden.json"));
}

TEST(Turboquant, GoldenBlobsAndDecodedValues) {
  for (const auto& c : golden()["codec"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto vec = storetest::doubles(c["vec"]);
    const std::string blob = quantize_blob(vec, c["bits"].get<int>(), c["seed"].get<std::int64_t>());
    EXPECT_EQ(to_hex(blob), c["blob"].get<std::string>());
    // Decodes the golden bytes, not the blob just made, so an encoder error cannot hide a decoder
    // error. The values are then compared as bit patterns, which also tells 0.0 from -0.0.
    const auto decoded = dequantize_blob(from_hex(c["blob"].get<std::string>()));
    ASSERT_EQ(decoded.size(), c["decoded"].size());
    for (std::size_t i = 0; i < decoded.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded[i]),
                std::bit_cast<std::uint64_t>(storetest::from_bits(c["decoded"][i].get<std::string>())))
          << "value " << i;
  }
}

TEST(Turboquant, WorkedExamplesOfTheFormat) {
  const std::vector<double> v{1.0, 2.0, 3.0};
  // The bytes are the magic 545131, bits 04, seed 00, length 0300, padded length 0400, the float32
  // norm 51776f40 (the root of 14), the float32 scale 00004040 (3.0) and the codes c850.
  // Multi-byte fields are little-endian.
  EXPECT_EQ(to_hex(quantize_blob(v)), "54513104000300040051776f4000004040c850");
  // Four-bit codes are lossy: here 1.0 and 3.0 come back exactly and 2.0 comes back as about 1.8.
  EXPECT_EQ(dequantize_blob(quantize_blob(v)), (std::vector<double>{1.0, 1.7999999999999998, 3.0}));
  EXPECT_EQ(to_hex(quantize_blob(v, 4, 1)), "54513104010300040051776f400000404082fa");
  EXPECT_EQ(dequantize_blob(quantize_blob(v, 4, 1))[1], 2.2);
  // The header has one byte for the seed, so 256 gives the same blob as 0.
  EXPECT_EQ(quantize_blob(v, 4, 256), quantize_blob(v, 4, 0));
  EXPECT_EQ(to_hex(quantize_blob(std::vector<double>{3.0, 4.0})), "5451310400020002000000a04055649e4090");
  // A zero vector stores norm 0 and scale 1.0 (0000803f) and has no codes, so the blob is the
  // 17-byte header alone.
  EXPECT_EQ(to_hex(quantize_blob(std::vector<double>(768, 0.0))), "545131040000030004000000000000803f");
  EXPECT_EQ(dequantize_blob(quantize_blob(std::vector<double>(768, 0.0))), std::vector<double>(768, 0.0));
  // Length 0 still has a padded length of 1, the smallest power of two.
  EXPECT_EQ(to_hex(quantize_blob(std::vector<double>{})), "545131040000000100000000000000803f");
  EXPECT_TRUE(dequantize_blob(quantize_blob(std::vector<double>{})).empty());

  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> big(768);
  for (auto& x : big) x = u(rng);
  const std::string blob = quantize_blob(big);
  // 768 values are padded to 1024 codes of four bits: 17 + 1024 / 2 = 529 bytes.
  EXPECT_EQ(blob.size(), 529u);
  EXPECT_EQ(to_hex(blob.substr(3, 6)), "040000030004");
}

// The padded length is 1 here, so four bits lose nothing beyond the rounding to float32. That
// rounding turns 1e-46 into zero.
TEST(Turboquant, SingleValuesDecodeToTheirFloat32) {
  struct Case {
    double in, out;
  } cases[] = {{0.5, 0.5}, {-3.0, -3.0}, {0.1, 0.10000000149011612}, {1e-46, 0.0}};
  for (const auto& c : cases) {
    const std::string blob = quantize_blob(std::vector<double>{c.in});
    EXPECT_EQ(blob.size(), 18u) << c.in;  // the vanishing norm keeps its code byte
    EXPECT_EQ(dequantize_blob(blob), std::vector<double>{c.out}) << c.in;
  }
}

TEST(Turboquant, RandomVectorsRoundTripWithHighCosine) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> g(0, 1);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<double> v(768);
    // The factor grows from 1 to 20, so the bound is tested at different magnitudes.
    for (auto& x : v) x = g(rng) * (trial + 1);
    const std::string blob = quantize_blob(v);
    EXPECT_EQ(blob, quantize_blob(v));  // deterministic
    EXPECT_GE(cosine(v, dequantize_blob(blob)), 0.98);
  }
}

// A longer sign sequence must begin with the shorter one for the same seed. Unpacking needs enough
// bytes for the requested number of codes, and one byte less is an error.
TEST(Turboquant, SignsAndPacking) {
  auto expect_signs = [](const nlohmann::json& want, std::uint8_t seed) {
    EXPECT_EQ(_signs(16, seed), want.get<std::vector<double>>());
    const auto longer = _signs(40, seed);
    EXPECT_EQ(std::vector<double>(longer.begin(), longer.begin() + 16), want.get<std::vector<double>>());
  };
  expect_signs(golden()["signs_seed_0"], 0);
  expect_signs(golden()["signs_seed_1"], 1);

  for (const auto& c : golden()["pack"]) {
    const auto codes = c["codes"].get<std::vector<std::uint64_t>>();
    const int bits = c["bits"].get<int>();
    const std::string bytes = from_hex(c["bytes"].get<std::string>());
    EXPECT_EQ(to_hex(_pack(codes, bits)), c["bytes"].get<std::string>());
    EXPECT_EQ(_unpack(bytes + "\xff\xff", bits, codes.size()), codes);  // trailing bytes ignored
    EXPECT_THROW(_unpack(bytes.substr(0, bytes.size() - 1), bits, codes.size()), engine::ValueError);
  }
  EXPECT_EQ(_next_pow2(0), 1);
  EXPECT_EQ(_next_pow2(768), 1024);
  EXPECT_EQ(_next_pow2(1024), 1024);
}

// 1e39 is a finite double above the float32 range of the norm field, while 1e300 overflows as soon
// as it is squared. The length limit holds before the shortcut for zero vectors, hence the zeros
// in that case.
TEST(Turboquant, RefusedInputs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> vec;
    int bits;
  } cases[] = {
      {"nan", {1.0, nan}, 4},
      {"infinity", {-inf}, 4},
      {"norm above float32", {1e39}, 4},
      {"norm overflows", {1e300, 1e300}, 4},
      {"too many values (even zeros)", std::vector<double>(32769, 0.0), 4},
      {"zero bits", {1.0}, 0},
      {"negative bits", {1.0}, -1},
      {"too wide", {1.0}, 33},
  };
  for (const auto& c : cases) EXPECT_THROW(quantize_blob(c.vec, c.bits), engine::ValueError) << c.name;
  // 32768 is the largest length accepted: one value more would pad to 65536, which does not fit
  // the 16-bit header field.
  EXPECT_EQ(quantize_blob(std::vector<double>(32768, 1.0)).size(), 17u + 16384u);
}

TEST(Turboquant, RefusedBlobs) {
  const std::string good = from_hex("54513104000300040051776f4000004040c850");
  // Changes one byte of a valid blob. Offset 3 holds the bits and offset 7 the low byte of the
  // padded length, so each case breaks one rule; a pad of 2, for example, is a power of two but
  // below the length 3.
  auto with = [&](std::size_t at, unsigned char byte) {
    std::string b = good;
    b[at] = static_cast<char>(byte);
    return b;
  };
  struct Case {
    const char* name;
    std::string blob;
  } cases[] = {
      {"shorter than the header", good.substr(0, 16)},
      {"codes truncated", good.substr(0, 18)},
      {"zero bits", with(3, 0)},
      {"pad zero", with(7, 0)},
      {"pad not a power of two", with(7, 3)},
      {"pad below dim", with(7, 2)},
  };
  for (const auto& c : cases) EXPECT_THROW(dequantize_blob(c.blob), engine::ValueError) << c.name;
  // A zero norm decodes to zeros whatever follows.
  EXPECT_EQ(dequantize_blob(from_hex("545131040000030004000000000000803f")), std::vector<double>(768, 0.0));
}

TEST(Turboquant, MagicTestLooksAtThreeBytesOnly) {
  EXPECT_TRUE(is_quantized("TQ1"));
  EXPECT_FALSE(is_quantized("TQ"));
  EXPECT_FALSE(is_quantized(""));
  // These four bytes are also an ordinary float32, so the magic alone does not prove the format.
  // is_well_formed_tq1 looks further and rejects them.
  EXPECT_TRUE(is_quantized(std::string("TQ1\x3c", 4)));  // float32 0.0108...
  EXPECT_FALSE(is_well_formed_tq1(std::string("TQ1\x3c", 4)));
  EXPECT_TRUE(is_well_formed_tq1(quantize_blob(std::vector<double>{1.0, 2.0, 3.0})));
  // A zero norm is well formed both with a code byte, as here, and without codes, as on the next
  // line.
  EXPECT_TRUE(is_well_formed_tq1(quantize_blob(std::vector<double>{1e-46})));
  EXPECT_TRUE(is_well_formed_tq1(quantize_blob(std::vector<double>(5, 0.0))));
}
