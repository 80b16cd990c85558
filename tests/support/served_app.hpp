// An application object (a ProxyApp, say) served on loopback by a
// ServerThread, made on the server's loop, and taken down in the program's
// order: the loop ends first, then the application goes while the loop's
// services still exist (its clients close their kept-alive sockets, its
// background tasks let go of the loop's timers), and the server last.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/net/http.hpp"
#include "support/loopback.hpp"

namespace testsupport {

/// `App` is made from the server's executor and `options`, and serves every
/// request through `App::handle(Request&, ResponseWriter&)`.
template <class App>
class ServedApp {
 public:
  template <class Options>
  explicit ServedApp(Options&& options, common::net::ServerOptions server_options = {})
      : server_([this](common::net::Request& r, common::net::ResponseWriter& w) { return app_->handle(r, w); },
                std::move(server_options)),
        app_(std::make_unique<App>(server_.server().executor(), std::forward<Options>(options))) {}
  ~ServedApp() {
    server_.stop();
    app_.reset();
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  App& app() { return *app_; }
  App* operator->() { return app_.get(); }
  ServerThread& server() { return server_; }
  boost::asio::any_io_executor executor() { return server_.server().executor(); }
  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  ServerThread server_;
  std::unique_ptr<App> app_;
};

}  // namespace testsupport
