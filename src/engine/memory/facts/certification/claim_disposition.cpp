/*
 * Sorts a text into one class by the cue words it holds, and cuts a sentence down to the clause
 * around an offset. The two functions don't call each other; they share one set of patterns, built
 * on first use. To class a single clause, a caller runs anchor_clause first and passes its result
 * to claim_disposition.
 */
#include "engine/memory/facts/certification/claim_disposition.hpp"

#include "common/pytext.hpp"
#include "common/regex.hpp"

namespace engine::memory::certification {

namespace {

constexpr common::Regex::Options kCaseless{.caseless = true};
const std::string kS(common::PY_SPACE);

struct DispositionPatterns {
  common::Regex hypothetical{R"(\b(?:if|would|could|might|hypothetically|suppose|imagine)\b)", kCaseless};
  common::Regex negated{R"(\b(?:never|not|didn't|did)" + kS + R"(+not|don't|do)" + kS +
                            R"(+not|wasn't|isn't|cannot|can't)\b)",
                        kCaseless};
  common::Regex planned{R"(\b(?:plan(?:ned)?)" + kS + R"(+to|intend(?:ed)?)" + kS + R"(+to|going)" + kS +
                            R"(+to|will|scheduled)" + kS + R"(+to)\b)",
                        kCaseless};
  common::Regex clause_break{kS + "*;" + kS + "*|" + kS + R"(+\bbut\b)" + kS + "+", kCaseless};
};

const DispositionPatterns& patterns() {
  static const DispositionPatterns p;
  return p;
}

}  // namespace

std::string claim_disposition(std::optional<std::string_view> text) {
  const std::string t = common::drop_invalid_utf8(common::strip(text.value_or(std::string_view{})));
  if (t.empty()) return "nonfactual";
  if (t.back() == '?') return "question";
  const auto& p = patterns();
  if (p.hypothetical.contains(t)) return "hypothetical";
  if (p.negated.contains(t)) return "negated";
  if (p.planned.contains(t)) return "planned";
  return "realized";
}

std::string anchor_clause(std::optional<std::string_view> sentence, std::int64_t anchor_start, std::int64_t) {
  const std::string s = common::drop_invalid_utf8(sentence.value_or(std::string_view{}));
  std::size_t clause_byte = 0;
  std::int64_t clause_cp = 0;
  std::size_t counted_byte = 0;
  std::int64_t counted_cp = 0;
  // The count only moves forward, so calls must come with byte offsets that never decrease, as the
  // matches below give them. Continuation bytes are skipped: "€5" is four bytes and counts as two.
  auto cp_at = [&](std::size_t byte) {
    for (; counted_byte < byte; ++counted_byte)
      if ((static_cast<unsigned char>(s[counted_byte]) & 0xC0) != 0x80) ++counted_cp;
    return counted_cp;
  };
  for (const auto& m : patterns().clause_break.find_all(s)) {
    const std::int64_t sep_start = cp_at(m.start());
    if (clause_cp <= anchor_start && anchor_start < sep_start)
      return std::string(common::strip(std::string_view(s).substr(clause_byte, m.start() - clause_byte)));
    clause_byte = m.end();
    clause_cp = cp_at(m.end());
  }
  return std::string(common::strip(std::string_view(s).substr(clause_byte)));
}

}  // namespace engine::memory::certification
