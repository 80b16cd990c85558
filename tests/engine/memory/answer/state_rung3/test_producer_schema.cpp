// The producer schema: every broken declaration and its message, what the
// contract hash covers, the text forms that compare names, and resolution
// of a named pair to one declared key.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/answer/state_rung3/producer_schema.hpp"

namespace {

namespace r3 = engine::memory::state_rung3;
using r3::Json;
using r3::StateKeySpec;

// Only the two names are set. The other fields keep their StateKeySpec defaults, and those must
// form an acceptable key that promotes nothing, because cases below such as "alias equal to its
// predicate" expect acceptance without filling in more.
StateKeySpec key(const std::string& entity, const std::string& predicate) {
  StateKeySpec k;
  k.entity = entity;
  k.predicate = predicate;
  return k;
}

// A parser other than none needs a nonblank version as well as its rules, so the helper fills
// both. Cases that want a broken version or rule set overwrite one field afterwards.
StateKeySpec cue(const std::string& entity, const std::string& predicate, std::vector<std::string> templates) {
  StateKeySpec k = key(entity, predicate);
  k.promotion_parser = "cue-template-v1";
  k.promotion_version = "rules-1";
  k.promotion_templates = std::move(templates);
  return k;
}

StateKeySpec lexicon(const std::string& parser, const std::string& predicate, std::vector<Json> entries) {
  StateKeySpec k = key("user", predicate);
  k.promotion_parser = parser;
  k.promotion_version = "rules-1";
  k.promotion_lexicon = std::move(entries);
  // cue-lexicon-v1 demands templates and a lexicon, while exact-lexicon-v1 refuses templates, so
  // only the former gets one. The predicate is part of the cue: "color" gives "color is {value}"
  // and "shade" gives "shade is {value}". Two such keys therefore never clash on a template, and a
  // case can test shared surfaces alone.
  if (parser == "cue-lexicon-v1") k.promotion_templates = {predicate + " is {value}"};
  return k;
}

r3::DialogueStateScope scope(std::vector<StateKeySpec> keys) {
  r3::DialogueStateScope s;
  s.allowed_keys = std::move(keys);
  return s;
}

// Returns nullopt when the declaration is accepted. Only Rung3StateError is turned into text; an
// exception of another type escapes and fails the test instead of being compared with a message.
std::optional<std::string> refusal(const std::vector<StateKeySpec>& keys) {
  try {
    r3::_producer_schema(scope(keys));
    return std::nullopt;
  } catch (const r3::Rung3StateError& e) {
    return std::string(e.what());
  }
}

// The hash is taken from the schema that _producer_schema returns, not from the raw specs, so
// whatever validation trims or lowercases is already settled before hashing.
std::string contract(const std::vector<StateKeySpec>& keys) {
  return r3::_producer_contract_hash(r3::_producer_schema(scope(keys)));
}

TEST(ProducerSchema, EveryBrokenDeclarationIsRefusedWithItsRule) {
  // The spec is taken by value, so each case edits its own copy of a valid key and breaks one rule
  // at a time.
  const auto with = [](StateKeySpec k, const std::function<void(StateKeySpec&)>& change) {
    change(k);
    return k;
  };
  // The copies can be identical because a template repeated within one key is accepted, as a later
  // case shows. That leaves the count as the only thing under test: 32 passes and 33 is refused.
  const std::vector<std::string> thirty_two(32, "my color is {value}");
  const std::vector<std::string> thirty_three(33, "my color is {value}");
  struct Case {
    const char* name;
    std::vector<StateKeySpec> keys;
    std::optional<std::string> message;  // none: accepted
  };
  // Some cases also fix the order of the checks. A key with parser none and a blank template gets
  // the "promotion_template is required" message, not the one about non-promoting keys, so blanks
  // are looked for first. Names are compared in a folded form: "User" with "Favorite  Color"
  // duplicates "user" with "favorite color". Cues are compared as phrases, so "My color: {value}"
  // and "my_color {value}" both become "my color value" and clash across two keys. Exact-lexicon
  // surfaces may not be shared between keys, but cue-lexicon surfaces may, since there the cue
  // tells the keys apart.
  const std::vector<Case> cases = {
      {"no keys", {}, "Rung-3 raw extraction requires a declared producer state schema"},
      {"blank entity", {key("   ", "color")}, "allowed_keys.entity is required"},
      {"blank predicate", {key("user", "\t")}, "allowed_keys.predicate is required"},
      {"value type String", {with(key("user", "color"), [](auto& k) { k.value_type = "String"; })}, std::nullopt},
      {"value type text",
       {with(key("user", "color"), [](auto& k) { k.value_type = "text"; })},
       "allowed key value_type must be scalar, string, number, or boolean"},
      {"duplicate key", {key("User", "Favorite  Color"), key("user", "favorite color")},
       "allowed_keys contains a duplicate state key"},
      {"unknown normalizer",
       {with(key("user", "color"), [](auto& k) { k.normalizer = "upper-v1"; })},
       "normalizer must be verbatim-v1, number-v1, boolean-v1, iso-date-v1, or casefold-v1"},
      {"blank alias", {with(key("user", "color"), [](auto& k) { k.aliases = {" "}; })},
       "allowed_keys.alias is required"},
      {"unknown parser",
       {with(key("user", "color"), [](auto& k) { k.promotion_parser = "regex-v1"; })},
       "promotion_parser must be none, cue-template-v1, or exact-lexicon-v1, or cue-lexicon-v1"},
      {"alias names another key",
       {key("user", "colour"), with(key("user", "color"), [](auto& k) { k.aliases = {"COLOUR"}; })},
       "allowed key aliases must resolve to exactly one canonical predicate per entity"},
      {"alias on another entity",
       {with(key("user", "color"), [](auto& k) { k.aliases = {"shade"}; }),
        with(key("car", "color"), [](auto& k) { k.aliases = {"shade"}; })},
       std::nullopt},
      {"alias equal to its predicate", {with(key("user", "color"), [](auto& k) { k.aliases = {"Color", "color"}; })},
       std::nullopt},
      {"none with a version", {with(key("user", "color"), [](auto& k) { k.promotion_version = "rules-2"; })},
       "non-promoting keys cannot declare promotion rules"},
      {"cue without a version",
       {with(cue("user", "color", {"my color is {value}"}), [](auto& k) { k.promotion_version = " "; })},
       "allowed_keys.promotion_version is required"},
      {"blank template before the rules",
       {with(key("user", "color"), [](auto& k) { k.promotion_templates = {"  "}; })},
       "allowed_keys.promotion_template is required"},
      {"cue template with a lexicon",
       {with(cue("user", "color", {"my color is {value}"}),
             [](auto& k) { k.promotion_lexicon = {Json::array({"red", "red"})}; })},
       "cue-template-v1 requires templates and no lexicon"},
      {"cue lexicon without a lexicon",
       {with(cue("user", "color", {"my color is {value}"}), [](auto& k) { k.promotion_parser = "cue-lexicon-v1"; })},
       "cue-lexicon-v1 requires templates and a lexicon"},
      {"exact lexicon with a template",
       {with(lexicon("exact-lexicon-v1", "color", {Json::array({"red", "red"})}),
             [](auto& k) { k.promotion_templates = {"my color is {value}"}; })},
       "exact-lexicon-v1 requires a lexicon and no templates"},
      {"32 templates", {cue("user", "color", thirty_two)}, std::nullopt},
      {"33 templates", {cue("user", "color", thirty_three)}, "a producer key cannot declare more than 32 templates"},
      {"two placeholders", {cue("user", "color", {"my color is {value} or {value}"})},
       "each promotion template must contain one {value}"},
      {"no placeholder", {cue("user", "color", {"my color is"})}, "each promotion template must contain one {value}"},
      {"placeholder alone", {cue("user", "color", {"{value}"})}, "promotion template must contain a key-specific cue"},
      {"placeholder and punctuation", {cue("user", "color", {"{value}!"})},
       "promotion template must contain a key-specific cue"},
      {"one cue for two keys", {cue("user", "color", {"My color: {value}"}), cue("user", "shade", {"my_color {value}"})},
       "promotion templates must identify exactly one canonical state key"},
      {"a template repeated in one key", {cue("user", "color", {"my color {value}", "my color {value}"})}, std::nullopt},
      {"three-element entry", {lexicon("exact-lexicon-v1", "color", {Json::array({"red", "red", "x"})})},
       "promotion lexicon entries must be (surface, canonical)"},
      {"duplicate surface", {lexicon("exact-lexicon-v1", "color", {Json::array({" Red", "red"}), Json::array({"red", 1})})},
       "promotion lexicon contains a duplicate surface form"},
      {"exact surface on two keys",
       {lexicon("exact-lexicon-v1", "color", {Json::array({"red", "red"})}),
        lexicon("exact-lexicon-v1", "shade", {Json::array({"red", "red"})})},
       "promotion lexicon surfaces must identify exactly one canonical state key"},
      {"cue-lexicon surface on two keys",
       {lexicon("cue-lexicon-v1", "color", {Json::array({"red", "red"})}),
        lexicon("cue-lexicon-v1", "shade", {Json::array({"red", "red"})})},
       std::nullopt},
      {"null canonical value", {lexicon("exact-lexicon-v1", "color", {Json::array({"red", nullptr})})},
       "promotion lexicon canonical values must be scalars"},
  };
  // Both sides are optionals, so one comparison covers acceptance and refusal alike, and a wrong
  // message fails just as a missing refusal does.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.keys), c.message) << c.name;
  }
}

TEST(ProducerSchema, KeySpecsAreTrimmedAndNormalisedWhereTheRulesSay) {
  // The entity and predicate lose their outer spaces but keep their case, whereas value_type and
  // normalizer are also lowercased. Changing the case of a name here would alter what the schema
  // shows and hashes.
  StateKeySpec k = key("  User ", " Favorite Color ");
  k.value_type = "String";
  k.normalizer = " Verbatim-V1 ";
  k.aliases = {"  Colour "};
  k.description = "  shown to the model ";
  const auto schema = r3::_producer_schema(scope({k}));
  ASSERT_EQ(schema.size(), 1u);
  // Comparing the dumped text rather than single fields also pins the field order and the defaults
  // of a key without promotion: parser none, an empty version and two empty lists.
  EXPECT_EQ(common::dumps(schema[0].to_json()),
            R"({"entity":"User","predicate":"Favorite Color","value_type":"string","description":"shown to the model",)"
            R"("aliases":["Colour"],"normalizer":"verbatim-v1","promotion_parser":"none","promotion_version":"",)"
            R"("promotion_templates":[],"promotion_lexicon":[]})");
  // The prompt form stops after the aliases. The normalizer and the promotion fields stay out of
  // it.
  EXPECT_EQ(common::dumps(r3::_prompt_schema(schema)[0]),
            R"({"entity":"User","predicate":"Favorite Color","value_type":"string","description":"shown to the model",)"
            R"("aliases":["Colour"]})");
}

TEST(ProducerSchema, TheContractHashCoversEveryRuleAndTheOrder) {
  // A literal digest, unlike the comparisons below, notices a change that shifts all hashes
  // together, such as a renamed field, another default or a different field order in the
  // serialised schema.
  EXPECT_EQ(contract({key("user", "favorite color")}),
            "3e27f1c97cfd5068404b23362fb0223c70867f0fd2592155c303424fe18b5acd");
  // A lambda rather than a shared vector, so each case starts from fresh keys. The first key
  // offers a template to change and the second a lexicon entry, and having two keys makes the
  // order testable.
  const auto base = [] {
    return std::vector<StateKeySpec>{cue("user", "color", {"my color is {value}"}),
                                     lexicon("exact-lexicon-v1", "size", {Json::array({"big", 3})})};
  };
  const std::string reference = contract(base());
  struct Case {
    const char* name;
    std::function<void(std::vector<StateKeySpec>&)> change;
    bool changes;
  };
  // The hash sees the rules as they stand after validation. Normalizer case and outer spaces of
  // the version are gone by then, so they change nothing. Surfaces are hashed as written: "big "
  // differs from "big", although the duplicate check above treats " Red" and "red" as one surface.
  // The integer 3 and the double 3.0 count as different canonical values.
  const std::vector<Case> cases = {
      {"swapped declarations", [](auto& ks) { std::swap(ks[0], ks[1]); }, true},
      {"another template", [](auto& ks) { ks[0].promotion_templates = {"my colour is {value}"}; }, true},
      {"another canonical value", [](auto& ks) { ks[1].promotion_lexicon = {Json::array({"big", 4})}; }, true},
      {"canonical 3.0 for 3", [](auto& ks) { ks[1].promotion_lexicon = {Json::array({"big", 3.0})}; }, true},
      {"a surface with an outer space", [](auto& ks) { ks[1].promotion_lexicon = {Json::array({"big ", 3})}; }, true},
      {"the case of a template", [](auto& ks) { ks[0].promotion_templates = {"My color is {value}"}; }, true},
      {"the normalizer's case", [](auto& ks) { ks[0].normalizer = "Verbatim-V1"; }, false},
      {"outer spaces of the version", [](auto& ks) { ks[0].promotion_version = " rules-1 "; }, false},
  };
  for (const auto& c : cases) {
    auto keys = base();
    c.change(keys);
    // Compares two booleans, so a case marked false fails if the hash moves, and a case marked
    // true fails if it does not.
    EXPECT_EQ(contract(keys) != reference, c.changes) << c.name;
  }
  // An alias that only gains outer spaces keeps the contract.
  auto aliased = base();
  // The alias must be given in both copies, because adding an alias at all may change the
  // contract; only its outer spaces are meant to differ here.
  aliased[0].aliases = {"colour"};
  auto spaced = base();
  spaced[0].aliases = {"  colour  "};
  EXPECT_EQ(contract(aliased), contract(spaced));
  // A non-finite canonical value validates, but has no contract.
  const auto infinite = r3::_producer_schema(
      scope({lexicon("exact-lexicon-v1", "size", {Json::array({"big", std::numeric_limits<double>::infinity()})})}));
  // Infinity passes as a scalar during validation and fails only when the schema is encoded for
  // hashing. Code that computes a contract can therefore meet JsonEncodeError even after
  // _producer_schema has succeeded.
  EXPECT_THROW(r3::_producer_contract_hash(infinite), common::JsonEncodeError);
}

TEST(ProducerSchema, NormaliseAndKeyPhraseForms) {
  // Full-width letters and the "fi" ligature become plain letters, sharp s folds to "ss", and e
  // with a combining accent becomes the single composed letter. Runs of whitespace, including
  // no-break and em spaces, shrink to one space. Underscores, hyphens and punctuation survive, and
  // camel case is lowercased without a split. Zero, false and null all give an empty string.
  // Literals such as "Stra\xc3\x9f" "e" are written in two pieces because a hex escape would
  // otherwise swallow the following letter.
  const std::vector<std::pair<Json, std::string>> normalise = {
      {"  Favorite   Color ", "favorite color"},
      {"\xef\xbc\xa6\xef\xbc\xaf\xef\xbc\xaf Bar", "foo bar"},
      {"\xef\xac\x81le", "file"},
      {"Stra\xc3\x9f" "e", "strasse"},
      {"e\xcc\x81", "\xc3\xa9"},
      {"a\xc2\xa0" "b\xe2\x80\x83" "c", "a b c"},
      {"favorite_color", "favorite_color"},
      {"favoriteColor", "favoritecolor"},
      {"My-Color!", "my-color!"},
      {0, ""},
      {false, ""},
      {nullptr, ""},
  };
  for (const auto& [value, expected] : normalise) EXPECT_EQ(r3::_normalise_value(value), expected) << value.dump();

  // Unlike the form above, this one splits words. A capital after a lowercase letter or a digit
  // starts a new word, so "item2Name" gives "item2 name", while "JSONValue" has no such boundary
  // and stays whole. Underscores, punctuation, dashes and control characters act as separators,
  // and a run of them leaves one space. The braces of {value} vanish too, which leaves "value" as
  // an ordinary word of a template's phrase.
  const std::vector<std::pair<std::string, std::string>> phrases = {
      {"favoriteColor", "favorite color"},
      {"JSONValue", "jsonvalue"},
      {"\xc3\x9cn\xc3\xaf" "code_Name", "\xc3\xbcn\xc3\xaf" "code name"},
      {"{value}", "value"},
      {"my-favorite_color!", "my favorite color"},
      {"My color is {value}.", "my color is value"},
      {"item2Name", "item2 name"},
      {"iPhone", "i phone"},
      {"Stra\xc3\x9f" "e", "strasse"},
      {"  a\xe2\x80\x83\xe2\x80\x94 b ", "a b"},
      {"a\x1f" "b\x7f" "c-d_e", "a b c d e"},
  };
  for (const auto& [text, expected] : phrases) {
    EXPECT_EQ(r3::_key_phrase(text), expected) << text;
    // A trailing no-break space takes the text off the ASCII road.
    EXPECT_EQ(r3::_key_phrase(text + "\xc2\xa0"), expected) << text;
  }
}

TEST(ProducerSchema, APairResolvesToExactlyOneDeclaredKey) {
  StateKeySpec color = key("user", "favorite color");
  color.aliases = {"colour"};
  // "colour" is an alias under user and a predicate under car. The schema accepts this because
  // names need to be unique only within an entity, and lookups must then use the entity to choose.
  const auto schema = r3::_producer_schema(scope({color, key("car", "colour")}));
  struct Case {
    const char* entity;
    const char* predicate;
    std::optional<std::string> found;
  };
  // Lookup ignores case and repeated spaces but keeps underscores, so "favorite_color" finds
  // nothing although its key phrase would equal "favorite color". Names must match whole: "users"
  // is not "user".
  for (const Case& c : std::vector<Case>{{"User", "COLOUR", "favorite color"},
                                         {"user", "favorite  color", "favorite color"},
                                         {"user", "favorite_color", std::nullopt},
                                         {"users", "colour", std::nullopt},
                                         {"CAR", "colour", "colour"}}) {
    const auto spec = r3::_resolve_key_spec(schema, c.entity, c.predicate);
    // An alias leads to the declared predicate, so "COLOUR" under user yields "favorite color". A
    // failed lookup is an empty optional, not an exception.
    EXPECT_EQ(spec ? std::optional<std::string>(spec->predicate) : std::nullopt, c.found)
        << c.entity << "/" << c.predicate;
  }
  // Any sequence passed in resolves only when exactly one spec matches.
  const r3::ProducerSchema twice{color, color};
  // The sequence is built by hand because _producer_schema would refuse the duplicate. With two
  // matches the lookup returns nothing rather than the first one.
  EXPECT_FALSE(r3::_resolve_key_spec(twice, "user", "colour").has_value());
}

}  // namespace
