/*
 * Builds the address and JSON body of an embedding request and posts JSON as a blocking call that
 * can be interrupted. The post runs a coroutine on an event loop owned by the call and driven by
 * the calling thread, which checks the stop callback between steps.
 */
#include "quillmere/layer3/ollama_embed.hpp"

#include <utility>  // before Asio (Boost 1.74 needs std::exchange)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>

#include "common/json_text.hpp"
#include "common/net/http.hpp"

namespace quillmere::layer3 {

std::string ollama_embed_url() {
  std::string base = "http://127.0.0.1:11434";
  // The first variable that is set and not empty wins; an empty one counts as unset and falls
  // through to the next, then to the local default.
  for (const char* name : {"TY_OLLAMA_URL", "OLLAMA_BASE_URL"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      base = v;
      break;
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/embed";
}

std::string embed_request_body(const std::vector<std::string>& texts) {
  nlohmann::ordered_json body;
  body["model"] = std::string(_EMBED_MODEL);
  body["input"] = texts;
  return common::dumps(body, common::json_style::standard);
}

EmbedHttpReply http_post_json(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                              const std::function<bool()>& stop) {
  namespace net = common::net;
  net::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.add("Content-Type", "application/json");
  request.body = body;
  request.timeouts = net::Timeouts{timeout, timeout, timeout, timeout};

  // A private event loop on this thread, so that a stop request can drop the
  // exchange: stopping the loop and destroying it closes the socket.
  boost::asio::io_context ioc{1};
  std::optional<net::ClientResponse> response;
  std::exception_ptr error;
  bool finished = false;
  {
    net::HttpClient client(ioc.get_executor(), net::ClientOptions{.max_idle_per_host = 0});
    boost::asio::co_spawn(
        ioc,
        [&]() -> net::Task<void> {
          auto r = co_await client.request(std::move(request), 64u << 20);
          response.emplace(std::move(r));
        },
        [&](std::exception_ptr e) {
          // Runs inside run_one_for() on the calling thread, so these locals need no lock. The
          // pointer is null when the coroutine ended normally.
          error = e;
          finished = true;
        });
    while (!finished) {
      if (stop && stop()) {
        ioc.stop();
        break;
      }
      // Returns after one handler or 25 ms, whichever comes first, so stop() is polled even while
      // the network is silent. The check comes before the first step, so a stop that is already
      // requested ends the call before the coroutine runs.
      ioc.run_one_for(std::chrono::milliseconds(25));
    }
  }
  // Only a stop leaves the loop unfinished; an exchange that completed is reported even if a stop
  // is requested just afterwards.
  if (!finished) throw EmbedInterrupted();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const net::HttpClientError& e) {
      // Client errors are rethrown with their kind in front of the message; other exception types
      // pass through unchanged.
      throw std::runtime_error(e.kind() + ": " + e.what());
    }
  }
  return EmbedHttpReply{response->status, std::move(response->body)};
}

}  // namespace quillmere::layer3
