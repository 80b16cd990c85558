/*
 * Runs the arms one after another on one connection, merges their hits into a pool keyed by kind
 * and id, and passes that pool to the ranking bridge. The full-text hits also travel as a separate
 * key set, so the ranking can still tell which pooled items matched by words.
 */
#include "engine/memory/write/proposal/propose.hpp"

#include <map>
#include <string>
#include <utility>

#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"
#include "engine/memory/write/proposal/fulltext_arm.hpp"
#include "engine/memory/write/proposal/vector_arm.hpp"

namespace engine::memory::proposal {

using store::Routable;

std::vector<store::Proposed> propose(core::Connection& conn, std::string_view project_id,
                                       std::string_view query_text, const ProposeArgs& args) {
  const LocalRuntimeConfig defaults;
  const LocalRuntimeConfig& cfg = args.config ? *args.config : defaults;
  const common::UtcTime now = args.now.value_or(common::system_clock().now());

  std::vector<double> query_vec;
  if (args.query_vec)
    query_vec = *args.query_vec;
  else if (args.embed_fn)
    query_vec = args.embed_fn(std::string(query_text));

  std::vector<Routable> vector_hits;
  // Without a query vector the full-text arms alone fill the pool.
  if (!query_vec.empty()) vector_hits = _vector_top_n(conn, project_id, query_vec, VECTOR_TOPN, cfg);
  std::vector<Routable> fact_hits = _fts_fact_routables(conn, project_id, query_text, FTS_TOPN, &cfg);
  std::vector<Routable> assertion_hits = _fts_assertion_routables(conn, project_id, query_text, FTS_TOPN, &cfg);

  // Collected before pooling, because the loop below moves records out of the hit lists.
  bridges::CandidateKeySet lexical_keys;
  for (const auto* hits : {&fact_hits, &assertion_hits})
    for (const auto& r : *hits) lexical_keys.insert({r.kind, r.id});

  // The pool in insertion order; the first occurrence of a key wins.
  std::vector<Routable> pool;
  bridges::CandidateKeySet pooled;
  // Vector hits go first, so their record is kept for a shared key: vector facts 7, 9 and
  // full-text facts 9, 4 pool as 7, 9, 4, with 9 and 4 lexical.
  for (auto* hits : {&vector_hits, &fact_hits, &assertion_hits})
    for (auto& r : *hits)
      if (pooled.insert({r.kind, r.id}).second) pool.push_back(std::move(r));

  bridges::RankArgs rank;
  rank.lexical_keys = &lexical_keys;
  rank.now = now;
  rank.top_k = args.top_k;
  rank.decision.engine_client = args.engine_client;
  const std::vector<bridges::RankedItem> ranked = bridges::rank_routables(pool, query_vec, query_text, rank);

  std::vector<store::Proposed> out;
  out.reserve(ranked.size());
  for (const auto& [item, score] : ranked) out.push_back({*item, score});
  return out;
}

}  // namespace engine::memory::proposal
