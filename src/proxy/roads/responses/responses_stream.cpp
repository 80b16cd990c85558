#include "proxy/roads/responses/responses_stream.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/roads/chat/chat_stream.hpp"
#include "proxy/roads/base/handler_helpers.hpp"
#include "proxy/roads/relay/relay_common.hpp"
#include "proxy/server/app.hpp"

namespace proxy::roads {
namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kProtocol = "openai-responses";

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view strip_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// A member that is present and set, else an empty object.
Json set_member_or_empty(const Json& object, const char* key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && common::is_set(*it)) return *it;
  }
  return Json::object();
}

}  // namespace

void ResponsesTerminalReader::feed(std::string_view chunk) {
  // The bytes kept from earlier chunks hold no boundary, except one that
  // the new chunk completes.
  const std::size_t from = buffer_.empty() ? 0 : buffer_.size() - 1;
  buffer_.append(chunk);
  std::size_t pos = 0;
  for (std::size_t cut = buffer_.find("\n\n", from); cut != std::string::npos; cut = buffer_.find("\n\n", pos)) {
    read_event(std::string_view(buffer_).substr(pos, cut - pos));
    pos = cut + 2;
  }
  buffer_.erase(0, pos);
}

void ResponsesTerminalReader::read_event(std::string_view event) {
  std::size_t start = 0;
  while (start <= event.size()) {
    std::size_t end = event.find_first_of("\r\n", start);
    std::string_view line = event.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.substr(0, 5) == "data:") read_payload(strip_ascii(line.substr(5)));
    if (end == std::string_view::npos) break;
    start = end + ((event[end] == '\r' && end + 1 < event.size() && event[end + 1] == '\n') ? 2 : 1);
  }
}

void ResponsesTerminalReader::read_payload(std::string_view payload) {
  if (payload.empty() || payload == "[DONE]") return;
  Json value;
  try {
    value = common::parse_json(payload);
  } catch (const std::exception&) {
    return;
  }
  if (!value.is_object()) return;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind != "response.completed" && kind != "response.incomplete" && kind != "response.failed") return;
  const Json response = set_member_or_empty(value, "response");
  const Json usage = set_member_or_empty(response, "usage");
  input_ = integer_member(usage, "input_tokens");
  output_ = integer_member(usage, "output_tokens");
  std::tie(cached_, cache_source_) = _cached_usage(usage, "responses");
  incomplete_ = kind != "response.completed";
}

net::Task<void> _stream_responses(server::ProxyApp& app, net::ResponseWriter& writer, ResponsesStreamArgs args) {
  std::unique_ptr<net::ResponseStream> upstream = co_await open_sse_relay(
      app, writer, args.upstream_url, args.forwarded_body, args.forward_headers, args.provider_id, kProtocol);
  if (!upstream) co_return;

  ResponsesTerminalReader reader;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::int64_t> first_at;
  std::optional<net::HttpClientError> broke_off;
  bool client_gone = false;
  std::exception_ptr failure;
  try {
    for (;;) {
      const std::optional<std::string_view> chunk = co_await upstream->read_arrived_view();
      if (!chunk) break;
      if (!first_at) first_at = elapsed_ms(start);
      const bool written = co_await write_relayed_piece(writer, *upstream, *chunk);
      if (!written) {
        client_gone = true;
        break;
      }
      // Read only after the bytes went on, so reading never delays them.
      reader.feed(*chunk);
    }
  } catch (const net::HttpClientError& e) {
    // Closed for a client that hung up: not a broken upstream.
    if (is_client_hangup(e)) client_gone = true;
    else broke_off = e;
  } catch (...) {
    failure = std::current_exception();
  }
  upstream->close();

  TurnFigures figures;
  figures.actual_input = reader.input();
  figures.actual_output = reader.output();
  figures.cached_input_tokens = reader.cached();
  figures.cache_measurement_source = reader.cache_source();
  figures.ttft_ms = first_at;
  figures.incomplete = reader.incomplete();
  co_await start_turn_record(app, args.on_turn_complete, std::move(figures));

  co_await close_sse_relay(writer, args.upstream_url, broke_off, failure, client_gone);
}

}  // namespace proxy::roads
