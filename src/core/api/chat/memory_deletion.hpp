// Erasing captured chat memory at a user's request (the client asks for the
// confirmation; these routes act at once):
//
//   POST /chat-session/delete  one chat session: its telemetry rows, its
//                              rationale rows and the session row;
//   POST /memory/delete-all    every telemetry row, rationale row and chat
//                              session.
//
// What was derived from the erased texts goes with them in the same
// transaction: their embedding-queue entries and their vectors (skipped when
// the database has no vector table). Either everything goes or, when a
// statement or the commit fails (500), nothing does. Rewrite records are
// kept.
#pragma once

#include "core/api/app.hpp"

namespace core::api::chat {

/// Registers both routes on `app`.
void register_memory_deletion_routes(CoreApp& app);

}  // namespace core::api::chat
