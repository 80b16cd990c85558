// The model-assisted first step from one raw, authenticated user turn to
// state: a model callable quotes the turn, and each quote it names becomes
// span-bound surface evidence under the producer's contract, or a rejection
// entry with its position and reason. Evidence carries no authority; it
// becomes state only through promotion (`promotion.hpp`).
//
// The storage scope always comes from the caller's `DialogueStateScope`,
// never from the model: the model may name only declared keys, quote the
// turn and report the quoted value. Offsets are derived from the quote
// (code points of the untrimmed turn, half-open) and the stored surface
// value is always the quoted `source_value`, never the model's `value`.
//
// Pure apart from the one model call: no database, no clock, no shared
// state. Runs on the caller's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/base/state_index/surface_evidence.hpp"
#include "engine/memory/answer/state_rung3/producer_schema.hpp"

namespace engine::memory::state_rung3 {

/// One rejected candidate or evidence: its 0-based position, as decimal
/// text, and the message that rejected it.
struct RejectionEntry {
  std::string index;
  std::string reason;

  /// {"index", "reason"}
  Json to_json() const;
  bool operator==(const RejectionEntry&) const = default;
};

/// Source-bound candidates of one turn that carry no state authority.
struct SurfaceEvidenceBatch {
  std::vector<state_index::StateSurfaceEvidence> evidence;  ///< in reply order
  std::vector<RejectionEntry> rejected;                     ///< in reply order
  std::string source_hash;                                  ///< SHA-256 of the raw turn
  std::string extractor_version;                            ///< "<producer>;contract=<schema>"
  std::string producer_contract_hash;
  std::string schema_version = std::string(RUNG3_EXTRACTOR_SCHEMA);
};

/// The model callable: the prompt in, the reply text out.
using ExtractFn = std::function<std::string(const std::string& prompt)>;

/// The fixed model-facing prompt: the instruction text, the namespace quoted
/// as the scripting world's repr() writes it, the model-facing schema in
/// canonical JSON and the raw turn unchanged. Checks nothing.
std::string build_state_extraction_prompt(std::string_view raw_dialogue, std::string_view namespace_,
                                          const std::vector<Json>& allowed_keys);

/// Validates the turn and the scope, calls `extract_fn` once and reads its
/// reply. Whole-call refusals raise Rung3StateError (before the call:
/// "raw_dialogue is required", "raw_dialogue exceeds 131072 UTF-8 bytes",
/// "raw_dialogue must be valid UTF-8", "extractor_version is required",
/// "new extraction cannot use legacy/unknown", "namespace is required",
/// "source_ref is required", "Rung-3 state extraction accepts authenticated
/// user turns only", the producer schema's own refusals; after it:
/// "extractor must return strict JSON", "extractor response must contain
/// only events", "events must be a list", "extractor returned more than 256
/// events"). Whatever `extract_fn` raises passes through. Each candidate is
/// then checked on its own: a Rung3StateError, type or invalid-value error
/// rejects it; any other error ends the call.
SurfaceEvidenceBatch extract_rung3_surface_evidence(std::string_view raw_dialogue, const DialogueStateScope& scope,
                                                    std::string_view extractor_version, const ExtractFn& extract_fn);

}  // namespace engine::memory::state_rung3
