/*
 * Chooses how many ranked sessions to keep and brings back sessions that the cut or the packing
 * left out although they hold a rare query word. The injection runs as a chain: query words, a
 * containment table of chunks by words, the words rare enough to count, the best matching chunk
 * per session, an order of preference, and last the output under a character reserve. Each stage
 * returns the unchanged selection when it has nothing to work on. Session labels are handled as
 * views into the caller's chunks, which must stay alive and unchanged during the call.
 */
#include "engine/memory/recall/session_recall/coverage.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/pytext.hpp"
#include "engine/memory/recall/session_recall/recall_block.hpp"
#include "engine/memory/recall/session_recall/session_dates.hpp"

namespace engine::memory::session_recall {

namespace {

bool ascii_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The distinct "[a-z0-9]+" runs of the lowered query that can be rare: three
// or more characters, not digits only, in order of first occurrence.
std::vector<std::string> query_words(std::string_view query) {
  const std::string lowered = common::lower(query);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < lowered.size();) {
    if (!ascii_word_char(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lowered.size() && ascii_word_char(lowered[j])) ++j;
    std::string word = lowered.substr(i, j - i);
    i = j;
    // Repeats are dropped before the length and digit tests. "The v2 API in 2024, the" yields
    // "the" and "api": "v2" and "in" are too short, "2024" is digits only.
    if (!seen.insert(word).second) continue;
    const bool digits = std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (word.size() >= 3 && !digits) out.push_back(std::move(word));
  }
  return out;
}

// All the words found as substrings in one left-to-right pass over a text:
// an Aho-Corasick automaton over bytes, its transitions complete, so each
// byte costs one table step whatever the number of words.
class WordFinder {
 public:
  // Builds a trie of the words, then turns it breadth first into a complete transition table.
  // State 0 is the root, and each state owns 256 consecutive entries of the table.
  explicit WordFinder(const std::vector<std::string>& words) : next_(256, 0), found_(1) {
    for (std::size_t w = 0; w < words.size(); ++w) {
      std::size_t state = 0;
      for (const char ch : words[w]) {
        // The cast matters: where char is signed, a byte above 127 would otherwise give a negative
        // index.
        const auto byte = static_cast<unsigned char>(ch);
        // Zero means "no child yet" at this stage. That is unambiguous because no trie edge leads
        // back to the root.
        if (next_[state * 256 + byte] == 0) {
          next_[state * 256 + byte] = static_cast<std::uint32_t>(found_.size());
          next_.resize(next_.size() + 256, 0);
          found_.emplace_back();
        }
        state = next_[state * 256 + byte];
      }
      found_[state].push_back(w);
    }
    // Breadth first: a state's fallback is settled before its children's.
    std::vector<std::uint32_t> fail(found_.size(), 0), queue;
    // The root's children are queued apart from the main loop and keep fallback 0. Run through
    // that loop, each would get itself as its fallback.
    for (std::size_t byte = 0; byte < 256; ++byte) {
      if (next_[byte] != 0) queue.push_back(next_[byte]);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t state = queue[head];
      const auto& inherited = found_[fail[state]];
      // A word can end inside a longer one. With "database" and "base", the state that ends
      // "database" also takes over "base" from its fallback, so one visit reports both.
      found_[state].insert(found_[state].end(), inherited.begin(), inherited.end());
      for (std::size_t byte = 0; byte < 256; ++byte) {
        std::uint32_t& to = next_[state * 256 + byte];
        // The fallback state is shallower, so its row is already complete when it is read here.
        const std::uint32_t fallback = next_[fail[state] * 256 + byte];
        if (to != 0) {
          fail[to] = fallback;
          queue.push_back(to);
        } else {
          to = fallback;
        }
      }
    }
  }

  /// Sets flags[w] for every word w that `text` holds.
  void find(std::string_view text, std::vector<bool>& flags) const {
    std::uint32_t state = 0;
    for (const char ch : text) {
      state = next_[state * 256 + static_cast<unsigned char>(ch)];
      // Flags are only ever set, so repeated hits do no harm; the caller supplies them cleared and
      // sized to the word count.
      for (const std::size_t w : found_[state]) flags[w] = true;
    }
  }

 private:
  std::vector<std::uint32_t> next_;               // state * 256 + byte -> state
  std::vector<std::vector<std::size_t>> found_;  // words that end at the state
};

// Which of the words each chunk's lowered text holds as a substring; every
// later step reads these flags.
std::vector<std::vector<bool>> containment(std::span<const store::SessionChunk> chunks, const std::vector<std::string>& words) {
  const WordFinder finder(words);
  std::vector<std::vector<bool>> out(chunks.size(), std::vector<bool>(words.size(), false));
  for (std::size_t c = 0; c < chunks.size(); ++c) finder.find(common::lower(chunks[c].text), out[c]);
  return out;
}

// Higher score first, then the lower fact id.
bool better(const store::SessionChunk& a, const store::SessionChunk& b) {
  if (a.score != b.score) return a.score > b.score;
  // The id settles equal scores, which keeps the order independent of the order of the input.
  return a.fact_id < b.fact_id;
}

}  // namespace

std::int64_t _largest_gap_k(std::span<const double> scores_desc, std::int64_t min_k, std::int64_t max_k) {
  const auto m = static_cast<std::int64_t>(scores_desc.size());
  min_k = std::max<std::int64_t>(1, min_k);
  max_k = std::max(min_k, max_k);
  if (m <= min_k) return m;
  std::optional<std::int64_t> best_i;
  double best_gap = 0.0;
  // i is the number kept, and the drop lies between elements i-1 and i; the bound m - 1 keeps
  // index i inside the scores.
  for (std::int64_t i = min_k; i <= std::min(max_k, m - 1); ++i) {
    const double gap = scores_desc[static_cast<std::size_t>(i - 1)] - scores_desc[static_cast<std::size_t>(i)];
    // The margin lets a later drop win only when it is really larger, so equal drops keep the
    // smaller cut despite rounding noise.
    if (gap > best_gap + 1e-12) {
      best_i = i;
      best_gap = gap;
    }
  }
  // Flat scores offer no cut: four equal scores with max_k 3 keep 3.
  if (!best_i || best_gap <= 1e-9) return std::min(max_k, m);
  return *best_i;
}

std::vector<store::SessionChunk> _inject_coverage(std::span<const store::SessionChunk> final_chunks,
                                           std::span<const store::SessionChunk> all_chunks, std::string_view query,
                                           const LocalRuntimeConfig& cfg) {
  std::vector<store::SessionChunk> out(final_chunks.begin(), final_chunks.end());
  // The views point into final_chunks and not into the copy, whose strings may move when it grows.
  std::set<std::string_view> packed;
  for (const store::SessionChunk& c : final_chunks) {
    if (!c.session.empty()) packed.insert(c.session);
  }
  const std::vector<std::string> words = query_words(query);
  if (words.empty()) return out;
  const auto holds = containment(all_chunks, words);

  const std::int64_t cap = std::max<std::int64_t>(1, cfg.recall_coverage_df_cap);
  std::vector<std::size_t> rare;  // indexes into words
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::int64_t count = 0;
    // Counts chunks, not sessions or occurrences: a word found in three chunks of one session
    // counts 3 against the cap.
    for (const auto& flags : holds) count += flags[w] ? 1 : 0;
    if (count > 0 && count <= cap) rare.push_back(w);
  }
  if (rare.empty()) return out;
  const auto rare_in = [&](std::size_t c) {
    std::size_t n = 0;
    for (std::size_t w : rare) n += holds[c][w] ? 1 : 0;
    return n;
  };

  std::vector<std::string_view> matched_order;
  std::unordered_map<std::string_view, std::size_t> matched;  // label -> chunk index
  for (std::size_t c = 0; c < all_chunks.size(); ++c) {
    if (rare_in(c) == 0) continue;
    const std::string_view label = all_chunks[c].session;
    const auto it = matched.find(label);
    if (it == matched.end()) {
      matched.emplace(label, c);
      matched_order.push_back(label);
    } else if (better(all_chunks[c], all_chunks[it->second])) {
      // Competes only among chunks that hold a rare word, so a session's higher scored chunk
      // without one is never its representative.
      it->second = c;
    }
  }
  std::vector<std::string_view> extras;
  for (const std::string_view label : matched_order) {
    if (!packed.contains(label)) extras.push_back(label);
  }
  if (extras.empty()) return out;

  std::vector<std::string_view> ordered;
  const auto add = [&](std::string_view label) {
    // The first insertion fixes a label's place; later preference groups may offer it again
    // without effect.
    if (std::find(ordered.begin(), ordered.end(), label) == ordered.end()) ordered.push_back(label);
  };
  const auto best_of = [&](std::string_view label) -> const store::SessionChunk& { return all_chunks[matched.at(label)]; };

  if (_TEMPORAL_CUE_RE().contains(query)) {
    std::vector<std::pair<DateTriple, std::string_view>> dated;
    for (const std::string_view label : extras) dated.emplace_back(session_date_key(label), label);
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    add(dated.front().second);
    // With one extra session, or one that is both ends, the second call adds nothing.
    add(dated.back().second);
  }
  if (cfg.recall_pair_anchor && rare.size() >= 2) {
    std::unordered_map<std::string_view, std::set<std::size_t>> words_of;
    for (std::size_t c = 0; c < all_chunks.size(); ++c) {
      for (std::size_t w : rare) {
        // Collected over all chunks of a session, so two rare words in different chunks still make
        // a pair.
        if (holds[c][w]) words_of[all_chunks[c].session].insert(w);
      }
    }
    std::vector<std::string_view> pairs;
    for (const std::string_view label : extras) {
      if (words_of[label].size() >= 2) pairs.push_back(label);
    }
    std::stable_sort(pairs.begin(), pairs.end(), [&](std::string_view a, std::string_view b) {
      // More distinct rare words come first; the score of the representative chunk decides among
      // equals.
      if (words_of[a].size() != words_of[b].size()) return words_of[a].size() > words_of[b].size();
      return better(best_of(a), best_of(b));
    });
    for (const std::string_view label : pairs) add(label);
  }
  std::vector<std::string_view> by_score = extras;
  std::stable_sort(by_score.begin(), by_score.end(),
                   [&](std::string_view a, std::string_view b) { return better(best_of(a), best_of(b)); });
  // Covers every extra, so the earlier groups change only the order, and thereby who survives the
  // cut below.
  for (const std::string_view label : by_score) add(label);
  // A negative limit acts as 0 and adds no session.
  ordered.resize(std::min<std::size_t>(ordered.size(),
                                       static_cast<std::size_t>(std::max<std::int64_t>(0, cfg.recall_coverage_max_extra))));

  const std::int64_t reserve = cfg.recall_chunk_budget_tokens;
  std::int64_t used = 0;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const store::SessionChunk& best = best_of(ordered[i]);
    const auto length = static_cast<std::int64_t>(common::cp_len(best.text));
    // An overflow does not end the loop, and digests are not charged. With a reserve of 1000 and
    // lengths 700, 500 and 200, the first and third go in whole and the second becomes a digest.
    if (used + length <= reserve) {
      out.push_back(best);
      used += length;
    } else {
      // The negative id comes from the position in the order, so digests of one call have distinct
      // ids: position 1 gives -2.
      out.push_back({.fact_id = -static_cast<std::int64_t>(i + 1),
                     .session = std::string(ordered[i]),
                     .text = "[session " + std::string(ordered[i]) + "] (coverage digest) " + _gist(best.text),
                     .score = 0.0});
    }
  }
  return out;
}

}  // namespace engine::memory::session_recall
