// The fact ledger's text layer on chat text: number-word spans
// (iter_number_words; aim 5 MB/s or more), number anchors
// (enumerate_anchor_mentions; aim 10 MB/s or more) and refusal reason
// classification (aim 10 µs or less per reason). The number-word spans are
// checked against a reading that re-tokenises every candidate span
// (parse_number_words on the span's text, leftmost-longest as the finders
// define it), timed beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "common/pytext.hpp"
#include "engine/memory/facts/extractors/micro_extract.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/facts/fact_ledger/refusal_ledger.hpp"

namespace {

namespace ex = engine::memory::readings;

namespace readings = engine::memory::readings;
namespace fl = engine::memory::fact_ledger;

// About 1 MB of chat turns: prose with digits, money, percentages, number
// phrases and some non-ASCII text.
const std::string& chat_text() {
  static const std::string text = [] {
    const std::vector<std::string> lines = {
        "user: I paid $1,250.50 for the flights and about a hundred and ten euros for the hotel.",
        "assistant: Noted. That is roughly 12% over the budget you set last Tuesday.",
        "user: We have twenty-five people coming, plus two dozen kids; the caf\u00e9 seats 40.",
        "user: My run was 10.5 km in 52:30, three minutes faster than last week!",
        "assistant: Great progress \U0001F389 \u2014 that's about 5:00 per km. Keep it up.",
        "user: The invoice lists 3 items: 2 chairs at \u00a345 and one table at \u00a3120.",
        "user: I'm not sure whether it was nineteen ninety or two thousand and six.",
        "assistant: Either way, the warranty covered once the first repair and twice the second.",
        "user: Order #4521 shipped on 2024-05-01 with -5% discount and COVID-19 delay.",
        "user: \u0130stanbul trip cost \u20ac3\u00a0000 and we stayed for seven nights.",
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, lines.size() - 1);
    std::string out;
    while (out.size() < (1u << 20)) {
      out += lines[pick(rng)];
      out += '\n';
    }
    return out;
  }();
  return text;
}

// Leftmost-longest spans by re-tokenising every candidate: the reading the
// finders define, without their single tokenisation.
std::vector<readings::NumberWordSpan> spans_by_reparsing(std::string_view text) {
  std::vector<readings::NumberWordSpan> out;
  const std::u32string cps = common::to_u32(text);
  struct Tok {
    std::size_t s, e;
  };
  std::vector<Tok> toks;
  for (std::size_t i = 0; i < cps.size();) {
    auto letter = [&](char32_t c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 0x130 || c == 0x131 || c == 0x17F || c == 0x212A;
    };
    if (!letter(cps[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < cps.size() && letter(cps[j])) ++j;
    toks.push_back({i, j});
    i = j;
  }
  for (std::size_t i = 0; i < toks.size();) {
    std::optional<readings::NumberWordSpan> best;
    std::size_t best_j = i;
    for (std::size_t j = i; j < std::min(toks.size(), i + 8); ++j) {
      const auto piece = common::from_u32(std::u32string_view(cps).substr(toks[i].s, toks[j].e - toks[i].s));
      // A span whose last word is no vocabulary word can never parse, so
      // stopping there is the finders' "allowed word" rule.
      const auto word = common::lower(common::from_u32(std::u32string_view(cps).substr(toks[j].s, toks[j].e - toks[j].s)));
      if (!readings::number_word_value(word) && word != "a" && word != "an" && word != "and") break;
      if (j == i && (word == "and")) break;
      if (const auto v = readings::parse_number_words(piece)) {
        best = readings::NumberWordSpan{*v, static_cast<std::int64_t>(toks[i].s), static_cast<std::int64_t>(toks[j].e)};
        best_j = j;
      }
    }
    if (best) {
      out.push_back(*best);
      i = best_j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

void BM_IterNumberWords(benchmark::State& state) {
  const std::string& text = chat_text();
  std::size_t spans = 0;
  for (auto _ : state) {
    auto result = readings::iter_number_words(text);
    spans = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["spans"] = static_cast<double>(spans);
}
BENCHMARK(BM_IterNumberWords)->Unit(benchmark::kMillisecond);

void BM_NumberWordsByReparsingEachSpan(benchmark::State& state) {
  const std::string& text = chat_text();
  if (spans_by_reparsing(text) != readings::iter_number_words(text)) {
    state.SkipWithError("re-tokenising reading differs from iter_number_words");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(spans_by_reparsing(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NumberWordsByReparsingEachSpan)->Unit(benchmark::kMillisecond);

void BM_EnumerateAnchorMentions(benchmark::State& state) {
  const std::string& text = chat_text();
  std::size_t anchors = 0;
  for (auto _ : state) {
    auto result = ex::enumerate_anchor_mentions(text);
    anchors = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["anchors"] = static_cast<double>(anchors);
}
BENCHMARK(BM_EnumerateAnchorMentions)->Unit(benchmark::kMillisecond);

// Reasons as the read path writes them, from an early pattern to none at all
// (OTHER: one tag search and all 24 patterns).
void BM_ClassifyRefusalReason(benchmark::State& state) {
  const std::vector<std::string> reasons = {
      "absence-guard: no witness for the queried window",
      "tenant-scope: project_id missing",
      "coverage: uncovered_entity kitchen renovation",
      "refusal_code:precision_gate rounded value",
      "abstain: gold item",
      "the executor could not find anything that matched the plan's entity and window at all",
  };
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fl::classify_refusal_reason(reasons[i]));
    i = (i + 1) % reasons.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ClassifyRefusalReason);

}  // namespace

BENCHMARK_MAIN();
