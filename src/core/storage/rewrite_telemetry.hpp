// The table `rewrite_telemetry`: one quality record per chat rewrite, kept
// as first written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/sqlite_compat.hpp"

namespace core::storage {

struct RewriteRecord {
  std::string rewrite_id;
  std::optional<std::string> chat_session_id;
  std::optional<std::string> external_session_id;
  std::string provider_id;
  std::int64_t draft_prompt_chars = 0;
  std::int64_t retrieved_turn_count = 0;
  std::optional<double> retrieved_turn_avg_similarity;
  /// JSON array text, or nullopt.
  std::optional<std::string> retrieved_turn_age_dist_hours;
  bool user_confirmed = false;
  std::string delimiter_format = "xml_tags";
  std::optional<std::int64_t> token_budget_used;
  std::optional<std::int64_t> token_budget_total;
  bool degraded = false;
  std::optional<std::string> degraded_reason;
};

/// Stores `record` unless its rewrite id is stored already (then nothing
/// changes), and commits. Database errors propagate.
void insert_rewrite_record(Connection& conn, const RewriteRecord& record);

}  // namespace core::storage
