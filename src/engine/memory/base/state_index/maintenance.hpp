// The two maintenance operations over the whole log, which take no
// principal and pass no identity gate: recomputing the projection from the
// events, and re-walking every per-key hash chain of a tenant and project
// to find the first event whose link or content was changed.
// Neither applies the schema; without the tables the database error
// propagates.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/base/state_index/records.hpp"

namespace engine::memory::state_index {

/// Empties `memory_current_state` (every tenant and project) and recomputes
/// each key found in the log, stamping rows with fresh readings of `clock`,
/// in one BEGIN IMMEDIATE transaction that it commits. Returns the number of
/// distinct keys in the log. On any error the transaction is rolled back
/// (the old projection stays) and the error propagates; when the
/// transaction cannot even be opened (a transaction already open on `conn`,
/// another writer past the busy timeout) nothing is rolled back, so a
/// caller's pending writes survive.
std::int64_t rebuild_current_state(core::Connection& conn,
                                   const common::Clock& clock = common::system_clock());

/// The result of a chain walk. `keys` only when every chain is intact.
struct ChainReport {
  bool ok = true;
  std::int64_t count = 0;                 ///< events of the tenant and project read (all of them)
  std::optional<std::int64_t> broken_at;  ///< first failing event in walk order
  std::int64_t keys = 0;

  /// {"ok", "count", "broken_at"} plus "keys" when ok.
  Json to_json() const;
};

/// Walks every event of the tenant and project, key by key and version by
/// version, in one statement: a version that does not follow its
/// predecessor, a `previous_event_hash` that is not the predecessor's hash,
/// or an `event_hash` that the stored columns do not reproduce breaks the
/// chain there. Writes nothing.
ChainReport verify_event_chains(core::Connection& conn, std::string_view tenant_id, std::string_view project_id);

}  // namespace engine::memory::state_index
