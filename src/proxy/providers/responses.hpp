// Helpers for OpenAI Responses requests, which carry their dialogue in
// "input" and their system-level text in "instructions": a message view of
// the input, the latest user text (the query for the context block), and
// idempotent placement of the marked block into "instructions" on every
// request (a provider does not carry instructions over from a previous
// response).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/providers/base.hpp"

namespace proxy::providers {

/// The text of a content value: a string as is; a list's strings and its
/// objects' string "text" members joined with "\n"; anything else "".
std::string content_text(const Json& content);

/// An input item of the Responses API: a message of `role` whose content is
/// one input_text part holding `text`.
Json input_text_message(const std::string& role, const std::string& text);

/// [{"role", "content"}] for the input items of role assistant, system, user
/// or developer whose content holds text; a string input is one user message.
Json input_messages(const Json& body);

/// The stripped content of the last user message; empty when that is blank
/// or when there is no user message.
std::optional<std::string> last_user_text(const Json& body);

/// A copy of `body` with the marked block placed in "instructions", and
/// whether the instructions changed.
/// - Text: unchanged when its first marker carries `block_hash`; an older
///   marked block is replaced where it stands; without a marker, or when the
///   older marker has no closing marker, the block goes first, then a blank
///   line and the old text.
/// - List: unchanged when the first marker in any of its texts carries
///   `block_hash`; an older marked block is replaced inside the text that
///   holds it; otherwise a developer message with the block goes first.
/// - Anything else: the block replaces the value.
/// Throws ShapeError when `body` is not an object. Never changes `body`.
std::pair<Json, bool> inject_instructions(const Json& body, std::string_view block_text,
                                          std::string_view block_hash,
                                          const common::Clock& clock = default_clock());

}  // namespace proxy::providers
