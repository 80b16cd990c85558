// The code ingestion pipeline in one include: the file policy (denylist),
// the source chunker, the opt-in record and the backfill job, the progress
// controls and the project walk. Modules may also be included one by one.
#pragma once

#include "core/ingestion/chunker.hpp"       // IWYU pragma: export
#include "core/ingestion/denylist.hpp"      // IWYU pragma: export
#include "core/ingestion/opt_in.hpp"        // IWYU pragma: export
#include "core/ingestion/progress.hpp"      // IWYU pragma: export
#include "core/ingestion/walker.hpp"        // IWYU pragma: export
