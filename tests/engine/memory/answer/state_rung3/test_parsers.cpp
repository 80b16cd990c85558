// The producer's parsers and normalizers: the normalizer table (numbers,
// booleans, dates anchored on the evidence's valid time), cue templates as
// whole-word phrases, lexicon matches, value types, and the order in which
// `_promoted_value` refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "engine/memory/answer/state_rung3/parsers.hpp"

namespace {

namespace r3 = engine::memory::state_rung3;
namespace si = engine::memory::state_index;
using r3::Json;

// The derived value as canonical JSON text, or the refusal's message.
std::string derived(const std::string& surface, const std::string& normalizer, const std::string& valid_from = "") {
  // Values and refusals can share one expected column because a derived string is dumped with its
  // JSON quotes, while a message has none. Only `Rung3StateError` counts as a refusal; other
  // exceptions escape to the test.
  try {
    return common::dumps(r3::_source_derived_value(surface, normalizer, valid_from), common::json_style::canonical);
  } catch (const r3::Rung3StateError& e) {
    return e.what();
  }
}

TEST(Parsers, NormalizerTable) {
  // The anchor for relative dates: "yesterday" gives 2024-05-09 and "3 days ago" gives 2024-05-07.
  const std::string at = "2024-05-10T08:00:00Z";
  // Commas are dropped, not read as decimal marks, so "1,5" is 15. Large numbers pass through a
  // double: 123456789012345678901 comes out as 123456789012345683968, the nearest value a double
  // can hold. Case folding also collapses whitespace, so a no-break space followed by a space
  // becomes one space. Dates need an anchor even when the surface is already a full ISO date.
  struct Case {
    std::string surface, normalizer, valid_from, expected;
  } cases[] = {
      {"  Tabs ", "verbatim-v1", "", "\"  Tabs \""},
      {" Light\u00a0 MODE ", "casefold-v1", "", "\"light mode\""},
      {"1,234", "number-v1", "", "1234"},
      {"1,5", "number-v1", "", "15"},
      {"3.50", "number-v1", "", "3.5"},
      {"12.0", "number-v1", "", "12"},
      {"-0.0", "number-v1", "", "0"},
      {"1e3", "number-v1", "", "1000"},
      {" +.5 ", "number-v1", "", "0.5"},
      {"twelve", "number-v1", "", "12"},
      {"twenty-five", "number-v1", "", "25"},
      {"1e20", "number-v1", "", "100000000000000000000"},
      {"123456789012345678901", "number-v1", "", "123456789012345683968"},
      {"nan", "number-v1", "", "source_value number must be finite"},
      {"-Infinity", "number-v1", "", "source_value number must be finite"},
      {"1e400", "number-v1", "", "source_value number must be finite"},
      {"about twelve-ish", "number-v1", "", "source_value is not a deterministic number"},
      {"1_000", "number-v1", "", "source_value is not a deterministic number"},
      {"\u0661\u0662", "number-v1", "", "source_value is not a deterministic number"},
      {"1e", "number-v1", "", "source_value is not a deterministic number"},
      {" Enabled ", "boolean-v1", "", "true"},
      {"OFF", "boolean-v1", "", "false"},
      {"maybe", "boolean-v1", "", "source_value is not a deterministic boolean"},
      {"turned on", "boolean-v1", "", "source_value is not a deterministic boolean"},
      {"yesterday", "iso-date-v1", at, "\"2024-05-09\""},
      {"3 days ago", "iso-date-v1", at, "\"2024-05-07\""},
      {"2024-05-01", "iso-date-v1", at, "\"2024-05-01\""},
      {"yesterday", "iso-date-v1", "", "source_value is not a deterministically resolvable date"},
      {"2024-05-01", "iso-date-v1", "", "source_value is not a deterministically resolvable date"},
      {"someday", "iso-date-v1", at, "source_value is not a deterministically resolvable date"},
      {"x", "rot13-v1", "", "unsupported producer normalizer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derived(c.surface, c.normalizer, c.valid_from), c.expected) << c.normalizer << " " << c.surface;
  }
  // A whole number keeps the integer type; a fraction is a real.
  EXPECT_TRUE(r3::_source_derived_value("12.0", "number-v1", "").is_number_integer());
  EXPECT_TRUE(r3::_source_derived_value("3.50", "number-v1", "").is_number_float());
  // An anchor that is not a calendar date is no refusal: it passes through.
  EXPECT_THROW(r3::_source_derived_value("yesterday", "iso-date-v1", "2024-13-10"), engine::ValueError);
  // EXPECT_THROW also accepts types derived from `ValueError`, so the line above could pass on a
  // refusal. This second call catches `Rung3StateError` first to tell the two apart.
  try {
    r3::_source_derived_value("yesterday", "iso-date-v1", "2024-13-10");
  } catch (const r3::Rung3StateError&) {
    ADD_FAILURE() << "an impossible anchor must not read as a refusal";
  } catch (const engine::ValueError&) {
  }
}

TEST(Parsers, TemplatesAttestAsWholeWordPhrases) {
  struct Case {
    std::string quote, surface;
    std::vector<std::string> templates;
    bool attests;
  } cases[] = {
      {"My indent style is tabs.", "tabs", {"my indent style is {value}"}, true},
      {"my indent style isn't tabs", "tabs", {"my indent style is {value}"}, false},
      {"since May I live in New-York City", "New York", {"I live in {value}"}, true},
      {"I now live in New York", "New York", {"I live in {value}"}, false},
      {"Platform is my team", "Platform", {"my team is {value}", "{value} is my team"}, true},
      {"my team is platformer", "platform", {"my team is {value}"}, false},
      {"my team is platform", "  ", {"my team is {value}"}, false},
      {"my team is platform", "platform", {}, false},
      {"Our deploy target is Prod-US now.", "Prod-US", {"our deploy target is {value}"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(r3::_template_attests(c.quote, c.surface, c.templates), c.attests) << c.quote;
}

TEST(Parsers, ValueTypesConvertNothing) {
  // The text "12" is not a number, true is not a number and 1 is not a boolean, so an earlier step
  // has to produce the right type. An integer too large for 64 bits still counts as a number.
  struct Case {
    Json value;
    std::string type;
    bool accepted;
  } cases[] = {
      {"12", "scalar", true},       {true, "scalar", true},     {"12", "string", true},  {12, "string", false},
      {12, "number", true},         {1.5, "number", true},      {"12", "number", false}, {true, "number", false},
      {true, "boolean", true},      {1, "boolean", false},      {"true", "boolean", false},
      {common::make_big_integer("123456789012345678901"), "number", true},
  };
  for (const auto& c : cases) {
    // The validator reports only by throwing, so a row counts as accepted unless the handler below
    // runs.
    bool accepted = true;
    try {
      r3::_validate_value_type(c.value, c.type);
    } catch (const r3::Rung3StateError& e) {
      accepted = false;
      EXPECT_EQ(std::string(e.what()), "value does not conform to producer type " + c.type);
    }
    EXPECT_EQ(accepted, c.accepted) << common::dumps(c.value) << " " << c.type;
  }
}

// Fills in only what the chosen parser uses: templates for cue-template-v1, a lexicon for
// exact-lexicon-v1, and both for cue-lexicon-v1.
r3::StateKeySpec spec(const std::string& parser, const std::string& normalizer = "verbatim-v1",
                      const std::string& value_type = "scalar") {
  r3::StateKeySpec k;
  k.entity = "user";
  k.predicate = "theme";
  k.promotion_parser = parser;
  k.promotion_version = "r1";
  k.normalizer = normalizer;
  k.value_type = value_type;
  if (parser == "cue-template-v1" || parser == "cue-lexicon-v1") k.promotion_templates = {"my theme is {value}"};
  if (parser == "cue-lexicon-v1" || parser == "exact-lexicon-v1") {
    // Each entry pairs a surface with the value it stands for. "light" is only a value here, so
    // the surface "light" is absent from the lexicon and refused below, while "light mode" yields
    // "light".
    k.promotion_lexicon = {Json::array({"dark", "dark"}), Json::array({"light mode", "light"})};
  }
  return k;
}

si::StateSurfaceEvidence evidence(const std::string& quote, const Json& surface, const std::string& operation = "set") {
  si::StateSurfaceEvidence e;
  e.source_quote = quote;
  e.surface_value = surface;
  e.operation = operation;
  e.valid_from = "2024-05-10T08:00:00Z";
  return e;
}

// Same scheme as `derived`: the canonical JSON of the promoted value, or the message of the
// refusal.
std::string promoted(const si::StateSurfaceEvidence& e, const r3::StateKeySpec& k) {
  try {
    return common::dumps(r3::_promoted_value(e, k), common::json_style::canonical);
  } catch (const r3::Rung3StateError& err) {
    return err.what();
  }
}

TEST(Parsers, PromotedValueByParserInCheckOrder) {
  // Built as a template spec and then switched to "none", so the refusal comes from the parser
  // name and not from missing templates.
  r3::StateKeySpec none = spec("cue-template-v1");
  none.promotion_parser = "none";
  // The two lexicon specs map to a value of the wrong type, true for a number and 1 for a boolean.
  // They show that values taken from a lexicon go through the type check as well.
  r3::StateKeySpec lexicon_true = spec("exact-lexicon-v1", "verbatim-v1", "number");
  lexicon_true.promotion_lexicon = {Json::array({"on", true})};
  r3::StateKeySpec lexicon_one = spec("exact-lexicon-v1", "verbatim-v1", "boolean");
  lexicon_one.promotion_lexicon = {Json::array({"on", 1})};
  r3::StateKeySpec unknown = spec("cue-template-v1");
  unknown.promotion_parser = "regex-v9";
  // The opening rows fix the order: with parser "none" a delete is refused for the parser, with a
  // real one for being a delete, and a blank surface is refused before templates are tried. "Light
  // Mode" with two spaces still finds "light mode", but cue-lexicon-v1 also demands a cue
  // template, so the bare phrase passes only under exact-lexicon-v1. "12" with verbatim-v1 stays
  // text and fails the number type, while number-v1 turns "twelve" into 12.
  struct Case {
    si::StateSurfaceEvidence evidence;
    r3::StateKeySpec key;
    std::string expected;
  } cases[] = {
      {evidence("forget my theme", nullptr, "delete"), none, "no producer parser authorizes promotion"},
      {evidence("forget my theme", nullptr, "delete"), spec("cue-template-v1"),
       "raw deletion requires a producer-specific deletion parser"},
      {evidence("my theme is", " "), spec("cue-template-v1"), "surface_value is required"},
      {evidence("I like Dark", "Dark"), spec("cue-template-v1"), "surface evidence does not match a producer cue template"},
      {evidence("My theme is Dark", "Dark"), spec("cue-template-v1"), "\"Dark\""},
      {evidence("My theme is Dark", "Dark"), spec("cue-template-v1", "casefold-v1"), "\"dark\""},
      {evidence("My theme is twelve", "twelve"), spec("cue-template-v1", "number-v1", "number"), "12"},
      {evidence("My theme is 12", "12"), spec("cue-template-v1", "verbatim-v1", "number"),
       "value does not conform to producer type number"},
      {evidence("My theme is Light  Mode", "Light  Mode"), spec("cue-lexicon-v1"), "\"light\""},
      {evidence("Light  Mode", "Light  Mode"), spec("cue-lexicon-v1"),
       "surface evidence does not match a producer cue template"},
      {evidence("Light  Mode", "Light  Mode"), spec("exact-lexicon-v1"), "\"light\""},
      {evidence("My theme is light", "light"), spec("cue-lexicon-v1"), "surface evidence is absent from the producer lexicon"},
      {evidence("light", "light"), spec("exact-lexicon-v1"), "surface evidence is absent from the producer lexicon"},
      {evidence("on", "on"), lexicon_true, "value does not conform to producer type number"},
      {evidence("on", "on"), lexicon_one, "value does not conform to producer type boolean"},
      {evidence("My theme is Dark", "Dark"), unknown, "unsupported producer promotion parser"},
  };
  for (const auto& c : cases) EXPECT_EQ(promoted(c.evidence, c.key), c.expected) << c.evidence.source_quote;
}

}  // namespace
