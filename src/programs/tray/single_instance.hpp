// One tray per session: an exclusive lock on a file in the session's
// runtime directory, held for the process's life and released by the
// kernel when the process ends, a crash included.
#pragma once

#include <filesystem>
#include <optional>

namespace programs::tray {

/// "Quillmere-<product>-Tray.lock" (product: QUILLMERE_PRODUCT, else
/// "basal") in XDG_RUNTIME_DIR, else in the per-user cache directory.
std::filesystem::path single_instance_lock_path();

/// True when this process may go on as the only tray (it now holds the
/// lock, or the lock file cannot be opened and the tray runs unguarded);
/// false when another process holds it. `path` defaults to the lock path.
bool _acquire_single_instance(const std::optional<std::filesystem::path>& path = std::nullopt);

/// Lets go of the lock this process holds (tests only).
void _release_single_instance();

}  // namespace programs::tray
