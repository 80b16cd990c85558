// What the model roads of the proxy share when they carry a provider's answer
// back: the figures a finished model call hands to its turn record, the
// allow-listed copy of upstream reply headers, the whole relay of an answer
// that is not streamed, the 502 answer of an unreachable provider, and the
// start of a turn record as a tracked background task.
//
// Everything here runs on the proxy's event loop; nothing blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_splice.hpp"
#include "common/net/http.hpp"
#include "proxy/providers/placed_block.hpp"
#include "proxy/upstream/answer_guard.hpp"

namespace proxy::server {
class ProxyApp;
}

namespace proxy::roads {

/// What an ended model call tells its turn record. `actual_output` is the
/// provider's or the counted output (the chat relays pass 0 when nothing was
/// measured); `ttft_ms` is absent when no byte of the answer arrived.
struct TurnFigures {
  std::optional<std::int64_t> actual_input;
  std::optional<std::int64_t> actual_output;
  std::int64_t cached_input_tokens = 0;
  std::optional<std::string> cache_measurement_source;
  std::optional<std::int64_t> ttft_ms;
  bool incomplete = true;
  /// `actual_input` / `actual_output` is the proxy's estimate, not the
  /// provider's report (the record's tokens_estimated).
  bool input_estimated = false;
  bool output_estimated = false;
};

/// A handler's turn record. The task it returns runs in the background after
/// the handler may have returned, so it must own what it uses: copy the
/// request's values into the coroutine's parameters (never capture them by
/// reference, nor rely on the recorder object itself staying alive).
using TurnRecorder = std::function<common::net::Task<void>(TurnFigures)>;

/// Starts `recorder(figures)` as a background task of `app` on the caller's
/// loop (a failure is logged by the task registry); returns at once. Does
/// nothing for an empty recorder.
common::net::Task<void> start_turn_record(server::ProxyApp& app, const TurnRecorder& recorder, TurnFigures figures);

/// The upstream reply headers a client may see: those whose lower-cased names
/// are in UPSTREAM_RESPONSE_HEADERS and the retry and rate-limit headers
/// (upstream::is_retry_reply_header), in upstream order under their upstream
/// names; a name repeated upstream is passed once with its values joined by
/// ", ".
common::net::Headers allowed_upstream_headers(const common::net::Headers& upstream);

/// The route and protocol receipt headers ("X-Quillmere-Route",
/// "X-Quillmere-Protocol") set over `headers` (a name present is replaced).
void set_receipt_headers(common::net::Headers& headers, std::string_view provider_id, std::string_view protocol);

/// The whole relay of an upstream answer: its status and body bytes as they
/// are, the allowed upstream headers, the assurance header when `assured`,
/// then the receipt headers; content-type is the upstream one, else
/// "application/json".
common::net::Response relayed_answer(int status, const common::net::Headers& upstream_headers, std::string body,
                                     std::string_view provider_id, std::string_view protocol, bool assured);

/// `_safe_upstream_error_message` of a transport failure (its kind only).
std::string safe_upstream_error_message(const common::net::HttpClientError& error);

/// `_warn_upstream_unreachable` (operator log and diagnostic event), then the
/// 502 answer {"error": {"message": <safe message>, "type":
/// "connection_error"}} with the receipt headers only.
common::net::Response upstream_unreachable_answer(std::string_view upstream_url,
                                                  const common::net::HttpClientError& error,
                                                  std::string_view provider_id, std::string_view protocol);

/// `_warn_upstream_401`: the operator's guidance for an upstream 401.
void warn_upstream_401(std::string_view upstream_url);

/// A 502 with {"error": {"message": message, "type": type}} (", " and ": "
/// separators, ASCII escapes) and the receipt headers.
common::net::Response proxy_error_answer(int status, std::string_view message, std::string_view type,
                                         std::string_view provider_id, std::string_view protocol);

/// The request body as it goes upstream: compact JSON, UTF-8 kept. Throws
/// common::JsonEncodeError for a value that has no JSON form (NaN).
std::string upstream_body_text(const nlohmann::ordered_json& body);

/// Client bodies from this size on are forwarded as their own bytes with the
/// changes spliced in; a smaller one costs about as much to write anew.
inline constexpr std::size_t SPLICE_FROM_BYTES = 32 * 1024;

/// The text of `forwarded` as it goes upstream when the client sent
/// `client_text` (whose members' parsed values `client_member` gives): from
/// `splice_from` bytes on, the client's own bytes with the road's changes
/// spliced in, which parse to `forwarded` and are the same whenever the
/// client's bytes and the changes are (common::splice_json_object);
/// `upstream_body_text(forwarded)` for a shorter text and where the splice
/// cannot be sure of its text. Throws as `upstream_body_text`. `known`
/// tells how members the road changed in a known way came from the
/// client's (their parsed values need not be at hand).
std::string forwarded_body_text(std::string_view client_text, const nlohmann::ordered_json& forwarded,
                                const std::function<const nlohmann::ordered_json*(std::string_view)>& client_member,
                                std::size_t splice_from = SPLICE_FROM_BYTES,
                                std::span<const common::JsonArrayEdit> known = {});

/// forwarded_body_text in pieces (common::SplicedText): the long unchanged
/// stretches of a spliced body stay views into `client_text`, which must
/// outlive them.
/// `placed`, when given, is the block the shim placed as a message of its
/// own: wherever the body holds its content, its literal is sent from
/// where it is kept (the pieces keep it alive) instead of written anew.
/// The bytes are the same. `array`, when given, is a member of
/// `client_text` whose elements the body reader found already.
common::SplicedText forwarded_body_pieces(
    std::string_view client_text, const nlohmann::ordered_json& forwarded,
    const std::function<const nlohmann::ordered_json*(std::string_view)>& client_member,
    std::size_t splice_from = SPLICE_FROM_BYTES, std::span<const common::JsonArrayEdit> known = {},
    const std::shared_ptr<const providers::PlacedBlock>& placed = nullptr,
    const common::KnownJsonArray* array = nullptr);

/// An integer member of `object` (a JSON integer; booleans and floats are
/// not), else absent.
std::optional<std::int64_t> integer_member(const nlohmann::ordered_json& object, std::string_view key);

/// Whole milliseconds from `since` until now on the monotonic clock.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace proxy::roads
