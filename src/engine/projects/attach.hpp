// Making the core's ingestion service watch a folder under its registered
// id. Called only by the project operation worker, one operation at a time,
// so its remove-then-add sequence is never interleaved with another.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/ingestion_service/lifecycle.hpp"

namespace engine::projects {

using IngestionServicePtr = std::shared_ptr<core::ingestion_service::IngestionService>;

/// Whether a runtime's file watcher runs (built and started) and still sees
/// its folder.
bool runtime_watching(const core::ingestion_service::ProjectRuntime& runtime);
/// Why a runtime does not watch: its watcher failed, or its folder was
/// removed; none otherwise.
std::optional<std::string> runtime_watch_error(const core::ingestion_service::ProjectRuntime& runtime);

/// Without a service: false. Otherwise removes every watched folder of
/// another path that holds `project_id` or is the same physical folder; keeps
/// a runtime of `path` under the same id (answering whether it watches)
/// unless its folder was removed under it, in which case it is replaced;
/// replaces one under another id; adds the folder under `project_id` and
/// answers whether its watcher runs. The service's errors (a folder not
/// opted in, a stopping service) reach the caller.
bool attach(const IngestionServicePtr& service, const std::string& path, const std::string& project_id);

}  // namespace engine::projects
