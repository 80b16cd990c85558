// Edit paths, selected nodes and repository files of a speculative run:
// accepted in one exact form or refused with a fixed reason.
#include "engine/memory/code/speculative_plan/validation.hpp"

#include "support/test_env.hpp"
#include "engine/errors.hpp"
#include "engine/memory/code/runtime_test_index/records.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
namespace sp = engine::memory::speculative_plan;

namespace {

// The "accepted:" prefix keeps a returned path apart from a refusal reason, so one string
// comparison covers both outcomes. Only ValueError is caught; another exception type escapes and
// fails the test.
std::string refusal(std::string_view raw) {
  try {
    return "accepted:" + sp::_normal_path(raw);
  } catch (const engine::ValueError& e) {
    return e.what();
  }
}

TEST(SpeculativeValidation, NormalPathTable) {
  // Some rows also pin the order of checks: a path with both a backslash and a newline gives
  // invalid-edit-path, so control characters are judged before separators.
  // "tessary_orvo/../harness/x.py" would collapse to an accepted path, yet is refused because ".."
  // is never resolved. The row with a NUL passes an explicit length, since building a string from
  // a plain literal stops at the first NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tessary_orvo/memory/x.py", "accepted:tessary_orvo/memory/x.py"},
      {"harness/server.py", "accepted:harness/server.py"},
      {"billing/a.py", "accepted:billing/a.py"},
      {"./tessary_orvo/x.py", "accepted:tessary_orvo/x.py"},
      {"tessary_orvo//x.py", "accepted:tessary_orvo/x.py"},
      {"tessary_orvo/./x.py", "accepted:tessary_orvo/x.py"},
      {"tessary_orvo/x.py/", "accepted:tessary_orvo/x.py"},
      {"harness/tests/test_a.py", "accepted:harness/tests/test_a.py"},
      {"tessary_orvo/.py", "accepted:tessary_orvo/.py"},
      {"", "invalid-edit-path"},
      {"tessary_orvo/x.py\n", "invalid-edit-path"},
      {"tessary_orvo\\x.py\n", "invalid-edit-path"},
      {"tessary_orvo/x\r.py", "invalid-edit-path"},
      {std::string("tessary_orvo/x\0.py", 19), "invalid-edit-path"},
      {"tessary_orvo\\x.py", "non-posix-edit-path"},
      {"/tessary_orvo/x.py", "unsafe-edit-path"},
      {"//tessary_orvo/x.py", "unsafe-edit-path"},
      {"tessary_orvo/../harness/x.py", "unsafe-edit-path"},
      {"tessary_orvo/x.pyc", "unsupported-edit-path"},
      {"tessary_orvo/x.PY", "unsupported-edit-path"},
      {"tessary_orvo.py", "unsupported-edit-path"},
      {"tests/test_a.py", "unsupported-edit-path"},
      {"other/x.py", "unsupported-edit-path"},
      {"Tessary_orvo/x.py", "unsupported-edit-path"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(refusal(raw), expected) << raw;
}

TEST(SpeculativeValidation, TestNodeTable) {
  // Nodes follow looser rules than edit paths in one way and stricter ones in another: a backslash
  // separator is accepted here, while a file named just ".py" is refused. The text after the first
  // "::" may hold spaces, brackets and further "::" parts, but must not be empty or contain a
  // newline, carriage return or NUL.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tests/test_a.py::test_x", true},
      {"tests\\test_a.py::test_x", true},
      {"./tests/a.py::t", true},
      {"tests//a.py::t", true},
      {"harness/tests/t.py::TestK::test_m[case-1]", true},
      {"tests/a.py::t with spaces::more", true},
      {"", false},
      {"tests/test_a.py", false},
      {"tests/test_a.py::", false},
      {"::t", false},
      {"tests/::t", false},
      {"/tests/a.py::t", false},
      {"tests/../x.py::t", false},
      {"tests/a.txt::t", false},
      {"tests/readme.txt::readme.txt", false},
      {"tests/.py::t", false},
      {"tests/a.PY::t", false},
      {"harness/test/a.py::t", false},
      {"src/tests/a.py::t", false},
      {"tests/a.py::t\n", false},
      {"tests/a.py::t\r", false},
      {std::string("tests/a.py::t\0x", 15), false},
  };
  for (const auto& [node, expected] : cases) EXPECT_EQ(sp::_valid_test_node(node), expected) << node;
}

TEST(SpeculativeValidation, EveryAcceptedNodeIsAValidTestId) {
  for (const char* node : {"tests/test_a.py::test_x", "tests\\test_a.py::test_x", "./tests/a.py::t",
                           "harness/tests/t.py::TestK::test_m[case-1]"}) {
    // Stops the test if a sample is no longer accepted, because the comparison with the index's
    // validator only means something for accepted nodes.
    ASSERT_TRUE(sp::_valid_test_node(node));
    EXPECT_TRUE(engine::memory::runtime_test_index::_valid_test_id(node)) << node;
  }
}

class SafeRepoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical form removes links from the temporary folder's own path, so a symlink refusal can
    // only come from the links made below, and the expected strings match exactly.
    root_ = fs::canonical(temp_.path()) / "repo";
    fs::create_directories(root_ / "tessary_orvo/sub");
    // A folder with a Python suffix: its name looks right, so only the check of the file type can
    // refuse it.
    fs::create_directories(root_ / "tessary_orvo/dir.py");
    fs::create_directories(temp_.path() / "outside");
    write(root_ / "tessary_orvo/a.py");
    write(root_ / "tessary_orvo/sub/b.py");
    write(temp_.path() / "outside/c.py");
    fs::create_directory_symlink(root_ / "tessary_orvo/sub", root_ / "tessary_orvo/linked");
    fs::create_symlink(root_ / "tessary_orvo/a.py", root_ / "tessary_orvo/alias.py");
    // The relative target is resolved from the link's own folder, so this link points to itself
    // and following it can never end.
    fs::create_symlink("loop.py", root_ / "tessary_orvo/loop.py");
  }
  static void write(const fs::path& p) { std::ofstream(p) << "x = 1\n"; }
  // Turns a resolved path, a refusal and an operating system error into one comparable string. For
  // system errors only the code's message is used, which leaves out the paths that
  // filesystem_error puts in what().
  std::string outcome(const std::string& rel) {
    try {
      return sp::_safe_repo_file(root_, rel).string();
    } catch (const engine::ValueError& e) {
      return e.what();
    } catch (const fs::filesystem_error& e) {
      return "os-error:" + e.code().message();
    }
  }
  testsupport::TempDir temp_;
  fs::path root_;
};

TEST_F(SafeRepoFile, ResolvesOrRefuses) {
  EXPECT_EQ(outcome("tessary_orvo/a.py"), (root_ / "tessary_orvo/a.py").string());
  EXPECT_EQ(outcome("tessary_orvo/sub/b.py"), (root_ / "tessary_orvo/sub/b.py").string());
  // Links are refused even when they stay inside the root.
  EXPECT_EQ(outcome("tessary_orvo/linked/b.py"), "symlink-edit-path");
  EXPECT_EQ(outcome("tessary_orvo/alias.py"), "symlink-edit-path");
  EXPECT_EQ(outcome("tessary_orvo/loop.py"), "symlink-edit-path");
  EXPECT_EQ(outcome("tessary_orvo/dir.py"), "edit-path-not-file");
  // A missing file surfaces as a system error instead of edit-path-not-file, which is kept for
  // something that exists but is no regular file. The expected text comes from the same error
  // code, so the wording of the platform does not matter.
  EXPECT_EQ(outcome("tessary_orvo/missing.py"), "os-error:" + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(outcome("tessary_orvo/nodir/x.py"), "os-error:" + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
