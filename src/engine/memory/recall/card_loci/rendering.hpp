// The reader context of a retrieval packet: the plain text a reading model
// receives, keeping the three authority tiers of a packet apart under their
// own bracketed headings (authoritative state, an abstention, or
// non-authoritative source quotations). Text is produced only from a packet
// whose hash verifies, so a packet altered after it was built never reaches
// a reader. Pure; any thread.
#pragma once

#include <string>

#include "engine/memory/recall/card_loci/records.hpp"

namespace engine::memory::card_loci {

/// The state block when `authority` is "canonical" and a witness is
/// present (the value as canonical JSON, a history witness's whole
/// history), else the abstention block when `abstain` is set, else the
/// source block with one numbered line per evidence item in packet order
/// (stamped with `valid_from` when the packet was packed and the item has
/// one, else with `observed_at`). Lines are joined by single line feeds,
/// with none at the end; field values are inserted verbatim. Throws
/// CardLociError "invalid packet hash" when the packet does not verify, and
/// common::JsonEncodeError when it has no canonical form.
std::string render_context(const ConversationalMemoryPacket& packet);

}  // namespace engine::memory::card_loci
