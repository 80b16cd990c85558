/*
 * Finds a project's active facts most similar to a query vector, using rows held in memory per
 * database file and project. A cheap float pass rules out rows that cannot rank, and exact cosine
 * scores the rest. Held rows are used only while the project's change count and the rollback
 * generation equal those saved with them; otherwise the next search reloads. After a write, the
 * note functions patch the rows and advance the saved count, or drop the rows.
 */
#include "tessary_orvo/memory/gate/fact_matrix.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>

#include "common/json_text.hpp"
#include "tessary_orvo/memory/store/embeddings.hpp"
#include "tessary_orvo/memory/ledger/batch.hpp"
#include "tessary_orvo/memory/proposal/matrix_cache.hpp"

namespace tessary_orvo::memory::gate {

namespace {

using quillmere::Connection;

// Bound on |float pass - exact cosine| with a wide safety factor: the float
// pass rounds each value once (2^-24 relative) and accumulates at most
// 768/8 products per lane, which keeps the error near 1e-5 for unit-scale
// vectors of 768 values.
constexpr double kApproxSlack = 1e-3;
// Must equal the number of floats in Lanes: 32 bytes / 4 = 8.
constexpr std::size_t kLanes = 8;

struct Row {
  std::int64_t id;
  std::string text;
  std::string type;
  std::vector<float> values;          // the stored vector as float32
  std::vector<double> exact_values;   // only when float32 would not hold it exactly
  double norm = 0.0;                  // of the float values, for the float pass
  bool exact_only = false;            // non-finite values: always scored exactly
};

// Shared ownership lets a thread go on using an entry after the map has been cleared. `mutex`
// guards the other fields.
struct Entry {
  std::mutex mutex;
  std::int64_t changes = -1;
  std::uint64_t generation = 0;  // the ledger's rollback generation when read
  bool loaded = false;
  std::vector<Row> rows;
};

std::mutex g_mutex;  // guards g_entries only
std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>> g_entries;

// A project with no counter row counts as 0 changes.
std::int64_t change_count(Connection& conn, std::string_view project_id) {
  const auto v = conn.scalar("SELECT changes FROM memory_item_changes WHERE project_id = ?", {project_id});
  return v && !v->is_null() ? v->as_int() : 0;
}

Row make_row(std::int64_t id, std::string text, std::string type, std::span<const double> vec) {
  Row row{id, std::move(text), std::move(type), {}, {}, 0.0, false};
  row.values.resize(vec.size());
  double norm = 0.0;
  for (std::size_t i = 0; i < vec.size(); ++i) {
    const double v = vec[i];
    if (!std::isfinite(v)) row.exact_only = true;
    row.values[i] = static_cast<float>(v);
    // One value that float32 cannot hold keeps the whole vector in double: 0.5 survives the cast,
    // 0.1 does not. NaN compares unequal to itself and so also lands here.
    if (static_cast<double>(row.values[i]) != v) row.exact_values.assign(vec.begin(), vec.end());
    // Summed from the rounded floats because it divides a dot product of those same floats.
    norm += static_cast<double>(row.values[i]) * row.values[i];
  }
  row.norm = std::sqrt(norm);
  return row;
}

// Widening float to double loses nothing, so either branch gives back the values make_row
// received.
std::vector<double> exact_of(const Row& row) {
  if (!row.exact_values.empty()) return row.exact_values;
  return std::vector<double>(row.values.begin(), row.values.end());
}

// Eight independent lane sums, so the compiler can keep them in vector
// registers (the AVX2 clone where the processor has it).
using Lanes = float __attribute__((vector_size(32)));

// With n = 10, the block loop covers elements 0 to 7 and the scalar loop adds 8 and 9.
__attribute__((target_clones("avx2", "default"))) float dot_lanes(const float* a, const float* b, std::size_t n) {
  Lanes acc = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes x, y;
    // Copied rather than cast, because the arrays need not have the alignment of a 32-byte vector.
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    acc += x * y;
  }
  float sum = 0.0f;
  for (; i < n; ++i) sum += a[i] * b[i];
  for (std::size_t j = 0; j < kLanes; ++j) sum += acc[j];
  return sum;
}

std::atomic<std::size_t> g_loads{0};

void load(Connection& conn, std::string_view project_id, Entry& entry) {
  ++g_loads;
  entry.loaded = false;
  entry.rows.clear();
  // Generation and count are read before the rows. A change that lands in between then leaves an
  // older count here and forces a reload; the other order could mark old rows as current.
  entry.generation = ledger::rollback_generation();
  entry.changes = change_count(conn, project_id);
  // Read order is id order: the gate's own writes append.
  for (const auto& r : conn.query(
           "SELECT id, embedding, text, type FROM facts WHERE project_id = ? AND status = 'active' ORDER BY id",
           {project_id})) {
    const auto vec = store::unpack_stored_embedding(r[1]);
    entry.rows.push_back(make_row(r[0].as_int(), r[2].opt_text().value_or(""), r[3].opt_text().value_or(""), vec));
  }
  // Set last, so an exception during the read leaves the entry marked as not loaded.
  entry.loaded = true;
}

// The entry of a file database's project; nullptr for a private (in-memory)
// database, which is read afresh every time.
std::shared_ptr<Entry> entry_for(Connection& conn, std::string_view project_id, bool create) {
  const std::string db = proposal::_db_file(conn);
  if (db.empty()) return nullptr;
  std::lock_guard lock(g_mutex);
  auto key = std::make_pair(db, std::string(project_id));
  auto it = g_entries.find(key);
  if (it != g_entries.end()) return it->second;
  // The note functions pass create = false: where nothing is held there is nothing to patch.
  if (!create) return nullptr;
  return g_entries.emplace(std::move(key), std::make_shared<Entry>()).first->second;
}

// Returns at most kk matches by falling exact cosine; the float pass only decides which rows are
// scored and never supplies a returned similarity.
std::vector<Match> scan(const std::vector<Row>& rows, std::span<const double> vec, std::size_t kk) {
  std::vector<Match> out;
  if (rows.empty()) return out;
  std::vector<float> q(vec.begin(), vec.end());
  double qnorm = 0.0;
  bool q_ok = true;
  for (std::size_t i = 0; i < vec.size(); ++i) {
    if (!std::isfinite(vec[i])) q_ok = false;
    qnorm += static_cast<double>(q[i]) * q[i];
  }
  qnorm = std::sqrt(qnorm);
  // A zero or non-finite query gives no usable float score, so every row is then scored exactly.
  q_ok = q_ok && qnorm > 0.0;

  // Which rows can be among the best kk.
  std::vector<char> take(rows.size(), 1);
  if (q_ok && rows.size() > kk) {
    // Infinity marks rows the float pass cannot judge; it stays above the threshold, so they are
    // kept for exact scoring.
    std::vector<double> approx(rows.size(), std::numeric_limits<double>::infinity());
    std::vector<double> normal;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const Row& row = rows[r];
      if (row.exact_only || row.values.size() != q.size() || row.norm == 0.0) continue;  // scored exactly
      approx[r] = dot_lanes(row.values.data(), q.data(), q.size()) / (row.norm * qnorm);
      normal.push_back(approx[r]);
    }
    // With fewer than kk judged rows there is no kk-th score to cut at, and all rows stay in.
    if (normal.size() >= kk) {
      std::nth_element(normal.begin(), normal.begin() + static_cast<std::ptrdiff_t>(kk - 1), normal.end(),
                       std::greater<>());
      // One slack covers the error of the kk-th score, the other that of the row compared with it.
      // If the kk-th approximate score is 0.800, its exact value may be 0.799, and a row with that
      // exact value may show 0.798, so the cut is at 0.798.
      const double threshold = normal[kk - 1] - 2 * kApproxSlack;
      for (std::size_t r = 0; r < rows.size(); ++r) take[r] = approx[r] >= threshold;
    }
  }
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!take[r]) continue;
    const auto exact = exact_of(rows[r]);
    scored.emplace_back(store::cosine(exact, vec), r);
  }
  // Stable, so rows with equal scores stay in id order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < scored.size() && i < kk; ++i) {
    const Row& row = rows[scored[i].second];
    out.push_back({row.id, scored[i].first, row.text, row.type});
  }
  return out;
}

// Applies an own write when the count moved by exactly `bumps`; else drops
// the entry's rows so that the next scan reads afresh.
template <class Apply>
void note(Connection& conn, std::string_view project_id, std::int64_t bumps, Apply apply) {
  const auto entry = entry_for(conn, project_id, false);
  if (!entry) return;
  std::lock_guard lock(entry->mutex);
  if (!entry->loaded) return;
  const std::int64_t now = change_count(conn, project_id);
  // With a saved count of 7 and one bump, only 8 proves that nothing else changed the project. A
  // count of 9 means another write came in, and the rows are dropped.
  if (now != entry->changes + bumps || entry->generation != ledger::rollback_generation()) {
    entry->loaded = false;
    entry->rows.clear();
    return;
  }
  // A refused patch may already have altered the rows, as the superseding one does, so they cannot
  // be kept.
  if (!apply(entry->rows)) {
    entry->loaded = false;
    entry->rows.clear();
    return;
  }
  entry->changes = now;
}

}  // namespace

std::vector<Match> _top_matches(Connection& conn, std::string_view project_id, std::span<const double> vec,
                                std::int64_t k) {
  // Clamps k to 1..32: 0 becomes 1 and 100 becomes 32.
  const std::size_t kk = static_cast<std::size_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(k, 32)));
  const auto entry = entry_for(conn, project_id, true);
  if (!entry) {
    Entry fresh;
    load(conn, project_id, fresh);
    return scan(fresh.rows, vec, kk);
  }
  std::lock_guard lock(entry->mutex);
  if (!entry->loaded || entry->generation != ledger::rollback_generation() ||
      change_count(conn, project_id) != entry->changes)
    load(conn, project_id, *entry);
  return scan(entry->rows, vec, kk);
}

// Call after the insert, when the change count has moved by exactly one since the rows were last
// in step.
void note_fact_created(Connection& conn, std::string_view project_id, std::int64_t id, const std::string& text,
                       const std::string& type, std::string_view blob) {
  const auto vec = store::unpack_embedding(blob);
  note(conn, project_id, 1, [&](std::vector<Row>& rows) {
    // Ids grow, so appending keeps the read order.
    if (!rows.empty() && rows.back().id >= id) return false;
    rows.push_back(make_row(id, text, type, vec));
    return true;
  });
}

void note_fact_merged(Connection& conn, std::string_view project_id, std::int64_t id, const std::string& text,
                      std::string_view blob) {
  const auto vec = store::unpack_embedding(blob);
  note(conn, project_id, 1, [&](std::vector<Row>& rows) {
    for (auto& row : rows) {
      if (row.id != id) continue;
      // Takes the type from the held row, since a merge passes only text and vector. Replacing in
      // place keeps the id order.
      Row fresh = make_row(id, text, row.type, vec);
      row = std::move(fresh);
    }
    return true;
  });
}

void note_fact_superseded(Connection& conn, std::string_view project_id, std::int64_t old_id, std::int64_t new_id,
                          const std::string& text, const std::string& type, std::string_view blob) {
  const auto vec = store::unpack_embedding(blob);
  // Expects the count to have moved by two for the whole replacement.
  note(conn, project_id, 2, [&](std::vector<Row>& rows) {
    // Removed before the order check, so the new id is compared only with rows that remain.
    std::erase_if(rows, [&](const Row& row) { return row.id == old_id; });
    if (!rows.empty() && rows.back().id >= new_id) return false;
    rows.push_back(make_row(new_id, text, type, vec));
    return true;
  });
}

void PrintTo(const Match& match, std::ostream* out) {
  *out << "{" << match.id << ", " << common::float_repr(match.similarity) << ", " << match.text << ", " << match.type << "}";
}

// Counts the loads of private databases too, not just cache misses.
std::size_t _fact_matrix_loads() { return g_loads.load(); }

void clear_fact_matrices() {
  std::lock_guard lock(g_mutex);
  g_entries.clear();
}

}  // namespace tessary_orvo::memory::gate
