// Re-embeds in place the memory rows that the audited ingest stored with its
// deterministic token-hash embeddings (envelopes marked "hash_v1"), using the
// real embedding function. Only a row's `embedding` column is ever written,
// so status, text, supersession and validity cannot change through it; an
// envelope whose every embeddable row was re-embedded (or no longer exists)
// becomes "backfilled", an unfinished one stays "hash_v1" and the next run
// starts it again from its first row.
//
// A run is bounded by an embedding-call budget and a wall-clock budget, both
// tested before each row and never after one. Each row and each envelope
// switch is committed on its own, so whatever was done before a failure or
// a stop stays done. Runs synchronously on the caller's connection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::code_recall {

inline constexpr const char* EMBED_BACKFILL_LOGGER = "tessary_orvo.memory.embed_backfill";

/// The only embeddable ledger kinds and the tables of their rows; table
/// names in statements come from here and nowhere else.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> _TABLE_FOR_KIND{{
    {"assertion", "assertions"},
    {"fact", "facts"},
}};

struct BackfillResult {
  std::int64_t rows_reembedded = 0;
  std::int64_t envelopes_completed = 0;
  std::int64_t envelopes_partial = 0;
  std::int64_t errors = 0;
  /// Rounded to 3 decimal places.
  double wall_seconds = 0.0;
  /// "max_embeds" or "max_wall_seconds" when that budget stopped the run.
  std::optional<std::string> budget_hit;
  std::vector<std::string> completed_envelope_ids;
};

/// One text to its embedding; throws on failure.
using BackfillEmbedFn = std::function<std::vector<double>(const std::string& text)>;
/// The monotonic clock in seconds (injected by tests).
using BackfillClock = std::function<double()>;

/// (table, ledger id) of one envelope's committed, embeddable items with a
/// ledger id, in item order.
std::vector<std::pair<std::string, std::int64_t>> _rows_for_envelope(core::Connection& conn,
                                                                      std::string_view envelope_id);

/// One run. `project_id` nullopt: all projects (an empty id is a filter like
/// any other). Failures of a row's embedding, update or commit are logged
/// ("backfill embed failed (<table> id=<id>): <error>") and counted; every
/// other failure propagates, leaving committed work in place.
BackfillResult run_backfill(core::Connection& conn, const BackfillEmbedFn& embed_fn,
                            const std::optional<std::string>& project_id = std::nullopt,
                            std::int64_t max_embeds = 200, double max_wall_seconds = 120.0,
                            const BackfillClock& clock = {});

}  // namespace engine::memory::code_recall
