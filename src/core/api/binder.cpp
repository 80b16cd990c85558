#include "core/api/binder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/api/errors.hpp"

namespace core::api {
namespace {

using json = nlohmann::ordered_json;

// Bounds are shown as the declaration wrote them: 1, not 1.0.
json bound_value(double bound) {
  if (std::floor(bound) == bound && std::fabs(bound) < 9e15) return static_cast<std::int64_t>(bound);
  return bound;
}

std::string bound_text(double bound) {
  if (std::floor(bound) == bound && std::fabs(bound) < 9e15) return std::to_string(static_cast<std::int64_t>(bound));
  return common::float_repr(bound);
}

// What an entry of a refusal may echo of the client's input, as JSON text
// (about): the rest is cut, so that a large body refused for several fields
// is not sent back once per field.
constexpr std::size_t kEchoBudget = 256;

// A string as it may be echoed: valid UTF-8 (a byte that is none reads as
// U+FFFD), cut within `budget` bytes.
std::string echoed_text(const std::string& text, std::size_t& budget) {
  // Only the start can be echoed: a few bytes past the budget decide the cut
  // (a sequence broken at the end of that slice starts past the budget, and
  // a byte read as U+FFFD only lengthens what lies before it).
  const std::string_view head = std::string_view(text).substr(0, budget + 4);
  std::string valid = common::valid_utf8(head) ? std::string(head) : common::from_u32(common::to_u32(head));
  if (valid.size() <= budget) {
    budget -= valid.size();
    return valid;
  }
  std::string cut(common::utf8_safe_prefix(valid, budget));
  budget = 0;
  return cut + "\u2026";
}

// `value` as it may be echoed: at most about `budget` bytes of JSON text,
// always writable as standard JSON. Strings are cut (ending in "…"), arrays
// and objects keep their first items and say how many they left out (a last
// item "… N more items", a last member "…": "N more members"), NaN and the
// infinities read as the strings "NaN", "Infinity" and "-Infinity".
json echoed(const json& value, std::size_t& budget) {
  constexpr std::size_t kItemCost = 2;  // separators, brackets
  switch (value.type()) {
    case json::value_t::string:
      return echoed_text(value.get_ref<const std::string&>(), budget);
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      budget -= std::min(budget, std::size_t{24});
      return value;
    }
    case json::value_t::array: {
      json out = json::array();
      std::size_t taken = 0;
      for (const auto& item : value) {
        if (budget == 0) break;
        budget -= std::min(budget, kItemCost);
        out.push_back(echoed(item, budget));
        ++taken;
      }
      if (taken < value.size()) out.push_back("\u2026 " + std::to_string(value.size() - taken) + " more items");
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      std::size_t taken = 0;
      for (const auto& [key, item] : value.items()) {
        if (budget == 0) break;
        budget -= std::min(budget, kItemCost);
        std::string name = echoed_text(key, budget);
        out[name] = echoed(item, budget);
        ++taken;
      }
      if (taken < value.size()) out["\u2026"] = std::to_string(value.size() - taken) + " more members";
      return out;
    }
    default:
      budget -= std::min(budget, std::size_t{24});
      return value;
  }
}

json echoed(const json& value) {
  std::size_t budget = kEchoBudget;
  return echoed(value, budget);
}

class Checker {
 public:
  explicit Checker(std::vector<ValidationIssue>& issues) : issues_(issues) {}

  // Records a failure; past MAX_ISSUES_SHOWN only counts it. What it keeps of
  // the input is what a refusal may echo (a body of a million failing items
  // must not cost a million entries).
  void fail(std::string type, const json& loc, std::string msg, const json& input, const json& ctx = nullptr) {
    if (issues_.size() >= MAX_ISSUES_SHOWN) {
      ++not_listed_;
      return;
    }
    issues_.push_back(ValidationIssue{std::move(type), echoed(loc), std::move(msg), echoed(input),
                                      ctx.is_null() ? json(nullptr) : echoed(ctx)});
  }
  RequestValidationError error() { return RequestValidationError(std::move(issues_), not_listed_); }
  bool failed() const { return !issues_.empty(); }

  // The value coerced to `type`, or nullopt after recording the issue.
  // `text` marks a query value (always a string, read as text).
  std::optional<json> coerce(const json& v, FieldType type, const json& loc, bool text) {
    switch (type) {
      case FieldType::Any:
        return v;
      case FieldType::String:
        if (v.is_string()) return v;
        fail("string_type", loc, "Input should be a valid string", v);
        return std::nullopt;
      case FieldType::Integer:
        return to_integer(v, loc);
      case FieldType::Number:
        return to_number(v, loc);
      case FieldType::Boolean:
        return to_boolean(v, loc);
      case FieldType::Object:
        if (v.is_object() && !text) return v;
        fail("dict_type", loc, "Input should be a valid dictionary", v);
        return std::nullopt;
      case FieldType::Array:
        if (v.is_array() && !text) return v;
        fail("list_type", loc, "Input should be a valid list", v);
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<json> field(const Field& f, const json& v, const json& loc, bool text) {
    if (v.is_null() && !text) {
      if (f.nullable) return v;
      // The message names what the field wants, as for any other wrong type.
      return coerce(v, f.type, loc, text);
    }
    auto out = coerce(v, f.type, loc, text);
    if (!out) return std::nullopt;
    if (f.type == FieldType::Array && f.item_type) {
      bool ok = true;
      json items = json::array();
      for (std::size_t i = 0; i < out->size(); ++i) {
        json item_loc = loc;
        item_loc.push_back(i);
        auto item = coerce((*out)[i], *f.item_type, item_loc, false);
        if (item && *f.item_type == FieldType::Integer && !in_int64(*item, (*out)[i], item_loc)) item.reset();
        if (!item) ok = false;
        else items.push_back(std::move(*item));
      }
      if (!ok) return std::nullopt;
      out = std::move(items);
    }
    if (f.type == FieldType::String && out->is_string() && (f.min_length || f.max_length)) {
      const std::size_t length = common::cp_len(out->get_ref<const std::string&>());
      const auto characters = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " character" : " characters"); };
      if (f.min_length && length < *f.min_length) {
        fail("string_too_short", loc, "String should have at least " + characters(*f.min_length), v,
             json{{"min_length", *f.min_length}});
        return std::nullopt;
      }
      if (f.max_length && length > *f.max_length) {
        fail("string_too_long", loc, "String should have at most " + characters(*f.max_length), v,
             json{{"max_length", *f.max_length}});
        return std::nullopt;
      }
    }
    const bool big = common::is_big_integer(*out);
    if ((f.type == FieldType::Integer || f.type == FieldType::Number) && (out->is_number() || big)) {
      const double n = big ? big_magnitude(*out) : out->get<double>();
      // NaN fails both comparisons below, so a bound refuses it. An
      // infinity passes the comparison on the side a field leaves open,
      // and no answer could carry it back as JSON.
      if ((f.ge || f.le) && std::isinf(n)) {
        fail("finite_number", loc, "Input should be a finite number", v);
        return std::nullopt;
      }
      if (f.ge && !(n >= *f.ge)) {
        fail("greater_than_equal", loc, "Input should be greater than or equal to " + bound_text(*f.ge), v,
             json{{"ge", bound_value(*f.ge)}});
        return std::nullopt;
      }
      if (f.le && !(n <= *f.le)) {
        fail("less_than_equal", loc, "Input should be less than or equal to " + bound_text(*f.le), v,
             json{{"le", bound_value(*f.le)}});
        return std::nullopt;
      }
      // Every integer is stored and summed as a signed 64-bit value: one
      // beyond it would wrap (18446744073709551615 read back as -1), so past
      // a field's own bounds it is refused as beyond the type's.
      if (f.type == FieldType::Integer && !in_int64(*out, v, loc)) return std::nullopt;
    }
    return out;
  }

 private:
  std::optional<json> to_integer(const json& v, const json& loc) {
    if (v.is_boolean()) return json(v.get<bool>() ? 1 : 0);
    // Integers beyond 64 bits are kept as they came; field() refuses them.
    if (v.is_number_integer() || common::is_big_integer(v)) return v;
    if (v.is_number_float()) {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        fail("finite_number", loc, "Input should be a finite number", v);
        return std::nullopt;
      }
      if (std::floor(d) != d) {
        fail("int_from_float", loc, "Input should be a valid integer, got a number with a fractional part", v);
        return std::nullopt;
      }
      if (!fits_int64(v)) return v;
      return json(static_cast<std::int64_t>(d));
    }
    if (v.is_string()) {
      if (auto n = common::parse_int(v.get<std::string>())) return json(*n);
      fail("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", v);
      return std::nullopt;
    }
    fail("int_type", loc, "Input should be a valid integer", v);
    return std::nullopt;
  }

  static constexpr std::int64_t kIntMax = std::numeric_limits<std::int64_t>::max();
  static constexpr std::int64_t kIntMin = std::numeric_limits<std::int64_t>::min();

  // Records the refusal of an integer `value` (the coerced `input`) that
  // does not fit in 64 bits.
  bool in_int64(const json& value, const json& input, const json& loc) {
    if (fits_int64(value)) return true;
    const bool above = common::is_big_integer(value) ? common::big_integer_text(value).front() != '-'
                                                     : value.get<double>() > 0;
    if (above)
      fail("less_than_equal", loc, "Input should be less than or equal to " + std::to_string(kIntMax), input,
           json{{"le", kIntMax}});
    else
      fail("greater_than_equal", loc, "Input should be greater than or equal to " + std::to_string(kIntMin), input,
           json{{"ge", kIntMin}});
    return false;
  }

  // A big integer as a double, finite however many digits it has (so that
  // it meets a field's bounds as the number it is, not as an infinity).
  static double big_magnitude(const json& v) {
    const double d = std::strtod(common::big_integer_text(v).c_str(), nullptr);
    return std::isinf(d) ? std::copysign(std::numeric_limits<double>::max(), d) : d;
  }

  static bool fits_int64(const json& v) {
    if (common::is_big_integer(v)) return false;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kIntMax);
    if (v.is_number_float()) {
      // -2^63 is the smallest integer; 2^63 is already one past the largest.
      const double d = v.get<double>();
      return d >= -9223372036854775808.0 && d < 9223372036854775808.0;
    }
    return true;
  }

  std::optional<json> to_number(const json& v, const json& loc) {
    if (v.is_boolean()) return json(v.get<bool>() ? 1.0 : 0.0);
    if (v.is_number()) return v;
    if (v.is_string()) {
      if (auto d = common::parse_float(v.get<std::string>())) return json(*d);
      fail("float_parsing", loc, "Input should be a valid number, unable to parse string as a number", v);
      return std::nullopt;
    }
    fail("float_type", loc, "Input should be a valid number", v);
    return std::nullopt;
  }

  std::optional<json> to_boolean(const json& v, const json& loc) {
    if (v.is_boolean()) return v;
    if (v.is_number()) {
      const double d = v.get<double>();
      if (d == 0.0 || d == 1.0) return json(d == 1.0);
      fail("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", v);
      return std::nullopt;
    }
    if (v.is_string()) {
      const std::string t = common::ascii_lower(v.get<std::string>());
      for (const char* yes : {"1", "on", "t", "true", "y", "yes"})
        if (t == yes) return json(true);
      for (const char* no : {"0", "off", "f", "false", "n", "no"})
        if (t == no) return json(false);
      fail("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", v);
      return std::nullopt;
    }
    fail("bool_type", loc, "Input should be a valid boolean", v);
    return std::nullopt;
  }

  std::vector<ValidationIssue>& issues_;
  std::size_t not_listed_ = 0;
};

json body_loc(std::string_view name) { return json::array({"body", name}); }

}  // namespace

RequestValidationError::RequestValidationError(std::vector<ValidationIssue> issues, std::size_t not_listed)
    : std::runtime_error("request validation failed"), issues_(std::move(issues)), not_listed_(not_listed) {}

json RequestValidationError::detail() const {
  json out = json::array();
  const std::size_t shown = std::min(issues_.size(), MAX_ISSUES_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& issue = issues_[i];
    json entry;
    entry["type"] = issue.type;
    entry["loc"] = issue.loc;
    entry["msg"] = issue.msg;
    entry["input"] = issue.input;
    if (!issue.ctx.is_null()) entry["ctx"] = issue.ctx;
    out.push_back(std::move(entry));
  }
  if (const std::size_t left = issues_.size() - shown + not_listed_; left > 0) {
    json entry;
    entry["type"] = "too_many_errors";
    entry["loc"] = json::array();
    entry["msg"] = std::to_string(left) + (left == 1 ? " more error" : " more errors") + " not shown";
    entry["input"] = nullptr;
    out.push_back(std::move(entry));
  }
  return out;
}

bool is_json_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return true;
  std::string media = common::ascii_lower(common::strip(content_type->substr(0, content_type->find(';'))));
  if (media == "application/json") return true;
  auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string_view subtype = std::string_view(media).substr(slash + 1);
  return subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json";
}

json bind_body(const std::vector<Field>& fields, const std::optional<std::string>& content_type,
               const std::string& raw, const common::JsonBounds* bounds) {
  std::vector<ValidationIssue> issues;
  Checker check(issues);
  const json whole_loc = json::array({"body"});
  if (raw.empty()) {
    check.fail("missing", whole_loc, "Field required", nullptr);
    throw check.error();
  }
  json body;
  if (!is_json_content_type(content_type)) {
    // Not decoded at all: the body is text that cannot hold fields.
    json input = common::valid_utf8(raw) ? json(raw) : json(nullptr);
    check.fail("model_attributes_type", whole_loc, "Input should be a valid dictionary or object to extract fields from",
               std::move(input));
    throw check.error();
  }
  try {
    body = bounds ? common::parse_json_bounded(raw, *bounds) : common::parse_json(raw);
  } catch (const common::JsonLimitError& e) {
    check.fail("value_error", whole_loc, e.what(), nullptr);
    throw check.error();
  } catch (const common::JsonDecodeError& e) {
    check.fail("json_invalid", whole_loc, "JSON decode error", json::object(), json{{"error", e.what()}});
    throw check.error();
  }
  if (!body.is_object()) {
    check.fail("model_attributes_type", whole_loc, "Input should be a valid dictionary or object to extract fields from",
               body);
    throw check.error();
  }
  json out = json::object();
  for (const auto& f : fields) {
    auto it = body.find(f.name);
    if (it == body.end()) {
      if (f.required) check.fail("missing", body_loc(f.name), "Field required", body);
      else out[f.name] = f.default_value;
      continue;
    }
    if (auto v = check.field(f, *it, body_loc(f.name), false)) out[f.name] = std::move(*v);
  }
  if (check.failed()) throw check.error();
  return out;
}

json bind_query(const std::vector<Field>& fields, std::string_view raw_query) {
  std::vector<ValidationIssue> issues;
  Checker check(issues);
  const auto pairs = common::net::parse_query(raw_query);
  json out = json::object();
  for (const auto& f : fields) {
    const std::string* value = nullptr;
    for (const auto& [name, v] : pairs)
      if (name == f.name) value = &v;  // the last one counts
    const json loc = json::array({"query", f.name});
    if (!value) {
      if (f.required) check.fail("missing", loc, "Field required", nullptr);
      else out[f.name] = f.default_value;
      continue;
    }
    // Undecodable bytes read as U+FFFD, as a text decoder with replacement
    // would give them.
    const std::string text = common::valid_utf8(*value) ? *value : common::from_u32(common::to_u32(*value));
    if (auto v = check.field(f, json(text), loc, true)) out[f.name] = std::move(*v);
  }
  if (check.failed()) throw check.error();
  return out;
}

common::net::Response validation_reply(const RequestValidationError& error) {
  return detail_reply(422, error.detail());
}

}  // namespace core::api
