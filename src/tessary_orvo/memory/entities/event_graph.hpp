// The event graph's tables (mentions, canonical events and their members and
// arguments, coreference candidates and decisions, coverage certificates and
// proofs), which belong with every fact ledger.
//
// Until the event graph is built, `apply_event_graph_schema` creates nothing;
// the fact-ledger schema already calls it at the place where the graph's
// tables will be created.
#pragma once

#include "quillmere/sqlite_compat.hpp"

namespace tessary_orvo::memory::entities {

/// Creates every missing table and index of the event graph and commits
/// (deferred under a `ledger::BatchScope`). Additive; safe at every schema
/// application. Database errors propagate.
void apply_event_graph_schema(quillmere::Connection& conn);

}  // namespace tessary_orvo::memory::entities
