/*
 * Renders a conversational memory packet as one newline-joined text block, once its hash has been
 * checked. render_context picks one of three builders: canonical state, abstention, or numbered
 * source quotations. Each builder gathers its lines and passes them to joined, and none changes
 * the packet.
 */
#include "tessary_orvo/memory/card_loci/rendering.hpp"

#include <vector>

#include "tessary_orvo/memory/card_loci/hashing.hpp"

namespace tessary_orvo::memory::card_loci {

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// Dereferences canonical_witness without a test, so the caller must have checked that it is set,
// as render_context does.
std::string state_block(const ConversationalMemoryPacket& packet) {
  const auto& witness = *packet.canonical_witness;
  Json value = witness.value;
  // In history mode the rendered value is an array of the history events in stored order, and
  // witness.value is left out. An empty history renders as an empty array.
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
  std::vector<std::string> lines{"[SOURCE-BOUND EVIDENCE — NON-AUTHORITATIVE]", "category: " + packet.category,
                                 "instruction: answer only from these quotations; abstain if insufficient"};
  if (packed) lines.emplace_back("packing: relevance-selected, rendered in event-time order");
  if (!packet.retrieval_route.empty()) lines.push_back("retrieval_route: " + packet.retrieval_route);
  for (std::size_t i = 0; i < packet.evidence.size(); ++i) {
    const auto& item = packet.evidence[i];
    // A packed packet shows valid_from, but an item without one falls back to observed_at, so both
    // kinds of date can stand in one list.
    const std::string& stamp = packed && !item.valid_from.empty() ? item.valid_from : item.observed_at;
    lines.push_back(std::to_string(i + 1) + ". [" + stamp + "] " + item.source_quote + " (source=" + item.source_ref +
                    "; evidence_hash=" + item.evidence_hash + ")");
  }
  return joined(lines, "\n");
}

}  // namespace

std::string render_context(const ConversationalMemoryPacket& packet) {
  if (!verify_packet(packet)) throw CardLociError("invalid packet hash");
  // Canonical state wins over the abstain flag. A packet marked canonical but carrying no witness
  // goes on to the abstain test and then to the source quotations.
  if (packet.authority == "canonical" && packet.canonical_witness) return state_block(packet);
  if (packet.abstain) return abstention_block(packet);
  return source_block(packet);
}

}  // namespace tessary_orvo::memory::card_loci
