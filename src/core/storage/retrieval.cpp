/*
 * Fetches a text's embedding over HTTP and supplies the arithmetic for ranking and describing
 * stored turns. The blocking and coroutine paths build the same request body and both end in
 * embedding_from_reply, so status, JSON and shape are judged in one place. A failed request
 * becomes a warning and an empty result before that step. The score, token and time helpers keep
 * no state between calls.
 */
#include "core/storage/retrieval.hpp"

#include "common/logging.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/storage/chat_sessions.hpp"
#include "core/storage/db.hpp"

namespace core::storage {

namespace {

auto log() { return common::named_logger("quillmere.layer3.retrieval"); }

double seconds_between(common::UtcTime from, common::UtcTime to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::optional<std::vector<double>> embed_text(const std::string& text) {
  return embed_text(text, http_post_json);
}

std::optional<std::vector<double>> embed_text(const std::string& text, const EmbedTransport& transport) {
  EmbedHttpReply reply;
  try {
    // The text goes out as a batch of one, which is why the reply reader takes only the first
    // entry of "embeddings".
    reply = transport(ollama_embed_url(), embed_request_body({text}), std::chrono::seconds(10), {});
  } catch (const std::exception& e) {
    log()->warn("embed_text: request failed: {}", e.what());
    return std::nullopt;
  }
  return embedding_from_reply(reply);
}

common::net::Task<std::optional<std::vector<double>>> embed_text_async(
    std::string text, std::shared_ptr<common::net::CancelSignal> cancel) {
  namespace net = common::net;
  net::ClientRequest request;
  request.method = "POST";
  request.url = ollama_embed_url();
  request.headers.add("Content-Type", "application/json");
  request.body = embed_request_body({text});
  request.timeouts = net::Timeouts{std::chrono::seconds(10), std::chrono::seconds(10), std::chrono::seconds(10),
                                   std::chrono::seconds(10)};
  // Copied, not moved: the signal is read again after the request has ended.
  request.cancel = cancel;
  EmbedHttpReply reply;
  std::string failure;
  try {
    auto executor = co_await boost::asio::this_coro::executor;
    net::HttpClient client(executor, net::ClientOptions{});
    auto exchange = client.request(std::move(request), 64u << 20);
    net::ClientResponse response = co_await std::move(exchange);
    reply = EmbedHttpReply{response.status, std::move(response.body)};
  } catch (const net::HttpClientError& e) {
    failure = e.kind() + ": " + e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Checked before the failure is logged, so an error caused by cancelling stays silent. A reply
  // that did arrive is dropped too once the signal has fired.
  if (cancel && cancel->fired()) co_return std::nullopt;
  if (!failure.empty()) {
    log()->warn("embed_text: request failed: {}", failure);
    co_return std::nullopt;
  }
  co_return embedding_from_reply(reply);
}

std::optional<std::vector<double>> embedding_from_reply(const EmbedHttpReply& reply) {
  if (reply.status >= 400) {
    log()->warn("embed_text: Ollama {}: {}", reply.status, common::cp_head(reply.body, 200));
    return std::nullopt;
  }
  nlohmann::ordered_json data;
  try {
    data = common::parse_json(reply.body);
    // Thrown inside the try so that valid JSON of another kind, such as a bare array, takes the
    // same warning path as unparsable text.
    if (!data.is_object()) throw std::runtime_error("answer is not a JSON object");
  } catch (const std::exception& e) {
    log()->warn("embed_text: parse error: {}", e.what());
    return std::nullopt;
  }
  auto shape_error = [&] {
    log()->warn("embed_text: unexpected response shape: {}", common::cp_head(common::py_repr(data), 200));
    return std::nullopt;
  };
  auto it = data.find("embeddings");
  if (it == data.end() || !it->is_array() || it->empty()) return shape_error();
  const auto& first = (*it)[0];
  if (!first.is_array() || first.empty()) return shape_error();
  std::vector<double> vec;
  vec.reserve(first.size());
  for (const auto& v : first) {
    // One non-numeric element rejects the whole vector; integers are accepted and widened to
    // double.
    if (!v.is_number()) return shape_error();
    vec.push_back(v.get<double>());
  }
  return vec;
}

ScoreTriple compute_final_score(double similarity, std::string_view recorded_at_str, common::UtcTime now,
                                double alpha) {
  common::UtcTime captured = parse_recorded_at(recorded_at_str);
  // A turn stamped later than `now` counts as age 0, so its recency is 1 and never more.
  double age = std::max(0.0, seconds_between(captured, now));
  double recency = std::pow(0.5, age / RECENCY_HALF_LIFE_SECONDS);
  // With alpha 0.7, similarity 0.8 and an age of exactly 3 days, recency is 0.5 and the score is
  // 0.56 + 0.15 = 0.71.
  return {alpha * similarity + (1.0 - alpha) * recency, similarity, recency};
}

std::int64_t estimate_tokens(std::string_view text) {
  // Texts under 4 code points cost 0, so fit_to_budget keeps them even when the budget is used up.
  return static_cast<std::int64_t>(common::cp_len(text) / 4);
}

std::string age_human(common::UtcTime dt, common::UtcTime now) {
  double age = std::max(0.0, seconds_between(dt, now));
  if (age < 60) return "just now";
  const char* unit;
  double n;
  if (age < 3600) {
    n = age / 60;
    unit = " minute";
  } else if (age < 86400) {
    n = age / 3600;
    unit = " hour";
  } else {
    n = age / 86400;
    unit = " day";
  }
  // Truncates, never rounds up: 5400 seconds is 1.5 hours and reads "1 hour ago". Each branch
  // starts at one full unit, so the count is at least 1.
  auto count = static_cast<std::int64_t>(n);
  return std::to_string(count) + unit + (count == 1 ? "" : "s") + " ago";
}

std::string recorded_at_to_iso(std::string_view recorded_at_str) {
  return common::iso_utc_z(parse_recorded_at(recorded_at_str), common::TimeSpec::Seconds);
}

}  // namespace core::storage
