// The text of the memory context block: the project's locked rules, whole,
// then the candidates that the signed context plan selects, in up to three
// more layers (key facts, relations, project gist), and the smaller per-turn
// delta of a request that carries a query.
//
// Which candidates appear and in which order is the plan's decision alone
// (bridges::plan_context_candidates, one "context.plan.v2" request per call
// that has candidates). The pack renders the selection whole: no token
// budget and no truncation of its own; the locked rules are never shortened,
// only their estimated cost is reported to the plan. When the plan is
// unavailable the block holds the header and the locked rules only, with one
// warning.
//
// Block layout (the texts and line feeds are wire bytes: the block is
// hashed and injected as it stands):
//   "# Project memory: <project id>"   (trailing blanks removed)
//   ""
//   "## Locked rules"  / the rules text             / ""   when rules
//   "## Key facts"     / "- " + fact text           / ""   when facts
//   "## Relations"     / "- " + relation rendering  / ""   when relations
//   "## Project gist"  / abstraction rendering      / ""   when abstractions
// then trailing white space removed and exactly one line feed appended.
//
// Pure apart from the plan request; keeps nothing between calls; safe on any
// thread (the handed-in decision client must tolerate the caller's thread).
// Exceptions of the estimator pass to the caller unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/store/proposed.hpp"

namespace engine::memory::context {

/// Any callable from a text to its estimated token count.
using TokenEstimator = std::function<std::int64_t(std::string_view)>;

/// The larger of 1 and a quarter of the number of code points, rounded down.
std::int64_t default_token_estimator(std::string_view text);

inline constexpr std::string_view PACK_POLICY_UNAVAILABLE_WARNING =
    "private context policy unavailable; emitted locked rules only";

struct PackResult {
  /// Always ends with exactly one line feed.
  std::string block_text;
  /// The estimator applied to `block_text`.
  std::int64_t token_count = 0;
  /// "L2", "L3" and "L4" (always all three): the routable ids of the items
  /// rendered in that layer, in render order.
  std::map<std::string, std::vector<std::int64_t>> layers;
  /// Empty, or the one entry PACK_POLICY_UNAVAILABLE_WARNING.
  std::vector<std::string> warnings;
  std::string policy_version;
  std::string policy_watermark;

  bool operator==(const PackResult&) const = default;
};

/// The named arguments of `pack`.
struct PackOptions {
  /// Nullptr: a record with all defaults (never the configuration file).
  const LocalRuntimeConfig* config = nullptr;
  std::string project_id;
  /// Empty: default_token_estimator.
  TokenEstimator estimator;
  /// Handed to the plan unchanged; nullptr lets the plan build its own client.
  bridges::DecisionClient* engine_client = nullptr;
  /// Handed to the plan unchanged (the plan sends unknown kinds as "exact").
  std::string query_kind = "exact";
  /// Handed to the plan as the client's largest budget.
  std::int64_t client_max_budget = 65536;
};

/// Renders the block. `invariant_memory` is the locked-rules text (empty
/// when there is none); `verified` the candidates in ranking order. Reads
/// `pack_dedup_assertion_sources` of the configuration: when on, facts that
/// share an episode id with a selected relation are left out.
PackResult pack(std::string_view invariant_memory, std::span<const store::Proposed> verified,
                const PackOptions& options = {});

/// The named arguments of `render_query_facts`.
struct DeltaOptions {
  /// Accepted for the builder's uniform call; no effect on the result.
  const LocalRuntimeConfig* config = nullptr;
  /// Accepted for the builder's uniform call; no effect on the result.
  TokenEstimator estimator;
  bridges::DecisionClient* engine_client = nullptr;
};

/// The per-turn delta: "## Relevant to this request" and one "- " line per
/// fact or relation that the plan selects, in plan order, each followed by a
/// line feed; the empty text when no fact or relation was given (no request
/// then), when the plan selects nothing or when it is unavailable.
/// Abstractions never appear.
std::string render_query_facts(std::span<const store::Proposed> supported, const DeltaOptions& options = {});

/// Abstraction confidence band to hedge label: "high" "Established pattern",
/// "med" "Probable pattern", "low" "Tentative pattern".
const std::map<std::string, std::string, std::less<>>& E5_HEDGE_LABELS();

/// `pack_text` when non-empty; else "<subject> <relation>[ <object>]"
/// stripped when subject and relation are non-empty; else the text.
std::string _render_relation(const store::Proposed& p);

/// "<label> (<evidence count> observations): <text>" when the band has a
/// label and the evidence count is present and not zero; else the text.
std::string _render_abstraction(const store::Proposed& p);

struct FilledLayer {
  std::vector<std::string> lines;
  std::vector<std::int64_t> ids;
  std::int64_t tokens_used = 0;
};

/// Greedy fill of one layer under `budget`: takes items in order until the
/// next one would exceed the budget (the first is always taken); later,
/// smaller items are not tried. Not used by `pack` or `render_query_facts`.
FilledLayer _fill_layer(std::span<const store::Proposed> items, std::int64_t budget, const TokenEstimator& estimator,
                        const std::function<std::string(const store::Proposed&)>& render);

}  // namespace engine::memory::context
