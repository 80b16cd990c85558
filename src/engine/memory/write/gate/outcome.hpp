// What the write gate's three entries share: the outcome record, the
// decision words stored in `gate_events.decision` and handed to callers, the
// model callables' shapes, the logger, and the audit callback through which
// every returned outcome passes exactly once, after the ledger write it
// reports (two separate commits; a failure that escapes an entry writes no
// audit row).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::gate {

inline constexpr const char* GATE_LOGGER = "tessary_orvo.memory.gate";

inline constexpr std::string_view DUPLICATE_EXACT = "duplicate_exact";
inline constexpr std::string_view DUPLICATE = "duplicate";
inline constexpr std::string_view MERGE = "merge";
inline constexpr std::string_view CONTRADICT = "contradict";
inline constexpr std::string_view NOVEL = "novel";
inline constexpr std::string_view QUARANTINED = "quarantined";
inline constexpr std::string_view SKIPPED_INFERABLE = "skipped_inferable";

using EmbedFn = llm::EmbedFn;
/// Prompt text in, reply text out; the triple extractor has this shape too.
using JudgeFn = llm::JudgeFn;

struct GateOutcome {
  std::string decision;
  /// The row that now carries the candidate (new, absorbing or quarantined).
  std::optional<std::int64_t> fact_id;
  /// The existing row compared with, reinforced, merged into or superseded.
  std::optional<std::int64_t> matched_fact_id;
  double max_sim = 0.0;
  bool llm_used = false;
  /// Set only on novel writes of the fact route with the sketch on.
  std::optional<double> sketch_sim;

  bool operator==(const GateOutcome&) const = default;
};

/// Writes the outcome's audit row and hands the outcome back.
using AuditLog = std::function<GateOutcome(GateOutcome)>;

/// The audit callback of one call: one `gate_events` row (the ledger clock,
/// `candidate_text` the candidate's full text) per outcome. `conn` must
/// outlive the callback.
AuditLog make_audit_log(core::Connection& conn, std::string project_id, std::string candidate_text);

}  // namespace engine::memory::gate
