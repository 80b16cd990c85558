// Indexing control: `GET /api/indexing/state` lists every `indexing_jobs`
// row as a progress snapshot (newest start first, finished and failed jobs
// included), and `POST /api/indexing/{pause,resume,cancel}` steer a project's
// backfill through its control block in the process-wide registry. Pause and
// cancel also mark the stored job "paused" unless it is "complete" or
// "failed"; resume touches no row (the backfill writes its phase when it
// goes on) and clears both flags, so a job cancelled earlier in this process
// can be taken up again. A project id without a job is not an error.
#pragma once

#include <nlohmann/json.hpp>

#include "core/api/app.hpp"

namespace core::api {

/// A row as a mapping of column name to value; an absent row gives {}.
nlohmann::json _row_to_dict(const std::optional<Row>& row);

/// Registers the state route and the three control routes.
void register_indexing_routes(CoreApp& app);

}  // namespace core::api
