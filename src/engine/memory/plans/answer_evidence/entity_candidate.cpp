/*
 * Measures how closely a stored entity string matches the question's entity. Both texts are
 * trimmed and lower-cased once, and the exact, containment and overlap features all work on those
 * forms. A similarity supplied by the caller wins over calling the embedding functions, and the
 * remaining flags pass straight through.
 */
#include "engine/memory/plans/answer_evidence/entity_candidate.hpp"

#include <algorithm>
#include <exception>

#include "common/pytext.hpp"

namespace engine::memory::answer_evidence {

namespace {

std::set<std::string> token_set(const std::string& text) {
  const auto pieces = common::split_whitespace(text);
  return {pieces.begin(), pieces.end()};
}

// The length test runs before the stripping, so "gas" stays as "ga" while "is" is dropped. Plural
// and singular meet this way: "cars" and "car" both give "car".
std::set<std::string> stem_set(const std::set<std::string>& tokens) {
  std::set<std::string> out;
  for (std::string token : tokens) {
    if (common::cp_len(token) < 3) continue;
    while (!token.empty() && token.back() == 's') token.pop_back();
    out.insert(std::move(token));
  }
  return out;
}

// `inner` (at least 3 code points) occurs inside `outer`.
bool contains_long(const std::string& outer, const std::string& inner) {
  return common::cp_len(inner) >= 3 && outer.find(inner) != std::string::npos;
}

// A throwing callback costs only this one feature: -1.0 is also the "not measured" default, and
// the other features are still filled in.
double computed_similarity(const std::string& query, const std::string& candidate, const CandidateQuery& q) {
  try {
    const auto qv = q.embed_fn(q.semantic_query ? *q.semantic_query : query);
    const auto cv = q.embed_fn(candidate);
    return std::clamp(q.cosine_fn(qv, cv), -1.0, 1.0);
  } catch (const std::exception&) {
    return -1.0;
  }
}

}  // namespace

// Dividing by the left size makes the measure one-sided. For the query "red cars" against "big red
// car", one of two tokens is shared (0.5), while the stems {red, car} give 1.0.
double _ratio(const std::set<std::string>& left, const std::set<std::string>& right) {
  if (left.empty()) return 0.0;
  const auto shared = std::count_if(left.begin(), left.end(), [&](const std::string& t) { return right.contains(t); });
  return static_cast<double>(shared) / static_cast<double>(left.size());
}

LocalEntityCandidate candidate_features(std::string_view value, const CandidateQuery& q) {
  const std::string query = common::lower(common::strip(q.query));
  const std::string candidate = common::lower(common::strip(value));
  const std::set<std::string> query_tokens = token_set(query), candidate_tokens = token_set(candidate);
  LocalEntityCandidate out;
  out.value = std::string(value);
  if (q.semantic_similarity)
    out.semantic_similarity = *q.semantic_similarity;
  else if (q.embed_fn && q.cosine_fn)
    out.semantic_similarity = computed_similarity(query, candidate, q);
  // Without the emptiness test, a blank query and a blank value would count as an exact match.
  out.exact = !query.empty() && query == candidate;
  out.containment = !query.empty() && !candidate.empty() &&
                    (contains_long(candidate, query) || contains_long(query, candidate));
  out.token_overlap = _ratio(query_tokens, candidate_tokens);
  out.stem_overlap = _ratio(stem_set(query_tokens), stem_set(candidate_tokens));
  out.attribute_match = q.attribute_match;
  out.external_member = q.external_member;
  out.entity_qualifier_match = q.entity_qualifier_match;
  out.quote_qualifier_match = q.quote_qualifier_match;
  out.pronoun = q.pronoun;
  return out;
}

}  // namespace engine::memory::answer_evidence
