// The core API's door for outside memory writers: POST /ingest/v0 commits
// one "vestig/v0" envelope through the audited ingest transport and answers
// its chained acknowledgement; GET /ingest/v0/envelope/{envelope_id} reads a
// committed acknowledgement back; GET /ingest/v0/chain verifies a project's
// acknowledgement chain. Every reply is a 200 JSON object except the 422 of
// an envelope that does not validate (unknown key, 0 or more than 256
// items, a field out of range), which is refused before anything is read.
//
// Model help (embeddings, near-band judging, triple extraction) joins a
// commit only while a cached probe finds the local model server ready: one
// "/api/tags" request, trusted for 30 s, and ready only when both the judge
// model and the embedding model are listed. A commit that embedded with the
// embedding model under a name the server lacks would leave rows without a
// usable vector that no replay or backfill repairs; without the models the
// transport commits with its hash embedder ("hash_v1").
//
// The probe cache is per application, read and replaced without a lock (two
// requests may probe at once; the last write wins).
#pragma once

#include <functional>

#include "core/api/app.hpp"
#include "core/pricing/ollama_health.hpp"

namespace engine::overlay {

struct IngestRoutesOptions {
  /// Monotonic seconds; empty: std::chrono::steady_clock.
  std::function<double()> monotonic;
  /// The model server check; empty: check_ollama_sync.
  std::function<core::pricing::OllamaHealth(const core::pricing::OllamaCheckOptions&)> check;
};

/// The longest `reason` of an "error" reply, in characters.
inline constexpr std::size_t INGEST_REASON_MAX_CHARS = 500;
/// How long a probe result is trusted.
inline constexpr double INGEST_PROBE_TTL_SECONDS = 30.0;

/// Installs the three routes with a fresh probe cache.
void _register_ingest(core::api::CoreApp& app, const IngestRoutesOptions& options = {});

}  // namespace engine::overlay
