// The MCP server mounted on the core application, driven over loopback:
// the protocol, the streamable-HTTP and SSE transports, and the Host and
// Origin policy in front of them.
#include <gtest/gtest.h>

#include "common/net/page_key.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/json_text.hpp"
#include "core/api/app.hpp"
#include "core/mcp/mcp_app.hpp"
#include "core/mcp/registry.hpp"
#include "support/loopback.hpp"
#include "tool_fixture.hpp"

namespace {

using core::mcp::Json;
using namespace std::chrono_literals;
namespace mcp = core::mcp;

// One HTTP reply in three views: the bytes as read from the socket, and the status and body that
// send() extracts from them. The json() method parses on each call, so it is for replies whose
// body is known to be JSON; an empty 202 body has nothing to parse.
struct Answer {
  int status = 0;
  std::string raw;
  std::string body;
  Json json() const { return Json::parse(body); }
};

// Runs the real core app with a mounted MCP server behind a loopback port, so tests go through the
// same HTTP path as a client. Members are built in declaration order: db comes before app_,
// because the connection factory reads it, and app_ before server_, whose handler calls it.
class McpEndpoint {
 public:
  // The defaults are chosen for the SSE tests: a 50 ms keep-alive makes a quiet stream send its
  // comment quickly, and two sessions are few enough for a third stream to hit the limit.
  explicit McpEndpoint(mcp::SseOptions sse = {.mount_path = "/mcp", .keepalive = 50ms, .max_sessions = 2})
      : app_(core::api::CoreAppOptions{.conn_factory = [this] { return db.conn(); }}),
        server_([this](common::net::Request& r, common::net::ResponseWriter& w) { return app_.handle(r, w); }) {
    mcp_ = mcp::create_mcp_server(sse);
    // The apps are attached in the constructor body, before a test can ask for the port and send
    // its first request. Both transports come from the same mcp_ object, so shutting it down
    // reaches the SSE streams too.
    app_.mcp().set_apps(mcp_->http_app(), mcp_->sse_app());
  }
  // The loop ends before the MCP server and the app its handlers use go: a
  // connection still being closed must not run into either.
  ~McpEndpoint() {
    // Shutdown comes first because it ends the open SSE streams while the loop is still there to
    // carry out their closing writes. Without this destructor, mcp_ would be destroyed first,
    // being the last member declared, while the loop was still running.
    mcp_->shutdown();
    server_.stop();
  }

  std::uint16_t port() const { return server_.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  mcp::McpServer& server() { return *mcp_; }
  const std::string& page_key() const { return app_.page_key(); }

  // Writes the request by hand, so a test can send a wrong Host, a missing Content-Type or a
  // broken body just as it likes. Each line in headers must end with CRLF, since Content-Length is
  // appended straight after it. An empty host stands for the server's own address.
  Answer send(const std::string& method, const std::string& target, const std::string& body,
              const std::string& headers = "Content-Type: application/json\r\n", std::string host = {}) const {
    if (host.empty()) host = this->host();
    // Connection: close makes the server end the connection after its answer, so the exchange can
    // finish at the end of the stream instead of waiting out the 10 s limit.
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Answer a;
    a.raw = testsupport::raw_exchange(port(), bytes, 10s);
    a.status = testsupport::raw_status(a.raw);
    a.body = testsupport::raw_body(a.raw);
    return a;
  }
  // Posts to the path with the trailing slash, because the bare mount path answers 307 and not a
  // result. The id is a Json value, so a test can send a string id as well as a number.
  Answer rpc(const std::string& method, const Json& params = Json::object(), const Json& id = 1) const {
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    return send("POST", "/mcp/", message.dump());
  }
  // Returns the whole JSON-RPC message, not just its result. Callers therefore look at
  // result.isError for a tool that failed and at error for a call the protocol layer refused.
  Json call(const std::string& tool, const Json& arguments) const {
    return rpc("tools/call", Json{{"name", tool}, {"arguments", arguments}}).json();
  }

  // Public so that tests can open connections of their own to the database the tools read, to
  // plant rows, drop a table or hold a lock.
  testsupport::ToolDb db;

 private:
  core::api::CoreApp app_;
  testsupport::ServerThread server_;
  std::shared_ptr<mcp::McpServer> mcp_;
};

// Keeps the order of the reply, so comparing the outcome with an expected vector checks the order
// of the tools as well as their presence.
std::vector<std::string> tool_names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& t : list["result"]["tools"]) out.push_back(t["name"]);
  return out;
}

// The order matters: the lists are compared element by element, and a later test reads
// search_memory at index 3 and the first external tool at index 5. A new built-in tool changes
// both positions.
const std::vector<std::string> kBuiltins = {"get_context", "list_chat_sessions", "get_chat_history", "search_memory",
                                            "get_dashboard_stats"};

TEST(McpServer, InitializeAnswersNameInstructionsAndAVersionItSpeaks) {
  McpEndpoint mcp;
  struct Case {
    Json asked;
    const char* answered;
  };
  // The first two versions are echoed back because the server speaks them. The unknown 1999-01-01
  // and the absent version both get 2025-11-25 as the answer.
  for (const auto& c : {Case{"2025-03-26", "2025-03-26"}, Case{"2024-11-05", "2024-11-05"},
                        Case{"1999-01-01", "2025-11-25"}, Case{nullptr, "2025-11-25"}}) {
    Json params{{"capabilities", Json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    // The null case leaves the key out altogether, so it tests a client that names no version and
    // not one that sends an explicit null.
    if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
    Answer a = mcp.rpc("initialize", params, "init-1");
    ASSERT_EQ(a.status, 200) << a.raw;
    // The search is case-sensitive on the raw reply, so this also fixes the lower-case spelling of
    // the header name.
    EXPECT_NE(a.raw.find("content-type: application/json"), std::string::npos);
    Json r = a.json();
    // A string id must come back as the same string, since a client matches answers to its
    // requests by id.
    EXPECT_EQ(r["id"], "init-1");
    EXPECT_EQ(r["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(r["result"]["serverInfo"], Json::parse(R"({"name":"quillmere","version":"0.6.11"})"));
    EXPECT_EQ(r["result"]["instructions"], std::string(mcp::MCP_INSTRUCTIONS));
    EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  }
  EXPECT_EQ(mcp.rpc("ping").json()["result"], Json::object());
}

TEST(McpServer, ToolListHoldsTheBuiltinsThenExternalToolsInCodePointOrder) {
  // One handler object serves all three names. The same pointer is needed again at the end,
  // because unregistering with a handler succeeds only for the object that was registered.
  auto tool = std::make_shared<const mcp::ToolHandler>(
      mcp::ToolHandler{"An external tool.", {{"word", mcp::ParamType::text, std::nullopt, "A word."}},
                       [](const Json& a) { return Json{{"echo", a["word"]}}; }});
  {
    McpEndpoint before;  // built before the registrations
    for (const char* name : {"zeta", "Alpha", "beta"}) mcp::register_external_tool(name, tool);
    // This endpoint was asked after the registrations and still lists only the built-in tools: a
    // server takes its tool list when it is created and does not follow the registry afterwards.
    EXPECT_EQ(tool_names(before.rpc("tools/list").json()), kBuiltins);

    McpEndpoint after;
    auto expected = kBuiltins;
    // By code point, capital letters sort before small ones, so Alpha (A is 0x41) comes before
    // beta (b is 0x62), whatever the order of registration.
    expected.insert(expected.end(), {"Alpha", "beta", "zeta"});
    Json list = after.rpc("tools/list").json();
    EXPECT_EQ(tool_names(list), expected);
    // Index 5 is the first place after the five built-in tools, so this is Alpha. Its parameter
    // has no default, which is why word appears under required.
    EXPECT_EQ(list["result"]["tools"][5]["inputSchema"],
              Json::parse(R"({"type":"object","properties":{"word":{"type":"string","description":"A word."}},)"
                          R"("required":["word"]})"));
    Json echoed = after.call("beta", {{"word", "hi"}});
    EXPECT_EQ(echoed["result"]["structuredContent"], Json::parse(R"({"echo":"hi"})"));
  }
  // The registry belongs to the process, so tools left here would show up in the servers of later
  // tests. The endpoint built next confirms that only the built-in tools remain.
  for (const char* name : {"zeta", "Alpha", "beta"}) EXPECT_TRUE(mcp::unregister_external_tool(name, tool));

  McpEndpoint mcp;
  Json list = mcp.rpc("tools/list").json();
  ASSERT_EQ(tool_names(list), kBuiltins);
  // A reference into list, which must therefore outlive it. The assertion just before guarantees
  // that index 3 exists and is search_memory.
  const Json& search = list["result"]["tools"][3];
  EXPECT_EQ(search["description"],
            "Search recorded chat turns for matches to a query string.\n\nCase-insensitive substring match. Faster "
            "than the vector retrieval path\n(no embedding required); use it when the user asks \"did I talk about "
            "X\"\nor \"find my chat where I discussed Y\".");
  // Only query is required. A parameter with a default is left out of required, even when that
  // default is null, as for project_id, whose type is then a choice between string and null.
  EXPECT_EQ(search["inputSchema"], Json::parse(R"({"type":"object","properties":{
      "query":{"type":"string"},
      "project_id":{"anyOf":[{"type":"string"},{"type":"null"}],"default":null},
      "limit":{"type":"integer","default":10}},"required":["query"]})"));
}

TEST(McpServer, TransportAnswersAndRefusals) {
  McpEndpoint mcp;
  const std::string json = "Content-Type: application/json\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The host name of the server's own page is derived from the page key, and the port is added
  // because the Host and Origin headers carry it. The page cases use this value in both headers.
  const std::string own_page = common::net::page_host(mcp.page_key()) + ":" + std::to_string(mcp.port());
  // An empty host means the server's own address, and an empty in_body means that the body is not
  // checked.
  struct Case {
    const char* name;
    std::string method, target, headers, body, host;
    int status;
    std::string in_body;
  };
  // The cases share one server, and each goes over a connection of its own. Most differ from the
  // plain ping in one respect, so a changed status points to the rule concerned. The page-key
  // cases pair up: the key is accepted with the page's own host, but refused with a plain loopback
  // name.
  const std::vector<Case> cases = {
      {"ping", "POST", "/mcp/", json, ping, "", 200, R"("result":{})"},
      {"json with charset", "POST", "/mcp/", "Content-Type: Application/JSON; charset=utf-8\r\n", ping, "", 200, ""},
      {"mount without slash", "POST", "/mcp", json, ping, "", 307, ""},
      {"GET", "GET", "/mcp/", "", "", "", 405, "Method Not Allowed"},
      {"DELETE", "DELETE", "/mcp/", "", "", "", 405, ""},
      {"text/plain", "POST", "/mcp/", "Content-Type: text/plain\r\n", ping, "", 415, "Unsupported Media Type"},
      {"no content type", "POST", "/mcp/", "", ping, "", 415, ""},
      {"malformed", "POST", "/mcp/", json, "{\"jsonrpc\":", "", 400, R"("code":-32700)"},
      {"batch", "POST", "/mcp/", json, "[" + ping + "]", "", 400, R"("code":-32600)"},
      {"wrong version", "POST", "/mcp/", json, R"({"jsonrpc":"1.0","id":1,"method":"ping"})", "", 400,
       R"("id":1,"error":{"code":-32600)"},
      {"notification", "POST", "/mcp/", json, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "", 202,
       ""},
      {"response", "POST", "/mcp/", json, R"({"jsonrpc":"2.0","id":5,"result":{}})", "", 202, ""},
      {"unknown method", "POST", "/mcp/", json, R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", "", 200,
       R"("code":-32601)"},
      {"params not an object", "POST", "/mcp/", json, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":[]})",
       "", 200, R"("code":-32602)"},
      {"other path", "POST", "/mcp/other", json, ping, "", 404, ""},
      {"host testserver", "POST", "/mcp/", json, ping, "testserver", 400, "Invalid host header"},
      {"host elsewhere", "POST", "/mcp/", json, ping, "evil.example", 400, "Invalid host header"},
      {"origin elsewhere", "POST", "/mcp/", json + "Origin: http://evil.example\r\n", ping, "", 403, ""},
      {"origin 0.0.0.0", "POST", "/mcp/", json + "Origin: http://0.0.0.0:3000\r\n", ping, "", 403, ""},
      {"origin its own page, with the page key", "POST", "/mcp/",
       json + "Origin: http://" + own_page + "\r\nX-Quillmere-Page-Key: " + mcp.page_key() + "\r\n", ping, own_page,
       200, ""},
      {"the key at a plain loopback name", "POST", "/mcp/",
       json + "Origin: http://127.0.0.1:5173\r\nX-Quillmere-Page-Key: " + mcp.page_key() + "\r\n", ping,
       "127.0.0.1:5173", 403, "without the page key"},
      {"origin its own page without the key", "POST", "/mcp/", json + "Origin: http://127.0.0.1:5173\r\n", ping,
       "127.0.0.1:5173", 403, "without the page key"},
      {"origin a loopback page on another port", "POST", "/mcp/", json + "Origin: http://localhost:5173\r\n", ping,
       "localhost:5174", 403, ""},
      {"host localhost any port", "POST", "/mcp/", json, ping, "localhost:9", 200, ""},
      {"sse host elsewhere", "GET", "/mcp/sse", "", "", "evil.example", 400, ""},
      {"sse messages origin elsewhere", "POST", "/mcp/messages/?session_id=x", json + "Origin: http://evil.example\r\n",
       ping, "", 403, ""},
  };
  for (const auto& c : cases) {
    Answer a = mcp.send(c.method, c.target, c.body, c.headers, c.host);
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.raw;
    if (!c.in_body.empty()) {
      EXPECT_NE(a.body.find(c.in_body), std::string::npos) << c.name << "\n" << a.body;
    }
    // An empty in_body skips the body check above, so the rule that a 202 has no body needs its
    // own test here.
    if (c.status == 202) {
      EXPECT_EQ(a.body, "") << c.name;
    }
  }
  // The cap counts bytes as they arrive.
  Answer big = mcp.send("POST", "/mcp/", std::string((4u << 20) + 16, ' '));
  EXPECT_EQ(big.status, 413);
}

TEST(McpServer, ArgumentsAreCheckedBeforeAnyHandlerRuns) {
  McpEndpoint mcp;
  struct Case {
    const char* tool;
    Json arguments;
    std::string message_part;
  };
  // Each row breaks one type rule, and the message must quote the argument at fault. Nothing is
  // converted: the string 5 and the value true are no integers, and 2.5 has a fraction. The last
  // row passes an array where the arguments object belongs.
  for (const auto& c : {Case{"get_context", {{"limit", "5"}}, "'limit'"},
                        Case{"get_context", {{"limit", true}}, "'limit'"},
                        Case{"get_context", {{"limit", 2.5}}, "'limit'"},
                        Case{"get_context", {{"project_id", 7}}, "'project_id'"},
                        Case{"get_chat_history", Json::object(), "'chat_session_id'"},
                        Case{"search_memory", {{"query", "x"}, {"project_id", Json::array()}}, "'project_id'"},
                        Case{"get_context", Json::array(), "object"}}) {
    Json r = mcp.rpc("tools/call", Json{{"name", c.tool}, {"arguments", c.arguments}}).json();
    ASSERT_TRUE(r.contains("error")) << r.dump();
    // Bad arguments are a JSON-RPC error with code -32602. This differs from an unknown tool,
    // further down, which comes back as a normal result with isError set.
    EXPECT_EQ(r["error"]["code"], -32602);
    EXPECT_NE(r["error"]["message"].get<std::string>().find(c.message_part), std::string::npos) << r.dump();
  }
  // Integral floats and null where null is allowed pass.
  EXPECT_EQ(mcp.call("get_context", {{"limit", 3.0}})["result"]["isError"], false);
  EXPECT_EQ(mcp.call("search_memory", {{"query", "x"}, {"project_id", nullptr}})["result"]["isError"], false);
  Json unknown = mcp.call("no_such_tool", Json::object());
  EXPECT_EQ(unknown["result"]["isError"], true);
  EXPECT_EQ(unknown["result"]["content"][0]["text"], "Unknown tool: no_such_tool");
}

TEST(McpServer, ResultsCarryTheObjectAsTextAndStructuredContent) {
  McpEndpoint mcp;
  // Three blanks trim to an empty query. The tool reports this in its own error field, yet isError
  // stays false, because the handler ran and returned an object.
  Json r = mcp.call("search_memory", {{"query", "   "}});
  const Json& result = r["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"], Json::parse(R"({"query":"","matches":[],"count":0,"error":"empty_query"})"));
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  // The text is parsed before the comparison, so spacing and the like in the serialized form may
  // change as long as both forms hold the same object.
  EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);
}

TEST(McpServer, AFailingHandlerIsAToolErrorAndTheServerStaysUp) {
  McpEndpoint mcp;
  {
    auto c = mcp.db.conn();
    // The cast makes SQLite store the bytes as text without checking them. The last byte, ff,
    // never occurs in UTF-8, so reading this row back gives the handler a string that cannot go
    // into JSON as it is.
    c.execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, text, recorded_at)"
        " VALUES ('s', 1, 'p1', CAST(x'6f6bff' AS TEXT), '2026-01-01')");
    // Needed so that the server's own connections see the row; an uncommitted insert would be
    // invisible to them.
    c.commit();
  }
  Json r = mcp.call("get_context", {{"project_id", "p1"}});
  // The failure arrives as a tool result and not as a protocol error, and its text names the tool.
  // The ping afterwards shows that the server still answers.
  EXPECT_EQ(r["result"]["isError"], true) << r.dump();
  EXPECT_NE(r["result"]["content"][0]["text"].get<std::string>().find("get_context"), std::string::npos);
  EXPECT_EQ(mcp.rpc("ping").status, 200);

  // A missing table is a failed call too.
  mcp.db.conn().executescript("DROP TABLE chat_sessions");
  EXPECT_EQ(mcp.call("list_chat_sessions", Json::object())["result"]["isError"], true);
  // The planted row is still in its table and chat_sessions is gone, yet this call, without a
  // project, succeeds: one tool's failure does not spread to the others.
  EXPECT_EQ(mcp.call("get_context", Json::object())["result"]["isError"], false);
}

TEST(McpServer, CallsSucceedWhileAnotherConnectionHoldsTheWriteLock) {
  McpEndpoint mcp;
  // Two flags tie the threads together: locked tells the test that the write lock is held, and
  // calls_done tells the writer that it may let go.
  std::atomic<bool> calls_done{false};
  std::atomic<bool> locked{false};
  std::thread writer([&] {
    auto c = mcp.db.conn();
    // BEGIN IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would wait for the
    // first write. The flag is set only after the insert, so the calls start under a lock that is
    // really held.
    c.execute("BEGIN IMMEDIATE");
    c.execute("INSERT INTO chat_sessions (id, provider_id, external_session_id) VALUES ('w', 'p', 'e')");
    locked = true;
    for (int i = 0; i < 300 && !calls_done; ++i) std::this_thread::sleep_for(10ms);  // at most 3 s
    // The rollback drops the inserted session and frees the lock, whether the calls finished or
    // the 3 s ran out.
    c.rollback();
  });
  while (!locked) std::this_thread::sleep_for(1ms);
  for (const char* tool : {"get_context", "list_chat_sessions", "get_dashboard_stats"})
    EXPECT_EQ(mcp.call(tool, Json::object())["result"]["isError"], false) << tool;
  // Called apart from the loop because query is required; with an empty object it would be refused
  // before it reached the database.
  EXPECT_EQ(mcp.call("search_memory", {{"query", "x"}})["result"]["isError"], false);
  // Must be set before the join, or the test would sit out the rest of the writer's 3 s.
  calls_done = true;
  writer.join();
}

// --- SSE -------------------------------------------------------------------

// A raw client connection that stays open: reads as bytes arrive.
class RawStream {
 public:
  // Sends the request and returns without reading. A failed connection throws, so a test never
  // goes on with a stream that has no socket.
  RawStream(std::uint16_t port, const std::string& request) {
    fd_ = testsupport::connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("connect");
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~RawStream() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so a second call, such as the destructor's after an explicit
    // close, does not close a descriptor that may by then belong to something else.
    fd_ = -1;
  }
  /// Reads until `needle` has arrived (counting from `from`) or the peer
  /// closed or 5 s passed; returns whether it arrived.
  bool read_until(const std::string& needle, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Searches what has already arrived before it touches the socket, so a needle received
    // together with an earlier one is found at once.
    while (text.find(needle, from) == std::string::npos) {
      if (closed || std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      // Waits in steps of 100 ms and goes back to the deadline check when nothing came, so a
      // silent peer cannot hold the loop much beyond 5 s.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // End of stream and a read error count alike. The loop then searches once more and returns
      // false if the needle is still missing.
      if (n <= 0) closed = true;
      else text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything received so far, headers and chunk framing included. It is never cut, so positions
  // found in it stay valid for a later read_until.
  std::string text;
  bool closed = false;

 private:
  int fd_ = -1;
};

std::string sse_request(const McpEndpoint& mcp) {
  return "GET /mcp/sse HTTP/1.1\r\nHost: " + mcp.host() + "\r\nAccept: text/event-stream\r\n\r\n";
}

std::string session_of(const std::string& text) {
  auto at = text.find("session_id=");
  // 11 is the length of the text searched for, and 32 that of an id. If the stream has not
  // delivered the whole id, the result is shorter, so callers first wait for the blank line that
  // follows it.
  return at == std::string::npos ? "" : text.substr(at + 11, 32);
}

template <class Pred>
bool eventually(Pred pred) {
  // Up to 500 tries 10 ms apart, about 5 s, with one last try after the final sleep. It is for
  // state that the server changes on its own thread some time after the client acted.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(McpSse, EndpointEventThenAnswersAsMessageEvents) {
  McpEndpoint mcp;
  RawStream stream(mcp.port(), sse_request(mcp));
  ASSERT_TRUE(stream.read_until("event: endpoint"));
  // The response headers end with a blank line too, so the search starts at the event name. Only
  // then does finding it mean that the whole event, id included, has arrived.
  ASSERT_TRUE(stream.read_until("\r\n\r\n", stream.text.find("event: endpoint")));
  EXPECT_NE(stream.text.find("content-type: text/event-stream"), std::string::npos) << stream.text;
  const std::string id = session_of(stream.text);
  ASSERT_EQ(id.size(), 32u) << stream.text;
  EXPECT_NE(stream.text.find("event: endpoint\r\ndata: /mcp/messages/?session_id=" + id + "\r\n\r\n"),
            std::string::npos);

  const std::string target = "/mcp/messages/?session_id=" + id;
  // The POST is answered with a bare acknowledgement; the result of the call travels down the open
  // stream as a message event carrying id 41.
  Answer accepted = mcp.send("POST", target, R"({"jsonrpc":"2.0","id":41,"method":"tools/list"})");
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, "Accepted");
  ASSERT_TRUE(stream.read_until("event: message"));
  ASSERT_TRUE(stream.read_until("\r\n\r\n", stream.text.find("event: message")));
  EXPECT_NE(stream.text.find(R"(data: {"jsonrpc":"2.0","id":41,"result":{"tools":[{"name":"get_context")"),
            std::string::npos);
  // A notification is accepted and answers nothing; a keep-alive comment follows a quiet spell.
  EXPECT_EQ(mcp.send("POST", target, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  EXPECT_TRUE(stream.read_until(": ping\r\n\r\n"));

  struct Case {
    std::string target, headers, body;
    int status;
    const char* text;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // The first three rows fail on the session: a missing or badly formed id gives 400, a
  // well-formed but unknown one 404. The rest use the live session, so their refusals come from
  // the content type or the body. The last body is valid JSON but no message.
  for (const auto& c : std::vector<Case>{
           {"/mcp/messages/", json, "{}", 400, "session_id is required"},
           {"/mcp/messages/?session_id=xyz", json, "{}", 400, "Invalid session ID"},
           {"/mcp/messages/?session_id=" + std::string(32, '0'), json, "{}", 404, "Could not find session"},
           {target, "Content-Type: text/plain\r\n", "{}", 415, ""},
           {target, json, "{nope", 400, "Could not parse message"},
           {target, json, R"({"jsonrpc":"2.0"})", 400, "Could not parse message"},
       }) {
    Answer a = mcp.send("POST", c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.target << "\n" << a.raw;
    // Searching for an empty string always succeeds, so the 415 row checks only its status.
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
  }
}

TEST(McpSse, SessionsAreBoundedAndEndWithTheirStream) {
  McpEndpoint mcp;
  auto first = std::make_unique<RawStream>(mcp.port(), sse_request(mcp));
  RawStream second(mcp.port(), sse_request(mcp));
  ASSERT_TRUE(first->read_until("session_id="));
  ASSERT_TRUE(second.read_until("session_id="));
  // Waits for the end of the endpoint event, so that the id read from this text later on is
  // complete.
  ASSERT_TRUE(first->read_until("\r\n\r\n", first->text.find("session_id=")));
  // Both streams have shown their ids by now, so both sessions are registered when they are
  // counted.
  EXPECT_EQ(mcp.server().sse_session_count(), 2u);
  RawStream third(mcp.port(), sse_request(mcp));
  ASSERT_TRUE(third.read_until("Too many SSE sessions"));
  // The limit of two is reached, so the third stream is refused with an ordinary reply and the two
  // open ones stay as they are.
  EXPECT_EQ(testsupport::raw_status(third.text), 503);

  // The client leaves: the keep-alive write or the hang-up watch ends the stream.
  const std::string gone_id = session_of(first->text);
  first->close();
  // The server notices the closed socket only some time later, so the count is polled instead of
  // read once.
  ASSERT_TRUE(eventually([&] { return mcp.server().sse_session_count() == 1; }));
  EXPECT_EQ(mcp.send("POST", "/mcp/messages/?session_id=" + gone_id, R"({"jsonrpc":"2.0","id":1,"method":"ping"})")
                .status,
            404);

  // Shutdown ends the rest cleanly (the terminating chunk) and refuses new streams.
  mcp.server().shutdown();
  // A chunk of length zero is the regular end of a chunked body, so the client can tell a finished
  // stream from a broken connection.
  EXPECT_TRUE(second.read_until("0\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return mcp.server().sse_session_count() == 0; }));
  // The listener still accepts connections after the MCP shutdown, so the refusal is an HTTP 503
  // and not a failed connect.
  RawStream late(mcp.port(), sse_request(mcp));
  EXPECT_TRUE(late.read_until("HTTP/1.1 503"));
}

}  // namespace
