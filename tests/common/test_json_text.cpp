#include <gtest/gtest.h>

#include <ctime>
#include <cmath>
#include <map>
#include <limits>
#include <optional>
#include <random>
#include <regex>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "golden_file.hpp"
#include "support/cpu_time.hpp"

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

// Bounded decoding counts every value and key at any depth and measures
// every string and key, on both readers (the plain one and the one that
// takes NaN and big integers), and otherwise reads as parse_json does.
TEST(JsonBounds, ValuesAndStringsPastTheirBoundsAreRefusedWhileRead) {
  const common::JsonBounds bounds{.max_values = 6, .max_string_bytes = 4};
  struct Case {
    std::string text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,2,3]})", false},          // object, key, array, three numbers
      {R"({"a":[1,2,3,4]})", true},         // seven
      {R"({"a":[1,2,NaN]})", false},        // the general reader counts alike
      {R"({"a":[1,2,NaN,4]})", true},
      {R"(["abcd"])", false},
      {R"(["abcde"])", true},
      {R"({"abcde":1})", true},             // keys too
      {R"(["\u00e9\u00e9"])", false},       // four bytes once decoded
      {R"(["\u00e9\u00e9\u00e9"])", true},
      {R"([[[[[[1]]]]]])", true},
      // Each kind of scalar costs a node: none may slip past the count.
      {R"({"a":[1.5,2.5,3.5]})", false},
      {R"({"a":[1.5,2.5,3.5,4.5]})", true},
      {R"([1e3,2E-3,0.5,-1.25,7.0])", false},
      {R"([1e3,2E-3,0.5,-1.25,7.0,8.5])", true},
      {R"(["a","b","c","d","e"])", false},
      {R"(["a","b","c","d","e","f"])", true},
      {R"([true,false,null,true,false])", false},
      {R"([true,false,null,true,false,null])", true},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      EXPECT_THROW(common::parse_json_bounded(c.text, bounds), common::JsonLimitError) << c.text;
    } else {
      EXPECT_EQ(common::parse_json_bounded(c.text, bounds).dump(), common::parse_json(c.text).dump()) << c.text;
    }
  }
  EXPECT_THROW(common::parse_json_bounded("{\"a\":", bounds), common::JsonDecodeError);
  EXPECT_EQ(common::parse_json_bounded(R"([1,2,3,4,5,6,7,8])", {}).size(), 8u) << "no bound when 0";
}

// A member looked up by its length first finds what find() finds: the same
// value, not a copy, also among keys that share a prefix or a length.
TEST(JsonText, AMemberIsFoundAsFindFindsIt) {
  const auto object = nlohmann::ordered_json::parse(
      R"({"role":"user","roles":1,"rol":2,"":3,"tool_calls":[],"tool_call_id":"c","content":null,"ROLE":4})");
  for (const std::string key : {"role", "roles", "rol", "", "tool_calls", "tool_call_id", "content", "ROLE", "Role",
                                "tool_call", "contents", "x"}) {
    const auto it = object.find(key);
    const nlohmann::ordered_json* found = common::json_member(object, key);
    if (it == object.end()) {
      EXPECT_EQ(found, nullptr) << key;
    } else {
      EXPECT_EQ(found, &*it) << key;
    }
  }
  for (const char* other : {R"("role")", "[1,2]", "null", "3"})
    EXPECT_EQ(common::json_member(nlohmann::ordered_json::parse(other), "role"), nullptr) << other;
}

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

// A string whose written form is given is copied from it; every other
// string, one of the same length included, is written as usual, and the
// bytes are those of dumps without it in both string styles.
TEST(JsonText, KnownWrittenStringGivesTheSameBytes) {
  using Json = nlohmann::ordered_json;
  const std::string block = "<!-- ty:hash=ab -->\nline \"one\"\tdone \u00e9\u2028 \U0001F600\n<!-- /ty -->";
  std::string twin = block;
  twin[5] = 'X';  // same length, other text
  const std::vector<std::pair<std::string, Json>> values = {
      {"alone", Json(block)},
      {"message", Json::parse(R"({"messages":[{"role":"system","content":"x"}],"model":"m"})")},
      {"twice and a twin", Json::array({block, Json::object({{"k", block}}), twin, "", 1.5})},
      {"only the twin", Json::array({twin, twin})},
      {"key equal to it", Json::object({{block, 1}})},
  };
  for (auto [name, value] : values) {
    if (name == "message") value["messages"][0]["content"] = block;
    for (const bool ascii : {false, true}) {
      common::JsonStyle style = common::json_style::compact;
      style.ensure_ascii = ascii;
      for (const bool known_ascii : {false, true}) {
        std::string written;
        common::append_json_string(written, block, known_ascii);
        const common::WrittenJsonString known{block, written, known_ascii};
        EXPECT_EQ(common::dumps(value, style, 0, known), common::dumps(value, style))
            << name << " ascii " << ascii << " known " << known_ascii;
      }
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

// Objects large enough to be indexed while they are built, with repeats of
// earlier keys scattered through them, read as a plain document and through
// the general reader (a NaN token sends it there): the result must be the
// first-position, last-value object a simple map gives.
TEST(JsonText, RepeatedKeysOfLargeObjectsKeepFirstPositionAndLastValue) {
  for (const std::size_t keys : {9u, 64u, 5000u}) {
    for (const bool general : {false, true}) {
      SCOPED_TRACE(std::to_string(keys) + (general ? " general" : " plain"));
      std::mt19937 rng(static_cast<unsigned>(keys));
      std::string text = "{";
      std::vector<std::string> order;
      std::map<std::string, int> last;
      for (std::size_t i = 0; i < keys * 2; ++i) {
        // Half the members repeat an earlier key (or a key seen later first).
        const std::string key = "k" + std::to_string(i % 2 == 0 ? i / 2 : rng() % keys);
        if (!last.count(key)) order.push_back(key);
        last[key] = static_cast<int>(i);
        text += (i ? "," : "") + std::string("\"") + key + "\":" + std::to_string(i);
      }
      text += general ? ",\"nan\":NaN}" : "}";
      const auto value = common::parse_json(text);
      ASSERT_EQ(value.size(), order.size() + (general ? 1 : 0));
      std::size_t at = 0;
      for (const auto& [key, item] : value.items()) {
        if (at == order.size()) break;
        EXPECT_EQ(key, order[at]);
        EXPECT_EQ(item, last[order[at]]) << key;
        ++at;
      }
    }
  }
}

// Containers read one after another at one depth are each what their own
// text says, whatever the one before them held: a sibling of a large
// (indexed) object, of an object with a repeated key, or of a packed array
// gets none of its keys, members or elements. nlohmann's own reader (first
// position, last value as well) is the oracle.
TEST(JsonText, SiblingContainersReadAsTheirOwnText) {
  std::string many = "{";
  for (int i = 0; i < 12; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  many += "}";
  std::string conversation = "{\"messages\":[";
  for (int i = 0; i < 40; ++i)
    conversation += std::string(i ? "," : "") + "{\"role\":\"" + (i % 2 ? "assistant" : "user") +
                    "\",\"content\":\"turn " + std::to_string(i) + "\"" + (i % 3 ? "" : ",\"name\":\"n\"") + "}";
  conversation += "]}";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"after an indexed object", "[" + many + ",{\"k3\":\"x\",\"k3\":\"y\",\"z\":1},{}]"},
      {"after a repeated key", R"({"a":{"x":1,"y":2,"x":3},"b":{"y":4},"c":{"x":5}})"},
      {"deeper, between shallower", R"([{"a":{"b":{"c":1,"d":2}}},{"a":{"b":{"d":3}}},{"a":[]}])"},
      {"after long arrays of scalars", R"([[1,2,3,4,5],[6],["s",7,8],[9,10,11]])"},
      {"a conversation", conversation},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::string expected = common::dumps(nlohmann::ordered_json::parse(text));
    EXPECT_EQ(common::dumps(common::parse_json(text)), expected);
    nlohmann::ordered_json packed = common::parse_json(text, common::JsonParseOptions{.pack_arrays_from = 2});
    common::unpack_arrays(packed);
    EXPECT_EQ(common::dumps(packed), expected);
    // The general reader (a NaN sends the document there) builds alike.
    const auto general = common::parse_json("[" + text + ",NaN]", common::JsonParseOptions{.allow_non_finite = true});
    ASSERT_EQ(general.size(), 2u);
    EXPECT_EQ(common::dumps(general[0]), expected);
  }
}

// A document reads the same whatever the thread read before it: one broken
// partway (its open containers' members never placed), one of many keys or
// deep nesting, or one holding a long array of scalars.
TEST(JsonText, ADocumentReadsAloneWhateverTheThreadReadBefore) {
  std::string many = "{\"a\":{";
  for (int i = 0; i < 40; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  const std::string deep = std::string(30, '[') + "1" + std::string(30, ']');
  const std::vector<std::pair<const char*, std::string>> before = {
      {"broken in an object of many keys", many + ",\"x\":"},
      {"broken after a repeated key", R"({"a":{"x":1,"y":2,"x":)"},
      {"broken in a long array", R"({"a":[1,2,3,4,5,6)"},
      {"broken at depth", std::string(20, '[') + "{\"x\":[1,"},
      {"whole, of many keys", many + "}}"},
      {"whole, deep", deep},
  };
  const std::vector<std::string> after = {R"({"a":{"x":1}})", R"({"a":[{"y":2},{"x":3,"y":4}],"b":"z"})",
                                          R"({"c":[[1,2],{"k1":"v"}],"b":[1,2,3]})"};
  for (const auto& [name, first] : before) {
    for (const std::string& text : after) {
      SCOPED_TRACE(std::string(name) + " then " + text);
      for (const auto& options : {common::JsonParseOptions{}, common::JsonParseOptions{.pack_arrays_from = 2}}) {
        try {
          (void)common::parse_json(first, options);
        } catch (const std::exception&) {
        }
        nlohmann::ordered_json read = common::parse_json(text, options);
        common::unpack_arrays(read);
        EXPECT_EQ(common::dumps(read), common::dumps(nlohmann::ordered_json::parse(text)));
        try {
          (void)common::parse_json_members(first, {"a"});
        } catch (const std::exception&) {
        }
        const nlohmann::ordered_json whole = nlohmann::ordered_json::parse(text);
        nlohmann::ordered_json wanted = nlohmann::ordered_json::object();
        if (whole.contains("b")) wanted["b"] = whole["b"];
        EXPECT_EQ(common::dumps(common::parse_json_members(text, {"b"})), common::dumps(wanted));
      }
    }
  }
}

// Reading an object costs time in proportion to its size, not to the square
// of its key count: ten times the keys take about ten times as long (a square
// law would make it a hundred). Timed in the thread's own processor time, so
// that a loaded machine's waits for a processor do not count.
TEST(JsonText, ObjectsOfManyKeysReadInLinearTime) {
  auto seconds_for = [&](std::size_t keys, bool general) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys; ++i) text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":1";
    text += general ? ",\"x\":NaN}" : "}";
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const double start = testsupport::thread_cpu_seconds();
      const auto value = common::parse_json(text);
      best = std::min(best, testsupport::thread_cpu_seconds() - start);
      EXPECT_EQ(value.size(), keys + (general ? 1 : 0));
    }
    return best;
  };
  for (const bool general : {false, true}) {
    const double small = seconds_for(20'000, general);
    const double large = seconds_for(200'000, general);
    EXPECT_LT(large, 40 * small + 0.05) << (general ? "general" : "plain") << ": " << small << " s, " << large << " s";
  }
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

namespace {

// Random JSON text rich in arrays of scalars: every number form the reader
// normalises (signs, exponents, trailing zeros, -0, beyond 64 bits, beyond a
// double), the non-finite tokens, and now and then a string (holding a
// comma), an array or an object late in a long array, which must unpack it.
class RandomDocument {
 public:
  explicit RandomDocument(unsigned seed) : rng_(seed) {}

  std::string make() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void scalar(std::string& out) {
    static const char* const kScalars[] = {
        "0",    "-0",    "7",     "-12",  "18446744073709551615", "-9223372036854775808", "18446744073709551616",
        "-123456789012345678901234567890", "1.5", "-0.0", "1e5", "1E-7", "2.50", "1e16", "123456789.125",
        "true", "false", "null", "1e400", "NaN", "-Infinity"};
    // The last three (non-finite) are rare.
    const std::size_t n = std::size(kScalars);
    out += kScalars[pick(20) == 0 ? n - 1 - pick(3) : pick(n - 3)];
  }

  void value(std::string& out, int depth) {
    const std::size_t kind = depth > 4 ? 0 : pick(10);
    if (kind < 3) return scalar(out);
    if (kind == 3) {
      out += pick(2) ? "\"a, b\"" : "\"\\u00e9\\n\"";
      return;
    }
    if (kind < 6) {
      out += '{';
      const std::size_t members = pick(4);
      for (std::size_t i = 0; i < members; ++i) {
        if (i) out += ',';
        out += "\"k" + std::to_string(pick(3)) + "\":";  // repeated keys too
        value(out, depth + 1);
      }
      out += '}';
      return;
    }
    out += '[';
    const std::size_t items = pick(3) == 0 ? pick(3) : 4 + pick(12);
    const bool scalars_only = pick(3) != 0;
    for (std::size_t i = 0; i < items; ++i) {
      if (i) out += pick(4) ? "," : " ,\n ";
      if (scalars_only) scalar(out); else value(out, depth + 1);
    }
    out += ']';
  }

  std::mt19937 rng_;
};

bool holds_packed(const ordered_json& v) {
  if (common::is_packed_array(v)) return true;
  if (v.is_structured())
    for (const auto& child : v)
      if (holds_packed(child)) return true;
  return false;
}

// What `dumps` gives, or the error it raises.
std::string written(const ordered_json& v, const JsonStyle& style) {
  try {
    return common::dumps(v, style);
  } catch (const common::JsonEncodeError& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

// Packed arrays (with a tiny threshold, so that small documents hold many)
// write the same bytes in every style as the plain parse, unpack to an equal
// value, and malformed text fails with the same message.
TEST(JsonText, PackedArraysWriteAndUnpackAsThePlainParse) {
  const char* const styles[] = {"compact",  "canonical", "compact_sorted_ascii", "compact_ascii", "standard",
                                "standard_utf8", "indent2", "indent2_sorted", "indent2_utf8"};
  std::size_t packed_documents = 0;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    const std::string text = RandomDocument(seed).make();
    for (const bool finite_only : {false, true}) {
      common::JsonParseOptions plain_options{.allow_non_finite = !finite_only};
      common::JsonParseOptions packing_options = plain_options;
      packing_options.pack_arrays_from = 3;
      SCOPED_TRACE(text);
      for (const std::size_t cut : {text.size(), text.size() / 2}) {
        const std::string_view doc(text.data(), cut);
        std::string plain_error, packed_error;
        ordered_json plain, packed;
        try {
          plain = common::parse_json(doc, plain_options);
        } catch (const common::JsonDecodeError& e) {
          plain_error = e.what();
        }
        try {
          packed = common::parse_json(doc, packing_options);
        } catch (const common::JsonDecodeError& e) {
          packed_error = e.what();
        }
        ASSERT_EQ(packed_error.empty(), plain_error.empty()) << plain_error << packed_error;
        if (!plain_error.empty()) {
          // A document with big integers or non-finite tokens is read
          // rewritten, which moves the column a message names.
          const bool rewritten = doc.find("NaN") != doc.npos || doc.find("Infinity") != doc.npos ||
                                 std::regex_search(doc.begin(), doc.end(), std::regex("[0-9]{20}"));
          if (!rewritten) {
            EXPECT_EQ(packed_error, plain_error);
          }
          continue;
        }
        packed_documents += holds_packed(packed);
        for (const char* style : styles) EXPECT_EQ(written(packed, style_named(style)), written(plain, style_named(style))) << style;
        common::unpack_arrays(packed);
        EXPECT_FALSE(holds_packed(packed));
        EXPECT_EQ(common::dumps(packed, common::json_style::standard), common::dumps(plain, common::json_style::standard));
        if (text.find("NaN") == std::string::npos) {
          EXPECT_EQ(packed, plain);  // (NaN equals nothing)
        }
      }
    }
  }
  // The documents did exercise packing.
  EXPECT_GT(packed_documents, 100u);
}

TEST(JsonText, OnlyLongArraysOfFiniteScalarsArePacked) {
  const common::JsonParseOptions packing{.pack_arrays_from = 3};
  struct Case {
    const char* text;
    bool packed;
  };
  for (const auto& c : std::vector<Case>{{"[1,2]", false},
                                         {"[1,2.0,null]", true},
                                         {"[true,false,123456789012345678901234567890]", true},
                                         {"[1,2,3,\"4\"]", false},
                                         {"[1,2,3,[4]]", false},
                                         {"[1,2,3,{}]", false},
                                         {"[1,2,3,NaN]", false}}) {
    const ordered_json v = common::parse_json(c.text, packing);
    EXPECT_EQ(common::is_packed_array(v), c.packed) << c.text;
    EXPECT_EQ(common::dumps(v), common::dumps(common::parse_json(c.text))) << c.text;
  }
  // Inside an object too; the packed form holds the elements' compact text.
  const ordered_json v = common::parse_json(R"({"a":[1E2, -0, 5e-5 ,true]})", packing);
  ASSERT_TRUE(common::is_packed_array(v["a"]));
  const auto& bin = v["a"].get_binary();
  EXPECT_EQ(std::string(bin.begin(), bin.end()), "100.0,0,5e-05,true");
  EXPECT_EQ(common::dumps(v, common::json_style::indent2), "{\n  \"a\": [\n    100.0,\n    0,\n    5e-05,\n    true\n  ]\n}");
}

// String literals are written a word at a time over plain ASCII; on random
// texts mixing plain runs of every length with escapes, DEL, multi-byte
// characters and broken sequences they must match nlohmann's own string
// escaping (which agrees with ours on strings) byte for byte, refusals
// included, whether written whole or handed over in pieces.
TEST(JsonText, StringLiteralsMatchAPlainEscaperOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "a", "Z", " ", "~", "/", "0123456789abcdefghij", "\"", "\\", "\n", "\r", "\t", "\b", "\f",
      std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80",
      "\xff", "\xc3", "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80", "\x80"};
  std::mt19937 rng(4812);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 24);
    for (int k = 0; k < count; ++k) {
      // Mostly plain runs, so that words of eight bytes are read whole.
      if (rng() % 3 != 0) {
        text.append(rng() % 17, static_cast<char>('a' + rng() % 26));
      } else {
        text += pieces[rng() % pieces.size()];
      }
    }
    for (const bool ascii : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " ascii " << ascii);
      std::optional<std::string> expected;
      try {
        expected = nlohmann::json(text).dump(-1, ' ', ascii);
      } catch (const nlohmann::json::type_error&) {
      }
      std::string got = "prefix";
      if (expected) {
        ASSERT_NO_THROW(common::append_json_string(got, text, ascii));
        ASSERT_EQ(got, "prefix" + *expected);
      } else {
        ASSERT_THROW(common::append_json_string(got, text, ascii), common::JsonEncodeError);
      }
      if (ascii) continue;
      // Handed over in pieces, the same literal without its quotes.
      std::string joined, scratch;
      auto join = [&] {
        common::for_each_json_string_piece(text, scratch, [&](std::string_view piece) { joined.append(piece); });
      };
      if (expected) {
        ASSERT_NO_THROW(join());
        ASSERT_EQ("\"" + joined + "\"", *expected);
      } else {
        ASSERT_THROW(join(), common::JsonEncodeError);
      }
    }
  }
}

// Long strings are scanned many bytes at a time: one byte that is not plain
// ASCII, at every place of a long run (inside a wide step, at its edges, in
// the tail), is written as a plain escaper writes it and read back as it
// was; a raw control byte there makes the reader refuse the text.
TEST(JsonText, LongStringsSeeEveryByteThatIsNotPlain) {
  const std::string plain_run(700, 'q');
  struct OddByte {
    std::string bytes;
    bool readable_raw;  // may stand unescaped inside a string literal
  } odd_bytes[] = {{"\"", false}, {"\\", false}, {std::string(1, '\0'), false}, {"\x1f", false},
                  {"\n", false}, {"\x7f", true}, {"\xc3\xa9", true},        {"\xe2\x80\x94", true}};
  for (const OddByte& odd : odd_bytes) {
    for (std::size_t at = 0; at < plain_run.size(); at += (at < 40 || at > 600 ? 1 : 3)) {
      std::string text = plain_run;
      text.replace(at, 1, odd.bytes);
      SCOPED_TRACE(::testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(odd.bytes[0]))
                                        << " at " << at);
      for (const bool ascii : {false, true}) {
        std::string written;
        common::append_json_string(written, text, ascii);
        ASSERT_EQ(written, nlohmann::json(text).dump(-1, ' ', ascii));
        ASSERT_EQ(common::parse_json(written), ordered_json(text));
      }
      const std::string raw = "\"" + text + "\"";
      if (odd.readable_raw) {
        ASSERT_EQ(common::parse_json(raw), ordered_json(text));
      } else if (odd.bytes != "\"" && odd.bytes != "\\") {
        ASSERT_THROW(common::parse_json(raw), std::exception);
      }
    }
  }
}

// Reading a few members of a document gives what the whole parse gives for
// them, whichever reader takes the text: members of nested objects with a
// dropped key's name stay, a repeated wanted key keeps its first place and
// last value, a document that is no object comes back whole, and what the
// whole parse refuses is refused.
TEST(JsonText, ParseMembersKeepsOnlyTheWantedMembersOfTheRoot) {
  const std::vector<std::string> texts = {
      R"({"id":"a","usage":{"prompt_tokens":3,"id":[1,{"id":2}]},"choices":[{"message":{"content":"x"}}]})",
      R"({"choices":[],"usage":1,"choices":[{"id":{"usage":null}}],"other":{"a":[[],{}],"b":"\u00e9"}})",
      R"({"other":[1,2,3],"more":{"usage":5},"last":true})",
      R"({"other":NaN,"usage":{"n":123456789012345678901234567890},"x":Infinity})",
      R"({"usage":"a\ud83d\ude00b","pad":"  \"quoted\" ","choices":-0.5e3})",
      R"([{"usage":1},2])",
      R"("usage")",
      R"(12)",
      R"({})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ordered_json expected = common::parse_json(text);
    if (expected.is_object()) {
      ordered_json kept = ordered_json::object();
      for (auto it = expected.begin(); it != expected.end(); ++it)
        if (it.key() == "usage" || it.key() == "choices") kept[it.key()] = it.value();
      expected = kept;
    }
    const ordered_json got = common::parse_json_members(text, {"usage", "choices"});
    EXPECT_EQ(common::dumps(got, common::json_style::compact), common::dumps(expected, common::json_style::compact));
  }
  for (const std::string bad : {R"({"usage":1,"other":[1,}")", R"({"other":"\ud800","usage":1})", R"({"usage":1} x)",
                                R"({"other":01})", "{\"other\":\"\xff\"}", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(common::parse_json(bad), common::JsonDecodeError);
    EXPECT_THROW(common::parse_json_members(bad, {"usage"}), common::JsonDecodeError);
  }
}
