#include "programs/core_cli/chunker.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/pytext.hpp"

namespace programs::core_cli {

namespace {

bool all_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// The cutting rule over any random-access sequence of code points; `slice`
// makes the trimmed text of [from, to).
template <typename IsSpace, typename Slice>
std::vector<std::string> cut(std::int64_t n, std::int64_t chunk_chars, IsSpace is_space, Slice slice) {
  std::vector<std::string> chunks;
  std::int64_t i = 0;
  while (i < n) {
    std::int64_t end = std::min(i + chunk_chars, n);
    if (end < n) {
      const std::int64_t lowest = std::max(end - 100, i) + 1;
      for (std::int64_t k = end; k >= lowest; --k) {
        if (is_space(k)) {
          end = k;
          break;
        }
      }
    }
    std::string piece = slice(i, end);
    if (!piece.empty()) chunks.push_back(std::move(piece));
    i = end;
  }
  return chunks;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::int64_t chunk_chars) {
  if (chunk_chars < 1) throw std::invalid_argument("chunk_chars must be at least 1");
  const std::string_view trimmed = common::strip(text);
  if (all_ascii(trimmed)) {
    // Source text is mostly ASCII: there a byte is a code point, and the
    // cut needs no decoding.
    return cut(
        static_cast<std::int64_t>(trimmed.size()), chunk_chars,
        [&](std::int64_t k) { return common::is_space_cp(static_cast<unsigned char>(trimmed[static_cast<std::size_t>(k)])); },
        [&](std::int64_t from, std::int64_t to) {
          return std::string(common::strip(trimmed.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))));
        });
  }
  const std::u32string cps = common::to_u32(trimmed);
  return cut(
      static_cast<std::int64_t>(cps.size()), chunk_chars,
      [&](std::int64_t k) { return common::is_space_cp(cps[static_cast<std::size_t>(k)]); },
      [&](std::int64_t from, std::int64_t to) {
        const std::string piece = common::from_u32(
            std::u32string_view(cps).substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
        return std::string(common::strip(piece));
      });
}

std::int64_t chunk_token_count(std::string_view chunk) {
  // Valid UTF-8: every byte but a continuation byte starts a code point.
  std::int64_t cps = 0;
  for (unsigned char c : chunk) cps += (c & 0xC0) != 0x80;
  return std::max<std::int64_t>(1, cps / CHARS_PER_TOKEN);
}

}  // namespace programs::core_cli
