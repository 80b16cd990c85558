// What the bridges have obtained from the decision service since the
// process started: per operation, the verified decisions and the fallbacks
// by error kind, with the last fallback's message. A missing key or a dead
// service would otherwise look exactly like "no memory".
//
// The record holds no content: operation ids, error type names and the
// fixed messages of the decision path only, never an item, a query or an
// id. The first fallback of each (operation, kind) writes one warning.
//
// Process-wide and thread-safe (one mutex, held only to update or copy).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace engine::memory::bridges {

/// Name of the logger that the first fallbacks warn on.
inline constexpr std::string_view BRIDGE_LOGGER = "tessary_orvo.memory.bridges";

/// Counts one verified decision that was mapped back.
void record_decided(std::string_view operation);

/// Counts one fallback of `operation` caused by an error of type `kind`
/// whose message was `message` (kept cut to 200 code points). Warns the
/// first time this (operation, kind) pair falls back.
void record_fallback(std::string_view operation, std::string_view kind, std::string_view message);

/// {op: {"decided": n, "fallbacks": {kind: n}, "last_fallback": text}}:
/// operations and kinds sorted by name, "last_fallback" empty while there was
/// none. `decisions_snapshot` (frame.hpp) adds the transport.
nlohmann::ordered_json operations_snapshot();

/// Forgets every count and which pairs have warned (tests).
void reset_decision_counters();

}  // namespace engine::memory::bridges
