// Surface evidence: what a reader (a model reading one user turn, or a
// source ingest cutting raw text into quotes) saw, one record per claim,
// bound to an exact span of an exact source and never authoritative. It is
// kept append-only in `memory_state_surface_evidence` and never answers a
// state read. It becomes state only through a promotion that is bound to
// the same source, scope and producer contract; the promoted event is then
// appended through the ordinary append path, in the same transaction as the
// evidence rows.
//
// An evidence id addresses the span (identity, key, operation, source and
// offsets, extractor and contract), not the value read from it: re-reading
// the same span is a replay, never a duplicate. The evidence hash binds the
// full content of a record, the promotion hash the parser decision.
//
// Ingest owns its immediate write transaction; the reads run one statement
// each under the identity gate, which they always pass through. Run on the
// caller's thread; one connection must not serve two threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/base/state_index/append.hpp"
#include "engine/memory/base/state_index/records.hpp"

namespace engine::memory::state_index {

/// One span-bound, non-authoritative claim. Empty texts are "absent".
struct StateSurfaceEvidence {
  std::string evidence_id;  ///< `surface_evidence_id` of the record
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string namespace_;
  std::string entity;
  std::string predicate;
  std::string valid_from;
  std::string source_ref;
  std::string source_hash;
  std::string source_quote;
  std::int64_t source_start = 0;  ///< code points, half-open span
  std::int64_t source_end = 0;
  std::string extractor_version;
  std::string producer_contract_hash;
  std::string channel_id;
  std::string actor_principal_id;  ///< empty: the subject
  std::string conversation_id;
  std::string session_id;
  std::string turn_id;
  std::string operation = "set";
  Json surface_value;                      ///< the value as read; null when none
  std::optional<std::string> observed_at;  ///< none or empty: the time of ingest
  double confidence = 1.0;
};

/// A producer parser's decision to turn one piece of evidence into `event`.
struct StateSurfacePromotion {
  std::string evidence_id;
  StateEvent event;
  std::string parser_kind;
  std::string parser_version;
  std::string producer_contract_hash;
};

/// What one ingest stored. Entries of `surface_evidence`: {evidence_id,
/// replayed, promoted, event_id, promotion_hash}. Entries of `promoted`: for
/// a promotion applied now, the append result's members followed by
/// evidence_id and promotion_hash; for evidence stored promoted earlier, a
/// copy of its stored entry.
struct SurfaceIngestResult {
  std::vector<Json> surface_evidence;
  std::vector<Json> promoted;

  /// {"surface_evidence", "promoted", "promoted_events"}; the last two are
  /// the same list.
  Json to_json() const;
};

/// One stored evidence row as the reads return it. The row is never
/// authoritative (`authority` is "non_authoritative"); the promotion fields
/// record the promotion decided when it was stored.
struct SurfaceEvidenceRecord {
  std::string evidence_id;
  std::string entity;
  std::string predicate;
  std::string operation;
  Json surface_value;  ///< decoded; null when none was stored
  std::string valid_from;
  std::string observed_at;
  std::string source_ref;
  std::string source_hash;
  std::string source_quote;
  std::int64_t source_start = 0;
  std::int64_t source_end = 0;
  std::string extractor_version;
  std::string producer_contract_hash;
  double confidence = 1.0;
  std::string authority;
  bool promoted = false;
  std::optional<std::int64_t> event_id;
  std::optional<std::string> promotion_hash;
  std::optional<std::string> parser_kind;
  std::optional<std::string> parser_version;
  std::string evidence_hash;
  // Read by `list_surface_evidence` only.
  std::string namespace_;
  std::string conversation_id;
  std::string session_id;
  std::string turn_id;

  /// The 22 members `state_surface_evidence` reads, in its order.
  Json to_json() const;
  /// The 26 members `list_surface_evidence` reads, `surface_value` last.
  Json to_listing_json() const;
};

/// Content address: SHA-256 of the canonical JSON of tenant, project,
/// subject, channel, namespace, entity and predicate keys, operation,
/// source hash and offsets, extractor version and producer contract hash.
/// StateIndexError "<field> is required" for a blank required part.
std::string surface_evidence_id(const StateSurfaceEvidence& evidence);

/// SHA-256 of the canonical JSON of the record's content as supplied
/// (entity, evidence_id, extractor_version, operation, predicate,
/// producer_contract_hash, source_hash, source_quote, source_ref,
/// surface_value, valid_from). StateIndexError "value must be finite JSON"
/// for a value without a canonical form.
std::string surface_evidence_hash(const StateSurfaceEvidence& evidence);

/// SHA-256 binding a promotion to its evidence, event, parser and contract.
std::string _promotion_hash(const StateSurfacePromotion& promotion);

/// Stores `evidence` in input order, applying the promotions of the batch,
/// all or nothing in one immediate transaction, and returns what was stored.
/// First applies the schema (which commits whatever `conn` holds open).
/// Before any write: StateIndexError "evidence_id does not match the
/// evidence content" for an item whose id is not its content address (and
/// the id's own "<field> is required"), then the promotion binding checks
/// ("promotion is not source-bound: ...", "promotion producer contract hash
/// does not match the evidence contract; refusing to promote"). Inside the
/// transaction every error rolls back and is raised unchanged: the gate's
/// StateIdentityError (each item's scope is authorized for writing when
/// `enforce_membership`), the promoted event's own validation and append
/// errors, time and value errors, table constraints, and whatever
/// `fault_hook` raises inside an event append. A stored id is a replay: it
/// is reported with its stored promotion state and nothing is written.
/// `check_in_transaction`, when given, runs right after "BEGIN IMMEDIATE",
/// before the first item, with the write lock held: a producer's own
/// check against what is stored (whatever it throws rolls back and is
/// raised unchanged).
SurfaceIngestResult ingest_surface_evidence_and_promotions(core::Connection& conn,
                                                           const std::vector<StateSurfaceEvidence>& evidence,
                                                           const std::vector<StateSurfacePromotion>& promotions,
                                                           bool enforce_membership = true,
                                                           const FaultHook& fault_hook = nullptr,
                                                           const common::Clock& clock = common::system_clock(),
                                                           const std::function<void()>& check_in_transaction = nullptr);

/// The evidence of one namespace of a scope, read by the subject itself,
/// ordered by creation time then evidence id (the listing members stay
/// empty). The identity gate runs
/// whatever `enforce_membership` says. The schema is created only when the
/// evidence table is missing, so a transaction the caller holds open stays
/// open.
std::vector<SurfaceEvidenceRecord> state_surface_evidence(core::Connection& conn, std::string_view tenant_id,
                                         std::string_view project_id, std::string_view subject_principal_id,
                                         std::string_view namespace_, std::string_view channel_id = "",
                                         bool enforce_membership = true);

/// The evidence of a scope as `actor_principal_id` (none: the subject) may
/// read it, every namespace unless `namespace_` is given and not empty, in
/// the same order. Gate and schema as above.
std::vector<SurfaceEvidenceRecord> list_surface_evidence(core::Connection& conn, std::string_view tenant_id,
                                        std::string_view project_id, std::string_view subject_principal_id,
                                        std::string_view channel_id = "",
                                        const std::optional<std::string>& actor_principal_id = std::nullopt,
                                        const std::optional<std::string>& namespace_ = std::nullopt,
                                        bool enforce_membership = true);

}  // namespace engine::memory::state_index
