// A private chat turn stored in a real core and found again through MCP
// `search_memory`, asked as a coding agent asks (no browser headers): what
// the tests of foreign and other users' pages check was neither read,
// erased nor added to.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "support/api_process.hpp"

namespace testsupport {

inline const std::string PRIVATE_TEXT = "the launch code is swordfish";

/// A call to the core without browser headers; a body is sent as JSON.
inline common::net::ClientResponse call_core(const ApiProcess& core, const std::string& method,
                                             const std::string& path, const std::string& body = "") {
  common::net::ClientRequest request;
  request.method = method;
  request.url = core.url(path);
  if (!body.empty()) {
    request.headers.set("content-type", "application/json");
    request.headers.set("accept", "application/json, text/event-stream");
    request.body = body;
  }
  return common::net::fetch_blocking(request);
}

/// The MCP request body of `search_memory` for `query`.
inline std::string search_memory_call(const std::string& query) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", "search_memory"}, {"arguments", {{"query", query}}}}}}
      .dump();
}

/// How many stored turns search_memory finds for `query`.
inline int search_memory_matches(const ApiProcess& core, const std::string& query) {
  const auto reply = call_core(core, "POST", "/mcp/", search_memory_call(query));
  const auto text = nlohmann::json::parse(reply.body)["result"]["content"][0]["text"].get<std::string>();
  return nlohmann::json::parse(text)["count"].get<int>();
}

/// Stores PRIVATE_TEXT as a user's turn and checks it can be found.
inline void store_private_chat(const ApiProcess& core) {
  const auto stored = call_core(core, "POST", "/telemetry/session",
                                nlohmann::json{{"session_id", "s1"}, {"project_id", "p"}, {"provider", "openai"},
                                               {"model", "gpt-4o"}, {"turn_id", 1}, {"role", "user"},
                                               {"text", PRIVATE_TEXT}}
                                    .dump());
  ASSERT_EQ(stored.status, 200) << stored.body;
  ASSERT_EQ(search_memory_matches(core, "swordfish"), 1);
}

}  // namespace testsupport
