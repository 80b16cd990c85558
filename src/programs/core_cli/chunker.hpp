// Fixed-size chunking of the whole-project ingest: a text cut into pieces of
// about 500 tokens (4 characters a token) at white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace programs::core_cli {

inline constexpr std::int64_t TOKENS_PER_CHUNK = 500;
inline constexpr std::int64_t CHARS_PER_TOKEN = 4;
inline constexpr std::int64_t CHUNK_CHARS = TOKENS_PER_CHUNK * CHARS_PER_TOKEN;

/// The chunks of `text` in order, counted in code points: each slice ends
/// `chunk_chars` after its start, moved back to the nearest white space
/// among the last 100 positions (never to the slice's start), else cut
/// hard; each slice trimmed, empty ones dropped. Empty for blank text.
/// `chunk_chars` must be at least 1 (std::invalid_argument otherwise). The
/// text must be valid UTF-8.
std::vector<std::string> chunk_text(std::string_view text, std::int64_t chunk_chars = CHUNK_CHARS);

/// max(1, code points / CHARS_PER_TOKEN).
std::int64_t chunk_token_count(std::string_view chunk);

}  // namespace programs::core_cli
