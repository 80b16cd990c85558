// JSON text exactly as the wire and the stored files expect it.
//
// nlohmann's own dump() differs from what peers and stored files hold in
// several places (float text such as 1e+15 vs 1000000000000000.0, NaN written
// as null, escaping of DEL, separators), so every JSON text that leaves the
// process is written by `dumps` here, in one of a few fixed styles.
//
// Escaping follows the common JSON encoders of the scripting world: only `"`,
// `\` and characters below U+0020 are escaped (\b \f \n \r \t short forms,
// others as \u00XX with lowercase hex); `/` is never escaped. With
// `ensure_ascii` every character outside U+0020..U+007E is escaped as \uXXXX
// (DEL too; characters above U+FFFF as a surrogate pair).
//
// Floats are written as the shortest text that reads back to the same double,
// in exponent form when the decimal exponent is >= 16 or < -4 ("1e+16",
// "1e-05"), and with ".0" on integral values ("2.0", "-0.0").
//
// Integers: nlohmann keeps int64/uint64 exactly, and they are written exactly.
// An integer literal beyond the 64-bit range (which nlohmann alone would turn
// into a double) is kept by `parse_json` as a "big integer": a binary value of
// subtype kBigIntegerSubtype holding the literal's digits, written back by
// `dumps` digit for digit. Such a value is not a number to nlohmann: code that
// needs its magnitude reads `big_integer_text`.
//
// Packed arrays: on request (`JsonParseOptions::pack_arrays_from`) a long
// array of numbers, booleans and nulls is held as one binary value of subtype
// kPackedArraySubtype: the elements' compact text joined by ",". A request
// body of millions of small values then costs about its own size instead of
// 16 bytes and more per element. `dumps` writes a packed array exactly as the
// array itself would be written in every style; to nlohmann it is no array,
// so code that reads elements calls `unpack_arrays` first.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <initializer_list>
#include <string_view>

namespace common {

/// Raised when a value cannot be written in the requested style: a NaN or
/// infinite float while `allow_nan` is false, a string that is not valid
/// UTF-8, or a binary value that is not a big integer.
class JsonEncodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Raised by `parse_json` for text that is not a JSON document it accepts.
class JsonDecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// How `dumps` lays the text out. Use one of the named styles below, or
/// adjust a copy (designated initialisers are fine).
struct JsonStyle {
  /// Separators "," and ":" with no blanks. When false: ", " and ": " on one
  /// line, or "," (at line end) and ": " when indented.
  bool compact = true;
  /// Escape every character outside printable ASCII as \uXXXX.
  bool ensure_ascii = false;
  /// Object members in ascending code-point order of their keys (at every
  /// depth); otherwise in the value's own order.
  bool sort_keys = false;
  /// Spaces per nesting level; negative means everything on one line. 0 puts
  /// each item on its own line without indentation.
  int indent = -1;
  /// Write NaN / Infinity / -Infinity; when false such a value throws
  /// JsonEncodeError.
  bool allow_nan = true;
};

namespace json_style {
/// separators "," ":", non-ASCII kept: bodies forwarded to providers.
inline constexpr JsonStyle compact{};
/// Canonical form for hashes and signatures: compact, keys sorted, non-ASCII
/// kept, non-finite numbers refused.
inline constexpr JsonStyle canonical{.compact = true, .ensure_ascii = false, .sort_keys = true,
                                     .indent = -1, .allow_nan = false};
/// compact, keys sorted, non-ASCII kept, NaN written (token estimates, logs).
inline constexpr JsonStyle compact_sorted{.compact = true, .ensure_ascii = false,
                                          .sort_keys = true};
/// compact with ASCII escapes and sorted keys (JSON Lines that must be pure ASCII).
inline constexpr JsonStyle compact_sorted_ascii{.compact = true, .ensure_ascii = true,
                                                .sort_keys = true};
/// compact with ASCII escapes, keys in order (SSE events that must be pure ASCII).
inline constexpr JsonStyle compact_ascii{.compact = true, .ensure_ascii = true};
/// The scripting world's default: ", " and ": ", ASCII escapes.
inline constexpr JsonStyle standard{.compact = false, .ensure_ascii = true};
/// ", " and ": " with non-ASCII kept.
inline constexpr JsonStyle standard_utf8{.compact = false, .ensure_ascii = false};
/// Two-space indentation, "," / ": ", ASCII escapes.
inline constexpr JsonStyle indent2{.compact = false, .ensure_ascii = true, .indent = 2};
/// Two-space indentation, keys sorted, ASCII escapes.
inline constexpr JsonStyle indent2_sorted{.compact = false, .ensure_ascii = true,
                                          .sort_keys = true, .indent = 2};
/// Two-space indentation with non-ASCII kept.
inline constexpr JsonStyle indent2_utf8{.compact = false, .ensure_ascii = false, .indent = 2};
}  // namespace json_style

/// Writes `value` in `style`. Throws JsonEncodeError (see above). Pure
/// function; safe to call from any thread.
std::string dumps(const nlohmann::json& value, const JsonStyle& style = json_style::compact);
std::string dumps(const nlohmann::ordered_json& value,
                  const JsonStyle& style = json_style::compact);
/// The same text, written into a string that first reserves `expected_bytes`
/// (a large value then grows its text without copying it again and again).
std::string dumps(const nlohmann::ordered_json& value, const JsonStyle& style, std::size_t expected_bytes);

/// A long text whose JSON string literal (append_json_string with
/// `ensure_ascii`) is written already: a writer that meets a string equal
/// to `text` copies `written` instead of writing it anew.
struct WrittenJsonString {
  std::string_view text;
  std::string_view written;
  bool ensure_ascii = false;
};
/// dumps(value, style, expected_bytes), every string equal to `known.text`
/// copied from `known.written`: the same bytes.
std::string dumps(const nlohmann::ordered_json& value, const JsonStyle& style, std::size_t expected_bytes,
                  const WrittenJsonString& known);
/// The same text without `known.written`: where each string equal to
/// `known.text` stands, its place in the text returned is appended to
/// `places` and nothing is written (a caller sends the written form from
/// where it is kept).
std::string dumps_leaving_known(const nlohmann::ordered_json& value, const JsonStyle& style,
                                std::size_t expected_bytes, const WrittenJsonString& known,
                                std::vector<std::size_t>& places);

/// Appends the JSON string literal for `text` (quotes included) to `out`.
/// Throws JsonEncodeError when `text` is not valid UTF-8.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);

/// The JSON string literal of `text` (append_json_string, non-ASCII kept),
/// without its quotes, handed to `sink` in pieces: the runs that need no
/// escape as views into `text`, each escape written into `scratch` (cleared
/// first). The pieces joined are the literal's bytes; a reader that only
/// digests or sends them so never copies the text. Throws JsonEncodeError
/// when `text` is not valid UTF-8, after the pieces before that byte.
template <typename Sink>
void for_each_json_string_piece(std::string_view text, std::string& scratch, Sink&& sink);
/// The length of the run at the start of `text` that the literal keeps as
/// it is (valid UTF-8, no byte that is escaped).
std::size_t json_verbatim_run(std::string_view text);
/// Writes the escape of the character at the start of `text` (a byte
/// json_verbatim_run stops at) into `out`; returns how many bytes of `text`
/// it stands for. Throws JsonEncodeError for a byte that begins no valid
/// UTF-8 character.
std::size_t append_json_escape(std::string& out, std::string_view text, std::size_t at);

template <typename Sink>
void for_each_json_string_piece(std::string_view text, std::string& scratch, Sink&& sink) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = json_verbatim_run(text.substr(i));
    if (run != 0) sink(text.substr(i, run));
    i += run;
    if (i == text.size()) break;
    scratch.clear();
    i += append_json_escape(scratch, text, i);
    sink(std::string_view(scratch));
  }
}

/// Binary subtype that marks a big integer (digits, with a leading "-" when
/// negative, as the binary's bytes).
inline constexpr std::uint8_t kBigIntegerSubtype = 0x49;  // 'I'

/// True when `value` is a big integer made by `parse_json`.
bool is_big_integer(const nlohmann::json& value);
bool is_big_integer(const nlohmann::ordered_json& value);
/// The literal of a big integer ("-123..."); empty for any other value.
std::string big_integer_text(const nlohmann::json& value);
std::string big_integer_text(const nlohmann::ordered_json& value);
/// A big integer value holding `digits` (an optional "-" and decimal digits).
nlohmann::ordered_json make_big_integer(std::string_view digits);

/// The member `key` of `object`, or nullptr (also when `object` is no
/// object): what `find` gives, with each member's length compared before
/// its bytes. A conversation's messages are small objects looked up by a
/// few keys each, on every request: `find` compared every key's bytes.
const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& object, std::string_view key);

/// Binary subtype that marks a packed array (see above).
inline constexpr std::uint8_t kPackedArraySubtype = 0x41;  // 'A'

/// True when `value` is a packed array made by `parse_json`.
bool is_packed_array(const nlohmann::ordered_json& value);
/// Turns every packed array in `value` (itself included, at any depth) back
/// into an ordinary array, equal to what an unpacked parse gives. Numbers
/// keep their value and text (an integer written "-0" comes back as 0).
void unpack_arrays(nlohmann::ordered_json& value);

/// Python-style `repr` text of a double: shortest round trip, exponent form
/// at >= 1e16 and < 1e-4, ".0" on integral values, "nan"/"inf"/"-inf" for the
/// non-finite ones (callers that need the JSON names use `dumps`).
std::string float_repr(double value);

/// Deepest nesting of arrays and objects that `parse_json` accepts (about
/// where the scripting world's decoder gives up too). Copying, comparing and
/// writing a value recurse once per level, so a deeper document is refused
/// instead of exhausting the stack later.
inline constexpr std::size_t kMaxJsonDepth = 1000;

/// Parses a JSON document into an order-keeping value. A key repeated within
/// one object keeps its first position and its last value. The tokens NaN,
/// Infinity and -Infinity are accepted (as the scripting world's decoders do).
/// Integer literals outside the 64-bit range become big integers (above).
/// Throws JsonDecodeError for malformed text, invalid UTF-8 (a lone surrogate
/// escape such as "\ud800" included: it has no UTF-8 form), trailing data or
/// nesting deeper than kMaxJsonDepth.
nlohmann::ordered_json parse_json(std::string_view text);

/// Same rules, into the sorted-map value type.
nlohmann::json parse_json_sorted(std::string_view text);

/// `parse_json(text)` with only the root object's members named in `keys`
/// (their first position, last value, as there): the values of the others
/// are read and checked but never built, for a reader that wants a few
/// members of a document it does not keep. Text `parse_json` refuses is
/// refused alike; a document that is no object comes back whole.
nlohmann::ordered_json parse_json_members(std::string_view text, std::initializer_list<std::string_view> keys);

/// What `parse_json` accepts beyond RFC 8259.
struct JsonParseOptions {
  /// The tokens NaN, Infinity and -Infinity. When false they are refused, and
  /// so is a number literal beyond the range of a double (such as 1e400).
  bool allow_non_finite = true;
  /// Deepest nesting of arrays and objects accepted (at most kMaxJsonDepth).
  std::size_t max_depth = kMaxJsonDepth;
  /// When not 0: arrays of at least this many elements that hold only
  /// numbers, booleans, nulls and big integers (no strings, no arrays or
  /// objects, no non-finite numbers) become packed arrays.
  std::size_t pack_arrays_from = 0;
};

namespace json_parse {
/// Answers of signing peers: standard JSON only, nesting at most 64 deep.
inline constexpr JsonParseOptions strict{.allow_non_finite = false, .max_depth = 64};
}  // namespace json_parse

/// `parse_json` under `options`; throws JsonDecodeError as it does.
nlohmann::ordered_json parse_json(std::string_view text, const JsonParseOptions& options);

/// Raised by `parse_json_bounded` for a document past its bounds.
class JsonLimitError : public JsonDecodeError {
 public:
  using JsonDecodeError::JsonDecodeError;
};

/// Bounded decoding of JSON text from outside: a document past its bounds is
/// refused while it is read, so that a refused body is never built whole (a
/// list of two million one-letter strings costs about 50 bytes of nodes per
/// five bytes of text).
struct JsonBounds {
  /// When not 0: most values and keys the document may hold, counted at any
  /// depth (each costs a node, however few bytes of text it came from).
  std::size_t max_values = 0;
  /// When not 0: longest string or key, in bytes once decoded.
  std::size_t max_string_bytes = 0;
};

/// `parse_json` within `bounds`: throws JsonLimitError past them (with the
/// bound in its message), JsonDecodeError as `parse_json` does otherwise.
nlohmann::ordered_json parse_json_bounded(std::string_view text, const JsonBounds& bounds);

/// The two readers behind `parse_json`, apart, for tests that compare them.
/// `parse_json` tries the single-pass reader for plain documents first and
/// hands every other text to the general reader, so the two must give the
/// same value wherever the first one gives any.
namespace json_readers {

/// The value of a plain document (RFC 8259, integers within 64 bits, floats
/// within a double's range, well-formed UTF-8, nesting within the limit), or
/// nothing for any other text.
std::optional<nlohmann::ordered_json> read_plain(std::string_view text, const JsonParseOptions& options);
std::optional<nlohmann::json> read_plain_sorted(std::string_view text);

/// The reader for every document; throws JsonDecodeError as `parse_json` does.
nlohmann::ordered_json read_general(std::string_view text, const JsonParseOptions& options);
nlohmann::json read_general_sorted(std::string_view text);

}  // namespace json_readers

}  // namespace common
