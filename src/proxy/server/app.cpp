#include "proxy/server/app.hpp"

#include <algorithm>

#include <csignal>
#include <mutex>
#include <thread>

#include "common/heap_release.hpp"
#include "common/net/background.hpp"
#include "common/net/early_stop.hpp"
#include "common/net/page_headers.hpp"
#include "common/net/page_key.hpp"
#include "common/pytext.hpp"
#include "proxy/tokenizers/bpe.hpp"
#include "proxy/server/handlers.hpp"
#include "settings/page_key_file.hpp"

namespace proxy::server {
namespace net = common::net;

namespace {

// The documentation pages list the route table themselves: no script is
// fetched from elsewhere.
std::string docs_page(const ProxyApp& app, std::string_view heading) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" +
                     common::html_escape(APP_TITLE) + " - " + std::string(heading) + "</title></head><body><h1>" +
                     common::html_escape(APP_TITLE) + " " + std::string(APP_VERSION) + "</h1><p>" +
                     common::html_escape(APP_DESCRIPTION) +
                     "</p><p>Machine-readable description: <a href=\"/openapi.json\">/openapi.json</a></p><table>";
  for (const auto& route : app.routes()) {
    if (!route.documented) continue;
    html += "<tr><td>" + route.method + "</td><td><code>" + common::html_escape(route.pattern.text()) + "</code></td><td>" +
            route.handler_name + "</td></tr>";
  }
  html += "</table></body></html>";
  return html;
}

}  // namespace

namespace {

// Kept-alive connections per host: as many as agents commonly run at once,
// so that a busy proxy does not open and close a connection per request.
constexpr std::size_t kIdleConnectionsPerHost = 64;

std::shared_ptr<net::HttpClient> core_pool(boost::asio::any_io_executor executor, std::size_t connections) {
  net::ClientOptions options;
  options.max_idle_per_host = std::min(kIdleConnectionsPerHost, connections);
  options.max_connections_per_host = connections;
  // A telemetry row or a session registration that reached the core must
  // not be written twice.
  options.resend_sent_requests = false;
  // The core is the user's own program: a system account on its port (a web
  // server's, while the core is down) is not sent the user's turn.
  options.server_owners = common::local_user::ServerOwners::user_and_root;
  return std::make_shared<net::HttpClient>(std::move(executor), std::move(options));
}

}  // namespace

ProxyApp::ProxyApp(boost::asio::any_io_executor executor, AppOptions options)
    : options_(std::move(options)),
      // The core's pages live at the host name of its current start, made
      // from the key it left for this user.
      origin_(options_.allowed_origins, {options_.core_url}, {}, {},
              [](std::uint16_t port) -> std::optional<std::string> {
                const auto key = settings::read_page_key(settings::KeyedServer::core, port);
                if (!key) return std::nullopt;
                return net::page_host(*key);
              }),
      gate_(options_.page_key),
      upstream_(std::make_unique<net::HttpClient>(executor, net::ClientOptions{.max_idle_per_host = kIdleConnectionsPerHost})),
      tasks_(executor) {
  state_.core_http = core_pool(executor, CORE_POOL_CONNECTIONS);
  state_.core_context_http = core_pool(std::move(executor), CORE_CONTEXT_CONNECTIONS);
  register_routes();
}

ProxyApp::~ProxyApp() { net::wait_background(); }

void ProxyApp::add(std::string method, std::string pattern, std::string name, RouteHandler handler,
                   std::optional<std::string> provider_default, bool takes_project, bool documented) {
  routes_.push_back(Route{std::move(method), RoutePattern(std::move(pattern)), std::move(name), std::move(handler),
                          std::move(provider_default), takes_project, documented});
}

bool ProxyApp::set_handler(std::string_view name, RouteHandler handler) {
  bool found = false;
  for (auto& route : routes_) {
    if (route.handler_name != name) continue;
    route.handler = handler;
    found = true;
  }
  return found;
}

void ProxyApp::register_routes() {
  // The generated description comes first, as the framework registers it.
  add("GET", "/openapi.json", "openapi", [](RouteCall& call) -> net::Task<void> {
    auto reply = shared::json_response(200, openapi_document(call.app));
    co_await call.writer.send(std::move(reply));
  }, std::nullopt, false, false);
  for (const char* path : {"/docs", "/docs/oauth2-redirect", "/redoc"}) {
    std::string heading = path;
    add("GET", path, "docs", [heading](RouteCall& call) -> net::Task<void> {
      auto reply = net::html_page(docs_page(call.app, heading));
      co_await call.writer.send(std::move(reply));
    }, std::nullopt, false, false);
  }

  add("GET", "/", "health", health, std::nullopt, false);
  add("GET", "/health/detail", "health_detail", health_detail, std::nullopt, false);
  add("GET", "/health/routing", "health_routing", health_routing, std::nullopt, false);
  add("POST", "/quillmere/v1/certified-answer", "certified_answer", roads::certified_answer, std::nullopt, false);

  struct ProviderRoute {
    const char* name;
    const char* path;
    RouteHandler handler;
    const char* provider_default;
  };
  for (const auto& r : {ProviderRoute{"chat_completions", "/v1/chat/completions", roads::chat_completions, "openai"},
                        ProviderRoute{"responses", "/v1/responses", roads::responses, "openai"},
                        ProviderRoute{"messages", "/v1/messages", roads::messages, "anthropic"}}) {
    std::string path = r.path;
    for (const std::string prefix : {"", "/providers/{provider_id}", "/projects/{project_id}",
                                     "/projects/{project_id}/providers/{provider_id}"})
      add("POST", prefix + path, r.name, r.handler, std::string(r.provider_default), true);
  }
  // Under a provider prefix the Messages road is also served without its
  // "/v1": clients whose SDK appends "/messages" to ANTHROPIC_BASE_URL
  // (opencode) reach the same road as those that append "/v1/messages"
  // (Claude Code) from the one base address `env apply` writes.
  for (const std::string prefix : {"/providers/{provider_id}", "/projects/{project_id}/providers/{provider_id}"})
    add("POST", prefix + "/messages", "messages", roads::messages, std::string("anthropic"), true);

  struct ProjectRoute {
    const char* method;
    const char* name;
    const char* path;
    RouteHandler handler;
  };
  for (const auto& r : {ProjectRoute{"GET", "ollama_tags", "/api/tags", roads::ollama_tags},
                        ProjectRoute{"POST", "ollama_show", "/api/show", roads::ollama_show},
                        ProjectRoute{"POST", "ollama_chat", "/api/chat", roads::ollama_chat},
                        ProjectRoute{"POST", "ollama_generate", "/api/generate", roads::ollama_generate},
                        ProjectRoute{"POST", "gemini_v1beta", "/v1beta/models/{model_path:path}", roads::gemini_v1beta},
                        ProjectRoute{"POST", "gemini_v1", "/v1/models/{model_path:path}", roads::gemini_v1}}) {
    std::string path = r.path;
    add(r.method, path, r.name, r.handler, std::nullopt, true);
    add(r.method, "/projects/{project_id}" + path, r.name, r.handler, std::nullopt, true);
  }
}

namespace {

// The answer to a road that failed: its refusal (an HTTPException), or a
// 500 after logging what went wrong; a started stream is broken off
// instead. A coroutine of its own, so that the frame of every request holds
// none of this.
net::Task<void> answer_failure(const Route& route, const net::Request& request, net::CorsWriter& writer,
                               net::ResponseWriter& raw_writer, std::exception_ptr failure) {
  std::optional<net::Response> reply;
  bool plain = false;  // the 500 goes out without the extra headers
  try {
    std::rethrow_exception(failure);
  } catch (const shared::HTTPException& e) {
    if (!writer.started()) reply = shared::render_http_exception(e);
  } catch (const std::exception& e) {
    shared::server_logger()->error("Exception in {} for {} {}: {}", route.handler_name, request.method, request.path,
                                   e.what());
    plain = true;
  } catch (...) {
    shared::server_logger()->error("Exception in {} for {} {}", route.handler_name, request.method, request.path);
    plain = true;
  }
  if (writer.started()) {
    writer.abort_stream();
    co_return;
  }
  if (plain) {
    net::Response r;
    r.status = 500;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = "Internal Server Error";
    co_await raw_writer.send(std::move(r));
    co_return;
  }
  co_await writer.send(std::move(*reply));
}

}  // namespace

net::Task<void> ProxyApp::handle(net::Request& request, net::ResponseWriter& raw_writer) {
  auto verdict = origin_.check(request);
  if (verdict.reply) {
    co_await raw_writer.send(std::move(*verdict.reply));
    co_return;
  }
  // No answer of the proxy is a page, its description pages aside: a relayed
  // body is the upstream's, and whoever listens there may answer HTML.
  static const net::Headers not_a_page = [] {
    net::Headers marks;
    net::mark_not_a_page(marks);
    return marks;
  }();
  const net::Headers extra = std::move(verdict.cors_headers);
  net::CorsWriter writer(raw_writer, extra, &not_a_page);
  RouteCall call{request, writer, *this, {}, std::nullopt, {}};
  const Route* route = nullptr;

  // Finds the road and fills `call`, or gives the answer that ends the
  // request before any road. Not a coroutine: what it works with never
  // takes room in the request's frame.
  auto route_or_answer = [&]() -> std::optional<net::Response> {
    // A browser request without the key reaches no road (no stored key is
    // spent, no memory fetched, nothing recorded) and no health route; the
    // description pages hold nothing private.
    if (!gate_.admits(request)) {
      net::RouteMatch shell = net::match_route(
          routes_.size(), request.method, request.path,
          [this](std::size_t i) -> const std::string& { return routes_[i].method; },
          [this](std::size_t i) -> const RoutePattern& { return routes_[i].pattern; });
      if (!shell.index || routes_[*shell.index].handler_name != "docs") return net::page_key_refusal();
    }

    // The proxy relays no WebSocket (Codex opens the Responses API as one
    // first): 426 tells a client at once to fall back to plain HTTP, where a
    // 405 or 404 makes it retry the upgrade several times first.
    if (net::is_websocket_upgrade(request))
      return shared::render_http_exception(shared::HTTPException(426, "WebSocket upgrade is not supported; use HTTP"));

    net::RouteMatch found = net::match_route(
        routes_.size(), request.method, request.path,
        [this](std::size_t i) -> const std::string& { return routes_[i].method; },
        [this](std::size_t i) -> const RoutePattern& { return routes_[i].pattern; });
    if (!found.index) {
      const std::string& allowed = found.allowed;
      auto reply = allowed.empty() ? shared::render_http_exception(shared::HTTPException(404, "Not Found"))
                                   : shared::render_http_exception(shared::HTTPException(405, "Method Not Allowed"));
      if (!allowed.empty()) reply.headers.set("allow", allowed);
      return reply;
    }
    route = &routes_[*found.index];
    const PathParams params = std::move(found.params);

    if (route->handler_name == "docs") writer.drop_marks();  // pages with a policy of their own
    std::vector<std::pair<std::string, std::string>> query;
    if (!request.query.empty()) query = net::parse_query(request.query);
    auto from_query = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [n, v] : query)
        if (n == name) return v;
      return std::nullopt;
    };
    auto resolve = [&](std::string_view name) {
      if (auto v = find_param(params, name)) return std::optional<std::string>(v);
      return from_query(name);
    };
    if (route->provider_default) call.provider_id = resolve("provider_id").value_or(*route->provider_default);
    if (route->takes_project) call.project_id = resolve("project_id");
    if (auto model = find_param(params, "model_path")) call.model_path = *model;
    return std::nullopt;
  };
  if (std::optional<net::Response> answer = route_or_answer()) {
    co_await writer.send(std::move(*answer));
    co_return;
  }

  std::exception_ptr failure;
  try {
    co_await route->handler(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await answer_failure(*route, request, writer, raw_writer, std::move(failure));
}

void ProxyApp::startup() { _init_app_state(state_, options_.state_sources); }

net::Task<bool> ProxyApp::shutdown(std::function<std::size_t()> requests_in_progress) {
  auto deadline = std::chrono::steady_clock::now() + options_.shutdown_grace;
  auto requests = [&] { return requests_in_progress ? requests_in_progress() : 0; };
  while (requests() > 0 && std::chrono::steady_clock::now() < deadline)
    co_await net::sleep_for(std::chrono::milliseconds(20));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  bool drained = co_await tasks_.drain(std::max(left, std::chrono::milliseconds(0)));
  std::size_t open_requests = requests();
  if (!drained || open_requests > 0)
    shared::server_logger()->warn("shutdown: {} background task(s) and {} request(s) still running after {} ms; dropping them",
                          tasks_.size(), open_requests, options_.shutdown_grace.count());
  co_return drained && open_requests == 0;
}

AppState& _init_app_state(ProxyApp& app) {
  _init_app_state(app.state(), app.options().state_sources);
  return app.state();
}

std::uint64_t _spawn(ProxyApp& app, net::Task<void> operation) {
  return app.pending_tasks()._spawn(std::move(operation));
}

std::uint64_t _spawn(ProxyApp& app, net::Task<void> operation, net::Task<void>::executor_type executor) {
  return app.pending_tasks()._spawn(std::move(operation), std::move(executor));
}

std::uint64_t _spawn_turn_record(ProxyApp& app, net::Task<void> operation, net::Task<void>::executor_type executor) {
  return app.pending_tasks()._spawn(std::move(operation), std::move(executor), TaskKind::turn_record);
}

nlohmann::ordered_json openapi_document(const ProxyApp& app) {
  nlohmann::ordered_json doc;
  doc["openapi"] = "3.1.0";
  nlohmann::ordered_json info;
  info["title"] = APP_TITLE;
  info["description"] = APP_DESCRIPTION;
  info["version"] = APP_VERSION;
  doc["info"] = info;
  nlohmann::ordered_json paths = nlohmann::ordered_json::object();
  for (const auto& route : app.routes()) {
    if (!route.documented) continue;
    nlohmann::ordered_json op;
    op["summary"] = route.handler_name;
    op["operationId"] = route.handler_name;
    nlohmann::ordered_json parameters = nlohmann::ordered_json::array();
    auto add_param = [&](const char* name, const char* where, bool required) {
      nlohmann::ordered_json p;
      p["name"] = name;
      p["in"] = where;
      p["required"] = required;
      p["schema"] = {{"type", "string"}};
      parameters.push_back(p);
    };
    const std::string& text = route.pattern.text();
    bool path_provider = text.find("{provider_id}") != std::string::npos;
    bool path_project = text.find("{project_id}") != std::string::npos;
    if (text.find("{model_path:path}") != std::string::npos) add_param("model_path", "path", true);
    if (route.provider_default) add_param("provider_id", path_provider ? "path" : "query", path_provider);
    if (route.takes_project) add_param("project_id", path_project ? "path" : "query", path_project);
    if (!parameters.empty()) op["parameters"] = parameters;
    nlohmann::ordered_json ok;
    ok["description"] = "Successful Response";
    op["responses"]["200"] = ok;
    std::string key = text;
    if (auto pos = key.find("{model_path:path}"); pos != std::string::npos) key.replace(pos, 17, "{model_path}");
    paths[key][common::ascii_lower(route.method)] = op;
  }
  doc["paths"] = paths;
  return doc;
}

ProxyServer::ProxyServer(std::uint16_t port, AppOptions options) {
  net::ServerOptions server_options;
  server_options.address = "127.0.0.1";
  server_options.port = port;
  // One serving loop per two cores: several coding agents at once are
  // served in parallel, and the machine keeps cores for what runs beside the
  // proxy on every request (the coding tool, the core, a local model). A loop
  // per core spent more time waking than serving: under load from many
  // clients each loop went to sleep between most requests, and half as many
  // loops served more requests a second on less CPU per request.
  server_options.threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  ProxyApp** slot = new ProxyApp*(nullptr);
  std::shared_ptr<ProxyApp*> app_slot(slot);
  // Memory a burst of requests took goes back to the system once the proxy
  // has gone quiet, with the token counters' per-thread caches.
  auto quiet = std::make_shared<net::QuietRelease*>(nullptr);
  server_ = std::make_unique<net::HttpServer>(
      server_options, [app_slot, quiet](net::Request& request, net::ResponseWriter& writer) -> net::Task<void> {
        return (*quiet)->track((*app_slot)->handle(request, writer));
      });
  quiet_ = std::make_shared<net::QuietRelease>(server_->executor(), net::QUIET_RELEASE_AFTER, [] {
    tokenizers::release_piece_caches();
    common::release_free_heap();
  });
  *quiet = quiet_.get();
  app_ = std::make_unique<ProxyApp>(server_->executor(), std::move(options));
  *app_slot = app_.get();
  // Work a request leaves behind (turn records, shadow calls) frees memory
  // after the request has ended: the quiet time counts from its end too.
  app_->pending_tasks().set_tracker(
      [quiet = quiet_](net::Task<void> task) { return quiet->track(std::move(task)); });
}

std::uint16_t ProxyServer::listen() {
  net::hold_early_stop_signals();
  return server_->listen();
}

int ProxyServer::serve_until_signal() {
  app_->startup();
  ProxyApp* app = app_.get();
  net::HttpServer* server = server_.get();
  // Queued now, run once the loop starts, after the signal set is installed.
  net::spawn(server_->executor(), net::replay_early_stop_signal());
  return server_->run_until_signal({SIGINT, SIGTERM}, [app, server]() -> net::Task<void> {
    co_await app->shutdown([server] { return server->requests_in_progress(); });
  });
}

}  // namespace proxy::server
