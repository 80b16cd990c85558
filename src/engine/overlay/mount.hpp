// Attaches the memory engine to the core API application, once, before the
// server accepts requests: the engine's schemas applied to the core
// database on a connection of its own, then the engine's routes installed
// (the savings-reconciliation webhook first; the context routes replace the
// core's `/context/injection`), then the
// project registry's ingestion bridges, the background fill of the code
// index that the ingestion service is built with, and the registry's routes
// (its registration route replaces the core's `/projects/register`). Steps whose
// subsystems are not part of this build are absent; the rest keep their
// order. Logs through "tessary_orvo.api_overlay".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/api/app.hpp"
#include "engine/overlay/answers/context_routes.hpp"
#include "engine/overlay/answers/verify_answer.hpp"
#include "engine/overlay/writes/file_watch_routes.hpp"
#include "engine/overlay/base/overlay_log.hpp"
#include "engine/overlay/writes/session_close.hpp"
#include "engine/overlay/system/stripe_webhook.hpp"

namespace engine::overlay {

struct MountOptions {
  /// The core database file; empty: the core's get_db_path.
  std::function<std::filesystem::path()> db_path;
  ContextRoutesOptions context;
  VerifyAnswerOptions verify_answer;
  /// Its refresher, when null, is made over the same database file.
  FileWatchOptions file_watch;
  /// Runs the session-close consolidations; null: one made over the same
  /// database file.
  std::shared_ptr<SessionCloser> session_closer;
  /// Its database file, when not given, is the one above.
  StripeWebhookOptions stripe_webhook;
};

/// A second call on a mounted application returns at once. A failing schema
/// bootstrap logs "Orvo schema bootstrap failed (Orvo endpoints may
/// misbehave): <error>" and the mount goes on. Unguarded steps let their
/// error leave, keeping what was installed before and the flag unset.
void mount(core::api::CoreApp& app, const MountOptions& options = {});

/// Whether `mount` completed on this application.
bool is_mounted(core::api::CoreApp& app);

}  // namespace engine::overlay
