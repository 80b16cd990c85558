#include "engine/memory/base/ledger/text.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/hashing.hpp"
#include "common/pytext.hpp"

namespace engine::memory::ledger {

namespace {
enum : unsigned char { kDrop, kWord, kSpace };

// The ASCII classes of \w and of whitespace (HT..CR, FS..US, blank).
constexpr std::array<unsigned char, 128> kAsciiClass = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    const bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    t[static_cast<std::size_t>(c)] = word ? kWord : space ? kSpace : kDrop;
  }
  return t;
}();

// Classes of the whole basic plane, computed once from the shared Unicode
// helpers: the per-character property lookups dominate the cost of
// non-Latin text otherwise.
unsigned char class_of(char32_t cp) {
  static const std::vector<unsigned char> bmp = [] {
    std::vector<unsigned char> t(0x10000);
    for (char32_t c = 0; c < 0x10000; ++c) {
      t[c] = common::is_space_cp(c) ? kSpace : common::is_word_cp(c) ? kWord : kDrop;
    }
    return t;
  }();
  if (cp < 0x10000) return bmp[cp];
  return common::is_space_cp(cp) ? kSpace : common::is_word_cp(cp) ? kWord : kDrop;
}
}  // namespace

std::string normalize_text(std::string_view text) {
  // Most memory text is ASCII and is lowered here on the way; any other text
  // takes the full Unicode lowering first.
  std::string lowered;
  std::string_view src = text;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    lowered = common::lower(text);
    src = lowered;
  }
  // The result is never longer than the source: each blank written stands
  // for at least one whitespace character read.
  std::string out(src.size(), '\0');
  char* const begin = out.data();
  char* w = begin;
  bool blank_pending = false;
  auto start_word = [&] {
    // Runs of whitespace become one blank, and none is kept at either end.
    if (blank_pending && w != begin) *w++ = ' ';
    blank_pending = false;
  };
  for (std::size_t i = 0, len = 0; i < src.size(); i += len) {
    const auto byte = static_cast<unsigned char>(src[i]);
    if (byte < 0x80) {
      len = 1;
      switch (kAsciiClass[byte]) {
        case kWord:
          start_word();
          *w++ = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
          break;
        case kSpace:
          blank_pending = true;
          break;
        default:
          break;  // punctuation and symbols vanish without a trace
      }
      continue;
    }
    const unsigned char cls = class_of(common::decode_at(src, i, len));
    if (cls == kSpace) {
      blank_pending = true;
    } else if (cls == kWord) {
      start_word();
      w = std::copy_n(src.data() + i, len, w);
    }
  }
  out.resize(static_cast<std::size_t>(w - begin));
  return out;
}

std::string text_hash(std::string_view text) { return common::sha256_hex(normalize_text(text)); }

std::string normalize_entity(std::string_view text) {
  std::string normal = normalize_text(text);
  std::string kept;
  std::size_t pos = 0;
  while (pos < normal.size()) {
    std::size_t end = normal.find(' ', pos);
    if (end == std::string::npos) end = normal.size();
    const std::string_view word(normal.data() + pos, end - pos);
    if (std::find(ARTICLES.begin(), ARTICLES.end(), word) == ARTICLES.end()) {
      if (!kept.empty()) kept += ' ';
      kept += word;
    }
    pos = end + 1;
  }
  return kept.empty() ? normal : kept;
}

std::string assertion_text(std::string_view subject, std::string_view relation,
                           std::optional<std::string_view> object) {
  std::string out(common::strip(subject));
  out += ' ';
  out += common::strip(relation);
  if (object && !object->empty()) {
    out += ' ';
    out += common::rstrip(*object);
  }
  return std::string(common::strip(out));
}

}  // namespace engine::memory::ledger
