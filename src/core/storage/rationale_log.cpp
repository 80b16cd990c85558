/*
 * Deletes rationale rows for one chat session or for all; matching no row is no error and returns
 * 0.
 */
#include "core/storage/rationale_log.hpp"

namespace core::storage {

std::int64_t delete_rationale_of_chat_session(Connection& conn, std::string_view chat_session_id) {
  return conn.execute("DELETE FROM rationale_log WHERE chat_session_id = ?", {chat_session_id}).rowcount();
}

std::int64_t delete_all_rationale(Connection& conn) { return conn.execute("DELETE FROM rationale_log").rowcount(); }

}  // namespace core::storage
