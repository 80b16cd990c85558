// What a new question costs the core's context route: the built core
// (`api`) on a project of 1,000 facts, the suite's fake Ollama (hashed-word
// embeddings, answering at once) as the model server, and one keep-alive
// client asking GET /context/injection with a question it never asked
// before on every call. Printed with the load beside each figure: the
// route's median and 95th percentile with the embedding model resident and
// with none resident (the block without embeddings), the requests the model
// server saw per question and a digest of the block texts served, and the client's own pieces in this process (the
// residency probe on a kept-alive connection and on a new connection per
// request, one query embedding, the request path's embedder with the
// residency held and asked each time) over the same server, and the block build alone on the same
// facts with and without the question's vector. Not part of the test run: start it
// by hand.
//
//   build/bench/bench_context_route [path/to/quillmere-scrivan] [questions]
//
// Given an older build's executable, the route's rows measure that build.
//
// Defaults: build/quillmere-scrivan, 300.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/hashing.hpp"
#include "common/net/http.hpp"
#include "core/storage/db.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/overlay/answers/context_routes.hpp"
#include "keep_alive_client.hpp"
#include "support/api_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/memory_seed.hpp"
#include "support/test_env.hpp"
#include "percentile.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using bench::percentile;

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

const char* const kWords[] = {"cookie", "header", "parse", "session", "password", "route", "cache", "token",
                              "upload", "reload", "server", "index", "query", "commit", "branch", "module"};

// A question never asked before in this run: words joined by '+', ending
// in its number.
std::string question(int i) {
  std::string q = "where+is+the";
  for (int k = 0; k < 4; ++k) q += std::string("+") + kWords[(i * 7 + k * 5) % 16];
  return q + "+handled+" + std::to_string(i);
}

struct Figures {
  double p50 = 0, p95 = 0;
};

Figures timed(int n, const std::function<void(int)>& call) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    call(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return {percentile(ms, 0.5), percentile(ms, 0.95)};
}

void row(const char* what, const Figures& f, const std::string& extra = {}) {
  std::printf("%-34s p50 %7.3f ms  p95 %7.3f ms  load %s%s\n", what, f.p50, f.p95, load().c_str(), extra.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) ::setenv("QS_TEST_BINARY", argv[1], 1);
  const int n = argc > 2 ? std::atoi(argv[2]) : 300;

  testsupport::FakeOllama ollama({"--embedding", "words", "--model", "nomic-embed-text"});
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"QUILLMERE_PRODUCT=scrivan", "OLLAMA_BASE_URL=" + ollama.base_url(),
                    "TY_OLLAMA_URL=" + ollama.base_url()},
      .prepare = [](const std::filesystem::path& db) {
        std::filesystem::create_directories(db.parent_path());
        auto conn = core::storage::open_core_file(db);
        core::storage::init_db(conn);
        engine::memory::store::apply_v6_schema(conn);
        testsupport::seed_many_facts(conn, "p", 1000);
      }});
  // This process's client reads its server address once, at first use.
  ::setenv("OLLAMA_BASE_URL", ollama.base_url().c_str(), 1);

  int asked = 0;
  benchsupport::KeepAliveClient client(api.port());
  std::string blocks;  // every block text served, to compare builds by
  const auto route = [&](int) {
    if (!client.get("/context/injection?project_id=p&query=" + question(asked++)))
      std::fprintf(stderr, "a call failed\n");
    const std::string& reply = client.last_response();
    const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
    if (body.is_object()) blocks += body.value("block_text", "") + '\n';
  };
  const auto model_requests = [&] {
    std::size_t count = 0;
    for (const auto& entry : ollama.request_log()) {
      const std::string path = entry["path"].get<std::string>();
      if (path == "/api/ps" || path == "/api/embed") ++count;
    }
    return count;
  };

  timed(20, route);  // warm the core's caches
  ollama.control({{"log_reset", true}});
  const Figures resident = timed(n, route);
  const double per_question = static_cast<double>(model_requests()) / n;
  char extra[128];
  std::snprintf(extra, sizeof extra, "  model requests/question %.2f  blocks %s", per_question,
                common::sha256_hex(blocks).substr(0, 12).c_str());
  row("route, model resident", resident, extra);

  // The model leaves: the server lists nothing resident and embedding
  // fails, so a residency answer kept from before is dropped at once.
  ollama.control({{"ps", nlohmann::json::array()}, {"route_modes", {{"/api/embed", "error500"}}}});
  timed(3, route);
  const Figures absent = timed(n, route);
  row("route, no model resident", absent);
  ollama.control({{"ps_reset", true}, {"route_modes", {{"/api/embed", ""}}}});

  namespace llm = engine::memory::llm;
  const std::string base = ollama.base_url();
  row("probe /api/ps", timed(n, [&](int) { llm::is_model_loaded("nomic-embed-text", {.base_url = base}); }));
  common::net::ClientRequest ps{.method = "GET", .url = base + "/api/ps"};
  row("probe /api/ps, new connection each", timed(n, [&](int) {
        common::net::fetch_blocking_until(ps, 1 << 20, Clock::now() + std::chrono::milliseconds(500));
      }));
  row("embed one question", timed(n, [&](int i) {
        llm::ollama_embed_one(question(100000 + i), "nomic-embed-text", {.base_url = base, .timeout = 2.0});
      }));
  engine::memory::LocalRuntimeConfig cfg;
  // Questions closer together than the hold find the residency held;
  // further apart, each asks the server again.
  row("request path's embedder, residency held", timed(n, [&](int i) {
        const auto fn = engine::overlay::_hotpath_embedder(cfg);
        if (fn) fn(question(200000 + i));
      }));
  llm::ResidencyHold asked_each_time({.resident_for = std::chrono::milliseconds(0)});
  row("request path's embedder: probe plus embedding", timed(n, [&](int i) {
        const auto fn = engine::overlay::_hotpath_embedder(cfg, &asked_each_time);
        if (fn) fn(question(250000 + i));
      }));

  // The block build alone, in this process, on the same seeded facts: with
  // the question's vector computed here (no server) and without one.
  testsupport::TempDir dir;
  auto conn = core::storage::open_core_file(dir.path() / "core.db");
  core::storage::init_db(conn);
  engine::memory::store::apply_v6_schema(conn);
  testsupport::seed_many_facts(conn, "p", 1000);
  ::setenv("QUILLMERE_PRODUCT", "scrivan", 1);
  const auto v6 = engine::memory::V6Config::load();
  const llm::EmbedFn local{.one = [](const std::string& text) { return testsupport::fake_ollama_vector(text); }};
  for (const bool with_vector : {true, false}) {
    row(with_vector ? "block build, with the vector" : "block build, no vector", timed(n, [&](int i) {
          engine::memory::context::BuildArgs args{.query = question(300000 + i), .config = &v6};
          if (with_vector) args.embed_fn = local;
          engine::memory::context::build_v6_injection_block(conn, "p", args);
        }));
  }
  return 0;
}
