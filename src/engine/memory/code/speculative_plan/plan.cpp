/*
 * Answers a request by a chain of checks, from the cheap ones on the request itself through git
 * and the test selector to one sandboxed run. Each step that fails ends the chain with a blocked
 * result, so later steps can rely on what earlier ones established. The plan's old bytes, new
 * bytes and file locations are parallel lists, filled in one loop and indexed together afterwards.
 * The run works on an export of the base commit in a temporary directory, and the user's edited
 * files are read again after it to see whether they changed.
 */
#include "engine/memory/code/speculative_plan/plan.hpp"

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "settings/file_io.hpp"
#include "engine/memory/code/runtime_test_index/paths.hpp"
#include "engine/memory/code/runtime_test_index/scope_diff.hpp"
#include "engine/memory/code/speculative_plan/archive.hpp"
#include "engine/memory/code/speculative_plan/process.hpp"
#include "engine/memory/code/speculative_plan/validation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>

namespace fs = std::filesystem;
namespace rti = engine::memory::runtime_test_index;

namespace engine::memory::speculative_plan {

namespace {

using Clock = std::chrono::steady_clock;

// Leaves tests_passed and returncode unset, so a result without a run shows them as null.
SpeculativePlanResult outcome(std::string status, std::string reason, std::vector<std::string> nodes = {}) {
  SpeculativePlanResult r;
  r.status = std::move(status);
  r.reason = std::move(reason);
  r.pytest_nodes = std::move(nodes);
  return r;
}

SpeculativePlanResult blocked(std::string reason, std::vector<std::string> nodes = {}) {
  return outcome("blocked", std::move(reason), std::move(nodes));
}

// _COMMIT_RE: exactly 40 lowercase hexadecimal digits.
bool full_commit_id(std::string_view text) {
  // Abbreviated ids and names such as HEAD fail here, which lets the later check compare git's
  // answer with the id as a whole string.
  if (text.size() != 40) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Needed because git ends its output line with a newline; text of whitespace alone gives an empty
// string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The executable `name` on the search path, as a shell would find it.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  std::size_t pos = 0;
  // The <= also visits an empty entry after a final colon: for "/bin:" of size 5, pos becomes 5
  // after the first entry and the empty rest is tried as the current directory.
  while (pos <= dirs.size()) {
    std::size_t next = dirs.find(':', pos);
    if (next == std::string_view::npos) next = dirs.size();
    const std::string dir(dirs.substr(pos, next - pos));
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    struct stat st;
    // Directories can have the execute bit too, so access alone would accept one; stat follows
    // links, so a link to a program counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return fs::absolute(candidate).string();
    }
    pos = next + 1;
  }
  return std::nullopt;
}

// Follows symbolic links. A missing path or an error gives a type that is neither directory nor
// regular file, so callers simply get false.
bool is_entry(const fs::path& p, fs::file_type type) {
  std::error_code ec;
  return fs::status(p, ec).type() == type;
}

// Entry i of each list belongs to the same edit, in the caller's order; sandbox_phase and
// checked_user_tree depend on this.
struct Plan {
  rti::SourceMap before;
  rti::SourceMap after;
  std::vector<fs::path> files;
};

// A private directory for one run, removed with everything in it.
class RunDirectory {
 public:
  RunDirectory() {
    std::string pattern = (fs::temp_directory_path() / (std::string(TEMP_PREFIX) + "XXXXXX")).string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string and holds the
    // real name afterwards.
    if (!::mkdtemp(pattern.data())) {
      throw std::system_error(std::error_code(errno, std::generic_category()), pattern);
    }
    path_ = pattern;
  }
  ~RunDirectory() {
    // The path is empty once remove() has run. The error_code overload matters here, since an
    // exception leaving a destructor would end the program.
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  const fs::path& path() const { return path_; }
  /// Removes the directory now, reporting a failure.
  void remove() {
    // Gives the path up first, so that if the removal throws, the destructor does not try a second
    // time.
    const fs::path p = std::exchange(path_, fs::path());
    fs::remove_all(p);
  }

 private:
  fs::path path_;
};

struct PhaseOutcome {
  SpeculativePlanResult result;
  bool early = false;  // refused before the run: the user's tree is not read again
};

PhaseOutcome sandbox_phase(const fs::path& temp, const fs::path& root, const std::string& base_commit,
                           const Plan& plan, const std::string& bwrap, const fs::path& venv,
                           const std::vector<std::string>& nodes, double timeout, Clock::time_point started) {
  const fs::path archive = temp / "repo.tar";
  const fs::path workspace = temp / "workspace";
  // unpack_archive requires a workspace that exists.
  fs::create_directory(workspace);
  // Exports the commit and not the working tree, so uncommitted changes in files outside the plan
  // do not reach the tests.
  if (_git(root, {"archive", "--format=tar", "-o", archive.string(), base_commit}).returncode != 0) {
    return {blocked("git-archive-failed", nodes), true};
  }
  unpack_archive(archive, workspace);
  for (std::size_t i = 0; i < plan.after.size(); ++i) {
    const fs::path target = rti::join_relative(workspace, plan.after[i].first);
    // This test follows links and would accept a link to a regular file, hence the separate
    // symlink_status check on the last path component itself.
    const bool regular = is_entry(target, fs::file_type::regular);
    std::error_code ec;
    const bool link = fs::symlink_status(target, ec).type() == fs::file_type::symlink;
    const std::string archived = regular ? rti::read_source_file(target) : std::string();
    // Apart from line ends, the user's bytes before the edit must equal the committed ones;
    // otherwise the tests would run on a different base than the one they were selected for.
    if (!regular || link || !_git_text_identity(plan.before[i].second, archived)) {
      return {blocked("archive-baseline-mismatch", nodes), true};
    }
    // The replacement takes the archived file's line ends: a payload "a\n" over an archived
    // "b\r\n" is written as "a\r\n".
    settings::write_file_atomically(target, _archive_eol(plan.after[i].second, archived), true);
  }
  const auto command = _bwrap_command(bwrap, workspace, venv, nodes);
  BoundedRun run;
  try {
    run = _bounded_process(command, timeout);
  } catch (const std::system_error& e) {
    // Caught here to get a reason of its own; system_error is a runtime_error, so the caller would
    // otherwise report it as a failed materialization.
    return {blocked(std::string("sandbox-launch-failed:") + e.what(), nodes), true};
  }
  SpeculativePlanResult r;
  r.pytest_nodes = nodes;
  r.stdout_text = common::decode_utf8_replace(run.stdout_bytes);
  r.stderr_text = common::decode_utf8_replace(run.stderr_bytes);
  r.elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
  r.returncode = run.returncode;
  // The order of these tests matters: a child killed for its output or its time can also carry a
  // return code, -9 for SIGKILL, which the last branch would report as failed tests.
  if (run.output_limited) {
    r.status = "blocked";
    r.reason = "output-limit";
    r.output_truncated = true;
  } else if (run.timed_out) {
    r.status = "blocked";
    r.reason = "timeout";
  } else if (!run.returncode) {
    r.status = "blocked";
    r.reason = "sandbox-no-returncode";
  } else {
    r.status = "executed";
    r.reason = *run.returncode == 0 ? "tests-passed" : "tests-failed";
    r.tests_passed = *run.returncode == 0;
  }
  return {std::move(r), false};
}

// Overrules even passed tests, because they then speak about files the user no longer has. Output,
// return code and tests_passed are kept as the run left them.
SpeculativePlanResult checked_user_tree(SpeculativePlanResult result, const Plan& plan,
                                        const std::vector<std::string>& baseline) {
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    bool same = false;
    try {
      same = _digest(rti::read_source_file(plan.files[i])) == baseline[i];
    } catch (const std::filesystem::filesystem_error&) {
      same = false;  // deleted, locked or unreadable: changed
    }
    if (!same) {
      result.status = "blocked";
      result.reason = "user-tree-changed";
      result.user_tree_unchanged = false;
      return result;
    }
  }
  return result;
}

}  // namespace

nlohmann::ordered_json SpeculativePlanResult::to_dict() const {
  nlohmann::ordered_json out;
  out["status"] = status;
  out["reason"] = reason;
  out["pytest_nodes"] = pytest_nodes;
  // A default-constructed JSON value is null, so the key is present even when the optional is
  // empty.
  out["tests_passed"] = tests_passed ? nlohmann::ordered_json(*tests_passed) : nlohmann::ordered_json();
  out["returncode"] = returncode ? nlohmann::ordered_json(*returncode) : nlohmann::ordered_json();
  out["stdout"] = stdout_text;
  out["stderr"] = stderr_text;
  out["elapsed_s"] = elapsed_s;
  out["output_truncated"] = output_truncated;
  out["user_tree_unchanged"] = user_tree_unchanged;
  return out;
}

std::string _digest(std::string_view payload) { return common::sha256_hex(payload); }

bool _git_text_identity(std::string_view working, std::string_view archived) {
  if (working == archived) return true;
  // A CR that remains once the CR LF pairs are gone is a lone one, and then only byte identity
  // counts: "a\rb\n" against "a\rb\r\n" is refused.
  for (const std::string_view side : {working, archived}) {
    if (common::replace_all(side, "\r\n", "").find('\r') != std::string::npos) return false;
  }
  return common::replace_all(working, "\r\n", "\n") == common::replace_all(archived, "\r\n", "\n");
}

std::string _archive_eol(std::string_view payload, std::string_view archived) {
  // Going through LF first keeps an existing pair from becoming CR CR LF: "a\r\nb\n" turns into
  // "a\nb\n" and then into "a\r\nb\r\n".
  std::string canonical = common::replace_all(payload, "\r\n", "\n");
  if (archived.find("\r\n") != std::string_view::npos) return common::replace_all(canonical, "\n", "\r\n");
  return canonical;
}

SpeculativePlanResult execute_speculative_plan(const SpeculativePlanRequest& request) {
  // Taken before the first check, so the elapsed time of a run includes the checks, git and the
  // unpacking.
  const auto started = Clock::now();
  if (!request.enabled) return outcome("disabled", "feature-disabled");
  // NaN fails every comparison, so "<= 0 or > 300" alone would let it
  // through with a deadline that is never reached.
  if (!std::isfinite(request.timeout) || request.timeout <= 0 || request.timeout > MAX_TIMEOUT) {
    return blocked("invalid-timeout");
  }
  if (!full_commit_id(request.base_commit)) return blocked("invalid-base-commit");
  if (request.edits.empty()) return blocked("empty-edit-plan");
  if (!request.index) throw std::invalid_argument("execute_speculative_plan needs an index");

  fs::path root, venv;
  try {
    root = rti::resolve_strict(request.repo_root);
    venv = rti::resolve_strict(request.sandbox_venv_root);
  } catch (const std::runtime_error&) {
    return blocked("missing-root-or-venv");
  }
  // In linked worktrees and submodules .git is a regular file that points to the real directory,
  // so both kinds are accepted.
  if (!is_entry(root, fs::file_type::directory) ||
      !(is_entry(root / ".git", fs::file_type::directory) || is_entry(root / ".git", fs::file_type::regular))) {
    return blocked("repo-root-not-git");
  }
  if (!is_entry(venv / "pyvenv.cfg", fs::file_type::regular) || !is_entry(venv / "bin", fs::file_type::directory)) {
    return blocked("sandbox-python-missing");
  }
  // Without the sandbox there is no run: never a fallback to a plain child.
  const auto bwrap = find_on_path("bwrap");
  if (!bwrap) return blocked("wsl-unavailable");
  // The id has passed the pattern, so git can never read it as an option.
  const GitRun verified = _git(root, {"rev-parse", "--verify", request.base_commit + "^{commit}"});
  // The ^{commit} suffix makes git fail for the id of a tree or blob. The id of an annotated tag
  // resolves to a different commit id, which the comparison refuses.
  if (verified.returncode != 0 || trimmed(verified.stdout_text) != request.base_commit) {
    return blocked("base-commit-unavailable");
  }

  Plan plan;
  try {
    std::set<std::string> seen;
    std::size_t total = 0;
    for (const auto& [raw, payload] : request.edits) {
      const std::string rel = _normal_path(raw);
      // Compares the names returned by _normal_path, so two spellings that it maps to one name
      // count as a duplicate.
      if (!seen.insert(rel).second) throw ValueError("duplicate-edit-path");
      if (payload.size() > MAX_EDIT_BYTES) throw ValueError("invalid-edit-payload");
      total += payload.size();
      // Checked after each addition, so the sum stays small. Four edits of exactly 1048576 bytes
      // reach 4194304 and still pass; one byte more is refused.
      if (total > MAX_TOTAL_EDIT_BYTES) throw ValueError("edit-plan-too-large");
      const fs::path location = _safe_repo_file(root, rel);
      std::string bytes = rti::read_source_file(location);
      const auto pinned = request.index->source_sha256.find(rel);
      // Tests are selected from the index, so it must describe the bytes now on disk. A file the
      // index does not know is treated like one whose digest differs.
      if (pinned == request.index->source_sha256.end() || pinned->second != _digest(bytes)) {
        throw ValueError("stale-runtime-index");
      }
      plan.before.emplace_back(rel, std::move(bytes));
      plan.after.emplace_back(rel, payload);
      plan.files.push_back(location);
    }
  } catch (const ValueError& e) {
    return blocked(e.what());
  } catch (const std::runtime_error& e) {
    return blocked(e.what());
  }

  const auto decision = rti::select_runtime_tests_for_diff_with_file_fallback(*request.index, plan.before, plan.after);
  if (decision.status != "resolved") return blocked("selector:" + decision.reason);
  // Without node arguments pytest would collect tests by itself instead of running a selection.
  if (decision.pytest_nodes.empty()) return blocked("invalid-selected-test-node");
  for (const auto& node : decision.pytest_nodes) {
    // One bad node blocks the whole plan; leaving it out would report on fewer tests than were
    // selected.
    if (!_valid_test_node(node)) return blocked("invalid-selected-test-node");
  }
  const std::vector<std::string> nodes = decision.pytest_nodes;
  std::vector<std::string> baseline;
  // Digests the bytes read while planning, so a change made at any point between that read and the
  // end of the run is noticed.
  for (const auto& [rel, bytes] : plan.before) baseline.push_back(_digest(bytes));

  PhaseOutcome phase;
  try {
    RunDirectory temp;
    phase = sandbox_phase(temp.path(), root, request.base_commit, plan, *bwrap, venv, nodes, request.timeout,
                          started);
    // Called explicitly so that a failed cleanup is not lost: it throws into the handlers below
    // and turns even a finished run into a blocked result.
    temp.remove();
  } catch (const ValueError& e) {
    return blocked(std::string("materialization-failed:") + e.what(), nodes);
  } catch (const std::runtime_error& e) {
    return blocked(std::string("materialization-failed:") + e.what(), nodes);
  }
  if (phase.early) return phase.result;
  return checked_user_tree(std::move(phase.result), plan, baseline);
}

}  // namespace engine::memory::speculative_plan
