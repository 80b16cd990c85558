// The source chunker: one source file (or text) of a supported language
// becomes an ordered list of chunks, one per top-level function, class or
// declaration and one per function or method directly inside such an
// entity's body, as the language's tree-sitter grammar sees them; small
// files become one whole-file chunk, files without entities windows of 100
// lines.
//
// Each chunk carries `stable_hash`, a content hash that ignores line-ending
// changes, trailing whitespace and surrounding blank lines, so that callers
// recognise an unchanged entity and skip re-embedding it.
//
// Thread safety: every function may be called from several threads at once.
// Parsers are built lazily per language and reused; parses on several
// threads run in parallel, each on a parser of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::ingestion {

/// One code chunk of the ingestion pipeline (the unit the embedder takes).
struct Chunk {
  std::string language;   // "python", "javascript", "typescript" or "tsx"
  std::string file_path;  // as given to chunk_source / the path text of chunk_file
  std::int64_t line_start = 1;  // 1-based, inclusive
  std::int64_t line_end = 1;    // 1-based, inclusive, never below line_start
  std::string text;             // exactly as in the source
  std::string stable_hash;      // stable_hash(text)
  std::string entity_kind;      // grammar node type, "file" or "file_window"
  std::optional<std::string> entity_name;  // identifier, "window_<k>", or none
  std::int64_t token_estimate = 0;
  nlohmann::json metadata = nlohmann::json::object();

  bool operator==(const Chunk&) const = default;
};

inline constexpr std::size_t SMALL_FILE_LINE_THRESHOLD = 50;
inline constexpr std::size_t FALLBACK_WINDOW_LINES = 100;

/// The language id for the file's extension (case ignored), or none. Touches
/// no file.
std::optional<std::string> detect_language(const std::filesystem::path& path);

/// Reads `path` (UTF-8 with replacement, universal newlines) and chunks it.
/// Returns an empty list for an unsupported extension (without opening the
/// file) or an unreadable file (logged at debug). Never throws for either.
std::vector<Chunk> chunk_file(const std::filesystem::path& path);

/// What chunk_file makes of `bytes` when they are the content of `path`
/// (for callers that have read the file already). Touches no file.
std::vector<Chunk> chunk_bytes(const std::filesystem::path& path, std::string_view bytes);

/// Chunks `source` (UTF-8 text) of `language`, recording `file_path` as given.
std::vector<Chunk> chunk_source(std::string_view language, std::string_view file_path, std::string_view source);

/// 64 lowercase hex digits: SHA-256 of the text with CR LF made LF, trailing
/// whitespace removed from every line, and leading/trailing empty lines
/// dropped.
std::string stable_hash(std::string_view text);

namespace detail {
/// max(1, floor(code points / 3.5)).
std::int64_t estimate_tokens(std::string_view text);
/// The whole-file or window chunks of a source.
std::vector<Chunk> file_fallback_chunks(std::string_view language, std::string_view file_path,
                                        std::string_view source);
/// The text of the error that stopped the language's grammar from loading,
/// or none (also when it has not been tried yet).
std::optional<std::string> grammar_load_error(std::string_view language);
}  // namespace detail

}  // namespace core::ingestion
