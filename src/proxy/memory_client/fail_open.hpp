// Fail-open counters: every place that lets a request pass without context
// (core offline, key refused, gated, unexpected error) records one event
// here, and `GET /health/detail` shows the snapshot under "fail_open".
//
// Details are meant to name an error's class and status only (see
// `failure_detail`): prompts, URLs with their queries and keys must never
// reach them. As a second line of defence `note_swallow` redacts
// credential-shaped text and keeps at most 240 characters.
//
// Thread safety: one process-wide lock guards the counters; both operations
// hold it only for in-memory work and may be called from any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace proxy::memory_client {

inline constexpr std::string_view REASON_CORE_OFFLINE = "core_offline";
/// The core's address is held by another local user; nothing was sent.
inline constexpr std::string_view REASON_CORE_OTHER_USER = "core_other_user";
inline constexpr std::string_view REASON_CORE_AUTH = "core_auth";
inline constexpr std::string_view REASON_HARNESS_GATED = "harness_gated";
inline constexpr std::string_view REASON_UNEXPECTED = "unexpected";
/// Defined with the others; a core read time-out arrives as CoreOfflineError
/// and is counted as "core_offline".
inline constexpr std::string_view REASON_TIMEOUT = "timeout";

inline constexpr std::string_view ROUTE_INJECT = "inject";
inline constexpr std::string_view ROUTE_RESPONSES = "responses";

/// Longest stored detail, in characters.
inline constexpr std::size_t FAIL_OPEN_DETAIL_MAX = 240;

/// Records one event under "<reason>:<route>" (or "<reason>" when the route
/// is empty): count + 1, time = now, and the detail when non-empty (an empty
/// detail keeps the key's previous one). Never throws.
void note_swallow(std::string_view reason, std::string_view detail = "", std::string_view route = "") noexcept;

/// The counters' snapshot: {"counts": {...}, "last_ts": {...},
/// "last_detail": {...}, "total": n}, a consistent copy taken under the
/// lock (maps keyed by event key, "total" the sum of "counts"); later events
/// do not change it. Never throws. Also the value of "fail_open" in
/// /health/detail.
nlohmann::ordered_json fail_open_snapshot();

/// Empties the counters (tests; the running proxy never resets them).
void reset_fail_open() noexcept;

/// The detail to record for a caught error: its class and, where it has one,
/// its status or transport kind, e.g. "CoreOfflineError (ConnectError)",
/// "CoreOfAnotherUserError (ServerOfAnotherUser)", "CoreAuthError (HTTP 401)", "CoreStatusError (HTTP 500)",
/// "HttpClientError (ReadError)", "JsonDecodeError". A HarnessGatedError
/// gives its own message, or "gated" when that is empty. Never the message
/// of any other error. Never throws.
std::string failure_detail(std::exception_ptr error) noexcept;

/// The reason code of a caught error of the context step: core_offline,
/// core_other_user, core_auth, harness_gated or unexpected. Never throws.
std::string_view failure_reason(std::exception_ptr error) noexcept;

/// note_swallow(failure_reason(error), failure_detail(error), route): what a
/// handler's context step calls from its catch-all. Never throws.
void note_context_failure(std::exception_ptr error, std::string_view route) noexcept;

}  // namespace proxy::memory_client
