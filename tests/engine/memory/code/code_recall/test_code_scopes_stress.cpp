// Eight threads chunking, hashing and classifying code at once, each
// language loaded for the first time while they race. Also built with
// ThreadSanitizer as its own program (target code_scopes_tsan, see
// tests/CMakeLists.txt), where the same calls must show no data race.
#include "engine/memory/code/code_recall/change_policy.hpp"
#include "engine/memory/code/code_recall/code_chunk_index.hpp"
#include "engine/memory/code/code_recall/logic_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace engine::memory::code_recall;

namespace {

int iterations() {
  const char* given = std::getenv("QS_CODE_SCOPES_STRESS_ITERATIONS");
  // Unset or empty means 8 rounds. Each round runs all the samples once in every thread.
  return given && *given ? std::atoi(given) : 8;
}

// Only the before text is chunked and hashed. The after text serves solely as the other side of
// the diff that gets classified.
struct Sample {
  const char* lang;
  const char* before;
  const char* after;
};

const std::array<Sample, 6> SAMPLES{{
    {"python", "class A:\n    def m(self, x):\n        return x + 1\n", "class A:\n    def m(self, y):\n        return y + 1\n"},
    {"javascript", "function f(a) { return a; }\nconst g = () => 1;", "function f(a) { /* c */ return a; }\nconst g = () => 1;"},
    {"typescript", "interface I { x: number }\nfunction h(a: number) { return a; }", "interface I { x: number }\nfunction h(a: string) { return a; }"},
    {"go", "package p\nfunc F(a int) int { return a }\n", "package p\nfunc F(a int) int { return a * 2 }\n"},
    {"rust", "fn f(a: i32) -> i32 { a }\nstruct S;", "fn f(a: i64) -> i64 { a }\nstruct S;"},
    {"c", "int add(int a, int b) { return a + b; }", "int add(int a, int b) { return b + a; }"},
}};

// Everything one round computes, as text, so rounds can be compared.
std::string one_round(const Sample& s) {
  std::string out;
  for (const auto& [name, body] : chunk_source(s.before, s.lang)) {
    // The control characters keep neighbouring fields from running together, so two different
    // results cannot join into the same text.
    out += name + '\x1f' + scope_hash(body) + '\x1f' + canonical_logic_hash(body, s.lang) + '\x1e';
    for (const auto& symbol : extract_symbols(body)) out += symbol + ',';
  }
  const auto [cls, band] = band_for_diff(s.before, s.after, s.lang);
  out += std::string(to_text(cls)) + band.header;
  out += std::to_string(supported().size());
  return out;
}

TEST(CodeScopesStress, EightThreadsChunkHashAndClassifyAtOnce) {
  constexpr int kThreads = 8;
  const int rounds = iterations();
  // Sized before any thread starts and never resized after. Each thread appends only to its own
  // slot, so no lock is needed.
  std::vector<std::vector<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < SAMPLES.size(); ++i) {
          // Thread t begins at sample t % 6, so the first calls are spread over all the languages:
          // threads 0 to 5 each start on a different one, while 6 and 7 share python and
          // javascript with 0 and 1.
          results[static_cast<std::size_t>(t)].push_back(one_round(SAMPLES[(i + static_cast<std::size_t>(t)) % SAMPLES.size()]));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(rounds) * SAMPLES.size());
    for (std::size_t k = 0; k < results[static_cast<std::size_t>(t)].size(); ++k) {
      // Repeats the rotation used when the result was stored. For t = 5 and k = 8 (round 1, i =
      // 2), (2 + 5) % 6 = 1, the javascript sample.
      const auto& sample = SAMPLES[(k % SAMPLES.size() + static_cast<std::size_t>(t)) % SAMPLES.size()];
      // The expected text is computed here on one thread after the joins, so the check is that
      // racing calls agree with a quiet one, not with fixed values.
      EXPECT_EQ(results[static_cast<std::size_t>(t)][k], one_round(sample)) << sample.lang;
    }
  }
}

}  // namespace
