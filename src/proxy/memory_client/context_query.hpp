// The query of the context fetch: the words the user wrote. Coding agents
// put their own material into user messages next to the user's words:
// Claude Code opens a prompt with `<system-reminder>` blocks (instructions,
// file listings, to-do state) that can run to many kilobytes, and a tool step
// is a user message of tool results only. The query leaves both out, and a
// message without any of the user's words yields to the latest earlier user
// message that has some, so that every step of a tool loop asks the core
// about the question that started it.
//
// Pure functions over the neutral message view of a request (objects with a
// "role" and a "content" that is a text or an array of parts), and the
// session's memory of its last question for requests that carry no words at
// all; thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/memory_client/session_state.hpp"

namespace proxy::memory_client {

inline constexpr std::string_view SYSTEM_REMINDER_OPEN = "<system-reminder>";
inline constexpr std::string_view SYSTEM_REMINDER_CLOSE = "</system-reminder>";

/// `text` without its reminder blocks: each span from SYSTEM_REMINDER_OPEN
/// through the next SYSTEM_REMINDER_CLOSE goes, and an opening tag that is
/// never closed takes the rest of the text with it. Tags are matched exactly
/// (case included); everything else is kept byte for byte.
std::string strip_system_reminders(std::string_view text);

/// The user's words in one message content: a text without its reminder
/// blocks, or, for an array, the string "text" of each part of type "text"
/// without its reminder blocks, the parts that keep any words joined by one
/// space (tool results, images and other parts carry none); trimmed. None
/// when nothing is left, or for any other content.
std::optional<std::string> user_words(const nlohmann::ordered_json& content);

/// The user's words of the latest message whose "role" is exactly "user"
/// and that has any (a Gemini turn's words are its text parts, never its
/// function calls or responses); none when no user message has words (or `messages` is
/// not an array).
std::optional<std::string> context_query(const nlohmann::ordered_json& messages);

/// context_query as the core client sends it (TessaryClient::cap_query),
/// read without copying the message whole.
std::optional<std::string> capped_context_query(const nlohmann::ordered_json& messages);

/// The query of one request of `session`: with `words` (the request's
/// context_query), those words as the core client sends them (its cap), kept
/// as the session's last query; without, the session's last query (none for
/// a session that never had one). Takes `sessions_lock` for the session's
/// field.
std::optional<std::string> session_query(std::optional<std::string> words, SessionState& session,
                                         std::mutex& sessions_lock);

}  // namespace proxy::memory_client
