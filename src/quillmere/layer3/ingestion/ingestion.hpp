// The code ingestion pipeline in one include: the file policy (denylist),
// the source chunker, the opt-in record and the backfill job, the progress
// controls and the project walk. Modules may also be included one by one.
#pragma once

#include "quillmere/layer3/ingestion/chunker.hpp"       // IWYU pragma: export
#include "quillmere/layer3/ingestion/denylist.hpp"      // IWYU pragma: export
#include "quillmere/layer3/ingestion/orchestrator.hpp"  // IWYU pragma: export
#include "quillmere/layer3/ingestion/progress.hpp"      // IWYU pragma: export
#include "quillmere/layer3/ingestion/walker.hpp"        // IWYU pragma: export
