/*
 * Erases chat memory on two POST routes, one for a single session and one for everything. Both
 * handlers run their deletes on the request's connection and commit once at the end, so an
 * exception on the way leaves nothing committed. The delete-all handler adds recovery from a full
 * disk: it rolls back, gives up the reserve file, empties the journal and runs the same erasure
 * again. Row counts from the storage calls become the reply.
 */
#include "core/api/chat/memory_deletion.hpp"

#include <sqlite3.h>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/storage/db.hpp"
#include "core/storage/chat_sessions.hpp"
#include "core/storage/rationale_log.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "core/storage/timeline_vectors.hpp"

namespace core::api::chat {
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger("quillmere.api.memory_deletion");
  return log;
}

Reply delete_chat_session(RouteCall& call) {
  // Stripping comes before the check, so an id of only spaces is answered with 400 and never
  // reaches a delete.
  const std::string chat_session_id(common::strip(call.body["chat_session_id"].get_ref<const std::string&>()));
  if (chat_session_id.empty()) throw HTTPException(400, "chat_session_id is required");
  Connection& conn = call.db();
  // Derived data first: it is found through the turns.
  storage::dequeue_chat_session_turns(conn, chat_session_id);
  storage::delete_chat_session_vectors(conn, chat_session_id);
  const std::int64_t telemetry = storage::timeline_delete_chat_session(conn, chat_session_id);
  const std::int64_t rationale = storage::delete_rationale_of_chat_session(conn, chat_session_id);
  const std::int64_t session = storage::delete_chat_session_row(conn, chat_session_id);
  conn.commit();
  // "deleted" is set without looking at the counts; a caller learns from those whether any row
  // matched.
  json out;
  out["deleted"] = true;
  out["chat_session_id"] = chat_session_id;
  out["telemetry_rows_deleted"] = telemetry;
  out["rationale_rows_deleted"] = rationale;
  out["session_row_deleted"] = session;
  return out;
}

struct Erased {
  std::int64_t telemetry = 0, rationale = 0, sessions = 0;
};

// Commits by itself and starts from fresh counts, so it can be run again after a rollback without
// counting rows twice.
Erased erase_all(Connection& conn) {
  Erased erased;
  storage::dequeue_all(conn);
  storage::delete_all_vectors(conn);
  erased.telemetry = storage::timeline_delete_all(conn);
  erased.rationale = storage::delete_all_rationale(conn);
  erased.sessions = storage::delete_all_chat_sessions(conn);
  conn.commit();
  return erased;
}

Reply delete_all_memory(RouteCall& call) {
  Connection& conn = call.db();
  const auto file = storage::database_file(conn);
  Erased erased;
  try {
    erased = erase_all(conn);
  } catch (const OperationalError& e) {
    // On a full disk the erasure, which is how the user frees space, could
    // not write its journal: the reserve kept beside the database gives it
    // room, and the journal is emptied into the database first.
    if (e.primary_code() != SQLITE_FULL || file.empty()) throw;
    // The failed transaction must end first: SQLite refuses a checkpoint on a connection that
    // still holds a write transaction.
    conn.rollback();
    // Rethrows the original disk-full error when no reserve could be released.
    if (!storage::release_disk_reserve(file)) throw;
    logger()->warn("disk is full: the reserve beside the database is used to erase all memory");
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall();
    // A second failure is not caught here and fails the request.
    erased = erase_all(conn);
  }
  try {
    // The erasure is already committed, so a failed checkpoint does not change the reply.
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall();
  } catch (const Error&) {  // NOLINT(bugprone-empty-catch): the journal is emptied later by SQLite itself
  }
  // Comes after the checkpoint, when truncating the journal may have freed the room the reserve
  // needs.
  if (!file.empty()) storage::ensure_disk_reserve(file);
  const std::int64_t telemetry = erased.telemetry, rationale = erased.rationale, sessions = erased.sessions;
  json out;
  out["deleted"] = true;
  out["telemetry_rows_deleted"] = telemetry;
  out["rationale_rows_deleted"] = rationale;
  out["session_rows_deleted"] = sessions;
  return out;
}

}  // namespace

void register_memory_deletion_routes(CoreApp& app) {
  Route one{.method = "POST", .path = "/chat-session/delete", .name = "delete_chat_session", .uses_conn = true};
  one.body = std::vector<Field>{
      {.name = "chat_session_id", .type = FieldType::String, .required = true},
      {.name = "provider_id", .type = FieldType::String, .nullable = true},
  };
  one.plain = delete_chat_session;
  app.add_route(std::move(one));

  Route all{.method = "POST", .path = "/memory/delete-all", .name = "delete_all_memory", .uses_conn = true};
  all.plain = delete_all_memory;
  app.add_route(std::move(all));
}

}  // namespace core::api::chat
