/*
 * Turns a verified packet into the text handed to a reading model. render_context checks the hash,
 * then picks one of three builders in a fixed order: state, abstention, source quotations. The
 * builders read the packet without changing it and check nothing themselves, so they rely on that
 * gate and on its test for a present witness.
 */
#include "engine/memory/recall/card_loci/rendering.hpp"

#include <vector>

#include "engine/memory/recall/card_loci/hashing.hpp"

namespace engine::memory::card_loci {

namespace {

// An empty list gives an empty string, and a single item comes back without a separator.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string state_block(const ConversationalMemoryPacket& packet) {
  const auto& witness = *packet.canonical_witness;
  Json value = witness.value;
  // For a history witness the single value is replaced by an array of its events, in stored order.
  if (witness.mode == "history") {
    value = Json::array();
    for (const auto& event : witness.history) value.push_back(event);
  }
  return joined({"[CANONICAL STATE — AUTHORITATIVE]", "category: " + packet.category,
                 "resolution: " + witness.resolution, "value: " + _canonical(value),
                 "witness_hash: " + witness.witness_hash},
                "\n");
}

std::string abstention_block(const ConversationalMemoryPacket& packet) {
  const std::string missing =
      packet.missing_evidence_slots.empty() ? "supported evidence" : joined(packet.missing_evidence_slots, ", ");
  return joined({"[INSUFFICIENT MEMORY EVIDENCE]",
                 std::string("scope: ") + (packet.evidence_scope_complete ? "complete" : "open"), "missing: " + missing,
                 "instruction: abstain; do not infer a missing fact"},
                "\n");
}

std::string source_block(const ConversationalMemoryPacket& packet) {
  const bool packed = !packet.packer_version.empty();
  std::size_t expected = 512;
  // Only a size estimate that spares regrowing the string; the 80 bytes per item cover number,
  // timestamp and punctuation. Going over it costs a reallocation, never a truncation.
  for (const auto& item : packet.evidence)
    expected += item.source_quote.size() + item.source_ref.size() + item.evidence_hash.size() + 80;
  std::string out;
  out.reserve(expected);
  out += "[SOURCE-BOUND EVIDENCE — NON-AUTHORITATIVE]\ncategory: " + packet.category +
         "\ninstruction: answer only from these quotations; abstain if insufficient";
  if (packed) out += "\npacking: relevance-selected, rendered in event-time order";
  if (!packet.retrieval_route.empty()) out += "\nretrieval_route: " + packet.retrieval_route;
  for (std::size_t i = 0; i < packet.evidence.size(); ++i) {
    const auto& item = packet.evidence[i];
    const std::string& stamp = packed && !item.valid_from.empty() ? item.valid_from : item.observed_at;
    out += '\n';
    out += std::to_string(i + 1);
    out += ". [";
    out += stamp;
    out += "] ";
    out += item.source_quote;
    out += " (source=";
    out += item.source_ref;
    out += "; evidence_hash=";
    out += item.evidence_hash;
    out += ')';
  }
  return out;
}

}  // namespace

std::string render_context(const ConversationalMemoryPacket& packet) {
  if (!verify_packet(packet)) throw CardLociError("invalid packet hash");
  // Comes before the abstain test, so a canonical packet that abstains still shows its state with
  // the resolution line. A packet marked canonical but without a witness falls through to the
  // branches below.
  if (packet.authority == "canonical" && packet.canonical_witness) return state_block(packet);
  if (packet.abstain) return abstention_block(packet);
  return source_block(packet);
}

}  // namespace engine::memory::card_loci
