// Helpers of the core-client tests: run a coroutine to its end on a private
// loop, a configuration aimed at a fake core, a loopback port nobody
// listens on, and the golden table of gen_memory_golden.py.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "settings/proxy_config/config.hpp"

namespace coretest {

template <class T>
T run_sync(common::net::Task<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  ioc.run();
  common::net::drain_offloads(ioc, std::chrono::seconds(5));
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_sync(common::net::Task<void> task) {
  boost::asio::io_context ioc;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { error = e; });
  ioc.run();
  common::net::drain_offloads(ioc, std::chrono::seconds(5));
  if (error) std::rethrow_exception(error);
}

inline settings::proxy_config::Config config_for(const std::string& core_url, const std::string& api_key = "") {
  settings::proxy_config::Config config;
  config.tessary.core_url = core_url;
  config.tessary.api_key = api_key;
  return config;
}

/// A loopback port that was free a moment ago (bound, then released).
inline std::uint16_t closed_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

inline const nlohmann::json& memory_golden() {
  static const nlohmann::json g = [] {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "golden/memory_golden.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return g;
}

}  // namespace coretest
