/*
 * Walks the text line by line and puts a position number in front of each line that does not
 * already carry its own. An existing id is kept only if the pattern matches and its digits equal
 * the line's position, which is what makes a second pass change nothing.
 */
#include "engine/memory/recall/context/line_ids.hpp"

#include <unicode/uchar.h>

#include "common/pytext.hpp"
#include "common/regex.hpp"

namespace engine::memory::context {

namespace {

const common::Regex& line_id() {
  static const common::Regex pattern{LINE_ID_PATTERN};
  return pattern;
}

// Whether the id at the start of `line` (already matched) carries the
// number `position`. Its digits may be any decimal digits (the pattern's
// \d is Unicode); their values are compared, leading zeros ignored.
bool id_is_position(std::string_view line, std::size_t position) {
  // Leading zeros are not stored, so "L007" yields "7" and equals position 7. "L000" yields an
  // empty string and matches no position, as positions start at 1.
  std::string digits;
  std::size_t at = 1;  // after "L"
  while (at < line.size()) {
    std::size_t len = 0;
    const char32_t cp = common::decode_at(line, at, len);
    if (!common::is_decimal_cp(cp)) break;
    const int value = u_charDigitValue(static_cast<UChar32>(cp));
    if (value < 0) return false;
    if (!(digits.empty() && value == 0)) digits.push_back(static_cast<char>('0' + value));
    at += len;
  }
  return digits == std::to_string(position);
}

void append_id(std::string& out, std::size_t position, std::size_t width) {
  const std::string number = std::to_string(position);
  out += 'L';
  // The test guards the unsigned subtraction: position 1000 at width 3 would otherwise wrap round
  // to a huge padding.
  if (number.size() < width) out.append(width - number.size(), '0');
  out += number;
  out += ' ';
}

}  // namespace

std::string number_pack_lines(std::string_view text, const LineIdOptions& options) {
  if (!options.on || text.empty()) return std::string(text);
  const bool final_feed = text.back() == '\n';
  // The final line feed is set aside so that it does not open an empty, numbered last line: "a"
  // plus a feed stays one line.
  std::string_view body = final_feed ? text.substr(0, text.size() - 1) : text;
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  std::size_t position = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = body.find('\n', start);
    const std::string_view line = body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
    ++position;
    // The cheap test of the first character spares most lines the pattern match.
    const bool keeps_id = !line.empty() && line.front() == 'L' && line_id().match(line) && id_is_position(line, position);
    if (!keeps_id) append_id(out, position, options.width);
    out += line;
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  if (final_feed) out += '\n';
  return out;
}

std::string apply_line_ids_if_enabled(std::string_view text, const LocalRuntimeConfig* config) {
  return number_pack_lines(text, {.on = config != nullptr && config->pack_line_ids, .width = 3});
}

}  // namespace engine::memory::context
