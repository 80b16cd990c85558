// The ledger read path's result for one routed question. The answer surface
// reads it through `answer_result_of`; the read path fills in what its route
// produced and the stamping adds the labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::memory::ledger_read {

struct RouteResult {
  std::optional<std::string> answer;
  /// "ledger", "abstain" or "fallback".
  std::optional<std::string> route;
  /// "A", "B", "C" or none; any other zone a certificate answered is kept.
  std::optional<std::string> zone;
  /// None before tier stamping; "CERTIFIED", "CORROBORATED" or "ABSTAIN" after.
  std::optional<std::string> tier;
  std::optional<std::string> surface;
  std::optional<std::vector<std::string>> certificate_reasons;
  /// Ledger row ids.
  std::optional<std::vector<std::int64_t>> support_ids;
  std::optional<std::string> reason;
  std::optional<bool> recovered;
  /// The executor's support score.
  double support_score = 0.0;
  /// Set on every stamped abstention: a refusal-code value ("coverage") and
  /// its remedy class ("connector").
  std::optional<std::string> refusal_code;
  std::optional<std::string> remedy_class;
  /// Never set by the read path; a caller attaches confidence after a
  /// separate signed decision.
  std::optional<double> confidence_score;
  std::optional<std::string> confidence_formula_id;
  std::optional<std::vector<std::string>> confidence_reasons;
  std::optional<nlohmann::ordered_json> confidence_meta;
};

}  // namespace engine::memory::ledger_read
