// The request body reader of the protocol handlers: the body as a JSON
// object, read under a 32 MiB cap that applies while the bytes arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "proxy/server/kept_messages.hpp"

namespace proxy::server {

/// 32 MiB: the largest request body the proxy reads (exactly this many bytes
/// pass).
inline constexpr std::size_t MAX_BODY_BYTES = 33554432;

/// The body as a JSON object (key order and duplicates as the client sent
/// them), or an empty object for an empty body. Throws the proxy's refusal
/// (`_openai_http_error`): 413 "Request body exceeds 33554432 bytes" for a
/// declared or actual length above the cap (an announced one is refused
/// unread); 400 "Failed to read body: ..." when reading fails; 400 "Invalid
/// JSON body: ..." for text that is not JSON (UTF-8, or UTF-16/UTF-32 as
/// recognised from a BOM or the zero-byte pattern; the tokens NaN, Infinity
/// and -Infinity and numbers beyond a double's range included); 400 "JSON body must be an
/// object" for any other JSON value. Bodies that `decodes_on_loop` refuses
/// are decoded on the worker pool, those of 1 MiB and more by
/// `decode_large_json_body`.
common::net::Task<nlohmann::ordered_json> _read_json_body(common::net::Request& request);

/// A body read by `read_json_body_and_text`.
struct JsonBody {
  nlohmann::ordered_json value;
  /// The client's bytes when they are UTF-8 JSON text that `value` was read
  /// from as it stands (no byte order mark, no other encoding); otherwise
  /// empty. A road may forward them with its changes spliced in.
  std::string text;
  /// Where the value's messages lie in `text`, for keep_messages.
  MessagesRead messages_read;
};

/// `_read_json_body`, keeping the client's bytes beside the value (the
/// same refusals). The messages a conversation's earlier request gave to
/// keep_messages are taken over where the text repeats them.
common::net::Task<JsonBody> read_json_body_and_text(common::net::Request& request);

/// Bodies up to this size are decoded on the loop that read them when they
/// hold few values for their size (a conversation's long texts): the
/// hand-over to the worker pool and back would cost about what their decode
/// does, and the decode there reads the body from another core's cache (a
/// 1 MiB conversation took a quarter more CPU handed over than decoded
/// where it was read, in about 0.2 ms).
inline constexpr std::size_t INLINE_TEXT_BODY_BYTES = 2 * 1024 * 1024;
/// ... that is, at least this many bytes per comma or colon.
inline constexpr std::size_t INLINE_BYTES_PER_VALUE = 64;

/// Whether `_read_json_body` decodes `body` on the loop: up to
/// common::net::INLINE_DECODE_BYTES always, up to INLINE_TEXT_BODY_BYTES
/// when it holds at most one comma or colon per INLINE_BYTES_PER_VALUE
/// bytes; larger or denser bodies go to the worker pool, where many small
/// values hold up no other request.
bool decodes_on_loop(std::string_view body);

/// The decoding step alone (steps after reading): bytes to JSON object, with
/// the same refusals.
nlohmann::ordered_json decode_json_body(const std::string& raw);

/// `decode_json_body` for large bodies, which `_read_json_body` uses from
/// 1 MiB on: arrays of 4096 numbers, booleans and nulls and more become
/// packed arrays (common/json_text.hpp), except within the members the roads
/// read element by element ("model", "messages", "tools", "stream",
/// "system", "contents", "systemInstruction", "input", "instructions",
/// "prompt" and the routing option), which are read as by
/// `decode_json_body`. Written back with `common::dumps`, the value gives the
/// same text as `decode_json_body`'s in every style.
nlohmann::ordered_json decode_large_json_body(const std::string& raw);

/// Raw bytes of large bodies (1 MiB and more) in the hands of handlers at
/// once, process-wide: from reading until the request's answer is sent (a
/// decoded body and the copies a road makes of it cost many times its
/// size). A body is charged for what it holds, in steps of a MiB as it
/// arrives, and, while it is read, for the rest of its length too (its
/// Content-Length, or the cap for a body without one) as long as its bytes
/// come at a pace that brings all of it within LARGE_BODY_GRACE plus
/// LARGE_BODY_FILL of its admission: a body that falls behind is charged
/// for what has arrived alone, so a length announced and then trickled
/// holds no more than was sent. A body announced at 1 MiB or more is
/// admitted before it is read, one without a length once it reaches 1 MiB,
/// when its whole length fits; a body that would pass the budget (at its
/// admission or, fallen behind, at a step) waits (LARGE_BODY_WAIT at most)
/// until others are done; a body always fits while no other large one is
/// held.
inline constexpr std::size_t LARGE_BODY_BUDGET = 2 * MAX_BODY_BYTES;
inline constexpr std::chrono::milliseconds LARGE_BODY_WAIT{10000};
inline constexpr std::chrono::milliseconds LARGE_BODY_GRACE{1000};
inline constexpr std::chrono::milliseconds LARGE_BODY_FILL{10000};

/// Takes `bytes` of the large-body budget for a body already read, waiting
/// for it as above; the budget is given back when the returned token is
/// destroyed. Throws 503 "Too many large request bodies at once; retry
/// shortly" when it stayed taken for LARGE_BODY_WAIT.
common::net::Task<std::shared_ptr<void>> take_large_body_budget(std::size_t bytes);

}  // namespace proxy::server
