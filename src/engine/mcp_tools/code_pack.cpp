#include "engine/mcp_tools/code_pack.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <sqlite3.h>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "core/indexing/chunk_rows.hpp"

namespace engine::mcp_tools {

namespace {

bool is_term_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The maximal [A-Za-z0-9_] runs of a text, left to right.
template <class Fn>
void each_run(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_term_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_term_char(text[j])) ++j;
    fn(text.substr(i, j - i));
    i = j;
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::int64_t estimate_of(std::int64_t stored, std::string_view text) {
  if (stored != 0) return stored;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(common::cp_len(text)) / 4);
}

// Whether `phrase` occurs in `folded` (runs joined by single spaces) at word
// boundaries.
bool has_phrase(const std::string& folded, std::string_view phrase) {
  for (std::size_t at = folded.find(phrase); at != std::string::npos; at = folded.find(phrase, at + 1)) {
    const bool left = at == 0 || folded[at - 1] == ' ';
    const std::size_t end = at + phrase.size();
    const bool right = end == folded.size() || folded[end] == ' ';
    if (left && right) return true;
  }
  return false;
}

// Appends the normalised terms of `text` (see _term and _terms), each
// preceded by a space but the first, without building a string per term.
void append_folded_terms(std::string& out, std::string_view text) {
  each_run(text, [&](std::string_view run) {
    const std::size_t before = out.size();
    if (!out.empty()) out += ' ';
    const std::size_t mark = out.size();
    std::size_t a = run.find_first_not_of('_');
    if (a == std::string_view::npos) {
      out.resize(before);
      return;
    }
    std::size_t b = run.find_last_not_of('_');
    for (std::size_t i = a; i <= b; ++i) {
      char c = run[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view t(out.data() + mark, out.size() - mark);
    if (ends_with(t, "ing") && t.size() > 5) {
      out.resize(out.size() - 3);
    } else if (ends_with(t, "ies") && t.size() > 4) {
      out.resize(out.size() - 3);
      out += 'y';
    } else if (ends_with(t, "s") && t.size() > 3) {
      out.resize(out.size() - 1);
    }
    if (out.size() - mark < 2) out.resize(before);
  });
}

struct Ranked {
  std::int64_t score;
  std::string path_key;
  std::int64_t line_start;
  std::int64_t line_end;
  std::int64_t id;
  std::int64_t estimate;
  std::string file_path;
  std::string stable_hash;
};

}  // namespace

std::string _term(std::string_view candidate) {
  // Candidates are ASCII runs, where case folding is lower-casing.
  std::string t = common::ascii_lower(candidate);
  const auto first = t.find_first_not_of('_');
  t = first == std::string::npos ? std::string() : t.substr(first, t.find_last_not_of('_') - first + 1);
  if (ends_with(t, "ing") && t.size() > 5) return t.substr(0, t.size() - 3);
  if (ends_with(t, "ies") && t.size() > 4) return t.substr(0, t.size() - 3) + "y";
  if (ends_with(t, "s") && t.size() > 3) return t.substr(0, t.size() - 1);
  return t;
}

std::vector<std::string> _terms(std::string_view text) {
  std::vector<std::string> out;
  each_run(text, [&](std::string_view run) {
    std::string t = _term(run);
    if (t.size() >= 2) out.push_back(std::move(t));
  });
  return out;
}

std::pair<std::set<std::string>, bool> _query_terms(std::string_view query) {
  auto list = _terms(query);
  std::set<std::string> terms(list.begin(), list.end());
  // Case folding may turn a non-ASCII character into ASCII letters ("ﬀ"),
  // so the phrase test folds first and cuts afterwards.
  std::string folded;
  each_run(common::casefold(query), [&](std::string_view run) {
    if (!folded.empty()) folded += ' ';
    folded += run;
  });
  const bool entry = has_phrase(folded, "entry point") || has_phrase(folded, "entrypoint") ||
                     has_phrase(folded, "application entry");
  if (entry) terms.insert({"main", "index", "app", "page"});
  if (terms.count("application")) terms.insert("app");
  if (terms.count("configuration") || terms.count("configure")) terms.insert("config");
  if (terms.count("deployment")) terms.insert({"config", "deploy", "docker", "compose"});
  if (terms.count("repository")) terms.insert("repo");
  return {std::move(terms), entry};
}

std::int64_t _entrypoint_path_bonus(std::string_view path) {
  std::string p = common::casefold(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  for (std::string_view marker : {"src/app/page.", "src/main.", "src/index.", "main.", "app."}) {
    if (p.rfind(marker, 0) == 0) return 20;
    if (p.find("/" + std::string(marker)) != std::string::npos) return 20;
  }
  return 0;
}

namespace {

// What scoring needs of a project's chunks, worked out once per version of
// the chunk table: each chunk's row data and estimate, and for each distinct
// term of the folded bodies the chunks holding it, with how often. A query
// term has no space, so its occurrences in a folded body lie inside single
// terms: counting them term by term gives the counts of the whole body.
struct ProjectTerms {
  struct Chunk {
    std::int64_t id;
    std::int64_t line_start;
    std::int64_t line_end;
    std::int64_t estimate;
    std::uint32_t path;  // into `paths`
    std::string stable_hash;
    std::int64_t stored_estimate;  // as stored (0: `estimate` came from the text)
  };
  struct Posting {
    std::uint32_t chunk;
    std::uint32_t times;
  };
  std::vector<std::string> paths;  // in scan order, each run of equal paths once
  std::vector<std::shared_ptr<const std::set<std::string>>> path_terms;  // per path
  std::vector<Chunk> chunks;       // in key order (path, start line, end line)
  std::vector<std::string> words;  // may hold words that no chunk has any more
  std::vector<std::vector<Posting>> postings;  // per word, chunks ascending
  std::int64_t raw_total = 0;
  std::size_t live_words = 0;  // words with postings
};

// Finds words by text without building a string per lookup.
struct WordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using WordIds = std::unordered_map<std::string, std::uint32_t, WordHash, std::equal_to<>>;

// The distinct words of `text` with how often each occurs ({word, times}),
// adding new words to `out`.
std::vector<ProjectTerms::Posting> text_words(ProjectTerms& out, WordIds& word_ids, std::string& folded,
                                              std::vector<std::uint32_t>& scratch, std::string_view text) {
  folded.clear();
  append_folded_terms(folded, text);
  scratch.clear();
  std::size_t at = 0;
  while (at < folded.size()) {
    std::size_t end = folded.find(' ', at);
    if (end == std::string::npos) end = folded.size();
    const std::string_view word(folded.data() + at, end - at);
    auto it = word_ids.find(word);
    if (it == word_ids.end()) {
      it = word_ids.emplace(std::string(word), static_cast<std::uint32_t>(out.words.size())).first;
      out.words.push_back(it->first);
      out.postings.emplace_back();
    }
    scratch.push_back(it->second);
    at = end + 1;
  }
  std::sort(scratch.begin(), scratch.end());
  std::vector<ProjectTerms::Posting> counted;
  for (std::uint32_t w : scratch) {
    if (counted.empty() || counted.back().chunk != w)
      counted.push_back({w, 1});
    else
      ++counted.back().times;
  }
  return counted;
}

// The project's terms. With `old` (an earlier version of the same
// project's terms in the same database), the chunks that it already holds,
// by id, stable hash and stored estimate, take their terms from it, and only
// the other chunks' texts are read and cut into terms. The result is the
// same either way.
std::shared_ptr<const ProjectTerms> build_project_terms(core::Connection& conn, const std::string& project_id,
                                                        const ProjectTerms* old) {
  namespace ix = core::indexing;
  auto out = std::make_shared<ProjectTerms>();
  const std::vector<ix::ChunkKeyRow> keys = ix::project_chunk_keys(conn, project_id);  // key order

  std::unordered_map<std::int64_t, std::uint32_t> old_index;
  if (old) {
    old_index.reserve(old->chunks.size());
    for (std::uint32_t i = 0; i < old->chunks.size(); ++i) old_index.emplace(old->chunks[i].id, i);
  }
  constexpr std::uint32_t NONE = UINT32_MAX;
  std::vector<std::uint32_t> source(keys.size(), NONE);  // per chunk: the old chunk it takes terms from
  std::size_t fresh = 0;
  std::size_t old_path = 0;
  const std::size_t old_paths = old ? old->paths.size() : 0;
  out->chunks.reserve(keys.size());
  for (std::uint32_t n = 0; n < keys.size(); ++n) {
    const auto& row = keys[n];
    if (out->paths.empty() || out->paths.back() != row.file_path) {
      out->paths.push_back(row.file_path);
      // Both path lists are in key order: the older one is walked alongside.
      while (old_path < old_paths && old->paths[old_path] < row.file_path) ++old_path;
      if (old_path < old_paths && old->paths[old_path] == row.file_path) {
        out->path_terms.push_back(old->path_terms[old_path]);
      } else {
        const auto path_list = _terms(row.file_path);
        out->path_terms.push_back(std::make_shared<const std::set<std::string>>(path_list.begin(), path_list.end()));
      }
    }
    // The estimate of a chunk whose stored one is 0 comes from its text (below).
    out->chunks.push_back({row.id, row.line_start, row.line_end ? row.line_end : row.line_start, row.token_estimate,
                           static_cast<std::uint32_t>(out->paths.size() - 1), row.stable_hash, row.token_estimate});
    if (auto it = old_index.find(row.id); it != old_index.end()) {
      const auto& c = old->chunks[it->second];
      if (row.token_estimate != 0 && c.stored_estimate == row.token_estimate && c.stable_hash == row.stable_hash)
        source[n] = it->second;
    }
    if (source[n] == NONE) ++fresh;
  }

  // The new chunks' words, from their texts.
  if (old) out->words = old->words;
  out->postings.resize(out->words.size());
  WordIds word_ids;
  word_ids.reserve(out->words.size());
  for (std::uint32_t w = 0; w < out->words.size(); ++w) word_ids.emplace(out->words[w], w);
  std::vector<std::vector<ProjectTerms::Posting>> fresh_words(keys.size());  // per chunk: {word, times}
  std::vector<char> seen(keys.size(), 0);
  std::string folded;
  std::vector<std::uint32_t> scratch;
  auto take_text = [&](std::uint32_t n, std::string_view text) {
    if (source[n] != NONE || seen[n]) return;
    seen[n] = 1;
    auto& chunk = out->chunks[n];
    chunk.estimate = estimate_of(chunk.stored_estimate, text);
    fresh_words[n] = text_words(*out, word_ids, folded, scratch, text);
  };
  if (fresh * 8 > keys.size()) {
    // Many: one pass over every text, in id order (the table's own order).
    std::unordered_map<std::int64_t, std::uint32_t> chunk_of;
    chunk_of.reserve(keys.size());
    for (std::uint32_t n = 0; n < keys.size(); ++n) chunk_of.emplace(keys[n].id, n);
    ix::scan_project_chunk_texts(conn, project_id, [&](std::int64_t id, std::string_view text) {
      if (auto it = chunk_of.find(id); it != chunk_of.end()) take_text(it->second, text);
    });
  } else if (fresh > 0) {
    std::vector<std::int64_t> ids;
    for (std::uint32_t n = 0; n < out->chunks.size(); ++n)
      if (source[n] == NONE) ids.push_back(out->chunks[n].id);
    const auto texts = ix::chunk_texts(conn, ids);
    for (std::uint32_t n = 0; n < out->chunks.size(); ++n)
      if (auto it = texts.find(out->chunks[n].id); it != texts.end()) take_text(n, it->second);
  }
  // A chunk whose text was not found (only outside a snapshot) scores as empty.
  for (std::uint32_t n = 0; n < out->chunks.size(); ++n) take_text(n, std::string_view());

  // The kept chunks' words, regrouped by old chunk from the old postings.
  std::vector<std::uint32_t> kept_start;
  std::vector<ProjectTerms::Posting> kept_words;  // {word, times}
  if (old) {
    std::vector<char> kept(old->chunks.size(), 0);
    for (std::uint32_t from : source)
      if (from != NONE) kept[from] = 1;
    kept_start.assign(old->chunks.size() + 1, 0);
    for (const auto& list : old->postings)
      for (const auto& p : list)
        if (kept[p.chunk]) ++kept_start[p.chunk + 1];
    for (std::size_t i = 1; i < kept_start.size(); ++i) kept_start[i] += kept_start[i - 1];
    kept_words.resize(kept_start.back());
    std::vector<std::uint32_t> fill(kept_start.begin(), kept_start.end() - 1);
    for (std::uint32_t w = 0; w < old->postings.size(); ++w)
      for (const auto& p : old->postings[w])
        if (kept[p.chunk]) kept_words[fill[p.chunk]++] = {w, p.times};
  }

  // Postings in chunk order, so that each list is ascending.
  for (std::uint32_t n = 0; n < out->chunks.size(); ++n) {
    out->raw_total += out->chunks[n].estimate;
    if (source[n] != NONE) {
      for (std::uint32_t k = kept_start[source[n]]; k < kept_start[source[n] + 1]; ++k)
        out->postings[kept_words[k].chunk].push_back({n, kept_words[k].times});
    } else {
      for (const auto& p : fresh_words[n]) out->postings[p.chunk].push_back({n, p.times});
    }
  }
  out->live_words = static_cast<std::size_t>(
      std::count_if(out->postings.begin(), out->postings.end(), [](const auto& list) { return !list.empty(); }));
  return out;
}

// Kept per database, project and chunk-table token; a project's older
// versions are dropped, and at most a few projects are kept. A new version
// is worked out from the project's older one (only changed chunks are read
// whole) unless most of that one's words have gone out of use.
std::shared_ptr<const ProjectTerms> project_terms(core::Connection& conn, const std::string& project_id) {
  // The token and the rows are read in one snapshot (unless the caller has
  // a transaction open), so that the terms kept under a token are those of
  // its rows.
  std::optional<core::Transaction> snapshot;
  if (!conn.in_transaction()) snapshot.emplace(conn);
  const auto stamp = core::indexing::chunk_change_stamp(conn);
  if (!stamp) return build_project_terms(conn, project_id, nullptr);
  // Empty for a database in memory, whose row ids say nothing across
  // connections: then nothing is taken over.
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  const std::string database = file ? file : "";
  struct Entry {
    std::string stamp, database, project_id;
    std::shared_ptr<const ProjectTerms> terms;
  };
  static std::mutex mutex;
  static std::vector<Entry> kept;
  std::shared_ptr<const ProjectTerms> older;
  {
    std::lock_guard lock(mutex);
    for (const auto& e : kept) {
      if (e.database != database || e.project_id != project_id) continue;
      if (e.stamp == *stamp) return e.terms;
      older = e.terms;
    }
  }
  if (database.empty() || (older && older->live_words * 2 < older->words.size())) older.reset();
  auto terms = build_project_terms(conn, project_id, older.get());
  std::lock_guard lock(mutex);
  std::erase_if(kept, [&](const Entry& e) { return e.project_id == project_id && e.database == database; });
  if (kept.size() >= 8) kept.erase(kept.begin());
  kept.push_back({*stamp, database, project_id, terms});
  return terms;
}

// Non-overlapping occurrences of `term` in `word`, left to right.
std::uint32_t occurrences(std::string_view word, std::string_view term) {
  std::uint32_t n = 0;
  for (std::size_t at = word.find(term); at != std::string_view::npos; at = word.find(term, at + term.size())) ++n;
  return n;
}

}  // namespace

std::optional<nlohmann::ordered_json> _query_ranked_block(core::Connection& conn, const std::string& project_id,
                                                          std::string_view query, std::int64_t token_budget) {
  auto [terms, entry] = _query_terms(query);
  if (terms.empty()) return std::nullopt;

  const std::vector<std::string> query_terms(terms.begin(), terms.end());
  std::shared_ptr<const ProjectTerms> pt;
  try {
    pt = project_terms(conn, project_id);
  } catch (const core::OperationalError&) {
    return std::nullopt;
  }
  const std::size_t n_terms = query_terms.size();
  // Per chunk and query term: occurrences in the folded body (capped at 4
  // when summed, as the body scan stops counting there) and whether the term
  // is one of the body's terms.
  std::vector<std::uint64_t> counts(pt->chunks.size() * n_terms, 0);
  std::vector<char> whole(pt->chunks.size() * n_terms, 0);
  std::vector<std::uint32_t> per_term(n_terms);
  for (std::size_t w = 0; w < pt->words.size(); ++w) {
    const std::string& word = pt->words[w];
    bool any = false;
    for (std::size_t t = 0; t < n_terms; ++t) any = (per_term[t] = occurrences(word, query_terms[t])) > 0 || any;
    if (!any) continue;
    for (const auto& p : pt->postings[w])
      for (std::size_t t = 0; t < n_terms; ++t) {
        if (!per_term[t]) continue;
        counts[p.chunk * n_terms + t] += static_cast<std::uint64_t>(per_term[t]) * p.times;
        if (word == query_terms[t]) whole[p.chunk * n_terms + t] = 1;
      }
  }
  std::vector<std::int64_t> path_hits(pt->paths.size(), 0);
  for (std::size_t i = 0; i < pt->paths.size(); ++i)
    for (const auto& t : query_terms) path_hits[i] += static_cast<std::int64_t>(pt->path_terms[i]->count(t));

  std::vector<Ranked> ranked;
  for (std::size_t c = 0; c < pt->chunks.size(); ++c) {
    const auto& chunk = pt->chunks[c];
    std::int64_t body_hits = 0, frequency = 0;
    for (std::size_t t = 0; t < n_terms; ++t) {
      frequency += static_cast<std::int64_t>(std::min<std::uint64_t>(4, counts[c * n_terms + t]));
      body_hits += whole[c * n_terms + t];
    }
    const std::int64_t hits = path_hits[chunk.path];
    if (hits == 0 && body_hits == 0) continue;
    const std::string& path = pt->paths[chunk.path];
    std::int64_t score = 8 * hits + 3 * body_hits + frequency;
    if (entry) score += _entrypoint_path_bonus(path);
    ranked.push_back(Ranked{score, std::string(), chunk.line_start, chunk.line_end, chunk.id, chunk.estimate, path,
                            chunk.stable_hash});
  }
  const std::int64_t raw_total = pt->raw_total;
  const bool any_row = !pt->chunks.empty();
  // Path keys only for the ranked chunks (case folding is the costly part).
  {
    std::string prev_path, prev_key;
    for (auto& r : ranked) {
      if (r.file_path != prev_path || prev_path.empty()) {
        prev_key = common::casefold(r.file_path);
        prev_path = r.file_path;
      }
      r.path_key = prev_key;
    }
  }
  if (!any_row || ranked.empty()) return std::nullopt;

  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path_key != b.path_key) return a.path_key < b.path_key;  // UTF-8 byte order is code-point order
    return a.line_start < b.line_start;
  });

  std::vector<const Ranked*> selected;
  std::int64_t used = 0;
  for (const auto& r : ranked) {
    if (!selected.empty() && used + r.estimate > token_budget) continue;
    selected.push_back(&r);
    used += r.estimate;
    if (used >= token_budget || selected.size() >= PACK_MAX_CHUNKS) break;
  }

  std::vector<std::int64_t> ids;
  for (const auto* r : selected) ids.push_back(r->id);
  const auto texts = core::indexing::chunk_texts(conn, ids);

  std::string text = "# Query-ranked project context: " + project_id + "\n# Query: " +
                     std::string(common::strip(query)) + "\n# Scopes included: " + std::to_string(selected.size()) +
                     "\n";
  std::string hash_input = project_id;
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  std::set<std::string> seen;
  for (const auto* r : selected) {
    auto body = texts.find(r->id);
    text += "\n<file path=\"" + r->file_path + "\" lines=\"" + std::to_string(r->line_start) + "-" +
            std::to_string(r->line_end) + "\">\n" + (body == texts.end() ? std::string() : body->second) +
            "\n</file>\n";
    hash_input += "\n" + r->file_path + ":" + std::to_string(r->line_start) + ":" + r->stable_hash;
    if (seen.insert(r->file_path).second) paths.push_back(r->file_path);
  }
  text = std::string(common::rstrip(text)) + "\n";
  const auto token_count = std::max<std::int64_t>(1, static_cast<std::int64_t>(common::cp_len(text)) / 4);
  return nlohmann::ordered_json{{"block_text", text},
                                {"block_hash", common::sha256_hex(hash_input).substr(0, 16)},
                                {"token_count", token_count},
                                {"raw_codebase_tokens", raw_total},
                                {"source_paths", std::move(paths)}};
}

}  // namespace engine::mcp_tools
