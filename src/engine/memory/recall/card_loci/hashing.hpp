// One byte-exact form for every hash and timestamp of card-and-loci
// retrieval, so that the same content always yields the same hash and a
// packet can be checked against its hash later. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/memory/recall/card_loci/records.hpp"

namespace engine::memory::card_loci {

/// Canonical JSON: no blanks, keys sorted at every depth, non-ASCII kept,
/// floats in shortest round-trip form. Throws common::JsonEncodeError for
/// NaN, infinities and text that is not UTF-8.
std::string _canonical(const Json& value);

/// Lowercase hex SHA-256 of the text's UTF-8 bytes.
std::string _sha(std::string_view value);

/// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC of an ISO-8601 date or date-time
/// (trimmed; an upper-case "Z" reads as "+00:00"; no offset means UTC), or
/// "" for a blank value (what an absent one is too). CardLociError "<field> must be an
/// ISO-8601 timestamp" for any other text; OverflowError when the instant,
/// once in UTC, leaves the years 1 to 9999.
std::string _canonical_time(std::string_view value, std::string_view field = "observed_before");

/// A copy of `packet` whose `packet_hash` is the SHA-256 of the canonical
/// JSON of every other field (nested records as full field mappings).
/// Throws common::JsonEncodeError for a non-finite number anywhere.
ConversationalMemoryPacket _with_hash(const ConversationalMemoryPacket& packet);

/// Whether `packet_hash` is set and equals the hash recomputed now (exact
/// text comparison). Throws as `_with_hash`.
bool verify_packet(const ConversationalMemoryPacket& packet);

}  // namespace engine::memory::card_loci
