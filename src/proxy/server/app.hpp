// The proxy's HTTP application: its constants, the route table of every
// supported protocol and of its own health and certified-answer paths, the
// origin policy around all of it, its lazily built state and its background
// tasks.
//
// Threading: one ProxyApp serves on one event loop (its server's). Handlers
// are coroutines on that loop and must not block; blocking work goes through
// common::net::offload.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/net/origin_policy.hpp"
#include "common/net/page_key.hpp"
#include "common/net/quiet_release.hpp"
#include "common/net/routing.hpp"
#include "common/product_version.hpp"
#include "proxy/server/app_state.hpp"
#include "proxy/server/body_reader.hpp"
#include "proxy/shared/http_errors.hpp"
#include "proxy/shared/log.hpp"
#include "proxy/upstream/client.hpp"

namespace proxy::server {

using common::net::find_param;
using common::net::PathParams;
using common::net::RoutePattern;

inline constexpr std::string_view APP_TITLE = "Quillmere Scrivan Harness";
/// The proxy package's version, also reported by the liveness route.
inline constexpr std::string_view APP_VERSION = common::PRODUCT_VERSION;
inline constexpr std::string_view APP_DESCRIPTION =
    "Active interception harness \xE2\x80\x94 sits between your coding agent and the LLM provider, "
    "injecting project context and recording telemetry.";

/// Upstream reply headers copied to the client (lower-case names) by the
/// Chat Completions, Responses and Messages handlers.
inline constexpr std::array<std::string_view, 6> UPSTREAM_RESPONSE_HEADERS = {
    "content-type", "x-request-id", "openai-model", "openai-organization",
    "anthropic-ratelimit-requests-limit", "anthropic-ratelimit-requests-remaining"};
/// The same for the Gemini handler.
inline constexpr std::array<std::string_view, 5> GEMINI_RESPONSE_HEADERS = {
    "content-type", "x-goog-request-id", "x-goog-api-version", "server-timing", "alt-svc"};

class ProxyApp;

/// One call of a route handler: the request, the way back, the application
/// and the handler's parameters. A parameter comes from the matched path,
/// else from the query parameter of the same name, else the handler's
/// default. Valid for the duration of the handler.
struct RouteCall {
  common::net::Request& request;
  common::net::ResponseWriter& writer;
  ProxyApp& app;
  /// For the OpenAI-shaped and Messages handlers; empty for the others.
  std::string provider_id;
  std::optional<std::string> project_id;
  /// The "{model_path:path}" rest of the Gemini routes; empty elsewhere.
  std::string model_path;
};

using RouteHandler = std::function<common::net::Task<void>(RouteCall&)>;

/// A registered route (for matching and the generated description).
struct Route {
  std::string method;
  RoutePattern pattern;
  std::string handler_name;
  RouteHandler handler;
  /// Default of `provider_id`; nullopt when the handler takes no provider.
  std::optional<std::string> provider_default;
  bool takes_project = false;
  bool documented = true;  // false for the description routes themselves
};

struct AppOptions {
  /// Origins allowed besides the proxy's own pages and editor webviews.
  std::vector<std::string> allowed_origins;
  /// The core's base URL: its pages are trusted as the proxy's own (see
  /// common/net/origin_policy.hpp). Empty: none.
  std::string core_url;
  /// The page key browser requests must carry (common/net/page_key.hpp);
  /// empty: a fresh one is made.
  std::string page_key;
  StateSources state_sources;
  /// How long shutdown waits for background tasks.
  std::chrono::milliseconds shutdown_grace{5000};
  /// What the process has obtained from the decision service, shown as
  /// "decisions" by the detailed health report (the program that serves the
  /// proxy wires the engine's counters in). Empty: the report has no
  /// "decisions".
  std::function<nlohmann::ordered_json()> decisions_report;
};

class ProxyApp {
 public:
  /// `executor`: the loop that serves the app (background tasks run there).
  ProxyApp(boost::asio::any_io_executor executor, AppOptions options = {});
  /// Waits for the diagnostic events still queued for the worker pool, so
  /// they land in the event log of the home they were raised under.
  ~ProxyApp();
  ProxyApp(const ProxyApp&) = delete;
  ProxyApp& operator=(const ProxyApp&) = delete;

  /// The HTTP entry: origin policy, routing (404/405), the handler, and the
  /// rendering of HTTPException ({"detail": ...}) and of other errors (500).
  common::net::Task<void> handle(common::net::Request& request, common::net::ResponseWriter& writer);

  /// Start hook: builds the state (errors propagate: the server must not
  /// start serving).
  void startup();
  /// Stop hook: waits up to the shutdown grace for the requests still being
  /// answered (counted by `requests_in_progress`, when given) and for the
  /// background tasks; true when nothing was left running.
  common::net::Task<bool> shutdown(std::function<std::size_t()> requests_in_progress = {});

  /// Replaces the handler of every route registered under `name` (such as
  /// "chat_completions"); false when there is none. For tests and for
  /// wiring a handler at run time; not thread-safe against handling.
  bool set_handler(std::string_view name, RouteHandler handler);

  const std::vector<Route>& routes() const { return routes_; }
  AppState& state() { return state_; }
  const AppOptions& options() const { return options_; }
  BackgroundTasks& pending_tasks() { return tasks_; }
  const common::net::OriginPolicy& origin_policy() const { return origin_; }
  /// The key of this application's browser requests; never changes.
  const std::string& page_key() const { return gate_.key(); }
  /// The one HTTP client of every outgoing call (providers and the core);
  /// see upstream/client.hpp. Thread-safe.
  common::net::HttpClient& upstream_client() { return *upstream_; }

 private:
  void register_routes();
  void add(std::string method, std::string pattern, std::string name, RouteHandler handler,
           std::optional<std::string> provider_default, bool takes_project, bool documented = true);

  AppOptions options_;
  common::net::OriginPolicy origin_;
  common::net::PageKeyGate gate_;
  AppState state_;
  std::unique_ptr<common::net::HttpClient> upstream_;
  BackgroundTasks tasks_;
  std::vector<Route> routes_;
};

/// Builds the app's state once (see the free `_init_app_state` in
/// app_state.hpp) and returns it. Every handler but `health` calls it first.
AppState& _init_app_state(ProxyApp& app);

/// Starts `operation` as a tracked background task of `app`; returns its id.
std::uint64_t _spawn(ProxyApp& app, common::net::Task<void> operation);
/// The same on `executor`: a request's follow-up work stays on its own loop.
std::uint64_t _spawn(ProxyApp& app, common::net::Task<void> operation,
                     common::net::Task<void>::executor_type executor);
/// A turn's telemetry record on `executor`: started even past the task
/// limit (see BackgroundTasks).
std::uint64_t _spawn_turn_record(ProxyApp& app, common::net::Task<void> operation,
                                 common::net::Task<void>::executor_type executor);

/// The generated description of the application (an OpenAPI 3.1 document of
/// the route table).
nlohmann::ordered_json openapi_document(const ProxyApp& app);

/// An HttpServer serving a ProxyApp on 127.0.0.1.
class ProxyServer {
 public:
  ProxyServer(std::uint16_t port, AppOptions options = {});
  /// Binds; returns the bound port. Throws std::system_error. From here on
  /// SIGINT and SIGTERM are held for serve_until_signal, so a stop request
  /// that comes while the start hook runs still ends in a clean shutdown.
  std::uint16_t listen();
  /// Runs the start hook, then serves on the calling thread until SIGINT or
  /// SIGTERM (or stop()); on a signal stops accepting, lets requests in
  /// progress and background tasks finish within the shutdown grace, and
  /// returns. Returns the signal number (0 after stop()).
  int serve_until_signal();
  void stop() { server_->stop(); }
  ProxyApp& app() { return *app_; }

 private:
  std::unique_ptr<common::net::HttpServer> server_;
  std::unique_ptr<ProxyApp> app_;
  std::shared_ptr<common::net::QuietRelease> quiet_;
};

}  // namespace proxy::server
