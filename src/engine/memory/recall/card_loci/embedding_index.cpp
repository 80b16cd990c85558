/*
 * Stores one embedding per evidence row and model, and reads them back for a given set of rows.
 * The indexer embeds only rows that have no entry for the model yet, checks the complete batch and
 * then writes it in one transaction. The loader returns a vector only if its stored hash and
 * dimension still agree, so callers must expect ids to be absent from the result. Both sides trim
 * the model name in the same way, since it is part of the key.
 */
#include "engine/memory/recall/card_loci/embedding_index.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "common/pytext.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/state_index/stored_values.hpp"

namespace engine::memory::card_loci {

namespace {

// Every statement is conditional, so the script can run before each indexing pass. The triggers
// abort updates and deletes, which means a stored vector cannot be corrected in place; the primary
// key still allows the same evidence under another model.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS memory_card_loci_embeddings (
    evidence_id TEXT NOT NULL REFERENCES memory_state_surface_evidence(evidence_id),
    evidence_hash TEXT NOT NULL,
    embedding_model TEXT NOT NULL,
    embedding_dim INTEGER NOT NULL CHECK(embedding_dim > 0),
    embedding BLOB NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (evidence_id, embedding_model)
);
CREATE INDEX IF NOT EXISTS idx_card_loci_embedding_model
    ON memory_card_loci_embeddings(embedding_model, evidence_id);
CREATE TRIGGER IF NOT EXISTS memory_card_loci_embeddings_no_update
BEFORE UPDATE ON memory_card_loci_embeddings
BEGIN
    SELECT RAISE(ABORT, 'memory_card_loci_embeddings is append-only');
END;
CREATE TRIGGER IF NOT EXISTS memory_card_loci_embeddings_no_delete
BEFORE DELETE ON memory_card_loci_embeddings
BEGIN
    SELECT RAISE(ABORT, 'memory_card_loci_embeddings is append-only');
END;
)SQL";

// No name and a blank name both become the empty string, which the indexer rejects and the loader
// answers with an empty result.
std::string model_name(const std::optional<std::string>& embedding_model) {
  return embedding_model ? std::string(common::strip(*embedding_model)) : std::string();
}

// Covers the whole table for this model, not just one scope. The caller narrows it by testing its
// own rows against the set.
std::set<std::string, std::less<>> indexed_ids(core::Connection& conn, const std::string& model) {
  std::set<std::string, std::less<>> out;
  auto cursor = conn.execute("SELECT evidence_id FROM memory_card_loci_embeddings WHERE embedding_model=?", {model});
  while (const auto row = cursor.fetchone()) out.insert(state_index::stored_text((*row)[0]));
  return out;
}

}  // namespace

void apply_schema(core::Connection& conn) {
  conn.executescript(kSchema);
  // Commits on the caller's connection, so any work still open there is committed as well.
  conn.commit();
}

Json EmbeddingIndexResult::to_json() const {
  return Json{{"indexed", indexed}, {"replayed", replayed}, {"embedding_model", embedding_model}};
}

EmbeddingIndexResult index_surface_embeddings(core::Connection& conn, const EvidenceScope& scope,
                                              const std::optional<std::string>& embedding_model,
                                              const llm::EmbedFn& embed_fn) {
  const std::string model = model_name(embedding_model);
  if (model.empty()) throw CardLociError("embedding_model is required");
  apply_schema(conn);
  const auto rows = state_index::list_surface_evidence(conn, scope.tenant_id, scope.project_id,
                                                       scope.subject_principal_id, scope.channel_id,
                                                       scope.actor_principal_id, scope.namespace_,
                                                       scope.enforce_membership);
  const auto known = indexed_ids(conn, model);
  // Points into `rows`, which must stay alive and unchanged until the parameters are prepared.
  std::vector<const state_index::SurfaceEvidenceRecord*> missing;
  for (const auto& row : rows) {
    if (!known.contains(row.evidence_id)) missing.push_back(&row);
  }
  const auto scope_rows = static_cast<std::int64_t>(rows.size());
  // Nothing new means no call to the embedding function and no write transaction. All rows of the
  // scope count as replayed.
  if (missing.empty()) return {0, scope_rows, model};

  std::vector<std::string> texts;
  texts.reserve(missing.size());
  for (const auto* row : missing) texts.push_back(row->source_quote);
  const std::vector<llm::Vector> vectors = llm::embed_all(embed_fn, texts);
  // Vectors are matched to evidence by position alone, so a differing count would leave no
  // reliable pairing.
  if (vectors.size() != missing.size()) throw CardLociError("embedding output count does not match evidence count");

  std::vector<core::Params> prepared;
  prepared.reserve(missing.size());
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const llm::Vector& v = vectors[i];
    // The whole batch is checked before anything is written, so one bad vector stores none of
    // them. An empty one would also break the table's check that the dimension is above zero.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); })) {
      throw CardLociError("embedding vectors must be finite and non-empty");
    }
    // The order must follow the column list of the INSERT below. The hash is stored beside the
    // vector so that the loader can tell whether it belongs to the evidence text it was asked
    // about.
    prepared.push_back(core::Params{missing[i]->evidence_id, missing[i]->evidence_hash, model,
                                         static_cast<std::int64_t>(v.size()),
                                         core::Blob{store::pack_embedding(v)}});
  }
  {
    // Opened only now, after embedding and packing, so the write lock is not held while the
    // embedding function runs.
    core::Transaction tx(conn, core::TransactionMode::immediate);
    conn.executemany(
        "INSERT INTO memory_card_loci_embeddings(evidence_id,evidence_hash,embedding_model,embedding_dim,embedding) "
        "VALUES (?,?,?,?,?)",
        prepared);
    tx.commit();
  }
  const auto indexed = static_cast<std::int64_t>(prepared.size());
  // With 10 rows in scope and 7 already known, this reports 3 indexed and 7 replayed.
  return {indexed, scope_rows - indexed, model};
}

std::unordered_map<std::string, std::vector<double>> _load_embeddings(
    core::Connection& conn, std::span<const state_index::SurfaceEvidenceRecord> rows,
    const std::optional<std::string>& embedding_model) {
  std::unordered_map<std::string, std::vector<double>> out;
  // Trimmed as the indexer stores it: an untrimmed name would find nothing
  // and silently drop every semantic score.
  const std::string model = model_name(embedding_model);
  if (model.empty() || rows.empty()) return out;
  std::map<std::string, std::string, std::less<>> expected;  // id -> hash, ids ascending
  // A repeated evidence id is looked up once, with the hash of its last row.
  for (const auto& row : rows) expected[row.evidence_id] = row.evidence_hash;

  // `next` carries over between rounds, so each query takes up where the previous one stopped, and
  // the number of bound parameters stays at the lookup limit plus one for the model.
  auto next = expected.begin();
  while (next != expected.end()) {
    std::string sql =
        "SELECT evidence_id,evidence_hash,embedding_dim,embedding FROM memory_card_loci_embeddings "
        "WHERE embedding_model=? AND evidence_id IN (";
    // The model comes first because its placeholder precedes the id list in the statement.
    std::vector<core::Value> params{model};
    for (std::size_t n = 0; next != expected.end() && n < CARD_LOCI_EMBEDDING_LOOKUP_IDS; ++next, ++n) {
      sql += n == 0 ? "?" : ",?";
      params.emplace_back(next->first);
    }
    sql += ")";
    auto cursor = conn.execute(sql, core::Params(std::move(params)));
    while (const auto row = cursor.fetchone()) {
      const auto& v = row->values();
      std::string id = state_index::stored_text(v[0]);
      const auto want = expected.find(id);
      // A different hash means the vector was made for other content than the row now holds, so it
      // is left out instead of scoring the wrong text.
      if (want == expected.end() || want->second != state_index::stored_text(v[1])) continue;
      std::vector<double> vec = store::unpack_stored_embedding(v[3]);
      // Guards against a blob whose decoded length disagrees with the recorded dimension. Such a
      // row is skipped and the others still load.
      if (static_cast<std::int64_t>(vec.size()) != v[2].as_int()) continue;
      out.insert_or_assign(std::move(id), std::move(vec));
    }
  }
  return out;
}

}  // namespace engine::memory::card_loci
