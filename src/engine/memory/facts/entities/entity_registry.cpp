#include "engine/memory/facts/entities/entity_registry.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::memory::entities::entity_registry {

namespace {

const std::set<std::string>& stop_words() {
  static const std::set<std::string> stop = {"a",  "an",  "the", "this",  "that", "my",
                                             "his", "her", "our", "their", "user"};
  return stop;
}

auto logger() { return common::named_logger("entity_registry"); }

std::string rstrip_s(std::string token) {
  while (!token.empty() && token.back() == 's') token.pop_back();
  return token;
}

bool nested(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::includes(a.begin(), a.end(), b.begin(), b.end()) ||
         std::includes(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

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
    const auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    for (std::size_t i = 0; i < text.size();) {
      if (!word(text[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && word(text[j])) ++j;
      std::string token = text.substr(i, j - i);
      if (!stop_words().count(token)) out.insert(rstrip_s(std::move(token)));
      i = j;
    }
    return out;
  }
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
  if (!(na > 0.0) || !(nb > 0.0)) return 0.0;
  return dot / (na * nb);
}

TokenIndex _build_token_index(const std::vector<std::string>& canonicals) {
  TokenIndex inv;
  for (const auto& entry : canonicals)
    for (const auto& token : _toks(entry)) inv[token].push_back(entry);
  return inv;
}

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
  double best_sim = 0.0;
  const auto consider = [&](const std::string& entry, const std::vector<double>* vec) {
    const double sim = _cos(&*cv, vec);
    if (sim > best_sim) {
      best_sim = sim;
      best = entry;
    }
  };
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
    if (etoks == ctoks) return entry;
    // A name inside a longer one («pizza», «pizza oven») names another
    // thing: it never folds, not even by a near vector.
    if (nested(etoks, ctoks)) nests = true;
  }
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
    return scratch = _toks(entry);
  };
  return match_in_pool(cand, ctoks, pool, true, tokens_of, can_vecs, embed_fn, threshold);
}

namespace {

/// Every fold of the session, in order: the alias row, then the session's
/// rows renamed.
void write_fold(core::Connection& conn, std::string_view session_id, const std::string& project,
                const std::string& cand, const std::string& canonical) {
  conn.execute(
      "INSERT OR IGNORE INTO fl_entity_aliases(project_id, alias, canonical, kind) VALUES (?,?,?, 'registry')",
      {project, cand, canonical});
  conn.execute(
      "UPDATE fl_fact_events SET entity=?, entity_raw=COALESCE(entity_raw, entity) WHERE session_id=? AND "
      "lower(entity)=?",
      {canonical, session_id, cand});
}

constexpr std::string_view kSessionEntities =
    "SELECT DISTINCT entity FROM fl_fact_events WHERE session_id = ? AND row_state IN ('verified','active')";

/// The pass that reads the whole vocabulary: the embedding match compares
/// every entry's vector.
std::int64_t whole_pass(core::Connection& conn, std::string_view session_id, const std::string& project,
                        const RegistryEmbedFn& embed_fn) {

  std::set<std::string> prior;
  for (const auto& row : conn.query("SELECT DISTINCT entity FROM fl_fact_events WHERE session_id != ? AND row_state "
                                    "IN ('verified','active') AND COALESCE(project_id,'default')=?",
                                    {session_id, project}))
    if (!row[0].is_null()) prior.insert(_norm(row[0].as_text()));
  for (const auto& row :
       conn.query("SELECT DISTINCT canonical FROM fl_entity_aliases WHERE COALESCE(project_id,'default')=?", {project}))
    if (!row[0].is_null()) prior.insert(_norm(row[0].as_text()));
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
        if (auto vec = embed_fn(entry)) can_vecs->set(entry, std::move(*vec));
      } catch (const std::exception& e) {
        logger()->warn("canonical embed failed for {}: {}", common::py_repr(entry), e.what());
      }
    }
  }

  std::int64_t folds = 0;
  for (const auto& row : conn.query(kSessionEntities, {session_id})) {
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
      canonicals.push_back(cand);
      known.insert(cand);
      for (const auto& token : entry_tokens.emplace(cand, ctoks).first->second) inv[token].push_back(cand);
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
    write_fold(conn, session_id, project, cand, *match);
    ++folds;
  }
  return folds;
}

// The vocabulary's index, beside the ledger and not part of its format:
// every entity string that a project's fact rows or alias canonicals carry
// (`form`, of any row state, kept by triggers as rows and aliases are
// written or renamed), with its normal form (`entry`) and the key of its
// token set (`token_key`); a form whose entry is still empty was written
// since the last pass, which computes it (SQL cannot: the normal form lower-
// cases all of Unicode). A form is never taken off: whether its entry is in
// a session's vocabulary is read from the rows and aliases at each lookup.
// Without an embedding function an entry can match only an entry of the
// same token set, so a session reads only its own entries and keys.
const std::vector<std::string>& index_statements() {
  static const std::vector<std::string> statements = [] {
    const auto form_of = [](const std::string& project, const std::string& form) {
      return "INSERT INTO flw_registry_forms(project, form) SELECT " + project + ", " + form + " WHERE " + form +
             " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM flw_registry_forms WHERE project = " + project +
             " AND form = " + form + ");";
    };
    // The triggers' inserts cannot conflict: a conflict policy of the
    // statement that fires them would otherwise apply to them too.
    const std::string fact = form_of("COALESCE(new.project_id,'default')", "new.entity");
    const std::string alias = form_of("COALESCE(new.project_id,'default')", "new.canonical");
    return std::vector<std::string>{
        "CREATE TABLE IF NOT EXISTS flw_registry_forms (project TEXT NOT NULL, form TEXT NOT NULL, entry TEXT, "
        "token_key TEXT, PRIMARY KEY (project, form)) WITHOUT ROWID",
        "CREATE INDEX IF NOT EXISTS flw_registry_entry ON flw_registry_forms(project, entry)",
        "CREATE INDEX IF NOT EXISTS flw_registry_tokens ON flw_registry_forms(project, token_key, entry)",
        "CREATE INDEX IF NOT EXISTS flw_registry_unread ON flw_registry_forms(project, form) WHERE entry IS NULL",
        "CREATE INDEX IF NOT EXISTS flw_alias_canonical ON fl_entity_aliases(COALESCE(project_id,'default'), "
        "canonical)",
        "CREATE TRIGGER IF NOT EXISTS flw_registry_fact_ai AFTER INSERT ON fl_fact_events BEGIN\n    " + fact +
            "\nEND",
        "CREATE TRIGGER IF NOT EXISTS flw_registry_fact_au AFTER UPDATE OF project_id, entity ON fl_fact_events "
        "BEGIN\n    " + fact + "\nEND",
        "CREATE TRIGGER IF NOT EXISTS flw_registry_alias_ai AFTER INSERT ON fl_entity_aliases BEGIN\n    " + alias +
            "\nEND",
        "CREATE TRIGGER IF NOT EXISTS flw_registry_alias_au AFTER UPDATE OF project_id, canonical ON "
        "fl_entity_aliases BEGIN\n    " + alias + "\nEND",
    };
  }();
  return statements;
}

constexpr std::string_view kIndexObjectCount =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('flw_registry_forms', 'flw_registry_entry', "
    "'flw_registry_tokens', 'flw_registry_unread', 'flw_alias_canonical', 'flw_registry_fact_ai', "
    "'flw_registry_fact_au', 'flw_registry_alias_ai', 'flw_registry_alias_au')";

/// Creates whatever of the index is missing and then reads every form of
/// the ledger into it, in one savepoint: a ledger from before the index
/// (or one whose alias table was rebuilt, taking its triggers along) is
/// read whole once.
void ensure_index(core::Connection& conn) {
  if (conn.scalar(kIndexObjectCount)->as_int() == static_cast<std::int64_t>(index_statements().size())) return;
  ledger::Savepoint savepoint(conn, "entity_registry_index");
  for (const auto& statement : index_statements()) conn.execute(statement);
  conn.execute(
      "INSERT OR IGNORE INTO flw_registry_forms(project, form) "
      "SELECT DISTINCT COALESCE(project_id,'default'), entity FROM fl_fact_events WHERE entity IS NOT NULL "
      "UNION SELECT DISTINCT COALESCE(project_id,'default'), canonical FROM fl_entity_aliases "
      "WHERE canonical IS NOT NULL");
  savepoint.release();
}

/// The token set as one text; two sets give the same key only when equal.
/// Absent for the empty set, which matches nothing.
std::optional<std::string> token_key(const std::set<std::string>& tokens) {
  if (tokens.empty()) return std::nullopt;
  std::string key;
  for (const auto& token : tokens) key += std::to_string(token.size()) + ":" + token;
  return key;
}

void read_new_forms(core::Connection& conn) {
  for (const auto& row : conn.query("SELECT project, form FROM flw_registry_forms WHERE entry IS NULL")) {
    const std::string entry = _norm(row[1].as_text());
    conn.execute("UPDATE flw_registry_forms SET entry = ?, token_key = ? WHERE project = ? AND form = ?",
                 {entry, token_key(_toks(entry)), row[0], row[1]});
  }
}

// A form stands for its entry in the session's vocabulary when a verified or
// active row of another session of the project, or an alias row of the
// project, carries it. (The project is compared as the bound value, not as
// `r.project`: a column's affinity keeps the expression indexes unused.)
constexpr std::string_view kFormInVocabulary =
    "(EXISTS (SELECT 1 FROM fl_fact_events f WHERE COALESCE(f.project_id,'default') = ?1 AND f.entity = r.form "
    "AND f.session_id != ?3 AND f.row_state IN ('verified','active')) OR EXISTS (SELECT 1 FROM fl_entity_aliases a "
    "WHERE COALESCE(a.project_id,'default') = ?1 AND a.canonical = r.form))";

/// What the whole pass decides without an embedding function, reading the
/// index: an entry already in the vocabulary stays; otherwise the match is
/// the first vocabulary entry of an equal token set (the entries at the
/// start of the call come first, in string order, then those registered
/// during the call, in their order), and nothing else folds.
std::int64_t indexed_pass(core::Connection& conn, std::string_view session_id, const std::string& project) {
  ensure_index(conn);
  read_new_forms(conn);
  const std::string in_vocabulary = "SELECT 1 FROM flw_registry_forms r WHERE r.project = ?1 AND r.entry = ?2 AND " +
                                    std::string(kFormInVocabulary) + " LIMIT 1";
  const std::string by_key = "SELECT r.entry FROM flw_registry_forms r WHERE r.project = ?1 AND r.token_key = ?2 "
                             "AND " + std::string(kFormInVocabulary) + " ORDER BY r.entry LIMIT 1";
  std::unordered_set<std::string> registered;
  std::unordered_map<std::string, std::string> registered_by_key;
  std::vector<std::pair<std::string, std::string>> folds;
  // Every decision reads the vocabulary as the call found it, so the folds
  // are written after the last one.
  for (const auto& row : conn.query(kSessionEntities, {session_id})) {
    const std::string cand = _norm(row[0].opt_text());
    if (cand.empty() || registered.count(cand)) continue;
    if (conn.scalar(in_vocabulary, {project, cand, session_id})) continue;
    const auto key = token_key(_toks(cand));
    std::optional<std::string> match;
    if (key) {
      if (const auto found = conn.scalar(by_key, {project, *key, session_id}))
        match = found->as_text();
      else if (const auto it = registered_by_key.find(*key); it != registered_by_key.end())
        match = it->second;
    }
    if (match) {
      folds.emplace_back(cand, *match);
      continue;
    }
    registered.insert(cand);
    if (key) registered_by_key.emplace(*key, cand);
  }
  for (const auto& [cand, canonical] : folds) write_fold(conn, session_id, project, cand, canonical);
  return static_cast<std::int64_t>(folds.size());
}

}  // namespace

std::int64_t grow_registry(core::Connection& conn, std::string_view session_id, const RegistryEmbedFn& embed_fn) {
  const auto proj = conn.scalar("SELECT COALESCE(project_id,'default') FROM fl_sessions WHERE session_id=?",
                                {session_id});
  const std::string project = proj && !proj->is_null() ? proj->as_text() : "default";
  const std::int64_t folds =
      embed_fn ? whole_pass(conn, session_id, project, embed_fn) : indexed_pass(conn, session_id, project);
  ledger::commit_write(conn);
  return folds;
}

}  // namespace engine::memory::entities::entity_registry
