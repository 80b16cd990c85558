// Certified answers on a fact ledger of 10,000 facts (500 sessions, 2,000
// entities, one project), answered by this machine's decision engine:
// `route_question` in process (strict, with the decisions it asks counted
// per question), then POST /memory/certified-answer on the real core (`api`)
// and POST /quillmere/v1/certified-answer through the real proxy in front of
// it. Questions cycle over SUM, COUNT and EXISTS on different entities.
// Each reports p50 and p95 of the single calls in milliseconds; a phase
// breakdown shows where one question's time goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/ledger_seed.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"
#include "engine/memory/answer/certified/entity_set.hpp"
#include "engine/memory/answer/certified/read_path.hpp"
#include "engine/memory/plans/plan_executor/plan_executor.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace br = engine::memory::bridges;
namespace ce = engine::memory::certified;

struct Latencies {
  std::vector<double> ms;
  template <class Fn>
  void time(Fn&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  void report(benchmark::State& state) {
    std::sort(ms.begin(), ms.end());
    // With the 150 calls of the runs below, p50 reads index 75 and p95 index 142 of the sorted
    // times.
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
  }
};

// Used both in process and for the server's database, so the figures of all benchmarks here rest
// on the same seed settings.
testsupport::LedgerSeed ledger_seed() {
  testsupport::LedgerSeed seed;
  seed.facts = 10000;
  seed.sessions = 500;
  seed.projects = 1;
  seed.entities = 2000;
  return seed;
}

// Since 37 shares no factor with 2000, an entity comes back only after 2,000 questions. Question
// 5, for example, is EXISTS on item185.
Json question(std::size_t i) {
  static const char* ops[] = {"SUM", "COUNT", "EXISTS"};
  return Json{{"project_id", "p0"},
              {"plan", {{"op", ops[i % 3]}, {"entity", "item" + std::to_string((i * 37) % 2000)}}}};
}

// The default client, counting what it is asked.
class CountingClient final : public br::DecisionClient {
 public:
  // The call is counted before it is passed on, so a decision that throws counts too. The inner
  // client is built on the first call, which puts that cost into the first sample that asks for a
  // decision. Neither step is locked, so calls must come from one thread at a time.
  br::PrivateEngineDecision decide(std::string_view operation, const Json& input) override {
    ++asked;
    if (!inner) inner = br::_default_client("scrivan");
    return inner->decide(operation, input);
  }
  std::unique_ptr<br::DecisionClient> inner;
  std::size_t asked = 0;
};

void BM_RouteQuestionInProcess(benchmark::State& state) {
  // Declared before the client and the database, so the environment is set before either is used
  // and `home` is destroyed after them.
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  testsupport::TempDir dir;
  core::Connection conn = core::storage::open_core_file(dir.path() / "core.db");
  testsupport::seed_ledger(conn, ledger_seed());
  CountingClient client;
  Latencies lat;
  std::size_t i = 0;
  for (auto _ : state) {
    const Json q = question(i++);
    // The question carries the project beside its plan, as the HTTP body does, while
    // route_question is handed only the plan, so the project is copied into it. This happens
    // outside the timed call.
    Json plan = q["plan"];
    plan["project_id"] = "p0";
    lat.time([&] {
      benchmark::DoNotOptimize(engine::memory::certified::route_question(
          conn, plan, nullptr, {.strict = true, .engine_client = &client}));
    });
  }
  lat.report(state);
  // After the loop `i` equals the number of questions asked, so 300 decisions over 150 questions
  // would read 2.0.
  state.counters["decisions_per_question"] = static_cast<double>(client.asked) / static_cast<double>(i);
}
BENCHMARK(BM_RouteQuestionInProcess)->Iterations(150)->Unit(benchmark::kMillisecond);

// Where a question's time goes: one entity-set resolution (every distinct
// entity of the project as a candidate, one decision), the project's
// distinct active entities alone, the executor, and the certificate
// (evidence and decision), each as p50 in milliseconds.
void BM_QuestionPhases(benchmark::State& state) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  testsupport::TempDir dir;
  core::Connection conn = core::storage::open_core_file(dir.path() / "core.db");
  testsupport::seed_ledger(conn, ledger_seed());
  CountingClient client;
  Latencies resolve, distinct, execute, certify;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string entity = "item" + std::to_string((i++ * 37) % 2000);
    std::vector<std::string> set;
    // The phases must keep this order: the set found here goes into the plan, and the ids the
    // executor returns are what the certificate cites.
    resolve.time([&] {
      set = ce::resolve_entity_set(conn, entity, nullptr, {.project_id = "p0", .engine_client = &client});
    });
    // Rows with a null project count as 'default' in this query, so they do not match p0.
    distinct.time([&] {
      benchmark::DoNotOptimize(conn.query(
          "SELECT DISTINCT entity FROM fl_active_facts WHERE COALESCE(project_id,'default')=?", {std::string("p0")}));
    });
    Json plan = {{"op", "SUM"}, {"entity", entity}, {"project_id", "p0"}, {"entity_set", set}};
    engine::memory::fact_ledger::LedgerAnswer answer;
    execute.time([&] { answer = engine::memory::plan_executor::execute_plan(conn, plan); });
    engine::memory::answer_evidence::CertificateEvidenceRequest request;
    request.route = "ledger";
    request.cited_ids = answer.support_ids;
    request.operation = "SUM";
    request.scope_entity = entity;
    request.project_id = "p0";
    request.execution_plan = plan;
    // A plan that yields no answer is certified with an empty string, so the phase is still timed
    // and no empty optional is read.
    certify.time([&] {
      benchmark::DoNotOptimize(
          br::certify_answer(conn, answer.answer.value_or(""), request, {.decision = {.engine_client = &client}}));
    });
  }
  // Takes the upper middle sample: index 20 of the 40 sorted times. Each phase is sorted on its
  // own, so the four medians need not add up to the median of a whole question.
  const auto p50 = [](Latencies& lat) {
    std::sort(lat.ms.begin(), lat.ms.end());
    return lat.ms[lat.ms.size() / 2];
  };
  state.counters["resolve_p50_ms"] = p50(resolve);
  state.counters["distinct_entities_p50_ms"] = p50(distinct);
  state.counters["execute_p50_ms"] = p50(execute);
  state.counters["certify_p50_ms"] = p50(certify);
}
BENCHMARK(BM_QuestionPhases)->Iterations(40)->Unit(benchmark::kMillisecond);

// The proxy is declared last and so destroyed first, before the api it forwards to.
struct Servers {
  std::unique_ptr<testsupport::ApiProcess> api;
  std::unique_ptr<testsupport::ProxyProcess> proxy;
  Servers() {
    api = std::make_unique<testsupport::ApiProcess>(testsupport::ApiProcess::Options{
        .extra_env = {"QUILLMERE_PRODUCT=scrivan", "QUILLMERE_GOVERNANCE_PRODUCT="},
        .prepare = [](const std::filesystem::path& db) {
          // The tables are created before the seed writes to them, and the connection is local, so
          // it closes when this callback returns.
          auto conn = core::storage::open_core_file(db);
          core::storage::init_db(conn);
          testsupport::seed_ledger(conn, ledger_seed());
        }});
    // Needs the api's address, so the api has to be constructed first.
    proxy = std::make_unique<testsupport::ProxyProcess>(testsupport::harness_toml(api->url(""), {}));
  }
};

// Both processes start on the first call and are shared by the two HTTP benchmarks until the
// program exits. A run that selects only the in-process benchmarks starts neither.
Servers& servers() {
  static Servers s;
  return s;
}

// Each call opens its own connection and asks the server to close it, so the measured time
// includes connecting. Content-Length counts the bytes of the body, as HTTP requires.
int post(std::uint16_t port, const std::string& path, const std::string& body) {
  const std::string bytes = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
  return testsupport::raw_status(testsupport::raw_exchange(port, bytes, std::chrono::seconds(30)));
}

// The timed questions start again at 0, so the first one repeats the warm-up's question.
void run_posts(benchmark::State& state, std::uint16_t port, const std::string& path) {
  Latencies lat;
  std::size_t i = 0, failed = 0;
  // One untimed warm-up (the engine's key, the first connection).
  post(port, path, question(0).dump());
  for (auto _ : state) {
    const std::string body = question(i++).dump();
    // The comparison adds 1 for any status but 200. Such calls stay among the samples, so read the
    // percentiles together with non_200.
    lat.time([&] { failed += post(port, path, body) != 200; });
  }
  lat.report(state);
  state.counters["non_200"] = static_cast<double>(failed);
}

void BM_CertifiedAnswerCore(benchmark::State& state) {
  // The servers are started while the arguments are evaluated, before the timed loop begins, so
  // starting and seeding them is in no sample.
  run_posts(state, servers().api->port(), "/memory/certified-answer");
}
BENCHMARK(BM_CertifiedAnswerCore)->Iterations(150)->Unit(benchmark::kMillisecond);

void BM_CertifiedAnswerProxy(benchmark::State& state) {
  // Sends the same questions to the same ledger as the core benchmark, so the difference between
  // the two shows what the way through the proxy adds.
  run_posts(state, servers().proxy->port(), "/quillmere/v1/certified-answer");
}
BENCHMARK(BM_CertifiedAnswerProxy)->Iterations(150)->Unit(benchmark::kMillisecond);

}  // namespace


BENCHMARK_MAIN();
