// Memory and time of the context block without a query on the built core
// (`api`) as the stored memory grows: a project of N active facts with
// 768-value vectors; per size, the core is started on the seeded database
// and asked for GET /context/injection?project_id=p (no query) by one
// client, then by eight at once. Printed per size: the core's resident
// memory at start, its peak and resident memory after the calls, the
// median and 95th percentile time of a call, and the anchor: what
// decoding every stored vector once takes (N x 768 x 8 bytes), which is
// what each call used to add. Not part of the test run: start it by hand.
//
//   build/bench/bench_context_memory [path/to/quillmere-scrivan] [sizes, comma-separated] [calls]
//
// Defaults: build/quillmere-scrivan, 1000,10000,40000, 40.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keep_alive_client.hpp"
#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/memory_seed.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "percentile.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using bench::percentile;

double mb(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) ::setenv("QS_TEST_BINARY", argv[1], 1);
  std::vector<std::size_t> sizes;
  std::stringstream list(argc > 2 ? argv[2] : "1000,10000,40000");
  for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoul(item));
  const int calls = argc > 3 ? std::atoi(argv[3]) : 40;

  std::printf("%8s %9s %9s %9s %9s %9s %12s\n", "facts", "start MB", "peak MB", "after MB", "p50 ms", "p95 ms",
              "anchor MB");
  for (const std::size_t n : sizes) {
    testsupport::ApiProcess api(testsupport::ApiProcess::Options{
        .extra_env = {"QUILLMERE_PRODUCT=scrivan"}, .prepare = [n](const std::filesystem::path& db) {
          std::filesystem::create_directories(db.parent_path());
          auto conn = core::storage::open_core_file(db);
          core::storage::init_db(conn);
          engine::memory::store::apply_v6_schema(conn);
          testsupport::seed_many_facts(conn, "p", n);
        }});
    const long start = api.rss_kib();
    std::vector<double> times;
    {
      benchsupport::KeepAliveClient client(api.port());
      for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        if (!client.get("/context/injection?project_id=p")) std::fprintf(stderr, "a call failed\n");
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&] {
        benchsupport::KeepAliveClient client(api.port());
        for (int i = 0; i < calls / 8; ++i) client.get("/context/injection?project_id=p");
      });
    for (auto& t : clients) t.join();
    const long peak = testsupport::proc_status_kib(api.pid(), "VmHWM");
    std::printf("%8zu %9.1f %9.1f %9.1f %9.2f %9.2f %12.1f\n", n, mb(start), mb(peak), mb(api.rss_kib()),
                percentile(times, 0.5), percentile(times, 0.95), static_cast<double>(n * 768 * 8) / 1048576.0);
    std::fflush(stdout);
  }
  return 0;
}
