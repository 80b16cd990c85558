#include "support/memory_seed.hpp"

#include <cmath>
#include <cstring>
#include <random>

#include "common/hashing.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/ledger/abstractions.hpp"
#include "engine/memory/base/ledger/assertions.hpp"
#include "engine/memory/base/ledger/episodes.hpp"
#include "engine/memory/base/ledger/facts.hpp"
#include "engine/memory/base/ledger/invariants.hpp"

namespace testsupport {

namespace ledger = engine::memory::ledger;

std::vector<double> fake_ollama_vector(std::string_view text, std::size_t dim) {
  std::vector<double> values;
  for (std::uint32_t counter = 0; values.size() < dim; ++counter) {
    std::string seed(text);
    for (int i = 0; i < 4; ++i) seed += static_cast<char>((counter >> (8 * i)) & 0xFF);
    const std::string block = common::sha256_raw(seed);
    for (std::size_t i = 0; i + 4 <= block.size(); i += 4) {
      std::uint32_t n = 0;
      std::memcpy(&n, block.data() + i, 4);  // little-endian hosts, as the fake's "<I"
      values.push_back(n / 4294967295.0 * 2.0 - 1.0);
    }
  }
  values.resize(dim);
  double norm = 0;
  for (double v : values) norm += v * v;
  norm = std::sqrt(norm);
  if (norm == 0) norm = 1.0;
  for (double& v : values) v = std::nearbyint(v / norm * 1e7) / 1e7;
  return values;
}

SeededProject seed_memory(core::Connection& conn, std::string_view project_id, const SeedSpec& spec) {
  using engine::memory::store::pack_embedding;
  SeededProject out;
  if (!spec.locked_rules.empty()) ledger::set_invariant_memory(conn, project_id, spec.locked_rules);
  const std::int64_t episode = ledger::add_episode(conn, project_id, "user", "seeded conversation");
  for (std::size_t i = 0; i < spec.facts.size(); ++i) {
    const std::string& text = spec.facts[i];
    const std::vector<double> vector = i < spec.fact_vectors.size() ? spec.fact_vectors[i] : fake_ollama_vector(text);
    out.fact_ids.push_back(ledger::create_fact(conn, project_id,
                                               {.type = "mutable_fact",
                                                .text = text,
                                                .embedding = pack_embedding(vector),
                                                .importance = 5,
                                                .source_episode_ids = std::vector<std::int64_t>{episode}}));
  }
  for (const SeedAssertion& a : spec.assertions) {
    std::int64_t id = 0;
    for (std::size_t i = 0; i < a.objects.size(); ++i) {
      const std::string text = a.subject + " " + a.relation + " " + a.objects[i];
      const std::optional<std::string> valid_from =
          i < a.valid_from.size() ? std::optional<std::string>(a.valid_from[i]) : std::nullopt;
      if (i == 0) {
        id = ledger::create_assertion(conn, project_id,
                                      {.subject = a.subject,
                                       .relation = a.relation,
                                       .object = a.objects[i],
                                       .embedding = pack_embedding(fake_ollama_vector(text)),
                                       .importance = 5,
                                       .source_episode_ids = std::vector<std::int64_t>{episode},
                                       .valid_from = valid_from});
      } else {
        id = ledger::supersede_assertion(conn, id,
                                         {.subject = a.subject,
                                          .relation = a.relation,
                                          .object = a.objects[i],
                                          .embedding = pack_embedding(fake_ollama_vector(text)),
                                          .importance = 5,
                                          .source_episode_ids = std::vector<std::int64_t>{episode},
                                          .valid_from = valid_from});
      }
    }
    out.assertion_ids.push_back(id);
  }
  for (const std::string& text : spec.abstractions) {
    out.abstraction_ids.push_back(ledger::create_abstraction(
        conn, project_id, {.text = text, .embedding = pack_embedding(fake_ollama_vector(text)), .source_fact_ids = out.fact_ids}));
  }
  conn.commit();
  return out;
}

void seed_many_facts(core::Connection& conn, std::string_view project_id, std::size_t n, std::uint32_t seed) {
  using engine::memory::store::pack_embedding;
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> vec(768);
  for (std::size_t i = 0; i < n; ++i) {
    std::string text = "fact " + std::to_string(i);
    for (int w = 0; w < 10; ++w) text += " w" + std::to_string(rng() % 5000);
    for (double& x : vec) x = normal(rng);
    conn.execute(
        "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at,"
        " source_episode_ids) VALUES (?, 'mutable_fact', ?, ?, 5, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z',"
        " '2026-01-01T00:00:00Z', '[1]')",
        {std::string(project_id), text, core::Blob{pack_embedding(vec)}});
  }
  conn.commit();
}

}  // namespace testsupport
