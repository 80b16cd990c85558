/*
 * Looks for a stored row that a new file-change report can fold into, and merges or inserts
 * accordingly, under one process-wide lock.
 */
#include "engine/file_events/file_event_dedup.hpp"

namespace engine::file_events {

namespace ca = memory::change_awareness;

std::mutex _FILE_EVENT_LOCK;

std::int64_t record_file_change(core::Connection& conn, std::string_view project_id,
                                const ca::FileChangeEvent& event) {
  // Taken before the lookup; otherwise two threads could both find no candidate and each insert a
  // row.
  std::lock_guard lock(_FILE_EVENT_LOCK);
  if (const auto id = ca::find_merge_candidate(conn, project_id, event)) {
    ca::merge_file_change(conn, *id, event);
    return *id;
  }
  return ca::record_file_change(conn, project_id, event);
}

}  // namespace engine::file_events
