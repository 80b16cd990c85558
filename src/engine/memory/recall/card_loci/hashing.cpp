/*
 * Turns values, timestamps and whole packets into one fixed text form and hashes that text.
 * Setting a packet's hash and checking it later both go through `packet_hash_of`, so the two work
 * on the same bytes. The packet text comes from two writers: quotations are written straight from
 * their records, the other members pass through `_canonical`. Both writers have to agree on key
 * order, escaping and number form, because a difference of one byte gives another hash.
 */
#include "engine/memory/recall/card_loci/hashing.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"

namespace engine::memory::card_loci {

namespace {

// JSON has no form for NaN or infinity, so such a score ends the hashing with an exception instead
// of putting unreadable text under the hash.
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) throw common::JsonEncodeError("Out of range float values are not JSON compliant");
  out += common::float_repr(value);
}

// An absent score keeps its member and is written as null, so "no score" and a score of 0.0 give
// different hashes.
void append_optional(std::string& out, const std::optional<double>& value) {
  if (value)
    append_float(out, *value);
  else
    out += "null";
}

void append_int(std::string& out, std::int64_t value) { out += std::to_string(value); }

void append_text(std::string& out, std::string_view value) { common::append_json_string(out, value, false); }

// The canonical JSON of one evidence item, written straight from the record:
// the members in sorted order, exactly as `_canonical(item.to_json())`
// writes them (and failing the same way), without building the mapping,
// since every render hashes every quotation again.
void append_item(std::string& out, const LocalizedEvidence& e) {
  // The order of these literals is the byte order of the names and is kept by hand. A field added
  // to the record needs its own lines here at its sorted place, or the hash will not cover it.
  out += "{\"authority\":";
  append_text(out, e.authority);
  out += ",\"base_rank\":";
  append_int(out, e.base_rank);
  out += ",\"combined_score\":";
  append_float(out, e.combined_score);
  out += ",\"conversation_id\":";
  append_text(out, e.conversation_id);
  out += ",\"entity\":";
  append_text(out, e.entity);
  out += ",\"evidence_hash\":";
  append_text(out, e.evidence_hash);
  out += ",\"evidence_id\":";
  append_text(out, e.evidence_id);
  out += ",\"extractor_version\":";
  append_text(out, e.extractor_version);
  out += ",\"fused_score\":";
  append_optional(out, e.fused_score);
  out += ",\"lexical_score\":";
  append_float(out, e.lexical_score);
  out += ",\"location_rank\":";
  append_int(out, e.location_rank);
  out += ",\"matched_terms\":[";
  for (std::size_t i = 0; i < e.matched_terms.size(); ++i) {
    if (i) out += ',';
    append_text(out, e.matched_terms[i]);
  }
  out += "],\"namespace\":";
  append_text(out, e.namespace_);
  out += ",\"observed_at\":";
  append_text(out, e.observed_at);
  out += ",\"predicate\":";
  append_text(out, e.predicate);
  out += ",\"promoted\":";
  out += e.promoted ? "true" : "false";
  out += ",\"rerank_rank\":";
  append_int(out, e.rerank_rank);
  out += ",\"rerank_score\":";
  append_optional(out, e.rerank_score);
  out += ",\"semantic_score\":";
  append_optional(out, e.semantic_score);
  out += ",\"session_id\":";
  append_text(out, e.session_id);
  out += ",\"source_hash\":";
  append_text(out, e.source_hash);
  out += ",\"source_quote\":";
  append_text(out, e.source_quote);
  out += ",\"source_ref\":";
  append_text(out, e.source_ref);
  out += ",\"turn_id\":";
  append_text(out, e.turn_id);
  out += ",\"valid_from\":";
  append_text(out, e.valid_from);
  out += ",\"within_location_rank\":";
  append_int(out, e.within_location_rank);
  out += '}';
}

// `_canonical` of every field but the hash. The top level is written key by
// key in sorted order, each value in its own canonical form, which is the
// text it has inside the whole (no blanks, keys sorted at every depth).
std::string packet_canonical(const ConversationalMemoryPacket& packet) {
  Json mapping = packet.to_json(false);
  // The hash cannot cover itself. Dropping the member also makes the text independent of whatever
  // hash the packet holds now, which is what lets a later check reproduce it.
  mapping.erase("packet_hash");
  // The views and pointers refer into `mapping`, which must stay alive and unchanged until the
  // loop below ends.
  std::vector<std::pair<std::string_view, const Json*>> members;
  for (const auto& [key, value] : mapping.items()) members.emplace_back(key, &value);
  std::sort(members.begin(), members.end());
  // A size guess, not a limit: two quotations of 100 bytes reserve 4096 + 2 * 1124 = 6344 bytes,
  // and the string still grows if that is too little.
  std::size_t expected = 4096;
  for (const auto& e : packet.evidence) expected += e.source_quote.size() + 1024;
  std::string out;
  out.reserve(expected);  // one allocation, not one per doubling
  out += '{';
  for (const auto& [key, value] : members) {
    // Before the first member the text is just the opening brace, so a size above 1 means a comma
    // is due.
    if (out.size() > 1) out += ',';
    append_text(out, key);
    out += ':';
    if (key != "evidence") {
      out += _canonical(*value);
      continue;
    }
    out += '[';
    for (std::size_t i = 0; i < packet.evidence.size(); ++i) {
      if (i) out += ',';
      append_item(out, packet.evidence[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string packet_hash_of(const ConversationalMemoryPacket& packet) { return _sha(packet_canonical(packet)); }

}  // namespace

std::string _canonical(const Json& value) { return common::dumps(value, common::json_style::canonical); }

std::string _sha(std::string_view value) { return common::sha256_hex(value); }

std::string _canonical_time(std::string_view value, std::string_view field) {
  const std::string_view text = common::strip(value);
  if (text.empty()) return "";
  bool out_of_range = false;
  // For example, "2024-05-01T12:00:00+02:00" ends up as "2024-05-01T10:00:00.000000Z". The fixed
  // width makes text order equal to time order.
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
  // A packet without a hash fails before any text is built, so a non-finite score in it raises
  // nothing here.
  if (packet.packet_hash.empty()) return false;
  return packet.packet_hash == packet_hash_of(packet);
}

}  // namespace engine::memory::card_loci
