// The one binder of the core's bodies and query parameters: its coercion
// table, defaults, bounds, and the shape of the 422 detail.
#include <gtest/gtest.h>

#include <limits>

#include "core/api/binder.hpp"

namespace {

using core::api::bind_body;
using core::api::bind_query;
using core::api::Field;
using core::api::FieldType;
using core::api::RequestValidationError;
using json = nlohmann::ordered_json;

// The bound value, or the first issue's "type" prefixed with "!".
json bind_one(FieldType type, const std::string& body_value) {
  // The field is required and the value text is spliced into the body unquoted, so inputs must be
  // spelled as JSON: the raw literal "x" with its quotes is a string, a bare 1 is a number.
  std::vector<Field> fields{Field{.name = "v", .type = type, .required = true}};
  try {
    return bind_body(fields, "application/json", "{\"v\": " + body_value + "}")["v"];
  } catch (const RequestValidationError& e) {
    // The "!" keeps a refusal apart from a bound string in the same result type. at(0) throws if
    // the error carries no issue, so an empty list fails the test instead of being read past its
    // end.
    return "!" + e.issues().at(0).type;
  }
}

TEST(Binder, BodyCoercionTable) {
  struct Case {
    FieldType type;
    std::string input;
    // Either the bound value or "!" and an issue type, matching what bind_one returns.
    json expected;
  };
  const std::vector<Case> cases = {
      {FieldType::String, R"("x")", "x"},
      {FieldType::String, "1", "!string_type"},
      {FieldType::String, "true", "!string_type"},
      {FieldType::String, "null", "!string_type"},
      {FieldType::Integer, "4", 4},
      {FieldType::Integer, "4.0", 4},
      {FieldType::Integer, "4.5", "!int_from_float"},
      {FieldType::Integer, R"(" 12 ")", 12},
      {FieldType::Integer, R"("4.2")", "!int_parsing"},
      {FieldType::Integer, "true", 1},
      {FieldType::Integer, "[1]", "!int_type"},
      // Integers are 64-bit signed: past either end is refused, never wrapped.
      {FieldType::Integer, "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {FieldType::Integer, "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {FieldType::Integer, "9223372036854775808", "!less_than_equal"},
      {FieldType::Integer, "18446744073709551615", "!less_than_equal"},
      {FieldType::Integer, "1e19", "!less_than_equal"},
      {FieldType::Integer, "-1e19", "!greater_than_equal"},
      {FieldType::Integer, "100000000000000000000000", "!less_than_equal"},
      {FieldType::Integer, "-100000000000000000000000", "!greater_than_equal"},
      {FieldType::Integer, "1" + std::string(400, '0'), "!less_than_equal"},
      {FieldType::Number, "1", 1},
      {FieldType::Number, "1.5", 1.5},
      {FieldType::Number, R"("2.5")", 2.5},
      {FieldType::Number, R"("abc")", "!float_parsing"},
      {FieldType::Number, "{}", "!float_type"},
      {FieldType::Boolean, "true", true},
      {FieldType::Boolean, "0", false},
      {FieldType::Boolean, "1.0", true},
      {FieldType::Boolean, "2", "!bool_parsing"},
      {FieldType::Boolean, R"("YES")", true},
      {FieldType::Boolean, R"("off")", false},
      {FieldType::Boolean, R"("maybe")", "!bool_parsing"},
      {FieldType::Boolean, "[1]", "!bool_type"},
      {FieldType::Boolean, "null", "!bool_type"},
      {FieldType::Object, R"({"a":1})", json{{"a", 1}}},
      {FieldType::Object, "[]", "!dict_type"},
      {FieldType::Array, "[1,2]", json::array({1, 2})},
      {FieldType::Array, R"("a")", "!list_type"},
      {FieldType::Any, "null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Numbers in this JSON type compare by value across integer and floating kinds, so 4 and 4.0
    // are equal here, but a boolean never equals a number. The row of an Integer field given true
    // therefore proves that a real 1 comes back.
    EXPECT_EQ(bind_one(c.type, c.input), c.expected);
  }
}

// Past 64 bits an integer is refused, never wrapped: a field's own bound
// speaks first, an array names the item.
TEST(Binder, IntegersBeyondSixtyFourBitsNeverWrap) {
  // The bound is held as a double, yet the message has to print it as 1000, without a decimal
  // part.
  std::vector<Field> bounded{Field{.name = "tokens", .type = FieldType::Integer, .required = true, .le = 1000.0}};
  // No bound is declared here, so the message must fall back to the largest 64-bit signed value.
  std::vector<Field> items{
      Field{.name = "ids", .type = FieldType::Array, .required = true, .item_type = FieldType::Integer}};
  struct Case {
    const std::vector<Field>* fields;
    std::string body;
    // The last element of a location is a zero-based number when an array item is at fault: 1
    // means the second item.
    json loc;
    std::string msg;
  };
  // 18446744073709551615 is 2^64 - 1. Stored into a signed 64-bit integer it would become -1,
  // which satisfies "at most 1000", so a check made after the conversion would let it through. The
  // 24-digit number fits no 64-bit type, signed or unsigned, and must end in the same message.
  const std::vector<Case> cases = {
      {&bounded, R"({"tokens": 18446744073709551615})", json::array({"body", "tokens"}),
       "Input should be less than or equal to 1000"},
      {&bounded, R"({"tokens": 100000000000000000000000})", json::array({"body", "tokens"}),
       "Input should be less than or equal to 1000"},
      {&items, R"({"ids": [1, 18446744073709551615]})", json::array({"body", "ids", 1}),
       "Input should be less than or equal to 9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      const auto bound = bind_body(*c.fields, "application/json", c.body);
      // Records the failure and goes on with the next case; the dump shows which value a wrong
      // conversion produced.
      ADD_FAILURE() << "accepted as " << bound.dump();
    } catch (const RequestValidationError& e) {
      // ASSERT, not EXPECT, because the lines below index the first issue and an empty list must
      // stop the test before that.
      ASSERT_EQ(e.issues().size(), 1u);
      EXPECT_EQ(e.issues()[0].loc, c.loc);
      EXPECT_EQ(e.issues()[0].msg, c.msg);
    }
  }
  // The largest value itself is still accepted as an array item, so refusal starts exactly one
  // past it.
  EXPECT_EQ(bind_body(items, "application/json", R"({"ids": [9223372036854775807]})")["ids"][0],
            std::numeric_limits<std::int64_t>::max());
}

TEST(Binder, DefaultsNullsAndUndeclaredFields) {
  std::vector<Field> fields{
      Field{.name = "source", .type = FieldType::String, .default_value = "unknown"},
      Field{.name = "confirmed", .type = FieldType::Boolean, .default_value = false},
      Field{.name = "note", .type = FieldType::String, .default_value = nullptr, .nullable = true},
  };
  // With no content type the body is still read as JSON. The undeclared "extra" is dropped, the
  // two absent fields take their defaults, and the explicit null stands because "note" is
  // nullable.
  auto bound = bind_body(fields, std::nullopt, R"({"extra": 1, "note": null})");
  // Comparing the text also pins the key order, which this JSON type keeps as inserted: the order
  // of the field list.
  EXPECT_EQ(bound.dump(), R"({"source":"unknown","confirmed":false,"note":null})");
  // A media type ending in +json counts as JSON, and its charset parameter does not get in the
  // way.
  EXPECT_EQ(bind_body(fields, "application/vnd.api+json; charset=utf-8", R"({"confirmed":true})")["confirmed"], true);
}

// One field has a bad value and the other is absent. Binding must not stop at the first problem,
// so both show up, in the order of the field list.
TEST(Binder, RefusalsListEveryFieldWithItsLocation) {
  std::vector<Field> fields{
      Field{.name = "a", .type = FieldType::Integer, .required = true},
      Field{.name = "b", .type = FieldType::String, .required = true},
  };
  try {
    bind_body(fields, "application/json", R"({"a": "x"})");
    FAIL();
  } catch (const RequestValidationError& e) {
    // The text comparison fixes the key order inside each entry too. A missing field has no value
    // of its own to echo, so its "input" is the whole body, here {"a":"x"}.
    EXPECT_EQ(e.detail().dump(),
              R"([{"type":"int_parsing","loc":["body","a"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"},)"
              R"({"type":"missing","loc":["body","b"],"msg":"Field required","input":{"a":"x"}}])");
  }
}

// A refusal echoes a bounded part of what was sent, whatever was sent, and
// always as standard JSON.
TEST(Binder, RefusalsStaySmallAndWritable) {
  std::vector<Field> fields{
      Field{.name = "roots", .type = FieldType::Array, .item_type = FieldType::String},
      Field{.name = "a", .type = FieldType::String, .required = true},
      Field{.name = "b", .type = FieldType::String, .required = true},
  };
  // A hundred thousand numbers for an array of strings, so each item is an issue of its own. The
  // loop starts at 1 because the first item is already in the text.
  std::string many = "1";
  for (int i = 1; i < 100'000; ++i) many += ",1";
  // An object of 10,001 members: "x" with a very long string, then k0 to k9999. Neither required
  // field is among them, so both entries echo this object. One member is shown and the other
  // 10,000 are only counted.
  std::string keys = R"({"x":")" + std::string(100'000, 'y') + "\"";
  for (int i = 0; i < 10'000; ++i) keys += ",\"k" + std::to_string(i) + "\":1";
  keys += "}";
  struct Case {
    const char* name;
    std::string body;
    std::size_t entries;     // in "detail", the last one counting the rest
    std::string last_msg;    // that entry's "msg" (empty: no such entry)
    std::string in_reply;    // a piece the written reply holds
  };
  // The first row ties two numbers together: 100,000 failures less the 99,990 counted in the
  // message leaves ten shown, so a different MAX_ISSUES_SHOWN needs a different text here. In the
  // third row NaN and the infinities are read, then refused by type, one entry for each value, and
  // echoed as strings because standard JSON has no such numbers.
  const std::vector<Case> cases = {
      {"a hundred thousand failing items", R"({"a":"1","b":"2","roots":[)" + many + "]}",
       core::api::MAX_ISSUES_SHOWN + 1, "99990 more errors not shown", R"("loc":["body","roots",0])"},
      {"a large body missing two fields", keys, 2, "", R"("…":"10000 more members")"},
      {"NaN and the infinities", R"({"a":NaN,"b":-Infinity,"roots":[Infinity]})", 3, "", R"("input":"NaN")"},
      {"bytes that are no UTF-8", "{\"a\":\"\xff\"}", 1, "", "JSON decode error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      bind_body(fields, "application/json", c.body);
      ADD_FAILURE() << "accepted";
    } catch (const RequestValidationError& e) {
      const json detail = e.detail();
      std::string written;
      // The JSON library throws when it serializes a string that is not valid UTF-8, so echoing
      // the raw bytes of the last case would fail here.
      ASSERT_NO_THROW(written = core::api::validation_reply(e).body);
      // The first body alone is about 200,000 characters long. The failure output is cut to 500 so
      // that a broken limit does not flood the log.
      EXPECT_LT(written.size(), 6000u) << written.substr(0, 500);
      EXPECT_NE(written.find(c.in_reply), std::string::npos) << written;
      // Has to stop the test on a mismatch, since back() below needs a non-empty array.
      ASSERT_EQ(detail.size(), c.entries) << written;
      for (const auto& entry : detail) {
        // The closing entry that counts the rest carries the same four keys, so a client can read
        // every entry alike.
        for (const char* key : {"type", "loc", "msg", "input"}) EXPECT_TRUE(entry.contains(key)) << entry.dump();
      }
      if (!c.last_msg.empty()) {
        EXPECT_EQ(detail.back()["type"], "too_many_errors");
        EXPECT_EQ(detail.back()["msg"], c.last_msg);
      }
    }
  }
}

TEST(Binder, BodiesThatAreNotJsonObjects) {
  // The only field has a default, so none of these refusals can come from a missing field: they
  // concern the body as a whole.
  std::vector<Field> fields{Field{.name = "confirmed", .type = FieldType::Boolean, .default_value = false}};
  struct Case {
    std::optional<std::string> content_type;
    std::string raw;
    const char* type;
  };
  // The content type decides before the content does: the text/plain row holds a valid object and
  // is still refused. Without a content type the body is parsed as JSON, so broken text gives
  // json_invalid there.
  const std::vector<Case> cases = {
      {"application/json", "", "missing"},
      {"text/plain", R"({"confirmed":true})", "model_attributes_type"},
      {"application/x-www-form-urlencoded", "confirmed=true", "model_attributes_type"},
      {"application/json", "[true]", "model_attributes_type"},
      {std::nullopt, "{not json", "json_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    try {
      bind_body(fields, c.content_type, c.raw);
      ADD_FAILURE() << "accepted";
    } catch (const RequestValidationError& e) {
      ASSERT_EQ(e.issues().size(), 1u);
      EXPECT_EQ(e.issues()[0].type, c.type);
      // The location stops at "body" and names no field.
      EXPECT_EQ(e.issues()[0].loc, json::array({"body"}));
    }
  }
}

// Values that are not finite never pass a bound, whichever sides it has: NaN
// compares false to everything and an infinity lies past any open side.
TEST(Binder, NonFiniteNumbersFailEveryBound) {
  struct Shape {
    const char* name;
    std::optional<double> ge, le;
  };
  // One-sided shapes matter because a plain comparison lets the far infinity through: -inf is at
  // most 120, and inf is at least 0.
  const std::vector<Shape> shapes = {{"lower only", 0.0, std::nullopt},
                                     {"upper only", std::nullopt, 120.0},
                                     {"both", 0.0, 120.0}};
  for (const auto& shape : shapes) {
    for (FieldType type : {FieldType::Number, FieldType::Integer}) {
      // The default of 6 must not stand in for a refused value; it is only for an absent one.
      std::vector<Field> fields{
          Field{.name = "minutes", .type = type, .default_value = 6, .ge = shape.ge, .le = shape.le}};
      // 1e999 overflows a double, whose largest value is about 1.8e308, so it belongs with the
      // spelled infinities.
      for (const char* text : {"nan", "NaN", "inf", "-inf", "Infinity", "1e999", "-1e999"}) {
        SCOPED_TRACE(std::string(shape.name) + " " + (type == FieldType::Number ? "number " : "integer ") + text);
        try {
          const auto bound = bind_query(fields, std::string("minutes=") + text);
          ADD_FAILURE() << "accepted as " << bound.dump();
        } catch (const RequestValidationError& e) {
          ASSERT_EQ(e.issues().size(), 1u);
          EXPECT_EQ(e.issues()[0].loc, json::array({"query", "minutes"}));
          // The echo is the text as it was sent, such as "1e999", not the number it was read as.
          // The issue type is left unchecked.
          EXPECT_EQ(e.issues()[0].input, text);
        }
      }
    }
  }
  // A JSON body cannot spell NaN, but an overflowing literal reads as infinite.
  std::vector<Field> body{Field{.name = "minutes", .type = FieldType::Number, .required = true, .ge = 0.0}};
  // Infinity satisfies the lower bound of 0, so only a check for finite values can refuse this.
  EXPECT_THROW(bind_body(body, "application/json", R"({"minutes": 1e999})"), RequestValidationError);
}


TEST(Binder, QueryTextBoundsAndLastValue) {
  std::vector<Field> fields{
      Field{.name = "project_id", .type = FieldType::String, .default_value = "default"},
      Field{.name = "limit", .type = FieldType::Integer, .default_value = 20, .ge = 1, .le = 100},
  };
  struct Case {
    const char* query;
    json expected;  // bound object, or the issue types
  };
  // The limit is tried on both ends of its range, 1 and 100, and one step outside each, 0 and 101.
  // A repeated name takes its last value, and %20 is decoded, so p%201 becomes "p 1".
  const std::vector<Case> cases = {
      {"", json{{"project_id", "default"}, {"limit", 20}}},
      {"limit=1", json{{"project_id", "default"}, {"limit", 1}}},
      {"limit=100&project_id=p%201", json{{"project_id", "p 1"}, {"limit", 100}}},
      {"limit=5&limit=7", json{{"project_id", "default"}, {"limit", 7}}},
      {"limit=0", json::array({"greater_than_equal"})},
      {"limit=101", json::array({"less_than_equal"})},
      {"limit=abc", json::array({"int_parsing"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    try {
      // An object never equals an array, so a wrong acceptance fails here and a wrong refusal
      // fails in the handler. Key order counts in this comparison: the third query sends limit
      // first, yet project_id comes first in the result, as declared.
      EXPECT_EQ(bind_query(fields, c.query), c.expected);
    } catch (const RequestValidationError& e) {
      json types = json::array();
      for (const auto& issue : e.issues()) types.push_back(issue.type);
      EXPECT_EQ(types, c.expected);
      EXPECT_EQ(e.issues()[0].loc, json::array({"query", "limit"}));
    }
  }
  try {
    bind_query(fields, "limit=0");
  } catch (const RequestValidationError& e) {
    // The bound is a double in the field but appears as 1, not 1.0, in both the message and the
    // context.
    EXPECT_EQ(e.issues()[0].msg, "Input should be greater than or equal to 1");
    EXPECT_EQ(e.issues()[0].ctx.dump(), R"({"ge":1})");
  }
  std::vector<Field> required{Field{.name = "chat_session_id", .type = FieldType::String, .required = true}};
  // An undeclared parameter does not make up for the missing required one.
  EXPECT_THROW(bind_query(required, "scope=session"), RequestValidationError);
}

}  // namespace
