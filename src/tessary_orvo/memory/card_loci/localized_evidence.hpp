// One ranked, non-authoritative source quotation found by card-and-loci
// retrieval. Treated as a value: a changed record is a copy with fields
// replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessary_orvo::memory::card_loci {

struct LocalizedEvidence {
  std::string source_quote;
  std::string observed_at;
  std::string source_ref;
  std::string valid_from;
  std::string conversation_id;
  std::string session_id;
  std::string namespace_;
  double lexical_score = 0.0;
  std::optional<double> semantic_score;
  std::vector<std::string> matched_terms;
  double combined_score = 0.0;
  std::int64_t location_rank = 0;
  std::int64_t within_location_rank = 0;
  std::int64_t base_rank = 0;
  std::int64_t rerank_rank = 0;
  std::optional<double> fused_score;
  std::optional<double> rerank_score;
  bool operator==(const LocalizedEvidence&) const = default;
};

}  // namespace tessary_orvo::memory::card_loci
