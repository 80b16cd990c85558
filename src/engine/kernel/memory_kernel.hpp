// The memory kernel: the one front door through which a program that links
// the engine reaches its memory, one object over one database. This header
// and the few it includes are the installed interface of the engine; they
// include only the standard library, nlohmann/json and each other.
//
// Concurrency: any thread may call any lane. Every write (`ingest`,
// `assert_value`, `file_changed`, `ingest_answer_program_session`), `close`,
// and every read of an in-memory database run on one writer connection,
// strictly one at a time; on a file database each read opens a connection of
// its own, sees a snapshot and never waits for the writer. Two kernels, even
// over one file, meet only through SQLite's locking. Without model functions
// the kernel calls no model (hash embeddings, no judge, no extraction).
//
// Errors: invalid input raises engine::ValueError (an
// std::invalid_argument; an envelope that does not validate, an unreadable
// time), a misuse TypeError; the database driver's errors are
// std::runtime_error. Leaving the owner's scope closes the kernel (never
// throws); closing twice is harmless.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/errors.hpp"
#include "engine/ingest/ack.hpp"
#include "engine/kernel/kernel_types.hpp"
#include "engine/memory/base/query_router/free_form_disagreement.hpp"
#include "engine/memory/base/state_index/records.hpp"

namespace engine::kernel {

class KernelCore;

class MemoryKernel {
 public:
  /// Opens the kernel over `db_path` (a file, ":memory:", or a location
  /// containing "mode=memory", handed to the driver as given). A file that
  /// the kernel creates is owner-only (0600; SQLite gives -wal/-shm the
  /// same). Raises, before any connection is opened, ValueError for a
  /// governance product or limit that does not validate; then the driver's
  /// error when the database cannot be opened, and errors of schema creation
  /// and (with a governance product) of the recovery of pending envelopes. A
  /// pending envelope whose journal no longer reads does not stop the start:
  /// it is set aside, left pending as stored, logged, and counted in
  /// startup_recovery().
  explicit MemoryKernel(const std::string& db_path, KernelOptions options = {});
  /// Closes; never throws.
  ~MemoryKernel();
  MemoryKernel(const MemoryKernel&) = delete;
  MemoryKernel& operator=(const MemoryKernel&) = delete;

  /// A kernel with `V6Config::for_product(product)`; a `config` setting
  /// raises TypeError "for_product owns config; construct MemoryKernel
  /// directly" before anything is opened.
  static std::unique_ptr<MemoryKernel> for_product(const std::string& db_path,
                                                   std::optional<std::string> product = std::nullopt,
                                                   KernelOptions options = {});

  // ---- write lanes ----

  /// The audited transport: validates one envelope given as JSON text
  /// ({"project_id", "items": [...]} and the optional envelope fields),
  /// commits it and returns its acknowledgement, chained to the project's
  /// previous one. An envelope already committed returns its stored
  /// acknowledgement, marked replayed. Raises ValueError for text that is
  /// not a valid envelope, and for an envelope id reused with other content.
  ingest::IngestAck ingest(const std::string& envelope_json);

  /// The fast lane: one (subject, relation, object) assertion straight to the
  /// write gate, with an episode of role "kernel". Errors pass; one raised
  /// after the episode write leaves that committed episode in place.
  AssertResult assert_value(const std::string& project_id, const std::string& subject, const std::string& relation,
                            const std::string& object, const AssertOptions& options = {});

  /// Records the change once (a repeat save within two seconds returns the
  /// first row's id) and marks dependent memory dirty.
  FileChangedResult file_changed(const std::string& project_id, const FileChange& change);

  /// Closes the writer connection; harmless twice. Afterwards write lanes and
  /// in-memory reads raise the driver's error; file reads still work.
  void close();

  // ---- answer-program lanes ----

  /// Writes one session transcript into the fact ledger, with `llm_fn` else
  /// the kernel's triple function as the producer. Without either raises
  /// std::runtime_error "answer-program ingestion requires an explicit
  /// producer" before anything is read or written. Returns the report:
  /// {"session_id", "skipped", "n_raw", "n_mentions", "n_committed",
  /// "n_verified", "n_quarantined", "n_span_rejected", "n_deduped",
  /// "n_superseded", "n_role_filtered", "degraded", "graph_stats", "source"}.
  nlohmann::ordered_json ingest_answer_program_session(const std::string& project_id, const std::string& raw_text,
                                                       const std::string& t_occurred,
                                                       std::optional<LLMFn> llm_fn = std::nullopt);
  /// A certified answer or an abstention from the fact ledger. Without a
  /// planner (option, else the triple function) abstains with
  /// "answer-program planning requires an explicit producer" and reads
  /// nothing.
  AnswerDecision answer_program(const std::string& project_id, const std::string& question,
                                const AnswerProgramLaneOptions& options = {});
  /// The auditable comparison of two free-form answers by the program's
  /// evidence provider, switched by `semantic_disagreement_routing_on` with
  /// `semantic_disagreement_min_score`. Touches no database and never alters
  /// the primary answer; a problem of the inputs or of the evidence ends in
  /// status "review".
  memory::query_router::FreeFormDisagreementDecision assess_free_form_answer_disagreement(
      const std::string& primary_answer, const std::string& alternate_answer,
      std::optional<std::string> question = std::nullopt,
      memory::query_router::SemanticEvidenceProvider evidence_provider = nullptr) const;

  // ---- state lanes ----
  // Each raises StateIndexDisabled "state index is disabled
  // (enable_state_index=False)" while that switch of the configuration is
  // off, creating nothing; else it creates the state tables at need. Invalid
  // events and keys raise StateIndexError (a ValueError), a reader outside
  // the channel StateIdentityError.

  /// Appends one observation; a repeat of its idempotency key replays.
  StateAppendResult ingest_state_event(const memory::state_index::StateEvent& event, bool enforce_membership = true);
  /// All or nothing: 1 to 256 events of one tenant and project.
  std::vector<StateAppendResult> ingest_state_events(const std::vector<memory::state_index::StateEvent>& events,
                                                     bool enforce_membership = true);
  memory::state_index::StateResolution current_state(const StateQuery& query);
  /// What the key held at `valid_at`, as known at `known_at` when given.
  memory::state_index::StateResolution state_as_of(const StateQuery& query, const std::string& valid_at,
                                                   const std::optional<std::string>& known_at = std::nullopt);
  /// The key's events, oldest first, as row maps.
  std::vector<nlohmann::ordered_json> state_history(const StateQuery& query);
  /// The scope's never-authoritative surface evidence, one map per record.
  std::vector<nlohmann::ordered_json> state_surface_evidence(const std::string& tenant_id,
                                                             const std::string& project_id,
                                                             const std::string& subject_principal_id,
                                                             const std::string& namespace_,
                                                             const std::string& channel_id = "",
                                                             bool enforce_membership = true);

  // ---- read and audit lanes ----

  /// The context payload of the project (as it stood at `as_of` when given):
  /// its "block_text" is what a coding tool is given; null when there is no
  /// memory or the builder failed.
  std::optional<nlohmann::ordered_json> query(const std::string& project_id,
                                              std::optional<std::string> query_text = std::nullopt,
                                              std::optional<std::string> as_of = std::nullopt);
  /// The key's single active assertion as a row map, or nullopt.
  std::optional<nlohmann::ordered_json> current_value(const std::string& project_id, const std::string& subject,
                                                      const std::string& relation, const std::string& world = "main");
  /// Valid-time (or, with `belief`, transaction-time) rows at `t`: the one
  /// key's row when both subject and relation are non-empty, else one row per
  /// key of the project. An unreadable `t` raises ValueError.
  std::vector<nlohmann::ordered_json> as_of(const std::string& project_id, const std::string& t,
                                            std::optional<std::string> subject = std::nullopt,
                                            std::optional<std::string> relation = std::nullopt, bool belief = false);
  /// What the constructor resumed and set aside (empty without a governance
  /// product, which alone resumes pending envelopes).
  const StartupRecovery& startup_recovery() const;
  /// The stored acknowledgement (replayed) of a committed envelope, else nullopt.
  std::optional<ingest::IngestAck> ack(const std::string& envelope_id);
  /// The project's acknowledgement chain report.
  ChainReport verify_chain(const std::string& project_id);
  /// Counters, keys in order: "project_id", "wal", "embed_mode", "episodes",
  /// "facts", "assertions", "abstractions", "active_assertions", "envelopes".
  nlohmann::ordered_json stats(const std::string& project_id);

 private:
  explicit MemoryKernel(std::unique_ptr<KernelCore> core);
  std::unique_ptr<KernelCore> core_;
};

}  // namespace engine::kernel
