/*
 * Checks scan_embeddings against common::parse_json on the same reply body. Where the scanner
 * answers, its vectors must equal the general reading down to the last bit of the double, so the
 * comparison goes through memcmp and not ==. Where it returns no value, the body is left to the
 * general parser, and a separate list holds bodies it must decline. An answer with no vectors and
 * no answer at all are therefore different results here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "engine/memory/base/llm/embed_reply.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"

using namespace engine::memory::llm;

namespace {

// What the general JSON parser reads from the same body.
std::vector<Vector> general_reading(const std::string& body) {
  auto reply = common::parse_json(body);
  std::vector<Vector> out;
  // A missing key and a null both read as an empty list, so for such bodies the scanner must
  // return an empty list too, not decline.
  if (!reply.contains("embeddings") || reply["embeddings"].is_null()) return out;
  for (const auto& v : reply["embeddings"]) {
    Vector vec;
    for (const auto& x : v) vec.push_back(x.get<double>());
    out.push_back(vec);
  }
  return out;
}

// Comparing bytes tells 0.0 from -0.0, which == treats as equal. The sizes are checked first so
// that memcmp never reads past the shorter vector, and empty vectors skip it because their data()
// may be null.
bool same_bits(const std::vector<Vector>& a, const std::vector<Vector>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    if (!a[i].empty() && std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0) return false;
  }
  return true;
}

}  // namespace

TEST(EmbedReplyScan, AnswersExactlyAsTheGeneralParser) {
  std::string fake_like = R"({"model": "nomic-embed-text", "embeddings": [[)";
  for (int i = 0; i < 768; ++i) {
    if (i) fake_like += ", ";
    // Rounds to at most seven decimals, with magnitudes up to 0.05, so the long body is made of
    // short decimals.
    fake_like += common::float_repr(std::round(std::sin(i) * 0.05 * 1e7) / 1e7);
  }
  fake_like += "]]}";
  const std::vector<std::string> bodies = {
      fake_like,
      R"({"model":"m","embeddings":[[0.1,-2e-3,3],[1E+2,-0,0.0,-0.0]],"total_duration":123})",
      " \r\n\t{ \"embeddings\" : [ [ 1 , 2 ] ] , \"model\" : \"caf\xC3\xA9\" } \n",
      R"({"a": {"b": [1, {"c": "x\n\u00e9\"\\\/"}], "d": [true, false, null]}, "embeddings": [[5e-324, 1.7976931348623157e308]]})",
      R"({"embeddings": [[123456789012345678, -12345678901234567]]})",
      R"({"embeddings": [[0.30000000000000004, 2.5e-05, 1e16]]})",
      R"({"embeddings": [[]]})",
      R"({"embeddings": []})",
      R"({"embeddings": null})",
      R"({"model": "m"})",
      R"({})",
  };
  for (const auto& body : bodies) {
    auto fast = scan_embeddings(body);
    ASSERT_TRUE(fast.has_value()) << body.substr(0, 120);
    EXPECT_TRUE(same_bits(*fast, general_reading(body))) << body.substr(0, 120);
  }
  EXPECT_EQ(scan_embeddings(R"({"embeddings": [[-0]]})")->at(0).at(0), 0.0);
  // The equality above cannot see the sign of zero. "-0" is an integer token and loses its sign,
  // while "-0.0" is a floating one and keeps it.
  EXPECT_FALSE(std::signbit(scan_embeddings(R"({"embeddings": [[-0]]})")->at(0).at(0)));
  EXPECT_TRUE(std::signbit(scan_embeddings(R"({"embeddings": [[-0.0]]})")->at(0).at(0)));
}

// The quick road for short decimals must give the very double the general
// parser gives, for every digit count and exponent.
TEST(EmbedReplyScan, NumbersMatchTheGeneralParserBitForBit) {
  std::mt19937_64 rng(20261217);
  std::string body = R"({"embeddings": [[)";
  for (int i = 0; i < 20000; ++i) {
    if (i) body += ", ";
    if (rng() % 2) body += '-';
    const int digits = 1 + static_cast<int>(rng() % 20);
    std::string d;
    for (int k = 0; k < digits; ++k) d += static_cast<char>('0' + rng() % 10);
    const int point = static_cast<int>(rng() % (digits + 1));
    std::string integer = d.substr(0, point), fraction = d.substr(point);
    // JSON allows no leading zeros. With digits "00712" split at 3, "007" becomes "7" and the
    // number is 7.12; split at 2, "00" is erased whole (npos is cut to the size) and "0" is
    // written, giving 0.712.
    integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
    body += integer.empty() ? "0" : integer;
    if (!fraction.empty()) body += "." + fraction;
    // Exponents run from -35 to 34. A number with neither fraction nor exponent gets ".0", since a
    // bare 20-digit integer could make the scanner decline the whole body.
    if (rng() % 3 == 0) body += "e" + std::to_string(static_cast<int>(rng() % 70) - 35);
    else if (fraction.empty()) body += ".0";
  }
  body += "]]}";
  auto fast = scan_embeddings(body);
  ASSERT_TRUE(fast.has_value());
  auto general = general_reading(body);
  ASSERT_EQ(fast->at(0).size(), general.at(0).size());
  for (std::size_t i = 0; i < general[0].size(); ++i)
    ASSERT_EQ(std::memcmp(&fast->at(0)[i], &general[0][i], sizeof(double)), 0) << i << ": " << general[0][i];
}

// Everything outside the common shape goes to the general parser, which
// decides (reads or refuses) as it does for any reply.
TEST(EmbedReplyScan, DeclinesWhatItDoesNotAnswerFor) {
  // Not all of these are malformed: a repeated key, an escaped key name, a surrogate pair and a
  // 20-digit integer are proper JSON that the scanner still leaves alone.
  const std::vector<std::string> bodies = {
      "[[1, 2]]",
      "\"x\"",
      "5",
      "",
      R"({"embeddings": [[NaN]]})",
      R"({"embeddings": [[Infinity, -Infinity]]})",
      R"({"embeddings": [[12345678901234567890]]})",
      R"({"embeddings": [[1e400]]})",
      R"({"embeddings": [[1]], "embeddings": [[2]]})",
      R"({"embedding\u0073": [[1]]})",
      R"({"model": "\ud83d\ude00", "embeddings": [[1]]})",
      "{\"model\": \"caf\xE9\", \"embeddings\": [[1]]}",
      "{\"model\": \"a\x01\", \"embeddings\": [[1]]}",
      R"({"embeddings": [[1]]} x)",
      R"({"embeddings": [[1]]}{"embeddings": [[1]]})",
      R"({"embeddings": [[01]]})",
      R"({"embeddings": [[1.]]})",
      R"({"embeddings": [[.5]]})",
      R"({"embeddings": [[+1]]})",
      R"({"embeddings": [[-]]})",
      R"({"embeddings": [[1,]]})",
      R"({"embeddings": [[1]],})",
      R"({"embeddings": {}})",
      R"({"embeddings": [1, 2]})",
      R"({"embeddings": [["1"]]})",
      R"({"embeddings": [[1]], "x": tru})",
      R"({"embeddings": [[1]])",
      std::string(R"({"deep": )") + std::string(100, '[') + std::string(100, ']') + R"(, "embeddings": [[1]]})",
  };
  for (const auto& body : bodies) EXPECT_FALSE(scan_embeddings(body).has_value()) << body;
}
