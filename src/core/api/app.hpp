// The core API application: one route table, the Host/Origin policy in
// front of it, the MCP mount at "/mcp", the request dependencies (the
// per-request database connection `Conn` and the cohort object), the shared
// state, and the way a handler's result becomes an answer.
//
// Answer conventions every route relies on:
//   * a handler's JSON value is sent with the route's status (200 unless
//     the route says otherwise);
//   * HTTPException(status, detail) is answered {"detail": detail};
//   * a body or query that does not fit the route's declared fields is
//     refused 422 before the handler runs (see binder.hpp); bodies are read
//     under a 32 MiB cap (413 past it);
//   * no route for the path: 404 {"detail": "Not Found"}; a known path with
//     another method: 405 {"detail": "Method Not Allowed"} and an Allow
//     header; a path that only differs by a trailing "/" from a served one
//     is redirected (307), so "/mcp" goes to "/mcp/";
//   * any other error: 500 "Internal Server Error", logged; the request's
//     connection is closed all the same.
//
// Concurrency: `handle` runs on the server's loop. Plain handlers run on the
// shared worker pool, each with its own connection (opened right before the
// handler, closed right after it, also when it throws; never committed by the
// application). Async handlers and the MCP dispatcher run on the loop. The
// route table is changed only before serving (mount time).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/net/origin_policy.hpp"
#include "common/net/page_key.hpp"
#include "common/net/routing.hpp"
#include "core/api/app_state.hpp"
#include "core/api/binder.hpp"
#include "core/api/conn_pool.hpp"
#include "core/api/errors.hpp"
#include "core/api/mcp_dispatcher.hpp"
#include "core/sqlite_compat.hpp"

namespace core::api {

inline constexpr std::string_view APP_TITLE = "Quillmere Core";
/// The largest request body the core reads (exactly this many bytes pass).
inline constexpr std::size_t MAX_BODY_BYTES = 33554432;
/// The logger of every core API handler.
inline constexpr const char* LOGGER_NAME = "quillmere.layer3.api_server";

class CoreApp;

/// One call of a route handler. Valid for the duration of the handler.
struct RouteCall {
  /// The request. An async handler of a route without declared body fields
  /// may read the body's bytes itself (Request::read_body), once.
  common::net::Request& request;
  CoreApp& app;
  /// The bound body (declared fields, defaults filled), or null when the
  /// route declares none.
  nlohmann::ordered_json body;
  /// The bound query parameters (an object; empty when none are declared).
  nlohmann::ordered_json query;
  /// Values of the path's "{name}" segments, percent-decoded.
  common::net::PathParams path_params;
  /// Fires when the client hangs up (see ResponseWriter::client_gone_signal).
  std::shared_ptr<common::net::CancelSignal> client_gone;
  /// The request's connection (`Conn`) for routes that declare it.
  Connection* conn = nullptr;
  /// The request's cohort object for routes that declare it.
  std::shared_ptr<const CohortApi> cohort;
  /// The way back to the client, for async handlers that answer on their
  /// own (a WebSocket upgrade). Null for plain handlers.
  common::net::ResponseWriter* writer = nullptr;
  /// The body's bytes as read, for routes with a declared body that check
  /// it more strictly than the declared fields do (unknown keys refused).
  std::string raw_body;

  /// The connection; std::logic_error when the route did not declare it.
  Connection& db() const;
};

/// A handler's result: a JSON value (sent with the route's status) or a
/// whole response of its own (pages, other statuses).
struct Reply {
  Reply(nlohmann::ordered_json value) : content(std::move(value)) {}  // NOLINT: implicit by design
  Reply(common::net::Response response) : content(std::move(response)) {}  // NOLINT
  std::variant<nlohmann::ordered_json, common::net::Response> content;
};

using PlainHandler = std::function<Reply(RouteCall&)>;
using AsyncHandler = std::function<common::net::Task<Reply>(RouteCall&)>;

struct Route {
  std::string method;
  /// A path pattern: literal segments and "{name}" parameters (see
  /// common/net/routing.hpp).
  std::string path;
  std::string name;
  int status = 200;
  /// Declared body fields; nullopt for a route without a body.
  std::optional<std::vector<Field>> body;
  std::vector<Field> query;
  bool uses_conn = false;
  bool uses_cohort = false;
  /// Hand the handler the body's bytes too (RouteCall::raw_body).
  bool keeps_raw_body = false;
  /// Bounds of the body's decoding (see bind_body); nullopt: the body cap
  /// alone.
  std::optional<common::JsonBounds> body_bounds;
  /// A plain handler that answers at once from memory (no database, no
  /// blocking call, a small reply): it runs on the serving loop instead of
  /// waiting for the worker pool, so that it still answers at once while the
  /// pool is busy with large requests (liveness checks).
  bool on_loop = false;
  /// A static page shell (HTML that holds nothing private and reads its
  /// data through the other routes): served to a browser request that
  /// carries no page key, as every other route is not (see
  /// common/net/page_key.hpp).
  bool page_shell = false;
  /// Exactly one of the two is set.
  PlainHandler plain;
  AsyncHandler async;
};

struct CoreAppOptions {
  /// Origins allowed besides the core's own pages and editor webviews.
  std::vector<std::string> allowed_origins;
  /// Opens the per-request connection. Default: storage::get_conn, through a
  /// pool of reused connections (see conn_pool.hpp); a factory given here is
  /// called for every request instead.
  std::function<Connection()> conn_factory;
  /// The page key browser requests must carry (common/net/page_key.hpp),
  /// at the host name made from it; empty: a fresh one is made.
  std::string page_key;
};

class CoreApp {
 public:
  explicit CoreApp(CoreAppOptions options = {});
  CoreApp(const CoreApp&) = delete;
  CoreApp& operator=(const CoreApp&) = delete;

  /// The HTTP entry (see the conventions above).
  common::net::Task<void> handle(common::net::Request& request, common::net::ResponseWriter& writer);

  /// Appends a route (registration order is matching order).
  void add_route(Route route);
  /// Removes every route whose path is `path`, whatever its method; returns
  /// how many went.
  std::size_t remove_routes(std::string_view path);
  /// The overlay's seam: removes every route with the new route's path, then
  /// registers the new one.
  void replace_route(Route route);
  const std::vector<Route>& routes() const { return routes_; }

  AppState& state() { return state_; }
  _McpDispatcher& mcp() { return mcp_; }
  const common::net::OriginPolicy& origin_policy() const { return origin_; }
  /// The key of this application's browser requests; never changes.
  const std::string& page_key() const { return gate_.key(); }
  /// The host name of this start's pages (common::net::page_host of the
  /// key), where alone a browser's key counts.
  const std::string& page_host() const { return gate_.host(); }
  /// A connection for one request, from the pool or the given factory;
  /// hand it back with `close_conn`.
  ConnPool::Lease open_conn();
  /// Ends a request's use of its connection (what was not committed is
  /// discarded).
  void close_conn(ConnPool::Lease lease);
  /// Opens one pooled connection ahead of the first request (opening one
  /// reads the whole schema, several milliseconds on a full database), so
  /// that the first request does not wait for it. Does nothing with a given
  /// factory; a failure is logged and left for the first request to meet.
  void warm_pool();

 private:
  common::net::Task<void> serve_route(const Route& route, common::net::PathParams params,
                                      common::net::Request& request, common::net::ResponseWriter& writer);

  /// The first route whose pattern matches `path` with `method`; the
  /// methods of the others that match the path go to `allowed`.
  const Route* match(std::string_view method, std::string_view path, common::net::PathParams& params,
                     std::string& allowed) const;

  CoreAppOptions options_;
  std::unique_ptr<ConnPool> pool_;  // only for the default factory
  common::net::OriginPolicy origin_;
  common::net::PageKeyGate gate_;
  AppState state_;
  _McpDispatcher mcp_;
  std::vector<Route> routes_;
  std::vector<common::net::RoutePattern> patterns_;  // one per route, same order
};

/// The cohort object of `app`: the one in its state, else the no-op one.
std::shared_ptr<const CohortApi> _cohort_api_for_app(CoreApp& app);

}  // namespace core::api
