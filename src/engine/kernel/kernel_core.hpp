// The memory kernel's implementation inside the engine: one object over one
// database through which the public `MemoryKernel` (memory_kernel.hpp)
// reaches the engine's lanes, with the engine's own types. Programs built in
// the engine's tree (its tests, benches and probe) may use it directly; it
// is not installed. The kernel adds no semantics; it owns the operational
// concerns.
//
// Concurrency and errors are as memory_kernel.hpp states for the public
// kernel; what the implementation adds to that contract:
//  * The writer connection is used only while the kernel's re-entrant write
//    lock is held, so a lane may call another lane.
//  * A read's own connection is closed after it on every path.
//  * Lock order: the kernel's lock before any lock of the primitives it calls
//    (the process-wide file-event lock is taken inside it).
//  * Construction takes no lock: the object is not shared before the
//    constructor returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/ingest/store.hpp"
#include "engine/ingest/ack.hpp"
#include "engine/ingest/schema_v0.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/kernel/kernel_types.hpp"
#include "engine/memory/recall/card_loci/embedding_index.hpp"
#include "engine/memory/recall/card_loci/retrieval.hpp"
#include "engine/memory/answer/certified/answer_program.hpp"
#include "engine/memory/code/change_awareness/dirty_marks.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/model_fns.hpp"
#include "engine/memory/base/query_router/free_form_disagreement.hpp"
#include "engine/memory/base/state_index/append.hpp"
#include "engine/memory/base/state_index/reads.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"
#include "engine/memory/answer/state_rung3/extraction.hpp"
#include "engine/memory/answer/state_rung3/routing.hpp"

namespace engine::kernel {

inline constexpr const char* KERNEL_LOGGER = "tessary_orvo.kernel";

// The installed types spell the engine's function types without its headers.
static_assert(std::is_same_v<LLMFn, memory::llm::LLMFn>);
static_assert(std::is_same_v<Reranker, memory::card_loci::Reranker>);

/// Settings of `ingest_rung3_dialogue`; scope, extractor version and
/// extraction model are required.
struct Rung3DialogueOptions {
  memory::state_rung3::DialogueStateScope scope;
  std::string extractor_version;
  memory::state_rung3::ExtractFn extract_fn;
  bool enforce_membership = true;
  bool strict = true;
  /// The decision client of the promotion plan; the defaults when unset.
  memory::bridges::DecisionArgs decision;
};

/// Options of `retrieve_conversational_memory`. `base` carries the scope and
/// every retrieval option; the members below replace base's of the same
/// names and tell an option the caller gave (set) from one left to the
/// kernel's defaults (absent).
struct ConversationalRetrieveOptions {
  memory::card_loci::RetrieveOptions base;
  std::optional<bool> packer_enabled;
  std::optional<std::int64_t> packer_max_sessions;
  std::optional<std::int64_t> packer_budget_tokens;
  std::optional<std::int64_t> packer_min_chunks;
  std::optional<std::int64_t> packer_max_chunks;
  std::optional<bool> packer_query_routing;
  /// Absent: not given. Given as nullopt: passed as none. Given as an empty
  /// function: passed, but not callable.
  std::optional<std::optional<memory::card_loci::Reranker>> rerank_fn;
  std::optional<std::string> reranker_version;
  std::optional<std::int64_t> rerank_candidate_k;
  std::optional<std::int64_t> rerank_location_k;
  std::optional<memory::llm::EmbedFn> embed_fn;
  std::optional<std::string> embedding_model;
};

class KernelCore {
 public:
  /// Opens the kernel over `db_path` (a file, ":memory:", or a location
  /// containing "mode=memory", handed to the driver as given). A file that
  /// the kernel creates is owner-only (0600; SQLite gives -wal/-shm the
  /// same). Raises, before any connection is opened, the governance
  /// validators' ValueError; then the driver's error when the database cannot
  /// be opened, and errors of schema creation and (with a governance product)
  /// of the recovery of pending envelopes. A pending envelope whose journal
  /// no longer reads (one written before today's field bounds, say) does not
  /// stop the start: it is set aside, left pending as stored, logged with
  /// the database file and the reason, and counted in startup_recovery().
  /// A failing pragma is logged and survived.
  explicit KernelCore(const std::string& db_path, KernelOptions options = {});
  /// Closes; never throws.
  ~KernelCore();
  KernelCore(const KernelCore&) = delete;
  KernelCore& operator=(const KernelCore&) = delete;

  /// A kernel with `V6Config::for_product(product)`; a `config` setting
  /// raises TypeError "for_product owns config; construct MemoryKernel
  /// directly" before anything is opened.
  static std::unique_ptr<KernelCore> for_product(const std::string& db_path,
                                                   std::optional<std::string> product = std::nullopt,
                                                   KernelOptions options = {});

  // ---- write lanes (writer connection, under the write lock) ----

  /// The audited transport: commits one validated envelope and returns its
  /// acknowledgement. The transport's errors pass unchanged.
  ingest::IngestAck ingest(const ingest::IngestEnvelope& envelope);

  /// The fast lane: one (subject, relation, object) assertion straight to the
  /// write gate, with an episode of role "kernel". Errors pass; one raised
  /// after the episode write leaves that committed episode in place.
  AssertResult assert_value(const std::string& project_id, const std::string& subject, const std::string& relation,
                            const std::string& object, const AssertOptions& options = {});

  /// Records the change once (a repeat save within two seconds returns the
  /// first row's id) and marks dependent memory dirty.
  FileChangedResult file_changed(const std::string& project_id,
                                 const memory::change_awareness::FileChangeEvent& event);

  /// Closes the writer connection under the write lock; harmless twice.
  /// Afterwards write lanes and in-memory reads raise the driver's error for
  /// a closed connection; file reads still open their own connections.
  void close();

  // ---- answer-program lanes ----

  /// Writes one session transcript into the fact ledger under the write lock,
  /// with `llm_fn` else the kernel's triple function as the producer. Without
  /// either raises std::runtime_error "answer-program ingestion requires an
  /// explicit producer" before anything is locked, read or written. The
  /// ledger's tenant-scope and writer errors pass unchanged.
  memory::fact_ingest::SpanIngestReport ingest_answer_program_session(const std::string& project_id,
                                                                     const std::string& raw_text,
                                                                     const std::string& t_occurred,
                                                                     std::optional<LLMFn> llm_fn = std::nullopt);
  /// A certified answer or an abstention from the fact ledger, run through
  /// `_read`. Without a planner (option, else the triple function) abstains
  /// with "answer-program planning requires an explicit producer" and reads
  /// nothing. In hash mode the ledger path gets no embedding function.
  /// `decision` is the decision client of the run's signed decisions (the
  /// defaults when unset).
  memory::certified::AnswerProgramDecision answer_program(const std::string& project_id, const std::string& question,
                                                          const AnswerProgramLaneOptions& options = {},
                                                          const memory::bridges::DecisionArgs& decision = {});
  /// The auditable comparison of two free-form answers, switched by
  /// `semantic_disagreement_routing_on` with `semantic_disagreement_min_score`.
  /// Touches no connection and takes no lock; never alters the primary answer.
  memory::query_router::FreeFormDisagreementDecision assess_free_form_answer_disagreement(
      const std::string& primary_answer, const std::string& alternate_answer,
      std::optional<std::string> question = std::nullopt,
      memory::query_router::SemanticEvidenceProvider evidence_provider = nullptr) const;

  // ---- state lanes (writer connection, under the write lock) ----
  // Each raises StateIndexDisabled "state index is disabled
  // (enable_state_index=False)" while that switch is off, creating nothing;
  // else it ensures the state tables (see `_ensure_on_writer`) and calls the
  // service of the same name, whose results and errors pass unchanged.

  memory::state_index::AppendResult ingest_state_event(const memory::state_index::StateEvent& event,
                                                       bool enforce_membership = true);
  /// All or nothing: 1 to 256 events of one tenant and project.
  std::vector<memory::state_index::AppendResult> ingest_state_events(
      const std::vector<memory::state_index::StateEvent>& events, bool enforce_membership = true);
  memory::state_index::StateResolution current_state(const memory::state_index::StateQuery& query);
  memory::state_index::StateResolution state_as_of(const memory::state_index::StateQuery& query,
                                                   const std::string& valid_at,
                                                   const std::optional<std::string>& known_at = std::nullopt);
  std::vector<nlohmann::ordered_json> state_history(const memory::state_index::StateQuery& query);
  /// Never authoritative.
  std::vector<memory::state_index::SurfaceEvidenceRecord> state_surface_evidence(
      const std::string& tenant_id, const std::string& project_id, const std::string& subject_principal_id,
      const std::string& namespace_, const std::string& channel_id = "", bool enforce_membership = true);
  /// Dialogue to state: extraction (the only model step) and model-free
  /// promotion run without the lock; the store takes it again. After the
  /// state-index switch, raises Rung3StateDisabled while
  /// `enable_rung3_structured` is off; strict with any extraction rejection
  /// raises Rung3StateError "extraction batch refused: <n> rejected of
  /// <total>" and stores nothing. The map's keys: "ingested", "rejected",
  /// "surface_evidence", "promoted", "extraction_rejected",
  /// "promotion_rejected", "source_hash", "producer_contract_hash".
  nlohmann::ordered_json ingest_rung3_dialogue(const std::string& raw, const Rung3DialogueOptions& options);
  /// One indexed key's hash-bound answer to `question`, or an unrouted
  /// result with its reason. Needs only the state-index switch.
  memory::state_rung3::StateQueryRoute route_state_question(const std::string& question,
                                                            const memory::state_rung3::StateRouteScope& scope,
                                                            const memory::bridges::DecisionArgs& decision = {});
  /// `route_state_question` under the product's name.
  memory::state_rung3::StateQueryRoute retrieve_canonical_state(const std::string& question,
                                                                const memory::state_rung3::StateRouteScope& scope,
                                                                const memory::bridges::DecisionArgs& decision = {});

  // ---- conversational lanes (writer connection, under the write lock) ----
  // Each raises CardLociDisabled "card+loci memory is disabled
  // (enable_card_loci_memory=False)" while that switch is off, creating
  // nothing; else it ensures the embedding table first (see
  // `_ensure_on_writer`).

  /// Raw sources stored as never-authoritative evidence (needs the state
  /// index's tables, not its switch).
  memory::state_index::SurfaceIngestResult ingest_conversational_evidence(
      const std::vector<memory::card_loci::SourceMemory>& memories, bool enforce_membership = true);
  /// Embeds the scope's evidence not yet embedded for the model (the
  /// configured `card_loci_embedding_model` unless given) with `embed_fn`,
  /// else the kernel's embedder.
  memory::card_loci::EmbeddingIndexResult index_conversational_memory(
      const memory::card_loci::EvidenceScope& scope, std::optional<memory::llm::EmbedFn> embed_fn = std::nullopt,
      std::optional<std::string> embedding_model = std::nullopt);
  /// One question answered by a hash-bound packet, with the packer, router
  /// and reranker checked against their switches and the kernel's defaults
  /// filled in (see `_retrieval_options`).
  memory::card_loci::ConversationalMemoryPacket retrieve_conversational_memory(
      const std::string& question, const ConversationalRetrieveOptions& options);
  /// The options a retrieval runs with: CardLociDisabled for a packer or
  /// router asked, or a reranker given, while switched off; CardLociError
  /// for the router on with the packer off, and for the reranker on without
  /// a callable reranker; then the configured defaults of whatever the
  /// caller did not give.
  memory::card_loci::RetrieveOptions _retrieval_options(const ConversationalRetrieveOptions& options) const;

  // ---- read and audit lanes (through `_read`) ----

  /// The context payload of the project (as it stood at `as_of` when given),
  /// or null when there is no memory or the builder failed.
  std::optional<nlohmann::ordered_json> query(const std::string& project_id,
                                              std::optional<std::string> query_text = std::nullopt,
                                              std::optional<std::string> as_of = std::nullopt);
  /// The key's single active assertion as a row map, or nullopt. Subject and
  /// relation are keyed with `normalize_entity`; a world other than "main"
  /// prefixes the subject key only with `world_scoping` on.
  std::optional<nlohmann::ordered_json> current_value(const std::string& project_id, const std::string& subject,
                                                      const std::string& relation, const std::string& world = "main");
  /// Valid-time (or, with `belief`, transaction-time) rows at `t`: the one
  /// key's row when both subject and relation are non-empty, else one row per
  /// key of the project. An unreadable `t` raises the ledger's ValueError.
  std::vector<nlohmann::ordered_json> as_of(const std::string& project_id, const std::string& t,
                                            std::optional<std::string> subject = std::nullopt,
                                            std::optional<std::string> relation = std::nullopt, bool belief = false);
  /// What the constructor resumed and set aside (empty without a governance
  /// product, which alone resumes pending envelopes).
  const StartupRecovery& startup_recovery() const { return _startup_recovery; }
  /// The stored acknowledgement (replayed) of a committed envelope, else nullopt.
  std::optional<ingest::IngestAck> ack(const std::string& envelope_id);
  /// The project's acknowledgement chain report.
  ingest::ChainReport verify_chain(const std::string& project_id);
  /// Counters, keys in order: "project_id", "wal", "embed_mode", "episodes",
  /// "facts", "assertions", "abstractions", "active_assertions", "envelopes".
  nlohmann::ordered_json stats(const std::string& project_id);

  /// A row as a map in column order, byte-string values dropped.
  static nlohmann::ordered_json _row_map(const core::Row& row);

  // ---- read plumbing ----

  /// Runs `fn` on a read connection: the writer under the lock (in-memory),
  /// else a fresh connection closed on every path. Errors of `fn` pass.
  template <class Fn>
  auto _read(Fn&& fn) {
    if (_is_memory) {
      std::lock_guard<std::recursive_mutex> hold(_write_lock);
      return fn(_writer());
    }
    core::Connection conn = _read_conn();
    try {
      if constexpr (std::is_void_v<decltype(fn(conn))>) {
        fn(conn);
        conn.close();
        return;
      } else {
        auto result = fn(conn);
        conn.close();
        return result;
      }
    } catch (...) {
      conn.close();
      throw;
    }
  }

  /// A new connection on `db_path` with the reader pragmas (file databases).
  core::Connection _read_conn();
  /// Sets busy timeout, foreign keys, temp store and (with WAL) the journal
  /// mode and, on the writer, synchronous NORMAL, one statement each. A
  /// database error ends the sequence with one warning.
  void _apply_pragmas(core::Connection& conn, bool writer);

  // ---- fields (read-only after construction) ----
  std::string db_path;
  memory::V6Config cfg;
  std::optional<memory::card_loci::Reranker> _rerank_fn;
  memory::llm::EmbedFn _embed_fn;
  LLMFn _judge_fn;
  LLMFn _triple_fn;
  LLMFn _verify_fn;
  std::string _embed_mode;
  std::optional<std::string> _governance_product;
  std::int64_t _governance_max_undelivered = 0;
  std::recursive_mutex _write_lock;
  bool _is_memory = false;
  bool _wal = false;

 private:
  /// The state-index switch, then the state tables; the caller holds the lock.
  void _require_state_index();
  /// The card-memory switch, then the embedding table; the caller holds the lock.
  void _require_card_loci();
  /// The writer connection; the caller holds the write lock.
  core::Connection& _writer() { return *_conn; }
  /// Applies a lane's schema step to the writer unless it last ran there at
  /// the file's current schema version (`PRAGMA schema_version`) and the
  /// writer holds no transaction open (which the step would commit). Any
  /// schema change to the file, by any connection, moves that version, so a
  /// table dropped under the kernel is created again at the next call, while
  /// a steady schema costs one pragma read per call. The step's errors pass
  /// and leave it to run again; a closed writer raises the driver's error.
  /// The caller holds the write lock.
  void _ensure_on_writer(std::optional<std::int64_t>& applied_at, void (*apply)(core::Connection&));
  /// Set once by the constructor, never reset: after `close` it stays a
  /// closed connection, whose use raises the driver's error.
  std::optional<core::Connection> _conn;
  /// The schema version right after the state tables, resp. the embedding
  /// table, were applied on the writer; absent until then. Under the lock.
  std::optional<std::int64_t> _state_schema_at;
  std::optional<std::int64_t> _card_loci_schema_at;
  StartupRecovery _startup_recovery;
};

}  // namespace engine::kernel
