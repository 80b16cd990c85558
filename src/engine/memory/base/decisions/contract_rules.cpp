/*
 * Checks JSON values and builds the closures that contract tables are made of. Each factory moves
 * its arguments into the closure it returns, so a step owns its data and can run long after the
 * table was built, from several threads. `apply` runs the steps in order, and `each` calls `apply`
 * again for list items with a longer label prefix. Order matters: many steps read members without
 * testing that they exist or have the right type, and so depend on earlier steps. Failed rules end
 * in `refuse`, whose exception stops the run.
 */
#include "engine/memory/base/decisions/contract_rules.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace engine::memory::decisions {

namespace {

// For example, "clusters" and 2 give "clusters[2]".
std::string index_label(std::string_view label, std::size_t index) {
  std::string out(label);
  out += '[';
  out += std::to_string(index);
  out += ']';
  return out;
}

// `at` throws the JSON library's own exception for an absent key, not a contract error. A table
// therefore needs `exact_keys` ahead of the steps that read members.
const Json& member(const Json& object, const std::string& key) { return object.at(key); }

}  // namespace

void refuse(const std::string& message) { throw PrivateEngineContractError(message); }

bool is_alphanumeric_cp(char32_t cp) {
  // ASCII is decided here without asking ICU.
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
  const auto c = static_cast<UChar32>(cp);
  // The numeric type admits more than decimal digits: "²" and "½" both pass.
  return u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_integer(const Json& value) {
  return value.is_number_integer() || common::is_big_integer(value);
}

bool is_number(const Json& value) { return is_integer(value) || value.is_number_float(); }

namespace {

bool is_opaque_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // A UTF-8 code point takes 1 to 4 bytes, so fewer than 8 bytes cannot hold 8 code points, and
  // more than 512 must hold over 128. Long text is refused without being decoded.
  if (text.size() < 8 || text.size() > 4 * 128) return false;  // byte bounds before counting
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t cp = common::decode_at(text, i, len);
    if (cp != U'_' && cp != U'-' && !is_alphanumeric_cp(cp)) return false;
    ++count;
    i += len;
  }
  // The byte bounds alone are not enough: four two-byte letters fill 8 bytes but count as 4 and
  // fail here.
  return count >= 8 && count <= 128;
}

}  // namespace

const Json& opaque_id(const Json& value, std::string_view label) {
  if (!is_opaque_id(value)) refuse(std::string(label) + " is not a valid opaque id");
  return value;
}

const Json& id_list(const Json& value, std::string_view label, std::size_t maximum) {
  // The size is tested before the loop, which limits the work on an oversized list. An empty list
  // passes.
  if (!value.is_array() || value.size() > maximum) refuse(std::string(label) + " must be a bounded list");
  std::size_t index = 0;
  for (const auto& item : value) {
    // The label is only spelled out for the item that fails.
    if (!is_opaque_id(item)) opaque_id(item, index_label(label, index));
    ++index;
  }
  return value;
}

const Json& integer(const Json& value, std::string_view label, std::int64_t minimum, std::int64_t maximum) {
  bool inside = false;
  // The unsigned case comes first because the library also reports unsigned values as integers.
  // Read as signed, 18446744073709551615 would turn into -1 and pass a range of -10 to 10.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // A negative maximum is ruled out before the cast, which would turn it into a huge number. A
    // minimum of 0 or less needs no test, since no unsigned value lies below it.
    inside = maximum >= 0 && v <= static_cast<std::uint64_t>(maximum) &&
             (minimum <= 0 || v >= static_cast<std::uint64_t>(minimum));
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    inside = v >= minimum && v <= maximum;
  }
  // A big integer lies beyond every 64-bit bound.
  if (!inside) refuse(std::string(label) + " is outside its allowed range");
  return value;
}

// The keys are sorted once, when the step is built, for the binary search in each run. Object keys
// are unique, so equal counts plus every key being known prove the sets equal, provided `keys`
// itself has no duplicates. With keys a and b, {a} fails on its size and {a, c} fails at c.
Step exact_keys(std::vector<std::string> keys, std::string message) {
  std::sort(keys.begin(), keys.end());
  return [keys = std::move(keys), message = std::move(message)](const Json& object, const std::string&) {
    if (!object.is_object() || object.size() != keys.size()) refuse(message);
    for (auto it = object.begin(); it != object.end(); ++it)
      if (!std::binary_search(keys.begin(), keys.end(), it.key())) refuse(message);
  };
}

Step one_of(std::string key, std::vector<std::string> values, std::string message) {
  return [key = std::move(key), values = std::move(values), message = std::move(message)](const Json& object,
                                                                                           const std::string&) {
    const Json& v = member(object, key);
    // The type test must come first, since `get_ref` throws a library error for a value that is
    // not text.
    if (!v.is_string() || std::find(values.begin(), values.end(), v.get_ref<const std::string&>()) == values.end())
      refuse(message);
  };
}

Step flag(std::string key, std::string message) {
  return [key = std::move(key), message = std::move(message)](const Json& object, const std::string&) {
    if (!member(object, key).is_boolean()) refuse(message);
  };
}

Step prefixed(std::string key, std::string prefix, std::string message) {
  return [key = std::move(key), prefix = std::move(prefix), message = std::move(message)](const Json& object,
                                                                                          const std::string&) {
    const Json& v = member(object, key);
    // Text equal to the prefix, with nothing after it, passes.
    if (!v.is_string() || !v.get_ref<const std::string&>().starts_with(prefix)) refuse(message);
  };
}

Step ids(std::string key, std::size_t maximum) {
  return [key = std::move(key), maximum](const Json& object, const std::string& prefix) {
    // Inside "clusters[2]." a bad first item of the key "ids" is reported as "clusters[2].ids[0]".
    id_list(member(object, key), prefix + key, maximum);
  };
}

Step one_id(std::string key, bool nullable) {
  return [key = std::move(key), nullable](const Json& object, const std::string& prefix) {
    const Json& v = member(object, key);
    // `nullable` accepts a null value, not a missing key: `member` has already thrown for that.
    if (nullable && v.is_null()) return;
    opaque_id(v, prefix + key + "[0]");
  };
}

Step bounded_integer(std::string key, std::int64_t minimum, std::int64_t maximum) {
  return [key = std::move(key), minimum, maximum](const Json& object, const std::string&) {
    integer(member(object, key), key, minimum, maximum);
  };
}

Step integer_up_to(std::string key, std::int64_t minimum, std::string maximum_key) {
  return [key = std::move(key), minimum, maximum_key = std::move(maximum_key)](const Json& object,
                                                                              const std::string&) {
    // The bound is inclusive: if the other member is 5, then 5 passes and 6 is refused. If it is
    // below `minimum`, no value passes.
    integer(member(object, key), key, minimum, member(object, maximum_key).get<std::int64_t>());
  };
}

Step real_in(std::string key, double low, double high, std::string message) {
  return [key = std::move(key), low, high, message = std::move(message)](const Json& object, const std::string&) {
    const Json& v = member(object, key);
    // Integers convert to a double first; a big integer has no double inside
    // any of these ranges, and NaN fails both comparisons.
    if (!(v.is_number_integer() || v.is_number_float())) refuse(message);
    const double d = v.get<double>();
    if (!(d >= low && d <= high)) refuse(message);
  };
}

// Differs from `real_in` for large integers. With an upper bound of 9007199254740992, the integer
// 9007199254740993 is refused here, whereas converted to a double it would round down to the bound
// and pass.
Step number_in(std::string key, std::int64_t low, std::int64_t high, std::string message) {
  return [key = std::move(key), low, high, message = std::move(message)](const Json& object, const std::string&) {
    const Json& v = member(object, key);
    bool inside = false;
    if (v.is_number_unsigned()) {
      // A negative `low` is raised to 0 before the cast, because -1 as unsigned would exceed every
      // value.
      inside = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(high) &&
               v.get<std::uint64_t>() >= static_cast<std::uint64_t>(std::max<std::int64_t>(low, 0));
    } else if (v.is_number_integer()) {
      inside = v.get<std::int64_t>() >= low && v.get<std::int64_t>() <= high;
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // NaN fails both comparisons and leaves `inside` false.
      inside = d >= static_cast<double>(low) && d <= static_cast<double>(high);
    }
    if (!inside) refuse(message);
  };
}

Step list_size(std::string key, std::size_t minimum, std::size_t maximum, std::string message) {
  return [key = std::move(key), minimum, maximum, message = std::move(message)](const Json& object,
                                                                                const std::string&) {
    const Json& v = member(object, key);
    if (!v.is_array() || v.size() < minimum || v.size() > maximum) refuse(message);
  };
}

Step items_one_of(std::string key, std::vector<std::string> values, std::string message) {
  return [key = std::move(key), values = std::move(values), message = std::move(message)](const Json& object,
                                                                                           const std::string&) {
    // An empty list passes, and the length is not limited here; `list_size` covers both.
    for (const auto& item : member(object, key))
      if (!item.is_string() ||
          std::find(values.begin(), values.end(), item.get_ref<const std::string&>()) == values.end())
        refuse(message);
  };
}

// Both lists must already be known to hold only text, as after `ids`, because `get_ref` does not
// accept other types. Repeats are allowed: with a whole of [x, y], the part [x, x] passes and [x,
// z] is refused. An empty part passes.
Step subset(std::string part, std::string whole, std::string message) {
  return [part = std::move(part), whole = std::move(whole), message = std::move(message)](const Json& object,
                                                                                           const std::string&) {
    // The views point into the object's own strings, which stay unchanged during the call, so no
    // id is copied.
    std::unordered_set<std::string_view> known;
    for (const auto& id : member(object, whole)) known.insert(id.get_ref<const std::string&>());
    for (const auto& id : member(object, part))
      if (!known.contains(id.get_ref<const std::string&>())) refuse(message);
  };
}

// Needs checked lists of text, like `subset`. Only ids shared between the lists count: [x, x] and
// [y] pass, [x] and [x, y] do not.
Step disjoint(std::string a, std::string b, std::string message) {
  return [a = std::move(a), b = std::move(b), message = std::move(message)](const Json& object, const std::string&) {
    std::unordered_set<std::string_view> first;
    for (const auto& id : member(object, a)) first.insert(id.get_ref<const std::string&>());
    for (const auto& id : member(object, b))
      if (first.contains(id.get_ref<const std::string&>())) refuse(message);
  };
}

// For rules that join several members. The test gets the whole object and may rely only on what
// earlier steps have established.
Step holds(std::function<bool(const Json&)> test, std::string message) {
  return [test = std::move(test), message = std::move(message)](const Json& object, const std::string&) {
    if (!test(object)) refuse(message);
  };
}

Step each(std::string key, std::vector<Step> steps) {
  return [key = std::move(key), steps = std::move(steps)](const Json& object, const std::string& prefix) {
    std::size_t index = 0;
    // The item is passed on whatever its type, so the nested steps should start with `exact_keys`,
    // which refuses anything but an object. Nested lists extend the label, as in "a[0].b[1].".
    for (const auto& item : member(object, key)) apply(steps, item, prefix + index_label(key, index++) + ".");
  };
}

void apply(const std::vector<Step>& steps, const Json& object, const std::string& prefix) {
  for (const auto& step : steps) step(object, prefix);
}

// Uses `find` rather than `member`, so an absent key or a value that is not text gives false
// instead of an exception.
bool text_is(const Json& object, std::string_view key, std::string_view value) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace engine::memory::decisions
