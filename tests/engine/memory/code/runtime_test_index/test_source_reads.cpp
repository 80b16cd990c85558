// The source-read recorder over the process's file-operation table: what
// counts as a read of a production file, when a test is current, and how
// installation, chaining and uninstallation behave.
#include "engine/memory/code/runtime_test_index/source_reads.hpp"

#include "support/engine_probe.hpp"
#include "support/test_env.hpp"
#include "engine/errors.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
namespace rti = engine::memory::runtime_test_index;

namespace {

const std::string TEST_A = "tests/test_x.py::test_a";

class SourceReads : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path()) / "root";
    for (const char* rel : {"tessary_orvo/memory/x.py", "tessary_orvo/x.txt", "tessary_orvo/x.pyi", "tessary_orvo/x.PY",
                            "harness/tests/test_h.py", "tests/conftest.py", "top.py", "billing/b.py"}) {
      fs::create_directories((root / rel).parent_path());
      std::ofstream(root / rel) << "x = 1\n";
    }
    std::ofstream(dir.path() / "outside.py") << "y = 2\n";
  }

  testsupport::TempDir dir;
  fs::path root;
};

// Runs one intercepted call through the table in force, swallowing the
// operation's own error (a failed read is still recorded).
void call(const std::string& op, const rti::FileArg& file, const std::string& mode = "r") {
  try {
    if (op == "open") rti::open_file(file, mode);
    else if (op == "read_text") rti::read_text(std::get<fs::path>(file));
    else rti::read_bytes(std::get<fs::path>(file));
  } catch (const std::exception&) {
  }
}

}  // namespace

TEST_F(SourceReads, WhichReadsAreRecorded) {
  struct Case {
    std::string name;
    std::string op;
    std::string path;  // relative to the root unless absolute
    std::string mode;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"open default", "open", "tessary_orvo/memory/x.py", "r", true},
      {"open rb", "open", "tessary_orvo/memory/x.py", "rb", true},
      {"open rt", "open", "tessary_orvo/memory/x.py", "rt", true},
      {"read text", "read_text", "tessary_orvo/memory/x.py", "", true},
      {"read bytes", "read_bytes", "billing/b.py", "", true},
      {"harness tests lie under harness", "open", "harness/tests/test_h.py", "r", true},
      {"write", "open", "tessary_orvo/memory/x.py", "w", false},
      {"write binary", "open", "tessary_orvo/memory/x.py", "wb", false},
      {"append", "open", "tessary_orvo/memory/x.py", "a", false},
      {"exclusive", "open", "tessary_orvo/memory/x.py", "x", false},
      {"read plus", "open", "tessary_orvo/memory/x.py", "r+", false},
      {"binary read plus", "open", "tessary_orvo/memory/x.py", "rb+", false},
      {"write plus", "open", "tessary_orvo/memory/x.py", "w+", false},
      {"no r", "open", "tessary_orvo/memory/x.py", "b", false},
      {"txt", "open", "tessary_orvo/x.txt", "r", false},
      {"pyi", "read_text", "tessary_orvo/x.pyi", "", false},
      {"upper-case suffix", "read_bytes", "tessary_orvo/x.PY", "", false},
      {"not a package root", "open", "tests/conftest.py", "r", false},
      {"directly in the root", "open", "top.py", "r", false},
      {"outside the root", "open", "../outside.py", "r", false},
      {"missing production file", "open", "tessary_orvo/missing.py", "r", true},
  };
  for (const auto& c : cases) {
    rti::SourceReadRecorder recorder({.source_root = root});
    recorder.install();
    recorder.start_test(TEST_A);
    // A write truncates the file; later rows do not read its content.
    const fs::path path = root / c.path;
    call(c.op, path, c.mode);
    recorder.uninstall();
    const auto edges = recorder.frozen_edges();
    const std::string rel = fs::path(c.path).lexically_normal().generic_string();
    if (c.recorded) {
      EXPECT_EQ(edges, (rti::TestMap{{rel, {TEST_A}}})) << c.name;
    } else {
      EXPECT_TRUE(edges.empty()) << c.name;
    }
  }
}

TEST_F(SourceReads, ModesThatRead) {
  for (const char* mode : {"r", "rb", "rt"}) EXPECT_TRUE(rti::is_read_mode(mode)) << mode;
  for (const char* mode : {"w", "wb", "a", "x", "r+", "w+", "rb+", "b", ""}) EXPECT_FALSE(rti::is_read_mode(mode)) << mode;
  // The write itself is carried out unchanged and not recorded.
  rti::SourceReadRecorder recorder({.source_root = root});
  recorder.install();
  recorder.start_test(TEST_A);
  const fs::path target = root / "tessary_orvo/memory/new.py";
  { auto f = rti::open_file(target, "w"); std::fputs("z = 3\n", f.get()); }
  recorder.uninstall();
  EXPECT_TRUE(recorder.frozen_edges().empty());
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(SourceReads, CurrentTestDescriptorsRelativePathsAndLinks) {
  rti::SourceReadRecorder recorder({.source_root = root});
  recorder.install();
  const fs::path x = root / "tessary_orvo/memory/x.py";
  call("open", x);  // before the first test
  recorder.start_test(TEST_A);
  EXPECT_THROW(
      {
        try {
          recorder.start_test("src/a.py::t");
        } catch (const engine::ValueError& e) {
          EXPECT_STREQ(e.what(), "invalid pytest node id: src/a.py::t");
          throw;
        }
      },
      engine::ValueError);
  // The invalid id left the current test as it was.
  call("read_text", x);
  call("read_bytes", x);
  call("open", x, "rb");
  const int fd = ::open(x.c_str(), O_RDONLY);
  call("open", fd);  // a descriptor names no file
  // Relative to the current directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(root / "tessary_orvo");
  call("open", fs::path("../billing/b.py"));
  fs::current_path(cwd);
  // A link inside the root pointing out is not recorded; a link outside
  // pointing in is recorded under its target.
  fs::create_symlink(dir.path() / "outside.py", root / "tessary_orvo/out_link.py");
  fs::create_symlink(root / "harness/tests/test_h.py", dir.path() / "in_link.py");
  call("open", root / "tessary_orvo/out_link.py");
  call("open", dir.path() / "in_link.py");
  call("open", fs::path(std::string("tessary_orvo/a\0b.py", 20)));
  recorder.finish_test();
  call("open", root / "billing/b.py");  // after finish_test
  recorder.start_test("harness/tests/test_h.py::test_b");
  call("read_text", x);
  recorder.uninstall();
  call("open", root / "billing/b.py");  // no longer intercepted
  EXPECT_EQ(recorder.frozen_edges(), (rti::TestMap{{"billing/b.py", {TEST_A}},
                                                   {"harness/tests/test_h.py", {TEST_A}},
                                                   {"tessary_orvo/memory/x.py", {"harness/tests/test_h.py::test_b", TEST_A}}}));
  // A later read (installed again) keeps adding; the earlier result is a copy.
  const auto first = recorder.frozen_edges();
  recorder.install();
  call("open", root / "billing/b.py");
  recorder.uninstall();
  EXPECT_EQ(recorder.frozen_edges().at("billing/b.py"), (rti::TestList{"harness/tests/test_h.py::test_b", TEST_A}));
  EXPECT_EQ(first.at("billing/b.py"), (rti::TestList{TEST_A}));
}

TEST_F(SourceReads, PackageRootsAsGiven) {
  for (const auto& roots : {std::vector<std::string>{}, std::vector<std::string>{"tessary_orvo/"}}) {
    rti::SourceReadRecorder recorder({.source_root = root, .package_roots = roots});
    recorder.install();
    recorder.start_test(TEST_A);
    call("open", root / "tessary_orvo/memory/x.py");
    recorder.uninstall();
    EXPECT_TRUE(recorder.frozen_edges().empty());
  }
  rti::SourceReadRecorder billing({.source_root = root, .package_roots = {"billing"}});
  EXPECT_EQ(billing.prefixes(), (std::vector<std::string>{"billing/"}));
}

TEST_F(SourceReads, InstallationGuardAndChaining) {
  rti::SourceReadRecorder first({.source_root = root});
  first.install();
  try {
    first.install();
    ADD_FAILURE() << "second install accepted";
  } catch (const engine::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "source-read recorder already installed");
  }
  // A second recorder, made while the first is installed, forwards to it.
  rti::SourceReadRecorder second({.source_root = root});
  second.install();
  first.start_test(TEST_A);
  second.start_test("tests/test_y.py::test_b");
  call("open", root / "billing/b.py");
  EXPECT_EQ(first.frozen_edges(), (rti::TestMap{{"billing/b.py", {TEST_A}}}));
  EXPECT_EQ(second.frozen_edges(), (rti::TestMap{{"billing/b.py", {"tests/test_y.py::test_b"}}}));
  // The second puts back the first's interceptors; the first the plain ones.
  second.uninstall();
  second.uninstall();
  call("open", root / "tessary_orvo/memory/x.py");
  EXPECT_EQ(first.frozen_edges().size(), 2U);
  EXPECT_EQ(second.frozen_edges().size(), 1U);
  first.uninstall();
  call("open", root / "harness/tests/test_h.py");
  EXPECT_EQ(first.frozen_edges().size(), 2U);
  first.install();  // again after uninstall
  first.uninstall();
  rti::SourceReadRecorder empty({.source_root = root});
  EXPECT_TRUE(empty.frozen_edges().empty());
}

TEST_F(SourceReads, DrivenThroughTheProbe) {
  const nlohmann::ordered_json answer = testsupport::probe_call(
      {{"fn", "SourceReadRecorder"},
       {"source_root", root.string()},
       {"steps",
        {{{"op", "open"}, {"path", (root / "billing/b.py").string()}},
         {{"op", "install"}},
         {{"op", "install"}},
         {{"op", "start_test"}, {"test_id", "tests/a.py"}},
         {{"op", "start_test"}, {"test_id", TEST_A}},
         {{"op", "open"}, {"path", (root / "tessary_orvo/memory/x.py").string()}, {"mode", "rb"}},
         {{"op", "read_text"}, {"path", (root / "tessary_orvo/gone.py").string()}},
         {{"op", "uninstall"}},
         {{"op", "read_bytes"}, {"path", (root / "billing/b.py").string()}}}}});
  EXPECT_EQ(answer["edges"], nlohmann::ordered_json::parse(R"({"tessary_orvo/gone.py": ["tests/test_x.py::test_a"],
                                                               "tessary_orvo/memory/x.py": ["tests/test_x.py::test_a"]})"));
  EXPECT_EQ(answer["errors"][2], "source-read recorder already installed");
  EXPECT_EQ(answer["errors"][3], "invalid pytest node id: tests/a.py");
  EXPECT_FALSE(answer["errors"][6].is_null());  // the failed read is recorded all the same
}

TEST_F(SourceReads, ARecorderDestroyedOutOfOrderLeavesNoDanglingInterceptor) {
  const rti::FileOperations plain = rti::current_file_operations();
  auto first = std::make_unique<rti::SourceReadRecorder>(rti::RecorderOptions{.source_root = root});
  first->install();
  rti::SourceReadRecorder second({.source_root = root});
  second.install();
  first.reset();  // uninstalls itself: the plain table is back
  second.uninstall();  // puts back the first's interceptors, which still work
  EXPECT_EQ(rti::read_bytes(root / "billing/b.py"), "x = 1\n");
  rti::set_file_operations(plain);
}
