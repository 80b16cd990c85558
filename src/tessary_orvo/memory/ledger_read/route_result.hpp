// The ledger read path's result for one routed question, as far as the
// answer surface reads it. Every field is optional: the read path fills in
// what its route produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessary_orvo::memory::ledger_read {

struct RouteResult {
  std::optional<std::string> answer;
  /// "ledger", "abstain" or "fallback".
  std::optional<std::string> route;
  /// "A", "B", "C" or none.
  std::optional<std::string> zone;
  /// None before tier stamping; "CERTIFIED", "CORROBORATED" or "ABSTAIN" after.
  std::optional<std::string> tier;
  std::optional<std::string> surface;
  std::optional<std::vector<std::string>> certificate_reasons;
  /// Ledger row ids.
  std::optional<std::vector<std::int64_t>> support_ids;
  std::optional<std::string> reason;
  std::optional<bool> recovered;
};

}  // namespace tessary_orvo::memory::ledger_read
