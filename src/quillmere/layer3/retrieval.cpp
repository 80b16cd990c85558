/*
 * Turns text into an embedding vector through Ollama and holds the scoring and formatting helpers
 * for recorded items. Embedding never fails loudly: a transport exception, an HTTP status of 400
 * or more, unparsable JSON or an unexpected shape is logged as a warning and becomes nullopt. The
 * other functions keep no state; where the current time matters, the caller passes it in.
 */
#include "quillmere/layer3/retrieval.hpp"

#include "common/logging.hpp"

#include <cmath>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "quillmere/layer3/chat_sessions.hpp"
#include "quillmere/layer3/db.hpp"

namespace quillmere::layer3 {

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
    reply = transport(ollama_embed_url(), embed_request_body({text}), std::chrono::seconds(10), {});
  } catch (const std::exception& e) {
    log()->warn("embed_text: request failed: {}", e.what());
    return std::nullopt;
  }
  if (reply.status >= 400) {
    log()->warn("embed_text: Ollama {}: {}", reply.status, common::cp_head(reply.body, 200));
    return std::nullopt;
  }
  nlohmann::ordered_json data;
  try {
    data = common::parse_json(reply.body);
    if (!data.is_object()) throw std::runtime_error("answer is not a JSON object");
  } catch (const std::exception& e) {
    log()->warn("embed_text: parse error: {}", e.what());
    return std::nullopt;
  }
  auto shape_error = [&] {
    log()->warn("embed_text: unexpected response shape: {}", common::cp_head(common::py_repr(data), 200));
    return std::nullopt;
  };
  // The request carries one text, so only the first entry of "embeddings" is read. An empty list,
  // an empty vector or a single non-numeric element rejects the whole answer rather than returning
  // a partial vector.
  auto it = data.find("embeddings");
  if (it == data.end() || !it->is_array() || it->empty()) return shape_error();
  const auto& first = (*it)[0];
  if (!first.is_array() || first.empty()) return shape_error();
  std::vector<double> vec;
  vec.reserve(first.size());
  for (const auto& v : first) {
    if (!v.is_number()) return shape_error();
    vec.push_back(v.get<double>());
  }
  return vec;
}

ScoreTriple compute_final_score(double similarity, std::string_view recorded_at_str, common::UtcTime now,
                                double alpha) {
  common::UtcTime captured = parse_recorded_at(recorded_at_str);
  // A timestamp later than `now` counts as age 0, which keeps recency from rising above 1. With
  // alpha 0.75, similarity 0.8 and an age of exactly one half-life, recency is 0.5 and the score
  // 0.6 + 0.125 = 0.725.
  double age = std::max(0.0, seconds_between(captured, now));
  double recency = std::pow(0.5, age / RECENCY_HALF_LIFE_SECONDS);
  return {alpha * similarity + (1.0 - alpha) * recency, similarity, recency};
}

std::int64_t estimate_tokens(std::string_view text) {
  // Counts code points, not bytes, and rounds down: 7 code points give 1, fewer than 4 give 0.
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
  // The cast truncates, so 7199 seconds reads "1 hour ago", not 2. Each branch starts at one full
  // unit, hence the count is at least 1.
  auto count = static_cast<std::int64_t>(n);
  return std::to_string(count) + unit + (count == 1 ? "" : "s") + " ago";
}

std::string recorded_at_to_iso(std::string_view recorded_at_str) {
  return common::iso_utc_z(parse_recorded_at(recorded_at_str), common::TimeSpec::Seconds);
}

}  // namespace quillmere::layer3
