// Entity resolution over the fact ledger: collision signatures that group
// fact rows which may describe one real event.
//
// Until resolution is built, `assign_event_clusters` leaves every row as it
// is; activation already calls it at the place where clusters are refreshed.
#pragma once

#include <cstdint>

#include "quillmere/sqlite_compat.hpp"

namespace tessary_orvo::memory::entities {

/// Writes each active or superseded, non-duplicate fact row's collision
/// signature to `fl_fact_events.event_cluster_id` where it differs, commits
/// (deferred under a `ledger::BatchScope`) and returns the number of rows
/// changed. Database errors propagate.
std::int64_t assign_event_clusters(quillmere::Connection& conn);

}  // namespace tessary_orvo::memory::entities
