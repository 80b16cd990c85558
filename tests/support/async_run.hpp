// Runs one coroutine to its end on a private event loop, with an HttpClient
// on that loop, for tests of code that awaits the network.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <optional>

#include "common/net/http.hpp"

namespace testsupport {

/// Runs `body` with a fresh client; returns its result or rethrows its error.
template <class T>
T run_with_client(std::function<common::net::Task<T>(common::net::HttpClient&)> body,
                  common::net::ClientOptions options = {}) {
  boost::asio::io_context ioc;
  common::net::HttpClient client(ioc.get_executor(), std::move(options));
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      ioc, [&]() -> common::net::Task<void> { out.emplace(co_await body(client)); },
      [&](std::exception_ptr e) { error = e; });
  ioc.run();
  // A job offloaded from this loop may still be releasing its executor.
  common::net::drain_offloads(ioc, std::chrono::seconds(5));
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace testsupport
