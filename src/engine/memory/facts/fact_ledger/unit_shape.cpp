/*
 * Decides whether a piece of text is a unit of measure and maps known spellings to one code. A
 * fixed spelling table, the currency lookups of the numeric readings and a few patterns answer
 * together, from strict to loose: a table lookup, then a recognised unit surface, then a short
 * token that merely looks like a unit. Public functions that take free text trim it first, while
 * the bare table lookup takes its argument as given. The tables and patterns are built once and
 * only read afterwards.
 */
#include "engine/memory/facts/fact_ledger/unit_shape.hpp"

#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"

namespace engine::memory::fact_ledger {

namespace {

namespace nn = engine::memory::readings;

// One accepted spelling and the code it maps to. Several spellings may share a code, but a
// spelling should appear once, since the lookup map keeps only the first entry for a key.
struct Surface {
  std::string_view surface;
  std::string_view code;
};

// Grouped by quantity. µ is the micro sign U+00B5.
constexpr Surface kUcumCommon[] = {
    // percent
    {"%", "percent"}, {"percent", "percent"}, {"percentage", "percent"}, {"pct", "percent"},
    // currency
    {"usd", "$"}, {"dollar", "$"}, {"dollars", "$"}, {"eur", "EUR"}, {"euro", "EUR"}, {"euros", "EUR"},
    {"gbp", "GBP"}, {"jpy", "JPY"},
    // time
    {"sec", "s"}, {"secs", "s"}, {"second", "s"}, {"seconds", "s"},
    {"min", "min"}, {"mins", "min"}, {"minute", "min"}, {"minutes", "min"},
    {"hr", "h"}, {"hrs", "h"}, {"hour", "h"}, {"hours", "h"},
    {"day", "d"}, {"days", "d"},
    {"wk", "wk"}, {"week", "wk"}, {"weeks", "wk"},
    {"mo", "mo"}, {"month", "mo"}, {"months", "mo"},
    {"yr", "a"}, {"year", "a"}, {"years", "a"},
    {"ms", "ms"}, {"msec", "ms"}, {"millisecond", "ms"}, {"milliseconds", "ms"},
    {"us", "us"}, {"\u00b5s", "us"}, {"ns", "ns"},
    // length
    {"meter", "m"}, {"meters", "m"}, {"metre", "m"}, {"metres", "m"},
    {"cm", "cm"}, {"mm", "mm"}, {"km", "km"}, {"um", "um"}, {"\u00b5m", "um"}, {"nm", "nm"},
    {"in", "in"}, {"inch", "in"}, {"inches", "in"},
    {"ft", "ft"}, {"foot", "ft"}, {"feet", "ft"},
    {"yd", "yd"}, {"yard", "yd"}, {"yards", "yd"},
    {"mi", "mi"}, {"mile", "mi"}, {"miles", "mi"},
    // mass
    {"g", "g"}, {"gram", "g"}, {"grams", "g"},
    {"kg", "kg"}, {"kilogram", "kg"}, {"kilograms", "kg"},
    {"mg", "mg"}, {"ug", "ug"}, {"\u00b5g", "ug"},
    {"lb", "lb"}, {"lbs", "lb"}, {"pound", "lb"}, {"pounds", "lb"},
    {"oz", "oz"}, {"ounce", "oz"}, {"ounces", "oz"},
    // volume
    {"l", "L"}, {"L", "L"}, {"liter", "L"}, {"liters", "L"}, {"litre", "L"}, {"litres", "L"},
    {"ml", "mL"}, {"mL", "mL"}, {"milliliter", "mL"}, {"milliliters", "mL"},
    {"ul", "uL"}, {"\u00b5l", "uL"},
    {"gal", "gal"}, {"gallon", "gal"}, {"gallons", "gal"},
    // temperature and angle
    {"K", "K"}, {"kelvin", "K"}, {"C", "Cel"}, {"celsius", "Cel"}, {"F", "degF"}, {"fahrenheit", "degF"},
    {"degree", "deg"}, {"degrees", "deg"}, {"deg", "deg"},
    // pressure
    {"pa", "Pa"}, {"Pa", "Pa"}, {"kpa", "kPa"}, {"kPa", "kPa"}, {"mpa", "MPa"}, {"bar", "bar"},
    {"atm", "atm"}, {"psi", "psi"}, {"mmhg", "mm[Hg]"}, {"torr", "torr"},
    // force, energy and power
    {"newton", "N"}, {"newtons", "N"}, {"joule", "J"}, {"joules", "J"}, {"kj", "kJ"}, {"cal", "cal"},
    {"kcal", "kcal"}, {"watt", "W"}, {"watts", "W"}, {"kw", "kW"}, {"kwh", "kW.h"}, {"mw", "mW"},
    // frequency and rates
    {"hz", "Hz"}, {"Hz", "Hz"}, {"khz", "kHz"}, {"mhz", "MHz"}, {"ghz", "GHz"}, {"rpm", "rpm"},
    {"bpm", "bpm"}, {"fps", "fps"},
    // electricity
    {"volt", "V"}, {"volts", "V"}, {"mv", "mV"}, {"kv", "kV"}, {"amp", "A"}, {"amps", "A"},
    {"ampere", "A"}, {"amperes", "A"}, {"ma", "mA"}, {"ohm", "Ohm"}, {"ohms", "Ohm"},
    // light and radioactivity
    {"lm", "lm"}, {"lumen", "lm"}, {"lumens", "lm"}, {"lx", "lx"}, {"lux", "lx"}, {"bq", "Bq"}, {"ci", "Ci"},
    // speed
    {"mph", "mi/h"}, {"kph", "km/h"}, {"kmh", "km/h"}, {"mps", "m/s"},
    // data
    {"kb", "kB"}, {"mb", "MB"}, {"gb", "GB"}, {"tb", "TB"}, {"bit", "bit"}, {"bits", "bit"},
    {"byte", "B"}, {"bytes", "B"},
    // count
    {"count", "count"}, {"counts", "count"},
};

// The lookup map over kUcumCommon, built on the first call; initialisation of a local static is
// thread-safe. Its views point at string literals, so they stay valid for the whole run.
const std::unordered_map<std::string_view, std::string_view>& ucum() {
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    std::unordered_map<std::string_view, std::string_view> t;
    for (const auto& s : kUcumCommon) t.emplace(s.surface, s.code);
    return t;
  }();
  return table;
}

// Symbols accepted as units by themselves, whether or not the spelling table has a code for them.
constexpr std::array<std::string_view, 8> kUnitSymbols = {
    "$", "%", "\u00a3", "\u00a5", "\u00b0", "\u20ac", "\u2103", "\u2109"};

// Words that are refused as unit tokens before any table is asked. Entries must be lower case,
// because the token is lowered before the lookup.
const std::unordered_set<std::string_view> kNotUnitGlue = {
    "a",     "about", "almost", "an",   "and",  "are",  "around", "as",    "assistant", "at",    "be",
    "been",  "by",    "code",   "each", "for",  "from", "in",     "is",    "nearly",    "note",  "of",
    "on",    "or",    "over",   "per",  "serial", "system", "than", "that", "the",     "then",  "these",
    "this",  "those", "to",     "total", "under", "user", "was",  "were",  "when",      "while", "with"};

// Ordinary words that could pass the shape test, such as "tank" or "load". They are checked last,
// so a word listed here would still be accepted if the spelling table knew it. Lower case only, as
// above.
const std::unordered_set<std::string_view> kContentNotUnit = {
    "about",   "also",  "altitude", "baseline", "batch",  "been",   "both",    "boxes",  "budget",    "came",
    "cartons", "code",  "debt",     "each",     "errors", "fell",   "from",    "half",   "have",      "headcount",
    "humidity", "into", "inventory", "jobs",    "just",   "lane",   "last",    "latency", "like",     "line",
    "load",    "made",  "many",     "more",     "most",   "much",   "next",    "note",   "only",      "order",
    "over",    "pad",   "people",   "pressure", "pump",   "pumps",  "queue",   "rack",   "rose",      "said",
    "serial",  "silo",  "some",     "speed",    "stock",  "tank",   "temp",    "than",   "that",      "them",
    "then",    "they",  "this",     "took",     "units",  "uptime", "user",    "valves", "voltage",   "weight",
    "went",    "were",  "what",     "when",     "where",  "which",  "while",   "will",   "with",      "yield"};

// The compiled patterns. `unit_shape` and `morph_unit` carry their own anchors and can be used
// with a plain search; the `designators` have none and need a full match.
struct ShapePatterns {
  common::Regex unit_shape{"^[A-Za-z\u00b5\u03bc\u00b0][A-Za-z0-9\u00b5\u03bc\u00b0/%]{0,7}$"};
  // Accepts prefix and unit combinations that the table does not list: "kilovolts" matches as
  // kilo, volt and s.
  common::Regex morph_unit{
      "^(?:(milli|micro|kilo|mega|giga|centi|nano)?(meter|metre|gram|liter|litre|second|minute|hour|volt|watt|"
      "ampere|ohm|pascal|joule|hertz|lumen|byte|bit|degree)s?|amps?|ohms?|km|cm|mm|nm|kg|mg|ug|\u00b5g|ml|ul|"
      "\u00b5l|kpa|mpa|mhz|khz|ghz|rpm|bpm|mph|kph|ms)$",
      common::Regex::Options{.caseless = true}};
  std::array<common::Regex, 4> designators{common::Regex(R"(\d{1,4})"), common::Regex("[A-Za-z]"),
                                           common::Regex(R"(\d{1,3}[A-Za-z])"), common::Regex(R"([A-Za-z]\d{1,3})")};
};

const ShapePatterns& patterns() {
  static const ShapePatterns p;
  return p;
}

// Text that reaches a pattern must be valid UTF-8; the scripting world's
// strings always are, so invalid bytes are dropped first.
std::string trimmed(std::optional<std::string_view> text) {
  // Absent text becomes an empty string, so callers need a single emptiness test for absent and
  // blank input.
  return text ? common::drop_invalid_utf8(common::strip(*text)) : std::string();
}

}  // namespace

// The lookup is exact, with no trimming or case folding, because case can carry meaning: "C" gives
// "Cel", while "c" is not found. Callers that want folding must try the lowered text themselves.
std::optional<std::string_view> ucum_common_code(std::string_view surface) {
  const auto& table = ucum();
  const auto it = table.find(surface);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Returns the number of distinct spellings and of distinct codes. The codes go through a set
// because many spellings share one.
std::pair<std::size_t, std::size_t> ucum_common_size() {
  std::set<std::string_view> codes;
  for (const auto& s : kUcumCommon) codes.insert(s.code);
  return {ucum().size(), codes.size()};
}

// Tries the most specific reading first and falls back to the lowered text, so an unknown unit
// still gets a stable form: "Widgets" gives "widgets". Absent or blank input gives an empty
// string.
std::string canonical_unit(std::optional<std::string_view> surface) {
  const std::string t = trimmed(surface);
  if (t.empty()) return {};
  if (const auto code = nn::currency_symbol_code(t)) return std::string(*code);
  const std::string low = common::lower(t);
  if (const auto code = nn::currency_word_code(low)) return std::string(*code);
  // The text as written goes before its lowered form. "F" must be found as "degF" here, since "f"
  // is not in the table; "KG" misses here and is found as "kg" on the next line.
  if (const auto code = ucum_common_code(t)) return std::string(*code);
  if (const auto code = ucum_common_code(low)) return std::string(*code);
  return low;
}

// Differs from canonical_unit in keeping "no unit" apart from a unit: absent or blank input gives
// nullopt, not an empty string.
std::optional<std::string> canonical_optional_unit(std::optional<std::string_view> surface) {
  if (!surface || common::strip(*surface).empty()) return std::nullopt;
  return canonical_unit(surface);
}

// Accepts a JSON value of any type by turning it into text first. Null means no unit, and a string
// is used without its JSON quotes.
std::optional<std::string> canonical_optional_unit(const nlohmann::json& surface) {
  if (surface.is_null()) return std::nullopt;
  if (surface.is_string()) return canonical_optional_unit(std::optional<std::string_view>(surface.get_ref<const std::string&>()));
  std::string text;
  // Booleans and floats get their Python spelling and other values their JSON text; all of it then
  // takes the same path as a string, so true ends up as "true".
  if (surface.is_boolean()) text = surface.get<bool>() ? "True" : "False";
  else if (surface.is_number_float()) text = common::float_repr(surface.get<double>());
  else text = common::dumps(surface);
  return canonical_optional_unit(std::optional<std::string_view>(text));
}

bool is_unit_surface(std::optional<std::string_view> text) {
  const std::string t = trimmed(text);
  if (t.empty()) return false;
  if (std::find(kUnitSymbols.begin(), kUnitSymbols.end(), t) != kUnitSymbols.end() ||
      nn::currency_symbol_code(t))
    return true;
  // Trailing punctuation is removed from the lowered copy only, so "Lbs." is tested as "lbs".
  std::string low = common::lower(t);
  while (!low.empty() && (low.back() == '.' || low.back() == ',' || low.back() == ';' || low.back() == ':'))
    low.pop_back();
  // The unlowered text is tried too, for spellings listed only in upper case, such as "K".
  if (nn::currency_word_code(low) || ucum_common_code(low) || ucum_common_code(t)) return true;
  return patterns().morph_unit.contains(low);
}

// The loosest test, for a token that may be a unit nobody listed. The order matters: the glue
// words come first because some are also spellings in the table. "in" is a unit surface for inch,
// yet is refused here as a preposition.
bool is_unit_shaped_token(std::optional<std::string_view> text) {
  const std::string t = trimmed(text);
  if (t.empty()) return false;
  const std::string low = common::lower(t);
  if (kNotUnitGlue.count(low)) return false;
  if (is_unit_surface(t)) return true;
  if (!patterns().unit_shape.contains(t)) return false;
  // The shape pattern admits eight characters, but an unlisted token may have at most four: "kN/m"
  // passes, "torque" does not. Known units such as "kilograms" were accepted above whatever their
  // length.
  if (common::cp_len(t) > 4) return false;
  return !kContentNotUnit.count(low);
}

// Recognises short labels made of digits, one letter, or both: "12", "B", "12B" and "B12" match,
// "AB1" and "1234A" do not. This test and the unit tests are not exclusive: "C" satisfies both, so
// a caller using both must choose which one wins.
bool is_designator_surface(std::optional<std::string_view> text) {
  const std::string t = trimmed(text);
  if (t.empty()) return false;
  for (const auto& re : patterns().designators)
    if (re.full_match(t)) return true;
  return false;
}

}  // namespace engine::memory::fact_ledger
