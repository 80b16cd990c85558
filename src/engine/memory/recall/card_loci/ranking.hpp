// Evidence ranking: the surface-evidence rows of one identity scope become
// the candidate quotations of packet retrieval, one `LocalizedEvidence` per
// distinct quoted span, each with a lexical score (BM25 over the
// candidates' quotations, divided by the best score) and a semantic score
// (the cosine of the query vector and the row's stored vector, mapped into
// [0, 1]). Ranking computes features only: it drops no candidate, applies no
// threshold and sets no combined score or rank; the card-and-loci plan
// decides which candidates are cited and in which order.
//
// All arithmetic is float64 in the order written (this file is compiled
// without FP contraction), and the stored scores are rounded half-even to 8
// places, because they enter the packet hash.
//
// Pure over the arguments apart from a bounded, process-wide cache of the
// tokens of each evidence row's quotation (rows are immutable, and a cached
// entry is used only while the quotation it was made from is unchanged).
// Any thread; the embed callable runs on the caller's thread, at most once
// per ranking.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/memory/recall/card_loci/localized_evidence.hpp"
#include "engine/memory/base/llm/model_fns.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"

namespace engine::memory::card_loci {

/// Stored vectors of one embedding model, by evidence id.
using EmbeddingMap = std::unordered_map<std::string, std::vector<double>>;

/// NFKC, full case folding, every white-space run (str.isspace) to one
/// blank, trimmed.
std::string _normalise(std::string_view value);

/// The tokens of the normalised value, in order, duplicates kept: runs of
/// letters (Lu, Ll, Lt, Lm, Lo) and characters with a numeric value, joined
/// by single "'" or "-" between two such runs; at least two code points and
/// not a stop word.
std::vector<std::string> _tokens(std::string_view value);

/// One row per span (source hash, source reference, quotation): the first
/// promoted row of the span, else its first row; ordered by the span key,
/// each part compared by code point. Points into `rows`.
std::vector<const state_index::SurfaceEvidenceRecord*> _unique_surface_rows(
    std::span<const state_index::SurfaceEvidenceRecord> rows);

/// Lexical scores (BM25, k1 1.2, b 0.75, divided by the best score when it
/// is positive) and the distinct query terms each document contains, in
/// query order; one entry per document. Zeros and empty matches when either
/// side is empty.
struct Bm25Result {
  std::vector<double> scores;
  std::vector<std::vector<std::string>> matches;
};
Bm25Result _bm25_scores(std::span<const std::string> query_terms, std::span<const std::vector<std::string>> documents);

/// One score per row: max(0, min(1, (cosine + 1) / 2)) of the query vector
/// and the row's stored vector, absent without a stored vector. Every score
/// is absent when `embeddings` is empty, or when the query vector is empty,
/// holds a NaN or an infinity, or cannot be made (an embed callable that
/// throws). The query vector is `query_embedding` when given, else
/// `embed_fn(question)` when `embed_fn` is set, else empty; the callable is
/// not called when the map is empty or a vector is handed in. Never throws.
std::vector<std::optional<double>> _semantic_scores(std::string_view question,
                                                    std::span<const state_index::SurfaceEvidenceRecord* const> rows,
                                                    const llm::EmbedFn& embed_fn, const EmbeddingMap& embeddings,
                                                    const std::optional<std::vector<double>>& query_embedding =
                                                        std::nullopt);

/// The named arguments of `_rank_surface`. The preferences are accepted and
/// change nothing.
struct RankOptions {
  llm::EmbedFn embed_fn;  ///< empty: none
  const EmbeddingMap* embeddings = nullptr;
  std::string semantic_query;  ///< empty: the question
  std::optional<std::vector<double>> query_embedding;
  std::string preferred_namespace;
  std::string preferred_conversation_id;
};

struct RankedSurface {
  std::vector<LocalizedEvidence> records;  ///< ordered by evidence id (stable)
  std::vector<std::string> query_terms;    ///< distinct, in order of first occurrence
};

/// One candidate record per distinct span of `rows`, carrying its rounded
/// lexical and semantic scores and matched terms (sorted), `combined_score`
/// 0.0 and default ranks, ordered by evidence id; and the question's
/// distinct tokens.
RankedSurface _rank_surface(std::string_view question, std::span<const state_index::SurfaceEvidenceRecord> rows,
                            const RankOptions& options = {});

}  // namespace engine::memory::card_loci
