// A ledger database for the write gate's tests: a scripted decision client,
// an embedder that answers fixed vectors for named texts (a hash-derived
// unit vector otherwise) and counts its calls, and readers of the audit rows.
#pragma once

#include <map>

#include "../../base/ledger/ledger_fixture.hpp"
#include "support/memory_seed.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/write/gate/candidate_gate.hpp"
#include "engine/memory/base/ledger/assertions.hpp"
#include "engine/memory/base/ledger/facts.hpp"

namespace gatetest {

using namespace engine::memory::gate;
using engine::memory::LocalRuntimeConfig;
using Json = engine::memory::bridges::Json;
using Vec = std::vector<double>;

/// One gate.route.v1 result.
inline Json route(const std::string& action, double max_similarity = 0.5) {
  // Only the action and the similarity vary between tests; the reason code and policy version are
  // fixed filler around them.
  return Json{{"action", action},
              {"reason_code", "near_band"},
              {"max_similarity", max_similarity},
              {"policy_version", "quillmere-gate/test"}};
}

struct AuditRow {
  std::string candidate_text;
  std::string decision;
  std::optional<std::int64_t> matched_fact_id;
  std::optional<double> max_sim;
  std::optional<double> sketch_sim;
  std::int64_t llm_used;
};

class GateDb : public ledgertest::LedgerDb {
 protected:
  // clear_fact_matrices takes no connection: the cached scans live outside the fixture. Clearing
  // at both ends keeps one test's matrices from answering for the next test's fresh database.
  GateDb() { clear_fact_matrices(); }
  ~GateDb() override { clear_fact_matrices(); }

  EmbedFn embedder() {
    return EmbedFn{.one = [this](const std::string& text) {
      // The call is recorded before the lookup, so texts with a fixed vector count too. Vectors
      // are looked up at call time, so one registered after embedder() was called still applies.
      // The lambda holds this and must not outlive the fixture.
      embedded.push_back(text);
      const auto it = vectors.find(text);
      return it != vectors.end() ? it->second : testsupport::fake_ollama_vector(text, 8);
    }};
  }

  CandidateArgs args(JudgeFn judge = {}) {
    // Config and client are passed by address: a test that changes cfg after building the
    // arguments changes what the gate reads.
    return CandidateArgs{.source_episode_ids = {1},
                         .embed_fn = embedder(),
                         .judge_fn = std::move(judge),
                         .config = &cfg,
                         .decision = {.engine_client = &client}};
  }

  std::int64_t fact(const std::string& text, const Vec& v, const std::string& type = "mutable_fact") {
    // Registering the vector under the text makes a later embedding of the same text return what
    // the row was stored with.
    vectors[text] = v;
    return engine::memory::ledger::create_fact(
        conn, "p", {.type = type, .text = text, .embedding = engine::memory::store::pack_embedding(v),
                    .importance = 5, .source_episode_ids = std::vector<std::int64_t>{1}});
  }

  std::int64_t abstraction(const Vec& v) {
    conn.execute("INSERT INTO abstractions (project_id, text, embedding, source_fact_ids) VALUES ('p', 'a', ?, '[]')",
                 {core::Blob{engine::memory::store::pack_embedding(v)}});
    // Commit makes the row visible to the other connection. It does not disturb last_insert_rowid,
    // which SQLite keeps per connection.
    conn.commit();
    return conn.last_insert_rowid();
  }

  std::vector<AuditRow> audit() {
    std::vector<AuditRow> out;
    // Read through the second connection, so an audit row that was left uncommitted would be
    // missing. Ordering by id gives the rows in the order they were written.
    for (const auto& r : other.query("SELECT candidate_text, decision, matched_fact_id, max_sim, sketch_sim, llm_used "
                                     "FROM gate_events ORDER BY id")) {
      out.push_back({r[0].as_text(), r[1].as_text(), r[2].opt_int(), r[3].opt_double(), r[4].opt_double(),
                     r[5].as_int()});
    }
    return out;
  }

  std::int64_t uses(const char* table, std::int64_t id) {
    return other.scalar(std::string("SELECT uses FROM ") + table + " WHERE id = ?", {id})->as_int();
  }

  LocalRuntimeConfig cfg;
  testsupport::ScriptedDecisionClient client;
  std::map<std::string, Vec> vectors;
  std::vector<std::string> embedded;
};

/// The default decision client: the local engine with this test's install
/// key, under the scrivan profile.
class LocalEngineGate : public GateDb {
 protected:
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    // The install key and the decision counters are process state. Resetting them here makes the
    // key resolve again under this test's home and starts the fallback counts at zero; TearDown
    // repeats it so nothing leaks into later tests.
    engine::memory::decisions::reset_process_install_key();
    engine::memory::bridges::reset_decision_counters();
  }
  void TearDown() override {
    engine::memory::decisions::reset_process_install_key();
    engine::memory::bridges::reset_decision_counters();
  }
  CandidateArgs local_args(JudgeFn judge = {}) {
    CandidateArgs a = args(std::move(judge));
    // An empty decision drops the scripted client that args() put in, which leaves the choice to
    // the default engine.
    a.decision = {};
    return a;
  }
  testsupport::UserHome home;
};

}  // namespace gatetest
