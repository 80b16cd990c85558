// Stop-gap text helpers of the per-user services: UTF-8 walking, Python-style
// float text, JSON string escapes and the "+00:00" timestamp. Kept narrow so
// that they can be folded into the shared helpers of common/ once those land.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary_orvo::text_compat {

/// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

/// Decodes the code point at `pos` and advances `pos`; an invalid byte yields
/// U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

/// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

/// The first `n` code points of `s` (never splits a UTF-8 sequence).
std::string_view utf8_prefix(std::string_view s, std::size_t n);

/// Python's str.isspace() for one code point (what `\s` matches in a str pattern).
bool is_py_space(char32_t cp);

/// Trims Python whitespace at both ends.
std::string_view py_strip(std::string_view s);

/// Python's int() of a text in base 10: surrounding whitespace, a sign and
/// single underscores between digits allowed; nullopt when it does not parse
/// or does not fit in 64 bits.
std::optional<std::int64_t> parse_py_int(std::string_view text);

/// Python's repr() of a float: shortest round trip, ".0" on integral values,
/// exponent form from 1e16 and below 1e-4; "nan", "inf", "-inf".
std::string py_float_repr(double v);

/// A JSON string literal (with quotes) as Python writes it with
/// ensure_ascii=True: only ASCII bytes, lowercase \u escapes, surrogate pairs.
std::string json_quote_ascii(std::string_view s);

/// A JSON string literal as Python writes it with ensure_ascii=False, except
/// that DEL is escaped too (so the literal is also a valid TOML basic string).
std::string json_quote_utf8(std::string_view s);

/// Python's repr() of a str: single quotes unless the text holds a single
/// quote and no double quote; backslash, \n, \r, \t and \xNN escapes.
std::string py_repr(std::string_view s);

/// UTC time in Python's isoformat with "+00:00": microseconds only when not zero.
std::string isoformat_utc_offset(std::chrono::system_clock::time_point t);

}  // namespace tessary_orvo::text_compat
