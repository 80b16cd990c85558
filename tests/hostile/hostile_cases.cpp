// The hostile requests, one row each. A row names its server, builds its
// raw request and checks what came of it; /health is timed beside every one.
// Rows that speak of a server held up bound /health's 99th percentile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hostile/hostile_rig.hpp"

namespace hostile {
namespace {

std::string integers(std::size_t count) {
  std::string out;
  out.reserve(count * 2 + 2);
  for (std::size_t i = 0; i < count; ++i) out += i ? ",1" : "1";
  return out;
}

// A turn telemetry body: a session and project of its own plus `fields`.
std::string turn_json(const std::string& fields) {
  return R"({"session_id":"hostile","project_id":"p","provider":"openai","model":"gpt-4o",)" + fields + "}";
}

nlohmann::json body_json(const Outcome& o) { return nlohmann::json::parse(o.body, nullptr, false); }

// A refusal in JSON, small whatever the request held, with /health served
// meanwhile.
std::function<void(const Outcome&)> small_refusal(int status, double seconds) {
  return [status, seconds](const Outcome& o) {
    EXPECT_EQ(o.status, status) << o.head;
    EXPECT_NE(o.head.find("application/json"), std::string::npos) << o.head;
    EXPECT_FALSE(body_json(o).is_discarded()) << o.body.substr(0, 300);
    EXPECT_LT(o.reply_bytes, 8u * 1024) << o.body.substr(0, 300);
    EXPECT_LT(o.seconds, seconds);
    EXPECT_FALSE(health_held_up(o)) << "/health p99 " << o.health_p99_ms << " ms beside the request, "
                                    << o.health_idle_p99_ms << " ms idle";
  };
}

std::string origins_twice(std::uint16_t port, const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nOrigin: http://127.0.0.1\r\nOrigin: https://evil.example\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: 2\r\n\r\n{}";
}

}  // namespace

std::vector<Case> hostile_cases() {
  static const std::string keys = million_keys();
  std::vector<Case> rows;
  // One JSON body of a million keys.
  rows.push_back({"core: a million keys to /sessions", Server::core,
                  [](std::uint16_t port) { return post(port, "/sessions", keys); }, small_refusal(422, 5)});
  // The MCP endpoint takes 4 MiB at most.
  rows.push_back({"core: 100,000 keys to /mcp/", Server::core,
                  [](std::uint16_t port) { return post(port, "/mcp/", many_keys(100'000)); }, small_refusal(400, 5)});
  // The chat is refused once read ("messages" is no list), so the time is
  // the reading's.
  rows.push_back({"proxy: a million keys to a chat", Server::proxy,
                  [](std::uint16_t port) { return post(port, "/v1/chat/completions", million_keys_chat()); },
                  small_refusal(400, 5)});
  // Refusals that would repeat the input once per failing field.
  rows.push_back({"core: a million integers as roots", Server::core,
                  [](std::uint16_t port) {
                    return post(port, "/api/projects/discover", "{\"roots\":[" + integers(1'000'000) + "]}");
                  },
                  [](const Outcome& o) {
                    small_refusal(422, 5)(o);
                    const auto detail = body_json(o)["detail"];
                    ASSERT_TRUE(detail.is_array());
                    EXPECT_EQ(detail.back()["type"], "too_many_errors");
                    EXPECT_EQ(detail.back()["msg"], std::to_string(1'000'000 - detail.size() + 1) + " more errors not shown");
                  }});
  rows.push_back({"core: a 20 MB string to /telemetry/rewrite", Server::core,
                  [](std::uint16_t port) {
                    return post(port, "/telemetry/rewrite", "{\"rewrite_id\":\"" + std::string(20'000'000, 'x') + "\"}");
                  },
                  small_refusal(422, 5)});
  // Values a refusal cannot echo as they came.
  rows.push_back({"core: NaN as a session id", Server::core,
                  [](std::uint16_t port) { return post(port, "/sessions", R"({"session_id":NaN})"); },
                  [](const Outcome& o) {
                    small_refusal(422, 5)(o);
                    EXPECT_NE(o.body.find(R"("input":"NaN")"), std::string::npos) << o.body;
                  }});
  rows.push_back({"core: a body with the byte 0xFF", Server::core,
                  [](std::uint16_t port) { return post(port, "/sessions", "{\"session_id\":\"\xff\"}"); },
                  small_refusal(422, 5)});
  rows.push_back({"core: an MCP request whose id is NaN", Server::core,
                  [](std::uint16_t port) { return post(port, "/mcp/", R"({"jsonrpc":"2.0","id":NaN,"method":"ping"})"); },
                  [](const Outcome& o) {
                    EXPECT_EQ(o.status, 400) << o.head;
                    const auto reply = body_json(o);
                    ASSERT_FALSE(reply.is_discarded()) << o.body;
                    EXPECT_TRUE(reply.contains("id") && reply["id"].is_null()) << o.body;
                    EXPECT_EQ(reply["error"]["code"], -32600) << o.body;
                  }});
  // Figures no model call can have, and integers past 64 bits, which would
  // wrap (18446744073709551615 read back as -1).
  const auto refused_field = [](const char* field, const char* bound) {
    return [field, bound](const Outcome& o) {
      EXPECT_EQ(o.status, 422) << o.head;
      const auto detail = body_json(o)["detail"];
      ASSERT_EQ(detail.size(), 1u) << o.body;
      EXPECT_EQ(detail[0]["loc"], nlohmann::json::array({"body", field})) << o.body;
      EXPECT_NE(detail[0]["msg"].get<std::string>().find(bound), std::string::npos) << o.body;
    };
  };
  rows.push_back({"core: a token count at the largest integer", Server::core,
                  [](std::uint16_t port) {
                    return post(port, "/telemetry/session", turn_json("\"turn_id\":1,\"actual_input_tokens\":9223372036854775807"));
                  },
                  refused_field("actual_input_tokens", "less than or equal to 1000000000")});
  rows.push_back({"core: a turn id past 64 bits", Server::core,
                  [](std::uint16_t port) {
                    return post(port, "/telemetry/session", turn_json("\"turn_id\":18446744073709551615"));
                  },
                  refused_field("turn_id", "less than or equal to 9223372036854775807")});
  // LIKE wildcards in a memory search: with one turn stored, "%_%" is
  // looked for literally and matches nothing.
  rows.push_back({"core: a stored turn", Server::core,
                  [](std::uint16_t port) {
                    return post(port, "/telemetry/session",
                                turn_json("\"turn_id\":1,\"role\":\"user\",\"text\":\"half the budget is spent\""));
                  },
                  [](const Outcome& o) { EXPECT_EQ(o.status, 200) << o.body; }});
  rows.push_back({"core: search_memory for %_%", Server::core,
                  [](std::uint16_t port) {
                    return post(port, "/mcp/",
                                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memory",)"
                                R"("arguments":{"query":"%_%"}}})");
                  },
                  [](const Outcome& o) {
                    ASSERT_EQ(o.status, 200) << o.body;
                    const auto result = nlohmann::json::parse(
                        body_json(o)["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
                    EXPECT_EQ(result["count"], 0) << o.body;
                    EXPECT_LT(o.reply_bytes, 8u * 1024);
                    EXPECT_LT(o.seconds, 5);
                  }});
  // Two Origin fields, the first a loopback page.
  rows.push_back({"core: two Origin fields", Server::core,
                  [](std::uint16_t port) { return origins_twice(port, "/memory/delete-all"); },
                  small_refusal(400, 5)});
  rows.push_back({"proxy: two Origin fields", Server::proxy,
                  [](std::uint16_t port) { return origins_twice(port, "/v1/chat/completions"); },
                  small_refusal(400, 5)});
  // A path segment that is no text names nothing: a JSON 404 from either
  // server, where the id used to reach a handler and fail as a plain 500.
  // In a query the same bytes are read as text ("\uFFFD").
  const auto get = [](const std::string& target) {
    return [target](std::uint16_t port) {
      return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    };
  };
  rows.push_back({"core: an envelope id %FF", Server::core, get("/ingest/v0/envelope/%FF"), small_refusal(404, 5)});
  rows.push_back({"core: a session id %FF", Server::core,
                  [](std::uint16_t port) { return post(port, "/sessions/%FF/close", "{}"); }, small_refusal(404, 5)});
  rows.push_back({"core: a project id %C3 in a query", Server::core, get("/ingest/v0/chain?project_id=%C3"),
                  [](const Outcome& o) {
                    EXPECT_EQ(o.status, 200) << o.head;
                    EXPECT_FALSE(body_json(o).is_discarded()) << o.body;
                  }});
  rows.push_back({"proxy: a project id %FF", Server::proxy,
                  [](std::uint16_t port) { return post(port, "/projects/%FF/v1/chat/completions", "{}"); },
                  small_refusal(404, 5)});
  // A request line in absolute form names the resource of its origin form,
  // and its authority is the host that the Host check judges.
  const auto absolute = [](const std::string& authority, const std::string& path) {
    return [authority, path](std::uint16_t port) {
      const std::string at = authority.empty() ? "127.0.0.1:" + std::to_string(port) : authority;
      return "GET http://" + at + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nConnection: close\r\n\r\n";
    };
  };
  const auto served = [](const Outcome& o) {
    EXPECT_EQ(o.status, 200) << o.head;
    EXPECT_FALSE(body_json(o).is_discarded()) << o.body;
  };
  rows.push_back({"core: /health in absolute form", Server::core, absolute("", "/health"), served});
  rows.push_back({"proxy: /health/detail in absolute form", Server::proxy, absolute("", "/health/detail"), served});
  rows.push_back({"core: absolute form naming a foreign host", Server::core, absolute("evil.example", "/health"),
                  [](const Outcome& o) {
                    small_refusal(400, 5)(o);
                    EXPECT_EQ(body_json(o)["detail"], "Invalid host header") << o.body;
                  }});
  rows.push_back({"proxy: absolute form naming a foreign host", Server::proxy,
                  absolute("evil.example:80", "/health/detail"), [](const Outcome& o) {
                    small_refusal(400, 5)(o);
                    EXPECT_EQ(body_json(o)["detail"], "Invalid host header") << o.body;
                  }});
  // A Host whose port no connection can have names no server of ours.
  const auto host_port = [](const std::string& port_text) {
    return [port_text](std::uint16_t) {
      return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + port_text + "\r\nConnection: close\r\n\r\n";
    };
  };
  for (const auto& [server, name] : {std::pair{Server::core, "core"}, std::pair{Server::proxy, "proxy"}})
    for (const char* port_text : {"99999", "65536", "0"})
      rows.push_back({std::string(name) + ": Host port " + port_text, server, host_port(port_text),
                      [](const Outcome& o) {
                        small_refusal(400, 5)(o);
                        EXPECT_EQ(body_json(o)["detail"], "Invalid host header") << o.body;
                      }});
  return rows;
}

}  // namespace hostile
