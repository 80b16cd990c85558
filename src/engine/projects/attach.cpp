#include "engine/projects/attach.hpp"

#include "engine/projects/identity.hpp"

namespace engine::projects {

bool runtime_watching(const core::ingestion_service::ProjectRuntime& runtime) {
  return runtime.watcher && runtime.watcher_started && !runtime.watcher->stopped_reason();
}

std::optional<std::string> runtime_watch_error(const core::ingestion_service::ProjectRuntime& runtime) {
  if (runtime.watcher_error) return runtime.watcher_error;
  return runtime.watcher ? runtime.watcher->stopped_reason() : std::nullopt;
}

bool attach(const IngestionServicePtr& service, const std::string& path, const std::string& project_id) {
  if (!service) return false;
  for (const auto& runtime : service->projects()) {
    if (runtime->project_path == path) continue;
    const bool same_id = runtime->project_id == project_id;
    const bool same_folder = same_physical_directory(runtime->project_path, path);
    if (same_id || same_folder) service->remove_project(runtime->project_path);
  }
  if (auto current = service->get_project(path)) {
    // A watcher whose folder was removed is replaced: the folder may be
    // back, and is then watched and swept anew.
    const bool stopped = current->watcher && current->watcher->stopped_reason();
    if (current->project_id == project_id && !stopped) return runtime_watching(*current);
    service->remove_project(path);
  }
  auto runtime = service->add_project(path, project_id);
  return runtime->project_id == project_id && runtime_watching(*runtime);
}

}  // namespace engine::projects
