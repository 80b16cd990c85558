/*
 * Turns query text into an OR expression of plain tokens and runs it against the index of facts or
 * of assertions; what differs between the two sits in a constant RowArm each. A search tokenizes,
 * prunes by document frequency if configured, fetches the winning ids, then their rows, and
 * restores the rank order. Pruning reads the vocabulary table through a process-wide store of
 * frequencies, which is valid only for one state of the index. Its mutex guards map access only
 * and is not held during queries.
 */
#include "engine/memory/write/proposal/fulltext_arm.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "common/pytext.hpp"
#include "engine/memory/write/proposal/matrix_cache.hpp"

namespace engine::memory::proposal {

using core::Connection;
using store::Routable;

namespace {

// The search finds the best ids first, checking project and status
// through the (project_id, status) index so that a matching row's page is
// read only when it is among the winners; the winners' columns follow.
struct RowArm {
  FtsVocab vocab;
  // Takes the match expression, the project and the limit, in that order, and gives row ids only.
  std::string_view search;
  std::string_view columns;  // up to the id list
  // Receives rows holding just the columns named in `columns`, so change the two together.
  Routable (*build)(const core::Row&);
};

// In SQLite, CROSS JOIN fixes the join order, so the full-text match drives the loop, and INDEXED
// BY makes the statement fail rather than fall back to another index. bm25() is smaller for better
// matches, so plain ascending order puts the best first.
const RowArm kFactsArm = {
    FtsVocab::facts,
    "SELECT fts.rowid FROM facts_fts fts CROSS JOIN facts f INDEXED BY idx_facts_project_status ON f.id = fts.rowid "
    "WHERE facts_fts MATCH ? AND f.project_id = ? AND f.status = 'active' ORDER BY bm25(facts_fts) LIMIT ?",
    "SELECT id, text, embedding, importance, uses, last_accessed, created_at, status, source_episode_ids FROM facts "
    "WHERE project_id = ? AND status = 'active' AND id IN (",
    store::routable_from_fact_row};

const RowArm kAssertionsArm = {
    FtsVocab::assertions,
    "SELECT fts.rowid FROM assertions_fts fts CROSS JOIN assertions a INDEXED BY idx_assertions_project_status ON "
    "a.id = fts.rowid WHERE assertions_fts MATCH ? AND a.project_id = ? AND a.status = 'active' ORDER BY "
    "bm25(assertions_fts) LIMIT ?",
    "SELECT id, text, embedding, importance, uses, last_accessed, created_at, status, source_episode_ids, subject, "
    "relation, object FROM assertions WHERE project_id = ? AND status = 'active' AND id IN (",
    store::routable_from_assertion_row};

// Expects lowered text. Bytes of multi-byte UTF-8 characters lie outside both ranges and therefore
// split tokens: "café9" gives "caf" and "9".
bool is_token_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string join_or(const std::vector<std::string>& toks) {
  std::string out;
  for (const auto& t : toks) {
    if (!out.empty()) out += " OR ";
    out += t;
  }
  return out;
}

// The cut comes before any pruning, so with a limit of 30 a rare word in place 31 is not
// considered.
std::vector<std::string> first_tokens(std::string_view query_text, std::size_t max_terms) {
  std::vector<std::string> toks = _match_tokens(query_text);
  if (toks.size() > max_terms) toks.resize(max_terms);
  return toks;
}

std::vector<Routable> search(Connection& conn, const RowArm& arm, std::string_view project_id,
                             std::string_view query_text, std::int64_t limit, const LocalRuntimeConfig* cfg) {
  const std::string match = _fts_match_for(conn, arm.vocab, query_text, cfg);
  if (match.empty()) return {};
  // Slot 0 holds the project id and the found ids start at 1, so the whole vector serves as the
  // second query's parameters, whose first placeholder is the project.
  std::vector<core::Value> ids{project_id};
  std::vector<core::Row> rows;
  try {
    for (const auto& row : conn.query(arm.search, {match, project_id, limit})) ids.push_back(row[0]);
    // Only the project id is there, so nothing matched and no second query is needed.
    if (ids.size() == 1) return {};
    std::string sql(arm.columns);
    // Three ids give "?,?,?", and the parenthesis opened at the end of `columns` is closed after
    // the loop.
    for (std::size_t i = 1; i < ids.size(); ++i) sql += i == 1 ? "?" : ",?";
    sql += ")";
    rows = conn.query(sql, core::Params(ids));
  } catch (const core::OperationalError&) {
    return {};
  }
  // SQL promises no row order for an IN list, so rows are found by id and emitted in the order of
  // the first query. The map points into `rows`, which must stay unchanged while it is used.
  std::unordered_map<std::int64_t, const core::Row*> by_id;
  for (const auto& row : rows) by_id.emplace(row["id"].as_int(), &row);
  std::vector<Routable> out;
  out.reserve(rows.size());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    auto it = by_id.find(ids[i].as_int());
    // A row can be gone if it stopped being active between the two queries; it is skipped, and the
    // result is then shorter.
    if (it != by_id.end()) out.push_back(arm.build(*it->second));
  }
  return out;
}

}  // namespace

std::string_view vocab_table_name(FtsVocab vocab) {
  return vocab == FtsVocab::facts ? "facts_fts_vocab" : "assertions_fts_vocab";
}

std::vector<std::string> _match_tokens(std::string_view query_text) {
  // Unicode lowercasing first (a capital beyond ASCII may lower into ASCII,
  // like the Kelvin sign into k); the scan then takes ASCII runs only.
  const std::string lowered = common::lower(query_text);
  std::vector<std::string> toks;
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!is_token_byte(lowered[i])) {
      ++i;
      continue;
    }
    // "Port-8080" is already "port-8080" here and gives "port" and "8080".
    std::size_t j = i;
    while (j < lowered.size() && is_token_byte(lowered[j])) ++j;
    toks.emplace_back(lowered.substr(i, j - i));
    i = j;
  }
  return toks;
}

std::string _fts_match_query(std::string_view query_text, std::size_t max_terms) {
  return join_or(first_tokens(query_text, max_terms));
}

std::string _fts_match_for(Connection& conn, FtsVocab vocab, std::string_view query_text,
                           const LocalRuntimeConfig* cfg, std::size_t max_terms) {
  std::vector<std::string> toks = first_tokens(query_text, max_terms);
  if (cfg && cfg->propose_fts_df_prune) toks = _df_pruned_tokens(conn, vocab, toks, *cfg);
  return join_or(toks);
}

namespace {

// Reading a term's document frequency walks the term's whole posting list,
// so a common word costs milliseconds on a large index: more than the
// search the pruning saves. Frequencies are therefore kept per (database
// file, index) for as long as the index's structure record is unchanged;
// every write to a full-text index (and every merge) rewrites that record,
// so a kept frequency is always the one a fresh read would give.
constexpr std::size_t kMaxKeptTerms = 65536;

// `df` holds only for the structure record in `stamp`; a different stamp discards the whole map.
struct KeptFrequencies {
  std::string stamp;
  std::unordered_map<std::string, std::int64_t> df;
};

std::mutex& df_lock() {
  static std::mutex lock;
  return lock;
}
// Use the returned reference only while holding df_lock().
std::map<std::pair<std::string, FtsVocab>, KeptFrequencies>& kept_frequencies() {
  static std::map<std::pair<std::string, FtsVocab>, KeptFrequencies> kept;
  return kept;
}

// The index's structure record (row 10 of its data table); nullopt when it
// cannot be read, which disables keeping.
std::optional<std::string> structure_stamp(Connection& conn, FtsVocab vocab) {
  const std::string_view data = vocab == FtsVocab::facts ? "facts_fts_data" : "assertions_fts_data";
  try {
    auto v = conn.scalar("SELECT block FROM " + std::string(data) + " WHERE id = 10");
    if (!v || v->is_null()) return std::nullopt;
    return v->as_text();
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> _df_pruned_tokens(Connection& conn, FtsVocab vocab, const std::vector<std::string>& toks,
                                           const LocalRuntimeConfig& cfg) {
  if (toks.empty()) return toks;
  const std::string db = _db_file(conn);
  // Without a file path, separate in-memory databases would share one key, so nothing is kept for
  // them. The stamp is read before the frequencies: if another connection writes in between, the
  // values are filed under the old stamp, and a lookup that sees the new one ignores them.
  const std::optional<std::string> stamp = db.empty() ? std::nullopt : structure_stamp(conn, vocab);
  const auto key = std::make_pair(db, vocab);

  std::vector<std::optional<std::int64_t>> known(toks.size());
  if (stamp) {
    std::lock_guard lock(df_lock());
    auto it = kept_frequencies().find(key);
    if (it != kept_frequencies().end() && it->second.stamp == *stamp)
      for (std::size_t i = 0; i < toks.size(); ++i) {
        auto hit = it->second.df.find(toks[i]);
        if (hit != it->second.df.end()) known[i] = hit->second;
      }
  }

  const std::string sql = "SELECT doc FROM " + std::string(vocab_table_name(vocab)) + " WHERE term = ?";
  std::vector<std::int64_t> df(toks.size(), 0);
  try {
    for (std::size_t i = 0; i < toks.size(); ++i) {
      if (known[i]) {
        df[i] = *known[i];
        continue;
      }
      auto v = conn.scalar(sql, {toks[i]});
      // A term missing from the index counts 0: it sorts to the front, takes one of the guaranteed
      // places and adds nothing to the sum.
      df[i] = v && !v->is_null() ? v->as_int() : 0;
    }
  } catch (const core::Error&) {
    // Nothing has been stored yet, so a failed read leaves the kept frequencies as they were.
    return toks;
  }

  if (stamp) {
    std::lock_guard lock(df_lock());
    KeptFrequencies& slot = kept_frequencies()[key];
    // All tokens of the query count as new here, even those already held. With 65,530 terms held,
    // 7 tokens make 65,537, so the map is cleared first and then takes the 7.
    if (slot.stamp != *stamp || slot.df.size() + toks.size() > kMaxKeptTerms) {
      slot.stamp = *stamp;
      slot.df.clear();
    }
    // emplace leaves a present term alone, which covers repeated tokens and terms another thread
    // added since the lookup.
    for (std::size_t i = 0; i < toks.size(); ++i) slot.df.emplace(toks[i], df[i]);
  }

  // Positions are sorted instead of tokens, so query order can be restored at the end. A repeated
  // token is counted once per occurrence.
  std::vector<std::size_t> order(toks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return df[a] < df[b]; });
  std::vector<bool> keep(toks.size(), false);
  std::int64_t spent = 0;
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const std::size_t i = order[rank];
    // The guaranteed tokens also use up the budget. With a minimum of 2, a budget of 100 and
    // frequencies 500, 3, 90, 20, the tokens with 3 and 20 are kept (spent 23), then 23 + 90 = 113
    // ends the loop. Stopping is enough, because later tokens are at least as frequent.
    if (static_cast<std::int64_t>(rank) >= cfg.propose_fts_min_keep && spent + df[i] > cfg.propose_fts_df_budget)
      break;
    keep[i] = true;
    spent += df[i];
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < toks.size(); ++i)
    if (keep[i]) out.push_back(toks[i]);
  return out;
}

std::vector<Routable> _fts_fact_routables(Connection& conn, std::string_view project_id, std::string_view query_text,
                                          std::int64_t limit, const LocalRuntimeConfig* cfg) {
  return search(conn, kFactsArm, project_id, query_text, limit, cfg);
}

std::vector<Routable> _fts_assertion_routables(Connection& conn, std::string_view project_id,
                                               std::string_view query_text, std::int64_t limit,
                                               const LocalRuntimeConfig* cfg) {
  return search(conn, kAssertionsArm, project_id, query_text, limit, cfg);
}

}  // namespace engine::memory::proposal
