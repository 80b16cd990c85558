// The event graph's tables (mentions, canonical events and their members and
// arguments, coreference candidates and decisions, coverage certificates and
// proofs), which belong with every fact ledger. The graph's tables carry no
// project column; a mention's project is that of its linked ledger row.
#pragma once

#include "quillmere/sqlite_compat.hpp"

namespace tessary_orvo::memory::entities {

/// Creates every missing table and index of the event graph and commits
/// (deferred under a `ledger::BatchScope`). Additive; safe at every schema
/// application. Database errors propagate.
void apply_event_graph_schema(quillmere::Connection& conn);

}  // namespace tessary_orvo::memory::entities
