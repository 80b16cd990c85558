/*
 * Decides how to search for a question's evidence and tests whether a quotation fills a given
 * evidence slot. The question's shape picks a fixed set of limits, and for aggregate and polarity
 * questions also a list of slots built from the question's own words. A retriever then passes
 * those slots back one at a time with each quotation. That test keeps its last quotation per
 * thread, so threads share no mutable state here.
 */
#include "engine/memory/base/query_router/evidence_slots.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/errors.hpp"

namespace engine::memory::query_router {

namespace {

const common::Regex::Options kCaseless{.caseless = true};

// The tail may open with a quantifier, which then applies to PY_SPACE: a tail of "+combined" means
// one or more spaces before the word.
std::string with_space(std::string_view head, std::string_view tail) {
  return std::string(head) + std::string(common::PY_SPACE) + std::string(tail);
}

// (*LF): `.` stops at the line feed alone, whatever PCRE2 was built with.
// White space is written out as PY_SPACE (PCRE2's \s lacks U+001C..U+001F).
struct Patterns {
  // Contractions with the ASCII apostrophe only: a typographic one is no
  // negation.
  common::Regex negation{
      R"((*LF)\b(?:no|not|never|none|neither|without|didn't|doesn't|don't|hasn't|haven't|hadn't|isn't|aren't|wasn't|weren't)\b)",
      kCaseless};
  // Group 1 is lazy and ends at the first " combined", " in total", question mark or end of text.
  // "across north, south and west combined" captures "north, south and west".
  common::Regex component_tail{
      with_space(R"((*LF)\b(?:across|between|for)\b)",
                 "+(.+?)(?:" + with_space("", "+combined|") + with_space("", "+in total|\\?|$)")),
      kCaseless};
  // "and" and "plus" split only with white space on both sides, so "brandy" stays whole; a comma
  // needs none. "north, south and west" gives three pieces.
  common::Regex split_component{
      with_space("(*LF)", "*," + with_space("", "*|") + with_space("", "+(?:and|plus)") +
                              std::string(common::PY_SPACE) + "+"),
      kCaseless};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Built at load so that no request pays for compiling.
[[maybe_unused]] const Patterns& loaded_patterns = patterns();

// With neither terms nor polarity, these slots accept every quotation in evidence_matches_slot;
// the match itself does not look at the source.
std::vector<EvidenceSlot> distinct_source_slots() {
  return {EvidenceSlot{"distinct_source:1", {}, ""}, EvidenceSlot{"distinct_source:2", {}, ""}};
}

}  // namespace

std::vector<EvidenceSlot> _aggregate_slots(std::string_view question) {
  const std::string text = normalize_question(question);
  const auto tail = patterns().component_tail.search(text);
  if (!tail) return distinct_source_slots();
  std::vector<std::vector<std::string>> components;
  for (const auto& piece : patterns().split_component.split(tail->str(1))) {
    const std::string_view stripped = common::strip_chars(piece, " .,:;");
    if (stripped.empty()) continue;
    auto terms = _terms(stripped);
    if (!terms.empty()) components.push_back(std::move(terms));
  }
  // Counted after blank and term-less pieces are dropped. A single component is no comparison, and
  // the cap of six keeps the slot count, which becomes min_chunks, below the policy's max_chunks
  // of 12.
  if (components.size() < 2 || components.size() > 6) return distinct_source_slots();
  std::vector<EvidenceSlot> slots;
  for (std::size_t i = 0; i < components.size(); ++i) {
    slots.push_back(EvidenceSlot{"component:" + std::to_string(i + 1), std::move(components[i]), ""});
  }
  return slots;
}

std::vector<EvidenceSlot> evidence_slots(std::string_view question, QueryShape shape) {
  if (shape == QueryShape::POLARITY) {
    // Both slots carry the same terms and differ only in polarity, so one quotation can fill at
    // most one of them.
    const auto terms = _terms(question);
    return {EvidenceSlot{"polarity:affirming", terms, "affirming"},
            EvidenceSlot{"polarity:negating", terms, "negating"}};
  }
  if (shape == QueryShape::AGGREGATE) return _aggregate_slots(question);
  return {};
}

namespace {

// What a quotation offers any slot: its normal form, whether it negates, and
// the terms it covers (its own and the retriever's matched terms).
struct QuotationTerms {
  std::string text;
  std::vector<std::string> matched;
  std::string normal;
  // Unset until a polarity slot asks, so the negation pattern runs at most once per quotation and
  // not at all for other slots.
  std::optional<bool> negated;
  std::set<std::string, std::less<>> available;
};

// A retriever asks every slot about one quotation in turn; keeping the last
// quotation's terms saves normalising and tokenising it once per slot.
QuotationTerms& quotation_terms(std::string_view text, std::span<const std::string> matched_terms) {
  thread_local QuotationTerms last;
  thread_local bool filled = false;
  if (filled && last.text == text &&
      std::equal(last.matched.begin(), last.matched.end(), matched_terms.begin(), matched_terms.end()))
    return last;
  // Lowered before the fields change: if an allocation throws midway, the half-built entry cannot
  // be taken for a hit later.
  filled = false;
  last.text.assign(text);
  last.matched.assign(matched_terms.begin(), matched_terms.end());
  last.normal = normalize_question(text);
  last.negated.reset();
  last.available.clear();
  for (auto& term : _terms(last.normal)) last.available.insert(std::move(term));
  // Matched terms are normalised whole, not split, so a phrase of several words covers only a slot
  // term equal to the entire phrase.
  for (const auto& term : matched_terms) last.available.insert(normalize_question(term));
  filled = true;
  return last;
}

}  // namespace

bool evidence_matches_slot(const EvidenceSlot& slot, std::string_view text,
                           std::span<const std::string> matched_terms) {
  QuotationTerms& quote = quotation_terms(text, matched_terms);
  if (slot.polarity == "negating" || slot.polarity == "affirming") {
    if (!quote.negated) quote.negated = patterns().negation.contains(quote.normal);
    // Affirming means merely that no negation word occurs. One such word anywhere makes the
    // quotation negating, so "no longer fails" can fill only the negating slot.
    if (*quote.negated != (slot.polarity == "negating")) return false;
  }
  if (slot.terms.empty()) return true;
  const std::set<std::string_view, std::less<>> wanted(slot.terms.begin(), slot.terms.end());
  const std::size_t overlap = static_cast<std::size_t>(
      std::count_if(wanted.begin(), wanted.end(), [&](std::string_view t) { return quote.available.contains(t); }));
  // A slot with several terms needs two of them, however many it has: two hits out of five are
  // enough, one is not.
  const std::size_t required = slot.terms.size() <= 1 ? 1 : 2;
  return overlap >= required;
}

RetrievalPolicy retrieval_policy(std::string_view question) {
  const QueryShape shape = classify_query_shape(question);
  RetrievalPolicy policy;
  policy.query_shape = shape;
  switch (shape) {
    case QueryShape::EXHAUSTIVE:
    case QueryShape::TEMPORAL:
      policy.route = "chronological_coverage";
      policy.chronological = true;
      policy.coverage = true;
      policy.semantic_margin = 0.03;
      policy.min_chunks = 1;
      policy.max_chunks = 64;
      break;
    case QueryShape::AGGREGATE:
    case QueryShape::POLARITY:
      policy.route = "evidence_slot_completion";
      policy.chronological = true;
      policy.coverage = false;
      policy.semantic_margin = 0.04;
      policy.slots = evidence_slots(question, shape);
      // Depends on the slots assigned just above. Two polarity slots give 2, five components give
      // 5, so there is room for at least one chunk per slot.
      policy.min_chunks = std::max(2, static_cast<int>(policy.slots.size()));
      policy.max_chunks = 12;
      break;
    case QueryShape::LATEST_STATE:
    case QueryShape::POINT:
      policy.route = "focused_adaptive";
      policy.chronological = shape == QueryShape::LATEST_STATE;
      policy.coverage = false;
      policy.semantic_margin = 0.02;
      policy.min_chunks = 1;
      policy.max_chunks = 4;
      break;
  }
  return policy;
}

// The hint never alters the policy, which always follows the question; the flag only reports that
// the two disagree. An empty hint counts as "auto", but one of white space alone strips to nothing
// and throws.
std::pair<RetrievalPolicy, bool> resolve_query_type_hint(std::string_view question,
                                                         std::string_view query_type_hint) {
  RetrievalPolicy policy = retrieval_policy(question);
  const std::string hint = common::casefold(common::strip(query_type_hint.empty() ? "auto" : query_type_hint));
  if (hint == "auto") return {std::move(policy), false};
  // These spellings must equal those of query_shape_value, since the comparison below is textual.
  // Their order is also the order shown in the error message.
  static constexpr std::array<std::string_view, 6> kSorted{"aggregate", "exhaustive", "latest_state",
                                                           "point",     "polarity",   "temporal"};
  if (std::find(kSorted.begin(), kSorted.end(), hint) == kSorted.end()) {
    std::string listed = "[";
    for (const auto value : kSorted) {
      if (listed.size() > 1) listed += ", ";
      listed += common::py_repr(value);
    }
    throw ValueError("query_type_hint must be auto or one of " + listed + "]");
  }
  const bool mismatch = hint != query_shape_value(policy.query_shape);
  return {std::move(policy), mismatch};
}

}  // namespace engine::memory::query_router
