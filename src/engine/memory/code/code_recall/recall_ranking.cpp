#include "engine/memory/code/code_recall/recall_ranking.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "common/pytext.hpp"

namespace engine::memory::code_recall {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The Porter stemmer on lower-case ASCII letters, so that a question's
// "parsed cookies" meets `parse_cookie` and its "serialization" meets
// `serialize`; any other word comes back as it is.
class Stemmer {
 public:
  explicit Stemmer(std::string word) : w_(std::move(word)) {}

  std::string run() {
    if (w_.size() <= 2 || !std::all_of(w_.begin(), w_.end(), is_lower)) return w_;
    plural();
    past_and_progressive();
    if (ends("y") && vowel_in(w_.size() - 1)) w_.back() = 'i';
    replace_suffix(kStep2, 0);
    replace_suffix(kStep3, 0);
    strip_suffix();
    if (ends("e")) {
      const std::size_t m = measure(w_.size() - 1);
      if (m > 1 || (m == 1 && !cvc(w_.size() - 1))) w_.pop_back();
    }
    if (ends("ll") && measure(w_.size()) > 1) w_.pop_back();
    return w_;
  }

 private:
  bool consonant(std::size_t i) const {
    switch (w_[i]) {
      case 'a': case 'e': case 'i': case 'o': case 'u': return false;
      case 'y': return i == 0 || !consonant(i - 1);
      default: return true;
    }
  }
  // The number of vowel-consonant sequences in the first `n` letters.
  std::size_t measure(std::size_t n) const {
    std::size_t m = 0, i = 0;
    while (i < n && consonant(i)) ++i;
    while (i < n) {
      while (i < n && !consonant(i)) ++i;
      if (i >= n) break;
      while (i < n && consonant(i)) ++i;
      ++m;
    }
    return m;
  }
  bool vowel_in(std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i)
      if (!consonant(i)) return true;
    return false;
  }
  // Consonant, vowel, consonant (not w, x or y) ending the first `n` letters.
  bool cvc(std::size_t n) const {
    if (n < 3 || !consonant(n - 1) || consonant(n - 2) || !consonant(n - 3)) return false;
    const char last = w_[n - 1];
    return last != 'w' && last != 'x' && last != 'y';
  }
  bool ends(std::string_view suffix) const { return std::string_view(w_).ends_with(suffix); }

  struct Rule {
    std::string_view suffix, replacement;
  };
  static constexpr Rule kStep2[] = {
      {"ational", "ate"}, {"tional", "tion"}, {"enci", "ence"},   {"anci", "ance"},   {"izer", "ize"},
      {"bli", "ble"},     {"alli", "al"},     {"entli", "ent"},   {"eli", "e"},       {"ousli", "ous"},
      {"ization", "ize"}, {"ation", "ate"},   {"ator", "ate"},    {"alism", "al"},    {"iveness", "ive"},
      {"fulness", "ful"}, {"ousness", "ous"}, {"aliti", "al"},    {"iviti", "ive"},   {"biliti", "ble"},
      {"logi", "log"}};
  static constexpr Rule kStep3[] = {{"icate", "ic"}, {"ative", ""}, {"alize", "al"}, {"iciti", "ic"},
                                    {"ical", "ic"},  {"ful", ""},   {"ness", ""}};
  static constexpr std::string_view kStep4[] = {"al",  "ance", "ence", "er",  "ic",  "able", "ible", "ant", "ement",
                                                "ment", "ent", "ion",  "ou",  "ism", "ate",  "iti",  "ous", "ive",
                                                "ize"};

  // The longest suffix of the table that the word ends with is replaced
  // when what stays before it has a measure above `min_measure`.
  template <std::size_t N>
  void replace_suffix(const Rule (&rules)[N], std::size_t min_measure) {
    const Rule* best = nullptr;
    for (const Rule& r : rules)
      if (ends(r.suffix) && (!best || r.suffix.size() > best->suffix.size())) best = &r;
    if (!best) return;
    const std::size_t stem = w_.size() - best->suffix.size();
    if (measure(stem) <= min_measure) return;
    w_.resize(stem);
    w_ += best->replacement;
  }
  void strip_suffix() {
    std::string_view best;
    for (const std::string_view suffix : kStep4)
      if (ends(suffix) && suffix.size() > best.size()) best = suffix;
    if (best.empty()) return;
    const std::size_t stem = w_.size() - best.size();
    if (measure(stem) <= 1) return;
    if (best == "ion" && (stem == 0 || (w_[stem - 1] != 's' && w_[stem - 1] != 't'))) return;
    w_.resize(stem);
  }
  void plural() {
    if (ends("sses") || ends("ies")) w_.resize(w_.size() - 2);
    else if (ends("s") && !ends("ss")) w_.pop_back();
  }
  void past_and_progressive() {
    if (ends("eed")) {
      if (measure(w_.size() - 3) > 0) w_.pop_back();
      return;
    }
    const std::size_t cut = ends("ed") ? 2 : ends("ing") ? 3 : 0;
    if (!cut || !vowel_in(w_.size() - cut)) return;
    w_.resize(w_.size() - cut);
    const std::size_t n = w_.size();
    if (ends("at") || ends("bl") || ends("iz")) {
      w_.push_back('e');
    } else if (n >= 2 && w_[n - 1] == w_[n - 2] && consonant(n - 1) && !ends("l") && !ends("s") && !ends("z")) {
      w_.pop_back();
    } else if (measure(n) == 1 && cvc(n)) {
      w_.push_back('e');
    }
  }

  std::string w_;
};

// Hands each camelCase part of an ASCII segment, lower-cased, to `part`: a
// hump starts at an upper-case letter after a lower-case letter or digit,
// and at the last capital of a run of capitals that a lower-case letter
// follows ("HTTPServer": HTTP, Server).
template <class Part>
std::size_t camel_parts(std::string_view segment, Part&& part) {
  std::size_t start = 0, parts = 0;
  for (std::size_t i = 1; i < segment.size(); ++i) {
    const char prev = segment[i - 1], c = segment[i];
    const bool hump = is_upper(c) && (is_lower(prev) || is_digit(prev) ||
                                      (is_upper(prev) && i + 1 < segment.size() && is_lower(segment[i + 1])));
    if (!hump) continue;
    part(common::ascii_lower(segment.substr(start, i - start)));
    ++parts;
    start = i;
  }
  part(common::ascii_lower(segment.substr(start)));
  return parts + 1;
}

// Splits one run of word characters (see recall_words): each lower-cased
// ASCII part goes to `part` (which stems it), each non-ASCII segment and
// the whole compound, lower-cased, to `whole`.
template <class Part, class Whole>
void split_run(std::string_view run, Part&& part, Whole&& whole) {
  std::size_t parts = 0, at = 0;
  while (at <= run.size()) {
    std::size_t end = run.find('_', at);
    if (end == std::string_view::npos) end = run.size();
    const std::string_view segment = run.substr(at, end - at);
    if (!segment.empty()) {
      if (common::all_ascii(segment)) {
        parts += camel_parts(segment, part);
      } else {
        whole(common::lower(segment));
        ++parts;
      }
    }
    at = end + 1;
  }
  if (parts > 1) {
    const std::size_t lead = run.find_first_not_of('_');
    const std::size_t tail = run.find_last_not_of('_');
    whole(common::lower(run.substr(lead, tail - lead + 1)));
  }
}

void run_words(std::string_view run, std::vector<std::string>& out) {
  split_run(
      run, [&](std::string p) { out.push_back(Stemmer(std::move(p)).run()); },
      [&](std::string w) { out.push_back(std::move(w)); });
}

// Code is mostly ASCII: its bytes are classified without decoding.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& len) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    len = 1;
    return byte;
  }
  return common::decode_at(text, i, len);
}

bool is_word(char32_t cp) {
  if (cp < 0x80) return is_lower(static_cast<char>(cp)) || is_upper(static_cast<char>(cp)) ||
                        is_digit(static_cast<char>(cp)) || cp == '_';
  return common::is_word_cp(cp);
}

std::vector<std::string_view> word_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  bool after_apostrophe = false;
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t cp = code_point_at(text, i, len);
    if (!is_word(cp)) {
      after_apostrophe = cp == U'\'' || cp == U'\u2019';
      i += len;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_word(code_point_at(text, i, len))) i += len;
    const std::string_view run = text.substr(start, i - start);
    // A possessive's "s" ("the file's name") is no word of its own.
    if (!(after_apostrophe && (run == "s" || run == "S"))) runs.push_back(run);
    after_apostrophe = false;
  }
  return runs;
}

// A word by a 32-bit hash: a question's word that shares one with another
// word of the project (about one in 40,000 for a vocabulary of 100,000)
// only adds that word's count; half the memory of a full hash.
using WordKey = std::uint32_t;
WordKey word_key(std::string_view word) {
  const std::uint64_t h = std::hash<std::string_view>{}(word);
  return static_cast<WordKey>(h ^ (h >> 32));
}

// A scope's words as the lexical score sees them: how often each occurs
// (by the word's hash, sorted), and how many words it has.
using WordCounts = std::vector<std::pair<WordKey, std::uint32_t>>;

std::atomic<std::uint64_t> g_scopes_split{0};

// The keys of a text's recall_words. A project's code repeats a few
// thousand words, so each thread remembers the stems it computed.
void append_keys(std::string_view text, std::vector<WordKey>& keys) {
  thread_local std::unordered_map<std::string, WordKey> stems;
  if (stems.size() > 65536) stems.clear();
  for (const std::string_view run : word_runs(text)) {
    split_run(
        run,
        [&](std::string p) {
          const auto it = stems.find(p);
          if (it != stems.end()) {
            keys.push_back(it->second);
            return;
          }
          const WordKey key = word_key(Stemmer(p).run());
          stems.emplace(std::move(p), key);
          keys.push_back(key);
        },
        [&](std::string w) { keys.push_back(word_key(w)); });
  }
}

std::pair<WordCounts, std::uint64_t> words_of(const Chunk& chunk) {
  g_scopes_split.fetch_add(1, std::memory_order_relaxed);
  std::vector<WordKey> keys;
  append_keys(chunk.name, keys);
  append_keys(_own_lines(chunk.body), keys);
  std::sort(keys.begin(), keys.end());
  WordCounts counts;
  for (const WordKey k : keys) {
    if (!counts.empty() && counts.back().first == k) ++counts.back().second;
    else counts.emplace_back(k, 1);
  }
  return {std::move(counts), keys.size()};
}

double bm25_term(double idf, double f, double norm) {
  constexpr double k1 = 1.2;
  return idf * f * (k1 + 1.0) / (f + norm);
}
double bm25_norm(double length, double average) {
  constexpr double k1 = 1.2, b = 0.75;
  return k1 * (1.0 - b + b * length / average);
}
double bm25_idf(double docs, double df) { return std::log(1.0 + (docs - df + 0.5) / (df + 0.5)); }

// The words of each scope of one index and the inverted list of each word,
// brought up to date with the index's published list: a new list is
// compared with the last one record by record, so only the records added
// since are split and only those removed leave the lists.
class IndexTerms {
 public:
  // Brings the lists up to `list`.
  void sync(const std::shared_ptr<const ChunkList>& list) {
    if (list_.lock() == list) return;
    ++epoch_;
    std::vector<std::size_t> added;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const ChunkPtr& record = (*list)[i];
      const auto it = by_record_.find(record.get());
      std::size_t slot;
      // A record listed twice is two scopes to the score, as in the list.
      if (it != by_record_.end() && slots_[it->second].is(record) && slots_[it->second].seen != epoch_) {
        slot = it->second;
      } else {
        // A freed record's address taken by a new one.
        if (it != by_record_.end() && !slots_[it->second].is(record)) retire(it->second);
        slot = fresh_slot(record);
        added.push_back(slot);
      }
      slots_[slot].seen = epoch_;
      slots_[slot].position = i;
    }
    for (std::size_t s = 0; s < slots_.size(); ++s)
      if (slots_[s].live && slots_[s].seen != epoch_) retire(s);
    for (const std::size_t s : added) enter(s);
    list_ = list;
    live_ = list->size();
    if (dead_postings_ > kCompactAt && dead_postings_ > live_postings_) compact();
  }

  bool synced_with(const std::shared_ptr<const ChunkList>& list) const { return list_.lock() == list; }
  bool orphaned() const { return list_.expired(); }
  // At least the largest norm of the synced list's vectors (retired ones
  // may still count).
  double norm_ceiling() const { return norm_ceiling_; }

  // Okapi BM25 of each record of the synced list, by position, for the
  // question's distinct words in ascending order: per record the same
  // terms added in the same order as a scan over every record, so the
  // same bits.
  std::vector<double> bm25(const std::vector<WordKey>& terms) const {
    std::vector<double> score(live_, 0.0);
    if (live_ == 0 || terms.empty()) return score;
    // Lengths are whole numbers: their sum is exact in any order.
    const double average = total_length_ > 0 ? static_cast<double>(total_length_) / static_cast<double>(live_) : 1.0;
    for (const WordKey t : terms) {
      const auto it = postings_.find(t);
      if (it == postings_.end() || it->second.live == 0) continue;
      const double idf = bm25_idf(static_cast<double>(live_), it->second.live);
      for (const auto& [slot, count] : it->second.entries) {
        const Slot& s = slots_[slot];
        if (!s.live) continue;
        score[s.position] += bm25_term(idf, count, bm25_norm(static_cast<double>(s.length), average));
      }
    }
    return score;
  }

 private:
  // A record is known by its address and held weakly, so that the lists
  // keep no vector alive; while the weak pointer lives, no other record can
  // share its control block.
  struct Slot {
    const Chunk* record = nullptr;
    std::weak_ptr<const Chunk> owner;
    bool live = false;
    WordCounts counts;
    std::uint64_t length = 0;
    std::size_t position = 0;
    std::uint64_t seen = 0;

    bool is(const ChunkPtr& r) const {
      return live && record == r.get() && !owner.owner_before(r) && !r.owner_before(owner);
    }
  };
  struct Posting {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // slot, count
    std::uint32_t live = 0;
  };

  std::size_t fresh_slot(const ChunkPtr& record) {
    std::size_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = slots_.size();
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.record = record.get();
    s.owner = record;
    s.live = true;
    std::tie(s.counts, s.length) = words_of(*record);
    norm_ceiling_ = std::max(norm_ceiling_, std::isfinite(record->norm) ? record->norm : INFINITY);
    by_record_[record.get()] = slot;
    return slot;
  }
  void enter(std::size_t slot) {
    const Slot& s = slots_[slot];
    for (const auto& [key, count] : s.counts) {
      Posting& p = postings_[key];
      p.entries.emplace_back(static_cast<std::uint32_t>(slot), count);
      ++p.live;
    }
    live_postings_ += s.counts.size();
    total_length_ += s.length;
  }
  // A retired slot's entries stay in the lists, skipped, until a
  // compaction; the slot is reused only after it.
  void retire(std::size_t slot) {
    Slot& s = slots_[slot];
    const auto it = by_record_.find(s.record);
    if (it != by_record_.end() && it->second == slot) by_record_.erase(it);
    for (const auto& entry : s.counts) --postings_[entry.first].live;
    dead_postings_ += s.counts.size();
    live_postings_ -= s.counts.size();
    total_length_ -= s.length;
    s.record = nullptr;
    s.owner.reset();
    s.live = false;
    WordCounts().swap(s.counts);
    retired_.push_back(slot);
  }
  void compact() {
    for (auto it = postings_.begin(); it != postings_.end();) {
      std::erase_if(it->second.entries, [&](const auto& e) { return !slots_[e.first].live; });
      if (it->second.entries.empty()) it = postings_.erase(it);
      else ++it;
    }
    free_.insert(free_.end(), retired_.begin(), retired_.end());
    retired_.clear();
    dead_postings_ = 0;
  }

  static constexpr std::size_t kCompactAt = 65536;
  std::weak_ptr<const ChunkList> list_;
  std::uint64_t epoch_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_, retired_;
  std::unordered_map<const Chunk*, std::size_t> by_record_;
  std::unordered_map<WordKey, Posting> postings_;
  std::size_t live_ = 0;
  std::uint64_t total_length_ = 0;
  std::size_t live_postings_ = 0, dead_postings_ = 0;
  double norm_ceiling_ = 0.0;
};

// One IndexTerms per index, by the index's address: a new index at a freed
// one's address publishes other records, so the comparison of lists
// replaces them all.
struct TermsEntry {
  std::mutex mutex;
  IndexTerms terms;
};

class TermsRegistry {
 public:
  std::shared_ptr<TermsEntry> of(const CodeChunkIndex& index) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(&index);
    if (it != entries_.end()) return it->second;
    sweep();
    return entries_[&index] = std::make_shared<TermsEntry>();
  }

 private:
  // Entries whose synced list is gone belong to indexes that are gone (or
  // that changed unwarmed since their last question, which costs them one
  // rebuild); an index of the code index cache is warmed after every change.
  void sweep() {
    std::erase_if(entries_, [](auto& e) {
      std::unique_lock held(e.second->mutex, std::try_to_lock);
      return held.owns_lock() && e.second.use_count() == 1 && e.second->terms.orphaned();
    });
  }
  std::mutex mutex_;
  std::unordered_map<const CodeChunkIndex*, std::shared_ptr<TermsEntry>> entries_;
};

TermsRegistry& terms_registry() {
  static TermsRegistry registry;
  return registry;
}

std::vector<WordKey> question_keys(const std::string& question) {
  std::vector<WordKey> terms;
  for (const auto& w : question_words(question)) terms.push_back(word_key(w));
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// Every record's Okapi BM25, each record split afresh: the plain scan the
// inverted lists must agree with.
std::vector<double> bm25_full_scan(const ChunkList& list, const std::vector<WordKey>& terms) {
  const std::size_t n = list.size();
  std::vector<double> score(n, 0.0);
  if (n == 0 || terms.empty()) return score;
  std::vector<std::pair<WordCounts, std::uint64_t>> words;
  double total = 0;
  for (const auto& c : list) {
    words.push_back(words_of(*c));
    total += static_cast<double>(words.back().second);
  }
  const double average = total > 0 ? total / static_cast<double>(n) : 1.0;
  const auto count_in = [&](std::size_t i, WordKey t) -> std::uint32_t {
    const WordCounts& counts = words[i].first;
    const auto it = std::lower_bound(counts.begin(), counts.end(), std::pair<WordKey, std::uint32_t>{t, 0});
    return it != counts.end() && it->first == t ? it->second : 0;
  };
  for (const WordKey t : terms) {
    double df = 0;
    for (std::size_t i = 0; i < n; ++i) df += count_in(i, t) > 0 ? 1 : 0;
    if (df == 0) continue;
    const double idf = bm25_idf(static_cast<double>(n), df);
    for (std::size_t i = 0; i < n; ++i)
      if (const std::uint32_t f = count_in(i, t))
        score[i] += bm25_term(idf, f, bm25_norm(static_cast<double>(words[i].second), average));
  }
  return score;
}

std::vector<float> to_f32(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

}  // namespace

std::vector<std::string> recall_words(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view run : word_runs(text)) run_words(run, out);
  return out;
}

std::vector<std::string> question_words(std::string_view question) {
  const std::vector<std::string_view> runs = word_runs(question);
  std::vector<std::string> out;
  for (const std::string_view run : runs) run_words(run, out);
  const auto plain = [](std::string_view run) {
    return std::all_of(run.begin(), run.end(), [](char c) { return is_lower(c) || is_upper(c); });
  };
  for (std::size_t i = 0; i + 1 < runs.size(); ++i)
    if (plain(runs[i]) && plain(runs[i + 1]))
      out.push_back(Stemmer(common::ascii_lower(std::string(runs[i]) + std::string(runs[i + 1]))).run());
  return out;
}

namespace {

double rank_score(const Chunk& c, const std::vector<float>& q, double q_norm, double share, DotForm form) {
  const double cos = _dot_form(q, c.vector, form) / (q_norm * c.norm);
  const double score = RECALL_SEMANTIC_WEIGHT * cos + RECALL_LEXICAL_WEIGHT * share;
  return std::isnan(score) ? -INFINITY : score;  // keeps the order total
}

// Better first: the higher score, then the earlier record.
struct Ranked {
  double score;
  std::size_t at;
  bool operator<(const Ranked& o) const { return score > o.score || (score == o.score && at < o.at); }
};

// The rank of each record of `list` from its lexical score (see the header).
ChunkList rank_by(const ChunkList& list, const std::vector<double>& lexical, const std::vector<float>& q,
                  std::int64_t top_k) {
  const double q_norm = _norm(q);
  const std::size_t n = list.size();
  const double best = n ? *std::max_element(lexical.begin(), lexical.end()) : 0.0;
  const DotForm form = _has_avx2() ? DotForm::avx2 : DotForm::sse2;
  std::vector<Ranked> scored(n);
  for (std::size_t i = 0; i < n; ++i)
    scored[i] = {rank_score(*list[i], q, q_norm, best > 0 ? lexical[i] / best : 0.0, form), i};
  const std::size_t k = top_k <= 0 ? 0 : std::min<std::size_t>(n, static_cast<std::size_t>(top_k));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end());
  ChunkList out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.push_back(list[scored[i].at]);
  return out;
}

// The cosine cannot exceed 1 by more than the rounding of a float dot
// product (a few parts in 100,000 for the embeddings' lengths): a record
// whose share of the best lexical score cannot lift it past the k-th best
// found so far even at this cosine needs no dot product.
constexpr double kCosineCeiling = 1.001;
// Below this product of norms no partial sum of a float dot product
// overflows, so the ceiling above holds.
constexpr double kSafeNormProduct = 1e30;

// rank_by with fewer dot products: the k records of the best lexical
// scores are scored first, then every other record whose share could
// still lift it past the k-th best found so far. The same records in the
// same order; most scopes that share none of the question's words cost no
// dot product once the best ones score above half the cosine ceiling.
ChunkList rank_pruned(const ChunkList& list, const std::vector<double>& lexical, const std::vector<float>& q,
                      std::int64_t top_k, double norm_ceiling) {
  const std::size_t n = list.size();
  const std::size_t k = top_k <= 0 ? 0 : std::min<std::size_t>(n, static_cast<std::size_t>(top_k));
  const double q_norm = _norm(q);
  if (k == 0 || k == n || !(q_norm * norm_ceiling < kSafeNormProduct)) return rank_by(list, lexical, q, top_k);
  const double best = *std::max_element(lexical.begin(), lexical.end());
  const auto share_of = [&](std::size_t i) { return best > 0 ? lexical[i] / best : 0.0; };
  std::vector<std::size_t> seeds;
  for (std::size_t i = 0; i < n; ++i)
    if (lexical[i] > 0) seeds.push_back(i);
  if (seeds.size() > k) {
    std::nth_element(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(k), seeds.end(),
                     [&](std::size_t a, std::size_t b) { return lexical[a] > lexical[b]; });
    seeds.resize(k);
  }
  const DotForm form = _has_avx2() ? DotForm::avx2 : DotForm::sse2;
  std::vector<Ranked> top;  // a heap whose front is the worst of the best k
  top.reserve(k);
  const auto consider = [&](std::size_t i) {
    const Ranked r{rank_score(*list[i], q, q_norm, share_of(i), form), i};
    if (top.size() < k) {
      top.push_back(r);
      std::push_heap(top.begin(), top.end());
    } else if (r < top.front()) {
      std::pop_heap(top.begin(), top.end());
      top.back() = r;
      std::push_heap(top.begin(), top.end());
    }
  };
  std::vector<bool> seen(n, false);
  for (const std::size_t i : seeds) {
    consider(i);
    seen[i] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    // Strictly below the k-th: not even a tie with an earlier record.
    if (top.size() == k &&
        RECALL_SEMANTIC_WEIGHT * kCosineCeiling + RECALL_LEXICAL_WEIGHT * share_of(i) < top.front().score)
      continue;
    consider(i);
  }
  std::sort(top.begin(), top.end());
  ChunkList out;
  out.reserve(k);
  for (const Ranked& r : top) out.push_back(list[r.at]);
  return out;
}

std::vector<float> embed_question(const CodeChunkIndex& index, const std::string& question,
                                  const llm::EmbedFn& embed_fn) {
  const llm::EmbedFn& fn = embed_fn ? embed_fn : index.embed_fn();
  if (!fn) throw std::logic_error("no embedding function for the query");
  return to_f32(fn(question));
}

}  // namespace

namespace {

std::size_t indent_of(std::string_view line) {
  const std::size_t at = line.find_first_not_of(" \t");
  return at == std::string_view::npos ? std::string_view::npos : at;
}

bool opens_function(std::string_view stripped) {
  return stripped.starts_with("def ") || stripped.starts_with("async def ");
}

}  // namespace

std::string _own_lines(std::string_view body) {
  // The first line that is not a decorator says what the scope is.
  std::size_t at = 0;
  std::string_view first;
  while (at < body.size()) {
    const std::size_t end = std::min(body.find('\n', at), body.size());
    first = body.substr(at, end - at);
    const std::size_t indent = indent_of(first);
    if (indent == std::string_view::npos || first.substr(indent).starts_with("@")) {
      at = end + 1;
      continue;
    }
    break;
  }
  const std::size_t class_indent = indent_of(first);
  if (class_indent == std::string_view::npos || !first.substr(class_indent).starts_with("class ")) return std::string(body);
  std::string out;
  std::size_t skip_deeper_than = std::string_view::npos;  // inside a method's body
  for (std::size_t pos = 0; pos <= body.size();) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(pos, end - pos);
    const std::size_t indent = indent_of(line);
    if (indent != std::string_view::npos) {
      if (skip_deeper_than != std::string_view::npos && indent > skip_deeper_than) {
        pos = end + 1;
        continue;
      }
      skip_deeper_than = std::string_view::npos;
      if (indent > class_indent && opens_function(line.substr(indent))) skip_deeper_than = indent;
      out.append(line);
      out += '\n';
    }
    pos = end + 1;
  }
  return out;
}

void warm_recall_words(const CodeChunkIndex& index) {
  const auto entry = terms_registry().of(index);
  std::lock_guard lock(entry->mutex);
  entry->terms.sync(index.chunks());
}

std::uint64_t _scopes_split() { return g_scopes_split.load(std::memory_order_relaxed); }

ChunkList rank_for_question(const CodeChunkIndex& index, const std::string& question, std::int64_t top_k,
                            const llm::EmbedFn& embed_fn) {
  const std::vector<float> q = embed_question(index, question, embed_fn);
  std::shared_ptr<const ChunkList> list;
  std::vector<double> lexical;
  double norm_ceiling = 0.0;
  {
    const auto entry = terms_registry().of(index);
    std::lock_guard lock(entry->mutex);
    // Taken under the lock: a question never takes the lists back to a list
    // older than the one a warm-up brought them to.
    list = index.chunks();
    entry->terms.sync(list);
    lexical = entry->terms.bm25(question_keys(question));
    norm_ceiling = entry->terms.norm_ceiling();
  }
  // A few more than asked for, so that the scopes that give way below still
  // leave `top_k`.
  const std::int64_t spare = top_k <= 0 ? 0 : top_k + 4;
  return _without_enclosing(rank_pruned(*list, lexical, q, spare, norm_ceiling), top_k);
}

ChunkList _without_enclosing(const ChunkList& ranked, std::int64_t top_k) {
  const auto holds = [](const Chunk& outer, const Chunk& inner) {
    const ScopePlace& o = outer.place;
    const ScopePlace& i = inner.place;
    return &outer != &inner && !o.file.empty() && o.file == i.file && o.line_start > 0 && i.line_start > 0 &&
           o.line_start <= i.line_start && i.line_end <= o.line_end &&
           (o.line_start < i.line_start || i.line_end < o.line_end);
  };
  ChunkList out;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (top_k <= 0 || static_cast<std::int64_t>(out.size()) >= top_k) break;
    bool encloses = false;
    for (std::size_t j = 0; j < i; ++j) encloses |= holds(*ranked[i], *ranked[j]);
    if (!encloses) out.push_back(ranked[i]);
  }
  return out;
}

ChunkList _rank_by_full_scan(const CodeChunkIndex& index, const std::string& question, std::int64_t top_k,
                             const llm::EmbedFn& embed_fn) {
  const std::vector<float> q = embed_question(index, question, embed_fn);
  const auto list = index.chunks();
  const std::int64_t spare = top_k <= 0 ? 0 : top_k + 4;
  return _without_enclosing(rank_by(*list, bm25_full_scan(*list, question_keys(question)), q, spare), top_k);
}

std::function<std::vector<std::string>(const std::string&)> make_code_index_fn(std::shared_ptr<CodeChunkIndex> index,
                                                                                std::int64_t top_k, bool bands,
                                                                                llm::EmbedFn embed_fn) {
  return [index = std::move(index), top_k, bands, embed_fn = std::move(embed_fn)](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& c : rank_for_question(*index, query, top_k, embed_fn)) {
      std::string prefix;
      if (bands) {
        if (c->verified.load()) prefix = "[VERIFIED] ";
        else if (!c->band.empty()) prefix = c->band + " ";
      }
      out.push_back(prefix + hit_text(*c));
    }
    return out;
  };
}

}  // namespace engine::memory::code_recall
