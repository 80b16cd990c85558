// Serialised requests compared byte for byte with the bytes that an
// independent implementation (tests/proxy/providers/golden/gen_shims_golden.py)
// produced for the same bodies.
#include <gtest/gtest.h>

#include "proxy/providers/responses.hpp"
#include "shim_fixture.hpp"

using namespace proxy::providers;

TEST(ShimGolden, SerialisedBytesMatchTheIndependentOracle) {
  const Json golden = shimtest::load_golden();
  ASSERT_EQ(golden["timestamp"], "2024-05-01T12:00:00Z");
  ASSERT_GE(golden["cases"].size(), 40u);
  for (const auto& c : golden["cases"]) {
    const std::string shim_name = c["shim"];
    SCOPED_TRACE(shim_name + "/" + c["name"].get<std::string>());
    const Json body = common::parse_json(c["body"].get<std::string>());
    const std::string before = shimtest::wire(body);
    const std::string block = c["block_text"];
    const std::string hash = c["block_hash"];
    const int rounds = c["inject"];
    if (shim_name == "responses") {
      Json out = body;
      bool flag = false;
      for (int i = 0; i < rounds; ++i) {
        std::tie(out, flag) = inject_instructions(out, block, hash, shimtest::golden_clock());
      }
      EXPECT_EQ(shimtest::wire(out), c["expect"].get<std::string>());
      EXPECT_EQ(flag, c["injected"].get<bool>());
    } else {
      auto shim = shimtest::make_shim(shim_name);
      ParsedRequest parsed = shim->parse_request(body);
      if (shim_name == "gemini") {
        stash_url_context(parsed, c.value("model", "gemini-x"), c.value("op", "generateContent"));
      }
      for (int i = 0; i < rounds; ++i) parsed = shim->inject_context(parsed, block, hash);
      EXPECT_EQ(shimtest::wire(shim->serialize_request(parsed)), c["expect"].get<std::string>());
    }
    EXPECT_EQ(shimtest::wire(body), before) << "the input body was modified";
  }
}
