/*
 * Turns a model's free-form reply and the candidate texts into bounded numbers, then maps a
 * decision on opaque ids back to the caller's objects. In `verify`, active candidates are
 * numbered, the reply is parsed into rows under those numbers, and each row is measured against
 * its candidate's text by shared words and by longest shared run, which a suffix automaton finds.
 * `staleness_filter` is a separate step that needs no model. Results hold pointers into the
 * caller's span, so that span must outlive them.
 */
#include "engine/memory/policy/bridges/private_verification_policy.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"
#include "engine/memory/code/change_awareness/dirty_ids.hpp"

namespace engine::memory::bridges {

// The JSON shape here is a contract with `_parse_verdicts`, which reads "verdicts" and "n", and
// with `label_of`, which knows just these three labels. Change them together. The braces of the
// JSON sample are left alone because only the exact placeholder names are replaced.
const std::string_view _LOCAL_PROMPT =
    "You are a strict relevance verifier. Given a user QUERY, the project's\n"
    "LOCKED RULES, and numbered CANDIDATE memories, classify every candidate.\n"
    "Return only JSON:\n"
    "{\"verdicts\":[{\"n\":1,\"verdict\":\"SUPPORTED|IRRELEVANT|CONFLICTS\",\n"
    "\"justification\":\"a short evidence-based reason\"}]}\n"
    "SUPPORTED helps answer the query and agrees with locked rules. IRRELEVANT does\n"
    "not help. CONFLICTS contradicts locked rules. Ground every supported verdict\n"
    "in the candidate. Do not invent facts.\n"
    "\n"
    "QUERY:\n"
    "{query}\n"
    "\n"
    "LOCKED RULES:\n"
    "{invariant}\n"
    "\n"
    "CANDIDATES:\n"
    "{candidates}\n";

namespace {

constexpr std::array<std::string_view, 85> kStopwords{
    "a",     "about", "above", "after", "an",    "and",   "are",   "as",    "at",    "be",    "been",
    "before", "being", "below", "but",  "by",    "can",   "could", "did",   "do",    "does",  "during",
    "for",   "from",  "had",   "has",   "have",  "he",    "her",   "hers",  "him",   "his",   "how",
    "i",     "if",    "in",    "into",  "is",    "it",    "its",   "may",   "me",    "might", "must",
    "my",    "no",    "not",   "of",    "on",    "or",    "our",   "she",   "should", "so",   "such",
    "than",  "that",  "the",   "their", "them",  "then",  "these", "they",  "this",  "those", "to",
    "us",    "was",   "we",    "were",  "what",  "when",  "where", "which", "while", "who",   "whom",
    "whose", "why",   "will",  "with",  "would", "yes",   "you",   "your"};

// Every occurrence of `from` in `text` replaced by `to`, left to right,
// without looking at what was inserted.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `start` marks the end of the last match in the source text, so the search resumes there and
  // inserted text is never scanned. `from` must not be empty, or the position would not advance
  // past a match.
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Models do not reliably return "n" as an integer, so other JSON types are accepted too: true
// counts as 1, and strings go through integer_of. A value that cannot be used as a number gives
// none, and the row is then left out.
std::optional<std::int64_t> verdict_number(const Json& n) {
  if (n.is_boolean()) return n.get<bool>() ? 1 : 0;
  if (n.is_number_integer() || n.is_number_unsigned() || n.is_string()) {
    try {
      return integer_of(n);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // The finite check comes first because infinity and NaN have no integer value.
  if (n.is_number_float() && std::isfinite(n.get<double>())) return integer_of(n);
  return std::nullopt;
}

// Reduces the model's label to one of four fixed words, so free text from the reply cannot travel
// further. " Supported " becomes "supported", while "partly supported" becomes "missing" because
// the whole label must match. The returned views point at string literals and stay valid after the
// row is gone.
std::string_view label_of(const Json& row) {
  const auto it = row.find("verdict");
  if (it == row.end()) return "missing";
  const std::string label = common::lower(common::strip(text_of(*it)));
  for (std::string_view known : {"supported", "irrelevant", "conflicts"})
    if (label == known) return known;
  return "missing";
}

std::string justification_of(const Json& row) {
  const auto it = row.find("justification");
  return it == row.end() ? std::string() : text_of(*it);
}

// Suffix automaton over code points. Code points are first numbered densely
// (those that do not occur in the automaton's text can never extend a
// match). Transitions live in one table of states x alphabet when that is
// small, else in linked edge lists in one arena; either way building
// allocates nothing per state.
class SuffixAutomaton {
 public:
  // The order matters: all symbols are interned before the table is sized, because `alphabet_` is
  // the row width used in every table index and must not change afterwards.
  explicit SuffixAutomaton(std::u32string_view text) {
    std::vector<int> symbols;
    symbols.reserve(text.size());
    for (char32_t c : text) symbols.push_back(intern(c));
    // A suffix automaton of n symbols has fewer than 2n + 1 states and at most about 3n
    // transitions, so the reservations below cover the whole build.
    const std::size_t max_states = 2 * text.size() + 1;
    // The table is used up to 4,194,304 cells. A text of 1,000 code points with 60 distinct ones
    // needs 2,001 x 60 = 120,060 cells and gets the table; 65,536 code points with the same
    // alphabet need 7,864,380 and use edge lists.
    dense_ = max_states * alphabet_ <= (std::size_t{1} << 22);
    states_.reserve(max_states);
    if (dense_) {
      table_.assign(max_states * alphabet_, -1);
    } else {
      edges_.reserve(3 * text.size() + 1);
    }
    add_state(0, -1);
    int last = 0;
    for (int symbol : symbols) last = extend(last, symbol);
  }

  // Longest run of `text` that occurs in the automaton's text.
  std::size_t longest_match(std::u32string_view text) const {
    // `length` is the longest suffix of the text read so far that occurs in the automaton's text,
    // and `state` is the state holding it. With automaton text "abxbc" and input "abc", "ab" has
    // no edge for c, so the link leads to "b" with length 1, and c then makes it 2.
    int state = 0;
    std::size_t length = 0;
    std::size_t best = 0;
    for (char32_t c : text) {
      const int symbol = lookup(c);
      // No match can span a code point that is absent from the automaton's text, so matching
      // restarts from the root after it.
      if (symbol < 0) {
        state = 0;
        length = 0;
        continue;
      }
      int next = target(state, symbol);
      while (next < 0 && state != 0) {
        state = states_[state].link;
        // Following a link shortens the match to the longest string of the linked state. Keeping
        // the old length would count characters that no longer match.
        length = states_[state].length;
        next = target(state, symbol);
      }
      if (next < 0) {
        state = 0;
        length = 0;
        continue;
      }
      state = next;
      ++length;
      best = std::max(best, length);
    }
    return best;
  }

 private:
  // `length` is that of the longest string the state stands for. `link` is the suffix link, -1 at
  // the root only once building is done. `first_edge` heads the state's edge list, with -1 for an
  // empty one, and stays -1 in table mode.
  struct State {
    std::size_t length;
    int link;
    int first_edge;
  };
  // `next` is an index into `edges_`, not a pointer, so it survives growth of the vector.
  struct Edge {
    int symbol;
    int to;
    int next;
  };

  // Gives each new code point the next free number, counted from 0, and returns the old number for
  // a repeat. ASCII uses a flat array to avoid hashing in the common case.
  int intern(char32_t c) {
    if (c < 128) {
      if (ascii_[c] < 0) ascii_[c] = static_cast<int>(alphabet_++);
      return ascii_[c];
    }
    const auto [it, inserted] = others_.try_emplace(c, static_cast<int>(alphabet_));
    if (inserted) ++alphabet_;
    return it->second;
  }
  // Unlike `intern`, this never adds a symbol: -1 says that the code point does not occur in the
  // automaton's text.
  int lookup(char32_t c) const {
    if (c < 128) return ascii_[c];
    const auto it = others_.find(c);
    return it == others_.end() ? -1 : it->second;
  }

  int add_state(std::size_t length, int link) {
    states_.push_back({length, link, -1});
    return static_cast<int>(states_.size() - 1);
  }
  int find_edge(int state, int symbol) const {
    for (int e = states_[state].first_edge; e >= 0; e = edges_[e].next)
      if (edges_[e].symbol == symbol) return e;
    return -1;
  }
  int target(int state, int symbol) const {
    if (dense_) return table_[static_cast<std::size_t>(state) * alphabet_ + symbol];
    const int e = find_edge(state, symbol);
    return e < 0 ? -1 : edges_[e].to;
  }
  // Overwrites an existing transition instead of adding a second one; `extend` relies on this when
  // it redirects edges to a clone.
  void set_target(int state, int symbol, int to) {
    if (dense_) {
      table_[static_cast<std::size_t>(state) * alphabet_ + symbol] = to;
      return;
    }
    if (const int e = find_edge(state, symbol); e >= 0) {
      edges_[e].to = to;
      return;
    }
    edges_.push_back({symbol, to, states_[state].first_edge});
    states_[state].first_edge = static_cast<int>(edges_.size() - 1);
  }
  void copy_transitions(int from, int to) {
    if (dense_) {
      std::copy_n(table_.begin() + static_cast<std::ptrdiff_t>(from * alphabet_), alphabet_,
                  table_.begin() + static_cast<std::ptrdiff_t>(to * alphabet_));
      return;
    }
    // New edges are put at the head of the list of `to`, so the list of `from` being walked does
    // not change, and indexes stay good even if `edges_` grows.
    for (int e = states_[from].first_edge; e >= 0; e = edges_[e].next) set_target(to, edges_[e].symbol, edges_[e].to);
  }

  // Appends one symbol. `last` must be the state of the whole text so far, and the returned state
  // takes that role for the next call. States on the suffix chain that lack an edge for the symbol
  // get one to the new state.
  int extend(int last, int symbol) {
    const int current = add_state(states_[last].length + 1, -1);
    int p = last;
    while (p >= 0 && target(p, symbol) < 0) {
      set_target(p, symbol, current);
      p = states_[p].link;
    }
    if (p < 0) {
      states_[current].link = 0;
      return current;
    }
    const int q = target(p, symbol);
    // When q's longest string is exactly p's plus this symbol, all strings of q are suffixes of
    // the new text, and q can serve as the link unchanged.
    if (states_[p].length + 1 == states_[q].length) {
      states_[current].link = q;
      return current;
    }
    // Otherwise q is split. In "abb", the second b finds the root's edge leading to the state of
    // "ab", whose length is 2 and not 1. A clone of length 1 takes over "b", the root's edge moves
    // to it, and both longer states link to it.
    const int clone = add_state(states_[p].length + 1, states_[q].link);
    copy_transitions(q, clone);
    // Only edges that lead to q are moved, and the walk stops at the first one that does not.
    // Longer strings keep reaching q itself.
    while (p >= 0 && target(p, symbol) == q) {
      set_target(p, symbol, clone);
      p = states_[p].link;
    }
    states_[q].link = clone;
    states_[current].link = clone;
    return current;
  }

  std::array<int, 128> ascii_ = make_ascii();
  std::unordered_map<char32_t, int> others_;
  std::size_t alphabet_ = 0;
  bool dense_ = false;
  std::vector<State> states_;
  std::vector<int> table_;
  std::vector<Edge> edges_;

  // Filled with -1 because 0 is a valid symbol number.
  static std::array<int, 128> make_ascii() {
    std::array<int, 128> a{};
    a.fill(-1);
    return a;
  }
};

bool is_ascii(std::string_view text) {
  std::size_t high_bytes = 0;
  // Adds up the top bit of each byte; the sum is zero exactly when all bytes are below 128.
  for (const char c : text) high_bytes += static_cast<unsigned char>(c) >> 7;
  return high_bytes == 0;
}

// Unicode lower-casing; plain ASCII (where it is the same as A-Z to a-z)
// without a round trip through ICU.
std::string lowered(std::string_view text) { return is_ascii(text) ? common::ascii_lower(text) : common::lower(text); }

std::u32string code_points(std::string_view text) {
  if (!is_ascii(text)) return common::to_u32(text);
  // In ASCII each byte is one code point, so widening the bytes is enough and no decoding is
  // needed.
  return std::u32string(text.begin(), text.end());
}

bool is_stopword(std::string_view word) {
  // Built once, on first use. The views refer to string literals, so the set owns no text.
  static const std::unordered_set<std::string_view> stopwords(kStopwords.begin(), kStopwords.end());
  return stopwords.count(word) > 0;
}

// Calls `take` with each word of at least three characters of an already
// lower-cased text, in order, repeats and stopwords included.
template <class Take>
void for_each_long_word(std::string_view lowered, Take&& take) {
  // The test is per byte, so any non-ASCII letter ends a word: "café42" yields "caf" and "42", and
  // only "caf" is long enough to be taken.
  const auto is_word_byte = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!is_word_byte(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lowered.size() && is_word_byte(lowered[end])) ++end;
    const std::string_view word = lowered.substr(i, end - i);
    if (word.size() >= 3) take(word);
    i = end;
  }
}

}  // namespace

std::size_t longest_common_substring(std::u32string_view a, std::u32string_view b) {
  if (a.empty() || b.empty()) return 0;
  // The result is symmetric, so the swap changes only the cost: memory for states follows the
  // shorter text, and the longer one is just streamed through.
  if (a.size() > b.size()) std::swap(a, b);
  return SuffixAutomaton(a).longest_match(b);
}

std::set<std::string> _content_words(std::string_view value) {
  const std::string lowered = common::lower(value);
  std::set<std::string> words;
  for_each_long_word(lowered, [&](std::string_view word) {
    if (!is_stopword(word)) words.emplace(word);
  });
  return words;
}

// For "Uses port 8080" against "port 8080 is used" the result is (9, 2): the run "port 8080" has 9
// characters, and "port" and "8080" are shared, while "uses" and "used" differ. An empty
// justification gives (0, 0).
std::pair<std::int64_t, std::int64_t> _grounding_features(std::string_view justification,
                                                          std::string_view candidate_text) {
  const std::string left = lowered(justification);
  const std::string right = lowered(candidate_text);
  std::int64_t span = 0;
  if (!left.empty() && !right.empty())
    span = static_cast<std::int64_t>(longest_common_substring(code_points(left), code_points(right)));
  // These views point into `left` and `right`, which therefore have to stay alive and unmodified
  // until the counts are taken. Sets make repeated words count once.
  std::unordered_set<std::string_view> left_words, shared;
  for_each_long_word(left, [&](std::string_view word) {
    if (!is_stopword(word)) left_words.insert(word);
  });
  if (!left_words.empty()) {
    // A word found among the left content words is no stopword.
    for_each_long_word(right, [&](std::string_view word) {
      if (left_words.count(word)) shared.insert(word);
    });
  }
  const auto overlap = static_cast<std::int64_t>(shared.size());
  return {std::min<std::int64_t>(span, 65536), std::min<std::int64_t>(overlap, 4096)};
}

std::map<std::int64_t, Json> _parse_verdicts(std::string_view raw) {
  std::map<std::int64_t, Json> rows;
  Json parsed;
  try {
    parsed = common::parse_json(raw);
  } catch (const common::JsonDecodeError&) {
    return rows;
  }
  if (!parsed.is_object()) return rows;
  const auto verdicts = parsed.find("verdicts");
  if (verdicts == parsed.end() || !verdicts->is_array()) return rows;
  // Malformed rows are skipped one by one, so one bad entry does not cost the rest. When two rows
  // carry the same number, the later one wins.
  for (const auto& row : *verdicts) {
    if (!row.is_object()) continue;
    const auto n = row.find("n");
    if (n == row.end()) continue;
    if (const auto number = verdict_number(*n)) rows[*number] = row;
  }
  return rows;
}

StalenessResult staleness_filter(core::Connection& conn, std::string_view project_id,
                                 std::span<const store::Proposed> proposed, const LocalRuntimeConfig* config) {
  StalenessResult result;
  // Start from keeping everything, so that each early return below hands back the full list.
  for (const auto& candidate : proposed) result.kept.push_back(&candidate);
  const bool enabled = config ? config->staleness_verify_on : true;
  if (!enabled || proposed.empty()) return result;

  // The kind is part of the key because facts and assertions have separate ids: a dirty fact 7
  // must not drop assertion 7.
  CandidateKeySet dirty;
  for (std::int64_t id : change_awareness::dirty_fact_ids(conn, project_id)) dirty.insert({"fact", id});
  for (std::int64_t id : change_awareness::dirty_assertion_ids(conn, project_id)) dirty.insert({"assertion", id});
  if (dirty.empty()) return result;

  result.kept.clear();
  for (const auto& candidate : proposed) {
    CandidateKey key{candidate.routable.kind, candidate.routable.id};
    if (dirty.count(key)) {
      result.dropped.insert(std::move(key));
    } else {
      result.kept.push_back(&candidate);
    }
  }
  return result;
}

VerificationResult verify(std::optional<std::string_view> query, std::string_view invariant_memory,
                          std::span<const store::Proposed> proposed, const VerifyArgs& args) {
  const auto local = proposed.first(std::min(proposed.size(), VERIFICATION_MAX_CANDIDATES));
  if (local.empty()) return {};

  const bool verify_on = args.config ? args.config->verify_on : true;
  // The model is called only with the setting on, a non-empty query and a callable function. This
  // flag is also sent with the decision, which is requested even when the model was not.
  const bool enabled = verify_on && query && !query->empty() && static_cast<bool>(args.verify_fn);
  const std::string configured_grounding = args.config ? args.config->verify_grounding : "soft";
  const std::string grounding =
      configured_grounding == "strict" || configured_grounding == "trust" ? configured_grounding : "soft";

  // Numbers of the active candidates, from 1; zero for the others.
  std::vector<std::int64_t> number(local.size(), 0);
  std::int64_t active_count = 0;
  // Statuses active, other, active give the numbers 1, 0, 2. The same numbers label the prompt's
  // list and look up the verdicts later, so they must not be confused with the rank.
  for (std::size_t i = 0; i < local.size(); ++i)
    if (local[i].routable.status == "active") number[i] = ++active_count;

  std::map<std::int64_t, Json> verdicts;
  std::string_view verifier_status = "not_requested";
  if (enabled && active_count > 0) {
    std::string listing;
    for (std::size_t i = 0; i < local.size(); ++i) {
      if (number[i] == 0) continue;
      if (!listing.empty()) listing += '\n';
      listing.append(std::to_string(number[i])).append(". ").append(local[i].routable.text);
    }
    std::string prompt = replace_all(_LOCAL_PROMPT, "{query}", *query);
    prompt = replace_all(prompt, "{invariant}", invariant_memory.empty() ? "(none)" : invariant_memory);
    prompt = replace_all(prompt, "{candidates}", listing);
    std::optional<std::string> reply;
    try {
      // A throwing model is not fatal: `reply` stays empty, the status says "error", and the
      // decision is still requested with every label "missing".
      reply = args.verify_fn(prompt);
    } catch (...) {
      verifier_status = "error";
    }
    if (reply) {
      verdicts = _parse_verdicts(*reply);
      verifier_status = verdicts.empty() ? "empty" : "ok";
    }
  }

  // Stands in for candidates without a verdict row. Being an empty object, it yields the label
  // "missing" and an empty justification, hence zero for both measures.
  static const Json kNoRow = Json::object();
  std::unordered_map<std::string, const store::Proposed*> by_opaque;
  Json candidates = Json::array();
  for (std::size_t rank = 0; rank < local.size(); ++rank) {
    const store::Proposed& candidate = local[rank];
    std::string id = _opaque_id(VERIFICATION_ID_PREFIX, candidate.routable.kind, candidate.routable.id);
    // Must come before `id` is moved into the entry below. This map is the only way back from the
    // ids in the answer to the caller's objects.
    by_opaque[id] = &candidate;
    const Json* row = &kNoRow;
    if (number[rank] > 0) {
      if (const auto it = verdicts.find(number[rank]); it != verdicts.end()) row = &it->second;
    }
    const auto [span, overlap] = _grounding_features(justification_of(*row), candidate.routable.text);
    Json entry = Json::object();
    entry["id"] = std::move(id);
    entry["rank"] = static_cast<std::int64_t>(rank);
    entry["active"] = candidate.routable.status == "active";
    entry["model_verdict"] = label_of(*row);
    entry["quote_span_chars"] = span;
    entry["keyword_overlap_count"] = overlap;
    candidates.push_back(std::move(entry));
  }

  return guarded_decision(
      VERIFICATION_OPERATION, ProductRule::B, GuardedKinds::four_kinds, args.decision,
      [&](DecisionClient& client) {
        Json input = Json::object();
        input["enabled"] = enabled;
        input["grounding_profile"] = grounding;
        input["verifier_status"] = verifier_status;
        input["candidates"] = std::move(candidates);
        const PrivateEngineDecision decision = client.decide(VERIFICATION_OPERATION, input);
        const auto map_ids = [&](const char* field) {
          std::vector<const store::Proposed*> items;
          // Keeps the order of the answer and skips ids that were not sent in this call.
          for (const auto& id : decision.result.at(field)) {
            const auto it = by_opaque.find(id.get<std::string>());
            if (it != by_opaque.end()) items.push_back(it->second);
          }
          return items;
        };
        VerificationResult result;
        result.supported = map_ids("selected_candidate_ids");
        result.conflicts = map_ids("conflict_candidate_ids");
        result.fail_open = decision.result.at("fail_open").get<bool>();
        result.policy_version = text_of(decision.result.at("policy_version"));
        result.watermark = decision.watermark;
        return result;
      },
      [] {
        // Both lists stay empty and `fail_open` stays false; the policy version is what tells this
        // result from an ordinary empty one.
        VerificationResult unavailable;
        unavailable.policy_version = "private-verification-unavailable";
        return unavailable;
      });
}

}  // namespace engine::memory::bridges
