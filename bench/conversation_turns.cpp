// What the proxy's reading of a growing conversation costs, stage by stage,
// without the network: an agent's chat of 1 KB, 100 KB and 1 MB that grows
// by a turn with each call (a long first message that ends in a blank, then
// short questions and answers of a paragraph, as bench_proxy_load's
// "-grow-" cases send), each call's messages parsed beforehand.
//
//   TurnId       the turn id of the call's user texts
//   Resolve      the turn tracker's answer for the call (classification,
//                digests, turn id)
//   Baselines    the call's token baseline (o200k_base), the earlier calls'
//                counts kept as a conversation's next call finds them
//
// Each iteration is one call, the next turn of the conversation; the
// conversation starts again from its first turn when its window is full.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/memory_client/semantic_turns.hpp"
#include "proxy/memory_client/turn_telemetry.hpp"
#include "proxy/tokenizers/bpe.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"

namespace {

namespace mc = proxy::memory_client;
namespace tk = proxy::tokenizers;
using Json = nlohmann::ordered_json;

// The message lists of successive calls of one conversation of about
// `body_bytes`.
std::vector<Json> growing_conversation(std::size_t body_bytes) {
  const std::size_t turn_bytes = std::clamp<std::size_t>(body_bytes / 8, 160, 800);
  const std::size_t window = std::max<std::size_t>(body_bytes / 2, 4 * turn_bytes);
  const std::size_t head_bytes = body_bytes - window / 2;
  std::string task = "Client 0 works on the loader. Here is what it read: ";
  while (task.size() + 96 < head_bytes) task += "The loader reads each row and hands it on. ";
  const Json head = Json::array({Json{{"role", "system"}, {"content", "You are terse."}},
                                 Json{{"role", "user"}, {"content", task}}});
  std::vector<Json> calls;
  Json tail = Json::array();
  std::size_t tail_bytes = 0;
  for (std::size_t n = 0;; ++n) {
    const std::string question = "Question " + std::to_string(n) + " of client 0: where does step " +
                                 std::to_string(n) + " hand its rows on?";
    if (tail_bytes + question.size() + 32 > window) break;
    tail.push_back(Json{{"role", "user"}, {"content", question}});
    Json messages = head;
    for (const auto& m : tail) messages.push_back(m);
    calls.push_back(std::move(messages));
    std::string answer = "Step " + std::to_string(n) + " hands its rows to the writer, which batches them.";
    while (question.size() + answer.size() + 110 < turn_bytes)
      answer += " It keeps the order of the rows and flushes at the end of each batch.";
    tail.push_back(Json{{"role", "assistant"}, {"content", answer}});
    tail_bytes += question.size() + answer.size() + 64;
  }
  return calls;
}

std::size_t size_of(benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void TurnId(benchmark::State& state) {
  const std::vector<Json> calls = growing_conversation(size_of(state));
  std::size_t n = 0;
  for (auto _ : state) {
    const Json& messages = calls[n % calls.size()];
    std::vector<std::string_view> texts;
    for (const auto& m : messages)
      if (m["role"] == "user") texts.push_back(m["content"].get_ref<const std::string&>());
    benchmark::DoNotOptimize(mc::_turn_id("sess-bench", texts, static_cast<int>(n % calls.size()) + 1));
    ++n;
  }
}

void Resolve(benchmark::State& state) {
  const std::vector<Json> calls = growing_conversation(size_of(state));
  mc::SemanticTurnTracker tracker;
  std::size_t n = 0;
  double now = 1.7e9;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.resolve("p", "openai", calls[n % calls.size()], std::nullopt, "fp", now));
    now += 1.0;
    ++n;
  }
}

void Baselines(benchmark::State& state) {
  const std::vector<Json> calls = growing_conversation(size_of(state));
  const tk::Encoding& encoding = tk::get_encoding("o200k_base");
  mc::BaselineCounter counter;
  counter.count_pieces = [&encoding](const std::vector<std::string_view>& texts,
                                     std::span<const std::optional<common::Hash128>> known,
                                     const tk::PiecesResume* from, tk::PiecesResume* reached) {
    return static_cast<std::int64_t>(tk::count_pieces(encoding, texts, known, from, reached));
  };
  mc::SemanticTurnTracker tracker;
  std::vector<mc::SemanticTurn> turns;
  double now = 1.7e9;
  for (const Json& messages : calls) turns.push_back(tracker.resolve("p", "openai", messages, std::nullopt, "fp", now++));
  // Every call counted once, as the conversation's earlier calls were.
  for (std::size_t i = 0; i < calls.size(); ++i) mc::compute_baselines(calls[i], nullptr, counter, turns[i].user_text_digests);
  std::size_t n = 0;
  for (auto _ : state) {
    const std::size_t i = n % calls.size();
    benchmark::DoNotOptimize(mc::compute_baselines(calls[i], nullptr, counter, turns[i].user_text_digests));
    ++n;
  }
}

}  // namespace

BENCHMARK(TurnId)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(Resolve)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(Baselines)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
