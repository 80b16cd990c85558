// Scoring of earlier chat turns for the chat-rewrite context: the prompt's
// embedding, a blend of cosine similarity and recency, token estimates, a
// greedy token-budget fill, and how a turn's age and time are shown.
//
// Everything but embed_text is pure and thread-safe. embed_text blocks for
// up to 10 seconds and never throws: a failure of the local model server is
// one warning on the logger "quillmere.layer3.retrieval" and no result.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/http.hpp"
#include "common/timefmt.hpp"
#include "core/storage/ollama_embed.hpp"

namespace core::storage {

/// Half-life of the recency score: 3 days.
inline constexpr double RECENCY_HALF_LIFE_SECONDS = 259200.0;
/// Candidate turns the chat-rewrite route reads per request.
inline constexpr int CANDIDATE_K = 20;

/// The prompt's vector from the local Ollama server (_EMBED_MODEL), or
/// nullopt after one warning ("embed_text: ...") when the server cannot be
/// reached, answers 400 or above, or answers an unexpected shape.
std::optional<std::vector<double>> embed_text(const std::string& text);
/// The same over a given transport (tests).
std::optional<std::vector<double>> embed_text(const std::string& text, const EmbedTransport& transport);

/// embed_text for a coroutine: the request runs on the caller's loop and
/// holds no thread while the model server takes its time (10 s per connect,
/// write and wait for bytes, as embed_text). When `cancel` fires the request
/// is closed at once and the result is nullopt without a warning.
common::net::Task<std::optional<std::vector<double>>> embed_text_async(
    std::string text, std::shared_ptr<common::net::CancelSignal> cancel);

/// The vector in a model server's reply, or nullopt after the warning
/// embed_text logs for a failed status, a body that is not JSON or an
/// unexpected shape.
std::optional<std::vector<double>> embedding_from_reply(const EmbedHttpReply& reply);

struct ScoreTriple {
  double final_score;
  double similarity;
  double recency;
};

/// recency = 0.5 ^ (max(0, now - recorded_at) / half-life);
/// final = alpha * similarity + (1 - alpha) * recency. Nothing is clamped
/// or rounded. Throws std::invalid_argument when `recorded_at_str` is not an
/// ISO-8601 date or date-time.
ScoreTriple compute_final_score(double similarity, std::string_view recorded_at_str, common::UtcTime now,
                                double alpha = 0.7);

/// Code points of `text` divided by 4, rounded down.
std::int64_t estimate_tokens(std::string_view text);

/// Greedy fill: turns by "final_score" (highest first; missing, null or
/// false counts as 0; ties keep input order), each kept whole when its
/// estimate_tokens("text") still fits the budget, else skipped. Returns the
/// kept records unchanged, in the order kept. Throws std::out_of_range for a
/// turn without "text" and std::invalid_argument for a non-text "text" or a
/// non-numeric "final_score".
template <class Json>
std::vector<Json> fit_to_budget(const std::vector<Json>& scored_turns, std::int64_t token_budget);

/// "just now" under a minute, else "N minute(s)/hour(s)/day(s) ago".
std::string age_human(common::UtcTime dt, common::UtcTime now);

/// The stored time as "YYYY-MM-DDTHH:MM:SSZ" in UTC (an offset in the text is
/// applied first; fractions dropped). Throws like compute_final_score.
std::string recorded_at_to_iso(std::string_view recorded_at_str);

// ---------------------------------------------------------------------------

namespace detail {
template <class Json>
double final_score_of(const Json& turn) {
  auto it = turn.find("final_score");
  if (it == turn.end() || it->is_null() || (it->is_boolean() && !it->template get<bool>())) return 0.0;
  if (it->is_boolean()) return 1.0;
  if (!it->is_number()) throw std::invalid_argument("final_score is not a number");
  return it->template get<double>();
}
}  // namespace detail

template <class Json>
std::vector<Json> fit_to_budget(const std::vector<Json>& scored_turns, std::int64_t token_budget) {
  std::vector<std::pair<double, const Json*>> order;
  order.reserve(scored_turns.size());
  for (const auto& t : scored_turns) order.emplace_back(detail::final_score_of(t), &t);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> kept;
  std::int64_t used = 0;
  for (const auto& [score, turn] : order) {
    const auto& text = turn->at("text");
    if (!text.is_string()) throw std::invalid_argument("turn text is not a string");
    std::int64_t cost = estimate_tokens(text.template get_ref<const std::string&>());
    if (used + cost <= token_budget) {
      kept.push_back(*turn);
      used += cost;
    }
  }
  return kept;
}

}  // namespace core::storage
