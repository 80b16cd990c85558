// The value rules that every result contract shares (opaque id, bounded id
// list, bounded integer) and the steps from which each operation's contract
// is written as a table.
//
// A contract is a fixed sequence of steps; the first failing step throws
// PrivateEngineContractError with its message and ends the validation. Steps
// only test, never repair. Everything here is pure and thread-safe; the
// contract tables are built once and never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/base/decisions/wire.hpp"

namespace engine::memory::decisions {

/// A letter (general category L) or a character with a numeric value
/// (numeric type decimal, digit or numeric): the characters of opaque ids and
/// watermarks besides "_" and "-".
bool is_alphanumeric_cp(char32_t cp);

/// Value rule 1: text of 8 to 128 code points, each alphanumeric, "_" or "-".
/// Throws "<label> is not a valid opaque id". Returns `value`.
const Json& opaque_id(const Json& value, std::string_view label);

/// Value rule 2: a list of at most `maximum` items ("<label> must be a bounded
/// list"), each an opaque id labelled "<label>[i]". Returns `value`.
const Json& id_list(const Json& value, std::string_view label, std::size_t maximum = 256);

/// Value rule 3: an integer (never a boolean; any magnitude, so a big integer
/// fails without wrapping) from `minimum` to `maximum`. Throws "<label> is
/// outside its allowed range". Returns `value`.
const Json& integer(const Json& value, std::string_view label, std::int64_t minimum, std::int64_t maximum);

/// An integer literal of any magnitude (not a boolean, not 5.0).
bool is_integer(const Json& value);
/// An integer or a number with fraction or exponent (not a boolean).
bool is_number(const Json& value);

/// One test of a contract, applied to an object. `prefix` is the label of the
/// object inside its result ("" at the top, "clusters[2]." for an item).
using Step = std::function<void(const Json& object, const std::string& prefix)>;

/// Throws PrivateEngineContractError(`message`).
[[noreturn]] void refuse(const std::string& message);

/// The object's key set equals `keys` (also fails for a value that is not an object).
Step exact_keys(std::vector<std::string> keys, std::string message);
/// The member is one of `values` (text, compared exactly).
Step one_of(std::string key, std::vector<std::string> values, std::string message);
/// The member is a boolean.
Step flag(std::string key, std::string message);
/// The member is text beginning with `prefix`.
Step prefixed(std::string key, std::string prefix, std::string message);
/// Value rule 2 on the member, labelled prefix + key.
Step ids(std::string key, std::size_t maximum);
/// Value rule 1 on the member as a one-item id list (label prefix + key,
/// an item labelled with "[0]"); with `nullable`, null passes.
Step one_id(std::string key, bool nullable = false);
/// Value rule 3 on the member, labelled by the key alone.
Step bounded_integer(std::string key, std::int64_t minimum, std::int64_t maximum);
/// Value rule 3 with the upper bound read from the (already checked)
/// integer member `maximum_key`.
Step integer_up_to(std::string key, std::int64_t minimum, std::string maximum_key);
/// A number whose value as a double lies in [low, high].
Step real_in(std::string key, double low, double high, std::string message);
/// A number in [low, high] compared in its own kind (integers as integers).
Step number_in(std::string key, std::int64_t low, std::int64_t high, std::string message);
/// A list of `minimum` to `maximum` items.
Step list_size(std::string key, std::size_t minimum, std::size_t maximum, std::string message);
/// Every item of the list member is one of `values`.
Step items_one_of(std::string key, std::vector<std::string> values, std::string message);
/// Every id of list `part` occurs in list `whole`.
Step subset(std::string part, std::string whole, std::string message);
/// No id occurs in both lists.
Step disjoint(std::string a, std::string b, std::string message);
/// `holds(object)` is true.
Step holds(std::function<bool(const Json&)> test, std::string message);
/// Each item of the list member, in order, passes `steps` (labels prefixed
/// "<key>[i].").
Step each(std::string key, std::vector<Step> steps);

/// One operation's contract: its id and its steps in table order.
struct Contract {
  std::string_view operation;
  std::vector<Step> steps;
};

/// Applies `steps` in order to `object`.
void apply(const std::vector<Step>& steps, const Json& object, const std::string& prefix = {});

/// Whether member `key` equals the text `value`.
bool text_is(const Json& object, std::string_view key, std::string_view value);

}  // namespace engine::memory::decisions
