// Chat history for chat clients, as a ready transcript (read-only):
//
//   GET /context           the recent de-duplicated texts of one provider chat
//                          ("session" scope: both `external_session_id` and
//                          `provider` given) or of a project's coding rows
//                          ("project" scope), with a token count;
//   GET /context/for-chat  the turns of one chat session, or of every chat
//                          session of its provider (`scope` "provider"), as
//                          turn records (newest first) and a transcript
//                          (oldest first).
//
// A transcript is "[ROLE] text" per turn (role upper-cased, "ASSISTANT" when
// none), joined by one blank line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/api/app.hpp"

namespace core::api::chat {

struct TranscriptTurn {
  std::optional<std::string> role;
  std::string text;
};

/// The transcript of `turns` in the order given; "" for none.
std::string render_transcript(const std::vector<TranscriptTurn>& turns);

/// The token count of a non-empty transcript: its characters (code points)
/// divided by 4, rounded down, but at least 1.
std::int64_t transcript_token_count(const std::string& transcript);

/// Registers both routes on `app`.
void register_chat_history_routes(CoreApp& app);

}  // namespace core::api::chat
