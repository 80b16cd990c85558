// How the code recall of the context block ranks a project's scopes for a
// developer's question.
//
// A question is worded in plain words ("where is the discount applied to a
// price?") while code spells them inside identifiers (`apply_discount`) and
// prose (docstrings, comments, messages). So each scope is matched by its
// words: the identifiers of its qualified name and body split into their
// parts (snake_case and camelCase), each whole compound identifier as one
// more word, and the words of its text, all lower-cased and stemmed, so
// that "cancelled" meets `cancel_order`; a question's neighbouring words
// are also joined ("file name" meets `filename`). The lexical score is
// Okapi BM25 over the index's current scopes (a word found in few scopes
// counts for more than one found in many; long scopes do not win by length
// alone), divided by the best score of the question so that it lies in
// [0, 1]. The rank is 0.5 × cosine(question, scope) + 0.5 × that share; ties
// keep the index's order.
//
// The words of a scope are split once per record and kept with an inverted
// list of each word per index (the scopes holding it and how often), so a
// question's lexical score costs what its words' lists hold, not a pass over
// every scope's words. The lists follow the index's published list: the
// first ranking after a change splits the records added since, unless
// `warm_recall_words` did it first on the thread that changed the index.
//
// Thread safety: every function may be called from any thread at once;
// questions and warm-ups of one index take turns over its lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/code/code_recall/scope_index.hpp"

namespace engine::memory::code_recall {

/// The words a question or a scope is matched by, in text order, repeats
/// kept: runs of letters, digits and underscores (non-ASCII letters
/// included), lower-cased (full Unicode mapping), each split at underscores
/// and at camelCase humps ("parseHTTPDate" gives pars, http, date), each
/// part of lower-case ASCII letters reduced to its Porter stem ("parsed",
/// "parses" and "parse" all give "pars", "serialization" and "serialize"
/// both "serial"); a run of more than one part also gives the whole run,
/// lower-cased, without its leading and trailing underscores
/// ("load_config" gives load, config, load_config).
std::vector<std::string> recall_words(std::string_view text);

/// The words a question is matched by: its recall_words, and each pair of
/// neighbouring plain words joined and stemmed, since code writes as one
/// word what a question writes as two ("file name" also gives "filenam",
/// the stem of `filename`). A possessive's "s" is no word.
std::vector<std::string> question_words(std::string_view question);

/// The text a scope is matched by: its body, except that a class gives the
/// bodies of its methods to the methods (their `def` lines stay), so that
/// a question answered by a method ranks that method, not the class around
/// it.
std::string _own_lines(std::string_view body);

/// The first `top_k` of `ranked` without the scopes whose lines hold one
/// ranked above them (a class around a method that ranks higher): the inner
/// scope answers, and the outer one would take another entry's room.
ChunkList _without_enclosing(const ChunkList& ranked, std::int64_t top_k);

/// The weights of the two scores in the rank.
inline constexpr double RECALL_SEMANTIC_WEIGHT = 0.5;
inline constexpr double RECALL_LEXICAL_WEIGHT = 0.5;

/// The `top_k` scopes of the index for the question, best first (see
/// above), none of them around a scope that ranks higher (_without_enclosing). The question is embedded once with `embed_fn` when given, else
/// with the index's function; throws std::logic_error when neither exists,
/// and what the embedding throws.
ChunkList rank_for_question(const CodeChunkIndex& index, const std::string& question, std::int64_t top_k,
                            const llm::EmbedFn& embed_fn = {});

/// Splits into their words the records of the index's current list that
/// are not split yet and brings its inverted lists up to it, so that the
/// next question pays for none of it. Call it where the index changed (a
/// load, a re-indexed file), never on a request.
void warm_recall_words(const CodeChunkIndex& index);

/// How many records were split into their words in this process (for
/// tests).
std::uint64_t _scopes_split();

/// `rank_for_question` by a BM25 pass over every record split afresh
/// (for tests: the inverted lists must give the same order).
ChunkList _rank_by_full_scan(const CodeChunkIndex& index, const std::string& question, std::int64_t top_k,
                             const llm::EmbedFn& embed_fn = {});

/// The code-recall function of the read path over `index` (kept by
/// reference): query in, at most `top_k` hit texts out, best first by
/// `rank_for_question`. A hit
/// is `hit_text` of its record; with `bands` it opens with "[VERIFIED] " for
/// a verified record, else with its band header and a blank. Failures of
/// the query embedding reach the caller.
std::function<std::vector<std::string>(const std::string&)> make_code_index_fn(
    std::shared_ptr<CodeChunkIndex> index, std::int64_t top_k = 5, bool bands = false, llm::EmbedFn embed_fn = {});

}  // namespace engine::memory::code_recall
