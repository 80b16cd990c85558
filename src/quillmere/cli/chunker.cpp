/*
 * Splits text into trimmed pieces of at most chunk_chars code points, preferring to cut at
 * whitespace, and estimates a piece's token count. Working on UTF-32 keeps a cut from landing
 * inside a character.
 */
#include "quillmere/cli/chunker.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/pytext.hpp"

namespace quillmere::cli {

std::vector<std::string> chunk_text(std::string_view text, std::int64_t chunk_chars) {
  if (chunk_chars < 1) throw std::invalid_argument("chunk_chars must be at least 1");
  const std::u32string cps = common::to_u32(common::strip(text));
  const std::int64_t n = static_cast<std::int64_t>(cps.size());
  std::vector<std::string> chunks;
  std::int64_t i = 0;
  while (i < n) {
    std::int64_t end = std::min(i + chunk_chars, n);
    if (end < n) {
      // With chunk_chars 1000 and i 0, positions 1000 down to 901 are tried; without whitespace
      // there the cut stays at 1000. The lower bound is above i, so the loop always advances.
      const std::int64_t lowest = std::max(end - 100, i) + 1;
      for (std::int64_t k = end; k >= lowest; --k) {
        if (common::is_space_cp(cps[static_cast<std::size_t>(k)])) {
          end = k;
          break;
        }
      }
    }
    const std::string piece = common::from_u32(std::u32string_view(cps).substr(
        static_cast<std::size_t>(i), static_cast<std::size_t>(end - i)));
    std::string_view trimmed = common::strip(piece);
    if (!trimmed.empty()) chunks.emplace_back(trimmed);
    i = end;
  }
  return chunks;
}

std::int64_t chunk_token_count(std::string_view chunk) {
  // A chunk shorter than CHARS_PER_TOKEN would divide to 0; it counts as 1.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(common::cp_len(chunk)) / CHARS_PER_TOKEN);
}

}  // namespace quillmere::cli
