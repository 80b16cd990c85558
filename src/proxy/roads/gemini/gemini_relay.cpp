/*
 * Passes one Gemini stream on to the client and gathers its token figures on the side. For each
 * piece, _stream_gemini writes first and then feeds the reader, which cuts the bytes into
 * outermost JSON objects and takes counts and text from each. The reader keeps its state between
 * pieces, so they must be fed in order. The figures are put together after the last piece, and the
 * client's response is finished before the turn callback starts.
 */
#include "proxy/roads/gemini/gemini_relay.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/pytext.hpp"
#include "proxy/roads/base/adapters.hpp"
#include "proxy/roads/relay/relay_common.hpp"
#include "proxy/server/app.hpp"
#include "proxy/upstream/headers.hpp"

namespace proxy::roads {
namespace net = common::net;

namespace {

constexpr net::Timeouts STREAM_TIMEOUTS{std::chrono::seconds(300), std::chrono::seconds(300),
                                        std::chrono::seconds(300), std::chrono::seconds(300)};

}  // namespace

// Scans byte by byte with all state in members, so a cut may fall anywhere. With the pieces
// {"a":"} and "} the first brace of the value lies inside a string and is ignored; the object is
// read at the last byte of the second piece.
void GeminiStreamReader::feed(std::string_view bytes) {
  for (const char c : bytes) {
    // An opening bracket does not raise the depth here. If it did, a streamed array would count as
    // one object and be read only at its very end.
    if (depth_ == 0) {
      if (c != '{') continue;  // framing: "data: ", the array's brackets and commas, blank lines
      depth_ = 1;
      // An oversized object leaves its flag set, so the flags must be reset for each new object.
      in_string_ = escaped_ = oversized_ = false;
      object_.assign(1, c);
      continue;
    }
    if (!oversized_) {
      // An object of exactly MAX_OBJECT_BYTES is still read; one more byte makes it oversized.
      if (object_.size() >= MAX_OBJECT_BYTES) {
        oversized_ = true;
        // Swapping gives the memory back, which clear() need not do. The scan itself goes on, to
        // find where the object ends.
        std::string().swap(object_);
      } else {
        object_.push_back(c);
      }
    }
    // Brackets inside strings do not count. A backslash shields just the next byte, so an escaped
    // quote does not end the string, while a quote after two backslashes does.
    if (in_string_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') in_string_ = false;
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      // Braces and brackets share one depth: {"a":[1]} goes 1, 2, 1, 0. Mismatched kinds are left
      // for the parser to refuse.
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      if (!oversized_) read_object(object_);
      object_.clear();
    }
  }
}

namespace {

using Json = nlohmann::ordered_json;

// Gives nullptr for a non-object too, so lookups can be chained without type tests. The pointer is
// valid only as long as `object` is.
const Json* member_of(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Fractions and strings give none, -5 gives 0, and an unsigned value beyond INT64_MAX is capped,
// since the cast could turn it negative.
std::optional<std::int64_t> count_of(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX));
  return std::max<std::int64_t>(0, value->get<std::int64_t>());
}

}  // namespace

void GeminiStreamReader::read_object(std::string_view text) {
  // Parsing without exceptions gives a discarded value for bad text, so a broken event cannot end
  // the relay.
  const Json event = Json::parse(text, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return;
  if (const Json* candidates = member_of(event, "candidates"); candidates && candidates->is_array()) {
    for (const auto& candidate : *candidates) {
      const Json* content = member_of(candidate, "content");
      const Json* parts = content ? member_of(*content, "parts") : nullptr;
      if (!parts || !parts->is_array()) continue;
      for (const auto& part : *parts) {
        // Text is counted even when usage is present, because only the end of the stream shows
        // whether an output count was reported.
        if (const Json* t = member_of(part, "text"); t && t->is_string()) counter_.add(t->get_ref<const std::string&>());
        if (const Json* call = member_of(part, "functionCall"))
          if (const Json* args = member_of(*call, "args")) counter_.add(args->dump());
      }
    }
  }
  const Json* usage = member_of(event, "usageMetadata");
  if (!usage) return;
  if (auto prompt = count_of(member_of(*usage, "promptTokenCount"))) prompt_ = prompt;
  // The sum replaces the earlier one and is not added to it: 50, then 120 with 30 thinking tokens,
  // ends at 150. An event without a candidates count changes nothing.
  if (auto candidates = count_of(member_of(*usage, "candidatesTokenCount")))
    output_ = *candidates + count_of(member_of(*usage, "thoughtsTokenCount")).value_or(0);
  if (auto cached = count_of(member_of(*usage, "cachedContentTokenCount"))) cached_ = std::max(cached_, *cached);
}

// Without a question mark the whole address is returned. The result is a view into the caller's
// string.
std::string_view url_without_query(std::string_view url) { return url.substr(0, url.find('?')); }

net::Task<void> _stream_gemini(net::ResponseWriter& writer, net::HttpClient& client, GeminiStreamCall call,
                               tokenizers::EstimateCounter& counter) {
  std::unique_ptr<net::ResponseStream> upstream =
      co_await open_upstream_stream(writer, client, call.upstream_url, call.forward_headers, std::move(call.body),
                                    STREAM_TIMEOUTS, url_without_query(call.upstream_url));
  if (!upstream) co_return;

  const int status = upstream->status();
  net::Headers headers = adapters::receipt_headers("gemini", "gemini", true);
  headers.set("content-type", upstream->headers().get("content-type").value_or("text/event-stream"));
  upstream::copy_retry_reply_headers(upstream->headers(), headers);

  GeminiStreamFigures figures;
  GeminiStreamReader reader(counter);
  bool broken = false;
  const auto start = std::chrono::steady_clock::now();
  // If the client is already gone the loop is skipped, but the closing, the figures and the
  // callback below still follow.
  bool client_gone = !co_await writer.begin_stream(status, std::move(headers));
  while (!client_gone) {
    std::optional<std::string> chunk = co_await next_upstream_piece(*upstream, client_gone, broken);
    if (!chunk) break;
    if (!figures.ttft_ms) figures.ttft_ms = elapsed_ms(start);
    if (chunk->empty()) continue;
    // A piece whose write failed is still fed to the reader below, so usage it carries is not
    // lost; the loop then ends.
    if (!co_await writer.write(*chunk)) client_gone = true;
    // Read only after the bytes went on, so reading never delays them.
    reader.feed(*chunk);
  }
  upstream->close();
  // An error answer streamed through is no completed model call.
  figures.incomplete = broken || status != 200;
  figures.input_tokens = reader.prompt_tokens();
  // A reported count of 0 is still a report; only a missing one falls back to the counter's total.
  figures.output_estimated = !reader.output_tokens();
  figures.output_tokens = reader.output_tokens() ? *reader.output_tokens() : counter.total();
  figures.cached_input_tokens = reader.cached_input_tokens();
  if (figures.cached_input_tokens != 0) figures.cache_measurement_source = "gemini.cachedContentTokenCount";
  co_await finish_client_stream(writer, broken, client_gone);
  if (call.on_turn_complete) {
    // The callback's task is started and not awaited, so the relay does not wait for the record to
    // be made.
    auto executor = co_await boost::asio::this_coro::executor;
    start_turn_task(call.app, executor, call.on_turn_complete(figures));
  }
}

}  // namespace proxy::roads
