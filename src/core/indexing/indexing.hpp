// The code indexing engine in one include: the reindex of one file, the
// branch-switch sweep of a project, and the codebase watcher with the
// process's inotify hub. The ingestion service builds one sweep and one
// watcher per opted-in project, each on a connection of its own.
#pragma once

#include "core/indexing/branch_switch.hpp"  // IWYU pragma: export
#include "core/indexing/inotify_hub.hpp"    // IWYU pragma: export
#include "core/indexing/reindex.hpp"        // IWYU pragma: export
#include "core/indexing/watcher.hpp"        // IWYU pragma: export
