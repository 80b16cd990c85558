#include "engine/memory/facts/certification/precision_modifiers.hpp"

#include <string>

namespace engine::memory::certification {

namespace {

using common::Regex;

constexpr Regex::Options kCaseless{.caseless = true};
// Every \s is the scripting world's white space (PCRE2's \s lacks
// U+001C..U+001F).
const std::string kS(common::PY_SPACE);
const std::string kNum = R"(\d+(?:\.\d+)?)";

struct Modifiers {
  // The dash form never reads inside an ISO date ("2024-01-15" is no range
  // from 2024 to 01).
  Regex range{R"(\bbetween)" + kS + "+" + kNum + kS + "+and" + kS + "+" + kNum + R"(\b|\bfrom)" + kS + "+" + kNum +
                  kS + "+to" + kS + "+" + kNum + R"(\b|\b(?<!\d-))" + kNum + kS + "*[\u2013\u2014-]" + kS + "*" +
                  kNum + R"(\b(?!-\d))",
              kCaseless};
  Regex approx{R"(\b(about|around|approximately|roughly|nearly|almost|give or take)\b)", kCaseless};
  Regex lower{R"(\b(at least|over|more than|north of|upwards? of)\b)", kCaseless};
  Regex upper{R"(\b(at most|under|less than|up to|no more than)\b)", kCaseless};
};

const Modifiers& modifiers() {
  static const Modifiers m;
  return m;
}

}  // namespace

const common::Regex& _RANGE_RE() { return modifiers().range; }
const common::Regex& _APPROX_RE() { return modifiers().approx; }
const common::Regex& _LOWER_RE() { return modifiers().lower; }
const common::Regex& _UPPER_RE() { return modifiers().upper; }

}  // namespace engine::memory::certification
