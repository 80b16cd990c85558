// One entity vocabulary per project across sessions. After a session's fact
// rows are written, each of its entity strings either folds into a canonical
// entity that earlier sessions (or the alias table) already know, leaving an
// alias row and rows rewritten to the canonical, or stands as a new canonical.
// Only names of one thing fold: matching is lexical (equal token sets); an
// embedding function, when the caller hands one in, is the last resort, and
// never folds a name into a longer one that contains it.
//
// The vocabulary is read from `fl_fact_events` and `fl_entity_aliases` at
// every call, through an index of their entity strings that the module
// keeps beside the ledger (`flw_registry_forms`, filled by triggers, built
// at the first call on a ledger without it): without an embedding function
// a call reads only its session's entries, whatever the project holds. With
// one, it reads and embeds the whole vocabulary. Its text rules (normal form, tokens, stop words) are its own and live in their
// own namespace: keys built with another module's rules do not match these.
// Logs under "entity_registry". Runs on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::entities::entity_registry {

/// Text to vector: returns a list of reals, nothing, or throws.
using RegistryEmbedFn = std::function<std::optional<std::vector<double>>(const std::string& text)>;

/// Token -> vocabulary entries holding it, in vocabulary order.
using TokenIndex = std::unordered_map<std::string, std::vector<std::string>>;

/// Vocabulary entry -> its vector, in insertion order.
class VectorMap {
 public:
  void set(const std::string& entry, std::vector<double> vec);
  bool empty() const { return order_.empty(); }
  const std::vector<std::pair<std::string, std::vector<double>>>& items() const { return order_; }

 private:
  std::vector<std::pair<std::string, std::vector<double>>> order_;
  std::unordered_map<std::string, std::size_t> at_;
};

/// Trimmed, lower-cased (full Unicode), white-space runs collapsed to one blank.
std::string _norm(std::optional<std::string_view> s);

/// The token set: normal form, every character that is neither a word
/// character nor white space made a blank, split, stop words dropped, every
/// trailing "s" removed (a token of only "s" becomes the empty token, kept).
std::set<std::string> _toks(std::optional<std::string_view> s);

/// Cosine similarity; 0.0 for absent, empty or unequal-length vectors or a
/// zero norm.
double _cos(const std::vector<double>* a, const std::vector<double>* b);

/// For each entry in order, for each of its tokens, the entry appended to
/// that token's list.
TokenIndex _build_token_index(const std::vector<std::string>& canonicals);

/// The entries sharing a token with `cand` (tokens visited in sorted order,
/// each list in order, `cand` itself and repeats left out); when none shares
/// one, every entry other than `cand`. Empty when `cand` has no token.
std::vector<std::string> _lexical_candidates(const std::string& cand, const TokenIndex& inv,
                                             const std::vector<std::string>& canonicals);

/// The entry `cand` folds into: an equal token set (the same words up to
/// case, punctuation, articles and a plural "s"), else, with an embedding
/// function, the best cosine of at least `threshold`, unless an entry's
/// token set holds `cand`'s or is held by it: a name inside a longer one
/// («pizza», «pizza oven»; «parking», «parking ticket») names another thing
/// and stays its own entity. An error while embedding is logged and gives
/// no match.
std::optional<std::string> _match(const std::string& cand, const std::vector<std::string>& canonicals,
                                  const TokenIndex* inv = nullptr, const VectorMap* can_vecs = nullptr,
                                  const RegistryEmbedFn& embed_fn = nullptr, double threshold = 0.75);

/// Folds the session's verified and active entity strings into its
/// project's vocabulary (a session without a session row belongs to
/// "default"): writes one "registry" alias row per fold and rewrites the
/// session's rows whose lower(entity) equals the folded normal form
/// (`entity_raw` keeps the first surface). Returns the number of folds and
/// commits (deferred under a `ledger::BatchScope`). Database errors
/// propagate before the commit; embedding errors never stop the call.
std::int64_t grow_registry(core::Connection& conn, std::string_view session_id,
                           const RegistryEmbedFn& embed_fn = nullptr);

}  // namespace engine::memory::entities::entity_registry
