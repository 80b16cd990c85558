// One local entity candidate for a question's slot, as the read path builds
// it through the candidate features: the candidate's value (which stays on
// the machine) and the content-free observations that describe its match.
#pragma once

#include <string>

namespace tessary_orvo::memory::answer_evidence {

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
};

}  // namespace tessary_orvo::memory::answer_evidence
