// The full-text arm of candidate proposal: BM25 search over the full-text
// indexes of the project's active facts and assertions, for exact matches
// (identifiers, ports, versions) that the vector arm can miss.
//
// The match expression is built from the query alone: Unicode lowercasing,
// then runs of ASCII letters and digits as tokens (every other character
// separates), the first 30 kept, joined by " OR ". Tokens are bare words,
// so quotes and operators in user text never reach the full-text parser,
// and the lowercase "and", "or", "not" are ordinary terms. With pruning on,
// the tokens are cut by document frequency so that an OR of common words
// does not ask BM25 to score most of the index. Reading a common term's
// frequency walks its posting list, so frequencies are kept per (database
// file, index) while the index's structure record (rewritten by every write
// to the index) is unchanged; a kept value always equals a fresh read.
//
// The search finds the winning ids through the (project_id, status) index
// and reads only the winners' rows, in BM25 order.
//
// Only reads. Any thread, one connection per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/store/routable.hpp"

namespace engine::memory::proposal {

/// The vocabulary tables the pruning reads; program constants only.
enum class FtsVocab { facts, assertions };
/// "facts_fts_vocab" or "assertions_fts_vocab".
std::string_view vocab_table_name(FtsVocab vocab);

inline constexpr std::size_t FTS_MAX_TERMS = 30;

/// The match tokens of a query, in order, repeats kept.
std::vector<std::string> _match_tokens(std::string_view query_text);

/// The unpruned expression of the first `max_terms` tokens; empty when the
/// query has none.
std::string _fts_match_query(std::string_view query_text, std::size_t max_terms = FTS_MAX_TERMS);

/// The expression for one arm: the first `max_terms` tokens, pruned by
/// document frequency when `cfg` is given and its `propose_fts_df_prune`
/// is on. Empty when the query has no token.
std::string _fts_match_for(core::Connection& conn, FtsVocab vocab, std::string_view query_text,
                           const LocalRuntimeConfig* cfg, std::size_t max_terms = FTS_MAX_TERMS);

/// The tokens kept, in query order: the `propose_fts_min_keep` rarest
/// always, then further ones, rarest first (ties in query order), while the
/// summed document frequency stays within `propose_fts_df_budget`. Any
/// database error while reading frequencies returns `toks` unchanged.
std::vector<std::string> _df_pruned_tokens(core::Connection& conn, FtsVocab vocab,
                                           const std::vector<std::string>& toks, const LocalRuntimeConfig& cfg);

/// At most `limit` active facts (assertions) of the project matching the
/// query, best BM25 first, without referenced symbols. An empty expression
/// gives an empty list without touching the database; an operational
/// database error (a missing table, a malformed expression) gives an empty
/// list; other errors propagate.
std::vector<store::Routable> _fts_fact_routables(core::Connection& conn, std::string_view project_id,
                                                 std::string_view query_text, std::int64_t limit,
                                                 const LocalRuntimeConfig* cfg = nullptr);
std::vector<store::Routable> _fts_assertion_routables(core::Connection& conn, std::string_view project_id,
                                                      std::string_view query_text, std::int64_t limit,
                                                      const LocalRuntimeConfig* cfg = nullptr);

}  // namespace engine::memory::proposal
