// A short block in front of recalled conversation text when that text both
// denies and asserts the same thing. Claims are cut out of the recalled
// chunks locally; the service receives only positional ids ("claim_" and
// "pair_" with eight-digit ranks), polarity and update flags, term counts
// and overlap ratios, and one signed "contradiction.select.v1" decision
// chooses which conflicts are surfaced. Without a decision the recalled text
// comes back unchanged.
//
// Matching: the patterns run through PCRE2 with Unicode properties, so `\b`,
// `\s` and case-insensitive matching treat letters and white space beyond
// ASCII as Unicode does (as the scripting world's patterns do). Topic terms
// are runs of ASCII letters and digits only.
//
// Runs on the caller's thread and blocks for the one request; keeps nothing
// between calls. The patterns are shared immutable constants.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/base/store/session_chunk.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view CONTRADICTION_OPERATION = "contradiction.select.v1";
inline constexpr std::size_t CONTRADICTION_MAX_CLAIMS = 128;
inline constexpr std::size_t CONTRADICTION_MAX_PAIRS = 4096;

struct Claim {
  std::string identifier;
  std::string text;
  bool negated = false;
  std::int64_t rank = 0;
  bool update_language = false;
  std::set<std::string> terms;
  std::string session;
};

struct Conflict {
  Claim denial;
  Claim affirmation;
  /// The pair's topic overlap, unclamped, rounded to 3 places.
  double overlap = 0.0;
  /// "  • denied: «…»" and "    asserted: «…»", texts trimmed to 160.
  std::string render() const;
};

struct ConflictReport {
  std::vector<Conflict> conflicts;
  std::string reason;
  std::string policy_version;
  std::string watermark;
  std::int64_t detected_count = 0;

  bool empty() const { return conflicts.empty(); }
  /// The heading and the first `max_items` conflicts, joined by line feeds;
  /// empty text when there is no conflict.
  std::string render(std::size_t max_items = 4) const;
};

struct AugmentOptions {
  bool question_ranked = false;
  /// Passed to the service; no local effect.
  bool enabled = true;
  DecisionArgs decision;
};

/// (text, report): `pack_text` itself when no conflict was selected, else the
/// rendered report, a blank line and `pack_text`. Asks once whatever the
/// claims, even with none. Product rule B, four kinds guarded; a failed
/// decision gives the report with reason "private contradiction policy
/// unavailable". A chunk text that is not valid UTF-8 raises RegexError.
std::pair<std::string, ConflictReport> augment_pack(std::string_view question,
                                                    std::span<const store::SessionChunk> chunks,
                                                    std::string_view pack_text, const AugmentOptions& options = {});

/// The claims of the chunks, at most 128.
std::vector<Claim> _split_claims(std::span<const store::SessionChunk> chunks);

/// A pair of one denial and one affirmation, by position in the claim list.
struct PairRef {
  std::size_t denial = 0;
  std::size_t affirmation = 0;
  double overlap = 0.0;
};
/// The pair objects (denial-major, at most 4096) and, by pair id, the pair.
std::pair<Json, std::unordered_map<std::string, PairRef>> _pair_features(const std::vector<Claim>& claims,
                                                                         std::string_view question);

/// Runs of ASCII letters and digits longer than 3, lower-cased, stopwords out.
std::set<std::string> _topic_terms(std::string_view value);

/// White space runs as one blank, stripped, cut to `width` code points.
std::string _trim(std::string_view value, std::size_t width = 160);

}  // namespace engine::memory::bridges
