// One local entity candidate for a question's slot, as the read path builds
// it through the candidate features: the candidate's value (which stays on
// the machine) and the content-free observations that describe its match.
//
// `candidate_features` is pure (no database, model or service); it calls
// the embedding and cosine functions only when both are handed in and no
// similarity is. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::answer_evidence {

struct LocalEntityCandidate {
  std::string value;
  bool exact = false;
  bool containment = false;
  double token_overlap = 0.0;
  double stem_overlap = 0.0;
  /// -1.0: not measured.
  double semantic_similarity = -1.0;
  bool attribute_match = false;
  bool external_member = false;
  bool entity_qualifier_match = false;
  bool quote_qualifier_match = false;
  bool pronoun = false;
  bool operator==(const LocalEntityCandidate&) const = default;
};

using CandidateEmbedFn = std::function<std::vector<double>(const std::string&)>;
using CandidateCosineFn = std::function<double(const std::vector<double>&, const std::vector<double>&)>;

/// The named arguments of `candidate_features`; the flags are copied as given.
struct CandidateQuery {
  std::string query;
  std::optional<std::string> semantic_query;
  CandidateEmbedFn embed_fn;
  CandidateCosineFn cosine_fn;
  bool attribute_match = false;
  bool external_member = false;
  bool entity_qualifier_match = false;
  bool quote_qualifier_match = false;
  bool pronoun = false;
  std::optional<double> semantic_similarity;
};

/// The features of one stored entity string against the question's entity.
/// Both are trimmed and fully lower-cased (nothing else): `exact` when the
/// query is non-empty and equal; `containment` when either text of at least
/// 3 code points lies inside the other; the overlaps are the shares of the
/// query's blank-separated tokens (and of its stems: tokens of 3 or more
/// code points without trailing "s") that the value also has. A given
/// similarity is kept unclamped; else, with both functions, the cosine of
/// the two embeddings (the semantic query's when given) clamped to
/// [-1, 1], -1.0 when either call fails; else -1.0. `value` is kept as given.
LocalEntityCandidate candidate_features(std::string_view value, const CandidateQuery& q = {});

/// |left & right| / |left|; 0.0 for an empty left.
double _ratio(const std::set<std::string>& left, const std::set<std::string>& right);

}  // namespace engine::memory::answer_evidence
