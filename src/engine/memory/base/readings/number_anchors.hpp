// Number anchors: every occurrence of a number in user text (a currency
// amount, a percentage, a plain integer or decimal, or an English number
// phrase), found sentence by sentence with stable code-point offsets. Every
// anchor consumer (the density gate, the micro extractor, the census, the
// read-side anchor index, the surgical replacement) enumerates anchors here,
// so that all of them see the same anchors, values, surfaces and offsets.
//
// Pure: patterns are built when the program loads; any thread.
//
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::readings {

/// One number anchor of an enumerated text. Offsets count code points of
/// that text; `raw` is exactly its characters from anchor_start to
/// anchor_end, and `sentence` from local_start() to local_end().
struct AnchorMention {
  double value = 0.0;  // rounded to two decimals, ties to even on the exact double
  std::string raw;
  std::string sentence;  // trimmed
  std::int64_t sentence_start = 0;
  std::int64_t anchor_start = 0;
  std::int64_t anchor_end = 0;

  std::int64_t local_start() const { return anchor_start - sentence_start; }
  std::int64_t local_end() const { return anchor_end - sentence_start; }
  /// The sentence with "<<TARGET>>" before and "<</TARGET>>" after the anchor.
  std::string highlighted_sentence() const;
  bool operator==(const AnchorMention&) const = default;
};

/// (value, raw, sentence) of one anchor.
struct AnchorTriple {
  double value = 0.0;
  std::string raw;
  std::string sentence;
  bool operator==(const AnchorTriple&) const = default;
};

/// The sentence pattern (multi-line): the shortest run of characters other
/// than a line feed ending in "!"/"?" runs, a full stop before white space
/// or a line end, or the line end.
const std::string& _SENTENCE();
/// The numeral pattern: a currency sign and a number; a number and "%"; a
/// number glued to no word character or hyphen.
const std::string& _NUM_ANCHOR();

/// Enumerate anchors with stable source offsets and occurrence identity.
/// Sentences in text order, anchors by start offset within each; numerals
/// first, then number phrases that overlap no numeral. No value counts as
/// the empty text.
std::vector<AnchorMention> enumerate_anchor_mentions(std::optional<std::string_view> user_text);

/// Compatibility projection of enumerate_anchor_mentions.
std::vector<AnchorTriple> enumerate_anchors(std::optional<std::string_view> user_text);

/// The numeric value of a short text: its first digit numeral with commas
/// removed (digits of any script read as their ASCII twins), else the text
/// read as a number phrase, else no value.
std::optional<double> _num(std::optional<std::string_view> s);

}  // namespace engine::memory::readings
