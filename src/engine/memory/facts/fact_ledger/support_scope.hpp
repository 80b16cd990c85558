// The private source text behind the fact rows that support an answer:
// every turn of every session holding one of the rows, or, when none can be
// found, the rows' own quotes as stand-in turns. Local evidence only: it
// reads and never writes or sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::fact_ledger {

/// One turn of evidence; every field is text.
struct SupportTurn {
  std::string turn_id;     // the turn's id, or "quote-<event_id>" for a stand-in
  std::string role;        // the turn's role ("user" when empty or a stand-in)
  std::string content;     // the turn as stored, or the row's quote trimmed
  std::string session_id;  // the session ("" for a stand-in without one)
};

/// The turns (non-empty content, in `turn_idx` order) of the sessions of the
/// cited rows, sessions in the order they are first seen; when that yields
/// nothing, one stand-in per cited row with a non-blank quote. Any row state
/// counts and no project filter applies. Ids are bound in chunks below
/// SQLite's variable limit, so any number of ids is read. A failing
/// statement (missing table, locked database) yields no rows for its step;
/// nothing is raised or logged. No ids, or no connection: empty, no query.
std::vector<SupportTurn> scope_turns_from_support(core::Connection* conn,
                                                  const std::vector<std::optional<std::int64_t>>& support_ids);

}  // namespace engine::memory::fact_ledger
