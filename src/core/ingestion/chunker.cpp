#include "core/ingestion/chunker.hpp"

#include "common/grammars.hpp"
#include "common/logging.hpp"

#include "common/hashing.hpp"
#include "core/storage/db.hpp"
#include "common/pytext.hpp"
#include "core/ingestion/text.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace core::ingestion {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return common::named_logger("quillmere.layer3.ingestion.chunker");
}

struct LangExt {
  std::string_view ext;
  std::string_view language;
};
constexpr std::array<LangExt, 8> kLangByExt{{{".py", "python"},
                                             {".pyi", "python"},
                                             {".js", "javascript"},
                                             {".mjs", "javascript"},
                                             {".cjs", "javascript"},
                                             {".jsx", "javascript"},
                                             {".ts", "typescript"},
                                             {".tsx", "tsx"}}};

const std::vector<std::string_view>* chunk_node_types(std::string_view language) {
  static const std::vector<std::string_view> python{"function_definition", "class_definition",
                                                    "decorated_definition"};
  static const std::vector<std::string_view> javascript{"class_declaration", "function_declaration",
                                                        "generator_function_declaration", "method_definition",
                                                        "lexical_declaration"};
  static const std::vector<std::string_view> typescript{
      "class_declaration",   "enum_declaration",       "function_declaration", "method_definition",
      "lexical_declaration", "type_alias_declaration", "interface_declaration"};
  if (language == "python") return &python;
  if (language == "javascript") return &javascript;
  if (language == "typescript" || language == "tsx") return &typescript;
  return nullptr;
}

bool is_wrapper(std::string_view type) { return type == "export_statement"; }
bool is_member(std::string_view type) { return type == "method_definition" || type == "function_definition"; }

// The parsers of one language: a parser serves one parse at a time, so
// parses on several threads each take a parser of their own from the free
// list (made on demand); a thread keeps the one it took (see
// thread_parser).
struct ParserSlot {
  const TSLanguage* grammar = nullptr;
  std::mutex mutex;
  std::vector<TSParser*> free;
  ~ParserSlot() {
    for (TSParser* p : free) ts_parser_delete(p);
  }
  TSParser* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!free.empty()) {
        TSParser* p = free.back();
        free.pop_back();
        return p;
      }
    }
    TSParser* p = ts_parser_new();
    if (p && !ts_parser_set_language(p, grammar)) {
      ts_parser_delete(p);
      p = nullptr;
    }
    return p;
  }
  void release(TSParser* p) {
    std::lock_guard lock(mutex);
    free.push_back(p);
  }
};

std::mutex g_cache_mutex;
std::map<std::string, std::shared_ptr<ParserSlot>, std::less<>> g_parser_cache;
std::map<std::string, std::string, std::less<>> g_grammar_load_errors;

std::shared_ptr<ParserSlot> get_parser(std::string_view language) {
  std::lock_guard lock(g_cache_mutex);
  if (auto it = g_parser_cache.find(language); it != g_parser_cache.end()) return it->second;
  if (g_grammar_load_errors.contains(language)) return nullptr;
  if (!chunk_node_types(language)) {
    g_grammar_load_errors.emplace(std::string(language), "unknown language");
    return nullptr;
  }
  auto grammar = common::load_grammar(language);
  auto slot = std::make_shared<ParserSlot>();
  slot->grammar = grammar.language;
  TSParser* first = nullptr;
  std::string error = grammar.error;
  if (error.empty()) {
    first = ts_parser_new();
    if (!first) {
      error = "cannot create a parser";
    } else if (!ts_parser_set_language(first, grammar.language)) {
      error = "the tree-sitter runtime refused the grammar";
    }
  }
  if (!error.empty()) {
    if (first) ts_parser_delete(first);
    g_grammar_load_errors.emplace(std::string(language), error);
    log()->warn("Failed to load tree-sitter grammar for {}: {}", language, error);
    return nullptr;
  }
  slot->free.push_back(first);
  g_parser_cache.emplace(std::string(language), slot);
  return slot;
}

// The parsers the calling thread has taken, one per grammar, given back to
// their slots when the thread ends. A parser that stays on one thread keeps
// its buffers in that thread's allocator: moved from thread to thread, the
// memory it reuses came from the others', and parsing was slower.
struct ThreadParsers {
  std::vector<std::pair<std::shared_ptr<ParserSlot>, TSParser*>> held;
  ~ThreadParsers() {
    for (auto& [slot, parser] : held) slot->release(parser);
  }
};

TSParser* thread_parser(const std::shared_ptr<ParserSlot>& slot) {
  thread_local ThreadParsers mine;
  for (const auto& [held_slot, parser] : mine.held)
    if (held_slot == slot) return parser;
  TSParser* parser = slot->acquire();
  if (parser) mine.held.emplace_back(slot, parser);
  return parser;
}

std::string node_text(std::string_view bytes, TSNode node) {
  std::uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  if (end > bytes.size()) end = static_cast<std::uint32_t>(bytes.size());
  if (start > end) start = end;
  return text::decode_utf8_replace(bytes.substr(start, end - start));
}

// Calls `visit` with every child of `node` (named and anonymous) in source
// order. A cursor walks them once; ts_node_child(i) would rescan from the
// first child on each call.
template <class Visit>
void for_each_child(TSNode node, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      visit(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

std::optional<std::string> field_text(std::string_view bytes, TSNode node, std::string_view field) {
  TSNode child = ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return node_text(bytes, child);
}

std::optional<std::string> entity_name(std::string_view language, std::string_view bytes, TSNode node) {
  if (auto name = field_text(bytes, node, "name")) return name;
  if (language == "python") return std::nullopt;
  std::optional<std::string> found;
  for_each_child(node, [&](TSNode child) {
    if (found || std::string_view(ts_node_type(child)) != "variable_declarator") return;
    found = field_text(bytes, child, "name");
  });
  return found;
}

Chunk make_chunk(std::string_view language, std::string_view file_path, std::int64_t line_start,
                 std::int64_t line_end, std::string body, std::string kind, std::optional<std::string> name) {
  Chunk c;
  c.language = std::string(language);
  c.file_path = std::string(file_path);
  c.line_start = line_start;
  c.line_end = line_end;
  c.stable_hash = stable_hash(body);
  c.token_estimate = detail::estimate_tokens(body);
  c.text = std::move(body);
  c.entity_kind = std::move(kind);
  c.entity_name = std::move(name);
  return c;
}

void candidate_nodes(TSNode parent, std::vector<TSNode>& out) {
  for_each_child(parent, [&](TSNode child) {
    if (is_wrapper(ts_node_type(child))) {
      candidate_nodes(child, out);
    } else {
      out.push_back(child);
    }
  });
}

}  // namespace

namespace detail {

std::int64_t estimate_tokens(std::string_view t) {
  auto n = static_cast<std::int64_t>(common::cp_len(t));
  return std::max<std::int64_t>(1, (2 * n) / 7);
}

std::vector<Chunk> file_fallback_chunks(std::string_view language, std::string_view file_path,
                                        std::string_view source) {
  auto pieces = text::split_lf(source);
  const std::size_t n = pieces.size();
  std::vector<Chunk> chunks;
  if (n <= SMALL_FILE_LINE_THRESHOLD) {
    chunks.push_back(make_chunk(language, file_path, 1, static_cast<std::int64_t>(n), std::string(source), "file",
                                std::nullopt));
    return chunks;
  }
  for (std::size_t k = 0; FALLBACK_WINDOW_LINES * k < n; ++k) {
    std::size_t start = FALLBACK_WINDOW_LINES * k;
    std::size_t end = std::min(start + FALLBACK_WINDOW_LINES, n);
    // The pieces are consecutive views of `source`, so the window is one slice.
    const char* first = pieces[start].data();
    const char* last = pieces[end - 1].data() + pieces[end - 1].size();
    std::string body(first, static_cast<std::size_t>(last - first));
    if (text::is_blank(body)) continue;
    chunks.push_back(make_chunk(language, file_path, static_cast<std::int64_t>(start + 1),
                                static_cast<std::int64_t>(end), std::move(body), "file_window",
                                "window_" + std::to_string(k)));
  }
  return chunks;
}

std::optional<std::string> grammar_load_error(std::string_view language) {
  std::lock_guard lock(g_cache_mutex);
  if (auto it = g_grammar_load_errors.find(language); it != g_grammar_load_errors.end()) return it->second;
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> detect_language(const fs::path& path) {
  std::string name = text::path_name(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext = name.substr(dot);
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (const auto& entry : kLangByExt)
    if (entry.ext == ext) return std::string(entry.language);
  // ASCII lower-casing is exact here: no non-ASCII character lower-cases
  // to one of the ASCII letters the table's extensions use.
  return std::nullopt;
}

namespace {

bool is_ascii_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20); }

// rstrip() of one line; a line that ends in a character other than an ASCII
// space (nearly every line) is returned as it is without decoding it.
std::string_view trim_line_end(std::string_view line) {
  if (line.empty()) return line;
  const auto last = static_cast<unsigned char>(line.back());
  if (last < 0x80 && !is_ascii_space(last)) return line;
  return common::rstrip(line);
}

// Buffers above this size are given back after use rather than kept by the
// thread for the next text.
constexpr std::size_t KEPT_BUFFER_BYTES = std::size_t{1} << 20;

}  // namespace

std::string stable_hash(std::string_view input) {
  // One pass over the lines of the input. A CR of a CR LF pair is the last
  // character of its line here, and rstrip() removes it as the whitespace it
  // is, so the line ends as it would after CR LF became LF. Empty lines
  // before the first kept line are dropped; those after a kept line become
  // breaks that are written only when another kept line follows.
  thread_local std::string normalised;
  normalised.clear();
  normalised.reserve(input.size());
  std::size_t breaks = 0;
  bool kept_any = false;
  for (std::size_t start = 0;;) {
    const std::size_t lf = input.find('\n', start);
    const std::string_view line =
        trim_line_end(input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (!line.empty()) {
      normalised.append(breaks, '\n');
      normalised.append(line);
      breaks = 0;
      kept_any = true;
    }
    if (lf == std::string_view::npos) break;
    if (kept_any) ++breaks;
    start = lf + 1;
  }
  std::string hash = common::sha256_hex(normalised);
  if (normalised.capacity() > KEPT_BUFFER_BYTES) std::string().swap(normalised);
  return hash;
}

std::vector<Chunk> chunk_source(std::string_view language, std::string_view file_path, std::string_view source) {
  std::size_t line_count = static_cast<std::size_t>(std::count(source.begin(), source.end(), '\n'));
  if (source.empty() || source.back() != '\n') ++line_count;
  if (line_count <= SMALL_FILE_LINE_THRESHOLD) return detail::file_fallback_chunks(language, file_path, source);

  const auto* entity_types = chunk_node_types(language);
  if (!entity_types) return detail::file_fallback_chunks(language, file_path, source);
  auto slot = get_parser(language);
  if (!slot) return detail::file_fallback_chunks(language, file_path, source);

  if (source.size() > std::numeric_limits<std::uint32_t>::max()) {
    // The parser addresses its input with 32-bit offsets.
    log()->debug("tree-sitter parse failed for {}: {}", file_path, "source larger than 4 GiB");
    return detail::file_fallback_chunks(language, file_path, source);
  }
  TSTree* tree = nullptr;
  if (TSParser* parser = thread_parser(slot)) {
    tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
    if (!tree) ts_parser_reset(parser);
  }
  if (!tree) {
    log()->debug("tree-sitter parse failed for {}: {}", file_path, "the parser returned no tree");
    return detail::file_fallback_chunks(language, file_path, source);
  }
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> owned(tree, &ts_tree_delete);

  auto is_entity = [&](std::string_view type) {
    return std::find(entity_types->begin(), entity_types->end(), type) != entity_types->end();
  };
  std::vector<Chunk> chunks;
  auto emit = [&](TSNode node) {
    std::string body = node_text(source, node);
    if (text::is_blank(body)) return;
    chunks.push_back(make_chunk(language, file_path, ts_node_start_point(node).row + 1,
                                ts_node_end_point(node).row + 1, std::move(body), ts_node_type(node),
                                entity_name(language, source, node)));
  };

  std::vector<TSNode> candidates;
  candidate_nodes(ts_tree_root_node(tree), candidates);
  for (TSNode node : candidates) {
    if (!is_entity(ts_node_type(node))) continue;
    emit(node);
    TSNode body = ts_node_child_by_field_name(node, "body", 4);
    if (ts_node_is_null(body)) continue;
    for_each_child(body, [&](TSNode member) {
      if (is_member(ts_node_type(member))) emit(member);
    });
  }
  if (chunks.empty()) return detail::file_fallback_chunks(language, file_path, source);
  return chunks;
}

std::vector<Chunk> chunk_file(const fs::path& path) {
  auto language = detect_language(path);
  if (!language) return {};
  std::string bytes, error;
  if (!text::read_file(path, bytes, error)) {
    log()->debug("chunk_file: read failed for {}: {}", path.string(), error);
    return {};
  }
  return chunk_bytes(path, bytes);
}

std::vector<Chunk> chunk_bytes(const fs::path& path, std::string_view bytes) {
  auto language = detect_language(path);
  if (!language) return {};
  // Valid UTF-8 without a carriage return is its own decoded text with
  // universal newlines: the two copies are made only for other bytes.
  if (bytes.find('\r') == std::string_view::npos && common::valid_utf8(bytes))
    return chunk_source(*language, text::path_text(path), bytes);
  std::string source = text::universal_newlines(text::decode_utf8_replace(bytes));
  return chunk_source(*language, text::path_text(path), source);
}

}  // namespace core::ingestion
