// Session recall retrieval: which pieces of the project's earlier chat
// sessions reach the answer model for one query. Pass 1 ranks whole sessions
// (optionally narrowed to the dates the query names) and keeps the best few;
// pass 2 packs the chunks of the kept sessions best-first under a character
// budget (four characters per budget token). Chunk scores fuse the cosine
// order and the full-text BM25 order by reciprocal ranks (1 / (60 + rank)).
// Optional levers: neighbour expansion, coverage injection, timeline.
//
// Reads only; deterministic, every tie going to the lower fact id. Runs on
// the caller's thread with the caller's connection. Outside a transaction,
// the loaded chunk facts of a file-backed database are kept per (file,
// project) in a process-wide cache bounded at 128 MiB, and served again only
// while the project's change count is unchanged (it moves with every insert,
// delete and status, embedding, text or project change of a fact, not with a
// use count), so a kept load is exactly what a fresh read would return.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/model_fns.hpp"
#include "engine/memory/base/store/session_chunk.hpp"

namespace engine::memory::session_recall {

inline constexpr const char* SESSION_RECALL_LOGGER = "tessary_orvo.memory.session_recall";

struct RetrieveOptions {
  /// Called once with the query when no `query_vec` is given, before the
  /// store is read.
  llm::EmbedFn embed_fn;
  /// Nullptr: a record with the class defaults.
  const LocalRuntimeConfig* config = nullptr;
  std::optional<std::vector<double>> query_vec;
};

/// The recalled chunks of the project for the query, possibly empty (no
/// active fact whose text starts with a session header). A failing
/// full-text leg is logged (without the query) and leaves the dense ranking
/// alone. Everything else raises to the caller with nothing written: the
/// embedder's errors, database errors, an undecodable embedding (ValueError).
std::vector<store::SessionChunk> retrieve_session_chunks(core::Connection& conn, std::string_view project_id,
                                                  std::string_view query, const RetrieveOptions& options);

/// 0.0 when either vector is empty or their lengths differ or a norm is 0;
/// else dot / (|a| |b|), sums in index order in doubles.
double _cosine(std::span<const double> a, std::span<const double> b);

/// The packing budget in tokens: recall_chunk_budget_tokens clamped to
/// 128..65536, or the recall-budget decision when a question family is
/// given and recall_midn_budget_tokens lifts it.
std::int64_t _effective_budget_tokens(const LocalRuntimeConfig& cfg,
                                      const std::optional<std::string>& family = std::nullopt);

}  // namespace engine::memory::session_recall
