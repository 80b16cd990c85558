// The table `rationale_log`: notes kept per chat session. Nothing in the
// core writes it today; erasing a chat session's memory removes its rows.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace core::storage {

/// Removes the rows of the chat session / every row, in the caller's
/// transaction (nothing committed); returns the number removed.
std::int64_t delete_rationale_of_chat_session(Connection& conn, std::string_view chat_session_id);
std::int64_t delete_all_rationale(Connection& conn);

}  // namespace core::storage
