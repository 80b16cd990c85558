#include "proxy/tokenizers/tiktoken_counter.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/hashing.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"

namespace proxy::tokenizers {

TiktokenCounter::TiktokenCounter(std::string_view encoding_name)
    : TiktokenCounter(encoding_name, default_registry()) {}

TiktokenCounter::TiktokenCounter(std::string_view encoding_name, EncodingRegistry& registry)
    : enc_(&registry.get(encoding_name)) {}

void TiktokenCounter::add(std::string_view text) {
  if (text.empty()) return;
  total_ += static_cast<std::int64_t>(enc_->count(text));
}

namespace {

// A part shorter than this is counted again each time: keeping it would
// cost about what counting it does.
constexpr std::size_t kKeptPartBytes = 256;
// About 60 bytes each; all are dropped at once when full.
constexpr std::size_t kKeptParts = 4096;

// A part is known by its encoding, its length and a fast 128-bit hash of
// its bytes: a cryptographic digest cost about what the count it saves did,
// and two parts taken for one another would only be counted wrongly.
// A part of one piece is known by the piece trimmed (the hash a turn
// tracker makes of a user text) and the white space trimmed off it; a part
// of several pieces by its bytes after a leading blank. The two kinds of key
// never meet: a part found either way is counted right, at worst twice.
struct PartKey {
  std::uint64_t encoding;
  std::size_t length;
  bool leading_blank;
  bool one_piece;
  std::size_t lead;     // of one piece: the white space trimmed off its start
  common::Hash128 edges;  // of one piece: hash of that and the end trimmed off
  common::Hash128 hash;
  bool operator==(const PartKey&) const = default;
};
struct PartKeyHash {
  std::size_t operator()(const PartKey& k) const { return static_cast<std::size_t>(k.hash.low ^ k.edges.high); }
};

std::mutex& kept_lock() {
  static std::mutex lock;
  return lock;
}
std::unordered_map<PartKey, std::size_t, PartKeyHash>& kept_counts() {
  // Never destroyed: threads may count late.
  static auto* kept = new std::unordered_map<PartKey, std::size_t, PartKeyHash>;
  return *kept;
}

// White space in the sense of the encodings' split patterns (\s with Unicode
// properties), and a little more: a character wrongly taken for white space
// only makes a part longer.
bool is_blank(char32_t c) { return c <= 0x20 || c == 0x7F || c == 0x180E || c == 0xFEFF || common::is_space_cp(c); }

// Whether the text before `end` ends with a whole, valid character that is
// not white space (or is empty): a blank at `end` then begins a new piece of
// the split, the same way in the whole text as in the part that follows.
// An invalid sequence at the end answers false (the part just grows).
bool ends_clear(std::string_view text, std::size_t end) {
  if (end == 0) return true;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t length = 0;
  const char32_t c = common::decode_at(text.substr(0, end), start, length);
  // An invalid sequence decodes as one byte, short of the end.
  return start + length == end && !(c == 0xFFFD && length == 1) && !is_blank(c);
}

// A part's key is a function of its bytes alone, however the part was
// found: a part that begins at a joining blank is hashed without that blank,
// so that the blank and the message after it need not be one block.
PartKey key_of(const Encoding& encoding, std::size_t length, bool leading_blank, std::string_view rest) {
  return PartKey{encoding.serial(), length, leading_blank, false, 0, {},
                 common::fast_hash128(rest, common::process_hash_key())};
}

// The key of a part that is one piece (after a joining blank or not), with
// `trimmed_hash`, when given, the hash of the piece trimmed.
PartKey piece_key(const Encoding& encoding, std::size_t length, bool leading_blank, std::string_view piece,
                  const std::optional<common::Hash128>& trimmed_hash) {
  const std::string_view middle = common::strip(piece);
  const std::size_t lead = piece.empty() ? 0 : static_cast<std::size_t>(middle.data() - piece.data());
  const std::size_t tail_begin = lead + middle.size();
  common::Hash128 edges;
  if (lead > 0 || tail_begin < piece.size()) {
    std::string trimmed_off(piece.substr(0, lead));
    trimmed_off += piece.substr(tail_begin);
    edges = common::fast_hash128(trimmed_off, common::process_hash_key());
  }
  const common::Hash128 hash = trimmed_hash ? *trimmed_hash : common::fast_hash128(middle, common::process_hash_key());
  return PartKey{encoding.serial(), length, leading_blank, true, lead, edges, hash};
}

std::optional<std::size_t> kept_count(const PartKey& key) {
  std::lock_guard lock(kept_lock());
  auto it = kept_counts().find(key);
  if (it != kept_counts().end()) return it->second;
  return std::nullopt;
}

void keep_count(const PartKey& key, std::size_t n) {
  std::lock_guard lock(kept_lock());
  auto& kept = kept_counts();
  if (kept.size() >= kKeptParts) kept.clear();
  kept.emplace(key, n);
}

// Whether the blank that follows `piece` in the joined text begins a new
// piece of the split there: `piece` ends with a whole, valid character that
// is not white space. An empty piece leaves a blank before the blank.
bool parts_after(std::string_view piece) { return !piece.empty() && ends_clear(piece, piece.size()); }

// count_pieces, or with `short_budget` set only from the kept counts: then
// nullopt as soon as a long part is not kept or the short parts come to more
// than the budget's bytes. A part is a run of pieces between two blanks that
// part the text; the usual part is one message and the blank before it, and
// is read where it lies. Short parts are gathered as the joined text holds
// them and encoded together.
std::optional<std::size_t> parted(const Encoding& encoding, const std::vector<std::string_view>& pieces,
                                  std::optional<std::size_t> short_budget,
                                  std::span<const std::optional<common::Hash128>> known = {}) {
  std::size_t total = 0;
  std::string short_text;  // the short parts not yet counted, joined
  std::string joined;      // a part of several pieces, without its leading blank
  std::size_t short_bytes = 0;  // all short parts' bytes so far
  bool missed = false;
  const auto count_short = [&] {
    if (short_text.empty()) return;
    if (!missed) total += encoding.count(short_text);
    short_text.clear();
  };
  for (std::size_t first = 0; first < pieces.size() && !missed;) {
    std::size_t last = first;
    while (last + 1 < pieces.size() && !parts_after(pieces[last])) ++last;
    const bool leading_blank = first > 0;
    std::size_t length = (leading_blank ? 1 : 0) + (last - first);
    for (std::size_t i = first; i <= last; ++i) length += pieces[i].size();
    if (length < kKeptPartBytes) {
      for (std::size_t i = first; i <= last; ++i) {
        if (i > 0) short_text.push_back(' ');
        short_text += pieces[i];
      }
      short_bytes += length;
      if (short_budget && short_bytes > *short_budget) missed = true;
      first = last + 1;
      continue;
    }
    count_short();
    std::string_view rest = pieces[first];
    if (last > first) {
      joined.assign(pieces[first]);
      for (std::size_t i = first + 1; i <= last; ++i) {
        joined.push_back(' ');
        joined += pieces[i];
      }
      rest = joined;
    }
    // A part of one piece is keyed by the piece trimmed: a hash of it made
    // before serves.
    const PartKey key =
        last == first
            ? piece_key(encoding, length, leading_blank, rest, first < known.size() ? known[first] : std::nullopt)
            : key_of(encoding, length, leading_blank, rest);
    if (const auto kept = kept_count(key)) {
      total += *kept;
    } else if (short_budget) {
      missed = true;
    } else {
      std::size_t n;
      if (leading_blank) {
        std::string part;
        part.reserve(length);
        part.push_back(' ');
        part += rest;
        n = encoding.count(part);
      } else {
        n = encoding.count(rest);
      }
      keep_count(key, n);
      total += n;
    }
    first = last + 1;
  }
  count_short();
  if (missed) return std::nullopt;
  return total;
}

// The pieces of `text` between the blanks of `blanks` that are blanks.
std::vector<std::string_view> pieces_at(std::string_view text, const std::vector<std::size_t>& blanks) {
  std::vector<std::string_view> pieces;
  pieces.reserve(blanks.size() + 1);
  std::size_t start = 0;
  for (const std::size_t at : blanks) {
    if (at < start || at >= text.size() || text[at] != ' ') continue;
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

std::size_t count_parted(const Encoding& encoding, std::string_view text, const std::vector<std::size_t>& blanks) {
  return *parted(encoding, pieces_at(text, blanks), std::nullopt);
}

std::optional<std::size_t> count_parted_if_kept(const Encoding& encoding, std::string_view text,
                                                const std::vector<std::size_t>& blanks, std::size_t short_budget) {
  return parted(encoding, pieces_at(text, blanks), short_budget);
}

std::size_t count_pieces(const Encoding& encoding, const std::vector<std::string_view>& pieces,
                         std::span<const std::optional<common::Hash128>> known) {
  return *parted(encoding, pieces, std::nullopt, known);
}

std::optional<std::size_t> count_pieces_if_kept(const Encoding& encoding, const std::vector<std::string_view>& pieces,
                                                std::size_t short_budget,
                                                std::span<const std::optional<common::Hash128>> known) {
  return parted(encoding, pieces, short_budget, known);
}

void FallbackCounter::add(std::string_view text) {
  if (text.empty()) return;
  chars_ += static_cast<std::int64_t>(code_point_count(text));
}

std::string_view encoding_name_for_model(std::string_view model) {
  for (std::string_view prefix : {"o1", "o3", "o4"})
    if (model.starts_with(prefix)) return "o200k_base";
  return "cl100k_base";
}

AnyCounter make_counter_for_model(std::string_view model) {
  return make_counter_for_model(model, default_registry());
}

AnyCounter make_counter_for_model(std::string_view model, EncodingRegistry& registry) {
  const std::string_view encoding = encoding_name_for_model(model);
  try {
    return std::make_unique<TiktokenCounter>(encoding, registry);
  } catch (const std::exception&) {
    common::named_logger("harness.tokenizers.tiktoken_counter")
        ->warn("tiktoken unavailable for model={} encoding={} \u2014 using heuristic counter",
               common::py_repr(model), common::py_repr(encoding));
    return std::make_unique<FallbackCounter>();
  }
}

}  // namespace proxy::tokenizers
