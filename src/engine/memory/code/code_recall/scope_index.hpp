// The staleness-gated index of a project's code scopes, the repository
// indexer that fills one from a directory tree, and the code-recall function
// of the read path over an index.
//
// The gate: an index keeps one current version of each scope, a scope being
// its name within its place (file and ordinal; see ScopePlace). A scope
// added again with changed logic (another canonical logic hash) retires every
// earlier record of it before the new one is appended, so no later search
// returns an outdated body; a comment or layout edit costs no embedding (the
// record keeps its vector; a placed record takes the new text and lines). A
// replacing record carries the header of the warning band its change earned.
// Ungated, the index only appends.
//
// Concurrency: one index is shared by refresh and request threads. Its
// record list is published whole after every change, so a search ranks one
// consistent snapshot; embeddings are computed outside any lock and the
// retire-and-append steps hold the index's writer lock briefly. Records are
// immutable except their `verified` flag, which is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/memory/code/code_recall/code_chunk_index.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::code_recall {

/// Where an indexed scope lives: its file (empty for a scope recorded
/// without one, such as those stored before files were kept), which of the
/// file's scopes of that name it is (from 0, in source order), and its
/// 1-based first and last lines (0 when not known).
struct ScopePlace {
  std::string file;
  int ordinal = 0;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;

  bool operator==(const ScopePlace&) const = default;
};

/// One indexed scope. `vector` is the body's embedding as float32; `norm`
/// its Euclidean norm (1.0 for a zero or empty vector), computed once.
/// `name` is the qualified name for a scope of a file ("Store.save").
struct Chunk {
  std::string name;
  std::string body;
  std::string scope_hash;
  std::vector<float> vector;
  std::set<std::string> symbols;
  /// Empty for a record rebuilt from storage.
  std::string logic_hash;
  /// The header of the band earned when this record replaced an earlier
  /// version of its scope; empty otherwise.
  std::string band;
  /// Set once the property-test oracle verified the body; never cleared.
  mutable std::atomic<bool> verified{false};
  ScopePlace place;
  double norm = 1.0;
  /// A hash of each symbol, for the overlap count of a search (a hash hit
  /// is confirmed against `symbols`).
  std::vector<std::uint64_t> symbol_hashes;

  Chunk(std::string name, std::string body, std::string scope_hash, std::vector<float> vector,
        std::set<std::string> symbols, std::string logic_hash = {}, std::string band = {}, ScopePlace place = {});

  /// Whether this record is the scope `name` at `place` (file and ordinal;
  /// the lines do not count).
  bool is_scope(std::string_view name, const ScopePlace& place) const;
};
using ChunkPtr = std::shared_ptr<const Chunk>;
using ChunkList = std::vector<ChunkPtr>;

/// The norm `_cos` uses: the square root of the sum of squares accumulated
/// in double, 1.0 when that is 0.
double _norm(std::span<const float> v);

/// Cosine as the index ranks: the dot product over the common prefix divided
/// by both norms (each over its whole list, 0 replaced by 1.0). A zero or
/// empty vector scores 0.0; never divides by zero.
double _cos(std::span<const float> a, std::span<const float> b);

/// The scan's dot product in one chosen form (for tests): plain C++, SSE2 or
/// AVX2 (std::logic_error where the processor has none). All give the same
/// bits.
enum class DotForm { plain, sse2, avx2 };
double _dot_form(std::span<const float> a, std::span<const float> b, DotForm form);
bool _has_avx2();

/// The oracle's verdict on one body: "verified", "failed" or "not_testable".
using VerifyStatusFn = std::function<std::string(const std::string& body)>;

class CodeChunkIndex {
 public:
  explicit CodeChunkIndex(llm::EmbedFn embed_fn, bool gated = true);

  const llm::EmbedFn& embed_fn() const { return embed_fn_; }
  bool gated() const { return gated_; }

  /// The current records, oldest first: a snapshot that later changes do not
  /// touch. Keep the pointer while iterating (`for (auto& c : *chunks())`
  /// would iterate a list that a concurrent change may free).
  std::shared_ptr<const ChunkList> chunks() const;
  std::size_t size() const { return chunks()->size(); }

  /// Indexes one scope under the gate (see above). Errors of the embedding
  /// function reach the caller; a scope whose logic changed is retired even
  /// then. An index without an embedding function throws std::logic_error
  /// when a record would be appended.
  void add(const std::string& name, const std::string& body, std::string_view lang = "python",
           const ScopePlace& place = {});

  /// Every scope of a Python source, in the chunker's order, under its
  /// qualified name at its place in `file`; returns those scopes. Throws
  /// python::SyntaxError for a source that does not parse.
  std::vector<ScopeSite> index_source(std::string_view source, std::string_view file = {});

  /// Retires what a fresh read of `file` no longer holds: its records that
  /// are none of `current`, and records without a file whose name is the
  /// bare name of one of `current` (those now have their place). Returns
  /// the retired records.
  ChunkList retire_superseded(std::string_view file, const std::vector<ScopeSite>& current);

  /// Appends records as they are (no gate, no embedding): the stored scopes
  /// of a project being restored.
  void append_restored(ChunkList records);

  /// The offline promotion pass: up to `max_fns` testable records not yet
  /// verified are checked by `verify`; returns (verified, checked). Records
  /// found not testable do not count.
  std::pair<int, int> verify_pending(int max_fns, const VerifyStatusFn& verify);
  std::pair<int, int> verify_pending(int max_fns = 50);

  /// The `top_k` records most similar to the query by cosine, ties in list
  /// order. The query is embedded first (also for an empty index) with
  /// `embed_fn` when given, else the index's; throws std::logic_error when
  /// neither exists.
  ChunkList search(const std::string& query, std::int64_t top_k = 3, const llm::EmbedFn& embed_fn = {}) const;

  /// Ranked by alpha * cosine + beta * (share of the query symbols the
  /// record holds; 0 without query symbols).
  ChunkList search_hybrid(const std::string& query, const std::optional<std::set<std::string>>& query_symbols = {},
                          std::int64_t top_k = 3, double alpha = 0.5, double beta = 0.5,
                          const llm::EmbedFn& embed_fn = {}) const;

 private:
  void publish(std::shared_ptr<const ChunkList> list);
  // Removes every record of the scope whose logic hash differs from
  // `logic`; writer lock held by the caller.
  void retire_locked(const std::string& name, const ScopePlace& place, const std::string& logic);
  // A placed record whose text or lines moved without a change of logic
  // takes them over, keeping its vector, band and verification.
  void refresh_locked(const ChunkPtr& record, const std::string& body, std::string hash, const ScopePlace& place);
  ChunkList rank(const std::string& query, const std::set<std::string>& symbols, std::int64_t top_k, double alpha,
                 double beta, const llm::EmbedFn& embed_fn) const;

  llm::EmbedFn embed_fn_;
  bool gated_;
  std::mutex writer_;               // serialises changes of the list
  mutable std::mutex published_;    // guards the pointer `list_` alone
  std::shared_ptr<const ChunkList> list_;
};

/// A new index holding the scopes of every supported source file under
/// `root` (walked top-down, a directory's own files before its
/// subdirectories, in listing order; "node_modules", ".git", "dist",
/// "build" and ".next" never entered, links to directories not followed).
/// `max_files` > 0 stops after that many files read. Unreadable or invalid
/// UTF-8 files are skipped; an embedding failure ends the build.
std::shared_ptr<CodeChunkIndex> build_repo_index(const std::filesystem::path& root, llm::EmbedFn embed_fn,
                                                 bool gated = true, std::int64_t max_files = 0);

/// The extension-to-language table of the repository indexer.
const std::map<std::string, std::string, std::less<>>& _EXT_LANG();

/// The identifiers of a query ("[A-Za-z_][A-Za-z0-9_]*", ASCII, left to
/// right, no overlap), as a set.
std::set<std::string> query_symbols(std::string_view query);

/// A record as the context block shows it. A placed record: its name, then
/// its file and lines in brackets and a colon on the first line
/// ("Store.save (/src/store.py, lines 12-40):"), its body on the lines after.
/// A record without a file: "name: body".
std::string hit_text(const Chunk& chunk);

/// A source file as text: strict UTF-8, CR LF and lone CR turned into LF (a
/// byte-order mark kept). Nothing for a file that is not a regular file,
/// is larger than `max_bytes`, cannot be read, or is not UTF-8. Opens
/// without blocking (a FIFO is refused, never waited on).
std::optional<std::string> read_source_text(const std::filesystem::path& path, std::size_t max_bytes);

/// The bytes of the regular file at `path`, opened once and checked as
/// opened: nothing when what was opened is no regular file or is (or grows
/// while read) larger than `max_bytes`, or cannot be read. Opens without
/// blocking (a FIFO is refused, never waited on); with `follow_link` false a
/// name that is a symbolic link is not opened (O_NOFOLLOW).
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                             bool follow_link);

/// The bytes of a source file as `read_source_text` gives its text: strict
/// UTF-8 with CR LF and lone CR turned into LF; nothing when not UTF-8.
std::optional<std::string> source_text(std::string_view bytes);

}  // namespace engine::memory::code_recall
