/*
 * Pins the canonical JSON text, the base64url form and the raw content guard by exact comparison.
 * Most checks run as tables: a row goes through the json fixture parser into the function under
 * test, and the result or exception message is compared with the expected string. The tests share
 * no state and may run in any order.
 */
#include "engine/memory/base/decisions/wire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "decision_fixtures.hpp"

namespace d = engine::memory::decisions;
using d::Json;
using decision_fixtures::json;

TEST(DecisionWire, CanonicalFormSortsStripsAndWritesNumbersInTheirShortestForm) {
  Json value = Json::object();
  value["b"] = 1;
  // The small double needs an exponent of two digits, so 1e-7 is written as 1e-07. The accented
  // letter stays raw UTF-8 while the newline is escaped.
  value["a"] = Json::array({true, nullptr, 0.5, 1e-7, "\u00e9\n"});
  EXPECT_EQ(d::canonical_json(value), "{\"a\":[true,null,0.5,1e-07,\"\u00e9\\n\"],\"b\":1}");
  EXPECT_EQ(d::canonical_json(Json(10)), "10");
  EXPECT_EQ(d::canonical_json(Json(10.0)), "10.0");

  struct Case {
    std::string in, out;
  };
  // Doubles switch to an exponent at 1e16 and below 0.0001. Integers wider than 64 bits keep every
  // digit, and integer -0 loses its sign while -0.0 keeps it.
  for (const auto& c : std::vector<Case>{
           {"[1e15, 1e16, 1.5e16, 0.0001, 0.00001, -0.0, 123.25, 5e-324, 1E2]",
            "[1000000000000000.0,1e+16,1.5e+16,0.0001,1e-05,-0.0,123.25,5e-324,100.0]"},
           {"[-0, 123456789012345678901234567890, -18446744073709551617]",
            "[0,123456789012345678901234567890,-18446744073709551617]"},
           {R"({"\u00e9":1,"z":2,"Z":3,"\ud83d\ude00":4,"a/b":"\u007f\u001f\b\t\f\r\"\\/"})",
            "{\"Z\":3,\"a/b\":\"\x7f\\u001f\\b\\t\\f\\r\\\"\\\\/\",\"z\":2,\"\u00e9\":1,\"\U0001F600\":4}"}}) {
    EXPECT_EQ(d::canonical_json(json(c.in)), c.out) << c.in;
  }
  EXPECT_THROW(d::canonical_json(Json(std::numeric_limits<double>::quiet_NaN())), engine::ValueError);
  EXPECT_THROW(d::canonical_json(json("{\"a\":[-Infinity]}")), engine::ValueError);
  EXPECT_THROW(d::canonical_json(Json::binary({1, 2})), engine::TypeError);
}

TEST(DecisionWire, Base64UrlOfADigestIs43CharactersWithoutPadding) {
  // 32 bytes are 256 bits: 42 characters carry 252 and a 43rd the last four. Repeated 0xfb yields
  // the sextets 62 and 63, which standard base64 would write as + and /.
  const std::string digest(32, '\xfb');
  const std::string text = d::base64url(digest);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
}

TEST(DecisionWire, RawContentGuardNamesTheFirstForbiddenMemberInWalkOrder) {
  struct Case {
    std::string value;
    std::string message;  // "" passes
  };
  for (const auto& c : std::vector<Case>{
           {R"({"Text":"x"})", "raw customer content field rejected at input.Text"},
           {R"({"texts":1,"label":"password","n":[{"ok":true}]})", ""},
           {R"({"items":[{"a":1},{"quote":"q"}]})", "raw customer content field rejected at input.items[1].quote"},
           {R"({"items":[{"b":{"SESSION_ID":1}}],"code":1})", "raw customer content field rejected at input.items[0].b.SESSION_ID"},
           {R"({"x":[[{"y":[{"Api_Key":1}]}]]})", "raw customer content field rejected at input.x[0][0].y[0].Api_Key"},
           {"{\"API_\u212AEY\":1}", "raw customer content field rejected at input.API_\u212AEY"},  // Kelvin sign lower-cases to k
           {R"({"content_length":1,"row_count":2,"embedding_dim":3})", ""},
       }) {
    // Stays empty when nothing is thrown, which is how a passing row matches its empty message.
    std::string got;
    try {
      d::reject_raw_content(json(c.value), "input");
    } catch (const d::PrivateEngineContractError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.message) << c.value;
  }
  // Tries each listed key alone, so a key added to the list is covered without a new row.
  for (std::string_view key : d::RAW_CONTENT_KEYS) {
    Json v = Json::object({{std::string(key), 1}});
    EXPECT_THROW(d::reject_raw_content(v), d::PrivateEngineContractError) << key;
  }
  try {
    d::reject_raw_content(json(R"([{"prompt":1}])"));
  } catch (const d::PrivateEngineContractError& e) {
    EXPECT_STREQ(e.what(), "raw customer content field rejected at request[0].prompt");
  }
}
