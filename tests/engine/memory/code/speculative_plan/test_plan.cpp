// The plan executor in-process: line-end rules, the order of the early
// checks, the plan's validation and what the copy of the commit must hold.
#include "engine/memory/code/speculative_plan/plan.hpp"

#include "common/pytext.hpp"
#include "speculative_fixture.hpp"
#include "engine/memory/code/speculative_plan/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace fs = std::filesystem;
namespace sp = engine::memory::speculative_plan;
namespace rti = engine::memory::runtime_test_index;

namespace {

// Runs execute_speculative_plan on a private copy of the fixture repository and checks the reason
// it gives, often with the status and the chosen tests. The SpeculativePlan fixture supplies a
// request that gets through the early checks; a test then alters the request, the working tree,
// the index or the commit and expects the matching refusal. Those last three have to be kept in
// step by hand: pin() after changing a file that should still count as indexed, and head() after
// commit_all() when the run should start from the new commit. The text rules and the disabled case
// need no repository.
const std::vector<std::string> CALC_NODES = {"tests/test_calc.py::test_add", "tests/test_calc.py::test_sandbox"};

// Returns the bytes unchanged, CR included, because digests and line-end checks depend on them. A
// file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole file, and the temporary stream closes at the end of the statement, so the
// bytes can be read right after. It writes through a symbolic link, so a link has to be removed
// first if its target must survive.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// "add -A" also stages deletions and a file that became a link. Name and address are passed per
// call, so the commit works without any git configuration. A failed ASSERT leaves only this
// helper, not the calling test.
void commit_all(const fs::path& repo, const std::string& message) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "-A"},
        std::vector<std::string>{"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", message}}) {
    ASSERT_EQ(sp::_git(repo, args).returncode, 0);
  }
}

// Cuts the trailing line feed off the 40-digit id; with it the id would be refused as
// invalid-base-commit.
std::string head(const fs::path& repo) { return sp::_git(repo, {"rev-parse", "HEAD"}).stdout_text.substr(0, 40); }

class SpeculativePlan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(speculative_fixture::base().error, "");
    index_ = copy_.index();
    calc_ = read(copy_.repo / "tessary_orvo/calc.py");
  }
  // The request keeps the address of index_, so a pin made after this call still counts, and the
  // request must not outlive the fixture.
  sp::SpeculativePlanRequest request(sp::EditPlan edits) {
    sp::SpeculativePlanRequest r;
    r.repo_root = copy_.repo;
    r.base_commit = copy_.commit;
    r.index = &index_;
    r.edits = std::move(edits);
    r.sandbox_venv_root = copy_.venv;
    r.enabled = true;
    return r;
  }
  std::string reason(sp::SpeculativePlanRequest r) { return sp::execute_speculative_plan(r).reason; }
  std::string reason(sp::EditPlan edits) { return reason(request(std::move(edits))); }
  // Swapping the operands changes the file's bytes but not the sum, so it serves as a harmless
  // edit wherever the refusal should have another cause.
  std::string keep_behaviour() const { return common_replace(calc_, "return a + b", "return b + a"); }
  static std::string common_replace(std::string text, const std::string& from, const std::string& to) {
    // Replaces the first occurrence only. If the text is absent, find gives npos and replace
    // throws std::out_of_range, so a fixture file that no longer holds the expected line stops the
    // test instead of passing unedited.
    text.replace(text.find(from), from.size(), to);
    return text;
  }
  // Pins `rel` to the user's current bytes, as an index recorded now would.
  void pin(const std::string& rel) { index_.source_sha256[rel] = sp::_digest(read(copy_.repo / rel)); }

  speculative_fixture::Copy copy_;
  // Rebuilt in SetUp for each test, so pins and altered digests do not carry over.
  rti::RuntimeTestIndex index_;
  std::string calc_;
};

TEST(SpeculativePlanText, GitTextIdentityAndArchiveEol) {
  struct Identity {
    std::string working, archived;
    bool same;
  };
  // CR LF and LF count as equal, but only without a lone CR: "a\rb\n" against "a\rb\r\n" differs
  // although its line ends alone would match, while identical bytes pass. "a\r\r\n" against
  // "a\r\n" differs too, as does a missing final line end.
  const std::vector<Identity> identities = {
      {"a\r\nb\n", "a\nb\n", true},   {"a\n", "a\r\n", true},         {"a\rb\n", "a\rb\n", true},
      {"a\rb\n", "a\rb\r\n", false},  {"a\r\r\n", "a\r\n", false},     {"x\n", "y\n", false},
      {"", "", true},                 {"a\r\nb\r\n", "a\nb\n", true},  {"a\nb", "a\r\nb\r\n", false},
  };
  for (const auto& c : identities) {
    EXPECT_EQ(sp::_git_text_identity(c.working, c.archived), c.same) << c.working << "|" << c.archived;
  }
  struct Eol {
    std::string payload, archived, written;
  };
  // One CR LF in the archived file is enough to make every line end CR LF, even if the file is
  // mixed. Lone CRs are kept, and of "\r\r\n" only the CR next to the LF goes, leaving "\r\n". An
  // existing CR LF is not doubled: "x\r\ny\n" becomes "x\r\ny\r\n".
  const std::vector<Eol> eols = {
      {"x\r\ny\n", "a\r\nb\n", "x\r\ny\r\n"},
      {"x\r\ny\n", "a\nb\n", "x\ny\n"},
      {"x\ry\n", "a\nb\n", "x\ry\n"},
      {"x\ry\n", "a\r\n", "x\ry\r\n"},
      {"x\r\r\n", "a\n", "x\r\n"},
  };
  for (const auto& c : eols) EXPECT_EQ(sp::_archive_eol(c.payload, c.archived), c.written) << c.payload;
}

TEST(SpeculativePlanText, DisabledResultDictionary) {
  // A default request is switched off, so no other field needs a usable value.
  sp::SpeculativePlanRequest r;
  r.timeout = -1;  // nothing is looked at before the switch
  const auto result = sp::execute_speculative_plan(r);
  const auto dict = result.to_dict();
  // Compared as text, which also fixes the order of the keys, null for values that were never set,
  // and 0.0 rather than 0 for the elapsed time.
  EXPECT_EQ(dict.dump(), R"({"status":"disabled","reason":"feature-disabled","pytest_nodes":[],"tests_passed":null,)"
                         R"("returncode":null,"stdout":"","stderr":"","elapsed_s":0.0,"output_truncated":false,)"
                         R"("user_tree_unchanged":true})");
}

TEST_F(SpeculativePlan, EarlyChecksInOrder) {
  // An edit that is valid in itself, so that each refusal below comes from the row's own change.
  const sp::EditPlan one{{"tessary_orvo/calc.py", keep_behaviour()}};
  struct Case {
    std::string name;
    std::function<void(sp::SpeculativePlanRequest&)> change;
    std::string reason;
  };
  const fs::path missing = copy_.temp.path() / "missing";
  const fs::path plain = copy_.temp.path() / "plain";
  fs::create_directory(plain);
  write(copy_.temp.path() / "file", "x");
  const fs::path bare_venv = copy_.temp.path() / "bare-venv";
  fs::create_directories(bare_venv / "bin");
  // Rows with two faults fix the order: the timeout is judged before the id, and the id before the
  // plan. 300 is still allowed, so that row goes on to the next fault, the empty plan. NaN needs
  // its own row because every ordered comparison with it is false. The "--output" id is 15 + 25 =
  // 40 characters long, so its length alone cannot get it refused, and the tree id names a real
  // object of the wrong type.
  const std::vector<Case> cases = {
      {"timeout 0", [](auto& r) { r.timeout = 0; }, "invalid-timeout"},
      {"timeout -1", [](auto& r) { r.timeout = -1; }, "invalid-timeout"},
      {"timeout 300.5", [](auto& r) { r.timeout = 300.5; }, "invalid-timeout"},
      {"timeout NaN", [](auto& r) { r.timeout = std::numeric_limits<double>::quiet_NaN(); }, "invalid-timeout"},
      {"timeout inf", [](auto& r) { r.timeout = std::numeric_limits<double>::infinity(); }, "invalid-timeout"},
      {"timeout before base id", [](auto& r) { r.timeout = 0, r.base_commit = "x"; }, "invalid-timeout"},
      {"timeout 300 passes", [](auto& r) { r.timeout = 300, r.edits.clear(); }, "empty-edit-plan"},
      {"upper-case id", [&](auto& r) { r.base_commit = common_replace(copy_.commit, copy_.commit.substr(0, 1), "A"); },
       "invalid-base-commit"},
      {"abbreviated id", [&](auto& r) { r.base_commit = copy_.commit.substr(0, 12); }, "invalid-base-commit"},
      {"id with line feed", [&](auto& r) { r.base_commit = copy_.commit + "\n"; }, "invalid-base-commit"},
      {"option as id", [](auto& r) { r.base_commit = "--output=/tmp/x" + std::string(25, 'a'); }, "invalid-base-commit"},
      {"id before plan", [](auto& r) { r.base_commit = "", r.edits.clear(); }, "invalid-base-commit"},
      {"empty plan", [](auto& r) { r.edits.clear(); }, "empty-edit-plan"},
      {"missing root", [&](auto& r) { r.repo_root = missing; }, "missing-root-or-venv"},
      {"missing venv", [&](auto& r) { r.sandbox_venv_root = missing; }, "missing-root-or-venv"},
      {"file as root", [&](auto& r) { r.repo_root = copy_.temp.path() / "file"; }, "repo-root-not-git"},
      {"root without .git", [&](auto& r) { r.repo_root = plain; }, "repo-root-not-git"},
      {"venv without pyvenv.cfg", [&](auto& r) { r.sandbox_venv_root = bare_venv; }, "sandbox-python-missing"},
      {"unknown commit", [](auto& r) { r.base_commit = std::string(40, 'a'); }, "base-commit-unavailable"},
      {"tree id, not a commit",
       [&](auto& r) { r.base_commit = sp::_git(copy_.repo, {"rev-parse", "HEAD^{tree}"}).stdout_text.substr(0, 40); },
       "base-commit-unavailable"},
  };
  for (const auto& c : cases) {
    // A fresh request for each row, so that one row's change does not reach the next.
    auto r = request(one);
    c.change(r);
    EXPECT_EQ(reason(r), c.reason) << c.name;
  }
}

TEST_F(SpeculativePlan, NoSandboxOnTheSearchPathRefusesTheRun) {
  // Copied into a string because the pointer from getenv may no longer hold after setenv. The old
  // value is put back before the checks, so a failing one cannot leave later tests without their
  // programs.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path empty = copy_.temp.path() / "empty-bin";
  fs::create_directory(empty);
  ::setenv("PATH", empty.c_str(), 1);
  const auto result = sp::execute_speculative_plan(request({{"tessary_orvo/calc.py", keep_behaviour()}}));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(result.status, "blocked");
  EXPECT_EQ(result.reason, "wsl-unavailable");
  // No tests are named, so the refusal comes before any have been selected.
  EXPECT_TRUE(result.pytest_nodes.empty());
}

TEST_F(SpeculativePlan, PlanValidation) {
  // Five small files that exist and match the index, so the size rows built on them fail on the
  // replacements' sizes and not on a lookup.
  for (int i = 1; i <= 5; ++i) {
    const std::string rel = "tessary_orvo/f" + std::to_string(i) + ".py";
    write(copy_.repo / rel, "x = " + std::to_string(i) + "\n");
    pin(rel);
  }
  const std::string mib(sp::MAX_EDIT_BYTES, 'x');
  // Builds n edits, all of the full size except the last. files(5, 1) is four full payloads plus
  // one byte, just over the total limit; files(5, 0) is exactly at the limit and passes.
  auto files = [&](int n, std::size_t last_size) {
    sp::EditPlan plan;
    for (int i = 1; i <= n; ++i) {
      plan.emplace_back("tessary_orvo/f" + std::to_string(i) + ".py", i == n ? std::string(last_size, 'x') : mib);
    }
    return plan;
  };
  struct Case {
    std::string name;
    sp::EditPlan edits;
    std::string reason;
  };
  // Within one entry the spelling of the path comes before the size, and the size before the file
  // lookup. Entries are judged one after another: stale.py is reported although the second path
  // has a backslash, which would be refused sooner within a single entry.
  const std::vector<Case> cases = {
      {"duplicate spellings", {{"tessary_orvo/calc.py", "a"}, {"./tessary_orvo//calc.py", "b"}}, "duplicate-edit-path"},
      {"1 MiB + 1", {{"tessary_orvo/calc.py", mib + "x"}}, "invalid-edit-payload"},
      {"size before lookup", {{"tessary_orvo/none.py", mib + "x"}}, "invalid-edit-payload"},
      {"path before size", {{"tessary_orvo\\calc.py", mib + "x"}}, "non-posix-edit-path"},
      {"4 x 1 MiB + 1 byte", files(5, 1), "edit-plan-too-large"},
      {"4 x 1 MiB + nothing passes the sizes", files(5, 0), "selector:"},
      {"missing file", {{"tessary_orvo/none.py", "x"}},
       "filesystem error: cannot make canonical path: No such file or directory [" +
           (copy_.repo / "tessary_orvo/none.py").string() + "]"},
      {"directory", {{"tessary_orvo/calc.py", "x"}, {"tessary_orvo/sub.py", "x"}}, "edit-path-not-file"},
      {"not in the index", {{"tessary_orvo/extra.py", "x"}}, "stale-runtime-index"},
      {"first failing entry decides", {{"tessary_orvo/stale.py", "x"}, {"tessary_orvo\\x.py", "x"}},
       "stale-runtime-index"},
      {"unsupported", {{"tests/test_calc.py", "x"}}, "unsupported-edit-path"},
  };
  // A folder with a Python file's name, so only its type can be the reason for the refusal.
  fs::create_directory(copy_.repo / "tessary_orvo/sub.py");
  write(copy_.repo / "tessary_orvo/extra.py", "x = 1\n");
  write(copy_.repo / "tessary_orvo/stale.py", "x = 1\n");
  // stale.py has an entry with the digest of other bytes, while extra.py has no entry at all; both
  // give stale-runtime-index.
  index_.source_sha256["tessary_orvo/stale.py"] = sp::_digest("x = 2\n");
  for (const auto& c : cases) {
    const std::string got = reason(c.edits);
    // Only the prefix is compared. It shows that the plan got past the size checks and was stopped
    // at the selection of tests.
    if (c.reason == "selector:") {
      EXPECT_TRUE(got.starts_with("selector:")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.reason) << c.name;
    }
  }
}

TEST_F(SpeculativePlan, CommitMustHoldTheUserFile) {
  // Differs beyond line ends (and pinned so, as an index recorded on it).
  write(copy_.repo / "tessary_orvo/calc.py", calc_ + "# local\n");
  // Without this pin the changed file would be refused earlier, as stale-runtime-index, and the
  // comparison with the commit would not be reached.
  pin("tessary_orvo/calc.py");
  auto result = sp::execute_speculative_plan(request({{"tessary_orvo/calc.py", keep_behaviour()}}));
  EXPECT_EQ(result.reason, "archive-baseline-mismatch");
  // The tests are already selected when the mismatch is found, yet none has run, hence the empty
  // return code below.
  EXPECT_EQ(result.pytest_nodes, CALC_NODES);
  EXPECT_TRUE(result.user_tree_unchanged);
  EXPECT_FALSE(result.returncode.has_value());
}

TEST_F(SpeculativePlan, CommittedLinkWhereTheUserHasAFile) {
  fs::remove(copy_.repo / "tessary_orvo/calc.py");
  fs::create_symlink("__init__.py", copy_.repo / "tessary_orvo/calc.py");
  commit_all(copy_.repo, "link");
  // The link has to go before the write, which would otherwise follow it and overwrite
  // __init__.py.
  fs::remove(copy_.repo / "tessary_orvo/calc.py");
  // The same bytes as were recorded, so the index still matches and no pin is needed. Only the
  // commit differs.
  write(copy_.repo / "tessary_orvo/calc.py", calc_);
  auto r = request({{"tessary_orvo/calc.py", keep_behaviour()}});
  r.base_commit = head(copy_.repo);
  const auto result = sp::execute_speculative_plan(r);
  EXPECT_EQ(result.reason, "archive-baseline-mismatch");
  EXPECT_EQ(result.pytest_nodes, CALC_NODES);
}

TEST_F(SpeculativePlan, CommittedLinkOutOfTheTreeIsNeverUnpacked) {
  fs::create_symlink("/etc", copy_.repo / "tessary_orvo/etc");
  commit_all(copy_.repo, "escape");
  // Only the commit keeps the link; the user's tree is as before. The run is refused although the
  // edit does not touch the link.
  fs::remove(copy_.repo / "tessary_orvo/etc");
  auto r = request({{"tessary_orvo/calc.py", keep_behaviour()}});
  r.base_commit = head(copy_.repo);
  const auto result = sp::execute_speculative_plan(r);
  EXPECT_EQ(result.status, "blocked");
  EXPECT_EQ(result.reason, "materialization-failed:'tessary_orvo/etc' is a link to an absolute path");
  EXPECT_EQ(result.pytest_nodes, CALC_NODES);
}

TEST_F(SpeculativePlan, CommittedLinksThatLeadOutOnlyTogetherAreRefused) {
  // The commit holds tessary_orvo as a link that looks inside the copy while
  // x0, x1, ... do not exist yet; they are links to "." that come after it,
  // and together they turn it into the user's own package folder. A
  // replacement written through it would land in the user's tree.
  const fs::path package = copy_.repo / "tessary_orvo";
  // The copy is <temp>/quillmere-speculative-XXXXXX/workspace: one level up
  // per component of <temp>, two more, and the root is reached.
  const fs::path temp = fs::canonical(fs::temp_directory_path()).relative_path();
  // With /tmp as the temporary directory this is 1 + 2 = 3, and the target becomes
  // "x0/x1/x2/../../../" followed by the package's path. Read as text, the steps cancel out and
  // stay inside the copy; with each x a link to ".", the three ".." climb from the workspace to
  // the root.
  const int levels = static_cast<int>(std::distance(temp.begin(), temp.end())) + 2;
  ASSERT_LT(levels, 20);
  std::string target;
  for (int i = 0; i < levels; ++i) {
    fs::create_symlink(".", copy_.repo / ("x" + std::to_string(i)));
    target += "x" + std::to_string(i) + "/";
  }
  for (int i = 0; i < levels; ++i) target += "../";
  target += package.relative_path().string();
  // The real package waits outside the repository, so "add -A" records the link in its place and
  // not the moved folder.
  fs::rename(package, copy_.temp.path() / "package");
  fs::create_symlink(target, package);
  commit_all(copy_.repo, "links");
  // Removes the link itself, not what it points to, and so frees the name for the real package.
  // After that the user's files match the index again.
  fs::remove(package);
  fs::rename(copy_.temp.path() / "package", package);

  auto r = request({{"tessary_orvo/calc.py", keep_behaviour()}});
  r.base_commit = head(copy_.repo);
  const auto result = sp::execute_speculative_plan(r);
  EXPECT_EQ(result.reason, "materialization-failed:'tessary_orvo' is a link to a path outside the destination");
  EXPECT_EQ(result.pytest_nodes, CALC_NODES);
  EXPECT_EQ(read(package / "calc.py"), calc_);
}

// Reports what the copy of calc.py held inside the run: the count of CR LF.
long crlf_in_copy(const sp::SpeculativePlanResult& result) {
  const auto at = result.stdout_text.find("PROBE-REPORT ");
  if (at == std::string::npos) return -1;
  // The report may appear as it is or quoted inside another string with its quotes escaped. The
  // escaped key is 10 characters long and the plain one 8, which gives the offsets to the number.
  // -1 means that no count was found and cannot be mistaken for a count of 0.
  const auto key = result.stdout_text.find("\\\"crlf\\\": ", at);
  const auto plain = result.stdout_text.find("\"crlf\": ", at);
  const auto pos = key != std::string::npos ? key + 10 : plain != std::string::npos ? plain + 8 : std::string::npos;
  return pos == std::string::npos ? -1 : std::atol(result.stdout_text.c_str() + pos);
}

TEST_F(SpeculativePlan, LineEndsFollowTheCommit) {
  const std::string probe = common_replace(calc_, "PROBE = {}", "PROBE = {\"report\": True, \"eol\": True}");
  // Expects text with LF only, as a CR LF given to it would become CR CR LF.
  auto crlf = [](const std::string& text) { return common::replace_all(text, "\n", "\r\n"); };
  // The user's checkout has CR LF, the commit LF: a CR LF payload lands as LF.
  write(copy_.repo / "tessary_orvo/calc.py", crlf(calc_));
  pin("tessary_orvo/calc.py");
  auto result = sp::execute_speculative_plan(request({{"tessary_orvo/calc.py", crlf(probe)}}));
  // With another reason the tests may not have run, and the count below would say nothing.
  ASSERT_EQ(result.reason, "tests-failed") << result.stdout_text << result.stderr_text;
  EXPECT_EQ(crlf_in_copy(result), 0) << result.stdout_text;
  // The commit holds CR LF, the user's checkout LF: an LF payload lands as CR LF.
  write(copy_.repo / "tessary_orvo/calc.py", crlf(calc_));
  commit_all(copy_.repo, "crlf");
  write(copy_.repo / "tessary_orvo/calc.py", calc_);
  // Pins the LF bytes the user now has. They differ from the commit in line ends alone, which the
  // comparison with the commit accepts.
  index_.source_sha256["tessary_orvo/calc.py"] = sp::_digest(calc_);
  auto r = request({{"tessary_orvo/calc.py", probe}});
  r.base_commit = head(copy_.repo);
  result = sp::execute_speculative_plan(r);
  ASSERT_EQ(result.reason, "tests-failed") << result.stdout_text << result.stderr_text;
  // The payload has no CR LF of its own, so each one counted was added to follow the commit.
  EXPECT_GT(crlf_in_copy(result), 5) << result.stdout_text;
}

}  // namespace
