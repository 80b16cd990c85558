// The one body and query binder of the core API's routes: declared fields,
// their coercion, defaults and bounds, and the 422 answer when a request
// does not fit.
//
// Coercion table (the input is a JSON value of the body, or the text of a
// query parameter; anything not listed is refused):
//
//   declared    accepted                                          refused as (type: msg)
//   ----------  ------------------------------------------------  ---------------------------------------------
//   String      a JSON string; any query text                      string_type: Input should be a valid string
//   Integer     a JSON integer; true/false (1/0); a float with no   int_type: Input should be a valid integer
//               fraction (4.0 -> 4); text of a whole number         int_from_float: Input should be a valid integer,
//               (blanks around it allowed)                            got a number with a fractional part
//                                                                   int_parsing: Input should be a valid integer,
//                                                                     unable to parse string as an integer
//   Number      a JSON number; true/false; text of a number         float_type: Input should be a valid number
//                                                                   float_parsing: Input should be a valid number,
//                                                                     unable to parse string as a number
//   Boolean     true/false; the integers 0 and 1 (and 0.0, 1.0);    bool_type: Input should be a valid boolean
//               text (any case) 0 off f false n no / 1 on t true    bool_parsing: Input should be a valid boolean,
//               y yes                                                 unable to interpret input
//   Object      a JSON object                                       dict_type: Input should be a valid dictionary
//   Array       a JSON array (items checked when item_type is set)   list_type: Input should be a valid list
//   Any         any JSON value
//
// null is accepted only for a nullable field. A missing field takes its
// default, or is refused (missing: Field required) when it is required.
// Bounds: greater_than_equal / less_than_equal ("Input should be greater
// than or equal to 1"), with the bound in "ctx"; string lengths in code
// points: string_too_short / string_too_long ("String should have at least
// 1 character", "... at most 1000 characters"), ctx min_length / max_length; NaN fails every bound and
// an infinity at a bounded field is refused (finite_number: Input should be
// a finite number). An integer (a field's or an array item's) outside the
// signed 64-bit range is refused past the field's own bounds the same way,
// with -9223372036854775808 or 9223372036854775807 as the bound, instead
// of wrapping. Fields a body carries but the
// declaration does not name are ignored; a repeated query parameter counts
// with its last value.
//
// A body is decoded as JSON only when its content type is absent or JSON
// ("application/json", or a "+json" subtype); otherwise it is refused like
// any body that is not an object. An empty body is a missing body.
//
// Each refusal lists the failing fields as {"type", "loc", "msg", "input"}
// (plus "ctx" for bounds and decoding errors); "loc" starts with "body" or
// "query". A refusal stays small whatever the request: it lists the first
// MAX_ISSUES_SHOWN failures, then one entry of the same shape, type
// "too_many_errors", whose "msg" says how many more there were; "input" and
// "ctx" echo at most a few hundred bytes of what the client sent (long
// strings cut and ending in "…", arrays and objects keeping their first items
// and saying how many they left out), always as standard JSON (NaN and the
// infinities as the strings "NaN", "Infinity", "-Infinity"; bytes that are no
// UTF-8 as U+FFFD).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/net/http.hpp"

namespace core::api {

enum class FieldType { String, Integer, Number, Boolean, Object, Array, Any };

/// One declared body field or query parameter.
struct Field {
  std::string name;
  FieldType type = FieldType::String;
  bool required = false;
  /// Taken when the field is absent and not required (null is a default).
  nlohmann::ordered_json default_value;
  bool nullable = false;
  std::optional<double> ge;
  std::optional<double> le;
  /// For strings: bounds on the length in code points.
  std::optional<std::size_t> min_length;
  std::optional<std::size_t> max_length;
  /// For arrays: the type every item must have.
  std::optional<FieldType> item_type;
};

struct ValidationIssue {
  std::string type;
  nlohmann::ordered_json loc;  // array
  std::string msg;
  nlohmann::ordered_json input;
  nlohmann::ordered_json ctx;  // null when none
};

/// Failures listed one by one in a refusal (see above).
inline constexpr std::size_t MAX_ISSUES_SHOWN = 10;

/// A request that does not fit its route's declarations (answered 422).
class RequestValidationError : public std::runtime_error {
 public:
  /// `not_listed`: failures beyond `issues`, only counted.
  explicit RequestValidationError(std::vector<ValidationIssue> issues, std::size_t not_listed = 0);
  const std::vector<ValidationIssue>& issues() const { return issues_; }
  std::size_t not_listed() const { return not_listed_; }
  /// The "detail" list, bounded as said above.
  nlohmann::ordered_json detail() const;

 private:
  std::vector<ValidationIssue> issues_;
  std::size_t not_listed_ = 0;
};

/// True for an absent content type and for JSON ones (see above).
bool is_json_content_type(const std::optional<std::string>& content_type);

/// The body bound to `fields`: an object holding every declared field (given
/// or defaulted), in declaration order. Throws RequestValidationError.
/// `bounds` (optional) bound the decoding: a body past them is refused while
/// it is read ("value_error" at ["body"], the bound named in the message).
nlohmann::ordered_json bind_body(const std::vector<Field>& fields, const std::optional<std::string>& content_type,
                                 const std::string& raw, const common::JsonBounds* bounds = nullptr);

/// The query bound to `fields` (raw query text, not yet decoded). Throws
/// RequestValidationError.
nlohmann::ordered_json bind_query(const std::vector<Field>& fields, std::string_view raw_query);

/// The 422 reply for `error`.
common::net::Response validation_reply(const RequestValidationError& error);

}  // namespace core::api
