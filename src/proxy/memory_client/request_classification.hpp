// Stateless pieces of conversation inference for clients that send no
// session header: the plain text of message content, the sequence of visible
// user messages, the kind of a request (an ordinary user request, or a
// client's title or apply-edit call), whether a request continues work after
// its last user message, and a privacy-safe fingerprint of the calling
// client. Classification follows exact message contracts of known clients,
// never token counts or timing.
//
// Messages are walked as they came in the body: only entries that are JSON
// objects count (indices below are within those), and of an entry only
// "role", "content", "tool_calls" and "function_call" are read. A messages
// value that is null, false, 0 or empty counts as an empty list; a string or
// an object holds no entries; a non-zero number or true cannot be walked and
// throws std::invalid_argument.
//
// All functions are pure and thread-safe.
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"

namespace proxy::memory_client {

using UserMessageSequence = std::vector<std::string>;

inline constexpr std::string_view REQUEST_KIND_USER = "user";
inline constexpr std::string_view REQUEST_KIND_SESSION_TITLE = "session_title";
inline constexpr std::string_view REQUEST_KIND_EDIT_APPLY = "edit_apply";

/// Plain text of a content value, trimmed: a string itself; a list joins its
/// strings and the chosen text of its maps ("text", or "content" when
/// "text" is unset) with line feeds; a map gives its chosen text when that
/// is a string; anything else "".
std::string _content_text(const nlohmann::ordered_json& content);

/// Lower-cased (Unicode) with every whitespace run made one blank, no blank
/// at either end.
std::string normalised_text(std::string_view text);

/// The start of normalised_text(text), at least `min_bytes` long unless the
/// whole normalised text is shorter, reading only as much of `text` as that
/// takes: a prefix test on the normalised text needs no more.
std::string normalised_prefix(std::string_view text, std::size_t min_bytes);

/// Whether normalised_text(text) starts with `prefix`.
bool normalised_starts_with(std::string_view text, std::string_view prefix);

/// An assistant message that asked for a tool: truthy "tool_calls" or
/// "function_call", or content text holding both "```tool" and "TOOL_NAME:".
bool _assistant_requested_tool(const nlohmann::ordered_json& message);

/// A client's user-shaped tool result at `index` of `entries` (the map
/// entries of a message list): not the first entry, role "user", normalised
/// text starting "tool output for " and holding " tool call:", right after
/// an assistant tool request.
bool _is_client_tool_result(const std::vector<const nlohmann::ordered_json*>& entries, std::size_t index);

/// The map entries of a messages value (see the header comment).
std::vector<const nlohmann::ordered_json*> message_entries(const nlohmann::ordered_json& messages);

/// The visible user messages' texts, in order (user entries with text that
/// are not client tool results).
UserMessageSequence user_message_sequence(const nlohmann::ordered_json& messages);

/// "user", "session_title" or "edit_apply".
std::string_view request_kind(const nlohmann::ordered_json& messages);

/// True when an assistant, tool or function entry, or a client tool result,
/// follows the last visible user message.
bool continues_visible_turn(const nlohmann::ordered_json& messages);

/// The three answers above for one request, from one walk over its messages:
/// each content text is read once and normalised only as far as a phrase
/// test needs, and copied only when it is joined from a list. `sequence`
/// views the messages value's strings and `owned`: it is valid while both
/// are (moving the shape keeps it valid; copying it does not, so it cannot
/// be copied).
struct RequestShape {
  RequestShape() = default;
  RequestShape(RequestShape&&) = default;
  RequestShape& operator=(RequestShape&&) = default;
  std::vector<std::string_view> sequence;
  // Texts joined from list contents (a list: empty, it holds no memory).
  std::list<std::string> owned;
  /// For each text of `sequence`: the place of its entry among the
  /// messages' entries with role "user" (0 for the first), and whether the
  /// text is that entry's content, a string, trimmed.
  std::vector<std::size_t> user_entry;
  std::vector<bool> string_content;
  /// For each text of `sequence`: the message it is read from.
  std::vector<const nlohmann::ordered_json*> message;
  std::string_view kind = REQUEST_KIND_USER;
  bool continues = false;
};
RequestShape classify_request(const nlohmann::ordered_json& messages);

/// First 16 hex digits of SHA-256("<user-agent or 'unknown'>\n<x-client-name,
/// else x-stainless-package-version, else ''>"). Reads no other header (no
/// credential ever enters it).
std::string request_fingerprint(const common::net::Headers& headers);

}  // namespace proxy::memory_client
