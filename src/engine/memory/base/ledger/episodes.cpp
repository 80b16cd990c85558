/*
 * Inserts episode rows and later empties them in place, each with one statement followed by
 * commit_write.
 */
#include "engine/memory/base/ledger/episodes.hpp"

#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/clock.hpp"

namespace engine::memory::ledger {

using core::Value;

std::int64_t add_episode(core::Connection& conn, std::string_view project_id,
                         std::optional<std::string_view> role, std::optional<std::string_view> content,
                         const EpisodeOptions& options) {
  // An empty `ts` counts as absent, so it too gets the clock's time.
  const std::string ts = options.ts && !options.ts->empty() ? *options.ts : _now();
  auto cur = conn.execute("INSERT INTO episodes (project_id, ts, role, content, token_count) VALUES (?, ?, ?, ?, ?)",
                          {Value(project_id), Value(ts), Value(role), Value(content), Value(options.token_count)});
  const std::int64_t id = cur.lastrowid();
  commit_write(conn);
  return id;
}

void archive_episode(core::Connection& conn, std::int64_t episode_id, std::string_view cold_path) {
  // A single UPDATE drops the content and records its new place together, so a failure cannot lose
  // one without the other. The id stays valid for facts that cite it.
  conn.execute("UPDATE episodes SET content = NULL, archived = 1, cold_path = ? WHERE id = ?",
               {Value(cold_path), Value(episode_id)});
  commit_write(conn);
}

}  // namespace engine::memory::ledger
