/*
 * Relays one upstream event stream to the client while counting its tokens, or passes the request
 * to the atomic tool stream. The request is opened first, then chunks go through SsePassthrough
 * one by one until it wants no more, the body ends or something fails. How the loop ended is kept
 * in local variables, from which the turn figures are filled and the client's side is closed.
 */
#include "proxy/roads/chat/chat_stream.hpp"
#include "proxy/roads/relay/relay_common.hpp"

#include "proxy/roads/relay/single_chunk_tools.hpp"
#include "proxy/roads/relay/streaming.hpp"
#include "proxy/server/app.hpp"

namespace proxy::roads {
namespace net = common::net;

net::Task<void> _stream_chat_completions(server::ProxyApp& app, net::ResponseWriter& writer, ChatStreamArgs args) {
  if (args.atomic_tool_stream) {
    AtomicToolArgs atomic{std::move(args.upstream_url), *args.forwarded_body,
                          std::move(args.forward_headers), std::move(args.on_turn_complete),
                          std::move(args.provider_id), std::move(args.protocol)};
    co_await _stream_atomic_tool_completion(app, writer, std::move(atomic));
    co_return;
  }
  // A counter handed in by the caller wins; the model name matters just when none was given.
  tokenizers::AnyCounter counter =
      args.stream_counter ? std::move(args.stream_counter) : tokenizers::make_counter_for_model(args.model);

  std::string body_text;
  // With a keeper the text already lies in forwarded_pieces, so body_text stays empty. Without
  // one, forwarded_body is dereferenced and must not be null.
  if (!args.forwarded_keep) body_text = upstream_body_text(*args.forwarded_body);
  // Not read again here: the turn's record may take the tree over.
  args.forwarded_body.reset();
  std::unique_ptr<net::ResponseStream> upstream = co_await open_sse_relay_text(
      app, writer, args.upstream_url, std::move(body_text), args.forward_headers, args.provider_id, args.protocol,
      std::move(args.forwarded_pieces), std::move(args.forwarded_keep));
  // Without an upstream stream there is nothing to relay, and no turn record is started.
  if (!upstream) co_return;

  std::optional<StreamSummary> summary;
  SsePassthrough pass(*counter, [&summary](const StreamSummary& s) { summary = s; });
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::int64_t> ttft_ms;
  // C++ forbids co_await inside a catch handler, so the handlers just note what happened and the
  // awaiting steps follow after the try block.
  std::optional<net::HttpClientError> broke_off;
  bool client_gone = false;
  std::exception_ptr failure;
  try {
    while (pass.want_more()) {
      // Read where the stream holds it: written on, then parsed before the
      // next read.
      const std::optional<std::string_view> chunk = co_await upstream->read_arrived_view();
      if (!chunk) {
        pass.upstream_ended();
        break;
      }
      // Set by the first chunk alone, and measured from the moment the upstream stream was open.
      if (!ttft_ms) ttft_ms = elapsed_ms(start);
      const bool written = co_await write_relayed_piece(writer, *upstream, pass.relay_view(*chunk));
      if (!written) {
        client_gone = true;
        break;
      }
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
  figures.ttft_ms = ttft_ms;
  if (summary) {
    figures.actual_input = summary->input_tokens;
    figures.actual_output = summary->output_tokens;
    figures.output_estimated = summary->output_estimated;
    figures.cached_input_tokens = summary->cached_input_tokens;
    figures.cache_measurement_source = summary->cache_measurement_source;
    figures.incomplete = summary->incomplete;
  } else {
    // No summary arrived, so the turn is recorded with zero output and marked incomplete.
    figures.actual_output = 0;
    figures.incomplete = true;
  }
  co_await start_turn_record(app, args.on_turn_complete, std::move(figures));

  co_await close_sse_relay(writer, args.upstream_url, broke_off, failure, client_gone);
}

}  // namespace proxy::roads
