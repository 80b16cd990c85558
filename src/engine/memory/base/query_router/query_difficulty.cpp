#include "engine/memory/base/query_router/query_difficulty.hpp"

#include <string>

#include "common/pytext.hpp"
#include "common/regex.hpp"

namespace engine::memory::query_router {

namespace {

const common::Regex::Options kCaseless{.caseless = true};

// (*LF): `.` stops at the line feed alone, whatever PCRE2 was built with.
struct Patterns {
  common::Regex multihop{
      R"((*LF)\b(both|either|each of|all of|between .+ and |compared? (?:to|with)|versus|vs\.?|difference|same|differ|change[ds]?|before .+ after|after .+ before)\b)",
      kCaseless};
  common::Regex aggregation{
      R"((*LF)\b(how many|how much|how often|total|sum|count|number of|average|most|least|first|last|earliest|latest|list (?:all|every))\b)",
      kCaseless};
  common::Regex temporal{
      R"((*LF)\b(when|what date|which (?:day|week|month|year)|how long|since|until|during|yesterday|today|tomorrow|last (?:week|month|year|night)|next (?:week|month|year)|ago|recently|earlier|later|then|now)\b)",
      kCaseless};
  common::Regex enumeration{
      std::string(R"((*LF)\b(?:what (?:kinds?|types?|sorts?) of|which ones|name (?:all|the)|(?:which|what))") +
          std::string(common::PY_SPACE) + R"(+(?!is\b|was\b|does\b|has\b|his\b|hers\b|its\b)\w{4,}s\b))",
      kCaseless};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Built at load so that no request pays for compiling.
[[maybe_unused]] const Patterns& loaded_patterns = patterns();

}  // namespace

DifficultyFeatures difficulty_features(std::string_view question) {
  // Text from outside may carry ill-formed UTF-8, which the matcher refuses;
  // dropping the bad bytes keeps every cue word intact.
  std::string repaired;
  if (!common::valid_utf8(question)) {
    repaired = common::drop_invalid_utf8(question);
    question = repaired;
  }
  const Patterns& p = patterns();
  return DifficultyFeatures{.multihop = p.multihop.contains(question),
                            .aggregation = p.aggregation.contains(question),
                            .temporal = p.temporal.contains(question),
                            .enumeration = p.enumeration.contains(question)};
}

}  // namespace engine::memory::query_router
