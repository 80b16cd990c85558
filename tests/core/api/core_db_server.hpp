// The core application with its real route table over a fresh core database
// in a temporary directory, served on a loopback port, with a fixed clock;
// plus JSON request shorthands. Shared by the route tests of this folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/timefmt.hpp"
#include "common/net/page_key.hpp"
#include "core/api/app.hpp"
#include "core/api_server/route_table.hpp"
#include "core/storage/db.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace testsupport {

struct CoreDbServer {
  /// A connection as the core's requests get one; with `vector_extension`,
  /// sqlite-vec is loaded into it (when it can be).
  static core::Connection open(const std::filesystem::path& db, bool vector_extension = false) {
    auto conn = core::storage::open_core_file(db);
    conn.execute("PRAGMA foreign_keys = ON");
    if (vector_extension) core::storage::_load_vec_extension(conn);
    return conn;
  }

  /// `vector_extension`: the request connections load sqlite-vec (the
  /// database's vector tables exist whenever sqlite-vec loads at set-up).
  explicit CoreDbServer(bool vector_extension = false)
      : vector_extension(vector_extension),
        db(dir.path() / "core.db"),
        clock(common::UtcTime(std::chrono::microseconds(1767225600123456))),
        app(core::api::CoreAppOptions{.conn_factory =
                                               [this] {
                                                 auto conn = open(db, this->vector_extension);
                                                 if (on_request_conn) on_request_conn(conn);
                                                 return conn;
                                               }}),
        server([this](common::net::Request& r, common::net::ResponseWriter& w) { return app.handle(r, w); }) {
    auto conn = open(db, vector_extension);
    core::storage::init_db(conn);
    core::api_server::RouteTableOptions options;
    options.system.clock = &clock;
    core::api_server::register_core_routes(app, std::move(options));
  }

  struct Answer {
    int status = 0;
    std::string body;
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
  };

  Answer request(const std::string& method, const std::string& target, const std::string& body = {}) const {
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                        "\r\nConnection: close\r\n";
    if (!body.empty()) {
      bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    auto out = raw_exchange(server.port(), bytes + "\r\n" + body, std::chrono::seconds(30));
    return {raw_status(out), raw_body(out)};
  }
  Answer post(const std::string& target, const nlohmann::ordered_json& body) const {
    return request("POST", target, body.dump());
  }

  /// "http://<page host>:<port><path>" with the app's page key in the
  /// fragment, as the user's own programs open a page.
  std::string page_url(const std::string& path) const {
    return common::net::with_page_key(server.url(path), app.page_key());
  }

  /// A new connection to the database (for seeding and checks).
  core::Connection conn() const { return open(db, vector_extension); }

  /// Runs on each request's connection as it opens (a test's seam into the
  /// statements a route runs, such as a trace hook).
  std::function<void(core::Connection&)> on_request_conn;

  bool vector_extension;
  TempDir dir;
  std::filesystem::path db;
  common::FixedClock clock;
  core::api::CoreApp app;
  ServerThread server;
};

}  // namespace testsupport
