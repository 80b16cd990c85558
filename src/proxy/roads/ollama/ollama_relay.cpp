/*
 * Passes answers from an Ollama server on to the client. In the streaming path each piece is
 * written to the client first and then fed to the line reader, and when the stream is over the
 * reader's counts become the turn's figures, which are handed to a completion callback. The
 * metadata path is a single bounded request and reply without any counting. Upstream failures are
 * turned into replies to the client instead of escaping as exceptions.
 */
#include "proxy/roads/ollama/ollama_relay.hpp"
#include "proxy/upstream/headers.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/roads/base/adapters.hpp"
#include "proxy/roads/relay/relay_common.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/body_reader.hpp"
#include "proxy/shared/http_errors.hpp"

namespace proxy::roads {
namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

// Gives all four timeouts the same value.
constexpr net::Timeouts uniform(std::chrono::milliseconds each) { return net::Timeouts{each, each, each, each}; }
constexpr net::Timeouts STREAM_TIMEOUTS = uniform(std::chrono::seconds(300));
constexpr net::Timeouts METADATA_TIMEOUTS = uniform(std::chrono::seconds(30));
// Error bodies of a failed (non-200) stream opening and metadata answers.
constexpr std::size_t UPSTREAM_BODY_LIMIT = 256u << 20;

// "application/json; charset=utf-8" becomes "application/json", and "text/plain; charset=latin-1"
// becomes "text/plain; charset=utf-8". Without a semicolon the whole value is taken.
std::string media_type_without_parameters(const std::string& content_type) {
  std::string media = content_type.substr(0, content_type.find(';'));
  // A text media type is sent with its charset, as the server's plain replies are.
  if (media.rfind("text/", 0) == 0) media += "; charset=utf-8";
  return media;
}

}  // namespace

net::Task<void> _stream_ollama(net::ResponseWriter& writer, net::HttpClient& client, OllamaStreamCall call,
                               tokenizers::EstimateCounter& counter) {
  std::unique_ptr<net::ResponseStream> upstream =
      co_await open_upstream_stream(writer, client, call.upstream_url, call.forward_headers, std::move(call.body),
                                    STREAM_TIMEOUTS, call.upstream_url);
  // Without an upstream stream there is nothing to relay, and the completion callback does not
  // run.
  if (!upstream) co_return;

  const auto content_type = upstream->headers().get("content-type");
  if (upstream->status() != 200) {
    net::Response reply;
    reply.status = upstream->status();
    // The error is kept and handled after the try block because co_await is not allowed inside a
    // catch handler.
    std::optional<net::HttpClientError> read_failure;
    try {
      reply.body = co_await upstream->read_rest(UPSTREAM_BODY_LIMIT);
    } catch (const net::HttpClientError& e) {
      read_failure = e;
    }
    upstream->close();
    if (read_failure) {
      adapters::warn_upstream_unreachable(call.upstream_url, *read_failure);
      co_await writer.send(adapters::connection_error_response(*read_failure, false));
      co_return;
    }
    reply.headers.set("content-type", content_type.value_or("application/json"));
    upstream::copy_retry_reply_headers(upstream->headers(), reply.headers);
    co_await writer.send(std::move(reply));
    // An answer other than 200 ends here: its status and body reach the client, but no figures are
    // reported for the turn.
    co_return;
  }

  net::Headers headers = adapters::receipt_headers("ollama", "ollama", true);
  headers.set("content-type", content_type.value_or("application/x-ndjson"));
  upstream::copy_retry_reply_headers(upstream->headers(), headers);

  const bool chat_shape = call.endpoint == "chat";
  OllamaStreamFigures figures;
  OllamaLineReader reader(chat_shape, counter);
  bool broken = false;
  // If the client is already gone the loop is skipped, yet the steps after it still run, so the
  // turn is completed with whatever was counted.
  bool client_gone = !co_await writer.begin_stream(200, std::move(headers));
  // The time to the first piece is measured from here, after the client's stream was begun, and is
  // set only once.
  const auto start = std::chrono::steady_clock::now();
  while (!client_gone) {
    std::optional<std::string> chunk = co_await next_upstream_piece(*upstream, client_gone, broken);
    if (!chunk) break;
    if (!figures.ttft_ms) figures.ttft_ms = elapsed_ms(start);
    // Writing comes before counting, so a piece that could not be delivered does not enter the
    // counts.
    if (!co_await writer.write(*chunk)) {
      client_gone = true;
      break;
    }
    reader.feed(*chunk);
  }
  upstream->close();
  // Must precede the reading of the counts: a final line without a line feed is examined only
  // here, and it may carry the provider's totals.
  reader.finish();
  figures.output_tokens = reader.output_tokens();
  figures.input_tokens = reader.input_tokens();
  figures.incomplete = broken;
  // Zero means no usable output count was seen, for instance when the stream broke before the
  // final line. The counter's total for the relayed text is used then and marked as an estimate.
  if (figures.output_tokens == 0) {
    figures.output_tokens = counter.total();
    figures.output_estimated = true;
  }
  co_await finish_client_stream(writer, broken, client_gone);
  // Runs after the client's stream is finished, and the recording is handed over as a task instead
  // of being awaited here.
  if (call.on_turn_complete) {
    auto executor = co_await boost::asio::this_coro::executor;
    start_turn_task(call.app, executor, call.on_turn_complete(figures));
  }
}

// Forwards the client's method, body and content type, but no other request headers. An oversized
// body gives 413 and a failed read 400, both before the server is contacted.
net::Task<void> _proxy_ollama_metadata(server::RouteCall& call, net::HttpClient& client, std::string_view base_url,
                                       std::string_view path) {
  auto read = co_await call.request.read_body(server::MAX_BODY_BYTES);
  if (read.status == net::BodyRead::Status::too_large)
    throw shared::_openai_http_error(413, "Request body exceeds " + std::to_string(server::MAX_BODY_BYTES) + " bytes");
  if (read.status == net::BodyRead::Status::failed)
    throw shared::_openai_http_error(400, "Failed to read body: " + read.error);

  net::ClientRequest request;
  request.method = call.request.method;
  request.url = std::string(base_url);
  while (!request.url.empty() && request.url.back() == '/') request.url.pop_back();
  request.url += path;
  request.headers.set("content-type", call.request.headers.get("content-type").value_or("application/json"));
  request.body = std::move(read.body);
  request.timeouts = METADATA_TIMEOUTS;
  // Tied to the client's connection, so the upstream request can be cancelled once the client
  // leaves.
  request.cancel = call.writer.client_gone_signal();

  // Left empty when the request throws; the reply is then sent outside the catch handler, where
  // co_await is permitted.
  std::optional<net::ClientResponse> answer;
  std::string failure;
  try {
    answer = co_await client.request(std::move(request), UPSTREAM_BODY_LIMIT);
  } catch (const net::HttpClientError& e) {
    failure = e.what();
  }
  if (!answer) {
    Json body;
    body["error"] = "Ollama unavailable: " + failure;
    co_await call.writer.send(shared::json_response(503, body));
    co_return;
  }
  net::Response reply;
  // The server's own status is kept, so its error answers also reach the client as they are; 503
  // is sent only when no answer came.
  reply.status = answer->status;
  reply.headers.set("content-type",
                    media_type_without_parameters(answer->headers.get("content-type").value_or("application/json")));
  reply.body = std::move(answer->body);
  co_await call.writer.send(std::move(reply));
}

}  // namespace proxy::roads
