#include "engine/projects/bridges.hpp"

#include <atomic>
#include <thread>

#include "common/logging.hpp"
#include "core/indexing/watcher.hpp"
#include "core/ingestion/opt_in.hpp"
#include "core/ingestion_service/lifecycle.hpp"
#include "engine/file_events/file_event_dedup.hpp"
#include "engine/memory/code/change_awareness/dirty_marks.hpp"
#include "engine/projects/identity.hpp"
#include "engine/projects/registration.hpp"
#include "engine/projects/registry_table.hpp"

namespace engine::projects {
namespace indexing = core::indexing;
namespace change_awareness = memory::change_awareness;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(REGISTRY_LOGGER);
  return log;
}

constexpr std::chrono::milliseconds RETRY_PAUSE{100};

bool busy_or_locked(const core::Error& error) {
  const int code = error.primary_code();
  return code == 5 /* SQLITE_BUSY */ || code == 6 /* SQLITE_LOCKED */;
}

std::atomic<bool> g_id_hook_installed{false};
std::atomic<bool> g_bridge_installed{false};

}  // namespace

std::string resolve_project_id(const std::string& db_path, const std::string& path, const IdResolverOptions& options) {
  const std::string resolved = core::ingestion::normalize_project_path(path);
  const auto deadline = std::chrono::steady_clock::now() + options.retry_window;
  for (;;) {
    try {
      core::Connection conn(db_path, options.busy_timeout_s);
      if (auto id = enabled_id_for_path(conn, resolved)) return *id;
      return stable_id(resolved);
    } catch (const core::Error& error) {
      // A missing table or an unreadable file falls back at once; a lock is
      // waited out first, since falling back would restore a registered
      // folder under another id and orphan its chunks.
      if (!busy_or_locked(error) || std::chrono::steady_clock::now() >= deadline) return stable_id(resolved);
    }
    if (options.sleep) {
      options.sleep(RETRY_PAUSE);
    } else {
      std::this_thread::sleep_for(RETRY_PAUSE);
    }
  }
}

void bridge_drain(core::Connection& conn, const std::string& project_id,
                  const std::vector<indexing::ReindexResult>& results) {
  if (results.empty()) return;
  try {
    for (const auto& result : results) {
      if (result.skipped_reason && !result.skipped_reason->empty() && !result.file_missing) continue;
      const change_awareness::FileChangeEvent event{.path = result.file_path,
                                                    .change_type = result.file_missing ? "deleted" : "modified"};
      engine::file_events::record_file_change(conn, project_id, event);
      change_awareness::mark_dirty_for_change(conn, project_id, event);
    }
  } catch (const std::exception& error) {
    logger()->warn("filesystem staleness bridge failed: {}", error.what());
  }
}

void install_watcher_staleness_bridge() {
  if (g_bridge_installed.exchange(true)) return;
  indexing::CodebaseWatcher::set_drain_observer(
      [](indexing::CodebaseWatcher& watcher, const std::vector<indexing::ReindexResult>& results) {
        bridge_drain(watcher.conn, watcher.project_id, results);
      });
}

void install_stable_project_identity_resolver() {
  install_watcher_staleness_bridge();
  if (g_id_hook_installed.exchange(true)) return;
  core::ingestion_service::set_project_id_derivation(
      [](const core::ingestion_service::IngestionService& service, const std::string& key) {
        return resolve_project_id(service.db_path, key);
      });
}

}  // namespace engine::projects
