// The chat-rewrite context and its telemetry:
//
//   POST /context/for-chat-rewrite  earlier turns of one chat for a draft
//       prompt: the draft is embedded by the local model server, the chat's
//       embedded turns (texts of 50 characters or more, at most 20
//       candidates) are ranked by 0.7 x cosine similarity + 0.3 x recency,
//       and whole turns fill the token budget, returned in time order. While
//       the chat has no embedded turn, or the draft cannot be embedded, the
//       most recent turns come back instead, marked "degraded".
//   POST /telemetry/rewrite  one quality record per rewrite id, kept as
//       first written.
//
// The rewrite route is a coroutine: its database steps run on the database
// pool, but the wait for the model server (up to 10 s per step) holds no
// thread, so a stalled model server never starves other routes; a client
// that hangs up ends that wait at once.
#pragma once

#include "common/timefmt.hpp"
#include "core/api/app.hpp"

namespace core::api::chat {

/// Texts shorter than this (in characters) are never candidates.
inline constexpr int MIN_CANDIDATE_CHARS = 50;
/// Drafts shorter than this after stripping are not embedded.
inline constexpr int MIN_DRAFT_CHARS = 10;

/// Registers both routes on `app`. `clock` (default the system clock) gives
/// "now" for ages and recency; it must outlive the application.
void register_chat_rewrite_routes(CoreApp& app, const common::Clock* clock = nullptr);

}  // namespace core::api::chat
