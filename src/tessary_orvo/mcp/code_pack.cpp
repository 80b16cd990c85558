/*
 * Builds a text block from the project chunks that best match a query, within a token budget. The
 * query is cut into normalised terms, each chunk row is scored against them during the scan, and
 * the hits are sorted and picked greedily; texts are fetched again only for the picked chunks.
 * Query, path and body terms have to be normalised alike, and that rule is written twice: in _term
 * and, working in place, in append_folded_terms. All working state is local to one call.
 */
#include "tessary_orvo/mcp/code_pack.hpp"

#include <algorithm>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "quillmere/layer3/indexing/chunk_rows.hpp"

namespace tessary_orvo::mcp {

namespace {

// ASCII only: each byte of a multi-byte UTF-8 character ends a run.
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
    // The run is a view into text, so fn has to copy whatever it keeps.
    fn(text.substr(i, j - i));
    i = j;
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A stored estimate of 0 counts as absent. The fallback is a quarter of the code points, at least
// 1: 10 code points give 2, and 3 give 1.
std::int64_t estimate_of(std::int64_t stored, std::string_view text) {
  if (stored != 0) return stored;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(common::cp_len(text)) / 4);
}

// Whether `phrase` occurs in `folded` (runs joined by single spaces) at word
// boundaries.
bool has_phrase(const std::string& folded, std::string_view phrase) {
  // The search moves on by one byte after a hit that fails the boundary test, so in "entry points
  // entry point" the first hit is refused because of the "s" and the second is still found.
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
    // Taken before the separating space is added, so dropping a run removes its space too and the
    // terms stay joined by single spaces.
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
    // Only the first matching ending is cut, and the lengths keep short words whole: "indexing"
    // becomes "index", "being" stays, "queries" becomes "query", and "ties" is too short for the
    // second rule and becomes "tie". The view t is not read again once out has been resized.
    if (ends_with(t, "ing") && t.size() > 5) {
      out.resize(out.size() - 3);
    } else if (ends_with(t, "ies") && t.size() > 4) {
      out.resize(out.size() - 3);
      out += 'y';
    } else if (ends_with(t, "s") && t.size() > 3) {
      out.resize(out.size() - 1);
    }
    // The same minimum of two bytes as in _terms.
    if (out.size() - mark < 2) out.resize(before);
  });
}

// In the folded body: the non-overlapping occurrences of `term` (at most 4)
// and whether it occurs as a whole term.
std::pair<std::int64_t, bool> scan_term(std::string_view folded, std::string_view term) {
  std::int64_t count = 0;
  bool whole = false;
  // The term must not be empty, since the step is its length. A term holds no space, so a hit
  // never reaches into the next word and stepping over it cannot hide a whole-term match.
  for (std::size_t at = folded.find(term); at != std::string_view::npos; at = folded.find(term, at + term.size())) {
    if (count < 4) ++count;
    const std::size_t end = at + term.size();
    if ((at == 0 || folded[at - 1] == ' ') && (end == folded.size() || folded[end] == ' ')) whole = true;
    // At four hits the count is settled, but the scan goes on until a whole term turns up or the
    // text ends. For "app" in "apple app" the result is 2 and true.
    if (count == 4 && whole) break;
  }
  return {count, whole};
}

// What ranking and output need of a chunk, without its text. The path_key stays empty during the
// scan and is filled in before the sort.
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

// Lower-cases, strips outer underscores and then cuts one ending: "__Queries__" gives "query". Any
// change here must also be made in append_folded_terms, or query terms would no longer match body
// terms.
std::string _term(std::string_view candidate) {
  // Candidates are ASCII runs, where case folding is lower-casing.
  std::string t = common::ascii_lower(candidate);
  const auto first = t.find_first_not_of('_');
  // A run of underscores alone gives an empty string, which _terms drops.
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

// Returns the distinct terms, with related words added, and whether the query asks about an entry
// point. The phrase test uses uncut words, because _term would shorten some of them.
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
  // These tests see normalised terms, so "repositories" arrives as "repository" and adds "repo".
  // No added word triggers another rule, so the order of the rules does not matter.
  if (terms.count("application")) terms.insert("app");
  if (terms.count("configuration") || terms.count("configure")) terms.insert("config");
  if (terms.count("deployment")) terms.insert({"config", "deploy", "docker", "compose"});
  if (terms.count("repository")) terms.insert("repo");
  return {std::move(terms), entry};
}

// A marker counts only at the start of the path or right after a slash: "lib/main.cpp" earns 20,
// "src/domain.cpp" nothing. The bonus is given once, however many markers fit.
std::int64_t _entrypoint_path_bonus(std::string_view path) {
  std::string p = common::casefold(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  for (std::string_view marker : {"src/app/page.", "src/main.", "src/index.", "main.", "app."}) {
    if (p.rfind(marker, 0) == 0) return 20;
    if (p.find("/" + std::string(marker)) != std::string::npos) return 20;
  }
  return 0;
}

// Gives nullopt when the query yields no terms, the project has no rows, no chunk scores, or the
// scan raises OperationalError. The fetch of the texts comes after the try block, so its errors
// reach the caller.
std::optional<nlohmann::ordered_json> _query_ranked_block(quillmere::Connection& conn, const std::string& project_id,
                                                          std::string_view query, std::int64_t token_budget) {
  auto [terms, entry] = _query_terms(query);
  if (terms.empty()) return std::nullopt;

  const std::vector<std::string> query_terms(terms.begin(), terms.end());
  std::vector<Ranked> ranked;
  std::int64_t raw_total = 0;
  bool any_row = false;
  // Rows come ordered by path: the path's terms are worked out once per file.
  std::string last_path;
  // -1 means that no path has been worked out yet, so the first row is computed even if its path
  // is empty.
  std::int64_t last_path_hits = -1;
  std::string folded, lowered;  // reused for every row
  // Needed because "queries" does not contain "query": without the second spelling the quick test
  // would pass over chunks that the full cut would match.
  std::vector<std::string> ies_forms;
  for (const auto& t : query_terms)
    ies_forms.push_back(ends_with(t, "y") ? t.substr(0, t.size() - 1) + "ies" : std::string());
  try {
    quillmere::layer3::indexing::scan_project_chunks(conn, project_id, [&](const auto& row) {
      any_row = true;
      // Added up before any filter, so raw_codebase_tokens covers the scanned chunks that do not
      // match as well.
      const std::int64_t estimate = estimate_of(row.token_estimate, row.text);
      raw_total += estimate;
      if (last_path_hits < 0 || row.file_path != last_path) {
        const auto path_list = _terms(row.file_path);
        const std::set<std::string> path_terms(path_list.begin(), path_list.end());
        last_path_hits = 0;
        for (const auto& t : query_terms) last_path_hits += path_terms.count(t);
        last_path = row.file_path;
      }
      // A term can only occur in the folded body when the lower-cased text
      // holds it, or, for a term ending in "y", its "ies" spelling: chunks
      // where neither holds for any term (and no path hit) are passed over
      // without being cut into terms.
      lowered.assign(row.text);
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      bool maybe = last_path_hits > 0;
      for (std::size_t i = 0; !maybe && i < query_terms.size(); ++i)
        maybe = lowered.find(query_terms[i]) != std::string::npos ||
                (!ies_forms[i].empty() && lowered.find(ies_forms[i]) != std::string::npos);
      if (!maybe) return;
      folded.clear();
      append_folded_terms(folded, row.text);
      std::int64_t body_hits = 0, frequency = 0;
      for (const auto& t : query_terms) {
        auto [count, whole] = scan_term(folded, t);
        frequency += count;
        body_hits += whole ? 1 : 0;
      }
      // Hits inside longer words do not qualify a chunk by themselves: "app" in "happy" raises
      // frequency but is no whole term.
      if (last_path_hits == 0 && body_hits == 0) return;
      // One path hit, two whole terms and five occurrences give 8 + 6 + 5 = 19, so the entry point
      // bonus of 20 can outweigh an ordinary match.
      std::int64_t score = 8 * last_path_hits + 3 * body_hits + frequency;
      if (entry) score += _entrypoint_path_bonus(row.file_path);
      const std::int64_t start = row.line_start;
      // A line_end of 0 is taken as missing and the chunk counts as one line.
      ranked.push_back(Ranked{score, std::string(), start, row.line_end ? row.line_end : start, row.id, estimate,
                              row.file_path, row.stable_hash});
    });
  } catch (const quillmere::OperationalError&) {
    return std::nullopt;
  }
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

  // Best score first, then path and line, so equal scores come out in a repeatable order; rows
  // equal in all three keep their scan order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path_key != b.path_key) return a.path_key < b.path_key;  // UTF-8 byte order is code-point order
    return a.line_start < b.line_start;
  });

  std::vector<const Ranked*> selected;
  std::int64_t used = 0;
  for (const auto& r : ranked) {
    // The best chunk is taken even when it alone exceeds the budget, so the block is never without
    // a chunk. Later ones that do not fit are skipped, not treated as the end: with a budget of
    // 100 and estimates 60, 50 and 30, the first and third are taken.
    if (!selected.empty() && used + r.estimate > token_budget) continue;
    selected.push_back(&r);
    used += r.estimate;
    if (used >= token_budget || selected.size() >= PACK_MAX_CHUNKS) break;
  }

  std::vector<std::int64_t> ids;
  for (const auto* r : selected) ids.push_back(r->id);
  const auto texts = quillmere::layer3::indexing::chunk_texts(conn, ids);

  std::string text = "# Query-ranked project context: " + project_id + "\n# Query: " +
                     std::string(common::strip(query)) + "\n# Scopes included: " + std::to_string(selected.size()) +
                     "\n";
  // The hash covers the project, the chosen chunks and their order, but not the query: two queries
  // that pick the same chunks in the same order share a block_hash.
  std::string hash_input = project_id;
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  std::set<std::string> seen;
  for (const auto* r : selected) {
    auto body = texts.find(r->id);
    text += "\n<file path=\"" + r->file_path + "\" lines=\"" + std::to_string(r->line_start) + "-" +
            std::to_string(r->line_end) + "\">\n" + (body == texts.end() ? std::string() : body->second) +
            "\n</file>\n";
    hash_input += "\n" + r->file_path + ":" + std::to_string(r->line_start) + ":" + r->stable_hash;
    // insert reports whether the path is new, so each file is listed once, in order of its
    // best-ranked chunk.
    if (seen.insert(r->file_path).second) paths.push_back(r->file_path);
  }
  text = std::string(common::rstrip(text)) + "\n";
  // Measured on the finished text, headers and file tags included, so it can differ from the sum
  // that was held against the budget.
  const auto token_count = std::max<std::int64_t>(1, static_cast<std::int64_t>(common::cp_len(text)) / 4);
  return nlohmann::ordered_json{{"block_text", text},
                                {"block_hash", common::sha256_hex(hash_input).substr(0, 16)},
                                {"token_count", token_count},
                                {"raw_codebase_tokens", raw_total},
                                {"source_paths", std::move(paths)}};
}

}  // namespace tessary_orvo::mcp
