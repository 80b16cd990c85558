/*
 * Checks the ledger's unit helpers against tables of inputs and expected results: canonical codes,
 * optional units, unit and unit-shaped words, and designators. The table tests wrap their rows as
 * JSON calls with call() and hand them to expect_probe_table, while the last test asks the library
 * directly for the size of its unit table. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/fact_ledger/unit_shape.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;

Json call(const char* fn, const char* arg, Json value) { return Json{{"fn", fn}, {arg, std::move(value)}}; }

// Surrounding blanks are dropped and a known surface is found whatever its case, as "Kilograms"
// gives "kg". Letter case still counts for some: "C" gives "Cel", while "c" comes back unchanged.
// An unknown surface is returned as written, not rejected.
TEST(UnitShape, CanonicalUnit) {
  std::vector<ProbeCase> cases;
  auto add = [&](Json surface, Json code) { cases.push_back({call("canonical_unit", "surface", surface), code}); };
  add(" KG ", "kg");
  add("Kilograms", "kg");
  add("Kelvin", "K");
  add("C", "Cel");
  add("F", "degF");
  add("c", "c");
  add("f", "f");
  add("Ml", "mL");
  add("mL", "mL");
  add("MB", "MB");
  add("mb", "MB");
  add("MW", "mW");
  add("mw", "mW");
  add("Mhz", "MHz");
  add("US", "us");
  add("Ms", "ms");
  add("%", "percent");
  add("Percent", "percent");
  add("PCT", "percent");
  add("\u00a3", "GBP");
  add("\u20ac", "EUR");
  add("$", "$");
  add("bucks", "$");
  add("Sterling", "GBP");
  add("pounds", "lb");  // pound is no currency word
  add("furlongs", "furlongs");
  add("kilometres", "kilometres");
  add("\u00b0", "\u00b0");
  add("\u2103", "\u2103");
  add("kg.", "kg.");  // trailing punctuation is kept here
  add("\u00b5s", "us");
  add(nullptr, "");
  add("", "");
  add("   ", "");
  testsupport::expect_probe_table(cases);
}

// A blank surface gives null here, where canonical_unit gives an empty string. A number is
// accepted and becomes text, so 5 gives "5".
TEST(UnitShape, CanonicalOptionalUnit) {
  testsupport::expect_probe_table({
      {call("canonical_optional_unit", "surface", nullptr), nullptr},
      {call("canonical_optional_unit", "surface", ""), nullptr},
      {call("canonical_optional_unit", "surface", "  "), nullptr},
      {call("canonical_optional_unit", "surface", " Hz "), "Hz"},
      {call("canonical_optional_unit", "surface", 5), "5"},
      {call("canonical_optional_unit", "surface", 2.5), "2.5"},
  });
}

TEST(UnitShape, IsUnitSurface) {
  std::vector<ProbeCase> cases;
  // The last three spell micro with the micro sign, the Greek small mu and the Greek capital mu.
  for (const char* yes : {"kg.", "Kg,", "C", "\u00b0", "\u2103", "$", "bucks", "pounds", "kilometres", "lumens", "KPA",
                          "in", "\u00a5", "Megawatts", "\u00b5g", "\u03bcg", "\u039cG"})
    cases.push_back({call("is_unit_surface", "text", yes), true});
  for (const char* no : {"c", "furlongs", "\u00b0F", "", "  ", "stock"})
    cases.push_back({call("is_unit_surface", "text", no), false});
  cases.push_back({call("is_unit_surface", "text", nullptr), false});
  testsupport::expect_probe_table(cases);
}

TEST(UnitShape, IsUnitShapedToken) {
  std::vector<ProbeCase> cases;
  // Glue words come before any unit test: "in" is a unit surface but never unit-shaped.
  for (const char* no : {"in", "per", "The", "stock", "boxes", "items", "furlongs", "rose", "tank", "pump", "lane", "3kg",
                         "", "x y"})
    cases.push_back({call("is_unit_shaped_token", "text", no), false});
  // A digit may end a token, as in "x2", but "3kg" above, which begins with one, is refused.
  for (const char* yes : {"kPa", "lumens", "mph", "pcs", "cats", "ea", "x2", "m/s", "km/h", "\u00b0F", "%", "\u20ac",
                          "\u03bcA"})
    cases.push_back({call("is_unit_shaped_token", "text", yes), true});
  cases.push_back({call("is_unit_shaped_token", "text", nullptr), false});
  testsupport::expect_probe_table(cases);
}

TEST(UnitShape, IsDesignatorSurface) {
  std::vector<ProbeCase> cases;
  // Up to four digits pass and five do not. The last entry is in Arabic-Indic digits, so digits
  // outside ASCII count too.
  for (const char* yes : {"12", "1234", "A", "a", "12B", "1a", "B12", " 7 ", "\u0661\u0662"})
    cases.push_back({call("is_designator_surface", "text", yes), true});
  for (const char* no : {"12345", "AB", "123ab", "B1234", "", "\u00e9"})
    cases.push_back({call("is_designator_surface", "text", no), false});
  testsupport::expect_probe_table(cases);
}

TEST(UnitShape, TableHoldsItsSurfacesAndCodes) {
  const auto [surfaces, codes] = engine::memory::fact_ledger::ucum_common_size();
  // Both sizes are exact, so a surface or code added to the table has to be counted here as well.
  EXPECT_EQ(surfaces, 166u);
  EXPECT_EQ(codes, 83u);
}

}  // namespace
