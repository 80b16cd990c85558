#include "proxy/tokenizers/bpe.hpp"

#include "common/pytext.hpp"

#include <spdlog/spdlog.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <unordered_map>

#include <sys/mman.h>

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "common/resources.hpp"
#include "common/logging.hpp"

namespace proxy::tokenizers {

namespace {

// Digests of the tables fetched by the install script (tiktoken 1.0.22).
struct KnownTable {
  std::string_view name;
  Encoding::Scheme scheme;
  std::string_view sha256;
  std::string_view pattern;
};

constexpr std::string_view kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

constexpr std::array<KnownTable, 2> kKnownTables{{
    {"cl100k_base", Encoding::Scheme::cl100k,
     "49a4e05dea02c8fafbd50cc4725c4aab8f39386c0afedef118e0dfebc2fe523a", kCl100kPattern},
    {"o200k_base", Encoding::Scheme::o200k,
     "df53e1a5f146e33a1b144d12ad9d685ee1b54dbc8b0950791ed45c933b119dc1", kO200kPattern},
}};

const KnownTable* known_table(std::string_view name) {
  for (const auto& t : kKnownTables)
    if (t.name == name) return &t;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Character classes. One byte per code point, from ICU's general categories
// and the White_Space property (what \s means in the reference's regex
// engine).

enum : std::uint8_t {
  kUpper = 1,   // Lu, Lt
  kLower = 2,   // Ll
  kOtherL = 4,  // Lm, Lo
  kMark = 8,    // Mn, Mc, Me
  kNum = 16,    // Nd, Nl, No
  kSpace = 32,  // White_Space
  kNewline = 64,  // CR, LF (also kSpace)
};
constexpr std::uint8_t kLetter = kUpper | kLower | kOtherL;
constexpr std::uint8_t kUpperish = kUpper | kOtherL | kMark;  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
constexpr std::uint8_t kLowerish = kLower | kOtherL | kMark;  // [\p{Ll}\p{Lm}\p{Lo}\p{M}]

inline bool is_prefix(std::uint8_t c) { return !(c & (kNewline | kLetter | kNum)); }  // [^\r\n\p{L}\p{N}]
inline bool is_other(std::uint8_t c) { return !(c & (kSpace | kLetter | kNum)); }     // [^\s\p{L}\p{N}]

bool is_white_space(UChar32 cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::uint8_t classify(UChar32 cp) {
  std::uint8_t c = 0;
  switch (u_charType(cp)) {
    case U_UPPERCASE_LETTER:
    case U_TITLECASE_LETTER: c = kUpper; break;
    case U_LOWERCASE_LETTER: c = kLower; break;
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: c = kOtherL; break;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK: c = kMark; break;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: c = kNum; break;
    default: break;
  }
  if (is_white_space(cp)) c |= kSpace;
  if (cp == '\r' || cp == '\n') c |= kNewline;
  return c;
}

// Two-stage table: blocks of 128 code points, identical blocks shared.
struct ClassTable {
  static constexpr int kShift = 7;
  std::vector<std::uint16_t> stage1;
  std::vector<std::uint8_t> stage2;
  std::array<std::uint8_t, 128> ascii{};

  ClassTable() {
    constexpr UChar32 kBlock = 1 << kShift;
    std::map<std::vector<std::uint8_t>, std::uint16_t> seen;
    std::vector<std::uint8_t> block(kBlock);
    for (UChar32 base = 0; base < 0x110000; base += kBlock) {
      for (UChar32 k = 0; k < kBlock; ++k) block[k] = classify(base + k);
      auto [it, fresh] = seen.emplace(block, static_cast<std::uint16_t>(seen.size()));
      if (fresh) stage2.insert(stage2.end(), block.begin(), block.end());
      stage1.push_back(it->second);
    }
    for (int b = 0; b < 128; ++b) ascii[b] = classify(b);
  }
  std::uint8_t lookup(std::uint32_t cp) const {
    return stage2[(std::size_t{stage1[cp >> kShift]} << kShift) | (cp & ((1u << kShift) - 1))];
  }
};

const ClassTable& class_table() {
  static const ClassTable table;
  return table;
}

// ---------------------------------------------------------------------------
// UTF-8.

using common::utf8_step;

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (!(w & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    const int step = utf8_step(s, n, i);
    if (step < 0) return false;
    i += static_cast<std::size_t>(step);
  }
  return true;
}

std::string lossy_utf8(std::string_view text) { return common::decode_utf8_replace(text); }

// ---------------------------------------------------------------------------
// Pre-tokenisation. Both scanners return the end of the piece that starts at
// i, exactly as the encoding's pattern would match there (leftmost
// alternative first, greedy with backtracking). Input is valid UTF-8.

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

class Scanner {
 public:
  Scanner(const ClassTable& ct, std::string_view text)
      : ct_(ct), s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  std::size_t piece_cl100k(std::size_t i) const {
    std::size_t len;
    const std::uint8_t c = at(i, len);
    if (s_[i] == '\'')
      if (std::size_t k = contraction(i)) return i + k;
    if (c & kLetter) return run(i, kLetter);
    if (is_prefix(c) && i + len < n_) {
      std::size_t l2;
      if (at(i + len, l2) & kLetter) return run(i + len, kLetter);
    }
    if (c & kNum) return digits(i, len);
    if (const std::size_t e = punctuation(i, c, false); e != kNone) return e;
    return whitespace(i);
  }

  std::size_t piece_o200k(std::size_t i) const {
    std::size_t len;
    const std::uint8_t c = at(i, len);
    const bool with_prefix = is_prefix(c) && i + len < n_;
    const bool alone = c & (kLetter | kMark);
    std::size_t e = kNone;
    if (with_prefix) e = upper_lower(i + len);
    if (e == kNone && alone) e = upper_lower(i);
    if (e == kNone && with_prefix) e = upper_then_lower(i + len);
    if (e == kNone && alone) e = upper_then_lower(i);
    if (e != kNone) {
      if (e < n_ && s_[e] == '\'') e += contraction(e);
      return e;
    }
    if (c & kNum) return digits(i, len);
    if (e = punctuation(i, c, true); e != kNone) return e;
    return whitespace(i);
  }

 private:
  [[gnu::always_inline]] std::uint8_t at(std::size_t i, std::size_t& len) const {
    const unsigned char b = s_[i];
    if (b < 0x80) {
      len = 1;
      return ct_.ascii[b];
    }
    std::uint32_t cp;
    if (b < 0xE0) {
      cp = ((b & 0x1Fu) << 6) | (s_[i + 1] & 0x3Fu);
      len = 2;
    } else if (b < 0xF0) {
      cp = ((b & 0x0Fu) << 12) | ((s_[i + 1] & 0x3Fu) << 6) | (s_[i + 2] & 0x3Fu);
      len = 3;
    } else {
      cp = ((b & 0x07u) << 18) | ((s_[i + 1] & 0x3Fu) << 12) | ((s_[i + 2] & 0x3Fu) << 6) |
           (s_[i + 3] & 0x3Fu);
      len = 4;
    }
    return ct_.lookup(cp);
  }

  // Advances over characters whose class shares a bit with `mask`.
  std::size_t run(std::size_t j, std::uint8_t mask) const {
    while (j < n_) {
      std::size_t l;
      if (!(at(j, l) & mask)) break;
      j += l;
    }
    return j;
  }

  // (?i:'s|'t|'re|'ve|'m|'ll|'d) at i (s_[i] is the apostrophe): byte length
  // or 0. Simple case folding also maps U+017F (long s) to s.
  std::size_t contraction(std::size_t i) const {
    if (i + 1 >= n_) return 0;
    const unsigned char a = s_[i + 1] | 0x20;
    if (a == 's' || a == 't' || a == 'm' || a == 'd') {
      if ((s_[i + 1] & 0x80) == 0) return 2;
    }
    if (s_[i + 1] == 0xC5 && i + 2 < n_ && s_[i + 2] == 0xBF) return 3;
    if (i + 2 >= n_ || (s_[i + 1] & 0x80)) return 0;
    const unsigned char b = s_[i + 2] | 0x20;
    if ((a == 'r' || a == 'v') && b == 'e') return 3;
    if (a == 'l' && b == 'l') return 3;
    return 0;
  }

  std::size_t digits(std::size_t i, std::size_t len) const {
    std::size_t j = i + len;
    for (int k = 1; k < 3 && j < n_; ++k) {
      std::size_t l;
      if (!(at(j, l) & kNum)) break;
      j += l;
    }
    return j;
  }

  // " ?[^\s\p{L}\p{N}]+[\r\n]*" (o200k: "[\r\n/]*"), or kNone.
  std::size_t punctuation(std::size_t i, std::uint8_t c, bool slash) const {
    std::size_t start = kNone;
    if (s_[i] == ' ' && i + 1 < n_) {
      std::size_t l;
      if (is_other(at(i + 1, l))) start = i + 1;
    }
    if (start == kNone && is_other(c)) start = i;
    if (start == kNone) return kNone;
    std::size_t j = start;
    while (j < n_) {
      std::size_t l;
      if (!is_other(at(j, l))) break;
      j += l;
    }
    while (j < n_ && (s_[j] == '\r' || s_[j] == '\n' || (slash && s_[j] == '/'))) ++j;
    return j;
  }

  // "\s*[\r\n]+|\s+(?!\S)|\s+" at a white-space character.
  std::size_t whitespace(std::size_t i) const {
    std::size_t j = i, last_start = i, newline_end = kNone;
    while (j < n_) {
      std::size_t l;
      const std::uint8_t c = at(j, l);
      if (!(c & kSpace)) break;
      last_start = j;
      j += l;
      if (c & kNewline) newline_end = j;
    }
    if (newline_end != kNone) return newline_end;
    if (j == n_) return j;
    if (last_start > i) return last_start;  // leave the last one to prefix the next word
    return j;
  }

  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ from p, or kNone.
  std::size_t upper_lower(std::size_t p) const {
    std::size_t j = p, last_lowerish_end = kNone;
    while (j < n_) {
      std::size_t l;
      const std::uint8_t c = at(j, l);
      if (!(c & kUpperish)) {
        if (c & kLower) return run(j, kLowerish);
        break;
      }
      j += l;
      if (c & kLowerish) last_lowerish_end = j;
    }
    // Backtracking the first run gives its last lower-ish character to the
    // second one.
    return last_lowerish_end;
  }

  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* from p, or kNone.
  std::size_t upper_then_lower(std::size_t p) const {
    std::size_t l;
    if (!(at(p, l) & kUpperish)) return kNone;
    return run(run(p, kUpperish), kLowerish);
  }

  const ClassTable& ct_;
  const unsigned char* s_;
  std::size_t n_;
};

// ---------------------------------------------------------------------------
// Rank table: open addressing over byte strings kept in one arena.

// The first min(n, 8) bytes, little-endian, zero-padded; reads nothing past
// p + n.
inline std::uint64_t load_head(const unsigned char* p, std::size_t n) {
  std::uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p, 8);
  } else if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = lo | (std::uint64_t{hi} << (8 * (n - 4)));
  } else if (n > 0) {
    w = p[0] | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) | (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
  }
  return w;
}

inline std::uint64_t hash_key(std::uint64_t head, const unsigned char* p, std::size_t n) {
  std::uint64_t h = (head ^ (0x9E3779B97F4A7C15ull * n)) * 0xbf58476d1ce4e5b9ull;
  for (std::size_t k = 8; k < n; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + std::min(k, n - 8), 8);  // the last word may overlap the previous one
    h = ((h ^ (h >> 31)) ^ w) * 0x94d049bb133111ebull;
  }
  return h ^ (h >> 29);
}

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

}  // namespace

struct Encoding::Table {
  // Eight bytes a slot, so the table stays small (half of it empty). Beside
  // the rank, a slot keeps a few bits of the key's hash: a look-up that
  // misses (most of a merge's look-ups do) rarely reads the arena.
  struct Slot {
    std::uint32_t tag_rank = 0;       // hash tag << kRankBits | rank
    std::uint32_t offset_length = 0;  // arena offset << 8 | length; 0 marks an empty slot
  };
  static constexpr unsigned kRankBits = 20;
  static constexpr std::uint32_t kRankMask = (1u << kRankBits) - 1;
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> (64 - (32 - kRankBits))); }

  std::string arena;
  std::vector<Slot> slots;
  std::uint64_t mask = 0;
  std::vector<std::uint32_t> pair_rank;  // two-byte strings, indexed by (b0 << 8) | b1
  std::array<std::uint32_t, 256> byte_rank{};
  const ClassTable* classes = nullptr;

  void insert(std::string_view bytes, std::uint32_t rank) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n == 0 || n > 255 || arena.size() + n >= (1u << 24) || rank > kRankMask)
      throw TokenizerError("rank table entry out of range");
    if (find(p, n) != kNoRank) throw TokenizerError("duplicate token in rank table");
    const std::uint64_t hash = hash_key(load_head(p, n), p, n);
    for (std::uint64_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.offset_length == 0) {
        s = Slot{tag_of(hash) << kRankBits | rank, static_cast<std::uint32_t>(arena.size() << 8 | n)};
        arena.append(bytes);
        return;
      }
    }
  }

  std::uint32_t find(const unsigned char* p, std::size_t n) const {
    if (n == 2) return pair_rank[(std::size_t{p[0]} << 8) | p[1]];
    if (n == 1) return byte_rank[p[0]];
    const std::uint64_t hash = hash_key(load_head(p, n), p, n);
    const std::uint32_t tag = tag_of(hash);
    for (std::uint64_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.offset_length == 0) return kNoRank;
      if ((s.tag_rank >> kRankBits) == tag && (s.offset_length & 0xFF) == n &&
          std::memcmp(arena.data() + (s.offset_length >> 8), p, n) == 0)
        return s.tag_rank & kRankMask;
    }
  }
};

namespace {

// Splits one piece into tokens with the reference's merge rule: repeatedly
// merge the adjacent pair whose joined bytes have the lowest rank (leftmost
// on ties). Calls emit(start, end) for each resulting token.
template <class Emit>
void merge_small(const Encoding::Table& t, const unsigned char* p, std::size_t n, Emit&& emit) {
  // parts[k] = (start offset, rank of the bytes from parts[k] to parts[k+2])
  struct Part {
    std::uint32_t start;
    std::uint32_t rank;
  };
  constexpr std::size_t kStack = 256;
  Part stack_parts[kStack + 1];
  std::vector<Part> heap_parts;
  Part* parts = stack_parts;
  if (n + 1 > kStack + 1) {
    heap_parts.resize(n + 1);
    parts = heap_parts.data();
  }
  std::size_t m = n + 1;
  for (std::size_t k = 0; k + 1 < n; ++k)
    parts[k] = {static_cast<std::uint32_t>(k), t.pair_rank[(std::size_t{p[k]} << 8) | p[k + 1]]};
  parts[n - 1] = {static_cast<std::uint32_t>(n - 1), kNoRank};
  parts[n] = {static_cast<std::uint32_t>(n), kNoRank};

  auto rank_at = [&](std::size_t k) -> std::uint32_t {
    if (k + 3 < m) return t.find(p + parts[k].start, parts[k + 3].start - parts[k].start);
    return kNoRank;
  };
  for (;;) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t k = 0; k + 1 < m; ++k)
      if (parts[k].rank < best) best = parts[k].rank, at = k;
    if (best == kNoRank) break;
    if (at > 0) parts[at - 1].rank = rank_at(at - 1);
    parts[at].rank = rank_at(at);
    std::memmove(parts + at + 1, parts + at + 2, (m - at - 2) * sizeof(Part));
    --m;
  }
  for (std::size_t k = 0; k + 1 < m; ++k) emit(parts[k].start, parts[k + 1].start);
}

// The same rule with a heap and a linked list, for long pieces where the
// quadratic scan would dominate (long runs of one character, blobs).
template <class Emit>
void merge_large(const Encoding::Table& t, const unsigned char* p, std::size_t n, Emit&& emit) {
  std::vector<std::uint32_t> next(n), prev(n), rank(n, kNoRank);
  std::vector<bool> alive(n, true);
  for (std::size_t k = 0; k < n; ++k) {
    next[k] = static_cast<std::uint32_t>(k + 1);
    prev[k] = static_cast<std::uint32_t>(k == 0 ? kNoRank : k - 1);
  }
  using Entry = std::pair<std::uint32_t, std::uint32_t>;  // (rank, start): leftmost wins ties
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  auto pair_rank = [&](std::uint32_t k) -> std::uint32_t {
    const std::uint32_t b = next[k];
    if (b >= n) return kNoRank;
    const std::uint32_t e = next[b];
    return t.find(p + k, e - k);
  };
  for (std::uint32_t k = 0; k + 1 < n; ++k) {
    rank[k] = pair_rank(k);
    if (rank[k] != kNoRank) queue.emplace(rank[k], k);
  }
  while (!queue.empty()) {
    const auto [r, k] = queue.top();
    queue.pop();
    if (!alive[k] || rank[k] != r) continue;
    const std::uint32_t b = next[k];
    alive[b] = false;
    next[k] = next[b];
    if (next[k] < n) prev[next[k]] = k;
    rank[k] = pair_rank(k);
    if (rank[k] != kNoRank) queue.emplace(rank[k], k);
    if (prev[k] != kNoRank) {
      const std::uint32_t a = prev[k];
      rank[a] = pair_rank(a);
      if (rank[a] != kNoRank) queue.emplace(rank[a], a);
    }
  }
  for (std::uint32_t k = 0; k < n; k = next[k]) emit(k, next[k]);
}

constexpr std::size_t kLargePiece = 128;

}  // namespace

namespace {
std::atomic<std::uint64_t> g_next_serial{1};
}  // namespace

Encoding::Encoding(std::string name, Scheme scheme, std::unique_ptr<Table> table)
    : name_(std::move(name)), scheme_(scheme), table_(std::move(table)), serial_(g_next_serial++) {}

Encoding::~Encoding() = default;

template <class Sink>
void Encoding::run(std::string_view text, Sink&& sink) const {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = lossy_utf8(text);
    text = repaired;
  }
  const Table& t = *table_;
  const Scanner scanner(*t.classes, text);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t e = scheme_ == Scheme::cl100k ? scanner.piece_cl100k(i) : scanner.piece_o200k(i);
    sink(t, s + i, e - i);
    i = e;
  }
}

namespace {

// Token counts of recent pieces, per thread and encoding. Source code repeats
// its pieces constantly; this small table stays in the core's cache while the
// rank table does not. Keys are compared in full, so a hit is always exact.
//
// Every thread that counts has its own, so a process that has gone quiet
// drops them all (`release_piece_caches`): a thread claims its cache for the
// length of one count, and the release skips a cache that is claimed; a
// count that finds its cache being dropped counts without it.
class PieceCache {
 public:
  static constexpr std::size_t kMaxKey = 24;

  PieceCache() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.caches.push_back(this);
  }
  ~PieceCache() {
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      std::erase(r.caches, this);
    }
    unmap();
  }
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // This thread's cache for `owner`, claimed until release(); nullptr while
  // it is being dropped or when no room for it can be had.
  static PieceCache* claim(const Encoding* owner) {
    thread_local PieceCache caches[2];
    PieceCache& c = caches[owner->name() == "o200k_base" ? 1 : 0];
    if (c.claimed_.exchange(true, std::memory_order_acquire)) return nullptr;
    if (c.owner_ != owner->serial() || !c.entries_) {
      c.unmap();
      c.owner_ = owner->serial();
      c.map();
      if (!c.entries_) {
        c.release();
        return nullptr;
      }
    }
    return &c;
  }
  void release() { claimed_.store(false, std::memory_order_release); }

  // Gives the room of every cache that no count holds back to the system.
  static void drop_all() noexcept {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (PieceCache* c : r.caches) {
      if (c->claimed_.exchange(true, std::memory_order_acquire)) continue;
      c->unmap();
      c->release();
    }
  }

  // Returns the cached count or 0 (no piece has zero tokens).
  std::uint32_t get(const unsigned char* p, std::size_t n, std::uint64_t head, std::uint64_t hash) const {
    const Entry& e = entries_[hash & (kEntries - 1)];
    if (e.length != n || e.head != head) return 0;
    if (n > 8 && std::memcmp(e.rest, p + 8, n - 8) != 0) return 0;
    return e.count;
  }

  void put(const unsigned char* p, std::size_t n, std::uint64_t head, std::uint64_t hash, std::uint32_t count) {
    Entry& e = entries_[hash & (kEntries - 1)];
    e.head = head;
    e.length = static_cast<std::uint32_t>(n);
    e.count = count;
    if (n > 8) std::memcpy(e.rest, p + 8, n - 8);
  }

 private:
  static constexpr std::size_t kEntries = 4096;
  struct Entry {
    std::uint64_t head = 0;
    std::uint32_t length = 0;  // 0: empty
    std::uint32_t count = 0;
    unsigned char rest[kMaxKey - 8] = {};
  };
  static constexpr std::size_t kBytes = kEntries * sizeof(Entry);
  struct Registry {
    std::mutex mutex;
    std::vector<PieceCache*> caches;
  };
  static Registry& registry() {
    // Never destroyed: threads end (and unregister) while statics go.
    static auto* r = new Registry;
    return *r;
  }

  // A mapping of its own: its pages are zero (every entry empty) until used,
  // only the pages used become resident, and unmapping returns them all.
  void map() {
    void* room = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    entries_ = room == MAP_FAILED ? nullptr : static_cast<Entry*>(room);
  }
  void unmap() {
    if (entries_) ::munmap(entries_, kBytes);
    entries_ = nullptr;
  }

  std::atomic<bool> claimed_{false};
  std::uint64_t owner_ = 0;
  Entry* entries_ = nullptr;
};

// Holds a claimed cache for one count.
class ClaimedCache {
 public:
  explicit ClaimedCache(const Encoding* owner) : cache_(PieceCache::claim(owner)) {}
  ~ClaimedCache() {
    if (cache_) cache_->release();
  }
  ClaimedCache(const ClaimedCache&) = delete;
  ClaimedCache& operator=(const ClaimedCache&) = delete;
  PieceCache* get() const { return cache_; }

 private:
  PieceCache* cache_;
};

}  // namespace

void release_piece_caches() noexcept { PieceCache::drop_all(); }

namespace {
std::atomic<std::uint64_t> g_counted_text_bytes{0};
}  // namespace

std::uint64_t counted_text_bytes() noexcept { return g_counted_text_bytes.load(std::memory_order_relaxed); }

std::size_t Encoding::count(std::string_view text) const {
  g_counted_text_bytes.fetch_add(text.size(), std::memory_order_relaxed);
  std::size_t total = 0;
  const ClaimedCache claimed(this);
  PieceCache* const cache = claimed.get();
  run(text, [&](const Table& t, const unsigned char* p, std::size_t n) {
    if (n <= 2) {  // one byte, or a pair that is a token or two bytes
      total += (n == 1 || t.find(p, n) != kNoRank) ? 1 : 2;
      return;
    }
    const bool cacheable = cache && n <= PieceCache::kMaxKey;
    std::uint64_t head = 0, hash = 0;
    if (cacheable) {
      head = load_head(p, n);
      hash = hash_key(head, p, n);
      if (const std::uint32_t hit = cache->get(p, n, head, hash)) {
        total += hit;
        return;
      }
    }
    std::size_t tokens = 0;
    if (t.find(p, n) != kNoRank) {
      tokens = 1;
    } else {
      auto emit = [&](std::uint32_t, std::uint32_t) { ++tokens; };
      if (n > kLargePiece) merge_large(t, p, n, emit);
      else merge_small(t, p, n, emit);
    }
    if (cacheable) cache->put(p, n, head, hash, static_cast<std::uint32_t>(tokens));
    total += tokens;
  });
  return total;
}

std::vector<std::uint32_t> Encoding::encode_ordinary(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  run(text, [&](const Table& t, const unsigned char* p, std::size_t n) {
    if (const std::uint32_t r = t.find(p, n); r != kNoRank) {
      ids.push_back(r);
      return;
    }
    auto emit = [&](std::uint32_t a, std::uint32_t b) { ids.push_back(t.find(p + a, b - a)); };
    if (n > kLargePiece) merge_large(t, p, n, emit);
    else merge_small(t, p, n, emit);
  });
  return ids;
}

std::vector<std::string> Encoding::split(std::string_view text) const {
  std::vector<std::string> pieces;
  run(text, [&](const Table&, const unsigned char* p, std::size_t n) {
    pieces.emplace_back(reinterpret_cast<const char*>(p), n);
  });
  return pieces;
}

std::optional<std::uint32_t> Encoding::rank_of(std::string_view bytes) const {
  if (bytes.empty()) return std::nullopt;
  const std::uint32_t r = table_->find(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (r == kNoRank) return std::nullopt;
  return r;
}

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError("cannot open BPE table " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) throw TokenizerError("cannot read BPE table " + path.string());
  return std::move(ss).str();
}

}  // namespace

std::unique_ptr<Encoding> Encoding::load(std::string_view name, const std::filesystem::path& path,
                                         std::string_view expected_sha256) {
  const KnownTable* known = known_table(name);
  if (!known) throw TokenizerError("unknown encoding '" + std::string(name) + "'");
  const std::string raw = read_file(path);
  if (!expected_sha256.empty()) {
    const std::string got = common::sha256_hex(raw);
    if (got != expected_sha256)
      throw TokenizerError("BPE table " + path.string() + " fails its checksum (sha256 " + got + ")");
  }
  const auto doc = nlohmann::json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("bpe_ranks") ||
      !doc["bpe_ranks"].is_string() || !doc.contains("pat_str") || !doc["pat_str"].is_string())
    throw TokenizerError("BPE table " + path.string() + " is malformed");
  // The scanners implement these exact patterns; any other table cannot be used.
  if (doc["pat_str"].get_ref<const std::string&>() != known->pattern)
    throw TokenizerError("BPE table " + path.string() + " has an unexpected pattern");

  auto table = std::make_unique<Table>();
  const auto& ranks = doc["bpe_ranks"].get_ref<const std::string&>();
  std::vector<std::pair<std::string, std::uint32_t>> tokens;
  tokens.reserve(ranks.size() / 8);
  std::string bytes;
  std::size_t pos = 0;
  while (pos < ranks.size()) {
    std::size_t eol = ranks.find('\n', pos);
    if (eol == std::string::npos) eol = ranks.size();
    std::string_view line(ranks.data() + pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    // "<tag> <offset> tok tok ...": token k of the line has rank offset + k.
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) throw TokenizerError("BPE table " + path.string() + " is malformed");
    std::uint64_t rank = 0;
    for (char ch : line.substr(sp1 + 1, sp2 - sp1 - 1)) {
      if (ch < '0' || ch > '9' || rank > kNoRank) throw TokenizerError("BPE table " + path.string() + " is malformed");
      rank = rank * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    std::size_t k = sp2 + 1;
    while (k <= line.size()) {
      std::size_t e = line.find(' ', k);
      if (e == std::string_view::npos) e = line.size();
      if (e > k) {
        if (!common::base64_decode(line.substr(k, e - k), bytes) || bytes.empty() || rank >= kNoRank)
          throw TokenizerError("BPE table " + path.string() + " is malformed");
        tokens.emplace_back(bytes, static_cast<std::uint32_t>(rank++));
      }
      k = e + 1;
    }
  }
  std::size_t capacity = 1024;
  while (capacity < tokens.size() * 2 + 2) capacity <<= 1;
  table->slots.resize(capacity);
  table->mask = capacity - 1;
  table->pair_rank.assign(1u << 16, kNoRank);
  table->byte_rank.fill(kNoRank);
  for (const auto& [tok, r] : tokens) {
    table->insert(tok, r);
    if (tok.size() == 1) table->byte_rank[static_cast<unsigned char>(tok[0])] = r;
    if (tok.size() == 2)
      table->pair_rank[(std::size_t{static_cast<unsigned char>(tok[0])} << 8) |
                       static_cast<unsigned char>(tok[1])] = r;
  }
  for (std::uint32_t r : table->byte_rank)
    if (r == kNoRank) throw TokenizerError("BPE table " + path.string() + " lacks a single-byte token");
  table->classes = &class_table();
  return std::unique_ptr<Encoding>(new Encoding(std::string(name), known->scheme, std::move(table)));
}

EncodingRegistry::EncodingRegistry(TableLocator locator) : locator_(std::move(locator)) {
  if (!locator_)
    locator_ = [](std::string_view name) {
      return common::find_resource("tiktoken/encoders/" + std::string(name) + ".json");
    };
}

const Encoding& EncodingRegistry::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = loaded_.find(name); it != loaded_.end()) return *it->second;
  const KnownTable* known = known_table(name);
  if (!known) throw TokenizerError("unknown encoding '" + std::string(name) + "'");
  const auto path = locator_(name);
  if (!path) throw TokenizerError("BPE table for " + std::string(name) + " not found");
  std::unique_ptr<Encoding> enc;
  try {
    enc = Encoding::load(name, *path, known->sha256);
  } catch (const TokenizerError& e) {
    common::named_logger("harness.tokenizers.bpe")->warn("refusing encoding {}: {}", name, e.what());
    throw;
  }
  const Encoding& ref = *enc;
  loaded_.emplace(std::string(name), std::move(enc));
  return ref;
}

EncodingRegistry& default_registry() {
  static EncodingRegistry registry;
  return registry;
}

const Encoding& get_encoding(std::string_view name) { return default_registry().get(name); }

std::size_t code_point_count(std::string_view text) {
  g_counted_text_bytes.fetch_add(text.size(), std::memory_order_relaxed);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t count = 0, i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
    } else {
      const int step = utf8_step(s, n, i);
      i += static_cast<std::size_t>(step > 0 ? step : -step);
    }
    ++count;
  }
  return count;
}

}  // namespace proxy::tokenizers
