// GET /memory/as-of: the audit read of the assertion ledger's history. For
// a decision time `t` it answers what the ledger held to be true then (valid
// time, the default) or what it believed and acted on then (transaction
// time, `mode=belief`, compared case-sensitively), for one subject-relation
// key or for the whole project. Answers only while the engine
// configuration's `audit_mode` is on (read at every request); only reads.
//
// `t` is any ISO-8601 time: the ledger brings it to UTC before comparing (an
// offset or a fraction does not misorder, a bare date is that day's
// midnight UTC); a `t` that does not read as a time answers "skipped". The
// reply echoes `t` and `mode` as received. Every reply is 200 once `t` is
// present; failures are logged as "as-of query failed: <error>".
#pragma once

#include <nlohmann/json.hpp>

#include "core/api/app.hpp"

namespace engine::overlay {

/// One stored row as a reply item: every column in table order with its
/// stored value; BLOB columns (the embedding) are left out with their key.
nlohmann::ordered_json _row_item(const core::Row& row);

/// Installs GET /memory/as-of.
void _register_as_of(core::api::CoreApp& app);

}  // namespace engine::overlay
