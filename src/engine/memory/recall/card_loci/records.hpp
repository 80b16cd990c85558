// The vocabulary of card-and-loci retrieval, the conversational read plane
// of the memory engine: its version labels and limits, its two errors, the
// raw source a producer hands in, the hash-bound retrieval packet, and the
// question patterns. Raw conversational sources are kept as source-bound,
// never-authoritative evidence of the state index; canonical state is only
// ever answered through the index's witness.
//
// Records are plain values: they validate nothing when built (the
// operations that take them do), and a changed record is a copy. Constants
// and patterns are built once and read-only; everything here is safe to
// share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex.hpp"
#include "engine/errors.hpp"
#include "engine/memory/recall/card_loci/localized_evidence.hpp"
#include "engine/memory/answer/state_rung3/witness.hpp"

namespace engine::memory::card_loci {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view CARD_LOCI_VERSION = "card-loci-memory/v5";
inline constexpr std::string_view CARD_LOCI_RANKER_VERSION = "hierarchical-localizer/v4";
inline constexpr std::string_view CARD_LOCI_RERANKER_CONTRACT_VERSION = "bounded-cross-encoder/v1";
inline constexpr std::string_view CARD_LOCI_PACKER_VERSION = "card-loci-hybrid-packer/v2";
inline constexpr std::string_view SOURCE_ADAPTER_VERSION = "card-loci-source-adapter/v2";
/// SHA-256 (lowercase hex) of SOURCE_ADAPTER_VERSION: the producer contract
/// hash of every evidence record cut from a raw source.
extern const std::string SOURCE_ADAPTER_CONTRACT_HASH;

/// Hard cap, in code points, of one source segment.
inline constexpr std::int64_t SOURCE_SEGMENT_MAX_CHARS = 1200;
/// A cut of a longer source lies at least this many code points after the
/// segment's start.
inline constexpr std::int64_t SOURCE_SEGMENT_TARGET_MIN_CHARS = 600;
/// Default character budget of the reader context.
inline constexpr std::int64_t CARD_LOCI_CONTEXT_BUDGET_CHARS = 16000;
/// Evidence records one ingest call may store.
inline constexpr std::size_t CARD_LOCI_MAX_INGEST_RECORDS = 256;
/// Evidence ids per embedding lookup statement.
inline constexpr std::size_t CARD_LOCI_EMBEDDING_LOOKUP_IDS = 400;

/// "Base class for rejected CARD+LOCI operations." An invalid-value error,
/// so handlers of those handle it; the message is always a fixed text.
class CardLociError : public ValueError {
 public:
  using ValueError::ValueError;
};

/// "Raised when the opt-in kernel surface is disabled." Raised by the
/// memory kernel while its switch is off; nothing in this module raises it.
class CardLociDisabled : public CardLociError {
 public:
  using CardLociError::CardLociError;
};

/// One producer-supplied raw conversational source to ingest.
struct SourceMemory {
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string namespace_;
  std::string source_text;  ///< must not be blank once trimmed
  std::string source_ref;
  std::string valid_from;  ///< world or event time; may move backwards
  std::string extractor_version;
  std::string entity = "memory";
  std::string predicate = "episode";
  std::string channel_id;
  std::string actor_principal_id;
  std::string conversation_id;
  std::string session_id;
  std::string turn_id;
  /// Trusted transaction time; absent for ordinary online callers, whose
  /// evidence gets the store's time.
  std::optional<std::string> observed_at;

  bool operator==(const SourceMemory&) const = default;
};

/// The hash-bound packet a conversational reader consumes.
struct ConversationalMemoryPacket {
  std::string question;
  std::string category;
  std::string authority;  ///< "canonical", "surface" or "none"
  bool complete = false;
  bool abstain = false;
  std::string reason;
  bool evidence_scope_complete = false;
  std::string retrieval_context_hash;
  std::string preferred_namespace;
  std::string preferred_conversation_id;
  std::int64_t context_budget_chars = CARD_LOCI_CONTEXT_BUDGET_CHARS;
  std::string observed_before;
  std::string ranker_version = std::string(CARD_LOCI_RANKER_VERSION);
  std::string reranker_version;
  std::string packer_version;
  std::vector<std::pair<std::string, std::string>> candidate_locations;  ///< (conversation, session)
  std::int64_t candidate_pool_n = 0;
  std::int64_t packed_context_chars = 0;
  bool whole_history_coverage = false;
  double packer_session_fraction = 0.0;
  double packer_semantic_margin = 0.0;
  std::int64_t packer_min_chunks = 0;
  std::int64_t packer_max_chunks = 0;
  std::string query_shape;
  std::string retrieval_route;
  std::string query_type_hint;
  bool query_type_hint_mismatch = false;
  std::vector<std::string> required_evidence_slots;
  std::vector<std::string> covered_evidence_slots;
  std::vector<std::string> missing_evidence_slots;
  std::string answer_policy;
  std::optional<state_rung3::AuthoritativeStateWitness> canonical_witness;
  std::vector<LocalizedEvidence> evidence;
  std::vector<std::string> query_terms;
  std::string packet_version = std::string(CARD_LOCI_VERSION);
  std::string packet_hash;

  /// The 36 fields by name, in field order: the witness and each evidence
  /// item as their own field mappings, locations as two-text arrays, an
  /// absent witness as null. Without `with_evidence`, "evidence" is an
  /// empty list (for writers that put the items in themselves).
  Json to_json(bool with_evidence = true) const;
  bool operator==(const ConversationalMemoryPacket&) const = default;
};

/// A supported question (case-insensitive, whole words).
const common::Regex& _QUESTION();
/// A question about a relation across facts (case-insensitive).
const common::Regex& _RELATIONAL_MULTIHOP();
/// A question that leans on earlier conversation (case-insensitive).
const common::Regex& _CONTEXT_DEPENDENT();

}  // namespace engine::memory::card_loci
