#include "core/api/app.hpp"

#include <exception>
#include <optional>

#include "common/logging.hpp"
#include "common/net/page_headers.hpp"
#include "core/storage/db.hpp"

namespace core::api {
namespace net = common::net;

namespace {

net::Task<void> send_reply(net::ResponseWriter& writer, net::Response reply) {
  co_await writer.send(std::move(reply));
}

bool is_mount_path(std::string_view path) { return path.rfind("/mcp/", 0) == 0; }

std::string other_slash_form(const std::string& path) {
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path + "/";
}

net::Response redirect_to(const net::Request& request, const std::string& path) {
  // The Host was checked by the origin policy: it is a loopback name.
  std::string location = "http://" + request.headers.get("host").value_or("127.0.0.1") + path;
  if (!request.query.empty()) location += "?" + request.query;
  net::Response r;
  r.status = 307;
  r.headers.set("location", location);
  return r;
}

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(LOGGER_NAME);
  return log;
}

}  // namespace

Connection& RouteCall::db() const {
  if (!conn) throw std::logic_error("this route declares no database connection");
  return *conn;
}

namespace {

CoreAppOptions with_key(CoreAppOptions options) {
  if (options.page_key.empty()) options.page_key = net::new_page_key();
  return options;
}

// What a browser is told with every answer at a plain loopback name
// ("127.0.0.1:PORT"): to drop whatever is kept for that origin. Pages of
// this core live only at the start's own host (page_key.hpp), so nothing of
// ours is lost; what goes is what another user may have left there while the
// core was down (a service worker, cached pages, stored data).
const net::Headers& plain_origin_marks() {
  static const net::Headers marks = [] {
    net::Headers h;
    h.set("clear-site-data", "\"cache\", \"storage\"");
    return h;
  }();
  return marks;
}

}  // namespace

CoreApp::CoreApp(CoreAppOptions options)
    : options_(with_key(std::move(options))),
      origin_(options_.allowed_origins, {}, {}, net::page_host(options_.page_key)),
      gate_(options_.page_key, net::PageKeyGate::KeyedOrigin::own_host) {
  if (!options_.conn_factory)
    pool_ = std::make_unique<ConnPool>([] { return storage::get_conn(); },
                                       [] { return storage::get_db_path().string(); });
}

ConnPool::Lease CoreApp::open_conn() {
  if (pool_) return pool_->acquire();
  return ConnPool::Lease{options_.conn_factory(), {}};
}

void CoreApp::close_conn(ConnPool::Lease lease) {
  if (pool_) pool_->release(std::move(lease));
  // A connection of a given factory closes here, discarding what was not
  // committed.
}

void CoreApp::warm_pool() {
  if (!pool_) return;
  try {
    pool_->release(pool_->acquire());
  } catch (const std::exception& e) {
    logger()->debug("could not open a connection ahead of the first request: {}", e.what());
  }
}

void CoreApp::add_route(Route route) {
  patterns_.emplace_back(route.path);  // throws for a malformed pattern, before anything changes
  routes_.push_back(std::move(route));
}

std::size_t CoreApp::remove_routes(std::string_view path) {
  std::size_t removed = 0;
  for (std::size_t i = routes_.size(); i-- > 0;) {
    if (routes_[i].path != path) continue;
    routes_.erase(routes_.begin() + static_cast<std::ptrdiff_t>(i));
    patterns_.erase(patterns_.begin() + static_cast<std::ptrdiff_t>(i));
    ++removed;
  }
  return removed;
}

const Route* CoreApp::match(std::string_view method, std::string_view path, net::PathParams& params,
                            std::string& allowed) const {
  net::RouteMatch found = net::match_route(
      routes_.size(), method, path, [this](std::size_t i) -> const std::string& { return routes_[i].method; },
      [this](std::size_t i) -> const net::RoutePattern& { return patterns_[i]; });
  if (!found.index) {
    allowed += found.allowed;
    return nullptr;
  }
  params = std::move(found.params);
  return &routes_[*found.index];
}

void CoreApp::replace_route(Route route) {
  remove_routes(route.path);
  add_route(std::move(route));
}

std::shared_ptr<const CohortApi> _cohort_api_for_app(CoreApp& app) {
  auto installed = app.state().cohort_api.get();
  return installed ? installed : _default_cohort_api();
}

namespace {

// The answer at the page host of an earlier start (a dashboard tab kept
// open across a restart of the core, reloaded): what to do, and to drop
// what the browser keeps for that origin (its dead key among it).
net::Response earlier_start_page() {
  net::Response r = net::html_page("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quillmere</title>"
                                   "</head><body><p>" + std::string(net::EARLIER_START_NOTICE) + "</p></body></html>");
  r.status = 410;
  for (const auto& [name, value] : plain_origin_marks()) r.headers.set(name, value);
  return r;
}

}  // namespace

net::Task<void> CoreApp::handle(net::Request& request, net::ResponseWriter& raw_writer) {
  const auto host = request.headers.get("host");
  if (host && net::names_localhost_subdomain(*host) && !net::names_page_host(*host, gate_.host())) {
    co_await send_reply(raw_writer, earlier_start_page());
    co_return;
  }
  auto verdict = origin_.check(request);
  const bool plain_origin = net::from_browser(request) && host && net::is_loopback_host(*host);
  if (verdict.reply) {
    net::Response reply = std::move(*verdict.reply);
    if (plain_origin)
      for (const auto& [name, value] : plain_origin_marks()) reply.headers.set(name, value);
    co_await send_reply(raw_writer, std::move(reply));
    co_return;
  }
  net::CorsWriter writer(raw_writer, verdict.cors_headers, plain_origin ? &plain_origin_marks() : nullptr);

  // A browser request without the key (or at another host than the
  // start's own) gets nothing but the page shells, whatever its origin
  // claims.
  if (!gate_.admits(request)) {
    net::PathParams unused;
    std::string any_method;
    const Route* shell = is_mount_path(request.path) ? nullptr : match(request.method, request.path, unused, any_method);
    if (!shell || !shell->page_shell) {
      co_await send_reply(writer, net::page_key_refusal());
      co_return;
    }
  }

  if (is_mount_path(request.path)) {
    co_await mcp_.dispatch(request, writer);
    co_return;
  }

  net::PathParams params;
  std::string allowed;
  const Route* route = match(request.method, request.path, params, allowed);
  if (!route) {
    net::Response reply;
    if (!allowed.empty()) {
      reply = detail_reply(405, "Method Not Allowed");
      reply.headers.set("allow", allowed);
    } else {
      const std::string other = other_slash_form(request.path);
      net::PathParams unused;
      std::string any_method;
      bool served = is_mount_path(other) || match(request.method, other, unused, any_method) || !any_method.empty();
      reply = served ? redirect_to(request, other) : detail_reply(404, "Not Found");
    }
    co_await send_reply(writer, std::move(reply));
    co_return;
  }
  co_await serve_route(*route, std::move(params), request, writer);
}

net::Task<void> CoreApp::serve_route(const Route& route, net::PathParams params, net::Request& request,
                                     net::ResponseWriter& writer) {
  RouteCall call{request, *this, nullptr, nlohmann::ordered_json::object(), std::move(params),
                 writer.client_gone_signal()};

  // Query and body are checked together, so one answer lists every fault.
  std::vector<ValidationIssue> issues;
  std::size_t not_listed = 0;
  auto note = [&](const RequestValidationError& e) {
    issues.insert(issues.end(), e.issues().begin(), e.issues().end());
    not_listed += e.not_listed();
  };
  try {
    call.query = bind_query(route.query, request.query);
  } catch (const RequestValidationError& e) {
    note(e);
  }
  if (route.body) {
    auto read = co_await request.read_body(MAX_BODY_BYTES);
    if (read.status == net::BodyRead::Status::too_large) {
      auto reply = detail_reply(413, "Request body exceeds " + std::to_string(MAX_BODY_BYTES) + " bytes");
      co_await send_reply(writer, std::move(reply));
      co_return;
    }
    if (read.status == net::BodyRead::Status::failed) {
      auto reply = detail_reply(400, "Failed to read body: " + read.error);
      co_await send_reply(writer, std::move(reply));
      co_return;
    }
    // A large body is decoded and checked on the worker pool: a document of
    // many small values takes a while, and the loop serves everyone else.
    std::optional<RequestValidationError> refused;
    auto bind = [&] {
      try {
        call.body = bind_body(*route.body, request.headers.get("content-type"), read.body,
                              route.body_bounds ? &*route.body_bounds : nullptr);
      } catch (const RequestValidationError& e) {
        refused.emplace(e);
      }
      if (route.keeps_raw_body) call.raw_body = std::move(read.body);
      std::string().swap(read.body);
    };
    if (read.body.size() > net::INLINE_DECODE_BYTES) {
      co_await net::offload(bind);
    } else {
      bind();
    }
    if (refused) note(*refused);
  }
  if (!issues.empty() || not_listed > 0) {
    auto reply = validation_reply(RequestValidationError(std::move(issues), not_listed));
    co_await send_reply(writer, std::move(reply));
    co_return;
  }
  if (route.uses_cohort) call.cohort = _cohort_api_for_app(*this);

  std::optional<net::Response> reply;
  std::exception_ptr failure;
  try {
    std::optional<Reply> result;
    // A JSON result is written (and its value freed) where it was made, off
    // the loop: a reply of megabytes takes a while, and the loop serves
    // everyone else.
    auto write_reply = [&] {
      if (auto* json = std::get_if<nlohmann::ordered_json>(&result->content)) {
        reply = json_reply(route.status, *json);
        result.reset();
      }
    };
    if (route.plain) {
      std::function<void()> job = [&] {
        if (!route.uses_conn) {
          result.emplace(route.plain(call));
          write_reply();
          return;
        }
        {
          ConnPool::Lease lease = open_conn();
          call.conn = &lease.conn;
          // Handed back also when the handler throws: what it did not commit
          // is rolled back before any other request can see the connection.
          struct Return {
            CoreApp& app;
            ConnPool::Lease& lease;
            RouteCall& call;
            ~Return() {
              call.conn = nullptr;
              app.close_conn(std::move(lease));
            }
          } give_back{*this, lease, call};
          result.emplace(route.plain(call));
        }
        write_reply();
      };
      // Handlers with a connection may wait on another writer's lock; they
      // run on the database pool so that such waits never delay the routes
      // that touch no database (health, status).
      if (route.on_loop && !route.uses_conn) {
        job();
      } else if (route.uses_conn) {
        co_await net::offload_database(std::move(job));
      } else {
        co_await net::offload(std::move(job));
      }
    } else {
      call.writer = &writer;
      Reply async_result = co_await route.async(call);
      result.emplace(std::move(async_result));
      // Only a value that can be large goes to the pool: a null, boolean or
      // number (a WebSocket route's closing value, say) is written here
      // rather than waiting for a worker under load.
      if (const auto* json = std::get_if<nlohmann::ordered_json>(&result->content)) {
        if (json->is_structured() || json->is_string()) co_await net::offload(write_reply);
        else write_reply();
      }
    }
    if (!reply) reply = std::move(std::get<net::Response>(result->content));
  } catch (const HTTPException& e) {
    reply = render(e);
  } catch (const RequestValidationError& e) {
    reply = validation_reply(e);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::optional<net::Response> unavailable;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logger()->error("Exception in {} for {} {}: {}", route.name, request.method, request.path, e.what());
      unavailable = unavailable_reply(e);
    } catch (...) {
      logger()->error("Exception in {} for {} {}", route.name, request.method, request.path);
    }
    if (writer.started()) {
      writer.abort_stream();
      co_return;
    }
    reply = unavailable ? std::move(*unavailable) : internal_error_reply();
  }
  co_await send_reply(writer, std::move(*reply));
}

}  // namespace core::api
