/*
 * Walks the committed envelopes still marked "hash_v1", oldest commit first, and replaces the
 * embedding of each row they point to. An envelope is switched to "backfilled" only if its row
 * loop ran to the end without a failure or a spent budget. The mark in the table is the only
 * progress kept between runs, so a partial envelope's finished rows are embedded again next time.
 */
#include "engine/memory/code/code_recall/embed_backfill.hpp"

#include <chrono>
#include <cmath>
#include <exception>

#include "common/logging.hpp"
#include "engine/memory/base/store/embeddings.hpp"

namespace engine::memory::code_recall {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string table_for_kind(std::string_view kind) {
  for (const auto& [k, table] : _TABLE_FOR_KIND)
    if (k == kind) return std::string(table);
  return {};
}

// Called from a catch block, so a rollback error is swallowed here; letting it out would end the
// whole run because of one row.
void rollback_quietly(core::Connection& conn) {
  try {
    if (conn.in_transaction()) conn.rollback();
  } catch (const core::Error&) {
  }
}

}  // namespace

std::vector<std::pair<std::string, std::int64_t>> _rows_for_envelope(core::Connection& conn,
                                                                      std::string_view envelope_id) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& row : conn.query(
           "SELECT ledger_kind, ledger_id FROM ingest_items WHERE envelope_id = ? AND status = 'committed'"
           " AND ledger_id IS NOT NULL AND ledger_kind IN ('assertion', 'fact') ORDER BY item_idx",
           {std::string(envelope_id)}))
    out.emplace_back(table_for_kind(row[0].as_text()), row[1].as_int());
  return out;
}

BackfillResult run_backfill(core::Connection& conn, const BackfillEmbedFn& embed_fn,
                            const std::optional<std::string>& project_id, std::int64_t max_embeds,
                            double max_wall_seconds, const BackfillClock& clock) {
  const BackfillClock now = clock ? clock : BackfillClock(steady_seconds);
  const double start = now();
  BackfillResult result;

  std::string sql = "SELECT envelope_id FROM ingest_envelopes WHERE embed_mode = 'hash_v1' AND status = 'committed'";
  core::Params params;
  if (project_id) {
    sql += " AND project_id = ?";
    params = core::Params{*project_id};
  }
  sql += " ORDER BY committed_at";
  // The ids are collected before any work starts, so the later `embed_mode` updates cannot change
  // which envelopes this run visits.
  std::vector<std::string> envelope_ids;
  for (const auto& row : conn.query(sql, params)) envelope_ids.push_back(row[0].as_text());

  for (const auto& envelope_id : envelope_ids) {
    if (result.budget_hit) break;
    bool complete = true;
    for (const auto& [table, id] : _rows_for_envelope(conn, envelope_id)) {
      // Only committed rows count here, not failed attempts. With a limit of 2, a three-row
      // envelope gets two rows done and stays partial, while a two-row envelope completes and the
      // stop comes at the next envelope that has rows.
      if (result.rows_reembedded >= max_embeds) {
        result.budget_hit = "max_embeds";
        complete = false;
        break;
      }
      if (now() - start >= max_wall_seconds) {
        result.budget_hit = "max_wall_seconds";
        complete = false;
        break;
      }
      auto rows = conn.query("SELECT text FROM " + table + " WHERE id = ?", {id});
      // A row that no longer exists leaves `complete` true, so it cannot hold its envelope back
      // forever.
      if (rows.empty()) continue;
      const core::Value& text = rows.front()[0];
      try {
        const std::vector<double> vec = embed_fn(text.as_text());
        conn.execute("UPDATE " + table + " SET embedding = ? WHERE id = ?",
                     {core::Blob{store::pack_embedding(vec)}, id});
        conn.commit();
        ++result.rows_reembedded;
      } catch (const std::exception& e) {
        // Clears a half-done update so that the next row's commit does not carry it along; the
        // loop then goes on with the remaining rows.
        rollback_quietly(conn);
        common::named_logger(EMBED_BACKFILL_LOGGER)
            ->warn("backfill embed failed ({} id={}): {}", table, id, e.what());
        ++result.errors;
        complete = false;
      }
    }
    if (complete) {
      conn.execute("UPDATE ingest_envelopes SET embed_mode = 'backfilled' WHERE envelope_id = ?", {envelope_id});
      conn.commit();
      ++result.envelopes_completed;
      result.completed_envelope_ids.push_back(envelope_id);
    } else {
      ++result.envelopes_partial;
    }
  }
  result.wall_seconds = std::round((now() - start) * 1000.0) / 1000.0;
  return result;
}

}  // namespace engine::memory::code_recall
