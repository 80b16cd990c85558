/*
 * Computes the digest that ties a memory packet to its content, and brings timestamps into one UTC
 * form. _with_hash stores the digest, and verify_packet recomputes it the same way and compares.
 */
#include "tessary_orvo/memory/card_loci/hashing.hpp"

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"

namespace tessary_orvo::memory::card_loci {

namespace {

std::string packet_hash_of(const ConversationalMemoryPacket& packet) {
  Json mapping = packet.to_json();
  // A hash cannot cover itself; with the field removed, stamping a packet and checking it later
  // digest the same JSON.
  mapping.erase("packet_hash");
  return _sha(_canonical(mapping));
}

}  // namespace

std::string _canonical(const Json& value) { return common::dumps(value, common::json_style::canonical); }

std::string _sha(std::string_view value) { return common::sha256_hex(value); }

// Blank input gives an empty string, not an error. An offset is converted, so 12:00+02:00 comes
// out as 10:00 UTC.
std::string _canonical_time(std::string_view value, std::string_view field) {
  const std::string_view text = common::strip(value);
  if (text.empty()) return "";
  bool out_of_range = false;
  const auto t = common::parse_iso8601_strict(common::replace_all(text, "Z", "+00:00"), &out_of_range);
  if (!t) {
    if (out_of_range) throw OverflowError(std::string(field) + " is outside the years 1 to 9999 once in UTC");
    throw CardLociError(std::string(field) + " must be an ISO-8601 timestamp");
  }
  return common::iso_utc_z(*t, common::TimeSpec::Microseconds);
}

ConversationalMemoryPacket _with_hash(const ConversationalMemoryPacket& packet) {
  ConversationalMemoryPacket out = packet;
  out.packet_hash = packet_hash_of(packet);
  return out;
}

bool verify_packet(const ConversationalMemoryPacket& packet) {
  // A packet that was never stamped fails without being hashed.
  if (packet.packet_hash.empty()) return false;
  return packet.packet_hash == packet_hash_of(packet);
}

}  // namespace tessary_orvo::memory::card_loci
