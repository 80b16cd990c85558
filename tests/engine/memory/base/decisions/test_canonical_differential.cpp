// Canonical JSON against Python's json over random values: the text that
// requests, digests and signatures are made of must not differ by a byte.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/decisions/wire.hpp"

namespace d = engine::memory::decisions;
using d::Json;

namespace {

// Builds a random value and, beside it, its unambiguous description for the
// oracle (see canonical_oracle.py).
class Generator {
 public:
  // One engine feeds every draw, so adding or removing a single draw changes all values after it.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Fills both outputs in step, and they must keep describing the same value. In the description
  // null and booleans stand for themselves, while everything else is an object with one member
  // that names the kind: "i", "f", "s", "a" or "o".
  void value(int depth, Json& v, nlohmann::json& desc) {
    // Kinds 0 to 4 are scalars, 5 is an array and 6 an object. From depth 4 on only 0 to 4 can be
    // drawn, which ends the recursion after at most four nested containers.
    const int kind = pick(depth >= 4 ? 5 : 7);
    switch (kind) {
      case 0: v = nullptr, desc = nullptr; break;
      case 1: { const bool b = pick(2) == 1; v = b, desc = b; break; }
      case 2: integer(v, desc); break;
      case 3: case 4: floating(v, desc); break;
      case 5: {
        v = Json::array(), desc = {{"a", nlohmann::json::array()}};
        for (int n = pick(5); n > 0; --n) {
          Json item;
          nlohmann::json item_desc;
          value(depth + 1, item, item_desc);
          v.push_back(std::move(item));
          desc["a"].push_back(std::move(item_desc));
        }
        break;
      }
      default: {
        v = Json::object(), desc = {{"o", nlohmann::json::array()}};
        std::set<std::string> keys;
        for (int n = pick(6); n > 0; --n) {
          const std::string key = text(8);
          // Skipped before a value is drawn. Otherwise v[key] would be overwritten while the
          // description gained a second pair, and the two would no longer agree. An object can
          // thus have fewer members than the number drawn.
          if (!keys.insert(key).second) continue;
          Json item;
          nlohmann::json item_desc;
          value(depth + 1, item, item_desc);
          v[key] = std::move(item);
          // Adds a two-element array of key and description. The key is in hex because it may hold
          // control characters, even NUL.
          desc["o"].push_back({common::to_hex(key), std::move(item_desc)});
        }
      }
    }
    // Strings have no case of their own above: one scalar in four is replaced by a string, at any
    // depth. Arrays and objects are never replaced.
    if (kind <= 4 && pick(4) == 0) {
      const std::string s = text(12);
      v = s, desc = {{"s", common::to_hex(s)}};
    }
  }

 private:
  // Both bounds of the distribution are inclusive, so the result is 0 to n - 1 and n must be at
  // least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void integer(Json& v, nlohmann::json& desc) {
    switch (pick(4)) {
      case 0: {
        const std::int64_t n = std::uniform_int_distribution<std::int64_t>(-1000, 1000)(rng_);
        v = n, desc = {{"i", std::to_string(n)}};
        return;
      }
      case 1: {
        const auto n = static_cast<std::int64_t>(rng_());
        v = n, desc = {{"i", std::to_string(n)}};
        return;
      }
      case 2: {
        // The top bit is set, so the number is at least 2^63 and does not fit a signed 64-bit
        // integer.
        const std::uint64_t n = rng_() | (1ull << 63);
        v = n, desc = {{"i", std::to_string(n)}};
        return;
      }
      default: {
        // A first digit from 1 to 9 and 20 to 49 more make 21 to 50 digits, without a leading
        // zero. No 64-bit type holds that many, hence make_big_integer.
        std::string digits = pick(2) ? "-" : "";
        digits += static_cast<char>('1' + pick(9));
        for (int n = 20 + pick(30); n > 0; --n) digits += static_cast<char>('0' + pick(10));
        v = common::make_big_integer(digits), desc = {{"i", digits}};
      }
    }
  }

  void floating(Json& v, nlohmann::json& desc) {
    // Values lie on both sides of 1e-4 and 1e16, where Python's repr changes between plain and
    // exponent form: 0.0001 stays plain, 9.999999999999999e-05 does not. Negative zero has to keep
    // its sign.
    static const std::vector<double> boundaries{
        0.0, -0.0, 1.0, 0.1, 1e-4, 9.999999999999999e-05, 0.00010000000000000002, 1e16, 9999999999999998.0,
        1e15, 123456789012345.6, 1.5e16, 5e-324, -5e-324, 2.2250738585072014e-308,
        std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 1e22, 1e21, 1e-7, 100.0,
        0.30000000000000004, 2.0 / 3.0, 4.35, 1e300, -1e-300};
    double x;
    switch (pick(4)) {
      case 0: x = boundaries[static_cast<std::size_t>(pick(static_cast<int>(boundaries.size())))]; break;
      case 1: x = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_); break;
      case 2: {
        // A random power of ten times a short mantissa: exercises the form switch.
        const int exp = pick(50) - 25;
        x = (pick(1000) + 1) * std::pow(10.0, exp);
        break;
      }
      default:
        // Any bit pattern may come up, subnormals included. Infinities and NaN are drawn again, as
        // JSON has no number for them.
        do x = std::bit_cast<double>(rng_()); while (!std::isfinite(x));
    }
    char hex[17];
    // The bits travel as 16 hex digits, so the oracle gets exactly this double and no decimal
    // conversion on the way can hide a difference.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
    v = x, desc = {{"f", hex}};
  }

  std::string text(int max_length) {
    // Keys come from this pool too. Sorted by UTF-16 units, U+1F600 (first unit D83D) would come
    // before U+FFFF; sorted by code point it comes after, so the pool can tell the two orders
    // apart.
    static const std::vector<char32_t> pool{
        U'a', U'Z', U'0', U' ', U'"', U'\\', U'/', 0x7F, 0x00, 0x01, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1F,
        U'\u00e9', U'\u00ff', U'\u0100', U'\u2028', U'\u2603', U'\u4e2d', U'\ufeff', U'\uffff', U'\U0001F600',
        U'\U0010FFFF', U'<', U'&', U'\''};
    std::string s;
    // The length counts code points; one of them takes up to four bytes.
    for (int n = pick(max_length + 1); n > 0; --n) {
      if (pick(3) == 0) {
        common::append_utf8(s, static_cast<char32_t>(0x20 + pick(0x5F)));
      } else {
        common::append_utf8(s, pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))]);
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
};

}  // namespace

TEST(CanonicalDifferential, CanonicalTextEqualsPythonsJsonByteForByte) {
  Generator gen(20250301);
  std::vector<Json> values;
  nlohmann::json descriptions = nlohmann::json::array();
  for (int i = 0; i < 3000; ++i) {
    Json v;
    nlohmann::json desc;
    gen.value(0, v, desc);
    values.push_back(std::move(v));
    descriptions.push_back(std::move(desc));
  }
  testsupport::TempDir dir;
  const auto in = dir.path() / "values.json", out = dir.path() / "canonical.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the oracle opens it.
  std::ofstream(in) << descriptions.dump();
  const auto oracle = testsupport::source_dir() / "tests/engine/memory/base/decisions/canonical_oracle.py";
  const std::string command = "python3 '" + oracle.string() + "' '" + in.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  std::ifstream lines(out);
  std::string line;
  std::size_t index = 0, differences = 0;
  while (std::getline(lines, line)) {
    // Stops before an extra output line would index past the values.
    ASSERT_LT(index, values.size());
    std::string python;
    // Two hex digits make one byte: "7b7d" becomes "{}".
    for (std::size_t k = 0; k + 1 < line.size(); k += 2)
      python += static_cast<char>(std::stoi(line.substr(k, 2), nullptr, 16));
    const std::string ours = d::canonical_json(values[index]);
    // Each difference is counted, but only the first five are printed.
    if (ours != python && ++differences <= 5)
      ADD_FAILURE() << "value " << index << "\n ours:   " << ours << "\n python: " << python;
    ++index;
  }
  // Without this check an output that broke off early, or was empty, would pass with no
  // differences.
  EXPECT_EQ(index, values.size());
  EXPECT_EQ(differences, 0u);
}
