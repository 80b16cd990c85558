// The memory context block: the entry of the read path. Given a connection,
// a project and optionally the user's query, it selects candidate memories
// (by query, by ranking without a query, or as of a past time), drops the
// stale ones, has the rest verified against the locked rules, records one
// injection row per proposed candidate, queues conflicts for review, adds
// counterexamples, packs the survivors in layers, appends the side sections
// (logic-staleness banner, superseded-value history, recall layer, code
// recall), optionally labels and numbers the lines, and stamps the payload.
// The code recall comes last and takes the room that the rest leaves within
// `pack_total_budget` tokens of the finished text (line ids included).
// With `recall_session_mode` on, a query and an embedder (and no as-of
// time), the project's recalled chat sessions come first: when any are
// recalled, their warned block is the whole payload and nothing of the
// layered road runs.
//
// Nothing to inject, or any failure after set-up, answers nullopt (the
// caller serves its own fallback block); failures are logged on the logger
// "tessary_orvo.memory.context_provider". Keeps no state between calls; runs
// on the caller's thread with the caller's connection, whose writes it
// commits as it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_verification_policy.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/store/proposed.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::context {

inline constexpr const char* CONTEXT_PROVIDER_LOGGER = "tessary_orvo.memory.context_provider";
inline constexpr std::int64_t _NO_QUERY_TOPK = 12;
inline constexpr std::int64_t _EXPIRY_HINT_S = 300;

/// A query text to a list of texts (recall layer, code recall).
using TextsFn = std::function<std::vector<std::string>(const std::string& query)>;

/// Where the time of one build went (for measurements); every figure in
/// milliseconds, zero for a stage that did not run.
struct BuildTimings {
  double embedding_ms = 0;
  double proposal_ms = 0;
  double decisions_ms = 0;  // staleness filter, verification, counterexamples
  double pack_ms = 0;       // pack and delta
  double injection_rows_ms = 0;
  double session_recall_ms = 0;  // the whole session-recall road, when taken
};

struct BuildArgs {
  /// Absent or empty: the no-query mode (unless `as_of` is given).
  std::optional<std::string> query;
  /// Empty: no query embedding.
  llm::EmbedFn embed_fn;
  /// Handed to verification unchanged; empty: none.
  bridges::VerifyFn verify_fn;
  /// Nullptr: LocalRuntimeConfig::load().
  const LocalRuntimeConfig* config = nullptr;
  /// Absent: the current UTC time.
  std::optional<common::UtcTime> now;
  /// An ISO-8601 time: retrieval is scoped to what was valid then.
  std::optional<std::string> as_of;
  TextsFn recall_fn;
  TextsFn code_index_fn;
  /// Handed to every decision made for this build; nullptr: the bridges'
  /// default client.
  bridges::DecisionClient* engine_client = nullptr;
  /// The plan's `client_max_budget`; absent: the plan's default.
  std::optional<std::int64_t> client_max_budget;
  /// Filled when given.
  BuildTimings* timings = nullptr;
};

/// Whether the query speaks of the past ("was", "previously", "used to", ...).
bool is_temporal_query(std::optional<std::string_view> query);

/// The context payload (keys block_text, block_hash, block_built_at,
/// token_count, expiry_hint_s, raw_codebase_tokens, delta_text), or nullopt.
std::optional<nlohmann::ordered_json> build_v6_injection_block(core::Connection& conn,
                                                               std::string_view project_id,
                                                               const BuildArgs& args = {});

/// The superseded-value history of the supported assertions; empty when none.
std::string _history_block(core::Connection& conn, std::string_view project_id,
                           const std::vector<store::Proposed>& supported);

/// The code-recall section: `header`, then "- " and each hit, best first.
/// A hit's first line names it (scope, file, lines); the lines after are
/// its body. `fits` says whether a section keeps the whole block within its
/// budget. When the whole section does not fit, bodies longer than one
/// common length are cut to whole lines (so the longest are cut first and
/// most): a body in which `question` matched a line past its top keeps its
/// first line and the lines around the line that holds most of the
/// question's words, else its top lines; each run of lines left out stands
/// as one line that names them by their file lines ("… lines 13-27 not
/// shown") when the head gives them, else counts them. When not even that
/// fits, the lowest-ranked hits are left out. Empty when no hit fits at all.
std::string _fit_code_section(std::string_view header, const std::vector<std::string>& hits,
                              const std::function<bool(const std::string& section)>& fits,
                              std::string_view question = {});

/// Labels the banner and the body by epistemic status.
std::string _epistemic_block(std::string_view staleness_banner, std::string_view body);

}  // namespace engine::memory::context
