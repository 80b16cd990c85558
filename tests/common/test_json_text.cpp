#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "golden_file.hpp"

using common::JsonStyle;
using nlohmann::ordered_json;

namespace {

JsonStyle style_named(const std::string& name) {
  namespace s = common::json_style;
  if (name == "compact") return s::compact;
  if (name == "canonical") return s::canonical;
  if (name == "compact_sorted_ascii") return s::compact_sorted_ascii;
  if (name == "compact_ascii") return s::compact_ascii;
  if (name == "standard") return s::standard;
  if (name == "standard_utf8") return s::standard_utf8;
  if (name == "indent2") return s::indent2;
  if (name == "indent2_sorted") return s::indent2_sorted;
  if (name == "indent2_utf8") return s::indent2_utf8;
  throw std::invalid_argument("unknown style " + name);
}

}  // namespace

TEST(JsonText, DumpsMatchesOracleBytesInEveryStyle) {
  for (const auto& c : commontest::golden()["dumps"]) {
    const std::string doc = c["doc"];
    const std::string style = c["style"];
    SCOPED_TRACE(style + " " + doc);
    EXPECT_EQ(common::dumps(common::parse_json(doc), style_named(style)), c["expect"].get<std::string>());
    // The sorted-map value type writes the same bytes when keys are sorted.
    if (style_named(style).sort_keys) {
      EXPECT_EQ(common::dumps(common::parse_json_sorted(doc), style_named(style)),
                c["expect"].get<std::string>());
    }
  }
}

TEST(JsonText, FloatReprMatchesOracle) {
  for (const auto& c : commontest::golden()["float_repr"]) {
    const double d = commontest::from_bits(c["bits"]);
    EXPECT_EQ(common::float_repr(d), c["expect"].get<std::string>()) << c["bits"];
  }
}

TEST(JsonText, NonFiniteFloatsWrittenOrRefusedPerStyle) {
  ordered_json v = ordered_json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(common::dumps(v), "[NaN,Infinity,-Infinity]");
  EXPECT_THROW(common::dumps(v, common::json_style::canonical), common::JsonEncodeError);
  JsonStyle strict = common::json_style::standard;
  strict.allow_nan = false;
  EXPECT_THROW(common::dumps(ordered_json{{"x", std::nan("")}}, strict), common::JsonEncodeError);
}

TEST(JsonText, InvalidUtf8StringIsRefusedNotMangled) {
  ordered_json v = std::string("ab\xff");
  EXPECT_THROW(common::dumps(v), common::JsonEncodeError);
  ordered_json surrogate = std::string("\xed\xa0\x80");  // encoded U+D800
  EXPECT_THROW(common::dumps(surrogate, common::json_style::standard), common::JsonEncodeError);
}

TEST(JsonText, IntegersStayExact) {
  struct Case {
    const char* doc;
    const char* expect;
  } cases[] = {
      {"9007199254740993", "9007199254740993"},  // not representable as a double
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"-0", "0"},
      {"1.0", "1.0"},
      {"1E2", "100.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::dumps(common::parse_json(c.doc)), c.expect) << c.doc;
  }
}

TEST(JsonText, IntegersBeyondSixtyFourBitsEchoExactly) {
  const char* doc =
      R"({"seed": 123456789012345678901234567890, "neg": [-9223372036854775809], "ok": 18446744073709551615,)"
      R"( "f": 18446744073709551616.0, "s": "18446744073709551616"})";
  const auto v = common::parse_json(doc);
  EXPECT_TRUE(common::is_big_integer(v["seed"]));
  EXPECT_EQ(common::big_integer_text(v["neg"][0]), "-9223372036854775809");
  EXPECT_FALSE(common::is_big_integer(v["ok"]));
  EXPECT_FALSE(common::is_big_integer(v["s"]));
  EXPECT_EQ(common::dumps(v),
            R"({"seed":123456789012345678901234567890,"neg":[-9223372036854775809],"ok":18446744073709551615,)"
            R"("f":1.8446744073709552e+19,"s":"18446744073709551616"})");
  EXPECT_EQ(common::dumps(v, common::json_style::indent2),
            "{\n  \"seed\": 123456789012345678901234567890,\n  \"neg\": [\n    -9223372036854775809\n  ],\n"
            "  \"ok\": 18446744073709551615,\n  \"f\": 1.8446744073709552e+19,\n  \"s\": \"18446744073709551616\"\n}");
  EXPECT_EQ(common::py_repr(v["seed"]), "123456789012345678901234567890");
  EXPECT_EQ(common::dumps(common::parse_json_sorted("[99999999999999999999]")), "[99999999999999999999]");
  EXPECT_EQ(common::dumps(common::make_big_integer("-100000000000000000000")), "-100000000000000000000");
  // Other binary values have no JSON form.
  EXPECT_THROW(common::dumps(nlohmann::ordered_json::binary({1, 2})), common::JsonEncodeError);
}

TEST(JsonText, DuplicateKeysKeepFirstPositionAndLastValue) {
  const auto v = common::parse_json(R"({"a": 1, "b": 2, "a": 3, "c": {"x": 1, "x": [2]}})");
  EXPECT_EQ(common::dumps(v), R"({"a":3,"b":2,"c":{"x":[2]}})");
  const auto sorted = common::parse_json_sorted(R"({"b": 1, "a": 2, "b": 3})");
  EXPECT_EQ(common::dumps(sorted), R"({"a":2,"b":3})");
}

TEST(JsonText, ParseAcceptsNonFiniteTokensOutsideStrings) {
  const auto v = common::parse_json(R"({"a": NaN, "b": [Infinity, -Infinity], "s": "NaN Infinity", "n": -1})");
  EXPECT_TRUE(std::isnan(v["a"].get<double>()));
  EXPECT_EQ(v["b"][0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["b"][1].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["s"], "NaN Infinity");
  EXPECT_EQ(common::dumps(v), R"({"a":NaN,"b":[Infinity,-Infinity],"s":"NaN Infinity","n":-1})");
  // A repeated key holding NaN then a number keeps the number.
  EXPECT_EQ(common::dumps(common::parse_json(R"({"a": NaN, "a": 1})")), R"({"a":1})");
}

TEST(JsonText, ParseErrors) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "nan", "[NaNa]", "\"\xff\"", "[1] x",
                       "\"\\ud800\""};
  for (const char* doc : bad) {
    EXPECT_THROW(common::parse_json(doc), common::JsonDecodeError) << doc;
  }
}

// Copying, comparing and writing a value recurse once per level: a request
// body of a few hundred kilobytes of brackets must be refused at parse time,
// not crash the process later. Brackets inside strings do not count.
TEST(JsonText, NestingDepthIsBounded) {
  auto nested = [](std::size_t depth, char open, char close) {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i) doc += open == '{' ? "{\"k\":" : "[";
    doc += "1";
    doc += std::string(depth, close);
    return doc;
  };
  const std::size_t limit = common::kMaxJsonDepth;
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    EXPECT_NO_THROW(common::parse_json(nested(limit, open, close))) << open;
    EXPECT_THROW(common::parse_json(nested(limit + 1, open, close)), common::JsonDecodeError) << open;
    EXPECT_THROW(common::parse_json_sorted(nested(300000, open, close)), common::JsonDecodeError) << open;
  }
  const auto deep = common::parse_json(nested(limit, '[', ']'));
  EXPECT_EQ(common::dumps(nlohmann::ordered_json(deep)), nested(limit, '[', ']'));
  const std::string brackets_in_text = "[\"" + std::string(5000, '[') + "\\\"{{\"]";
  EXPECT_EQ(common::parse_json(brackets_in_text)[0].get<std::string>().size(), 5003u);
}

TEST(JsonText, IndentZeroAndCompactIndentFollowTheSeparatorRule) {
  ordered_json v = {{"a", {1, 2}}};
  JsonStyle zero = common::json_style::indent2;
  zero.indent = 0;
  EXPECT_EQ(common::dumps(v, zero), "{\n\"a\": [\n1,\n2\n]\n}");
  JsonStyle tight = common::json_style::indent2;
  tight.compact = true;
  EXPECT_EQ(common::dumps(v, tight), "{\n  \"a\":[\n    1,\n    2\n  ]\n}");
}

TEST(JsonText, StrictParsingRefusesNonStandardNumbersAndDeepNesting) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string deep64 = std::string(63, '[') + "{\"k\":1}" + std::string(63, ']');
  const std::string deep65 = std::string(64, '[') + "{\"k\":1}" + std::string(64, ']');
  for (const auto& c : std::vector<Case>{{"{\"a\":NaN}", false},
                                         {"[Infinity]", false},
                                         {"[-Infinity]", false},
                                         {"[1e400]", false},
                                         {"[-1e400]", false},
                                         {"[1e-400]", true},  // underflows to 0.0, as any decoder reads it
                                         {"[\"NaN\", 123456789012345678901234567890]", true},
                                         {"[\"\\ud800\"]", false},
                                         {deep64, true},
                                         {deep65, false}}) {
    if (c.ok) {
      EXPECT_NO_THROW(common::parse_json(c.text, common::json_parse::strict)) << c.text.substr(0, 40);
    } else {
      EXPECT_THROW(common::parse_json(c.text, common::json_parse::strict), common::JsonDecodeError)
          << c.text.substr(0, 40);
    }
  }
  // The lenient default still reads what the strict form refuses.
  EXPECT_TRUE(std::isnan(common::parse_json("[NaN]")[0].get<double>()));
  EXPECT_NO_THROW(common::parse_json(deep65));
  EXPECT_EQ(common::dumps(common::parse_json("[123456789012345678901234567890]", common::json_parse::strict)),
            "[123456789012345678901234567890]");
}
