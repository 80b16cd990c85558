/*
 * Reduces a question to normalised text, then either splits it into content terms or tests it
 * against cue patterns to pick one shape. Both paths start from the same normal form, so case and
 * white-space differences affect neither. The patterns and stop words sit in one shared constant
 * table, and the order of the tests decides between shapes when a question carries several cues.
 */
#include "engine/memory/base/query_router/query_shape.hpp"

#include <algorithm>
#include <set>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/query_router/query_class.hpp"

namespace engine::memory::query_router {

namespace {

const common::Regex::Options kCaseless{.caseless = true};

// (*LF): `.` stops at the line feed alone, whatever PCRE2 was built with.
struct Patterns {
  // [^\W_]: letters and numbers without the underscore; only the ASCII
  // apostrophe and hyphen join runs.
  common::Regex token{R"((*LF)[^\W_]+(?:['-][^\W_]+)*)"};
  // At most 24 characters may stand between the auxiliary verb and "ever", which keeps the two
  // cues in one phrase.
  common::Regex polarity{
      R"((*LF)\b(?:have|has|had|did|does|do|is|are|was|were)\b.{0,24}\bever\b|\b(?:contradict|conflict|inconsistent)\w*\b)",
      kCaseless};
  common::Regex aggregate{R"((*LF)\b(?:total|altogether|combined|sum|average|how many|how much)\b)", kCaseless};
  common::Regex temporal{
      R"((*LF)\b(?:when|before|after|earlier|later|from .{1,80} to |over time|change[sd]?|progress(?:ed|ion)?|timeline)\b)",
      kCaseless};
  common::Regex latest{R"((*LF)\b(?:latest|most recent|current|currently|now|last confirmed)\b)", kCaseless};
  // The transparent comparator lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> stopwords{
      "a",    "an",   "and",  "are",  "as",   "at",   "be",    "been",  "by",   "combined", "did",
      "do",   "does", "ever", "for",  "from", "had",  "has",   "have",  "how",  "i",        "in",
      "is",   "it",   "me",   "my",   "of",   "on",   "or",    "our",   "the",  "their",    "them",
      "to",   "total", "was", "were", "what", "which", "with", "you",   "your"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Built at load so that no request pays for compiling.
[[maybe_unused]] const Patterns& loaded_patterns = patterns();

}  // namespace

std::string_view query_shape_value(QueryShape shape) {
  switch (shape) {
    case QueryShape::POINT: return "point";
    case QueryShape::LATEST_STATE: return "latest_state";
    case QueryShape::TEMPORAL: return "temporal";
    case QueryShape::EXHAUSTIVE: return "exhaustive";
    case QueryShape::AGGREGATE: return "aggregate";
    case QueryShape::POLARITY: return "polarity";
  }
  return "point";
}

std::string normalize_question(std::string_view question) { return _normalise(question); }

std::vector<std::string> _terms(std::string_view text) {
  const std::string normal = normalize_question(text);
  const Patterns& p = patterns();
  std::vector<std::string> terms;
  for (const auto& m : p.token.find_all(normal)) {
    const std::string_view token = m.str();
    if (common::cp_len(token) < 2 || p.stopwords.contains(token)) continue;
    // A linear search rather than a set keeps first-occurrence order: "What did Anna tell Anna's
    // boss?" gives anna, tell, anna's, boss.
    if (std::find(terms.begin(), terms.end(), token) != terms.end()) continue;
    terms.emplace_back(token);
  }
  return terms;
}

QueryShape classify_query_shape(std::string_view question) {
  const std::string text = normalize_question(question);
  if (is_whole_history(text)) return QueryShape::EXHAUSTIVE;
  const Patterns& p = patterns();
  if (p.polarity.contains(text)) return QueryShape::POLARITY;
  if (p.aggregate.contains(text)) return QueryShape::AGGREGATE;
  if (p.temporal.contains(text)) return QueryShape::TEMPORAL;
  if (p.latest.contains(text)) return QueryShape::LATEST_STATE;
  return QueryShape::POINT;
}

}  // namespace engine::memory::query_router
