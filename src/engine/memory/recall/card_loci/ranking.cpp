/*
 * Turns a question and a set of evidence rows into scored records. _rank_surface drives the work:
 * it collapses the rows to one pointer per span, tokenises the question and the quotations by the
 * same rules, then runs bm25 and _semantic_scores over that one candidate list. Position i means
 * the same candidate in each parallel array, and only the last step reorders, through a list of
 * positions. Quotation tokens come from a mutex-guarded cache shared by all calls, while the
 * candidates are pointers into the caller's rows, which must stay alive and unmoved meanwhile.
 */
#include "engine/memory/recall/card_loci/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "common/normal_form.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/store/embeddings.hpp"

namespace engine::memory::card_loci {

namespace {

using state_index::SurfaceEvidenceRecord;

// Entries must be lower case, because they are compared with tokens that have already been folded.
// The views point at string literals, so they stay valid for the life of the process.
const std::unordered_set<std::string_view>& stopwords() {
  static const std::unordered_set<std::string_view> words{
      "a",     "about", "after", "all",    "also",   "am",     "an",    "and",    "are",   "as",    "at",
      "be",    "because", "been", "before", "between", "both",  "but",   "by",     "can",   "could", "did",
      "do",    "does",  "for",   "from",   "had",    "has",    "have",  "he",     "her",   "hers",  "him",
      "his",   "how",   "i",     "in",     "into",   "is",     "it",    "its",    "me",    "my",    "of",
      "on",    "or",    "our",   "ours",   "she",    "should", "that",  "the",    "their", "theirs", "them",
      "then",  "there", "they",  "this",   "to",     "us",     "was",   "we",     "were",  "what",  "when",
      "where", "which", "who",   "why",    "with",   "would",  "you",   "your",   "yours"};
  return words;
}

// A letter (L*) or a character with a numeric value; the scripting world's
// \w without the underscore.
bool token_cp(char32_t cp) { return cp != U'_' && common::is_word_cp(cp); }

// Tells whether a token character starts at pos and reports its byte length in len. The length
// matters on a false answer too, since scan_tokens uses it to step over the character; only at the
// end of the text is len left as it was. ASCII is settled without decoding.
bool token_at(std::string_view text, std::size_t pos, std::size_t& len) {
  if (pos >= text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    len = 1;
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
  }
  return token_cp(common::decode_at(text, pos, len));
}

// Appends every match of the token pattern in already normalised text,
// kept when at least two code points long and not a stop word.
void scan_tokens(std::string_view text, std::vector<std::string>& out) {
  std::size_t pos = 0, len = 0;
  while (pos < text.size()) {
    if (!token_at(text, pos, len)) {
      // len was set by the failed test just above, so a multi-byte separator is skipped whole and
      // the scan never lands inside a character.
      pos += len;
      continue;
    }
    // From here pos moves in bytes while cps counts code points, so a two-letter word in a
    // multi-byte script passes the length test and a single such letter does not.
    const std::size_t start = pos;
    std::size_t cps = 0;
    while (token_at(text, pos, len)) pos += len, ++cps;
    // A joiner belongs to the token only when a run follows it.
    while (pos < text.size() && (text[pos] == '\'' || text[pos] == '-') && token_at(text, pos + 1, len)) {
      // The joiner counts as a code point. "don't" gives one token of five and "rock-n-roll" stays
      // whole, while "well--known" splits in two and "dogs'" loses its apostrophe, because no run
      // follows directly.
      ++pos, ++cps;
      while (token_at(text, pos, len)) pos += len, ++cps;
    }
    const std::string_view token = text.substr(start, pos - start);
    // The stop-word test sees the whole joined token: "it" is dropped, but "it's" is kept because
    // the set has no such entry.
    if (cps >= 2 && !stopwords().contains(token)) out.emplace_back(token);
  }
}

// ASCII white space (str.isspace within ASCII). Such a character never
// composes with a neighbour under NFKC and folds to itself, and no token
// holds white space, so text may be normalised piece by piece between
// these characters with the same tokens as a whole.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// Tokens of evidence quotations by evidence id. A row is immutable, so an
// entry stays right for its id; the quotation's length and hash are kept
// beside it so that a caller handing in made-up rows under a reused id gets
// fresh tokens, never stale ones. Bounded: emptied when full.
using Tokens = std::shared_ptr<const std::vector<std::string>>;

// Hands out shared, read-only token lists. A caller's pointer keeps its list alive even when
// another thread empties or replaces the entry, so results can be used without holding the lock.
class TokenCache {
 public:
  Tokens tokens(const std::string& evidence_id, const std::string& quote) {
    const std::size_t hash = std::hash<std::string_view>{}(quote);
    {
      // The lock covers only the lookup.
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(evidence_id);
      if (it != entries_.end() && it->second.length == quote.size() && it->second.hash == hash)
        return it->second.tokens;
    }
    // Tokenising runs unlocked so that a long quotation does not hold up other threads. Two
    // threads may make the same list at once; the later insert replaces the earlier, and both
    // callers hold equal tokens.
    auto made = std::make_shared<const std::vector<std::string>>(_tokens(quote));
    std::lock_guard lock(mutex_);
    // Checked before the insert, so the map never grows past kMaxEntries. At the limit even a
    // replacement for an existing id empties it first; the cost is only that later calls tokenise
    // again.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(evidence_id, Entry{quote.size(), hash, made});
    return made;
  }

 private:
  static constexpr std::size_t kMaxEntries = 65536;
  struct Entry {
    std::size_t length;
    std::size_t hash;
    Tokens tokens;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
TokenCache& token_cache() {
  static TokenCache cache;
  return cache;
}

// Keeps the first occurrence of each term, in order. The set holds views into the input rather
// than into out, whose strings may move as it grows.
std::vector<std::string> distinct(std::span<const std::string> terms) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& t : terms)
    if (seen.insert(t).second) out.push_back(t);
  return out;
}

// A supplied embedding wins even when it is empty; embed_fn is not tried as a fallback then. With
// neither source the vector stays empty and the result is absent.
std::optional<std::vector<double>> query_vector(std::string_view question, const llm::EmbedFn& embed_fn,
                                                const std::optional<std::vector<double>>& query_embedding) {
  std::vector<double> vec;
  try {
    if (query_embedding)
      vec = *query_embedding;
    else if (embed_fn)
      vec = embed_fn(std::string(question));
  } catch (...) {
    // Whatever the embedder raises only costs the semantic scores.
    return std::nullopt;
  }
  // One NaN or infinity would spread into each cosine made from this vector, so the whole vector
  // is refused.
  if (vec.empty() || std::any_of(vec.begin(), vec.end(), [](double x) { return !std::isfinite(x); }))
    return std::nullopt;
  return vec;
}

}  // namespace

std::string _normalise(std::string_view value) { return common::normal_form(value); }

// Works piece by piece so that plain ASCII avoids the Unicode routines. "The Cat's nap" gives
// "cat's" and "nap": "the" is a stop word.
std::vector<std::string> _tokens(std::string_view value) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && ascii_space(value[pos])) ++pos;
    const std::size_t start = pos;
    bool ascii = true;
    for (; pos < value.size() && !ascii_space(value[pos]); ++pos) ascii = ascii && static_cast<unsigned char>(value[pos]) < 0x80;
    // Reached with an empty piece only when trailing white space ran to the end of the value.
    if (pos == start) break;
    const std::string_view raw = value.substr(start, pos - start);
    if (ascii) {
      // For pure ASCII, NFKC changes nothing and case folding is just A-Z to a-z, so this gives
      // what the general branch would.
      piece.assign(raw);
      for (char& c : piece)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else {
      // A non-ASCII space such as U+00A0 does not split pieces above; it stays inside this one and
      // scan_tokens treats it as a separator.
      piece = common::casefold(common::nfkc(raw));
    }
    scan_tokens(piece, out);
  }
  return out;
}

std::vector<const SurfaceEvidenceRecord*> _unique_surface_rows(std::span<const SurfaceEvidenceRecord> rows) {
  std::vector<const SurfaceEvidenceRecord*> order;
  order.reserve(rows.size());
  for (const auto& row : rows) order.push_back(&row);
  // std::tie builds a tuple of references, so comparing keys copies no strings.
  const auto key = [](const SurfaceEvidenceRecord* r) {
    return std::tie(r->source_hash, r->source_ref, r->source_quote);
  };
  // UTF-8 byte order is code-point order; the stable sort keeps each span's
  // rows in input order, so the first promoted row (else the first) wins.
  std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) { return key(a) < key(b); });
  std::vector<const SurfaceEvidenceRecord*> out;
  // Each pass takes one run of equal keys, i to j. With promoted flags no, yes, yes the second row
  // is chosen, since a promoted choice is never replaced.
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    const SurfaceEvidenceRecord* chosen = order[i];
    while (j < order.size() && key(order[j]) == key(order[i])) {
      if (!chosen->promoted && order[j]->promoted) chosen = order[j];
      ++j;
    }
    out.push_back(chosen);
    i = j;
  }
  return out;
}

namespace {

// BM25 over `count` documents, the d-th being `document(d)`.
template <class DocumentAt>
Bm25Result bm25(std::span<const std::string> query_terms, std::size_t count, DocumentAt document) {
  Bm25Result out;
  out.scores.assign(count, 0.0);
  out.matches.assign(count, {});
  if (query_terms.empty() || count == 0) return out;
  // Repeating a word in the question therefore does not raise its weight. The index below holds
  // views into terms, which must not change afterwards.
  const std::vector<std::string> terms = distinct(query_terms);
  std::unordered_map<std::string_view, std::size_t> term_index;
  for (std::size_t t = 0; t < terms.size(); ++t) term_index.emplace(terms[t], t);

  const auto n = static_cast<std::int64_t>(count);
  std::int64_t total_length = 0;
  // tf[d][t], counted in one pass over each document.
  std::vector<std::vector<std::int64_t>> tf(count, std::vector<std::int64_t>(terms.size(), 0));
  // Counts documents that hold the term, not occurrences, so df never exceeds n.
  std::vector<std::int64_t> df(terms.size(), 0);
  for (std::size_t d = 0; d < count; ++d) {
    const std::vector<std::string>& doc = document(d);
    total_length += static_cast<std::int64_t>(doc.size());
    for (const auto& token : doc)
      if (const auto it = term_index.find(token); it != term_index.end()) ++tf[d][it->second];
    for (std::size_t t = 0; t < terms.size(); ++t)
      if (tf[d][t] > 0) ++df[t];
  }
  // n is at least 1 here because of the early return.
  const double average = static_cast<double>(total_length) / static_cast<double>(n);
  std::vector<double> idf(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t)
    idf[t] = std::log(1.0 + (static_cast<double>(n - df[t]) + 0.5) / (static_cast<double>(df[t]) + 0.5));

  for (std::size_t d = 0; d < count; ++d) {
    double score = 0.0;
    const auto length = static_cast<double>(document(d).size());
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const std::int64_t count = tf[d][t];
      if (count == 0) continue;
      out.matches[d].push_back(terms[t]);
      // Longer documents than average get a larger denominator and so a lower score. The floor of
      // 1.0 keeps the division defined when the quotations hold hardly any tokens.
      const double denominator =
          static_cast<double>(count) + 1.2 * (0.25 + (length * 0.75) / std::max(1.0, average));
      // In a document of average length (at least one token), one occurrence gives 2.2 / 2.2 = 1
      // times the weight and two give 4.4 / 3.2 = 1.375, so repeats count for less and less.
      score = score + idf[t] * ((static_cast<double>(count) * 2.2) / denominator);
    }
    out.scores[d] = score;
  }
  const double best = *std::max_element(out.scores.begin(), out.scores.end());
  // Without a match all scores are zero, and dividing would give NaN.
  if (best > 0.0)
    for (double& s : out.scores) s = s / best;
  return out;
}

}  // namespace

Bm25Result _bm25_scores(std::span<const std::string> query_terms, std::span<const std::vector<std::string>> documents) {
  // The explicit reference return type matters: a plain lambda would return a copy of the token
  // list on each call.
  return bm25(query_terms, documents.size(), [&](std::size_t d) -> const std::vector<std::string>& { return documents[d]; });
}

std::vector<std::optional<double>> _semantic_scores(std::string_view question,
                                                    std::span<const SurfaceEvidenceRecord* const> rows,
                                                    const llm::EmbedFn& embed_fn, const EmbeddingMap& embeddings,
                                                    const std::optional<std::vector<double>>& query_embedding) {
  std::vector<std::optional<double>> out(rows.size());
  if (embeddings.empty()) return out;
  // Made once, after the check for an empty map, so an embedder call is not spent when there is
  // nothing to compare with.
  const auto query = query_vector(question, embed_fn, query_embedding);
  if (!query) return out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto it = embeddings.find(rows[i]->evidence_id);
    if (it == embeddings.end()) continue;
    const double raw = store::cosine(*query, it->second);
    // Maps -1 to 0, 0 to 0.5 and 1 to 1. The clamp takes off rounding that carries a cosine
    // slightly past either end.
    out[i] = std::max(0.0, std::min(1.0, (raw + 1.0) / 2.0));
  }
  return out;
}

RankedSurface _rank_surface(std::string_view question, std::span<const SurfaceEvidenceRecord> rows,
                            const RankOptions& options) {
  const auto candidates = _unique_surface_rows(rows);
  const std::vector<std::string> query_terms = _tokens(question);
  std::vector<Tokens> documents;
  documents.reserve(candidates.size());
  for (const auto* row : candidates) documents.push_back(token_cache().tokens(row->evidence_id, row->source_quote));
  const Bm25Result lexical =
      bm25(query_terms, documents.size(), [&](std::size_t d) -> const std::vector<std::string>& { return *documents[d]; });
  static const EmbeddingMap kNoVectors;
  // semantic_query replaces the question for the embedding only; the lexical terms still come from
  // the question itself.
  const auto semantic =
      _semantic_scores(options.semantic_query.empty() ? question : std::string_view(options.semantic_query),
                       candidates, options.embed_fn, options.embeddings ? *options.embeddings : kNoVectors,
                       options.query_embedding);
  // The loop below indexes both score lists by candidate position, so a length mismatch must stop
  // here.
  if (lexical.scores.size() != candidates.size() || semantic.size() != candidates.size())
    throw std::logic_error("card_loci: ranking features differ in length");

  // Records in evidence-id order; equal ids keep their span-key order. The
  // positions are sorted, not the records, which are large.
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return candidates[a]->evidence_id < candidates[b]->evidence_id;
  });
  RankedSurface out;
  out.records.reserve(candidates.size());
  for (const std::size_t i : order) {
    const SurfaceEvidenceRecord& row = *candidates[i];
    LocalizedEvidence& e = out.records.emplace_back();
    e.evidence_id = row.evidence_id;
    e.evidence_hash = row.evidence_hash;
    e.source_ref = row.source_ref;
    e.source_hash = row.source_hash;
    e.source_quote = row.source_quote;
    e.extractor_version = row.extractor_version;
    e.observed_at = row.observed_at;
    e.valid_from = row.valid_from;
    e.conversation_id = row.conversation_id;
    e.session_id = row.session_id;
    e.turn_id = row.turn_id;
    e.namespace_ = row.namespace_;
    e.entity = row.entity;
    e.predicate = row.predicate;
    e.promoted = row.promoted;
    // i is the candidate's position before sorting by id, which is what the score lists are
    // indexed by.
    e.lexical_score = common::py_round(lexical.scores[i], 8);
    // A missing vector leaves the score absent, which stays distinct from a computed score of 0.
    if (semantic[i]) e.semantic_score = common::py_round(*semantic[i], 8);
    e.combined_score = 0.0;
    e.matched_terms = lexical.matches[i];
    // Matches arrive in question order and are sorted here by bytes, whereas query_terms below
    // keeps the question's order.
    std::sort(e.matched_terms.begin(), e.matched_terms.end());
  }
  out.query_terms = distinct(query_terms);
  return out;
}

}  // namespace engine::memory::card_loci
