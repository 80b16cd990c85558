// Speculative test runs, the three costs a run pays before its tests.
// Reports p50_ms and p95_ms.
//   BM_ExportUnpack: git archive of a committed tree of 1,000 files (10 MB)
//     and its unpacking into a fresh copy under the data-only policy. Also
//     export_ms and unpack_ms (medians). Aim: 1 s.
//   BM_SandboxFirstOutput: from starting the bubblewrap command (one passing
//     pytest node, a venv made by Debian's python3 -m venv) to the first byte
//     of pytest's output; run_ms is the whole run. Aim: 500 ms. Skipped when
//     bwrap is not on the search path.
//   BM_ValidatePlan: execute_speculative_plan over a plan of four 1 MiB
//     replacements of pinned 1 MiB files and one unpinned file, which ends at
//     "stale-runtime-index" once the four are validated: the early checks,
//     one git rev-parse (rev_parse_ms, median, on its own), path checks,
//     reads and digests of 4 MiB. Aim: 50 ms.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "engine/memory/code/speculative_plan/archive.hpp"
#include "engine/memory/code/speculative_plan/plan.hpp"
#include "engine/memory/code/speculative_plan/process.hpp"

// Measures the stages of a speculative run in three benchmarks, each building its own repository,
// workspace or venv under a temporary directory before its timed loop. The loops read the steady
// clock themselves and collect samples in vectors, which report and median turn into counters
// afterwards, so those figures do not depend on the library's own averaging. A failed commit or
// venv command throws, while a wrong outcome inside a loop marks the benchmark with an error.
// Files have to be written before commit_all runs, since the hash it returns is what the export
// and the plan start from.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sp = engine::memory::speculative_plan;
namespace rti = engine::memory::runtime_test_index;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's samples in their order. An even count
// gives the upper of the two middle values: of 10 samples, the one at index 5. No samples give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // Integer arithmetic picks the index and the cap keeps it inside the vector. With 100 samples it
  // is 95; with the 10 or 20 samples taken here it is 9 or 19, so p95_ms is the slowest run.
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void git(const fs::path& repo, const std::vector<std::string>& args) {
  // The identity goes in as -c options ahead of the subcommand, so the commit works on a machine
  // without git settings. args must not be empty, because the error text takes its first word.
  std::vector<std::string> full{"-c", "user.name=bench", "-c", "user.email=bench@example.invalid"};
  full.insert(full.end(), args.begin(), args.end());
  const auto run = sp::_git(repo, full);
  if (run.returncode != 0) throw std::runtime_error("git " + args.front() + ": " + run.stderr_text);
}

std::string commit_all(const fs::path& repo) {
  git(repo, {"init", "-q"});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "bench"});
  return sp::_git(repo, {"rev-parse", "HEAD"}).stdout_text.substr(0, 40);
}

// Printable text of `n` bytes in lines, as source files are.
std::string text(std::mt19937& rng, std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const std::size_t line = 20 + rng() % 60;
    // Stops one byte short of n so that the newline still fits. The text therefore ends with a
    // newline at exactly n bytes, and only its last line can be shorter than the usual 20 to 79
    // letters.
    for (std::size_t i = 0; i < line && out.size() + 1 < n; ++i) out += static_cast<char>('a' + rng() % 26);
    out += '\n';
  }
  out.resize(n);
  return out;
}

fs::path make_venv(const fs::path& where) {
  // The venv gets no packages of its own, so pytest has to come from the system's packages.
  const auto run = testsupport::run_program("/usr/bin/python3", {"-m", "venv", "--system-site-packages",
                                                                 "--without-pip", where.string()});
  if (run.status != 0) throw std::runtime_error("venv: " + run.err);
  return where;
}

void BM_ExportUnpack(benchmark::State& state) {
  testsupport::TempDir temp;
  const fs::path repo = temp.path() / "repo";
  std::mt19937 rng(11);
  for (int i = 0; i < 1000; ++i) {
    write(repo / ("pkg" + std::to_string(i % 20)) / ("m" + std::to_string(i) + ".py"), text(rng, 10000));
  }
  const std::string commit = commit_all(repo);
  std::vector<double> total, exported, unpacked;
  int round = 0;
  for (auto _ : state) {
    // The directory is made before start is read, so the counters leave that work out although the
    // library's own time includes it.
    const fs::path run = temp.path() / ("run" + std::to_string(round++));
    fs::create_directories(run / "workspace");
    const auto start = Clock::now();
    const auto archived = sp::_git(repo, {"archive", "--format=tar", "-o", (run / "repo.tar").string(), commit});
    if (archived.returncode != 0) state.SkipWithError("git archive failed");
    const auto mid = Clock::now();
    sp::unpack_archive(run / "repo.tar", run / "workspace");
    total.push_back(ms_since(start));
    exported.push_back(std::chrono::duration<double, std::milli>(mid - start).count());
    unpacked.push_back(ms_since(mid));
    state.PauseTiming();
    fs::remove_all(run);
    state.ResumeTiming();
  }
  report(state, total);
  state.counters["export_ms"] = median(exported);
  state.counters["unpack_ms"] = median(unpacked);
}

fs::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // The <= gives an empty last entry its turn. For "/a:/b" pos goes 0, 3, 6 and stops. An empty or
  // unset PATH runs the loop once with an empty entry, which makes the candidate relative to the
  // current directory.
  for (std::size_t pos = 0; pos <= dirs.size();) {
    std::size_t next = dirs.find(':', pos);
    if (next == std::string::npos) next = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(pos, next - pos)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = next + 1;
  }
  return {};
}

// Starts `command`, answers the time to the first output byte on either
// stream, and reads on until it ends.
double first_output_ms(const std::vector<std::string>& command, double& run_ms, int& status) {
  int out[2];
  // Close-on-exec keeps the child from holding the pipe's original descriptors. The copies that
  // dup2 makes on 1 and 2 do not carry the flag, so they survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The close of out[1] after this is what lets the read loop end: while the parent held a write
  // end, read would never report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + command[0]);
  }
  double first = -1;
  char block[65536];
  // Reading goes on past the first byte because a child facing a full pipe would block and never
  // exit. first stays -1 when the child writes nothing.
  for (;;) {
    const ssize_t n = ::read(out[0], block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (first < 0) first = ms_since(start);
  }
  ::close(out[0]);
  ::waitpid(pid, &status, 0);
  run_ms = ms_since(start);
  return first;
}

void BM_SandboxFirstOutput(benchmark::State& state) {
  const fs::path bwrap = on_path("bwrap");
  if (bwrap.empty()) {
    state.SkipWithError("bwrap is not installed");
    for (auto _ : state) {
    }
    return;
  }
  testsupport::TempDir temp;
  const fs::path ws = temp.path() / "workspace";
  write(ws / "tests/test_a.py", "def test_x():\n    assert 1 + 1 == 2\n");
  const fs::path venv = make_venv(temp.path() / "venv");
  const auto command = sp::_bwrap_command(bwrap.string(), ws, venv, {"tests/test_a.py::test_x"});
  std::vector<double> first, whole;
  for (auto _ : state) {
    double run_ms = 0;
    int status = 0;
    const double ms = first_output_ms(command, run_ms, status);
    // status is the raw waitpid value, 0 only for a normal exit with code 0, so a failing test and
    // a death by signal both end up here.
    if (status != 0 || ms < 0) state.SkipWithError("the sandboxed test did not pass");
    first.push_back(ms);
    whole.push_back(run_ms);
  }
  report(state, first);
  state.counters["run_ms"] = median(whole);
}

void BM_ValidatePlan(benchmark::State& state) {
  testsupport::TempDir temp;
  const fs::path repo = temp.path() / "repo";
  std::mt19937 rng(5);
  rti::RuntimeTestIndex index;
  sp::EditPlan plan;
  for (int i = 0; i < 4; ++i) {
    const std::string rel = "tessary_orvo/big" + std::to_string(i) + ".py";
    const std::string bytes = text(rng, sp::MAX_EDIT_BYTES);
    write(repo / rel, bytes);
    // The pin is the digest of the bytes just written, so the file on disk matches the index. The
    // replacement is drawn afterwards from the same generator and so has other content.
    index.source_sha256[rel] = sp::_digest(bytes);
    plan.emplace_back(rel, text(rng, sp::MAX_EDIT_BYTES));
  }
  write(repo / "tessary_orvo/unpinned.py", "x = 1\n");
  plan.emplace_back("tessary_orvo/unpinned.py", "");
  const std::string commit = commit_all(repo);
  const fs::path venv = make_venv(temp.path() / "venv");
  sp::SpeculativePlanRequest request{.repo_root = repo,
                                     .base_commit = commit,
                                     .index = &index,
                                     .edits = plan,
                                     .sandbox_venv_root = venv,
                                     .enabled = true};
  std::vector<double> ms, rev_parse;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = sp::execute_speculative_plan(request);
    ms.push_back(ms_since(start));
    // Any other reason means the call stopped at a different step and the sample timed a different
    // amount of work.
    if (result.reason != "stale-runtime-index") state.SkipWithError(("ended at " + result.reason).c_str());
    state.PauseTiming();
    const auto git_start = Clock::now();
    sp::_git(repo, {"rev-parse", "--verify", commit + "^{commit}"});
    rev_parse.push_back(ms_since(git_start));
    state.ResumeTiming();
  }
  report(state, ms);
  state.counters["rev_parse_ms"] = median(rev_parse);
}

// A fixed count spares the trial runs the library would otherwise make to choose one, each
// repeating the costly set-up. It also sets how many samples report gets.
BENCHMARK(BM_ExportUnpack)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SandboxFirstOutput)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ValidatePlan)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
