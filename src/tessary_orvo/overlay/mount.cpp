/*
 * Attaches the overlay to a core application: it prepares the database schemas, registers the
 * routes group by group and then sets a flag that turns a second mount into a no-op. The db_path
 * option is handed on to the webhook, the session closer and the code index refresher where the
 * caller gave them none of their own. Failures in the schema step, the integration routes, the
 * project registry and the MCP tool are logged as warnings and mounting goes on; an exception from
 * another step leaves mount() early.
 */
#include "tessary_orvo/overlay/mount.hpp"

#include "tessary_orvo/mcp/code_context_tools.hpp"

#include "common/logging.hpp"
#include "quillmere/layer3/db.hpp"
#include "tessary_orvo/memory/fact_ledger/schema.hpp"
#include "tessary_orvo/memory/store/schema.hpp"
#include "tessary_orvo/overlay/accuracy_metrics.hpp"
#include "tessary_orvo/overlay/answer_routes.hpp"
#include "tessary_orvo/overlay/as_of_route.hpp"
#include "tessary_orvo/overlay/closed_form_route.hpp"
#include "tessary_orvo/overlay/cohort_api.hpp"
#include "tessary_orvo/overlay/dashboard_extras.hpp"
#include "tessary_orvo/overlay/dashboard_overrides.hpp"
#include "tessary_orvo/overlay/decision_routes.hpp"
#include "tessary_orvo/overlay/ingest_routes.hpp"
#include "tessary_orvo/overlay/integration_routes.hpp"
#include "tessary_orvo/overlay/system_routes.hpp"
#include "tessary_orvo/overlay/verify_answer.hpp"
#include "tessary_orvo/projects/bridges.hpp"
#include "tessary_orvo/projects/routes.hpp"
#include "tessary_orvo/projects/schema.hpp"
#include "tessary_orvo/memory/entities/event_graph.hpp"

namespace tessary_orvo::overlay {

namespace {

std::shared_ptr<spdlog::logger> log() { return common::named_logger(OVERLAY_LOGGER); }

void bootstrap_schemas(const MountOptions& options) {
  // One try covers the whole step, so a failure skips the schemas after it but does not stop the
  // mount.
  try {
    const std::filesystem::path path = options.db_path ? options.db_path() : quillmere::layer3::get_db_path();
    // The mount's own connection, closed when the step ends (also on error).
    quillmere::Connection conn = quillmere::layer3::open_core_file(path);
    quillmere::layer3::init_db(conn);
    projects::apply_orvo_schema(conn);
    memory::store::apply_v6_schema(conn);
    tessary_orvo::memory::entities::apply_ledger_schema(conn);
  } catch (const std::exception& e) {
    log()->warn("Orvo schema bootstrap failed (Orvo endpoints may misbehave): {}", e.what());
  }
}

}  // namespace

bool is_mounted(quillmere::api::CoreApp& app) {
  const auto flag = app.state().overlay_mounted.get();
  // An unset flag and a false one both mean not mounted.
  return flag && *flag;
}

void mount(quillmere::api::CoreApp& app, const MountOptions& options) {
  if (is_mounted(app)) return;
  register_decision_routes(app);
  app.state().cohort_api.set(std::make_shared<const OrvoCohortApi>());
  bootstrap_schemas(options);
  StripeWebhookOptions stripe_webhook = options.stripe_webhook;
  // The options are const, so a copy is completed here; a path set for the webhook itself takes
  // precedence.
  if (!stripe_webhook.db_path) stripe_webhook.db_path = options.db_path;
  _register_stripe_webhook(app, stripe_webhook);
  _register_dashboard_extras(app);
  _register_dashboard_state_override(app);
  _register_dashboard_sessions_override(app);
  _register_system_routes(app);
  _register_context_injection(app, options.context);
  // A closer passed in is used as it is, and options.db_path does not reach it. The path goes into
  // the default closer alone.
  _register_session_close(app, options.session_closer ? options.session_closer
                                                     : std::make_shared<SessionCloser>(
                                                           SessionCloseOptions{.db_path = options.db_path}));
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
  try {
    register_integration_routes(app);
  } catch (const std::exception& e) {
    log()->warn("Integration health setup failed: {}", e.what());
  }
  // Both calls share one try: if the resolver cannot be installed, the project routes are not
  // registered either.
  try {
    projects::install_stable_project_identity_resolver();
    projects::register_project_routes(app);
  } catch (const std::exception& e) {
    log()->warn("Project registry setup failed: {}", e.what());
  }
  try {
    mcp::register_mcp_code_context_tool();
  } catch (const std::exception& e) {
    log()->warn("MCP code-context tool registration failed: {}", e.what());
  }
  // Set last, so a mount cut short by an exception is not taken for a finished one.
  app.state().overlay_mounted.set_value(true);
  log()->info("Orvo overlay mounted");
}

}  // namespace tessary_orvo::overlay
