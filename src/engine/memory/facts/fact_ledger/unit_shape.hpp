// The one model-free reading of unit surfaces for the fact ledger's read
// side and its answer checks: canonical codes of unit words and symbols (a
// frozen subset of common UCUM codes with English unit names), whether a
// token is a unit, whether a short token right after a number is
// unit-shaped (units no table lists, but never glue words or content nouns),
// and whether a token is an entity designator (the 1 of "lane 1").
//
// Currency surfaces are read exactly as extractors/numeric_normalization
// reads them. Trimming is Unicode white space, lower-casing full Unicode,
// lengths count code points. Tables are built once at load; every function
// is pure, fails on no text and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace engine::memory::fact_ledger {

/// UCUM_COMMON: surface to canonical code (166 surfaces onto 83 codes). The
/// surfaces are lower-case except "L", "mL", "K", "C", "F", "Pa", "kPa",
/// "Hz", which match as written.
std::optional<std::string_view> ucum_common_code(std::string_view surface);
/// Number of surfaces and of distinct codes of UCUM_COMMON.
std::pair<std::size_t, std::size_t> ucum_common_size();

/// The canonical code of a unit surface: a currency symbol or word gives its
/// currency code, a UCUM surface (as written, then lower-cased) its code,
/// anything else comes back lower-cased; no value or blank gives "".
std::string canonical_unit(std::optional<std::string_view> surface);

/// No value for no value or a blank text form; else canonical_unit of the
/// value's text form (a number in its ordinary decimal form: 5 gives "5").
std::optional<std::string> canonical_optional_unit(const nlohmann::json& surface);
std::optional<std::string> canonical_optional_unit(std::optional<std::string_view> surface);

/// True for a unit: a unit or currency symbol, a currency word or UCUM
/// surface (trailing ".,;:" ignored), or unit morphology ("kilometres").
bool is_unit_surface(std::optional<std::string_view> text);

/// True for a token that is unit-shaped when it stands right after a
/// number: never a glue word ("in", "per", "the"); any unit surface; else a
/// short token (at most four characters) of unit shape that is not a
/// content word ("pcs", "m/s" yes; "stock", "rose", "3kg" no).
bool is_unit_shaped_token(std::optional<std::string_view> text);

/// True for an alphanumeric designator: one to four digits, one ASCII
/// letter, one to three digits and a letter, or a letter and one to three
/// digits ("12", "A", "12B", "B12").
bool is_designator_surface(std::optional<std::string_view> text);

}  // namespace engine::memory::fact_ledger
