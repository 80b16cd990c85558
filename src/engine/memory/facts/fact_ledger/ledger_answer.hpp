// What running one plan over the active fact ledger gives (LedgerAnswer),
// and the closed set of the fourteen plan operations (OPS). The plan
// executor returns a LedgerAnswer for every plan, the ledger read path turns
// it into its route decision and the answer log stores it. Answers are
// computed from stored rows, never by a model.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::fact_ledger {

struct LedgerAnswer {
  /// No value: the ledger abstains, whatever else the record holds.
  std::optional<std::string> answer;
  /// Why there is no answer; no value when there is one.
  std::optional<std::string> abstain_reason;
  /// Event ids of the fact rows the answer rests on; each record owns its list.
  std::vector<std::int64_t> support_ids{};
  double support_score = 0.0;
  /// The plan executor always leaves it false.
  bool recovered = false;

  bool abstains() const { return !answer.has_value(); }
  bool operator==(const LedgerAnswer&) const = default;
};

/// The plan operations, upper case; membership is case-sensitive (the
/// executor upper-cases a plan's operation before it asks).
inline constexpr std::array<std::string_view, 14> OPS = {"COUNT", "SUM",   "AVG",          "DIFF",   "DURATION",
                                                         "AGO",   "WHEN",  "ORDINAL",      "DELTA_AROUND", "EXISTS",
                                                         "ASOF",  "FREQ",  "BALANCE",      "ROLLUP"};

bool is_op(std::string_view name);

}  // namespace engine::memory::fact_ledger
