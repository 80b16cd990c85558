/*
 * Folds different spellings of an entity name into one canonical name per project. Names are
 * reduced to token sets; equal sets fold, nested sets block folding, and otherwise embedding
 * similarity may decide. grow_registry runs this ladder over one session's names against those the
 * project already has, then records aliases and rewrites the session's facts. _match offers the
 * same ladder for a single name. The token index, token sets and vector map must grow together as
 * names are added, because later comparisons read them.
 */
#include "tessary_orvo/memory/entities/entity_registry.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "tessary_orvo/memory/fact_ledger/provenance.hpp"
#include "tessary_orvo/memory/ledger/batch.hpp"

namespace tessary_orvo::memory::entities::entity_registry {

namespace {

const std::set<std::string>& stop_words() {
  static const std::set<std::string> stop = {"a",  "an",  "the", "this",  "that", "my",
                                             "his", "her", "our", "their", "user"};
  return stop;
}

auto logger() { return common::named_logger("entity_registry"); }

// Removes each trailing s, so "pizzas" and "pizza" both give "pizza", and "boss" gives "bo". The
// result need not be a real word, since it is compared only with tokens cut the same way.
std::string rstrip_s(std::string token) {
  while (!token.empty() && token.back() == 's') token.pop_back();
  return token;
}

// std::includes needs sorted ranges, which std::set provides. Equal sets count as nested too, and
// an empty set is nested in any other, so match_in_pool deals with both cases before it asks.
bool nested(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::includes(a.begin(), a.end(), b.begin(), b.end()) ||
         std::includes(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

// at_ holds each entry's index in order_. Replacing a vector keeps the entry's place, and a new
// entry takes the current size as its index, so the index must be recorded before the vector
// grows.
void VectorMap::set(const std::string& entry, std::vector<double> vec) {
  if (auto it = at_.find(entry); it != at_.end()) {
    order_[it->second].second = std::move(vec);
    return;
  }
  at_.emplace(entry, order_.size());
  order_.emplace_back(entry, std::move(vec));
}

std::string _norm(std::optional<std::string_view> s) { return fact_ledger::_norm_ws(s.value_or("")); }

std::set<std::string> _toks(std::optional<std::string_view> s) {
  const std::string text = _norm(s);
  // Tokens are the maximal runs of word characters; for ASCII text those
  // are [a-z0-9_] once lower-cased, found in one pass.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::set<std::string> out;
    // Upper-case letters would act as separators here, so this path relies on _norm giving
    // lower-case text.
    const auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    for (std::size_t i = 0; i < text.size();) {
      if (!word(text[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && word(text[j])) ++j;
      std::string token = text.substr(i, j - i);
      // Stop words are tested before the trailing s goes: "this" is dropped as a whole word,
      // whereas "thi" would not be recognised.
      if (!stop_words().count(token)) out.insert(rstrip_s(std::move(token)));
      i = j;
    }
    return out;
  }
  // Text with non-ASCII bytes is read by code point. Whatever is neither a word character nor a
  // space becomes one blank, so the whitespace split below cuts there and a multi-byte letter
  // stays whole.
  std::string blanked;
  blanked.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    const char32_t cp = common::decode_at(text, pos, len);
    if (common::is_word_cp(cp) || common::is_space_cp(cp))
      blanked.append(text, pos, len);
    else
      blanked += ' ';
    pos += len;
  }
  std::set<std::string> out;
  for (auto& token : common::split_whitespace(blanked))
    if (!stop_words().count(token)) out.insert(rstrip_s(std::move(token)));
  return out;
}

// Cosine similarity, with 0.0 for whatever cannot be compared: a missing or empty vector,
// different lengths or a zero norm.
double _cos(const std::vector<double>* a, const std::vector<double>* b) {
  if (!a || !b || a->empty() || b->empty() || a->size() != b->size()) return 0.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a->size(); ++i) {
    dot += (*a)[i] * (*b)[i];
    na += (*a)[i] * (*a)[i];
    nb += (*b)[i] * (*b)[i];
  }
  na = std::sqrt(na);
  nb = std::sqrt(nb);
  // Written as a negated comparison so that a NaN norm also ends here instead of reaching the
  // division.
  if (!(na > 0.0) || !(nb > 0.0)) return 0.0;
  return dot / (na * nb);
}

TokenIndex _build_token_index(const std::vector<std::string>& canonicals) {
  TokenIndex inv;
  for (const auto& entry : canonicals)
    for (const auto& token : _toks(entry)) inv[token].push_back(entry);
  return inv;
}

// Gathers the entries that share at least one token with cand, each once although it may stand
// under several tokens. When none is found it returns the whole list without cand, so an embedding
// pass still has something to compare.
std::vector<std::string> _lexical_candidates(const std::string& cand, const TokenIndex& inv,
                                             const std::vector<std::string>& canonicals) {
  const auto tokens = _toks(cand);
  if (tokens.empty()) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& token : tokens) {
    const auto it = inv.find(token);
    if (it == inv.end()) continue;
    for (const auto& entry : it->second)
      if (entry != cand && seen.insert(entry).second) out.push_back(entry);
  }
  if (!out.empty()) return out;
  for (const auto& entry : canonicals)
    if (entry != cand) out.push_back(entry);
  return out;
}

namespace {

std::optional<std::string> embedding_match(const std::string& cand, const std::vector<std::string>& pool,
                                           const VectorMap* can_vecs, const RegistryEmbedFn& embed_fn,
                                           double threshold) {
  const auto cv = embed_fn(cand);
  if (!cv) return std::nullopt;
  std::optional<std::string> best;
  // Starting from 0.0 with a strict comparison means that a zero, negative or NaN similarity never
  // becomes the best, and that the earlier entry wins a tie.
  double best_sim = 0.0;
  const auto consider = [&](const std::string& entry, const std::vector<double>* vec) {
    const double sim = _cos(&*cv, vec);
    if (sim > best_sim) {
      best_sim = sim;
      best = entry;
    }
  };
  // A filled vector map is scanned in full and the pool is ignored, so an entry sharing no token
  // can still match. Without one, each pool entry is embedded on the spot, one embed_fn call
  // apiece.
  if (can_vecs && !can_vecs->empty()) {
    for (const auto& [entry, vec] : can_vecs->items())
      if (entry != cand && !vec.empty()) consider(entry, &vec);
  } else {
    for (const auto& entry : pool) {
      const auto vec = embed_fn(entry);
      consider(entry, vec ? &*vec : nullptr);
    }
  }
  if (best && best_sim >= threshold) return best;
  return std::nullopt;
}

}  // namespace

namespace {

using TokensOf = std::function<const std::set<std::string>&(const std::string&)>;

/// The ladder once the pool is known. `shares_token` tells that the pool
/// holds entries sharing a token with `cand`; when it holds none, no entry
/// can have an equal or nested token set, so the lexical pass has nothing
/// to find and is skipped.
std::optional<std::string> match_in_pool(const std::string& cand, const std::set<std::string>& ctoks,
                                         const std::vector<std::string>& pool, bool shares_token,
                                         const TokensOf& tokens_of, const VectorMap* can_vecs,
                                         const RegistryEmbedFn& embed_fn, double threshold) {
  bool nests = false;
  for (const auto& entry : shares_token ? pool : std::vector<std::string>{}) {
    const auto& etoks = tokens_of(entry);
    if (etoks.empty()) continue;
    // Equality returns at once, even if an earlier entry was nested; that is why nesting only sets
    // a flag and the loop goes on. For "pizzas", the entry "pizza oven" sets the flag, but a later
    // "the pizza" has the same set {pizza} and is returned.
    if (etoks == ctoks) return entry;
    // A name inside a longer one («pizza», «pizza oven») names another
    // thing: it never folds, not even by a near vector.
    if (nested(etoks, ctoks)) nests = true;
  }
  // The flag covers the whole pool: one nested entry rules out an embedding match with any other
  // entry as well.
  if (!embed_fn || nests) return std::nullopt;
  try {
    return embedding_match(cand, pool, can_vecs, embed_fn, threshold);
  } catch (const std::exception& e) {
    logger()->warn("entity embed match skipped: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> _match(const std::string& cand, const std::vector<std::string>& canonicals,
                                  const TokenIndex* inv, const VectorMap* can_vecs, const RegistryEmbedFn& embed_fn,
                                  double threshold) {
  const auto ctoks = _toks(cand);
  if (ctoks.empty()) return std::nullopt;
  std::vector<std::string> pool;
  if (inv) {
    pool = _lexical_candidates(cand, *inv, canonicals);
  } else {
    for (const auto& entry : canonicals)
      if (entry != cand) pool.push_back(entry);
  }
  std::set<std::string> scratch;
  const TokensOf tokens_of = [&](const std::string& entry) -> const std::set<std::string>& {
    // The returned reference is valid until the next call overwrites scratch. match_in_pool looks
    // at one entry's set at a time, so a single buffer is enough.
    return scratch = _toks(entry);
  };
  // Passing true is harmless when the pool is the fallback list: the lexical pass then merely
  // compares sets that do not match.
  return match_in_pool(cand, ctoks, pool, true, tokens_of, can_vecs, embed_fn, threshold);
}

// Returns the number of names folded, not of rows changed. Known names are loaded first, then each
// new name of the session is either folded into one of them or becomes canonical itself.
std::int64_t grow_registry(quillmere::Connection& conn, std::string_view session_id, const RegistryEmbedFn& embed_fn) {
  const auto proj = conn.scalar("SELECT COALESCE(project_id,'default') FROM fl_sessions WHERE session_id=?",
                                {session_id});
  const std::string project = proj && !proj->is_null() ? proj->as_text() : "default";

  std::set<std::string> prior;
  for (const auto& row : conn.query("SELECT DISTINCT entity FROM fl_fact_events WHERE session_id != ? AND row_state "
                                    "IN ('verified','active') AND COALESCE(project_id,'default')=?",
                                    {session_id, project}))
    if (!row[0].is_null()) prior.insert(_norm(row[0].as_text()));
  for (const auto& row :
       conn.query("SELECT DISTINCT canonical FROM fl_entity_aliases WHERE COALESCE(project_id,'default')=?", {project}))
    if (!row[0].is_null()) prior.insert(_norm(row[0].as_text()));
  // Blank names normalise to the empty string, which must not become a canonical name.
  prior.erase("");
  std::vector<std::string> canonicals(prior.begin(), prior.end());
  std::unordered_set<std::string> known(canonicals.begin(), canonicals.end());
  // Each entry's token set, computed once per call rather than once per
  // comparison; the index is built from the same sets.
  std::unordered_map<std::string, std::set<std::string>> entry_tokens;
  TokenIndex inv;
  for (const auto& entry : canonicals) {
    const auto& toks = entry_tokens.emplace(entry, _toks(entry)).first->second;
    for (const auto& token : toks) inv[token].push_back(entry);
  }
  const TokensOf tokens_of = [&](const std::string& entry) -> const std::set<std::string>& {
    return entry_tokens.at(entry);
  };

  std::optional<VectorMap> can_vecs;
  if (embed_fn && !canonicals.empty()) {
    can_vecs.emplace();
    for (const auto& entry : canonicals) {
      try {
        // An entry whose embedding fails or is absent simply has no vector; it can still be
        // matched by its tokens.
        if (auto vec = embed_fn(entry)) can_vecs->set(entry, std::move(*vec));
      } catch (const std::exception& e) {
        logger()->warn("canonical embed failed for {}: {}", common::py_repr(entry), e.what());
      }
    }
  }

  std::int64_t folds = 0;
  for (const auto& row : conn.query(
           "SELECT DISTINCT entity FROM fl_fact_events WHERE session_id = ? AND row_state IN ('verified','active')",
           {session_id})) {
    const std::string cand = _norm(row[0].opt_text());
    if (cand.empty() || known.count(cand)) continue;
    const auto ctoks = _toks(cand);
    std::optional<std::string> match;
    if (!ctoks.empty()) {
      const bool shares_token = std::any_of(ctoks.begin(), ctoks.end(), [&](const std::string& t) {
        const auto it = inv.find(t);
        return it != inv.end() && !it->second.empty();
      });
      // Without a shared token the pool (every other entry) is read only by
      // an embedding pass that has no vector map to use instead.
      const bool pool_needed = shares_token || (embed_fn && (!can_vecs || can_vecs->empty()));
      const auto pool = pool_needed ? _lexical_candidates(cand, inv, canonicals) : std::vector<std::string>{};
      match = match_in_pool(cand, ctoks, pool, shares_token, tokens_of, can_vecs ? &*can_vecs : nullptr, embed_fn,
                            0.75);
    }
    if (!match) {
      // An unmatched name joins the registry at once, so later names of the same session can fold
      // into it. A name made of stop words alone, such as "the user", has no tokens and also ends
      // up here.
      canonicals.push_back(cand);
      known.insert(cand);
      // The token set has to be stored along with the index entry: tokens_of uses at(), which
      // throws for a name that the index offers but entry_tokens lacks.
      for (const auto& token : entry_tokens.emplace(cand, ctoks).first->second) inv[token].push_back(cand);
      // can_vecs is unset when the registry started empty; pool entries are then embedded at each
      // comparison instead.
      if (can_vecs && embed_fn) {
        try {
          if (auto vec = embed_fn(cand)) can_vecs->set(cand, std::move(*vec));
        } catch (const std::exception&) {
          // A late vector only widens later embedding matches; its failure
          // is deliberately silent.
        }
      }
      continue;
    }
    conn.execute(
        "INSERT OR IGNORE INTO fl_entity_aliases(project_id, alias, canonical, kind) VALUES (?,?,?, 'registry')",
        {project, cand, *match});
    // SQLite evaluates the right-hand sides against the old row, so entity_raw receives the
    // spelling from before the fold. COALESCE keeps a raw spelling that an earlier fold saved.
    conn.execute(
        "UPDATE fl_fact_events SET entity=?, entity_raw=COALESCE(entity_raw, entity) WHERE session_id=? AND "
        "lower(entity)=?",
        {*match, session_id, cand});
    ++folds;
  }
  ledger::commit_write(conn);
  return folds;
}

}  // namespace tessary_orvo::memory::entities::entity_registry
