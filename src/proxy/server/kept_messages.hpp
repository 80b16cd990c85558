// The messages of conversations' last requests, kept as they were read. An
// agent sends its whole history again with every call, a turn or two longer:
// the next request's text is compared with the kept one, and the elements
// whose bytes it repeats are taken over as they were read instead of being
// read again, so that a request reads only what is new in it.
//
// What is kept is bounded (KEPT_MESSAGES_ENTRIES conversations of at most
// KEPT_MESSAGE_TEXT_BYTES each, KEPT_MESSAGES_BYTES of their text in all,
// none unused for KEPT_MESSAGES_IDLE): an agent's conversation is kept, a
// body of tens of megabytes is read whole each time and kept by no one,
// and an entry is taken out while a request uses it: two requests never
// share one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/memory_client/semantic_turns.hpp"
#include "proxy/memory_client/turn_telemetry.hpp"

namespace proxy::server {

/// Bodies below this size are read whole and not kept: their reading costs
/// less than looking for and keeping a conversation's messages.
inline constexpr std::size_t KEPT_MESSAGES_FROM_BYTES = 16u << 10;
inline constexpr std::size_t KEPT_MESSAGES_ENTRIES = 8;
inline constexpr std::size_t KEPT_MESSAGE_TEXT_BYTES = 4u << 20;
inline constexpr std::size_t KEPT_MESSAGES_BYTES = 16u << 20;
inline constexpr std::chrono::minutes KEPT_MESSAGES_IDLE{10};

/// Where a body's top-level "messages" array lies in its text, as a read
/// with `decode_reusing` found it.
struct MessagesRead {
  static constexpr std::size_t NONE = std::string::npos;
  /// The array's '[' in the text; NONE when the text was read whole without
  /// one to keep (no such array, an escaped key, another encoding, ...).
  std::size_t array_begin = NONE;
  /// Just past each element's text, counted from `array_begin`: every
  /// element's when the read took some over, else none (found when the
  /// messages are kept).
  std::vector<std::size_t> ends;
  /// The members within each element's text, beside `ends`.
  std::vector<std::size_t> members;
  /// The members within each parsed element taken over
  /// (common::json_members_within), counted once, when it was first kept.
  std::vector<std::size_t> value_members;
  /// Elements taken over from a kept read.
  std::size_t reused = 0;
  /// For each element taken over: the text digest of its string "content",
  /// trimmed (memory_client::text_digest under common::process_hash_key()),
  /// where it has one; made once, when the element was first kept.
  std::vector<std::optional<memory_client::TextDigest>> digests;
  /// Whether the text of the elements taken over can hold no context
  /// block's key (providers::client_text_may_hold_hash_key), as found when
  /// they were kept; the road sets it for the whole text before the
  /// messages are kept.
  bool free_of_hash_key = false;
  /// Where the token count of the kept read's messages can be taken up,
  /// when that lies within the elements taken over; the road sets it to
  /// the point its own count reached before the messages are kept.
  std::optional<memory_client::BaselineResume> baseline;
};

/// What `decode_reusing` reads a UTF-8 JSON text with: the body reader's own
/// decode, whose refusals it throws.
using BodyDecode = std::function<nlohmann::ordered_json(const std::string&)>;

/// `decode(text)`, the same value and the same refusals, where the elements
/// of the text's "messages" array that repeat the bytes of a kept read are
/// taken over from it (and that read leaves the store) and only the rest of
/// the text is decoded. `text` is UTF-8 without a byte order mark.
nlohmann::ordered_json decode_reusing(const std::string& text, const BodyDecode& decode, MessagesRead& read);

/// Keeps `messages`, the value of the "messages" array that `read` found in
/// `text` (as the body reader gave it: the caller must not have changed it,
/// or must have undone every change), for the next request that repeats
/// them; `owner` keeps `text` alive meanwhile. Passes over what it cannot
/// keep: nothing is thrown.
void keep_messages(std::shared_ptr<const void> owner, std::string_view text, MessagesRead read,
                   nlohmann::ordered_json&& messages) noexcept;

/// What the store holds now.
struct KeptMessagesFigures {
  std::size_t entries = 0;
  std::size_t bytes = 0;
};
KeptMessagesFigures kept_messages_figures();

/// Drops every kept read.
void clear_kept_messages();

}  // namespace proxy::server
