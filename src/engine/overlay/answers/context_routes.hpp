// The context routes of the overlay. GET /context/injection answers the
// proxy's context fetch with the memory block followed by the core's
// code-context block, and with exactly the core's block whenever the engine
// has nothing or fails. Its answer carries an ETag, the project's context
// validator, and a request whose If-None-Match names the current validator
// gets a bodiless 304 without any block being built: the proxy learns on
// every request, for the price of a few look-ups, whether its copy is still
// current. GET /context/v0 is the versioned read contract
// ("vestig/v0-read") around the same block, which can also read memory as
// valid at a past time and lower the block's budget.
//
// Both run on the server's worker pool with a per-request connection, behind
// the core's Host, Origin and body-size checks; they keep nothing between
// requests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/timefmt.hpp"
#include "core/api/app.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/recall/context/context_provider.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"

namespace engine::overlay {

inline constexpr const char* READ_CONTRACT = "vestig/v0-read";

struct ContextRoutesOptions {
  /// The core block's clock; nullptr: the system clock.
  const common::Clock* clock = nullptr;
  /// Handed to every decision of the engine's builder; nullptr: the default.
  memory::bridges::DecisionClient* engine_client = nullptr;
  /// Sees the builder's arguments just before each build (tests).
  std::function<void(const memory::context::BuildArgs&)> on_build;
};

/// Adds "project_known": false to `block` when it is the empty block of a
/// project id the registry does not hold (any id but "default"), so that
/// the proxy can count and name it. Never throws: a registry that cannot be
/// read leaves the block as it is.
void _mark_unknown_project(core::Connection& conn, const std::string& project_id, nlohmann::ordered_json& block);

/// Removes the core's /context/injection and installs both routes.
void _register_context_injection(core::api::CoreApp& app, const ContextRoutesOptions& options = {});

/// The process's residency answers for the request path: "resident" is
/// held 10 s; "not resident" is not held, so a model that comes back is
/// used at the next question.
memory::llm::ResidencyHold& hotpath_residency();

/// The embedder of the request path: none unless the configured embedding
/// model is resident (asked within 0.5 s, the answer kept by `hold`, by
/// default hotpath_residency()); each call then waits at most 2 s, with a
/// 3 s watchdog, and a failed call makes the next embedder ask again. A
/// model found not resident is brought back beside the request
/// (bring_back_embedding_model), and the outcome is noted on
/// core::pricing::EMBEDDING_MODEL_STATUS() for the status pages. Never
/// throws; the returned embedder throws what the model call throws. `hold`
/// must outlive the embedder. `base_url`: the model server, OLLAMA_BASE
/// when unset.
memory::llm::EmbedFn _hotpath_embedder(const memory::LocalRuntimeConfig& cfg,
                                       memory::llm::ResidencyHold* hold = nullptr,
                                       const std::optional<std::string>& base_url = std::nullopt);

/// The memory payload, then the trimmed core text; own hash and token count.
/// The memory payload unchanged when the core text is blank.
nlohmann::ordered_json _combine(const nlohmann::ordered_json& memory, const nlohmann::ordered_json& code);

/// The fallback payload: no text, "empty" hash, expiry 60.
nlohmann::ordered_json fallback_payload();

/// The project's context validator, a quoted ETag value: it moves with every
/// write of the watchers' chunk table and every chunk an ingest writes (in
/// any process), every new file-change event and every change of the
/// project's code index in this process, and differs between processes.
/// None while the chunk table keeps no change token (or a look-up fails):
/// the answer is then sent without an ETag. What the memory ledger holds is
/// not covered; a block kept for its expiry hint shows such writes when it
/// is fetched again.
std::optional<std::string> _context_validator(core::Connection& conn, const std::string& project_id);

/// Whether an If-None-Match value names `etag`: one of its comma-separated
/// entries equals it (a weak "W/" prefix ignored), or it is "*".
bool if_none_match_names(std::string_view if_none_match, std::string_view etag);

}  // namespace engine::overlay
