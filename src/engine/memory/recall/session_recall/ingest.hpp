// The write side of session recall: stores a project's dated chat sessions
// as raw episodes (one per turn, no embedding) and embedded chunk facts of
// type "exact_record" (consecutive turns of one session under a
// "[session <date>]" header, valid from the session's own time).
//
// All or nothing: every chunk is built and embedded (one batch call when the
// embedder offers it) before anything is written; then every episode, fact
// and validity update goes into one ledger batch with one commit, rolled
// back whole on any error. No model call runs inside the transaction. A
// repeated import writes the sessions again beside the old rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::session_recall {

/// (role, text)
using Turn = std::pair<std::string, std::string>;
/// (session date string, turns)
using DatedSession = std::pair<std::string, std::vector<Turn>>;

/// Stores the sessions; returns the number of chunks written. Turns are cut
/// into stripped pieces of recall_subturn_split_chars code points (when > 0;
/// blank pieces dropped) and grouped max(1, recall_chunk_turns) to a chunk.
/// Throws, writing nothing: what the embedder throws; ValueError "embedding
/// output count does not match chunk count"; what packing, the ledger and
/// the database throw; core::OperationalError when the connection
/// already has an open transaction.
std::int64_t ingest_session_chunks(core::Connection& conn, std::string_view project_id,
                                   const std::vector<DatedSession>& sessions, const llm::EmbedFn& embed_fn,
                                   const LocalRuntimeConfig* config = nullptr);

}  // namespace engine::memory::session_recall
