// One ranked, non-authoritative source quotation found by card-and-loci
// retrieval. Treated as a value: a changed record is a copy with fields
// replaced. Fields stay in this order: the packet hash covers every one of
// them by name, and copies made along the way must keep them all.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine::memory::card_loci {

struct LocalizedEvidence {
  std::string evidence_id;
  std::string evidence_hash;
  std::string source_ref;
  std::string source_hash;  ///< SHA-256 of the whole trimmed source text
  std::string source_quote;
  std::string extractor_version;
  std::string observed_at;  ///< canonical UTC transaction time of the row
  std::string valid_from;
  std::string conversation_id;
  std::string session_id;
  std::string turn_id;
  std::string namespace_;
  std::string entity;
  std::string predicate;
  bool promoted = false;
  std::string authority = "non_authoritative";
  double lexical_score = 0.0;
  std::optional<double> semantic_score;
  double combined_score = 0.0;
  std::vector<std::string> matched_terms;
  std::int64_t location_rank = 0;
  std::int64_t within_location_rank = 0;
  std::int64_t base_rank = 0;
  std::optional<double> rerank_score;
  std::int64_t rerank_rank = 0;
  std::optional<double> fused_score;

  /// The 26 fields by name ("namespace" for `namespace_`), in field order;
  /// absent scores are null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const LocalizedEvidence&) const = default;
};

}  // namespace engine::memory::card_loci
