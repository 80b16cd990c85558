// Repository discovery and the shell hook: the scan rate over a warm tree,
// a 60,000-folder tree stopped at the 50,000-folder limit, and the bash hook
// on a cd inside one working tree (one `git rev-parse`) and on entering a new
// repository (`project add` with the core down, the registry written
// directly).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/projects/discovery.hpp"
#include "engine/projects/shell_hook.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bench_dir(const std::string& tag) {
  auto dir = fs::temp_directory_path() / ("qs-bench-discovery-" + tag + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return fs::canonical(dir);
}

/// 60 folders of 1,000 empty folders each (60,061 folders with the root).
const fs::path& big_tree() {
  static const fs::path root = [] {
    const fs::path dir = bench_dir("tree");
    for (int a = 0; a < 60; ++a)
      for (int b = 0; b < 1000; ++b) fs::create_directories(dir / ("g" + std::to_string(a)) / ("d" + std::to_string(b)));
    return dir;
  }();
  return root;
}

void BM_ScanStoppedAtLimit(benchmark::State& state) {
  const std::string root = big_tree().string();
  engine::projects::discover_git_repositories({root}, {});  // warm the cache
  double seconds = 0;
  long scanned = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = engine::projects::discover_git_repositories({root}, {});
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    scanned = result["directories_scanned"].get<long>();
    if (!result["truncated"].get<bool>()) state.SkipWithError("not truncated");
  }
  state.counters["seconds"] = seconds;
  state.counters["dirs_per_s"] = scanned / seconds;
}
BENCHMARK(BM_ScanStoppedAtLimit)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Milliseconds per cd, measured inside bash with $EPOCHREALTIME.
void BM_HookCd(benchmark::State& state) {
  const bool new_repository = state.range(0) == 1;
  const fs::path home = bench_dir(new_repository ? "hook-new" : "hook-same");
  const char* binary = std::getenv("QS_BENCH_BINARY");
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  fs::create_symlink(binary ? fs::path(binary) : fs::current_path() / "quillmere-scrivan", bin / "quillmere-scrivan");
  engine::projects::write_hook("bash", home / ".bashrc");
  constexpr int kRepos = 20;
  for (int i = 0; i < kRepos; ++i) {
    fs::create_directories(home / ("r" + std::to_string(i)) / "sub");
    run("git init -q '" + (home / ("r" + std::to_string(i))).string() + "'");
  }
  // Inside one tree: back and forth between two of its folders. New
  // repositories: each cd enters another one.
  const std::string loop =
      new_repository
          ? "for i in $(seq 0 19); do cd ~/r$i; done"
          : "cd ~/r0; for i in $(seq 1 20); do cd ~/r0/sub; cd ~/r0; done";
  const int cds = new_repository ? kRepos : 40;
  const std::string script = "source ~/.bashrc; s=$EPOCHREALTIME; " + loop +
                             "; e=$EPOCHREALTIME; echo \"$s $e\"";
  double ms = 0;
  for (auto _ : state) {
    fs::remove(home / "core.db");
    const std::string out = run("env HOME='" + home.string() + "' PATH='" + bin.string() +
                                ":/usr/bin:/bin' TY_DB_PATH='" + (home / "core.db").string() +
                                "' QS_TEST_CORE_URL=http://127.0.0.1:9 TY_QUILLMERE_LAST_ROOT= bash -c '" + script +
                                "'");
    double s = 0, e = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &s, &e) != 2) state.SkipWithError(("no timing: " + out).c_str());
    ms = (e - s) * 1000.0 / cds;
  }
  state.counters["ms_per_cd"] = ms;
  state.SetLabel(new_repository ? "entering a new repository" : "cd inside one tree");
  fs::remove_all(home);
}
BENCHMARK(BM_HookCd)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(big_tree(), ec);
}
