// What the operator sees in the proxy's log when the core or a provider
// fails, the receipt headers of proxied replies, and the test whether a
// request about to go upstream really carries the current context block.
//
// Warnings go to "harness.server" at error level, start with a line break and
// indent every line by two spaces. An HTTP client error appears only by its
// kind ("ConnectError", "ReadTimeout", ...), never by its text, and an
// address without userinfo and query: a protocol error's text can echo
// rejected header bytes, credentials included.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "common/net/http.hpp"
#include "proxy/providers/base.hpp"
#include "settings/diagnostic_events.hpp"

namespace proxy::upstream {

/// The name an error is reported by: the kind of an HttpClientError, else
/// the error's type name (without namespaces).
std::string error_class_name(const std::exception& error);

/// The core could not be reached or timed out: the error's text (the core
/// client's own message) and "Forwarding request to upstream without context
/// injection.".
void _warn_core_offline(const std::exception& error);
/// The core refused the API key; the same two lines.
void _warn_core_auth(const std::exception& error);
/// The provider answered 401 for `upstream_url`.
void _warn_upstream_401(std::string_view upstream_url);

/// "Upstream request failed (<kind>). Check the provider URL, network
/// connection, and stored credential."
std::string _safe_upstream_error_message(const std::exception& error);
std::string _safe_upstream_error_message(std::string_view error_kind);

/// Appends a diagnostic event without blocking the caller: the event log is a
/// file, so the write runs later on the worker pool (in the order posted; see
/// common::net::post_background). For code on the proxy's event loop.
void emit_event_off_loop(settings::EventValue event, settings::EventValue status,
                         settings::EventFields fields = {}) noexcept;

/// Logs the unreachable warning with the safe error text and hands the
/// diagnostic event "upstream.request"/"error" (component "harness", detail
/// the safe text) to emit_event_off_loop. Never throws.
void _warn_upstream_unreachable(std::string_view upstream_url, const std::exception& error);

/// "X-Quillmere-Route": provider, "X-Quillmere-Protocol": protocol, and with
/// `measured` "x-quillmere-answer-assurance": "measured-risk-unverified".
common::net::Headers _receipt_headers(std::string_view provider_id, std::string_view protocol, bool measured = false);

/// True when "ty:hash=" + `block_hash` occurs in a string (or key) of the
/// body `shim` would send for `parsed`. Walks the body's strings rather than
/// writing it out again; any error (the shim's serialisation failing
/// included) gives false, which makes the caller place the full block.
bool _serialized_request_has_context_hash(const providers::ProviderShim& shim, const providers::ParsedRequest& parsed,
                                          std::string_view block_hash);
/// The same test on an already serialised body.
bool body_has_context_hash(const nlohmann::ordered_json& body, std::string_view block_hash);

}  // namespace proxy::upstream
