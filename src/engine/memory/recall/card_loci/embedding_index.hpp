// The evidence embedding index: one vector per stored surface-evidence row
// and embedding model, in the append-only side table
// `memory_card_loci_embeddings`, bound to the row's evidence hash. This
// module owns the table: its schema, its statements and its rows. Evidence
// is embedded once per model, when an indexing call covers its scope, and
// never on read; a stored vector is never recomputed or replaced, and the
// loader ignores one whose evidence hash no longer matches the row.
//
// Runs on the caller's connection and thread; the writes hold the database
// write lock through one "BEGIN IMMEDIATE" transaction. One connection must
// not serve two threads at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/recall/card_loci/records.hpp"
#include "engine/memory/base/llm/model_fns.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"

namespace engine::memory::card_loci {

/// Installs the side table, its model index and the two triggers that abort
/// every UPDATE and DELETE ("memory_card_loci_embeddings is append-only"),
/// each only when missing, as one script (which commits whatever `conn`
/// held open first), then commits. Safe at every use.
void apply_schema(core::Connection& conn);

/// What one indexing call did: vectors appended, rows of the scope that
/// already had one for the model, and the trimmed model name.
struct EmbeddingIndexResult {
  std::int64_t indexed = 0;
  std::int64_t replayed = 0;
  std::string embedding_model;

  /// {"indexed", "replayed", "embedding_model"}
  Json to_json() const;
};

/// The identity scope of an indexing call, as `list_surface_evidence`
/// takes it (an empty or absent namespace: every namespace).
struct EvidenceScope {
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string channel_id;
  std::optional<std::string> actor_principal_id;
  std::optional<std::string> namespace_;
  bool enforce_membership = true;
};

/// Embeds every evidence row of `scope` that has no vector for the model
/// yet (through `embed_fn.batch` in one call when offered, else one call
/// per quote) and appends the vectors in one immediate transaction. Every
/// check runs before it, so a refusal stores nothing: CardLociError
/// "embedding_model is required" (a blank name), "embedding output count
/// does not match evidence count", "embedding vectors must be finite and
/// non-empty"; the gate's scope errors, the embedder's own errors and
/// OverflowError (a value beyond float32) propagate. A database error while
/// writing rolls the whole batch back and is raised. Applies the schema
/// first. `embed_fn` is not called (and may be empty) when nothing is
/// missing.
EmbeddingIndexResult index_surface_embeddings(core::Connection& conn, const EvidenceScope& scope,
                                              const std::optional<std::string>& embedding_model,
                                              const llm::EmbedFn& embed_fn);

/// Stored vectors of `rows` for `embedding_model` (trimmed, as the indexer
/// stores it), by evidence id: only vectors whose stored evidence hash
/// equals the row's (the later row wins for a repeated id) and whose length
/// equals their stored dimension. Reads in statements of at most 400 ids,
/// in ascending id order; a blank model or no rows reads nothing. Raises
/// database errors only.
std::unordered_map<std::string, std::vector<double>> _load_embeddings(
    core::Connection& conn, std::span<const state_index::SurfaceEvidenceRecord> rows,
    const std::optional<std::string>& embedding_model);

}  // namespace engine::memory::card_loci
