/*
 * Keeps embedded code scopes as a list that is replaced, not edited: a reader takes the shared
 * pointer and works on that snapshot, while a change copies the list, alters the copy and
 * publishes it. A change holds writer_ from its read to its publishing; published_ is taken inside
 * it, just for the moment the pointer is copied or swapped. Source text flows from
 * build_repo_index through read_source_text and a chunker into add, which compares logic hashes,
 * embeds the body and appends a record. A search embeds the query, scores a snapshot by cosine and
 * symbol overlap, and hit_text words a record for display. The verified flag is the exception to
 * the copying: verify_pending sets it on the shared record itself.
 */
#include "engine/memory/code/code_recall/scope_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/pytext.hpp"
#include "engine/memory/code/code_recall/change_policy.hpp"
#include "engine/memory/code/code_recall/logic_hash.hpp"
#include "engine/memory/code/code_recall/logic_verify.hpp"

// ---------------------------------------------------------------------------
// The staleness-gated index.

namespace engine::memory::code_recall {

namespace {

// Records and queries both pass through this narrowing, so they are compared at the same
// precision.
std::vector<float> to_f32(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// The dot product in double over float32 values with eight accumulators in
// a fixed lane order (element i goes to accumulator i % 8, the eight summed
// pairwise at the end): the same bits on every machine, without contraction.
// Two forms of that one arithmetic: SSE2 (four registers of two lanes) and,
// where the processor has it, AVX2 (two registers of four lanes).
double finish(const double lane[8], double tail) {
  // Floating-point addition is not associative, so these parentheses are part of the result:
  // another grouping may change the last bits, and with them the order of nearly equal scores. The
  // three forms of the dot product all end here.
  return (((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]))) + tail;
}

// Takes the elements left over after the blocks of eight. With n = 11 the caller stops at i = 8,
// and elements 8, 9 and 10 are summed here in order, to be added after the lanes.
double tail_dot(const float* a, const float* b, std::size_t i, std::size_t n) {
  double tail = 0;
  for (; i < n; ++i) tail += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return tail;
}

// Register r holds lanes 2r and 2r + 1. The conversion to double reads just the low two floats of
// a register, so movehl first brings the upper two down for lanes 2, 3, 6 and 7.
double dot_sse2(const float* a, const float* b, std::size_t n) {
  __m128d acc[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 a0 = _mm_loadu_ps(a + i), a1 = _mm_loadu_ps(a + i + 4);
    const __m128 b0 = _mm_loadu_ps(b + i), b1 = _mm_loadu_ps(b + i + 4);
    acc[0] = _mm_add_pd(acc[0], _mm_mul_pd(_mm_cvtps_pd(a0), _mm_cvtps_pd(b0)));
    acc[1] = _mm_add_pd(acc[1], _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(a0, a0)), _mm_cvtps_pd(_mm_movehl_ps(b0, b0))));
    acc[2] = _mm_add_pd(acc[2], _mm_mul_pd(_mm_cvtps_pd(a1), _mm_cvtps_pd(b1)));
    acc[3] = _mm_add_pd(acc[3], _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(a1, a1)), _mm_cvtps_pd(_mm_movehl_ps(b1, b1))));
  }
  double lane[8];
  for (int r = 0; r < 4; ++r) _mm_storeu_pd(lane + 2 * r, acc[r]);
  return finish(lane, tail_dot(a, b, i, n));
}

// The attribute lets this one function use AVX2 while the rest of the file still runs on
// processors without it, so a call must be guarded by kHasAvx2. Adding fma to the target would let
// the compiler fuse multiply and add, which rounds once instead of twice and breaks the bit
// equality with the SSE2 form.
__attribute__((target("avx2"))) double dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i))));
    acc1 = _mm256_add_pd(acc1,
                         _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4)), _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4))));
  }
  double lane[8];
  _mm256_storeu_pd(lane, acc0);
  _mm256_storeu_pd(lane + 4, acc1);
  return finish(lane, tail_dot(a, b, i, n));
}

// Asked once at start-up. A call from another file's static initialiser may still see false here;
// dot then takes the SSE2 form and returns the same bits.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

double dot(const float* a, const float* b, std::size_t n) { return kHasAvx2 ? dot_avx2(a, b, n) : dot_sse2(a, b, n); }

}  // namespace

// Runs one chosen form, so that the forms can be compared bit for bit. Of vectors of unequal
// length only the common prefix counts.
double _dot_form(std::span<const float> a, std::span<const float> b, DotForm form) {
  const std::size_t n = std::min(a.size(), b.size());
  if (form == DotForm::avx2) {
    // Without this check the call would die on an illegal instruction instead of giving an error
    // that can be caught.
    if (!kHasAvx2) throw std::logic_error("this processor has no AVX2");
    return dot_avx2(a.data(), b.data(), n);
  }
  if (form == DotForm::sse2) return dot_sse2(a.data(), b.data(), n);
  // The scalar form spells out the lane rule directly, element i into lane i % 8, and so serves as
  // the reference for the two vector forms.
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) lane[j] += static_cast<double>(a[i + j]) * static_cast<double>(b[i + j]);
  return finish(lane, tail_dot(a.data(), b.data(), i, n));
}

bool _has_avx2() { return kHasAvx2; }

namespace {

double sum_squares(std::span<const float> v) { return dot(v.data(), v.data(), v.size()); }

}  // namespace

// The norm is computed from the member, since the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so vector must stay declared before norm in
// the class.
Chunk::Chunk(std::string name_, std::string body_, std::string scope_hash_, std::vector<float> vector_,
             std::set<std::string> symbols_, std::string logic_hash_, std::string band_, ScopePlace place_)
    : name(std::move(name_)),
      body(std::move(body_)),
      scope_hash(std::move(scope_hash_)),
      vector(std::move(vector_)),
      symbols(std::move(symbols_)),
      logic_hash(std::move(logic_hash_)),
      band(std::move(band_)),
      place(std::move(place_)),
      norm(_norm(vector)) {
  // rank compares these numbers before it touches a string, so both sides must use the same
  // std::hash.
  for (const auto& s : symbols) symbol_hashes.push_back(std::hash<std::string>{}(s));
}

// The line numbers are left out on purpose of identity: a scope that merely moves within its file
// remains the same scope, while a second one of the same name differs by its ordinal.
bool Chunk::is_scope(std::string_view scope, const ScopePlace& where) const {
  return name == scope && place.file == where.file && place.ordinal == where.ordinal;
}

// A zero or empty vector gets norm 1, so that dividing by it yields a cosine of 0 and not NaN. {3,
// 4} gives 5.
double _norm(std::span<const float> v) {
  const double n = std::sqrt(sum_squares(v));
  return n == 0.0 ? 1.0 : n;
}

// With unequal lengths the product covers the common prefix but each norm its whole vector: {3, 4}
// against {3} gives 9 / (5 × 3) = 0.6.
double _cos(std::span<const float> a, std::span<const float> b) {
  return dot(a.data(), b.data(), std::min(a.size(), b.size())) / (_norm(a) * _norm(b));
}

// Starts with an empty list rather than a null pointer, because readers dereference what chunks()
// returns without a check.
CodeChunkIndex::CodeChunkIndex(llm::EmbedFn embed_fn, bool gated)
    : embed_fn_(std::move(embed_fn)), gated_(gated), list_(std::make_shared<const ChunkList>()) {}

// The returned pointer keeps its list and records alive, however many lists are published after
// it.
std::shared_ptr<const ChunkList> CodeChunkIndex::chunks() const {
  std::lock_guard lock(published_);
  return list_;
}

// The caller must hold writer_ since before it read the list it copied; otherwise two changes
// could start from the same list and the later one would undo the earlier.
void CodeChunkIndex::publish(std::shared_ptr<const ChunkList> list) {
  std::lock_guard lock(published_);
  list_ = std::move(list);
}

// Drops the records of this scope whose logic differs from the given hash and keeps one that
// matches. The caller holds writer_; when nothing is dropped, the published list stays the same
// object.
void CodeChunkIndex::retire_locked(const std::string& name, const ScopePlace& place, const std::string& logic) {
  const auto current = chunks();
  auto kept = std::make_shared<ChunkList>();
  kept->reserve(current->size());
  bool dropped = false;
  for (const auto& c : *current) {
    if (c->is_scope(name, place) && c->logic_hash != logic) {
      dropped = true;
      continue;
    }
    kept->push_back(c);
  }
  if (dropped) publish(std::move(kept));
}

// Swaps one record for a copy with new text, hash and place. The vector, symbols, logic hash and
// band carry over, since the logic is unchanged, and the position is kept because ties in rank
// follow list order. The caller holds writer_.
void CodeChunkIndex::refresh_locked(const ChunkPtr& record, const std::string& body, std::string hash,
                                    const ScopePlace& place) {
  const auto current = chunks();
  // Searches for this very record by pointer, not for an equal one, since the caller found it in a
  // snapshot taken before the lock.
  const auto at = std::find(current->begin(), current->end(), record);
  if (at == current->end()) return;  // retired meanwhile
  auto fresh = std::make_shared<Chunk>(record->name, body, std::move(hash), record->vector, record->symbols,
                                       record->logic_hash, record->band, place);
  // The constructor takes no verified flag, so it is carried over by hand.
  fresh->verified.store(record->verified.load());
  auto next = std::make_shared<ChunkList>(*current);
  (*next)[static_cast<std::size_t>(at - current->begin())] = std::move(fresh);
  publish(std::move(next));
}

// A gated index keeps one logic per scope: unchanged logic returns early, changed logic retires
// the old record, then embeds and appends. An ungated index embeds and appends each time, next to
// earlier records of the scope. The embedding runs with no lock held, so searches and other
// changes go on meanwhile. If it throws, the retired record is already gone and the scope has none
// until a later add succeeds.
void CodeChunkIndex::add(const std::string& name, const std::string& body, std::string_view lang,
                         const ScopePlace& place) {
  std::string hash = scope_hash(body);
  std::string logic = canonical_logic_hash(body, lang);
  std::string band;
  if (gated_) {
    const auto current = chunks();
    // A plain pointer is enough, as the snapshot in current keeps the record alive until the band
    // is computed.
    const Chunk* last_prior = nullptr;
    for (const auto& c : *current) {
      if (!c->is_scope(name, place)) continue;
      if (c->logic_hash == logic) {
        // Comments or layout only: no embedding. The text and lines of a
        // placed record are what the block shows, so they follow the file.
        if (!place.file.empty() && (c->body != body || c->place != place)) {
          std::lock_guard lock(writer_);
          refresh_locked(c, body, std::move(hash), place);
        }
        return;
      }
      last_prior = c.get();
    }
    // The band compares the new body with the last older record in list order. It stays empty for
    // a scope seen for the first time.
    if (last_prior) band = band_for_diff(last_prior->body, body, lang).second.header;
    // The outdated body leaves before the new one is embedded, so no search
    // in between can return it.
    std::lock_guard lock(writer_);
    retire_locked(name, place, logic);
  }
  // Tested only after the gate, so a gated index without an embedding function still accepts
  // scopes whose logic has not changed.
  if (!embed_fn_) throw std::logic_error("the code index has no embedding function");
  auto record = std::make_shared<const Chunk>(name, body, std::move(hash), to_f32(embed_fn_(body)),
                                              extract_symbols(body), std::move(logic), std::move(band), place);
  std::lock_guard lock(writer_);
  const auto current = chunks();
  // The gate is repeated because the lock was released during the embedding. If two threads embed
  // the same logic, the second discards its record here; if they bring different logic, the one
  // that arrives last replaces the other.
  if (gated_) {
    // Another thread may have indexed this scope meanwhile.
    for (const auto& c : *current)
      if (c->is_scope(name, place) && c->logic_hash == record->logic_hash) return;
    retire_locked(name, place, record->logic_hash);
  }
  // The list is read again instead of copying current: retire_locked may just have published a
  // shorter one, and copying current would bring the retired records back.
  auto next = std::make_shared<ChunkList>(*chunks());
  next->push_back(std::move(record));
  publish(std::move(next));
}

// The whole source is split before the first add, so a source that fails to parse leaves the index
// untouched. Scopes that have left the file are not removed here; retire_superseded does that,
// given the sites of the file.
std::vector<ScopeSite> CodeChunkIndex::index_source(std::string_view source, std::string_view file) {
  std::vector<ScopeSite> sites = python_scope_sites(source);
  for (const auto& site : sites)
    add(site.qualname, site.body, "python", {std::string(file), site.ordinal, site.line_start, site.line_end});
  return sites;
}

// Removes what the file no longer holds and returns it. If a file had two scopes f, ordinals 0 and
// 1, and now has one, the record with ordinal 1 goes. An empty list of sites retires all records
// placed in that file. An empty file name does nothing, since it marks records without a place.
ChunkList CodeChunkIndex::retire_superseded(std::string_view file, const std::vector<ScopeSite>& current) {
  if (file.empty()) return {};
  // Both sets hold views into the strings of current, which must stay unchanged until the loop
  // below is done.
  std::set<std::pair<std::string_view, int>> present;
  std::set<std::string_view> bare;
  for (const auto& site : current) {
    present.emplace(site.qualname, site.ordinal);
    bare.insert(site.name);
  }
  std::lock_guard lock(writer_);
  const auto list = chunks();
  auto kept = std::make_shared<ChunkList>();
  ChunkList retired;
  for (const auto& c : *list) {
    // A record without a file cannot be matched by place, so it gives way as soon as the file has
    // a scope of its bare name. A placed record is judged only by its own file, by qualified name
    // and ordinal.
    const bool superseded = c->place.file.empty() ? bare.contains(c->name)
                                                  : c->place.file == file && !present.contains({c->name, c->place.ordinal});
    (superseded ? retired : *kept).push_back(c);
  }
  if (!retired.empty()) publish(std::move(kept));
  return retired;
}

// Appends ready records without the gate, an embedding or a check for duplicates, and publishes
// once for the whole batch.
void CodeChunkIndex::append_restored(ChunkList records) {
  std::lock_guard lock(writer_);
  auto next = std::make_shared<ChunkList>(*chunks());
  for (auto& r : records) next->push_back(std::move(r));
  publish(std::move(next));
}

// Returns {verified, checked}. A body that is not testable does not use up max_fns; any other
// status does. With max_fns = 2 and the statuses not_testable, something else, verified, the
// result is {1, 2} and later records are not tried. Records left unverified are tried again by the
// next call.
std::pair<int, int> CodeChunkIndex::verify_pending(int max_fns, const VerifyStatusFn& verify) {
  int verified = 0, checked = 0;
  const auto held = chunks();  // the snapshot outlives the loop
  for (const auto& c : *held) {
    if (c->verified.load() || checked >= max_fns) continue;
    const std::string status = verify(c->body);
    if (status == "not_testable") continue;
    ++checked;
    if (status == "verified") {
      // Set on the shared record, so each list that holds it shows the flag without a new one
      // being published.
      c->verified.store(true);
      ++verified;
    }
  }
  return {verified, checked};
}

std::pair<int, int> CodeChunkIndex::verify_pending(int max_fns) {
  return verify_pending(max_fns, [](const std::string& body) { return verify_function(body).status; });
}

// Weights 1 and 0 with no symbols reduce the score to the plain cosine.
ChunkList CodeChunkIndex::search(const std::string& query, std::int64_t top_k, const llm::EmbedFn& embed_fn) const {
  return rank(query, {}, top_k, 1.0, 0.0, embed_fn);
}

ChunkList CodeChunkIndex::search_hybrid(const std::string& query,
                                        const std::optional<std::set<std::string>>& query_symbols,
                                        std::int64_t top_k, double alpha, double beta,
                                        const llm::EmbedFn& embed_fn) const {
  return rank(query, query_symbols.value_or(std::set<std::string>{}), top_k, alpha, beta, embed_fn);
}

// The snapshot is taken after the query is embedded, so changes made during that time are seen.
// The query's norm is computed once and each record brings its own, which leaves one dot product
// per record.
ChunkList CodeChunkIndex::rank(const std::string& query, const std::set<std::string>& symbols, std::int64_t top_k,
                               double alpha, double beta, const llm::EmbedFn& embed_fn) const {
  const llm::EmbedFn& fn = embed_fn ? embed_fn : embed_fn_;
  if (!fn) throw std::logic_error("no embedding function for the query");
  const std::vector<float> q = to_f32(fn(query));
  const double q_norm = _norm(q);
  const auto list = chunks();
  const std::size_t n = list->size();
  std::vector<std::pair<std::uint64_t, const std::string*>> wanted;
  for (const auto& s : symbols) wanted.emplace_back(std::hash<std::string>{}(s), &s);
  std::vector<double> score(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Chunk& c = *(*list)[i];
    const double cos = dot(q.data(), c.vector.data(), std::min(q.size(), c.vector.size())) / (q_norm * c.norm);
    double overlap = 0.0;
    if (!symbols.empty()) {
      std::size_t hits = 0;
      // The hash comparison rejects nearly all pairs cheaply, and the set lookup confirms a match,
      // so a hash collision cannot count as a hit.
      for (std::size_t s = 0; s < wanted.size(); ++s)
        for (const std::uint64_t h : c.symbol_hashes)
          if (h == wanted[s].first && c.symbols.count(*wanted[s].second)) {
            ++hits;
            break;
          }
      // The share is taken of the query's symbols, not the record's: 2 of 4 found gives 0.5. With
      // a cosine of 0.8 and both weights 0.5 the score is 0.65.
      overlap = static_cast<double>(hits) / static_cast<double>(symbols.size());
    }
    score[i] = alpha * cos + beta * overlap;
    // NaN compares false with everything, which would give partial_sort an inconsistent order; as
    // minus infinity the record falls behind those with finite scores.
    if (std::isnan(score[i])) score[i] = -INFINITY;  // keeps the order total
  }
  // A negative top_k must be caught before the cast, which would turn it into a huge number and
  // return the whole list.
  const std::size_t k = top_k <= 0 ? 0 : std::min<std::size_t>(n, static_cast<std::size_t>(top_k));
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Descending score, ties in list order: the first k of a stable sort.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    [&](std::size_t a, std::size_t b) { return score[a] > score[b] || (score[a] == score[b] && a < b); });
  ChunkList out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.push_back((*list)[order[i]]);
  return out;
}

// ---------------------------------------------------------------------------
// Repository indexing and the code-recall adapter.

const std::map<std::string, std::string, std::less<>>& _EXT_LANG() {
  // Keys are matched exactly, dot and case included, so ".PY" is not found. The transparent
  // comparator allows lookup by string_view.
  static const std::map<std::string, std::string, std::less<>> table = {
      {".py", "python"},     {".js", "javascript"}, {".mjs", "javascript"}, {".cjs", "javascript"},
      {".jsx", "jsx"},       {".ts", "typescript"}, {".mts", "typescript"}, {".cts", "typescript"},
      {".tsx", "tsx"},       {".java", "java"},     {".go", "go"},          {".rs", "rust"},
      {".c", "c"},           {".h", "c"},           {".cpp", "cpp"},        {".cc", "cpp"},
      {".cxx", "cpp"},       {".hpp", "cpp"},       {".hh", "cpp"},         {".cs", "c_sharp"},
      {".rb", "ruby"},       {".php", "php"},       {".sh", "bash"},        {".bash", "bash"}};
  return table;
}

namespace {

// These are compared with a directory's whole name, whereas the fragments below are looked for
// anywhere in a file's name, as in app.min.js.
constexpr std::string_view kPruned[] = {"node_modules", ".git", "dist", "build", ".next"};
constexpr std::string_view kSkipFragments[] = {"node_modules", ".git", "dist", "build", ".next", ".min.", ".d.ts"};

// The extension from the last dot, leading dots not counting.
std::string_view extension_of(std::string_view name) {
  // A name such as ".bash" has no extension, because its only dot leads; "..a.py" gives ".py". The
  // empty result is not in the language table, so such files are passed over.
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < first) return {};
  return name.substr(dot);
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                             bool follow_link) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. O_NOFOLLOW refuses a
  // link only in the last part of the path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each of the return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The check uses the open descriptor, not the path, so it describes the very file that is read
  // even if the path is replaced meanwhile. A file of exactly max_bytes is accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(r));
    if (bytes.size() > max_bytes) return std::nullopt;  // grew while being read
  }
  return bytes;
}

std::optional<std::string> read_source_text(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto bytes = read_regular_file(path, max_bytes, true);
  if (!bytes) return std::nullopt;
  return source_text(*bytes);
}

// Refuses text that is not valid UTF-8 and turns both CR LF and a lone CR into one LF, so that a
// line end of any style counts as one line.
std::optional<std::string> source_text(std::string_view bytes) {
  if (!common::valid_utf8(bytes)) return std::nullopt;
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text.push_back(bytes[i]);
    }
  }
  return text;
}

// Walks the tree depth first and indexes the files with a known extension. A max_files of zero or
// less means no limit. Only a Python syntax error is caught; a failing embedding ends the walk and
// reaches the caller.
std::shared_ptr<CodeChunkIndex> build_repo_index(const std::filesystem::path& root, llm::EmbedFn embed_fn, bool gated,
                                                 std::int64_t max_files) {
  namespace fs = std::filesystem;
  auto index = std::make_shared<CodeChunkIndex>(std::move(embed_fn), gated);
  std::int64_t files = 0;
  // Directories still to walk, the next one at the back (pre-order).
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::vector<fs::path> subdirs;
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // The error code form makes an unreadable directory a skipped one instead of an exception.
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    for (const auto& entry : entries) {
      std::error_code kind_ec;
      const std::string name = entry.path().filename().string();
      if (entry.is_directory(kind_ec)) {
        // Linked directories are not entered, which keeps a link to a parent from looping forever;
        // linked files are still read.
        if (entry.is_symlink(kind_ec)) continue;
        if (std::find(std::begin(kPruned), std::end(kPruned), name) == std::end(kPruned)) subdirs.push_back(entry.path());
        continue;
      }
      const auto lang = _EXT_LANG().find(extension_of(name));
      if (lang == _EXT_LANG().end()) continue;
      bool skip = false;
      for (const auto fragment : kSkipFragments) skip = skip || name.find(fragment) != std::string::npos;
      if (skip) continue;
      const auto text = read_source_text(entry.path(), std::numeric_limits<std::size_t>::max());
      if (!text) continue;
      if (lang->second == "python") {
        try {
          index->index_source(*text, entry.path().string());
        } catch (const python::SyntaxError&) {
          // A file that does not parse adds nothing and still counts.
        }
      } else {
        // Other chunkers give no positions: each scope is placed by its
        // file and its ordinal among the file's scopes of that name.
        std::map<std::string, int, std::less<>> seen;
        // The counter gives the first scope of a name ordinal 0 and the next 1. Without it they
        // would pass for one scope, and a gated add would retire the first in favour of the
        // second. The zeros stand for unknown lines, which hit_text leaves out.
        for (const auto& [scope, body] : chunk_source(*text, lang->second))
          index->add(scope, body, lang->second, {entry.path().string(), seen[scope]++, 0, 0});
      }
      if (++files == max_files && max_files > 0) return index;
    }
    // Pushed in reverse so that the first subdirectory is at the back: for a and b, all of a is
    // walked before b.
    for (auto d = subdirs.rbegin(); d != subdirs.rend(); ++d) pending.push_back(*d);
  }
  return index;
}

// Collects the ASCII identifiers of the query, each once: "load_config(x1)" gives load_config and
// x1, and "2fast" gives fast. Plain words are taken too, and so count in the total that rank
// divides by.
std::set<std::string> query_symbols(std::string_view query) {
  const auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  const auto tail = [&](char c) { return head(c) || (c >= '0' && c <= '9'); };
  std::set<std::string> out;
  std::size_t i = 0;
  while (i < query.size()) {
    if (!head(query[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < query.size() && tail(query[i])) ++i;
    out.emplace(query.substr(start, i - start));
  }
  return out;
}

std::string hit_text(const Chunk& chunk) {
  if (chunk.place.file.empty()) return chunk.name + ": " + chunk.body;
  std::string head = chunk.name + " (" + chunk.place.file;
  const ScopePlace& p = chunk.place;
  if (p.line_start > 0 && p.line_end > p.line_start)
    head += ", lines " + std::to_string(p.line_start) + "-" + std::to_string(p.line_end);
  else if (p.line_start > 0)
    head += ", line " + std::to_string(p.line_start);
  return head + "):\n" + chunk.body;
}

}  // namespace engine::memory::code_recall
