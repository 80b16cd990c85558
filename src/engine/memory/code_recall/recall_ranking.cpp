#include "engine/memory/code_recall/recall_ranking.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>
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

// A scope as the lexical score sees it: how often each word occurs (by the
// word's hash, sorted), and how many words it has.
struct ScopeWords {
  std::vector<std::pair<WordKey, std::uint32_t>> counts;
  double length = 0;
  // One bit per word (by the low 8 bits of its hash): most of a question's
  // words are in few scopes, and most lookups end at this test.
  std::array<std::uint64_t, 4> mask{};

  static std::pair<std::size_t, std::uint64_t> bit(WordKey key) {
    return {(key >> 6) & 3, std::uint64_t{1} << (key & 63)};
  }
  // The count of a word the mask holds.
  std::uint32_t count_of_masked(WordKey key) const {
    const auto it = std::lower_bound(counts.begin(), counts.end(), std::pair<WordKey, std::uint32_t>{key, 0});
    return it != counts.end() && it->first == key ? it->second : 0;
  }
};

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

std::shared_ptr<const ScopeWords> words_of(const Chunk& chunk) {
  auto words = std::make_shared<ScopeWords>();
  std::vector<WordKey> keys;
  append_keys(chunk.name, keys);
  append_keys(chunk.body, keys);
  words->length = static_cast<double>(keys.size());
  std::sort(keys.begin(), keys.end());
  for (const WordKey k : keys) {
    if (!words->counts.empty() && words->counts.back().first == k) {
      ++words->counts.back().second;
      continue;
    }
    words->counts.emplace_back(k, 1);
    const auto [word, b] = ScopeWords::bit(k);
    words->mask[word] |= b;
  }
  return words;
}

// The words of each record, computed once while the record lives. Keyed by
// the record's address; the weak pointer tells a live record from a new one
// that took a freed record's address.
using WordsList = std::vector<std::shared_ptr<const ScopeWords>>;

// The words of one published list of records, with their masks and lengths
// side by side, so that the scan over a question's words reads them in
// order.
struct ListWords {
  WordsList words;
  std::vector<std::array<std::uint64_t, 4>> masks;
  std::vector<double> lengths;
  double average = 1.0;

  explicit ListWords(WordsList list) : words(std::move(list)) {
    masks.reserve(words.size());
    lengths.reserve(words.size());
    double total = 0;
    for (const auto& w : words) {
      masks.push_back(w->mask);
      lengths.push_back(w->length);
      total += w->length;
    }
    if (total > 0) average = total / static_cast<double>(words.size());
  }
};

class WordsCache {
 public:
  // The words of a published list of records; the last lists asked for
  // are kept whole, so that questions between two changes of an index cost
  // no lookup per record.
  std::shared_ptr<const ListWords> lookup(const std::shared_ptr<const ChunkList>& list) {
    {
      std::lock_guard lock(mutex_);
      for (const Snapshot& s : snapshots_)
        if (s.list.lock() == list) return s.words;
    }
    auto words = std::make_shared<const ListWords>(per_record(*list));
    std::lock_guard lock(mutex_);
    std::erase_if(snapshots_, [](const Snapshot& s) { return s.list.expired(); });
    if (snapshots_.size() >= kSnapshots) snapshots_.erase(snapshots_.begin());
    snapshots_.push_back(Snapshot{list, words});
    return words;
  }

 private:
  WordsList per_record(const ChunkList& records) {
    WordsList out(records.size());
    std::vector<std::size_t> missing;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < records.size(); ++i) {
        const auto it = entries_.find(records[i].get());
        if (it != entries_.end() && it->second.owner.lock() == records[i]) out[i] = it->second.words;
        else missing.push_back(i);
      }
    }
    if (missing.empty()) return out;
    // A first query after a restart splits every scope: outside the lock,
    // so that other projects' questions do not wait for it.
    for (const std::size_t i : missing) out[i] = words_of(*records[i]);
    std::lock_guard lock(mutex_);
    for (const std::size_t i : missing) entries_[records[i].get()] = Entry{records[i], out[i]};
    if (entries_.size() > sweep_at_) {
      std::erase_if(entries_, [](const auto& entry) { return entry.second.owner.expired(); });
      sweep_at_ = std::max<std::size_t>(kFirstSweep, 2 * entries_.size());
    }
    return out;
  }

  static constexpr std::size_t kFirstSweep = 4096;
  static constexpr std::size_t kSnapshots = 16;
  struct Snapshot {
    std::weak_ptr<const ChunkList> list;
    std::shared_ptr<const ListWords> words;
  };
  std::vector<Snapshot> snapshots_;
  struct Entry {
    std::weak_ptr<const Chunk> owner;
    std::shared_ptr<const ScopeWords> words;
  };
  std::mutex mutex_;
  std::unordered_map<const Chunk*, Entry> entries_;
  std::size_t sweep_at_ = kFirstSweep;
};

WordsCache& words_cache() {
  static WordsCache cache;
  return cache;
}

// Okapi BM25 of each record for the question's distinct words.
std::vector<double> bm25(const ListWords& docs, std::vector<WordKey> terms) {
  constexpr double k1 = 1.2, b = 0.75;
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  const std::size_t n = docs.words.size(), q = terms.size();
  std::vector<double> score(n, 0.0);
  if (n == 0 || q == 0) return score;
  std::vector<std::pair<std::size_t, std::uint64_t>> bits;
  for (const WordKey t : terms) bits.push_back(ScopeWords::bit(t));
  std::vector<std::uint32_t> tf(n * q);
  std::vector<double> df(q, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& mask = docs.masks[i];
    for (std::size_t t = 0; t < q; ++t) {
      if (!(mask[bits[t].first] & bits[t].second)) continue;
      if ((tf[i * q + t] = docs.words[i]->count_of_masked(terms[t])) > 0) df[t] += 1;
    }
  }
  std::vector<double> idf(q);
  const double docs_n = static_cast<double>(n);
  for (std::size_t t = 0; t < q; ++t) idf[t] = std::log(1.0 + (docs_n - df[t] + 0.5) / (df[t] + 0.5));
  for (std::size_t i = 0; i < n; ++i) {
    const double norm = k1 * (1.0 - b + b * docs.lengths[i] / docs.average);
    for (std::size_t t = 0; t < q; ++t) {
      const double f = tf[i * q + t];
      if (f > 0) score[i] += idf[t] * f * (k1 + 1.0) / (f + norm);
    }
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

ChunkList rank_for_question(const CodeChunkIndex& index, const std::string& question, std::int64_t top_k,
                            const llm::EmbedFn& embed_fn) {
  const llm::EmbedFn& fn = embed_fn ? embed_fn : index.embed_fn();
  if (!fn) throw std::logic_error("no embedding function for the query");
  const std::vector<float> q = to_f32(fn(question));
  const double q_norm = _norm(q);
  const auto list = index.chunks();
  const std::size_t n = list->size();

  std::vector<WordKey> terms;
  for (const auto& w : question_words(question)) terms.push_back(word_key(w));
  std::vector<double> lexical = bm25(*words_cache().lookup(list), std::move(terms));
  const double best = n ? *std::max_element(lexical.begin(), lexical.end()) : 0.0;

  const DotForm form = _has_avx2() ? DotForm::avx2 : DotForm::sse2;
  std::vector<double> score(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Chunk& c = *(*list)[i];
    const double cos = _dot_form(q, c.vector, form) / (q_norm * c.norm);
    const double share = best > 0 ? lexical[i] / best : 0.0;
    score[i] = RECALL_SEMANTIC_WEIGHT * cos + RECALL_LEXICAL_WEIGHT * share;
    if (std::isnan(score[i])) score[i] = -INFINITY;  // keeps the order total
  }
  const std::size_t k = top_k <= 0 ? 0 : std::min<std::size_t>(n, static_cast<std::size_t>(top_k));
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    [&](std::size_t a, std::size_t b) { return score[a] > score[b] || (score[a] == score[b] && a < b); });
  ChunkList out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.push_back((*list)[order[i]]);
  return out;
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
