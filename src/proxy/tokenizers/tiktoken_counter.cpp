#include "proxy/tokenizers/tiktoken_counter.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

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

// A part of this many bytes is counted by itself; shorter parts in a row
// are counted as one, up to this much or up to the next longer part.
constexpr std::size_t kKeptPartBytes = 64;
// A text shorter than this is counted again each time: keeping it would
// cost about what counting it does.
constexpr std::size_t kKeptTextBytes = 16;
// Counts kept in each of the two generations of the table (about 100 bytes
// each): a long conversation keeps a count for each of its messages.
constexpr std::size_t kKeptParts = 8192;

// A part is known by its encoding, its length and a fast 128-bit hash of
// its bytes: a cryptographic digest cost about what the count it saves did,
// and two parts taken for one another would only be counted wrongly.
// A part of one piece is known by the piece trimmed (the hash a turn
// tracker makes of a user text) and the white space trimmed off it; a part
// of several pieces by a hash of its pieces' keys, so that it is neither
// joined nor read twice (a long message that ends in white space is one
// part with the message after it). The two kinds of key never meet: a part
// found either way is counted right, at worst twice.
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

// The kept counts, in two generations: when the newer is full it becomes
// the older and the older is dropped, and a count found in the older moves
// to the newer. What the conversations in use count again and again stays,
// however long they run, while the table holds at most twice kKeptParts.
class KeptCounts {
 public:
  std::optional<std::size_t> find(const PartKey& key) {
    if (auto it = newer_.find(key); it != newer_.end()) return it->second;
    auto it = older_.find(key);
    if (it == older_.end()) return std::nullopt;
    const std::size_t n = it->second;
    keep(key, n);
    return n;
  }
  void keep(const PartKey& key, std::size_t n) {
    if (newer_.size() >= kKeptParts) {
      older_ = std::move(newer_);
      newer_ = {};
    }
    newer_.emplace(key, n);
  }

 private:
  std::unordered_map<PartKey, std::size_t, PartKeyHash> newer_, older_;
};

std::mutex& kept_lock() {
  static std::mutex lock;
  return lock;
}
KeptCounts& kept_counts() {
  // Never destroyed: threads may count late.
  static auto* kept = new KeptCounts;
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

// The key of a part of the pieces `first` to `last`, joined by blanks: a
// hash of each piece's one-piece key (its length, the white space around
// it and the hash of the rest), which tell its bytes as a hash of them
// would. Where the pieces lie is read, never copied.
PartKey pieces_key(const Encoding& encoding, std::size_t length, bool leading_blank,
                   std::span<const std::string_view> pieces, std::size_t first, std::size_t last,
                   std::span<const std::optional<common::Hash128>> known) {
  std::vector<std::uint64_t> words;
  words.reserve(6 * (last - first + 1));
  for (std::size_t i = first; i <= last; ++i) {
    const PartKey k = piece_key(encoding, pieces[i].size(), false, pieces[i], i < known.size() ? known[i] : std::nullopt);
    words.insert(words.end(), {k.length, k.lead, k.edges.low, k.edges.high, k.hash.low, k.hash.high});
  }
  const std::string_view bytes(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint64_t));
  return PartKey{encoding.serial(), length, leading_blank, false, 0, {}, common::fast_hash128(bytes, common::process_hash_key())};
}

// Whether the blank that follows `piece` in the joined text begins a new
// piece of the split there: `piece` ends with a whole, valid character that
// is not white space. An empty piece leaves a blank before the blank.
bool parts_after(std::string_view piece) { return !piece.empty() && ends_clear(piece, piece.size()); }

// A run of pieces of the joined text, first to last, counted as one: a part
// (pieces between two blanks that part the text) or, kept as one, parts in a
// row that are each too short to be kept.
struct Unit {
  std::size_t first = 0, last = 0;
  std::size_t length = 0;  // with the blank before it, if any
  bool leading_blank = false;
  bool kept = false;  // a count to look for and to keep
  PartKey key{};
  std::optional<std::size_t> count;
};

// The unit's text as the joined text holds it, blank before it included.
std::string unit_text(std::span<const std::string_view> pieces, const Unit& unit) {
  std::string text;
  text.reserve(unit.length);
  for (std::size_t i = unit.first; i <= unit.last; ++i) {
    if (i > unit.first || unit.leading_blank) text.push_back(' ');
    text += pieces[i];
  }
  return text;
}

// The units of the joined pieces, in order: each part of at least
// kKeptPartBytes is one, and the parts between them gather into units that
// close as soon as they come to that much, or at the next longer part. A
// conversation sent again with turns appended so parts into the same units
// as before, and only its end is new.
// `after_blank`: the first piece follows a joining blank (the pieces are
// the end of a longer list, from the first piece after a unit that closed,
// where no run is open).
std::vector<Unit> units_of(const Encoding& encoding, std::span<const std::string_view> pieces,
                           std::span<const std::optional<common::Hash128>> known, bool after_blank) {
  std::vector<Unit> units;
  std::optional<Unit> run;  // short parts gathered so far
  const auto close = [&](Unit unit) {
    unit.kept = unit.length >= kKeptTextBytes;
    if (unit.kept) {
      // A piece is keyed by itself trimmed: a hash of it made before serves.
      unit.key = unit.last == unit.first
                     ? piece_key(encoding, unit.length, unit.leading_blank, pieces[unit.first],
                                 unit.first < known.size() ? known[unit.first] : std::nullopt)
                     : pieces_key(encoding, unit.length, unit.leading_blank, pieces, unit.first, unit.last, known);
    }
    units.push_back(std::move(unit));
  };
  for (std::size_t first = 0; first < pieces.size();) {
    std::size_t last = first;
    while (last + 1 < pieces.size() && !parts_after(pieces[last])) ++last;
    Unit part;
    part.first = first;
    part.last = last;
    part.leading_blank = first > 0 || after_blank;
    part.length = (part.leading_blank ? 1 : 0) + (last - first);
    for (std::size_t i = first; i <= last; ++i) part.length += pieces[i].size();
    first = last + 1;
    if (part.length >= kKeptPartBytes) {
      if (run) close(*std::exchange(run, std::nullopt));
      close(part);
      continue;
    }
    if (!run) {
      run = part;
    } else {
      run->last = part.last;
      run->length += part.length;
    }
    if (run->length >= kKeptPartBytes) close(*std::exchange(run, std::nullopt));
  }
  if (run) close(*run);
  return units;
}

// Where a long piece that ends in ASCII white space beginning with a blank
// may be cut at that blank: the blank follows a whole character that is not
// white space, so it begins a new piece of the split whatever comes after,
// as a joining blank there does. Without the cut the piece's part would run
// on into the next piece, and a piece after it that changes (a conversation
// compacted to its first messages and a new question) would have the long
// words before the blank encoded again. npos where there is no such blank
// or the words before it are too short to be kept by themselves.
std::size_t cut_before_trailing_blanks(std::string_view piece) {
  const auto ascii_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  if (piece.size() <= kKeptPartBytes || !ascii_blank(piece.back())) return std::string_view::npos;
  std::size_t cut = piece.size();
  while (cut > 0 && ascii_blank(piece[cut - 1])) --cut;
  if (cut < kKeptPartBytes || piece[cut] != ' ' || !ends_clear(piece, cut)) return std::string_view::npos;
  return cut;
}

// The pieces from some piece on, with every long piece that ends in white
// space cut as cut_before_trailing_blanks says: the words before the blank,
// then what follows the blank. Joined with blanks they are the same text.
// `origin` gives each piece's place in the pieces given (none made when
// nothing is cut: the pieces are then those given).
struct CutPieces {
  std::span<const std::string_view> pieces;
  std::span<const std::optional<common::Hash128>> known;
  std::vector<std::string_view> cut_pieces;
  std::vector<std::optional<common::Hash128>> cut_known;
  std::vector<std::size_t> origin;
  std::size_t origin_of(std::size_t at) const { return origin.empty() ? at : origin[at]; }
};

CutPieces cut_pieces(std::span<const std::string_view> pieces, std::span<const std::optional<common::Hash128>> known) {
  CutPieces out{pieces, known, {}, {}, {}};
  std::size_t i = 0;
  while (i < pieces.size() && cut_before_trailing_blanks(pieces[i]) == std::string_view::npos) ++i;
  if (i == pieces.size()) return out;
  out.cut_pieces.reserve(pieces.size() + 4);
  out.cut_known.reserve(pieces.size() + 4);
  out.origin.reserve(pieces.size() + 4);
  for (std::size_t at = 0; at < pieces.size(); ++at) {
    const std::optional<common::Hash128> hash = at < known.size() ? known[at] : std::nullopt;
    const std::size_t cut = at < i ? std::string_view::npos : cut_before_trailing_blanks(pieces[at]);
    if (cut == std::string_view::npos) {
      out.cut_pieces.push_back(pieces[at]);
      out.cut_known.push_back(hash);
      out.origin.push_back(at);
      continue;
    }
    // The hash of a piece is of it trimmed: the words before the blank are
    // that same text, trimmed alike.
    out.cut_pieces.push_back(pieces[at].substr(0, cut));
    out.cut_known.push_back(hash);
    out.origin.push_back(at);
    out.cut_pieces.push_back(pieces[at].substr(cut + 1));
    out.cut_known.push_back(std::nullopt);
    out.origin.push_back(at);
  }
  out.pieces = out.cut_pieces;
  out.known = out.cut_known;
  return out;
}

// count_pieces, or with `short_budget` set only from the kept counts and
// the count of at most that many bytes of text: then nullopt, before
// anything is encoded, when the text to encode comes to more. The usual
// part, a message and the blank before it, is read where it lies and
// copied only to be encoded. The kept counts are looked up, and the new
// ones kept, under one lock each.
//
// Every unit but the last closed by itself (a long part, or a run that came
// to its length) or before a long part: the same pieces followed by others
// close the same units, so the count of the pieces before the last unit is
// where a later count takes up (`from`, `reached`). A piece cut in two is
// taken up from its start.
std::optional<std::size_t> parted(const Encoding& encoding, std::span<const std::string_view> all_pieces,
                                  std::optional<std::size_t> short_budget,
                                  std::span<const std::optional<common::Hash128>> all_known = {},
                                  const PiecesResume* from = nullptr, PiecesResume* reached = nullptr) {
  const bool resumed = from && from->encoding == encoding.serial() && from->pieces <= all_pieces.size();
  const std::size_t start = resumed ? from->pieces : 0;
  const CutPieces cut = cut_pieces(all_pieces.subspan(start),
                                   start < all_known.size() ? all_known.subspan(start)
                                                            : std::span<const std::optional<common::Hash128>>{});
  const std::span<const std::string_view> pieces = cut.pieces;
  std::vector<Unit> units = units_of(encoding, pieces, cut.known, start > 0);
  bool any_kept = false;
  for (const Unit& unit : units) any_kept = any_kept || unit.kept;
  if (any_kept) {
    std::lock_guard lock(kept_lock());
    KeptCounts& kept = kept_counts();
    for (Unit& unit : units)
      if (unit.kept) unit.count = kept.find(unit.key);
  }
  if (short_budget) {
    std::size_t to_encode = 0;
    for (const Unit& unit : units)
      if (!unit.count) to_encode += unit.length;
    if (to_encode > *short_budget) return std::nullopt;
  }
  std::size_t total = resumed ? from->total : 0;
  bool counted_new = false;
  for (Unit& unit : units) {
    if (!unit.count) {
      unit.count = !unit.leading_blank && unit.first == unit.last ? encoding.count(pieces[unit.first])
                                                                  : encoding.count(unit_text(pieces, unit));
      counted_new = counted_new || unit.kept;
    } else {
      unit.kept = false;  // kept already
    }
    total += *unit.count;
  }
  if (counted_new) {
    std::lock_guard lock(kept_lock());
    KeptCounts& kept = kept_counts();
    for (const Unit& unit : units)
      if (unit.kept) kept.keep(unit.key, *unit.count);
  }
  if (reached) {
    if (units.empty()) {
      *reached = PiecesResume{encoding.serial(), start, total};
    } else {
      // The last unit's first piece; where that is the rest of a cut piece,
      // the first piece of a unit before it that begins a piece given.
      std::size_t last = units.size() - 1;
      std::size_t before = total - *units[last].count;
      const auto inside = [&](const Unit& unit) {
        return unit.first > 0 && cut.origin_of(unit.first) == cut.origin_of(unit.first - 1);
      };
      while (last > 0 && inside(units[last])) before -= *units[--last].count;
      *reached = PiecesResume{encoding.serial(), start + cut.origin_of(units[last].first), before};
    }
  }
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
                         std::span<const std::optional<common::Hash128>> known, const PiecesResume* from,
                         PiecesResume* reached) {
  return *parted(encoding, pieces, std::nullopt, known, from, reached);
}

std::optional<std::size_t> count_pieces_if_kept(const Encoding& encoding, const std::vector<std::string_view>& pieces,
                                                std::size_t short_budget,
                                                std::span<const std::optional<common::Hash128>> known,
                                                const PiecesResume* from, PiecesResume* reached) {
  return parted(encoding, pieces, short_budget, known, from, reached);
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
