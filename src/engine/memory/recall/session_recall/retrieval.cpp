#include "engine/memory/recall/session_recall/retrieval.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/private_recall_policy.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/write/proposal/fulltext_arm.hpp"
#include "engine/memory/write/proposal/matrix_cache.hpp"
#include "engine/memory/recall/session_recall/coverage.hpp"
#include "engine/memory/recall/session_recall/recall_block.hpp"
#include "engine/memory/recall/session_recall/session_dates.hpp"
#include "engine/memory/base/store/turboquant.hpp"
#include "settings/product.hpp"

namespace engine::memory::session_recall {

namespace {

constexpr double RRF_K = 60.0;
constexpr int FTS_LIMIT = 64;

// The loaded chunk facts, in ascending id, with their blobs as stored:
// nothing is decoded into a second copy, and each blob has its own block, so
// no growing buffer holds twice the blob bytes while it is filled. Never
// changed once loaded (it may be shared through the cache below).
struct Loaded {
  std::vector<store::SessionChunk> chunks;
  std::vector<std::string> blobs;               // empty where the stored value is no blob
  std::vector<std::optional<std::string>> bad;  // why a stored value is no blob
  std::vector<bool> tq1;                        // the blob is a well-formed TQ1 vector
  // The blob's float32 values squared and summed in order in doubles, where
  // the blob could be a plain float32 vector (else 0): what the cosine pass
  // would sum for the row's norm, taken once per load.
  std::vector<double> sum_sq;
  std::size_t bytes = 0;  // what the load holds, roughly
};

double le_float(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                             (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return static_cast<double>(std::bit_cast<float>(bits));
}

// Through the store's partial index of session chunks (its condition is
// written here exactly as there). A case-insensitive LIKE would also bring
// "[SESSION ..." texts, which the header pattern drops anyway.
Loaded load_chunks(core::Connection& conn, std::string_view project_id) {
  Loaded out;
  auto cursor = conn.execute(
      "SELECT id, text, embedding FROM facts WHERE project_id = ? AND status = 'active' AND "
      "substr(text, 1, 9) = '[session ' ORDER BY id",
      {core::Value(project_id)});
  while (auto row = cursor.fetchone()) {
    const auto text = (*row)[1].opt_text();
    if (!text) continue;
    auto label = session_label(*text);
    if (!label) continue;
    const core::Value& blob = (*row)[2];
    if (blob.type() == core::Value::Type::blob) {
      out.blobs.push_back(blob.as_blob().bytes);
      out.bad.emplace_back();
    } else {
      out.blobs.emplace_back();
      out.bad.emplace_back(blob.is_null() ? "embedding is NULL" : "embedding is not a BLOB");
    }
    out.bytes += sizeof(store::SessionChunk) + text->size() + label->size() + out.blobs.back().size() + 64;
    out.chunks.push_back({.fact_id = (*row)[0].as_int(), .session = std::move(*label), .text = *text, .score = 0.0});
  }
  out.tq1.resize(out.blobs.size(), false);
  out.sum_sq.resize(out.blobs.size(), 0.0);
  for (std::size_t i = 0; i < out.blobs.size(); ++i) {
    const std::string& blob = out.blobs[i];
    out.tq1[i] = !out.bad[i] && store::is_well_formed_tq1(blob);
    if (out.bad[i] || out.tq1[i] || blob.size() % 4 != 0) continue;
    double rr = 0.0;
    for (std::size_t k = 0; k < blob.size(); k += 4) {
      const double x = le_float(blob.data() + k);
      rr += x * x;
    }
    out.sum_sq[i] = rr;
  }
  return out;
}

// Loads of session chunks kept per (database file, project) for as long as
// the project's change count is the one read around the load. The count
// moves, in the same transaction, with every insert and delete of a fact and
// every update that sets its status, embedding, text, project or id; only
// committed states are kept and served (never inside a transaction, and the
// count must read the same before and after the load), so a kept load is
// always what a fresh read would return. Use counts are not part of it.
// Bounded by bytes, least recently used first out.
constexpr std::size_t kMaxKeptBytes = std::size_t{128} << 20;

struct KeptLoad {
  std::int64_t changes = 0;
  std::shared_ptr<const Loaded> loaded;
  std::list<std::pair<std::string, std::string>>::iterator recency;
};

struct KeptLoads {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, KeptLoad> slots;
  std::list<std::pair<std::string, std::string>> recency;  // front = most recently used
  std::size_t bytes = 0;
};

KeptLoads& kept_loads() {
  static KeptLoads kept;
  return kept;
}

std::optional<std::int64_t> change_count(core::Connection& conn, std::string_view project_id) {
  try {
    const auto v = conn.scalar("SELECT changes FROM memory_item_changes WHERE project_id = ?", {project_id});
    return v && !v->is_null() ? v->as_int() : 0;  // never written: no row
  } catch (const core::Error&) {
    return std::nullopt;  // no change tracking in this file: nothing is kept
  }
}

std::shared_ptr<const Loaded> chunk_facts(core::Connection& conn, std::string_view project_id) {
  const auto fresh = [&] { return std::make_shared<const Loaded>(load_chunks(conn, project_id)); };
  if (conn.in_transaction()) return fresh();
  const std::string db = proposal::_db_file(conn);
  if (db.empty()) return fresh();  // a private in-memory database
  const auto before = change_count(conn, project_id);
  if (!before) return fresh();
  auto key = std::make_pair(db, std::string(project_id));
  KeptLoads& kept = kept_loads();
  {
    std::lock_guard guard(kept.lock);
    auto it = kept.slots.find(key);
    if (it != kept.slots.end() && it->second.changes == *before) {
      kept.recency.splice(kept.recency.begin(), kept.recency, it->second.recency);
      return it->second.loaded;
    }
  }
  auto loaded = fresh();
  if (conn.in_transaction() || change_count(conn, project_id) != before || loaded->bytes > kMaxKeptBytes) return loaded;
  std::vector<std::shared_ptr<const Loaded>> released;  // freed after the lock is let go
  std::lock_guard guard(kept.lock);
  if (auto it = kept.slots.find(key); it != kept.slots.end()) {
    kept.bytes -= it->second.loaded->bytes;
    released.push_back(std::move(it->second.loaded));
    kept.recency.erase(it->second.recency);
    kept.slots.erase(it);
  }
  while (!kept.recency.empty() && kept.bytes + loaded->bytes > kMaxKeptBytes) {
    auto oldest = kept.slots.find(kept.recency.back());
    kept.bytes -= oldest->second.loaded->bytes;
    released.push_back(std::move(oldest->second.loaded));
    kept.slots.erase(oldest);
    kept.recency.pop_back();
  }
  kept.recency.push_front(key);
  kept.bytes += loaded->bytes;
  kept.slots.emplace(std::move(key), KeptLoad{*before, loaded, kept.recency.begin()});
  return loaded;
}

// Every blob float32 of the query's dimension: one pass, the query's norm
// taken once, four rows at a time (each row's sums still run in order).
// Otherwise every blob is decoded on its own.
std::vector<double> cosines(const Loaded& loaded, const std::vector<double>& q) {
  const std::size_t n = loaded.chunks.size(), dim = q.size();
  std::vector<double> out(n, 0.0);
  double qq = 0.0;
  for (const double v : q) qq += v * v;
  const double qn = std::sqrt(qq);
  bool batch = dim > 0 && qn > 0.0;
  for (std::size_t i = 0; batch && i < n; ++i)
    batch = !loaded.bad[i] && loaded.blobs[i].size() == 4 * dim && !loaded.tq1[i];
  if (batch) {
    const auto finish = [&](std::size_t i, double dot) {
      const double norm = std::sqrt(loaded.sum_sq[i]) * qn;
      out[i] = norm > 0.0 ? dot / norm : 0.0;
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const char* r0 = loaded.blobs[i].data();
      const char* r1 = loaded.blobs[i + 1].data();
      const char* r2 = loaded.blobs[i + 2].data();
      const char* r3 = loaded.blobs[i + 3].data();
      double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
      for (std::size_t k = 0; k < dim; ++k) {
        const double qk = q[k];
        d0 += le_float(r0 + 4 * k) * qk;
        d1 += le_float(r1 + 4 * k) * qk;
        d2 += le_float(r2 + 4 * k) * qk;
        d3 += le_float(r3 + 4 * k) * qk;
      }
      finish(i, d0);
      finish(i + 1, d1);
      finish(i + 2, d2);
      finish(i + 3, d3);
    }
    for (; i < n; ++i) {
      const char* row = loaded.blobs[i].data();
      double dot = 0.0;
      for (std::size_t k = 0; k < dim; ++k) dot += le_float(row + 4 * k) * q[k];
      finish(i, dot);
    }
    return out;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (loaded.bad[i]) throw ValueError(*loaded.bad[i]);
    out[i] = _cosine(q, store::unpack_embedding(loaded.blobs[i]));
  }
  return out;
}

// Fact id -> 0-based position among the project's best BM25 matches; empty
// when the leg fails, which leaves the dense ranking alone.
std::unordered_map<std::int64_t, std::size_t> fulltext_ranks(core::Connection& conn, std::string_view project_id,
                                                             std::string_view query, const LocalRuntimeConfig& cfg) {
  std::unordered_map<std::int64_t, std::size_t> ranks;
  try {
    const std::string expr = proposal::_fts_match_for(conn, proposal::FtsVocab::facts, query, &cfg);
    if (expr.empty()) return ranks;
    // Each match's project and status come from the store's (id, project,
    // status) index, not from the row, whose status lies past the embedding.
    auto cursor = conn.execute(
        "SELECT f.id FROM facts_fts fts CROSS JOIN facts f INDEXED BY idx_facts_id_scope ON f.id = fts.rowid "
        "WHERE facts_fts MATCH ? AND f.project_id = ? AND f.status = 'active' ORDER BY bm25(facts_fts) LIMIT " + std::to_string(FTS_LIMIT),
        {core::Value(expr), core::Value(project_id)});
    std::size_t r = 0;
    while (auto row = cursor.fetchone()) ranks.emplace((*row)[0].as_int(), r++);
  } catch (const std::exception&) {
    // The error text may quote the match expression, which is made of the
    // user's words: only the fact of the failure is logged.
    common::named_logger(SESSION_RECALL_LOGGER)->warn("session recall full-text leg failed; ranking by embeddings alone");
    ranks.clear();
  }
  return ranks;
}

struct Session {
  std::string_view label;
  std::vector<std::size_t> members;  // chunk indexes, ascending fact id
  double score = 0.0;                // best fused score
  double best_cosine = 0.0;
};

}  // namespace

double _cosine(std::span<const double> a, std::span<const double> b) {
  if (a.empty() || b.empty()) return 0.0;
  return store::cosine(a, b);
}

std::int64_t _effective_budget_tokens(const LocalRuntimeConfig& cfg, const std::optional<std::string>& family) {
  const std::int64_t base = cfg.recall_chunk_budget_tokens;
  const std::int64_t lift = cfg.recall_midn_budget_tokens;
  return bridges::effective_recall_budget(family, base, lift, settings::selected_product()).first;
}

std::vector<store::SessionChunk> retrieve_session_chunks(core::Connection& conn, std::string_view project_id,
                                                  std::string_view query, const RetrieveOptions& options) {
  const LocalRuntimeConfig defaults;
  const LocalRuntimeConfig& cfg = options.config ? *options.config : defaults;
  std::vector<double> query_vec;
  if (options.query_vec) {
    query_vec = *options.query_vec;
  } else {
    if (!options.embed_fn) throw ValueError("retrieve_session_chunks needs embed_fn or query_vec");
    query_vec = options.embed_fn(std::string(query));
  }

  std::shared_ptr<const Loaded> loaded = chunk_facts(conn, project_id);
  const std::size_t n = loaded->chunks.size();
  if (n == 0) return {};
  const std::vector<double> cos = cosines(*loaded, query_vec);
  std::vector<store::SessionChunk> chunks = loaded->chunks;
  loaded.reset();

  const auto fts_rank = fulltext_ranks(conn, project_id, query, cfg);

  std::vector<std::size_t> by_cos(n);
  std::iota(by_cos.begin(), by_cos.end(), 0);
  std::sort(by_cos.begin(), by_cos.end(), [&](std::size_t a, std::size_t b) {
    if (cos[a] != cos[b]) return cos[a] > cos[b];
    return chunks[a].fact_id < chunks[b].fact_id;
  });
  for (std::size_t r = 0; r < n; ++r) {
    store::SessionChunk& c = chunks[by_cos[r]];
    c.score = 1.0 / (RRF_K + static_cast<double>(r));
    if (const auto it = fts_rank.find(c.fact_id); it != fts_rank.end()) {
      c.score += 1.0 / (RRF_K + static_cast<double>(it->second));
    }
  }

  // Pass 1: sessions in order of first appearance (their lowest fact id).
  std::vector<Session> sessions;
  std::unordered_map<std::string_view, std::size_t> session_of;
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = session_of.emplace(chunks[i].session, sessions.size());
    if (fresh) sessions.push_back({.label = chunks[i].session, .members = {}, .score = chunks[i].score,
                                   .best_cosine = cos[i]});
    Session& s = sessions[it->second];
    s.members.push_back(i);
    s.score = std::max(s.score, chunks[i].score);
    s.best_cosine = std::max(s.best_cosine, cos[i]);
  }
  std::vector<std::size_t> candidates(sessions.size());
  std::iota(candidates.begin(), candidates.end(), 0);
  if (cfg.recall_date_filter) {
    const auto anchors = query_date_anchors(query);
    if (!anchors.empty()) {
      std::vector<std::size_t> matching;
      for (const std::size_t s : candidates) {
        const auto date = _parse_session_date(sessions[s].label);
        if (std::any_of(anchors.begin(), anchors.end(), [&](const DateTriple& a) { return _anchor_matches(a, date); }))
          matching.push_back(s);
      }
      if (!matching.empty()) candidates = std::move(matching);
    }
  }
  std::vector<std::size_t> ranked = candidates;
  std::sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
    if (sessions[a].score != sessions[b].score) return sessions[a].score > sessions[b].score;
    return chunks[sessions[a].members.front()].fact_id < chunks[sessions[b].members.front()].fact_id;
  });
  std::int64_t top_k = std::max<std::int64_t>(1, cfg.recall_sessions_top);
  if (cfg.recall_adaptive_breadth) {
    std::vector<double> ladder;
    for (const std::size_t s : candidates) ladder.push_back(sessions[s].best_cosine);
    std::sort(ladder.begin(), ladder.end(), std::greater<>());
    top_k = _largest_gap_k(ladder, cfg.recall_gap_min_sessions, cfg.recall_gap_max_sessions);
  }
  ranked.resize(std::min(ranked.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, top_k))));

  const std::int64_t budget_chars = 4 * _effective_budget_tokens(cfg);

  // Pass 2: the chunks of the selected sessions, best first.
  std::vector<std::size_t> pool;
  for (const std::size_t s : ranked) pool.insert(pool.end(), sessions[s].members.begin(), sessions[s].members.end());
  std::sort(pool.begin(), pool.end(), [&](std::size_t a, std::size_t b) {
    if (chunks[a].score != chunks[b].score) return chunks[a].score > chunks[b].score;
    return chunks[a].fact_id < chunks[b].fact_id;
  });

  const std::int64_t radius = std::max<std::int64_t>(0, cfg.recall_neighbor_radius);
  const auto group_of = [&](std::size_t i) {
    if (!cfg.recall_neighbor_expand) return std::vector<std::size_t>{i};
    const auto& members = sessions[session_of.at(chunks[i].session)].members;
    const auto pos = static_cast<std::int64_t>(std::lower_bound(members.begin(), members.end(), i) - members.begin());
    const auto last = static_cast<std::int64_t>(members.size()) - 1;
    return std::vector<std::size_t>(members.begin() + std::max<std::int64_t>(0, pos - radius),
                                     members.begin() + std::min(last, pos + radius) + 1);
  };
  std::vector<std::int64_t> length(n, -1);
  const auto length_of = [&](std::size_t i) {
    if (length[i] < 0) length[i] = static_cast<std::int64_t>(common::cp_len(chunks[i].text));
    return length[i];
  };
  std::vector<bool> seen(n, false);
  std::vector<std::size_t> taken, out;
  std::int64_t used = 0;
  for (const std::size_t i : pool) {
    const auto group = group_of(i);
    std::int64_t cost = 0;
    for (const std::size_t g : group) cost += seen[g] ? 0 : length_of(g);
    if (!out.empty() && used + cost > budget_chars) break;
    for (const std::size_t g : group) {
      if (seen[g]) continue;
      seen[g] = true;
      taken.push_back(g);
      used += length_of(g);
    }
    out.push_back(i);
  }

  std::vector<std::size_t> final_order = out;
  if (cfg.recall_neighbor_expand) {
    final_order = taken;
    std::sort(final_order.begin(), final_order.end(), [&](std::size_t a, std::size_t b) {
      if (chunks[a].session != chunks[b].session) return chunks[a].session < chunks[b].session;
      return chunks[a].fact_id < chunks[b].fact_id;
    });
  }
  std::vector<store::SessionChunk> result;
  result.reserve(final_order.size());
  for (const std::size_t i : final_order) result.push_back(chunks[i]);

  const bool cued = cfg.recall_structural_scoped ? _structural_cued(query) : true;
  if (cfg.recall_coverage_inject && cued) result = _inject_coverage(result, chunks, query, cfg);
  if (cfg.recall_timeline_header && cued && !result.empty()) result = _apply_timeline(result);
  return result;
}

}  // namespace engine::memory::session_recall
