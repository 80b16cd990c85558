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
struct PartKey {
  std::uint64_t encoding;
  std::size_t length;
  common::Hash128 hash;
  bool operator==(const PartKey&) const = default;
};
struct PartKeyHash {
  std::size_t operator()(const PartKey& k) const { return static_cast<std::size_t>(k.hash.low); }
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

PartKey key_of(const Encoding& encoding, std::string_view part) {
  return PartKey{encoding.serial(), part.size(), common::fast_hash128(part)};
}

std::optional<std::size_t> kept_count(const PartKey& key) {
  std::lock_guard lock(kept_lock());
  auto it = kept_counts().find(key);
  if (it != kept_counts().end()) return it->second;
  return std::nullopt;
}

std::size_t kept_or_counted(const Encoding& encoding, std::string_view part) {
  const PartKey key = key_of(encoding, part);
  if (const auto kept = kept_count(key)) return *kept;
  const std::size_t n = encoding.count(part);
  std::lock_guard lock(kept_lock());
  auto& kept = kept_counts();
  if (kept.size() >= kKeptParts) kept.clear();
  kept.emplace(key, n);
  return n;
}

// count_parted, or with `short_budget` set only from the kept counts: then
// nullopt as soon as a long part is not kept or the short parts come to more
// than the budget's bytes.
std::optional<std::size_t> parted(const Encoding& encoding, std::string_view text, const std::vector<std::size_t>& blanks,
                                  std::optional<std::size_t> short_budget) {
  std::size_t total = 0;
  std::size_t part_start = 0;  // of the part being gathered
  std::size_t short_start = 0;  // of the short parts not yet counted
  std::size_t short_bytes = 0;
  bool missed = false;
  const auto count_short = [&](std::string_view stretch) {
    short_bytes += stretch.size();
    if (short_budget && short_bytes > *short_budget) missed = true;
    if (!missed) total += encoding.count(stretch);
  };
  const auto close_part = [&](std::size_t end) {
    const std::string_view part = text.substr(part_start, end - part_start);
    if (part.size() >= kKeptPartBytes) {
      if (short_start < part_start) count_short(text.substr(short_start, part_start - short_start));
      if (!short_budget) {
        total += kept_or_counted(encoding, part);
      } else if (const auto kept = missed ? std::nullopt : kept_count(key_of(encoding, part))) {
        total += *kept;
      } else {
        missed = true;
      }
      short_start = end;
    }
    part_start = end;
  };
  for (const std::size_t at : blanks) {
    if (missed) return std::nullopt;
    if (at <= part_start || at >= text.size() || text[at] != ' ' || !ends_clear(text, at)) continue;
    close_part(at);
  }
  close_part(text.size());
  if (short_start < text.size()) count_short(text.substr(short_start));
  if (missed) return std::nullopt;
  return total;
}

}  // namespace

std::size_t count_parted(const Encoding& encoding, std::string_view text, const std::vector<std::size_t>& blanks) {
  return *parted(encoding, text, blanks, std::nullopt);
}

std::optional<std::size_t> count_parted_if_kept(const Encoding& encoding, std::string_view text,
                                                const std::vector<std::size_t>& blanks, std::size_t short_budget) {
  return parted(encoding, text, blanks, short_budget);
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
