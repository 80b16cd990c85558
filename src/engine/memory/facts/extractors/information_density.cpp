/*
 * Scores one sentence by adding points from independent tests, each of which also leaves its name
 * in the verdict's reasons. Number anchors are counted first, since their count both earns points
 * and decides whether possessive words count. The patterns are built once on first use and shared
 * read-only. should_run_micro runs the same scoring and compares just the total with a threshold.
 */
#include "engine/memory/facts/extractors/information_density.hpp"

#include <algorithm>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/readings/number_anchors.hpp"

namespace engine::memory::extractors {

namespace {

constexpr common::Regex::Options kCaseless{.caseless = true};

struct CuePatterns {
  common::Regex conjunction{R"(\b(?:and|plus|as well as|while|but)\b|,)", kCaseless};
  common::Regex ownership{R"(\b(?:my|our|their|his|her|its)\b)", kCaseless};
  common::Regex approx{R"(\b(?:about|around|approximately|roughly|nearly|almost|over|under|at least|up to)\b)", kCaseless};
  common::Regex temporal{
      R"(\b(?:ago|before|after|since|until|last|next|yesterday|today|tomorrow|monday|tuesday|wednesday|thursday|friday|saturday|sunday)\b)",
      kCaseless};
  common::Regex comparative{R"(\b(?:more|less|than|versus|vs|difference|increased|decreased)\b)", kCaseless};
};

const CuePatterns& cues() {
  static const CuePatterns p;
  return p;
}

bool has_typed_symbol(std::string_view s) {
  if (s.find_first_of("$%") != std::string_view::npos) return true;
  // These signs take several bytes in UTF-8, so each is searched as a string; a byte set would
  // match parts of other characters.
  for (const char* sign : {"\u20ac", "\u00a3", "\u00a5"})
    if (s.find(sign) != std::string_view::npos) return true;
  return false;
}

}  // namespace

DensityVerdict information_density(std::string_view sentence) {
  std::string owned;
  // Broken bytes are dropped before the patterns run. The cleaned copy lives in `owned`, which
  // must outlast every later use of the view.
  if (!common::valid_utf8(sentence)) {
    owned = common::drop_invalid_utf8(sentence);
    sentence = owned;
  }
  const auto& p = cues();
  const auto n = static_cast<int>(readings::enumerate_anchors(sentence).size());
  DensityVerdict v;
  auto fire = [&](int points, std::string reason) {
    v.score += points;
    v.reasons.push_back(std::move(reason));
  };
  // Two anchors give 1 point, three give 2, four or more give 3.
  if (n >= 2) fire(std::min(3, n - 1), "multiple-anchors:" + std::to_string(n));
  if (p.conjunction.contains(sentence)) fire(1, "conjunction");
  if (n >= 2 && p.ownership.find_all(sentence).size() >= 2) fire(1, "multiple-binding-cues");
  if (p.approx.contains(sentence)) fire(1, "precision-modifier");
  if (p.temporal.contains(sentence)) fire(1, "temporal");
  if (p.comparative.contains(sentence)) fire(1, "comparison");
  if (has_typed_symbol(sentence)) fire(1, "typed-anchor");
  v.band = v.score >= 3 ? "high" : v.score >= 1 ? "medium" : "easy";
  return v;
}

bool should_run_micro(std::string_view sentence, int threshold) { return information_density(sentence).score >= threshold; }

}  // namespace engine::memory::extractors
