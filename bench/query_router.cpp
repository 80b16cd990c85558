// Query router: classify_query_shape and difficulty_features on 200-character
// questions (ASCII, and one with full-width and accented letters that takes
// the Unicode normalisation path), and evidence_slots followed by
// evidence_matches_slot for every slot over 64 quotations. A classification
// runs on every context request. Also the caller-side prompt scaffold:
// recommended_prefix on the same questions and veto_answer on a 400-character
// completion (hedged and not). Reported: time per call on one thread.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "engine/memory/base/query_router/evidence_slots.hpp"
#include "engine/memory/base/query_router/query_difficulty.hpp"
#include "engine/memory/base/query_router/query_shape.hpp"
#include "engine/memory/base/query_router/recommended_prompt.hpp"

namespace {

namespace qr = engine::memory::query_router;

std::string to_200(std::string text) {
  while (text.size() < 200) text += " and what did we say about the build cache";
  return text.substr(0, 200);
}

const std::array<std::string, 6> QUESTIONS = {
    to_200("In what order did I visit Lisbon, Porto and Faro"),
    to_200("Have I ever been to Japan with my brother"),
    to_200("What is the total cost across flights, hotels and car rental combined"),
    to_200("When did I adopt the cat"),
    to_200("Where do I live now"),
    to_200("Which port does the API use"),
};

// The multi-byte letters all sit in the opening words, so the cut at 200 falls in the ASCII filler
// and splits no character. In UTF-8 the text has fewer than 200 characters.
const std::string UNICODE_QUESTION = to_200("\uff37\uff48\uff45\uff4e did I visit the Caf\u00e9 in Stra\u00dfburg");

void BM_ClassifyQueryShape(benchmark::State& state) {
  std::size_t i = 0;
  // Rotates through the six questions, so the reported time is an average over them. DoNotOptimize
  // keeps the compiler from dropping a call whose result is unused.
  for (auto _ : state) benchmark::DoNotOptimize(qr::classify_query_shape(QUESTIONS[i++ % QUESTIONS.size()]));
}
BENCHMARK(BM_ClassifyQueryShape)->Unit(benchmark::kMicrosecond);

void BM_ClassifyQueryShapeUnicode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qr::classify_query_shape(UNICODE_QUESTION));
}
BENCHMARK(BM_ClassifyQueryShapeUnicode)->Unit(benchmark::kMicrosecond);

void BM_DifficultyFeatures(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qr::difficulty_features(QUESTIONS[i++ % QUESTIONS.size()]));
}
BENCHMARK(BM_DifficultyFeatures)->Unit(benchmark::kMicrosecond);

// One iteration extracts the slots once and then tests each slot against all 64 quotations, so the
// reported time is for that whole pass, not for a single match. The quotations are built before
// the timed loop.
void BM_SlotsOver64Quotations(benchmark::State& state) {
  const std::string question = "What is the total cost across flights, hotels and car rental combined?";
  std::vector<std::string> quotes;
  for (int i = 0; i < 64; ++i) {
    quotes.push_back("On day " + std::to_string(i) + " the flights cost 300, the hotels 500 and the car rental " +
                     std::to_string(i) + " dollars; nothing else was booked.");
  }
  const std::vector<std::string> matched = {"flights", "rental"};
  for (auto _ : state) {
    // The shape is passed in as a constant, which keeps classification out of this measurement.
    const auto slots = qr::evidence_slots(question, qr::QueryShape::AGGREGATE);
    std::size_t filled = 0;
    for (const auto& quote : quotes) {
      for (const auto& slot : slots) filled += qr::evidence_matches_slot(slot, quote, matched);
    }
    // Using the sum makes the result of every match count, so the inner loops cannot be optimised
    // away.
    benchmark::DoNotOptimize(filled);
  }
}
BENCHMARK(BM_SlotsOver64Quotations)->Unit(benchmark::kMicrosecond);

void BM_RecommendedPrefix(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qr::recommended_prefix(QUESTIONS[i++ % QUESTIONS.size()]));
  }
}
BENCHMARK(BM_RecommendedPrefix)->Unit(benchmark::kMicrosecond);

void BM_VetoAnswer(benchmark::State& state) {
  std::string reasoning = "EVIDENCE: the context lists the trips in March and in May, ";
  while (reasoning.size() < 380) reasoning += "and the notes about the hotel bookings, ";
  // The two differ only in the sentence before the ANSWER line. They alternate, so the result
  // averages both cases.
  const std::array<std::string, 2> completions = {reasoning + "so it is not clear.\nANSWER: May",
                                                  reasoning + "so it was in May.\nANSWER: May"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qr::veto_answer(completions[i++ % 2]));
}
BENCHMARK(BM_VetoAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace. It runs the benchmarks that the
// BENCHMARK lines registered during static initialisation.
BENCHMARK_MAIN();
