/*
 * Answers MCP requests from one ordered tool list over two transports, plain HTTP and SSE. Both
 * feed handle_message, which picks the method and passes tool calls to call_tool, whose work runs
 * off the event loop. HTTP turns the outcome into a status and a body, while SSE gets the JSON
 * value back through its handler. The tool list is read without a lock, so tools have to be added
 * before requests are served.
 */
#include "core/mcp/server.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "core/mcp/jsonrpc.hpp"

namespace core::mcp {
namespace net = common::net;

namespace {

net::Task<void> send_json(net::ResponseWriter& writer, int status, const Json& body) {
  net::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = jsonrpc::to_text(body);
  co_await writer.send(std::move(r));
}

// Reports a tool failure inside a successful JSON-RPC result, marked by isError, in contrast to a
// protocol error object.
Json tool_error_result(std::string text) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", true}};
}

}  // namespace

McpServer::McpServer(McpServerSettings settings) : settings_(std::move(settings)) {}

// Closes the SSE sessions even when the owner never called shutdown.
McpServer::~McpServer() { shutdown(); }

// Appends without looking for duplicates. Under a repeated name both entries would be listed, but
// a call would reach the first.
void McpServer::add_tool(std::string name, ToolHandlerPtr tool) { tools_.emplace_back(std::move(name), std::move(tool)); }

Json McpServer::initialize_result(const Json& params) const {
  // The first supported version is the default. It is replaced only when the client asks for a
  // version in the list, so an unknown, absent or non-text version still gets an answer instead of
  // an error.
  std::string version(SUPPORTED_PROTOCOL_VERSIONS.front());
  if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
    const auto& asked = it->get_ref<const std::string&>();
    if (std::find(SUPPORTED_PROTOCOL_VERSIONS.begin(), SUPPORTED_PROTOCOL_VERSIONS.end(), asked) !=
        SUPPORTED_PROTOCOL_VERSIONS.end())
      version = asked;
  }
  return Json{{"protocolVersion", version},
              {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
              {"serverInfo", Json{{"name", settings_.name}, {"version", settings_.version}}},
              {"instructions", settings_.instructions}};
}

Json McpServer::tools_list_result() const {
  Json tools = Json::array();
  for (const auto& [name, tool] : tools_)
    tools.push_back(Json{{"name", name}, {"description", tool->description}, {"inputSchema", input_schema(*tool)}});
  return Json{{"tools", std::move(tools)}};
}

// Malformed params and arguments that do not bind give an INVALID_PARAMS error; an unknown tool
// name or a throwing tool gives an ordinary result with isError set.
net::Task<Json> McpServer::call_tool(const Json& id, const Json& params) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    co_return jsonrpc::error(id, jsonrpc::INVALID_PARAMS, "params.name must be a string");
  const std::string& tool_name = name->get_ref<const std::string&>();
  auto found = std::find_if(tools_.begin(), tools_.end(), [&](const auto& t) { return t.first == tool_name; });
  if (found == tools_.end()) co_return jsonrpc::result(id, tool_error_result("Unknown tool: " + tool_name));
  ToolHandlerPtr tool = found->second;
  Json arguments;
  try {
    // Absent arguments reach the binder as null. Binding happens before the offload, so a refused
    // call never occupies a worker.
    arguments = bind_arguments(*tool, params.value("arguments", Json()));
  } catch (const InvalidArguments& e) {
    co_return jsonrpc::error(id, jsonrpc::INVALID_PARAMS, std::string("Invalid arguments for tool ") + tool_name + ": " + e.what());
  }
  Json result;
  // The job captures locals by reference. They live in this coroutine's frame, which stays
  // suspended until the job is done, and the result is read only after that.
  std::function<void()> job = [&] {
    try {
      Json object = tool->fn(arguments);
      // The text is written here, inside the guard, so that a value that
      // cannot be written as JSON (text that is no UTF-8) fails this call
      // only.
      std::string text = common::dumps(object, common::json_style::indent2_utf8);
      // The text was made first because the object is moved from here.
      result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
                    {"structuredContent", std::move(object)},
                    {"isError", false}};
    } catch (const std::exception& e) {
      result = tool_error_result(std::string("Error executing tool ") + tool_name + ": " + e.what());
    }
  };
  co_await net::offload_database(std::move(job));
  co_return jsonrpc::result(id, std::move(result));
}

net::Task<std::optional<Json>> McpServer::handle_message(Json message) {
  // SSE messages arrive here without the checks serve_http makes, so the kind is tested again.
  // Notifications, responses and invalid messages all yield no answer.
  if (jsonrpc::classify(message) != jsonrpc::Kind::request) co_return std::nullopt;
  const Json id = message.at("id");
  const std::string method = message.at("method").get<std::string>();
  // Only a missing key gets the empty default: an explicit null, like an array, is refused on the
  // next line.
  Json params = message.value("params", Json::object());
  if (!params.is_object()) co_return jsonrpc::error(id, jsonrpc::INVALID_PARAMS, "params must be an object");
  if (method == "initialize") co_return jsonrpc::result(id, initialize_result(params));
  if (method == "ping") co_return jsonrpc::result(id, Json::object());
  if (method == "tools/list") co_return jsonrpc::result(id, tools_list_result());
  if (method == "tools/call") {
    Json answer = co_await call_tool(id, params);
    co_return answer;
  }
  co_return jsonrpc::error(id, jsonrpc::METHOD_NOT_FOUND, "Method not found");
}

// Checks run from cheap to costly: path, method and content type are settled from the request head
// before the body is read, and the body is limited in size before it is parsed.
net::Task<void> McpServer::serve_http(net::Request& request, net::ResponseWriter& writer, std::string sub_path) {
  if (sub_path != "/") {
    net::Response r;
    r.status = 404;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = "Not Found";
    co_await writer.send(std::move(r));
    co_return;
  }
  if (request.method != "POST") {
    net::Response r;
    r.status = 405;
    r.headers.set("allow", "POST");
    r.headers.set("content-type", "application/json");
    r.body = jsonrpc::to_text(jsonrpc::error(nullptr, -32000, "Method Not Allowed"));
    co_await writer.send(std::move(r));
    co_return;
  }
  if (!jsonrpc::is_json_content_type(request.headers.get("content-type").value_or(""))) {
    co_await send_json(writer, 415,
                       jsonrpc::error(nullptr, jsonrpc::INVALID_REQUEST,
                                      "Unsupported Media Type: Content-Type must be application/json"));
    co_return;
  }
  auto read = co_await request.read_body(settings_.max_body_bytes);
  if (read.status == net::BodyRead::Status::too_large) {
    co_await send_json(writer, 413, jsonrpc::error(nullptr, jsonrpc::INVALID_REQUEST, "Request body too large"));
    co_return;
  }
  if (read.status == net::BodyRead::Status::failed) {
    co_await send_json(writer, 400, jsonrpc::error(nullptr, jsonrpc::INVALID_REQUEST, "Failed to read body"));
    co_return;
  }
  std::optional<Json> message = co_await jsonrpc::parse_message(std::move(read.body));
  if (!message) {
    co_await send_json(writer, 400, jsonrpc::error(nullptr, jsonrpc::PARSE_ERROR, "Parse error"));
    co_return;
  }
  const auto kind = jsonrpc::classify(*message);
  if (kind == jsonrpc::Kind::invalid) {
    // A usable id is echoed even on an invalid message: {"id": 7, "method": "ping"} lacks the
    // version and is refused under id 7, while an id of true becomes null. The object test is
    // needed because value throws on other JSON types.
    Json id = message->is_object() ? message->value("id", Json()) : Json();
    if (!jsonrpc::is_valid_id(id)) id = nullptr;
    co_await send_json(writer, 400, jsonrpc::error(id, jsonrpc::INVALID_REQUEST, "Invalid Request"));
    co_return;
  }
  // Notifications and responses are acknowledged with an empty 202 and go no further.
  if (kind != jsonrpc::Kind::request) {
    net::Response r;
    r.status = 202;
    co_await writer.send(std::move(r));
    co_return;
  }
  // The message is known to be a request here, and handle_message returns nothing only for other
  // kinds, so the answer can be dereferenced below.
  std::optional<Json> answer = co_await handle_message(std::move(*message));
  std::string body;
  // Written (and freed) off the loop: a tool's answer may run to megabytes.
  co_await net::offload([&] {
    try {
      body = jsonrpc::to_text(*answer);
    } catch (const std::exception& e) {
      body = jsonrpc::to_text(jsonrpc::error(answer->value("id", Json()), jsonrpc::INTERNAL_ERROR, e.what()));
    }
    answer.reset();
  });
  net::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  co_await writer.send(std::move(r));
}

// The transport holds a shared pointer, so the server outlives its owner's reference while the
// transport exists. The server must itself be owned by a shared_ptr, or shared_from_this throws.
api::McpTransport McpServer::http_app() {
  auto self = shared_from_this();
  return [self](net::Request& request, net::ResponseWriter& writer, std::string sub_path) -> net::Task<void> {
    return self->serve_http(request, writer, std::move(sub_path));
  };
}

api::McpTransport McpServer::sse_app() {
  if (!sse_) {
    // The server owns the SSE transport, which owns this handler. A shared pointer here would form
    // a cycle and the server would never be destroyed.
    std::weak_ptr<McpServer> weak = weak_from_this();
    SseTransport::MessageHandler handler = [weak](Json message) -> net::Task<std::optional<Json>> {
      // Once locked, the pointer keeps the server alive across the await; a message that comes
      // after its destruction gets no answer.
      auto self = weak.lock();
      if (!self) co_return std::nullopt;
      std::optional<Json> answer = co_await self->handle_message(std::move(message));
      co_return answer;
    };
    SseOptions options = settings_.sse;
    // The server-wide body limit replaces whatever the SSE options carried, so both transports
    // share one limit.
    options.max_body_bytes = settings_.max_body_bytes;
    sse_ = std::make_unique<SseTransport>(std::move(handler), std::move(options));
  }
  auto self = shared_from_this();
  // Each call returns a new function, but all of them serve the single transport created on the
  // first call and so share its sessions.
  return [self](net::Request& request, net::ResponseWriter& writer, std::string sub_path) -> net::Task<void> {
    return self->sse_->serve(request, writer, std::move(sub_path));
  };
}

void McpServer::shutdown() {
  // Without an earlier sse_app call there is no transport and nothing to close. Plain HTTP keeps
  // no sessions here.
  if (sse_) sse_->close_all();
}

std::size_t McpServer::sse_session_count() const { return sse_ ? sse_->session_count() : 0; }

}  // namespace core::mcp
