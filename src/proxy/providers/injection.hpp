// The marked context block: its markers, how it is found again in a request,
// how it is placed into OpenAI-shaped messages, the per-session choice
// between the full block, a delta message or nothing, and the delta message.
//
// A block identifies itself by its hash, never by its timestamp. A request
// that already carries the block with the current hash keeps its messages
// exactly as the client sent them, so the provider's cached prompt prefix
// stays valid.
//
// Every function here is pure apart from reading the injected clock, never
// modifies its arguments and may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"
#include "common/timefmt.hpp"

namespace proxy::providers {

using Json = nlohmann::ordered_json;

/// The closing marker of a marked block and of a delta message.
inline constexpr std::string_view MARKER_CLOSE = "<!-- /ty -->";

/// The opening block marker; group 1 is the hash. Whitespace (\s) means the
/// same set as the scripting world's Unicode \s (U+001C..U+001F included).
const common::Regex& marker_open_re();
/// The delta marker; group 1 the previous hash, group 2 the new one. Part of
/// the format; nothing searches for it.
const common::Regex& delta_open_re();

enum class InjectionMode {
  FRESH_FULL,    // place the full marked block
  REPLACE,       // a block with another hash is carried; replace it where it stands
  SKIP,          // leave the request unchanged
  APPEND_DELTA,  // keep the carried block, add a delta message
};

/// "fresh_full", "replace", "skip", "append_delta".
std::string_view to_string(InjectionMode mode);

struct InjectionState {
  InjectionMode mode = InjectionMode::FRESH_FULL;
  /// Hash of the marker found; empty exactly when mode is FRESH_FULL.
  std::optional<std::string> existing_hash;
  /// Position of the message that holds it; empty exactly when FRESH_FULL.
  std::optional<std::size_t> marker_message_index;
};

/// The default idle limit after which a session gets the full block again.
inline constexpr double SESSION_STALE_THRESHOLD = 3600.0;

/// The first opening marker in `text`: byte range and hash.
struct MarkerMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string hash;
};
std::optional<MarkerMatch> find_marker_open(std::string_view text);

/// The text every opening marker carries before its hash.
inline constexpr std::string_view HASH_KEY = "ty:hash=";

/// Two answers about one text found in a single pass: whether it holds
/// HASH_KEY + `hash` anywhere, and find_marker_open(text) (both open with
/// HASH_KEY). `text` is valid UTF-8, as every string of a parsed body is.
struct HashMarks {
  bool holds_hash = false;
  std::optional<MarkerMatch> marker;
};
HashMarks hash_marks(std::string_view text, std::string_view hash);

/// The first marked block of hash `hash` in `text`: from the first "<!--"
/// followed by optional whitespace, "ty:hash=" and `hash` (taken literally),
/// through the first "-->" after it, through the first MARKER_CLOSE after
/// that. Empty when no such stretch exists (an opening without a close).
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::optional<Span> find_marked_block(std::string_view text, std::string_view hash,
                                      std::size_t from = 0);

/// `text` with its first marked block of `hash` replaced by `replacement`,
/// inserted literally. Empty when there is no such block.
std::optional<std::string> replace_first_marked_block(std::string_view text, std::string_view hash,
                                                      std::string_view replacement);

/// `text` with every marked block of `hash` cut out (the pieces around each
/// block meet where it stood).
std::string remove_marked_blocks(std::string_view text, std::string_view hash);

/// The marker timestamp: UTC to whole seconds (fraction cut, not rounded),
/// "YYYY-MM-DDTHH:MM:SSZ".
std::string marker_timestamp(const common::Clock& clock = common::system_clock());

/// The time stamp of the block of `block_hash`: marker_timestamp(clock) read
/// when this process first stamped that hash, the same text on every later
/// call. A request that carries the same block therefore carries the same
/// bytes whenever it is sent, and the provider's prompt cache, which keys on
/// the prompt's first bytes, keeps serving it. The stamps of the last
/// BLOCK_STAMPS_KEPT hashes used are kept (least recently used forgotten
/// first; a forgotten block is stamped anew). Thread-safe.
std::string block_timestamp(std::string_view block_hash, const common::Clock& clock = common::system_clock());
inline constexpr std::size_t BLOCK_STAMPS_KEPT = 4096;

/// "<!-- ty:hash=H ts=T[ block_id=I] -->\n" + block_text + "\n" + MARKER_CLOSE,
/// T being block_timestamp(H). The block id field is written only when
/// `block_id` is not empty.
std::string wrap_block_with_markers(std::string_view block_text, std::string_view block_hash,
                                    std::string_view block_id = {},
                                    const common::Clock& clock = common::system_clock());

/// The text of a message content: a string as it is; an array of parts as
/// the "text" members of its object parts (empty when missing) joined with
/// "\n", non-object parts contributing nothing; anything else empty.
std::string flatten_content(const Json& content);

/// Finds the first message (any role) whose content holds an opening marker.
/// SKIP when its hash equals `current_hash`, REPLACE otherwise, FRESH_FULL
/// when no message holds one.
InjectionState inspect_messages_for_marker(const Json& messages, std::string_view current_hash);

/// One change placed into a message list: element `index` inserted, or,
/// with `original`, replaced (`original` is the element it replaced).
struct MessageEdit {
  std::size_t index = 0;
  std::optional<Json> original;
  /// An insertion that made the list's last element.
  bool at_end = false;
};

/// `messages` with `edits` (made in turn, each on the list as it then
/// stood) undone, the last first.
Json undo_message_edits(Json messages, std::vector<MessageEdit> edits);

/// Places the marked block (built from `block_text`, given without markers)
/// idempotently into an OpenAI-shaped messages array and returns the array to
/// send:
/// - SKIP: the array unchanged;
/// - FRESH_FULL: a leading "system" message gets the block first, a blank
///   line, then its own text (with array content: a new text part in front,
///   every client part kept); otherwise a new system message goes first;
/// - REPLACE: in the message that holds the old marker, only the text (or the
///   text part) that holds the old block is edited: the old block, from its
///   opening through its close marker, becomes the new one. Without a close
///   marker nothing changes.
/// Elements that are not objects and message contents of other kinds are
/// passed through untouched.
Json inject_into_openai_messages(const Json& messages, std::string_view block_text,
                                 std::string_view block_hash,
                                 const common::Clock& clock = common::system_clock());
/// The same, taking the list over (no copy of the messages); `messages` is
/// left untouched when this throws.
Json inject_into_openai_messages(Json&& messages, std::string_view block_text, std::string_view block_hash,
                                 const common::Clock& clock = common::system_clock());
/// The same with `state`, what inspect_messages_for_marker(messages,
/// block_hash) answers, already known: the messages are not searched again.
/// With `made`, the change (if any) is told there.
Json inject_into_openai_messages(Json&& messages, const InjectionState& state, std::string_view block_text,
                                 std::string_view block_hash, const common::Clock& clock = common::system_clock(),
                                 std::optional<MessageEdit>* made = nullptr);

/// `messages` (an array, taken over) with a new first message {"role":
/// "system", "content": the marked block} in front of the client's, which
/// stay as they are: a client's spliced bytes keep everything but the
/// block's own message. With `made`, the insertion is told there.
Json insert_block_message(Json&& messages, std::string_view block_text, std::string_view block_hash,
                          const common::Clock& clock = common::system_clock(),
                          std::optional<MessageEdit>* made = nullptr);
/// The same with the message's content, the marked block, given.
Json insert_marked_message(Json&& messages, std::string&& marked, std::optional<MessageEdit>* made = nullptr);

/// What `current` (a block's text) says that `head` (the text of the block
/// a conversation opens with) does not: the lines of `current` that `head`
/// lacks, in their order; a run of them that follows a heading line of
/// `current` (one that opens with "#", "[" or "- ") the run does not hold is
/// preceded by that heading, and runs apart are separated by a line "…".
/// Blank lines never count as new. Empty when `current` adds nothing.
std::string block_changes(std::string_view head, std::string_view current);

/// An OpenAI-shaped message list (taken over) with `text` as a new user
/// message at the end of the conversation: after the last message, or, when
/// the list ends with assistant messages (a reply the client started),
/// before them. Every other message keeps its place and bytes. With `made`,
/// the insertion is told there. A value that is no array is returned as it
/// came.
Json append_user_turn_text(Json&& messages, std::string text, std::optional<MessageEdit>* made = nullptr);

/// The per-session decision, first rule that holds: turn 1 -> FRESH_FULL;
/// idle strictly longer than `stale_threshold_s` -> FRESH_FULL; unchanged
/// hash -> SKIP; otherwise APPEND_DELTA. Never REPLACE; reads no clock.
InjectionMode decide_injection_mode(std::int64_t turn_id, double last_turn_at,
                                    const std::optional<std::string>& last_block_hash,
                                    std::string_view current_block_hash, double now,
                                    double stale_threshold_s = SESSION_STALE_THRESHOLD);

/// Same, reading `turn_id`, `last_turn_at` and `last_block_hash` of the
/// proxy's session record. The caller holds the session lock.
template <class Session>
InjectionMode decide_injection_mode(const Session& session, std::string_view current_block_hash,
                                    double now,
                                    double stale_threshold_s = SESSION_STALE_THRESHOLD) {
  return decide_injection_mode(static_cast<std::int64_t>(session.turn_id),
                               static_cast<double>(session.last_turn_at), session.last_block_hash,
                               current_block_hash, now, stale_threshold_s);
}

/// "<!-- ty:delta from_hash=P to_hash=C ts=T -->\n" + content + "\n" +
/// MARKER_CLOSE, T being block_timestamp(C); content is `delta_content` when
/// given (even empty), else "Context updated to hash " + C.
std::string format_delta_message(std::string_view prev_hash, std::string_view curr_hash,
                                 std::optional<std::string_view> delta_content = std::nullopt,
                                 const common::Clock& clock = common::system_clock());

/// A new array: every message but the last, then {"role": "system",
/// "content": the delta text}, then the last message (the delta alone for an
/// empty array). Earlier messages keep their bytes.
Json append_delta_to_messages(const Json& messages, std::string_view prev_hash,
                              std::string_view curr_hash,
                              std::optional<std::string_view> delta_content = std::nullopt,
                              const common::Clock& clock = common::system_clock());
/// The same, made from `messages` itself (taken over: nothing is copied);
/// on a throw `messages` is left as it was. With `made`, an array's change
/// (the delta's insertion) is told there.
Json append_delta_to_messages(Json&& messages, std::string_view prev_hash, std::string_view curr_hash,
                              std::optional<std::string_view> delta_content = std::nullopt,
                              const common::Clock& clock = common::system_clock(),
                              std::optional<MessageEdit>* made = nullptr);

}  // namespace proxy::providers
