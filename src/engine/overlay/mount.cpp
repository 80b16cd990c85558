/*
 * Sets up the overlay on a core application in one pass: schemas first, then routes and shared
 * services, and the mounted flag last. Handlers that need the database are given the same path
 * callback from the options unless the caller supplied their own. Failures are treated in two
 * ways: the schema step, the integration routes, the project registry and the MCP tool log a
 * warning and let the mount go on, while an error from any other registration leaves the function.
 */
#include "engine/overlay/mount.hpp"

#include "engine/mcp_tools/code_context_tools.hpp"

#include "common/logging.hpp"
#include "core/storage/db.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/overlay/dashboard/accuracy_metrics.hpp"
#include "engine/overlay/answers/answer_routes.hpp"
#include "engine/overlay/answers/as_of_route.hpp"
#include "engine/overlay/answers/closed_form_route.hpp"
#include "engine/overlay/answers/cohort_api.hpp"
#include "engine/overlay/dashboard/dashboard_extras.hpp"
#include "engine/overlay/dashboard/dashboard_overrides.hpp"
#include "engine/overlay/system/decision_routes.hpp"
#include "engine/overlay/writes/ingest_routes.hpp"
#include "engine/overlay/system/integration_routes.hpp"
#include "engine/overlay/system/system_routes.hpp"
#include "engine/overlay/answers/verify_answer.hpp"
#include "engine/projects/bridges.hpp"
#include "engine/projects/code_index_fill.hpp"
#include "engine/projects/routes.hpp"
#include "engine/projects/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace engine::overlay {

namespace {

std::shared_ptr<spdlog::logger> log() { return common::named_logger(OVERLAY_LOGGER); }

// One try block covers finding the path, opening the file and all the schema steps, so a failure
// in one of them skips the ones after it. With an unreadable file, for example, no schema is
// applied, yet the caller still goes on to register routes.
void bootstrap_schemas(const MountOptions& options) {
  try {
    const std::filesystem::path path = options.db_path ? options.db_path() : core::storage::get_db_path();
    // The mount's own connection, closed when the step ends (also on error).
    core::Connection conn = core::storage::open_core_file(path);
    core::storage::init_db(conn);
    projects::apply_orvo_schema(conn);
    memory::store::apply_v6_schema(conn);
    engine::memory::entities::apply_ledger_schema(conn);
  } catch (const std::exception& e) {
    log()->warn("Orvo schema bootstrap failed (Orvo endpoints may misbehave): {}", e.what());
  }
}

}  // namespace

bool is_mounted(core::api::CoreApp& app) {
  // A flag that was never set and one set to false both read as not mounted.
  const auto flag = app.state().overlay_mounted.get();
  return flag && *flag;
}

void mount(core::api::CoreApp& app, const MountOptions& options) {
  if (is_mounted(app)) return;
  register_decision_routes(app);
  app.state().cohort_api.set(std::make_shared<const OrvoCohortApi>());
  bootstrap_schemas(options);
  // The options are const, so the path is filled in on a copy. A path given for the webhook itself
  // wins over the mount's path.
  StripeWebhookOptions stripe_webhook = options.stripe_webhook;
  if (!stripe_webhook.db_path) stripe_webhook.db_path = options.db_path;
  _register_stripe_webhook(app, stripe_webhook);
  _register_dashboard_extras(app);
  _register_dashboard_state_override(app);
  _register_dashboard_sessions_override(app);
  _register_system_routes(app);
  _register_context_injection(app, options.context);
  _register_session_close(app, options.session_closer ? options.session_closer
                                                     : std::make_shared<SessionCloser>(
                                                           SessionCloseOptions{.db_path = options.db_path}));
  // Only a missing refresher is filled in; one supplied by the caller keeps whatever database it
  // was built with.
  FileWatchOptions file_watch = options.file_watch;
  if (!file_watch.refresher)
    file_watch.refresher = std::make_shared<CodeIndexRefresher>(CodeRefreshOptions{.db_path = options.db_path});
  _register_file_watch(app, std::move(file_watch));
  _register_verify_answer(app, options.verify_answer);
  _register_certified_answer(app);
  register_closed_form_answer(app);
  _register_measured_risk_answer(app);
  _register_as_of(app);
  _register_ingest(app);
  _register_accuracy_metrics(app);
  // Each of the remaining steps has its own try block, so a failure in one does not keep the next
  // from running. Inside the project block the order still matters: if installing the resolver
  // throws, neither the index filler nor the project routes are set up.
  try {
    register_integration_routes(app);
  } catch (const std::exception& e) {
    log()->warn("Integration health setup failed: {}", e.what());
  }
  try {
    projects::install_stable_project_identity_resolver();
    // The ingestion service that the start builds tells it what settled.
    app.state().settled_changes.set_value(std::make_shared<projects::CodeIndexFiller>());
    projects::register_project_routes(app);
  } catch (const std::exception& e) {
    log()->warn("Project registry setup failed: {}", e.what());
  }
  try {
    mcp_tools::register_mcp_code_context_tool();
  } catch (const std::exception& e) {
    log()->warn("MCP code-context tool registration failed: {}", e.what());
  }
  // Set only after every step above, so an error that leaves this function keeps the flag unset
  // and a later call would start again from the first registration. Steps that merely logged a
  // warning don't hold it back.
  app.state().overlay_mounted.set_value(true);
  log()->info("Orvo overlay mounted");
}

}  // namespace engine::overlay
