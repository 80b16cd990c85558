// What sits around a recalled chunk list: the one-line gist of a chunk, the
// chronological timeline entry (id 0) put in front of the list, the warned
// block text handed to the answer model, and the use counts of the chunk
// facts that were injected.
//
// All but `touch_uses` are pure and may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/store/session_chunk.hpp"

namespace engine::memory::session_recall {

/// The first line of the block (the dash is U+2014).
inline constexpr std::string_view SESSION_RECALL_HEADER =
    "[WARNED — session recall (retrieved conversational history; the ledger owns current truth)]";
inline constexpr std::string_view TIMELINE_HEADER = "[timeline of retrieved sessions]";

/// The first line after the header whose lower-cased form begins "user:"
/// (else the first non-blank one), stripped and cut to 140 code points;
/// empty when only the header is there. Any line break counts.
std::string _gist(std::string_view text);

/// The timeline entry (fact id 0, no session, score 0) followed by the
/// chunks in (session date, fact id) order, undated sessions last; one
/// timeline line per distinct label: "label: " + the first 80 code points of
/// the gist of that session's first chunk in that order.
std::vector<store::SessionChunk> _apply_timeline(std::span<const store::SessionChunk> final_chunks);

/// The header line and every chunk text, joined by line feeds, with a final
/// line feed; empty text for no chunk.
std::string render_session_recall_block(std::span<const store::SessionChunk> chunks);

/// One more use (and the database clock's time as last access) for each
/// positive fact id of the project among the chunks, then commits (see
/// ledger/batch.hpp). No statement and no commit when no id is positive.
/// Database errors pass unchanged.
void touch_uses(core::Connection& conn, std::string_view project_id, std::span<const store::SessionChunk> chunks);

}  // namespace engine::memory::session_recall
