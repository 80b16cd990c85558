/*
 * Relays a Gemini answer to the client unchanged while measuring it on the side. Each upstream
 * chunk is decoded into a throwaway text that feeds the token counter and the cached-count tail,
 * and then the original bytes are written. When either side ends, the upstream is closed, the
 * figures are completed, the client's response is finished, and only then is the turn-complete
 * task started.
 */
#include "harness/roads/gemini_relay.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "harness/roads/adapters.hpp"
#include "harness/roads/relay_common.hpp"
#include "harness/server/app.hpp"

namespace harness::roads {
namespace net = common::net;

namespace {

constexpr net::Timeouts STREAM_TIMEOUTS{std::chrono::seconds(300), std::chrono::seconds(300),
                                        std::chrono::seconds(300), std::chrono::seconds(300)};

const common::Regex& cached_count_re() {
  static const common::Regex re(R"re("cachedContentTokenCount"\s*:\s*(\d+))re");
  return re;
}

}  // namespace

// The whole tail is searched on each call, not just the new text, so a field split between chunks
// is still found.
void CachedCountTail::append(std::string_view text) {
  tail_.append(text);
  const std::string_view kept = common::cp_tail(tail_, TAIL_CHARS);
  // Trimming goes by code points, so the cut never falls inside a character: 65540 ASCII
  // characters lose their first 4 bytes.
  if (kept.size() != tail_.size()) tail_.erase(0, tail_.size() - kept.size());
  std::optional<std::int64_t> largest;
  // A number cut by a chunk boundary corrects itself: with "12" at the end of one chunk and "34"
  // at the start of the next, the figure is first 12, then 1234.
  for (const auto& m : cached_count_re().find_all(tail_)) {
    // \d also takes other scripts' decimal digits; parse_int reads those too.
    auto n = common::parse_int(m.str(1));
    if (n && (!largest || *n > *largest)) largest = n;
  }
  if (largest) cached_ = *largest;
}

std::string_view url_without_query(std::string_view url) { return url.substr(0, url.find('?')); }

net::Task<void> _stream_gemini(net::ResponseWriter& writer, net::HttpClient& client, GeminiStreamCall call,
                               tokenizers::EstimateCounter& counter) {
  std::unique_ptr<net::ResponseStream> upstream =
      co_await open_upstream_stream(writer, client, call.upstream_url, call.forward_headers, std::move(call.body),
                                    STREAM_TIMEOUTS, url_without_query(call.upstream_url));
  // A null stream means the failure has already been answered, so nothing more may be written and
  // no callback runs.
  if (!upstream) co_return;

  const int status = upstream->status();
  net::Headers headers = adapters::receipt_headers("gemini", "gemini", true);
  headers.set("content-type", upstream->headers().get("content-type").value_or("text/event-stream"));

  GeminiStreamFigures figures;
  CachedCountTail tail;
  bool broken = false;
  const auto start = std::chrono::steady_clock::now();
  bool client_gone = !co_await writer.begin_stream(status, std::move(headers));
  while (!client_gone) {
    std::optional<std::string> chunk = co_await next_upstream_piece(*upstream, client_gone, broken);
    if (!chunk) break;
    // The first piece sets this, even an empty one; later pieces leave it alone.
    if (!figures.ttft_ms) figures.ttft_ms = elapsed_ms(start);
    if (chunk->empty()) continue;
    const std::string text = decode_utf8_ignore(*chunk);
    counter.add(text);
    tail.append(text);
    // The raw chunk is sent, not `text`, which may have lost bytes of a character cut at the
    // chunk's end.
    if (!co_await writer.write(*chunk)) client_gone = true;
  }
  upstream->close();
  // An error answer streamed through is no completed model call.
  figures.incomplete = broken || status != 200;
  if (figures.output_tokens == 0) figures.output_tokens = counter.total();
  figures.cached_input_tokens = tail.cached_input_tokens();
  if (figures.cached_input_tokens != 0) figures.cache_measurement_source = "gemini.cachedContentTokenCount";
  co_await finish_client_stream(writer, broken, client_gone);
  if (call.on_turn_complete) {
    auto executor = co_await boost::asio::this_coro::executor;
    start_turn_task(call.app, executor, call.on_turn_complete(figures));
  }
}

}  // namespace harness::roads
