#include "proxy/roads/chat/chat_completions.hpp"

#include "common/net/notifier.hpp"
#include "common/json_text.hpp"
#include "proxy/roads/chat/counterfactual.hpp"
#include "proxy/memory_client/fail_open.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/memory_client/request_classification.hpp"
#include "proxy/server/session_table.hpp"
#include "proxy/roads/chat/chat_stream.hpp"
#include "proxy/roads/base/handler_helpers.hpp"
#include "proxy/roads/trip/handler_road.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/handlers.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"
#include "proxy/upstream/client.hpp"
#include "proxy/upstream/headers.hpp"
#include "proxy/memory_client/implicit_project.hpp"
#include "proxy/upstream/operator_warnings.hpp"
#include "proxy/providers/provider_resolution.hpp"
#include "proxy/upstream/token_estimates.hpp"

namespace proxy::roads {
namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kProtocol = "openai-chat";
// Largest whole answer read from a provider.
constexpr std::size_t kAnswerLimit = 256u << 20;

// What a count from the kept counts alone throws when it cannot answer
// (no std::exception, so that no handler of counting errors takes it).
struct NotKept {};

// Short text a count on the loop encodes at most: about what the hand-over
// to the worker pool and back costs.
constexpr std::size_t kLoopCountBytes = 2048;

// The counting interface of the baselines over one request's counter: each
// count sees its own text only. With `kept_only` an exact counter answers
// from the kept counts of the parts (count_pieces_if_kept) or throws
// NotKept; an estimate costs a pass over the text and is always taken.
memory_client::BaselineCounter count_adapter(tokenizers::TokenCounter& counter, bool kept_only = false) {
  memory_client::BaselineCounter adapter{[&counter](std::string_view text) {
                                    counter.reset();
                                    counter.add(text);
                                    auto total = counter.total();
                                    counter.reset();
                                    return total;
                                  },
                                  counter.estimated()};
  if (const auto* exact = dynamic_cast<const tokenizers::TiktokenCounter*>(&counter)) {
    adapter.encoding = exact->encoding().serial();
    if (kept_only) {
      adapter.count = [](std::string_view) -> std::int64_t { throw NotKept{}; };
      adapter.count_pieces = [exact](const std::vector<std::string_view>& texts,
                                     std::span<const std::optional<common::Hash128>> known,
                                     const tokenizers::PiecesResume* from, tokenizers::PiecesResume* reached) {
        const auto kept =
            tokenizers::count_pieces_if_kept(exact->encoding(), texts, kLoopCountBytes, known, from, reached);
        if (!kept) throw NotKept{};
        return static_cast<std::int64_t>(*kept);
      };
    } else {
      adapter.count_pieces = [exact](const std::vector<std::string_view>& texts,
                                     std::span<const std::optional<common::Hash128>> known,
                                     const tokenizers::PiecesResume* from, tokenizers::PiecesResume* reached) {
        return static_cast<std::int64_t>(tokenizers::count_pieces(exact->encoding(), texts, known, from, reached));
      };
    }
  }
  return adapter;
}

// The digests made before of the record's messages, by place.
std::span<const std::optional<memory_client::TextDigest>> known_digests(const TurnContext& ctx) {
  if (!ctx.kept_read) return {};
  return ctx.kept_read->digests;
}

// Where a count of the conversation's last request can be taken up: within
// the messages taken over from it.
const memory_client::BaselineResume* baseline_from(const TurnContext& ctx) {
  if (!ctx.kept_read || !ctx.kept_read->baseline || ctx.kept_read->baseline->elements > ctx.kept_read->reused)
    return nullptr;
  return &*ctx.kept_read->baseline;
}

// The point this count reached, kept with the messages for the next request.
void keep_baseline_point(TurnContext& ctx, std::optional<memory_client::BaselineResume> reached) {
  if (ctx.kept_read) ctx.kept_read->baseline = std::move(reached);
}

// count_turn_inputs where it costs no more than a hand-over to the worker
// pool: the baselines alone (no input estimate wanted) from kept counts.
// False, with nothing set, when the count must be made in full.
bool count_turn_inputs_from_kept(TurnContext& ctx) {
  if (ctx.forwarded_body && ctx.estimate_needed) return false;
  static const nlohmann::ordered_json no_messages = nlohmann::ordered_json::array();
  try {
    auto counter = tokenizers::make_counter_for_model(ctx.model);
    const Json* messages = record_messages(ctx);
    std::optional<memory_client::BaselineResume> reached;
    ctx.baselines = memory_client::compute_baselines(messages ? *messages : no_messages, ctx.payload.get(),
                                                     count_adapter(*counter, true), ctx.turn.user_text_digests,
                                                     known_digests(ctx), baseline_from(ctx), &reached);
    keep_baseline_point(ctx, std::move(reached));
  } catch (const NotKept&) {
    return false;
  } catch (const std::exception&) {
    return false;  // the full count meets the same error and words it
  }
  ctx.inputs_counted = true;
  return true;
}

// Whether the counterfactual step may sample this turn: sampling is off
// unless switched on, and only then is the answer's text read and the
// candidate (a copy of the client's messages among it) made. A toggle that
// cannot be read is left to maybe_start_shadow, which words it.
bool may_sample_counterfactual(const TurnContext& ctx) noexcept {
  if (!ctx.payload) return false;
  try {
    return memory_client::counterfactual::is_enabled_recently();
  } catch (const std::exception&) {
    return true;
  }
}

// The counterfactual step after a paid answer, once may_sample_counterfactual
// said yes. It must never cost the client its answer: whatever fails here is
// logged and passed over.
void sample_counterfactual(server::ProxyApp& app, const TurnContext& ctx, const std::string& upstream_url,
                           const net::Headers& forward_headers, const std::optional<std::string>& real_output,
                           std::optional<std::int64_t> real_tokens) noexcept {
  try {
    memory_client::counterfactual::ShadowCandidate candidate;
    candidate.upstream_url = upstream_url;
    if (ctx.client_messages) candidate.original_messages = *ctx.client_messages;
    candidate.model = ctx.model;
    candidate.forward_headers = forward_headers;
    candidate.real_context_hash = ctx.payload->block_hash;
    candidate.real_context_tokens = ctx.payload->token_count;
    candidate.real_output = real_output;
    candidate.real_tokens = real_tokens;
    candidate.session_id = ctx.session_id;
    candidate.project_id = ctx.project_id;
    memory_client::counterfactual::maybe_start_shadow(app, std::move(candidate));
  } catch (const std::exception&) {
    shared::server_logger()->warn("counterfactual sampling failed ({}); the answer was relayed",
                          memory_client::failure_detail(std::current_exception()));
  }
}

// A forwarded body and the client's bytes its pieces point into.
struct UpstreamBody {
  std::string client_text;
  common::SplicedText text;
};

// What the row of a whole answer takes from the answer and the session.
struct WholeFigures {
  std::optional<std::int64_t> actual_input, actual_output;
  std::int64_t latency_ms = 0;
  std::int64_t cached_input_tokens = 0;
  std::optional<std::string> cache_source;
  std::optional<std::int64_t> counterfactual_tokens;
  std::int64_t injected_tokens = 0;
  bool incomplete = false;
};

// The upstream call of a whole answer, sent as it stands, in its pieces: a
// large body is not copied into one. Not a coroutine: the request lives in
// the call's own frame, not in its caller's.
net::Task<net::ClientResponse> send_whole_request(server::ProxyApp& app, net::ResponseWriter& writer,
                                                  const std::string& upstream_url, std::shared_ptr<UpstreamBody> body,
                                                  const net::Headers& forward_headers) {
  auto request = upstream_post_text(upstream_url, std::string(), forward_headers, std::chrono::seconds(120));
  request.body_more = body->text.pieces();
  request.body_keep = std::move(body);
  request.cancel = writer.client_gone_signal();
  return app.upstream_client().request(std::move(request), kAnswerLimit);
}

// The answer to a client whose provider could not be reached (`error`, an
// HttpClientError).
net::Task<bool> send_unreachable_reply(net::ResponseWriter& writer, const std::string& upstream_url,
                                       std::exception_ptr error, const TurnContext& ctx) {
  net::Response reply;
  try {
    std::rethrow_exception(error);
  } catch (const net::HttpClientError& e) {
    upstream::_warn_upstream_unreachable(upstream_url, e);
    reply = proxy_error_answer(502, upstream::_safe_upstream_error_message(e), "connection_error", ctx.provider_id,
                               kProtocol);
  }
  return writer.send(std::move(reply));
}

// The row's figures of `answer` (its usage read where it is a success) and,
// when `real_output` is given, the first choice's text for the
// counterfactual step (the choices are not built otherwise).
WholeFigures read_whole_answer(server::ProxyApp& app, TurnContext& ctx, const net::ClientResponse& answer,
                               std::optional<std::string>* real_output) {
  WholeFigures f;
  f.latency_ms = elapsed_ms(ctx.start);
  if (answer.status == 200) {
    try {
      // Only what is read here is built; the answer goes out as it came.
      const Json decoded = real_output ? common::parse_json_members(answer.body, {"usage", "choices"})
                                       : common::parse_json_members(answer.body, {"usage"});
      // Read in place: the answer's parts are not copied out of the tree.
      static const Json kNoObject = Json::object();
      const auto usage_at = decoded.find("usage");
      const Json& usage = usage_at != decoded.end() ? *usage_at : kNoObject;
      f.actual_input = integer_member(usage, "prompt_tokens");
      f.actual_output = integer_member(usage, "completion_tokens");
      std::tie(f.cached_input_tokens, f.cache_source) = _cached_usage(usage, "openai");
      const auto choices = real_output ? decoded.find("choices") : decoded.end();
      if (choices != decoded.end() && !choices->empty()) {
        const Json& first = choices->at(0);
        const auto message = first.find("message");
        if (message != first.end() && message->is_object()) {
          const auto content = message->find("content");
          if (content != message->end() && content->is_string()) *real_output = content->get<std::string>();
        }
      }
    } catch (const std::exception&) {
      // An answer without readable usage is relayed and recorded as far as
      // it was read.
    }
  }
  std::tie(f.injected_tokens, f.counterfactual_tokens) =
      _telemetry_context_counts(*ctx.session, app.state().sessions_lock, token_figures(ctx.payload), ctx.injected,
                                f.actual_input, answer.status == 200);
  f.incomplete = answer.status != 200;
  return f;
}

net::Task<bool> send_relayed_answer(net::ResponseWriter& writer, net::ClientResponse&& answer,
                                    const std::string& provider_id) {
  return writer.send(relayed_answer(answer.status, answer.headers, std::move(answer.body), provider_id, kProtocol, true));
}

// The row of a whole answer on its way to the core. Not a coroutine: the
// record is written into the row here, and the request's texts (`ctx`) go
// before the wait for the core.
net::Task<void> send_whole_row(std::shared_ptr<TurnContext> ctx, const WholeFigures& f,
                               net::ClientRequest&& core_request, std::shared_ptr<net::HttpClient> pool) {
  memory_client::TurnRecord record = context_turn_record(*ctx);
  ctx.reset();
  record.actual_input_tokens = f.actual_input;
  record.actual_output_tokens = f.actual_output;
  record.latency_ms_total = f.latency_ms;
  record.latency_ms_ttft = f.latency_ms;
  record.cached_input_tokens = f.cached_input_tokens;
  record.cache_measurement_source = f.cache_source;
  record.counterfactual_input_tokens = f.counterfactual_tokens;
  record.injected_context_tokens = f.injected_tokens;
  record.incomplete = f.incomplete;
  record.baselines.tokens_estimated = false;  // the provider's usage, or no figure
  return memory_client::send_turn_row(std::move(core_request), std::move(record), std::move(pool));
}

// The record's counts are taken once the answer is on its way, on this
// request's loop.
void spawn_whole_row(server::ProxyApp& app, const settings::proxy_config::Config& cfg, std::shared_ptr<TurnContext> ctx,
                     WholeFigures figures, net::Task<void>::executor_type executor) {
  _spawn_turn_record(app, [](std::shared_ptr<TurnContext> ctx, WholeFigures figures, net::ClientRequest core_request,
                             std::shared_ptr<net::HttpClient> pool) -> net::Task<void> {
    co_await count_turn_inputs_after_answer(*ctx);
    co_await send_whole_row(std::move(ctx), figures, std::move(core_request), std::move(pool));
  }(std::move(ctx), std::move(figures), memory_client::telemetry_request(cfg), app.state().core_http), std::move(executor));
}

net::Task<void> answer_whole(server::ProxyApp& app, net::ResponseWriter& writer, const settings::proxy_config::Config& cfg,
                             std::shared_ptr<TurnContext> ctx, std::string upstream_url,
                             std::shared_ptr<UpstreamBody> body, net::Headers forward_headers) {
  // The frame is kept under a kilobyte (see ChatCall): what is large lives
  // in the frames of the calls awaited.
  std::optional<net::ClientResponse> answer;
  std::exception_ptr unreachable;
  try {
    answer = co_await send_whole_request(app, writer, upstream_url, std::move(body), forward_headers);
  } catch (const net::HttpClientError&) {
    unreachable = std::current_exception();
  }
  if (unreachable) {
    co_await send_unreachable_reply(writer, upstream_url, std::move(unreachable), *ctx);
    co_return;
  }
  if (answer->status == 401) upstream::_warn_upstream_401(upstream_url);
  // Only a real answer is worth a second, paid call to compare it with.
  const bool sample = answer->status == 200 && may_sample_counterfactual(*ctx);
  std::optional<std::string> real_output;
  WholeFigures figures = read_whole_answer(app, *ctx, *answer, sample ? &real_output : nullptr);
  const std::optional<std::int64_t> actual_output = figures.actual_output;
  co_await send_relayed_answer(writer, std::move(*answer), ctx->provider_id);
  answer.reset();
  auto executor = co_await net::current_executor();
  spawn_whole_row(app, cfg, ctx, std::move(figures), std::move(executor));
  if (sample) sample_counterfactual(app, *ctx, upstream_url, forward_headers, real_output, actual_output);
}

}  // namespace

namespace {

// The text of the one message the road placed or changed (the context
// block, most often the same from request to request), if it is a string.
// Before `edits` are undone on the forwarded `messages`: the content of the
// block's own message goes back to `placed`, which lent it.
void give_back_placed(Json& messages, const std::vector<providers::MessageEdit>& edits,
                      const std::shared_ptr<const providers::PlacedBlock>& placed) {
  if (!placed || edits.empty() || edits.front().original || !messages.is_array()) return;
  // The shim's first edit inserted the block's message; later insertions
  // before it move it on.
  std::size_t index = edits.front().index;
  for (std::size_t i = 1; i < edits.size(); ++i)
    if (!edits[i].original && edits[i].index <= index) ++index;
  if (index >= messages.size() || !messages[index].is_object()) return;
  const auto content = messages[index].find("content");
  if (content == messages[index].end() || !content->is_string()) return;
  placed->give_back(std::move(content->get_ref<std::string&>()));
}

// The client's members for the splice, the messages read from
// `client_messages` when given. The splice asks for the members in the
// text's order, which is the body's: a walk along the body finds each at
// once.
std::function<const Json*(std::string_view)> client_members(const Json& client_body, const Json* client_messages) {
  return [&client_body, client_messages, next_member = client_body.begin()](std::string_view key) mutable -> const Json* {
    auto it = next_member != client_body.end() && next_member.key() == key ? next_member
                                                                            : client_body.find(std::string(key));
    if (it == client_body.end()) return nullptr;
    next_member = std::next(it);
    if (key == "messages" && client_messages) return client_messages;
    return &*it;
  };
}

}  // namespace

std::string chat_forwarded_text(std::string_view client_text, const Json& forwarded, const Json& client_body,
                                const Json* client_messages, std::size_t splice_from,
                                std::span<const common::JsonArrayEdit> known) {
  return forwarded_body_text(client_text, forwarded, client_members(client_body, client_messages), splice_from, known);
}

ForwardedChat forward_chat(const providers::OpenAIShim& shim, providers::ParsedRequest&& parsed,
                           std::string_view client_text, std::shared_ptr<const Json> client_messages, bool keep_body,
                           std::size_t splice_from, const server::MessagesRead* read) {
  ForwardedChat out;
  const bool taken = parsed.messages_taken;
  std::vector<providers::MessageEdit> edits = std::move(parsed.message_edits);
  std::shared_ptr<const providers::PlacedBlock> placed = std::move(parsed.placed_block);
  // The record is not read again but for the client's other members: its
  // values go into the body.
  out.body = shim.serialize_request(std::move(parsed));
  if (!taken) {
    out.text = forwarded_body_pieces(client_text, out.body, client_members(parsed.raw_body, client_messages.get()),
                                     splice_from, {}, placed);
    out.client_messages = std::move(client_messages);
    return out;
  }
  const common::JsonArrayEdit messages_edit = providers::messages_array_edit(edits);
  std::optional<common::KnownJsonArray> known_messages;
  if (read && read->array_begin != server::MessagesRead::NONE && !read->ends.empty() &&
      read->members.size() == read->ends.size())
    known_messages = common::KnownJsonArray{"messages", read->array_begin, read->ends, read->members,
                                            read->value_members};
  out.text = forwarded_body_pieces(client_text, out.body, client_members(parsed.raw_body, nullptr), splice_from,
                                   std::span<const common::JsonArrayEdit>(&messages_edit, 1), placed,
                                   known_messages ? &*known_messages : nullptr);
  if (keep_body) {
    out.client_edits = std::move(edits);
    out.placed_block = std::move(placed);
  } else {
    Json& messages = out.body["messages"];
    give_back_placed(messages, edits, placed);
    out.client_messages = std::make_shared<Json>(providers::undo_message_edits(std::move(messages), std::move(edits)));
  }
  return out;
}

TurnContext::~TurnContext() {
  if (!kept_read || !kept_owner || !client_messages || client_messages.use_count() != 1) return;
  // The chat road, the only one that sets `kept_read`, makes its record's
  // messages as values that are not const: they are taken over here, not
  // copied, once nothing else reads them.
  auto& messages = const_cast<Json&>(*client_messages);
  server::keep_messages(std::move(kept_owner), kept_text, std::move(*kept_read), std::move(messages));
}

const Json* record_messages(TurnContext& ctx) {
  if (ctx.client_edits && ctx.forwarded_body) {
    const auto forwarded = ctx.forwarded_body->find("messages");
    if (forwarded != ctx.forwarded_body->end()) {
      if (ctx.forwarded_body.use_count() == 1) {
        // Nothing reads the forwarded tree after this (the relay let go of
        // it, an estimate is made first): its messages are taken over, not
        // copied. The tree was made as a non-const object (answer_streamed).
        Json& messages = const_cast<Json&>(*forwarded);
        give_back_placed(messages, *ctx.client_edits, ctx.placed_block);
        ctx.client_messages =
            std::make_shared<Json>(providers::undo_message_edits(std::move(messages), std::move(*ctx.client_edits)));
        ctx.forwarded_body.reset();
      } else {
        ctx.client_messages =
            std::make_shared<Json>(providers::undo_message_edits(*forwarded, std::move(*ctx.client_edits)));
      }
    }
    ctx.client_edits.reset();
  }
  return ctx.client_messages.get();
}

std::optional<InjectionTokenFigures> token_figures(const std::shared_ptr<const memory_client::InjectionPayload>& payload) {
  if (!payload) return std::nullopt;
  return InjectionTokenFigures{payload->token_count, payload->raw_codebase_tokens};
}

memory_client::Baselines turn_baselines(const Json& messages, const memory_client::InjectionPayload* payload, tokenizers::TokenCounter& counter,
                                        std::span<const memory_client::UserTextDigest> user_digests,
                                        std::span<const std::optional<memory_client::TextDigest>> known,
                                        const memory_client::BaselineResume* from,
                                        std::optional<memory_client::BaselineResume>* reached) {
  try {
    return compute_baselines(messages, payload, count_adapter(counter), user_digests, known, from, reached);
  } catch (const std::exception&) {
    memory_client::Baselines b;
    if (payload) b.full_repo = payload->raw_codebase_tokens;
    b.tokens_estimated = counter.estimated();
    return b;
  }
}

memory_client::TurnRecord context_turn_record(const TurnContext& c) {
  memory_client::TurnRecord r;
  r.session_id = c.session_id;
  r.turn_id = c.turn_id;
  r.user_turn_id = c.turn.user_turn_id;
  r.user_turn_number = c.turn.user_turn_number;
  r.model_invocation_index = c.turn.model_invocation_index;
  r.is_user_turn_start = c.turn.is_user_turn_start;
  r.project_id = c.project_id;
  r.provider = c.provider_id;
  r.model = c.model;
  r.baselines = c.baselines;
  if (c.payload) r.block_hash = c.payload->block_hash;
  r.injected = c.injected;
  r.cache_eligible = c.cache_eligible;
  r.cache_hit_estimated = c.cache_hit_estimated;
  r.primary_output_eligible = c.turn.request_kind == memory_client::REQUEST_KIND_USER;
  return r;
}

net::Task<void> record_context_turn(std::shared_ptr<TurnContext> ctx, TurnFigures figures) {
  const std::int64_t latency_ms = elapsed_ms(ctx->start);
  auto [injected_tokens, counterfactual_tokens] =
      _telemetry_context_counts(*ctx->session, ctx->app->state().sessions_lock, token_figures(ctx->payload),
                                ctx->injected, figures.actual_input, !figures.incomplete);
  memory_client::TurnRecord record = context_turn_record(*ctx);
  record.actual_input_tokens = figures.actual_input;
  record.actual_output_tokens = figures.actual_output;
  record.latency_ms_total = latency_ms;
  record.latency_ms_ttft = figures.ttft_ms;
  record.cached_input_tokens = figures.cached_input_tokens;
  record.cache_measurement_source = figures.cache_measurement_source;
  record.counterfactual_input_tokens = counterfactual_tokens;
  record.injected_context_tokens = injected_tokens;
  record.incomplete = figures.incomplete;
  record.baselines.tokens_estimated = figures.input_estimated || figures.output_estimated;
  server::AppState& state = ctx->app->state();
  // The row holds all it needs: the request's texts go before the wait for
  // the core.
  ctx.reset();
  co_await memory_client::record_turn(*state.config, std::move(record), state.core_http);
}

void count_turn_inputs(TurnContext& ctx) {
  if (ctx.inputs_counted) return;
  ctx.inputs_counted = true;
  // The estimate first (only when the provider reported no input): the
  // record's messages may then take the forwarded tree's over.
  if (ctx.forwarded_body && ctx.estimate_needed) {
    try {
      auto estimate_counter = tokenizers::make_counter_for_model(ctx.model);
      ctx.estimated_input = upstream::_estimate_stream_input_tokens(*ctx.forwarded_body, *estimate_counter);
    } catch (const std::exception&) {
      ctx.estimated_input = 0;  // the record goes without an estimate
    }
  }
  static const nlohmann::ordered_json no_messages = nlohmann::ordered_json::array();
  auto counter = tokenizers::make_counter_for_model(ctx.model);
  const Json* messages = record_messages(ctx);
  std::optional<memory_client::BaselineResume> reached;
  ctx.baselines =
      turn_baselines(messages ? *messages : no_messages, ctx.payload.get(), *counter, ctx.turn.user_text_digests,
                     known_digests(ctx), baseline_from(ctx), &reached);
  keep_baseline_point(ctx, std::move(reached));
}

net::Task<void> count_turn_inputs_after_answer(TurnContext& ctx) {
  if (ctx.inputs_counted) co_return;
  if (ctx.count_on_worker_pool && !(ctx.kept_counts_on_loop && count_turn_inputs_from_kept(ctx))) {
    co_await net::offload([&ctx] { count_turn_inputs(ctx); });
  } else {
    count_turn_inputs(ctx);
  }
}

net::Task<void> record_counted_turn(std::shared_ptr<TurnContext> ctx, TurnFigures figures) {
  co_await count_turn_inputs_after_answer(*ctx);
  co_await record_context_turn(std::move(ctx), std::move(figures));
}

net::Task<void> record_chat_stream_turn(std::shared_ptr<TurnContext> ctx, TurnFigures figures) {
  ctx->estimate_needed = !figures.actual_input || *figures.actual_input == 0;
  co_await count_turn_inputs_after_answer(*ctx);
  if (!figures.actual_input || *figures.actual_input == 0) {
    figures.actual_input.reset();
    if (ctx->estimated_input != 0) {
      figures.actual_input = ctx->estimated_input;
      figures.input_estimated = true;
    }
  }
  if (figures.actual_output && *figures.actual_output == 0) {
    figures.actual_output.reset();
    figures.output_estimated = false;
  }
  co_await record_context_turn(std::move(ctx), std::move(figures));
}

namespace {

// What the chat road keeps of a request across its waits, made once on the
// heap: a coroutine frame of a kilobyte or more would be fresh memory from
// the allocator on every request, so the frames hold only this.
struct ChatCall {
  std::string provider_id;
  providers::OpenAIShim shim;
  RoadRequest road;
  // The client's messages for the record when the shim copied them.
  std::shared_ptr<const Json> client_messages;
};

// Whether the body carries the routing option.
bool asks_routing(const Json& body) {
  if (!body.is_object()) return false;
  const auto option = body.find(providers::RUNG2_OPTION);
  return option != body.end() && option->is_object();
}

// The shim's record of `body`, taken over (see OpenAIShim::take_request).
providers::ParsedRequest take_chat_request(const providers::OpenAIShim& shim, Json&& body) {
  try {
    return shim.take_request(std::move(body));
  } catch (const providers::ShapeError& e) {
    throw shared::_openai_http_error(400, e.what());
  }
}

// The provider and shim of a chat body, checked before anything is done
// with it. The shim takes the body over here unless it is `routed` (the
// record is then made on the worker pool): the record goes into the call
// as it is made, not over an empty one made first.
std::unique_ptr<ChatCall> make_chat_call(server::RouteCall& call, const settings::proxy_config::Config& cfg,
                                         Json& body, bool routed) {
  // The shim reads a "messages" that is no list as an empty conversation;
  // forwarded, that would be a request (with only the context block) that
  // the client never made.
  if (const auto messages = body.find("messages"); messages != body.end() && !messages->is_array())
    throw shared::_openai_http_error(400, "\"messages\" is not an array");
  const std::string model = providers::model_text(body);
  std::string provider_id = providers::_resolve_provider_id(cfg, call.provider_id, model, "openai");
  providers::OpenAIShim shim = providers::_request_openai_shim(cfg, provider_id);
  if (routed) return std::unique_ptr<ChatCall>(new ChatCall{std::move(provider_id), std::move(shim), {}, {}});
  providers::ParsedRequest parsed = take_chat_request(shim, std::move(body));
  return std::unique_ptr<ChatCall>(
      new ChatCall{std::move(provider_id), std::move(shim), RoadRequest{.parsed = std::move(parsed)}, {}});
}

// The shim's record of a routed request: the routing option asks the model
// router, which may wait for a decision, so it is parsed on the worker pool.
net::Task<void> take_request_on_pool(const providers::OpenAIShim& shim, Json body, providers::ParsedRequest& parsed) {
  std::function<providers::ParsedRequest()> parse = [&shim, &body] { return take_chat_request(shim, std::move(body)); };
  parsed = co_await net::offload_result(std::move(parse));
}

// The delta as a user message of its own at the end of the conversation:
// the client's messages keep their bytes, and everything before it stays
// the prefix the provider cached.
void place_chat_delta(providers::ParsedRequest& parsed, const std::string& delta) {
  std::optional<providers::MessageEdit> made;
  parsed.messages = providers::append_user_turn_text(std::move(parsed.messages), delta,
                                                     parsed.messages_taken ? &made : nullptr);
  if (made) parsed.message_edits.push_back(std::move(*made));
}

// A chat request ready to go upstream: its text (with the client's bytes it
// views), its tree and the turn's context.
struct ChatForward {
  std::shared_ptr<UpstreamBody> upstream_body;
  Json forwarded_body;
  std::shared_ptr<TurnContext> ctx;
  bool stream = false;
};

ChatForward prepare_chat_forward(server::RouteCall& call, ChatCall& chat, std::string client_text,
                                 server::MessagesRead messages_read) {
  RoadRequest& road = chat.road;
  const std::shared_ptr<const memory_client::InjectionPayload>& payload = road.payload;
  const std::int64_t turn_id = road.turn.user_turn_number;
  const bool stream = road.parsed.stream;
  ChatForward out;
  out.stream = stream;
  auto ctx = std::make_shared<TurnContext>();
  ctx->model = road.parsed.model;

  // The client's bytes live on with the request, whose text keeps long
  // stretches of them as views.
  out.upstream_body = std::make_shared<UpstreamBody>();
  out.upstream_body->client_text = std::move(client_text);
  ForwardedChat forwarded = forward_chat(chat.shim, std::move(road.parsed), out.upstream_body->client_text,
                                         std::move(chat.client_messages), /*keep_body=*/stream, SPLICE_FROM_BYTES,
                                         &messages_read);
  out.forwarded_body = std::move(forwarded.body);
  out.upstream_body->text = std::move(forwarded.text);
  // The record's messages are the client's as read (the edits undone): once
  // counted they are kept for the conversation's next request.
  ctx->kept_owner = out.upstream_body;
  ctx->kept_text = out.upstream_body->client_text;
  messages_read.digests = std::move(road.known_digests);
  ctx->kept_read = std::move(messages_read);

  ctx->app = &call.app;
  ctx->session = road.session;
  ctx->payload = payload;
  ctx->injected = road.injected;
  ctx->session_id = road.turn.session_id;
  ctx->turn_id = turn_id;
  // The tracker read the shim's copy of the messages; the shim drops and
  // reorders no user message, so its digests of user texts are the
  // client's messages' too (compute_baselines matches them by place and
  // length).
  ctx->turn = std::move(road.turn);
  ctx->project_id = road.project_id;
  ctx->provider_id = chat.provider_id;
  ctx->client_messages = std::move(forwarded.client_messages);
  ctx->client_edits = std::move(forwarded.client_edits);
  ctx->placed_block = std::move(forwarded.placed_block);
  ctx->cache_eligible = payload != nullptr;
  ctx->cache_hit_estimated = payload != nullptr && turn_id > 1;
  ctx->count_on_worker_pool = counts_on_worker_pool(call.request);
  // A stream's record may give the client's messages back from a copy of
  // the forwarded ones (record_messages, while the relay still holds the
  // tree), which weighs like the whole body.
  ctx->kept_counts_on_loop = stream ? declares_body_below(call.request, LOOP_KEPT_COUNT_BYTES)
                                    : kept_counts_fit_loop(call.request, ctx->turn);
  out.ctx = std::move(ctx);
  return out;
}

// Not a coroutine: the arguments live in the frame of the call awaited.
net::Task<net::Headers> chat_forward_headers(server::RouteCall& call, const std::string& provider_id) {
  return upstream::_provider_forward_headers(call.request, call.app.origin_policy(), provider_id, std::string(kProtocol));
}

// The streamed answer of a prepared chat request.
net::Task<void> answer_streamed(server::RouteCall& call, std::shared_ptr<TurnContext> ctx, ChatForward forward,
                                std::string upstream_url, net::Headers forward_headers) {
  // The record and the relay read one tree.
  // Not a const object: the record may take its messages over at the end
  // (record_messages).
  std::shared_ptr<const Json> shared_body = std::make_shared<Json>(std::move(forward.forwarded_body));
  ctx->forwarded_body = shared_body;

  ChatStreamArgs args;
  args.upstream_url = std::move(upstream_url);
  args.atomic_tool_stream = _requires_atomic_continue_tool_stream(*shared_body);
  args.forwarded_body = std::move(shared_body);
  // Sent in its pieces, as a whole answer's body is.
  args.forwarded_pieces = forward.upstream_body->text.pieces();
  args.forwarded_keep = std::move(forward.upstream_body);
  args.forward_headers = std::move(forward_headers);
  args.model = ctx->model;
  args.stream_counter = tokenizers::make_counter_for_model(ctx->model);
  args.on_turn_complete = [ctx](TurnFigures figures) { return record_chat_stream_turn(ctx, std::move(figures)); };
  args.provider_id = ctx->provider_id;
  args.protocol = std::string(kProtocol);
  co_await _stream_chat_completions(call.app, call.writer, std::move(args));
}

}  // namespace

// Elements taken over from a kept read that could hold no key are complete
// values whose bytes were looked through before, and the key is never cut
// by an element's edge (it lies within a string).
bool body_may_hold_hash_key(const server::JsonBody& read) {
  const server::MessagesRead& messages = read.messages_read;
  const std::string_view text = read.text;
  if (messages.reused == 0 || !messages.free_of_hash_key || messages.array_begin == server::MessagesRead::NONE ||
      messages.ends.size() < messages.reused)
    return providers::client_text_may_hold_hash_key(text);
  const std::size_t after = messages.array_begin + messages.ends[messages.reused - 1];
  if (after > text.size()) return providers::client_text_may_hold_hash_key(text);
  return providers::client_text_may_hold_hash_key(text.substr(0, messages.array_begin)) ||
         providers::client_text_may_hold_hash_key(text.substr(after));
}

net::Task<void> chat_completions(server::RouteCall& call) {
  server::AppState& state = _init_app_state(call.app);
  const settings::proxy_config::Config& cfg = *state.config;
  server::JsonBody read = co_await server::read_json_body_and_text(call.request);
  // The record takes the body's messages over where it can: the client's
  // list is then not copied, and the record's changes to it are told.
  const bool routed = asks_routing(read.value);
  std::unique_ptr<ChatCall> chat = make_chat_call(call, cfg, read.value, routed);
  {
    RoadRequest& road = chat->road;
    if (routed) co_await take_request_on_pool(chat->shim, std::move(read.value), road.parsed);
    // What the client sent is looked through once for the block's key (its
    // bytes, not its values): most bodies hold none, and their messages are
    // then not searched for a marker.
    road.parsed.client_text_free_of_hash_key = !read.text.empty() && !body_may_hold_hash_key(read);
    read.messages_read.free_of_hash_key = road.parsed.client_text_free_of_hash_key;
    // The digests of the messages taken over from the conversation's last
    // request serve the tracker (and go back into the read before it is kept).
    road.known_digests = std::move(read.messages_read.digests);
    // A list the shim repaired is its own copy: the body's own messages are
    // needed then only for the record.
    if (const auto messages = road.parsed.raw_body.find("messages");
        !road.parsed.messages_taken && messages != road.parsed.raw_body.end())
      chat->client_messages = std::make_shared<Json>(std::move(*messages));
  }
  co_await open_road(call, cfg, chat->provider_id, chat->road);

  if (chat->road.turn.request_kind == memory_client::REQUEST_KIND_USER) {
    static const DeltaPlacement place_delta = place_chat_delta;
    co_await run_context_step(call.app, call.writer, cfg, chat->shim, chat->road, place_delta);
    // A client that left during the step gets nothing sent upstream.
    if (call.writer.client_gone()) co_return;
  } else {
    // A continuation of the user's turn (tool results and the like) gets no
    // context of its own.
    server::_touch_session(state, *chat->road.session, chat->road.now_ts);
  }
  ChatForward forward = prepare_chat_forward(call, *chat, std::move(read.text), std::move(read.messages_read));
  net::Headers forward_headers = co_await chat_forward_headers(call, chat->provider_id);
  forward_headers.set("content-type", "application/json");
  std::string upstream_url = providers::_join_provider_endpoint(chat->shim.upstream_url(), "/v1/chat/completions");
  std::shared_ptr<TurnContext> ctx = forward.ctx;
  ctx->start = std::chrono::steady_clock::now();
  if (!forward.stream) {
    co_await answer_whole(call.app, call.writer, cfg, std::move(ctx), std::move(upstream_url),
                          std::move(forward.upstream_body), std::move(forward_headers));
    co_return;
  }
  co_await answer_streamed(call, std::move(ctx), std::move(forward), std::move(upstream_url), std::move(forward_headers));
}

}  // namespace proxy::roads
