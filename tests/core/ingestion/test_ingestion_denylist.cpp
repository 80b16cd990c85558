// The indexing file policy: one table per reason text, the ignore-file
// gathering and the gitwildmatch matcher.
#include "core/ingestion/denylist.hpp"
#include "support/cpu_time.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace core::ingestion;

namespace {

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

ProjectSkipPolicy policy(std::set<std::string, std::less<>> added, std::set<std::string, std::less<>> excluded) {
  ProjectSkipPolicy p;
  p.user_added_dirs = std::move(added);
  p.user_excluded_dirs = std::move(excluded);
  return p;
}

class Project : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  fs::path root = tmp.path() / "proj";
  void SetUp() override { fs::create_directories(root); }
  fs::path file(const std::string& rel, const std::string& content = "print('x')\n") {
    write_file(root / rel, content);
    return root / rel;
  }
};

struct PathCase {
  std::string rel;
  ProjectSkipPolicy policy;
  std::string expected;  // empty: accepted
};

TEST_F(Project, PathDecisionReasonsForFiles) {
  const ProjectSkipPolicy none;
  const std::vector<PathCase> cases = {
      {"node_modules/pkg/index.js", none, "denylisted-dir:node_modules"},
      {"a/b/build/x.py", none, "denylisted-dir:build"},
      {"dist/deep/er/x.py", none, "denylisted-dir:dist"},
      {".git/hooks/x.py", none, "denylisted-dir:.git"},
      {"Node_Modules/x.js", none, "denylisted-dir:Node_Modules"},
      {"src/BUILD/x.py", none, "denylisted-dir:BUILD"},
      {".venv/lib/x.py", none, "denylisted-dir:.venv"},
      {".ds_store", none, "denylisted-dir:.ds_store"},
      {"Thumbs.db", none, "denylisted-dir:Thumbs.db"},
      {"sub/thumbs.db", none, "denylisted-dir:thumbs.db"},
      {"env", none, "denylisted-dir:env"},
      {"tmp", none, "denylisted-dir:tmp"},
      {"build.py", none, ""},
      {"my_venv/x.py", none, ""},
      {"distribution/x.py", none, ""},
      {"data/node_modules/x.js", none, "denylisted-dir:node_modules"},
      {"data/train.py", none, "secondary-skip:data"},
      {"data/train.py", policy({"data"}, {}), ""},
      {"Data/train.py", none, ""},
      {"data/train.py", policy({"data"}, {"data"}), "user-excluded:data"},
      {"build/x.py", policy({"build"}, {}), "denylisted-dir:build"},
      {"docs/build/x.py", none, "denylisted-dir:build"},
      {"docs/x.py", policy({}, {"docs/build"}), ""},
      {"a/legacy/b.py", policy({}, {"legacy"}), "user-excluded:legacy"},
      {"a/legacy/b.py", policy({}, {"src/legacy"}), ""},
      {"data/legacy/x.py", policy({}, {"legacy"}), "secondary-skip:data"},
      {"fixtures/f.py", none, "secondary-skip:fixtures"},
      {"Fixtures/f.py", none, ""},
  };
  for (const auto& c : cases) {
    auto path = file(c.rel);
    IndexDecision d = should_index(path, root, c.policy);
    EXPECT_EQ(d, c.expected.empty() ? IndexDecision::yes() : IndexDecision::no(c.expected)) << c.rel;
  }
}

TEST_F(Project, WalkDecisionForDirectories) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"src", ""},
      {"node_modules", "denylisted-dir:node_modules"},
      {"NODE_MODULES", "denylisted-dir:NODE_MODULES"},
      {"src/__pycache__", "denylisted-dir:__pycache__"},
      {"pods", "denylisted-dir:pods"},
      {"coverage", "secondary-skip:coverage"},
      {"storybook-static", "secondary-skip:storybook-static"},
  };
  for (const auto& [rel, expected] : cases) {
    fs::create_directories(root / rel);
    EXPECT_EQ(should_walk_dir(rel.empty() ? root : root / rel, root),
              expected.empty() ? IndexDecision::yes() : IndexDecision::no(expected))
        << rel;
  }
  EXPECT_EQ(should_walk_dir(tmp.path(), root), IndexDecision::no("outside-project-root"));
  EXPECT_EQ(should_walk_dir(root / ".." / "elsewhere", root), IndexDecision::no("outside-project-root"));
  // A sibling whose name merely starts with the root's name is outside.
  fs::create_directories(tmp.path() / "proj2");
  EXPECT_EQ(should_walk_dir(tmp.path() / "proj2", root), IndexDecision::no("outside-project-root"));
}

TEST_F(Project, NameAndExtensionReasons) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"logo.PNG", "deny-extension:.png"},
      {"archive.tar.gz", "deny-extension:.gz"},
      {"model.SafeTensors", "deny-extension:.safetensors"},
      {".png", ""},
      {"trailing.", ""},
      {"yarn.lock", "deny-basename:yarn.lock"},
      {"sub/package-lock.json", "deny-basename:package-lock.json"},
      {"Yarn.lock", ""},
      {"Makefile", ""},
  };
  for (const auto& [rel, expected] : cases) {
    auto path = file(rel);
    EXPECT_EQ(should_index(path, root), expected.empty() ? IndexDecision::yes() : IndexDecision::no(expected))
        << rel;
  }
}

TEST_F(Project, SizeBoundaryAndEmptyFile) {
  struct Case {
    std::size_t size;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{1, ""},
                                         {MAX_FILE_SIZE_BYTES, ""},
                                         {MAX_FILE_SIZE_BYTES + 1, "too-large:1000001"},
                                         {1048576, "too-large:1048576"},
                                         {0, "empty-file"}}) {
    auto path = file("size_" + std::to_string(c.size) + ".py", std::string(c.size, 'a'));
    EXPECT_EQ(should_index(path, root), c.expected.empty() ? IndexDecision::yes() : IndexDecision::no(c.expected))
        << c.size;
  }
}

TEST_F(Project, BinaryDetectionAtTheSniffOffset) {
  auto with_nul_at = [](std::size_t index, std::size_t size) {
    std::string s(size, 'x');
    s[index] = '\0';
    return s;
  };
  std::string utf16("\xff\xfeh\0i\0", 6);
  struct Case {
    std::string name, content, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"first.py", with_nul_at(0, 100), "binary-content"},
           {"last_sniffed.py", with_nul_at(BINARY_SNIFF_BYTES - 1, 20000), "binary-content"},
           {"after_sniff.py", with_nul_at(BINARY_SNIFF_BYTES, 20000), ""},
           {"utf16.py", utf16, "binary-content"},
           {"plain.py", "x = 1\n", ""},
       }) {
    auto path = file(c.name, c.content);
    EXPECT_EQ(should_index(path, root), c.expected.empty() ? IndexDecision::yes() : IndexDecision::no(c.expected))
        << c.name;
  }
}

TEST_F(Project, UnreadableFileIsBinaryContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  auto path = file("secret.py");
  fs::permissions(path, fs::perms::none);
  EXPECT_EQ(should_index(path, root), IndexDecision::no("binary-content"));
  fs::permissions(path, fs::perms::owner_all);
}

TEST_F(Project, MissingFileIsStatFailed) {
  auto path = root / "gone.py";
  EXPECT_EQ(should_index(path, root),
            IndexDecision::no("stat-failed:[Errno 2] No such file or directory: '" + path.string() + "'"));
}

TEST_F(Project, SymbolicLinks) {
  write_file(tmp.path() / "outside" / "secret.py", "x = 1\n");
  file("node_modules/real.js", "module.exports = 1;\n");
  file("img/pic.png", "not really a picture\n");
  file("src/real.py", "x = 1\n");
  fs::create_directories(root / "links");
  fs::create_symlink(tmp.path() / "outside" / "secret.py", root / "links" / "out.py");
  fs::create_symlink(tmp.path() / "outside", root / "links" / "outdir");
  fs::create_symlink(root / "node_modules" / "real.js", root / "links" / "dep.js");
  fs::create_symlink(root / "src" / "real.py", root / "links" / "alias.png");
  fs::create_symlink(root / "img" / "pic.png", root / "links" / "alias.py");
  fs::create_symlink(root / "links" / "loop", root / "links" / "loop");

  EXPECT_EQ(should_index(root / "links" / "out.py", root), IndexDecision::no("outside-project-root"));
  EXPECT_EQ(should_walk_dir(root / "links" / "outdir", root), IndexDecision::no("outside-project-root"));
  EXPECT_EQ(should_index(root / "links" / "dep.js", root), IndexDecision::no("denylisted-dir:node_modules"));
  EXPECT_EQ(should_index(root / "links" / "alias.png", root), IndexDecision::no("deny-extension:.png"));
  EXPECT_EQ(should_index(root / "links" / "alias.py", root), IndexDecision::yes());
  EXPECT_EQ(should_index(root / "links" / "loop", root), IndexDecision::no("outside-project-root"));
  // The root itself may be reached through a link.
  fs::create_symlink(root, tmp.path() / "root-link");
  EXPECT_EQ(should_index(tmp.path() / "root-link" / "src" / "real.py", root), IndexDecision::yes());
}

TEST_F(Project, IgnoreRulesFromNestedFiles) {
  file(".gitignore", "# comment\n\n*.gen.py\n!keep.gen.py\ngenerated/\n");
  file("sub/.gitignore", "  # indented comment\n*.log\n/gen\n");
  file("node_modules/.gitignore", "*.py\n");
  file("Node_Modules/.gitignore", "case_sensitive_skip.py\n");

  auto matcher = load_gitignore(root);
  ASSERT_NE(matcher, nullptr);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.gen.py", "gitignore"},
      {"deep/er/b.gen.py", "gitignore"},
      {"keep.gen.py", ""},
      {"generated/a/b.py", "gitignore"},
      {"src/generated/c.py", "gitignore"},
      {"generated.py", ""},
      {"other/app.log", "gitignore"},
      {"gen/x.py", "gitignore"},
      {"sub/gen/x.py", ""},
      {"plain.py", ""},
      {"case_sensitive_skip.py", "gitignore"},
  };
  for (const auto& [rel, expected] : cases) {
    auto path = file(rel);
    EXPECT_EQ(should_index(path, root, default_skip_policy(), matcher),
              expected.empty() ? IndexDecision::yes() : IndexDecision::no(expected))
        << rel;
  }
  // Size tests come first; the ignore step comes before the content sniff.
  auto empty = file("empty.gen.py", "");
  EXPECT_EQ(should_index(empty, root, default_skip_policy(), matcher), IndexDecision::no("empty-file"));
  auto binary = file("bin.gen.py", std::string("a\0b", 3));
  EXPECT_EQ(should_index(binary, root, default_skip_policy(), matcher), IndexDecision::no("gitignore"));
}

// A line repeated around its negation decides where it last occurs, whether
// the copies share one file or sit in several folders' files.
TEST_F(Project, ARepeatedIgnoreLineDecidesAtItsLastCopy) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"a, !a, a in one file", {{".gitignore", "a.py\n!a.py\na.py\n"}}, true},
      {"!a, a, !a in one file", {{".gitignore", "!a.py\na.py\n!a.py\n"}}, false},
      {"a then !a, then a again below", {{".gitignore", "a.py\n!a.py\n"}, {"z/.gitignore", "a.py\n"}}, true},
      {"a, then !a and a below, then !a deeper",
       {{".gitignore", "a.py\n"}, {"m/.gitignore", "!a.py\na.py\n"}, {"m/n/.gitignore", "!a.py\n"}}, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [rel, text] : c.files) file(rel, text);
    const auto matcher = load_gitignore(root);
    ASSERT_NE(matcher, nullptr) << c.name;
    EXPECT_EQ(matcher->matches("a.py"), c.ignored) << c.name;
  }
}

TEST_F(Project, GatheredLinesKeepTheirBlanksAndOrder) {
  file(".gitignore", "root_one\r\n  spaced  \r\n\t# tab comment\rlast");
  file("b/.gitignore", "from_b\n");
  file("a/.gitignore", "from_a\n");
  file("a/.git/.gitignore", "never\n");
  file("x/Thumbs.db/.gitignore", "never_either\n");
  file("x/THUMBS.DB/.gitignore", "from_upper\n");
  file("shared/rules.txt", "from_link\n");
  write_file(tmp.path() / "outside.gitignore", "from_outside\n");
  fs::create_directories(root / "y" / "z");
  fs::create_symlink(root / "shared" / "rules.txt", root / "y" / ".gitignore");
  fs::create_symlink(tmp.path() / "outside.gitignore", root / "y" / "z" / ".gitignore");
  fs::create_directory_symlink(root / "a", root / "y" / "z" / "linked_dir");
  fs::create_directory_symlink(root / "a", root / "y" / "linked" );
  // Linked directories are not walked (from_a appears once); a linked
  // ignore file is read only when it leads to a file inside the project.
  std::vector<std::string> expected{"root_one", "  spaced  ", "last", "from_a", "from_b", "from_upper", "from_link"};
  EXPECT_EQ(gather_gitignore_lines(root), expected);
}

// A hostile tree: an ignore file that is not a regular file, or one too
// large to be rules, is skipped with a warning, never blocks and never reads
// past the size ceiling; the other ignore files still apply.
TEST_F(Project, IgnoreFilesThatAreNotPlainSmallFilesAreSkipped) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // makes `dir/.gitignore`
    std::string warning;                        // empty: read
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "its link leads outside the project"},
      {"socket",
       [](const fs::path& f) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(f.native().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, f.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "not a regular file"},
      {"link to a FIFO inside",
       [](const fs::path& f) {
         ASSERT_EQ(::mkfifo((f.parent_path() / "pipe").c_str(), 0600), 0);
         fs::create_symlink(f.parent_path() / "pipe", f);
       },
       "not a regular file"},
      {"sparse 2 GB", [](const fs::path& f) { write_file(f, "x\n"); fs::resize_file(f, 2'000'000'000ULL); },
       "2000000000 bytes exceed the 1000000 byte limit"},
      {"one byte over", [](const fs::path& f) { write_file(f, std::string(MAX_FILE_SIZE_BYTES + 1, 'y')); },
       "1000001 bytes exceed the 1000000 byte limit"},
      {"at the ceiling", [](const fs::path& f) { write_file(f, "kept\n" + std::string(MAX_FILE_SIZE_BYTES - 5, '#')); },
       ""},
  };
  file(".gitignore", "root_rule\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / "d";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path ignore = dir / ".gitignore";
    c.make(ignore);
    testsupport::LogCapture log("quillmere.layer3.ingestion.denylist");
    auto gathered = std::async(std::launch::async, [&] { return gather_gitignore_lines(root); });
    if (gathered.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Unblock a reader stuck on the FIFO so that the test can end.
      const int fd = ::open(ignore.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "reading the ignore files blocked";
      continue;
    }
    const auto lines = gathered.get();
    if (c.warning.empty()) {
      EXPECT_EQ(lines, (std::vector<std::string>{"root_rule", "kept"}));
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"root_rule"});
      EXPECT_EQ(log.lines(), std::vector<std::string>{"warning gitignore " + ignore.string() + " skipped: " + c.warning});
    }
  }
}

TEST_F(Project, NoMatcherWithoutPatterns) {
  EXPECT_EQ(load_gitignore(root), nullptr);
  file(".gitignore", "# only comments\n\n   \n");
  file("sub/.gitignore", "\n");
  EXPECT_EQ(load_gitignore(root), nullptr);
  EXPECT_EQ(load_gitignore(root / "does-not-exist"), nullptr);
}

TEST_F(Project, UninterpretableLineIsSkippedNotFatal) {
  file(".gitignore", "[unclosed\n*.tmp.py\ntrailing\\\n!\n/\n");
  testsupport::LogCapture log("quillmere.layer3.ingestion.denylist");
  auto matcher = load_gitignore(root);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "debug gitignore pattern skipped (unclosed or malformed bracket expression): [unclosed");
  EXPECT_EQ(lines[1], "debug gitignore pattern skipped (trailing backslash): trailing\\");
  ASSERT_NE(matcher, nullptr);
  auto tmp_py = file("x.tmp.py");
  auto normal = file("trailing");
  EXPECT_EQ(should_index(tmp_py, root, default_skip_policy(), matcher), IndexDecision::no("gitignore"));
  EXPECT_EQ(should_index(normal, root, default_skip_policy(), matcher), IndexDecision::yes());
  auto& wild = dynamic_cast<const GitWildMatcher&>(*matcher);
  EXPECT_EQ(wild.pattern_count(), 1u);
  EXPECT_EQ(wild.skipped_lines(), (std::vector<std::string>{"[unclosed", "trailing\\", "!", "/"}));
}

TEST_F(Project, FailingMatcherMeansNotIgnored) {
  struct Throwing : IgnoreMatcher {
    bool matches(std::string_view) const override { throw std::runtime_error("boom"); }
  };
  auto path = file("x.py");
  EXPECT_EQ(should_index(path, root, default_skip_policy(), std::make_shared<Throwing>()), IndexDecision::yes());
}

TEST(GitWildMatch, PatternTable) {
  struct Case {
    std::vector<std::string> lines;
    std::string path;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {{"*.py"}, "a.py", true},
      {{"*.py"}, "dir/sub/a.py", true},
      {{"*.py", "!a.py"}, "x/a.py", false},
      {{"!a.py", "*.py"}, "a.py", true},
      {{"/top.py"}, "top.py", true},
      {{"/top.py"}, "sub/top.py", false},
      {{"doc/frotz"}, "doc/frotz/x.py", true},
      {{"doc/frotz"}, "a/doc/frotz/x.py", false},
      {{"frotz/"}, "a/frotz/x.py", true},
      {{"frotz/"}, "a/frotz", false},
      {{"foo/*"}, "foo/bar.py", true},
      {{"foo/*"}, "foo/bar/baz.py", true},
      {{"foo/*"}, "x/foo/bar.py", false},
      {{"**/foo"}, "a/b/foo", true},
      {{"**/foo/bar"}, "foo/bar", true},
      {{"abc/**"}, "abc/x/y.py", true},
      {{"abc/**"}, "abcd/x.py", false},
      {{"a/**/b"}, "a/b", true},
      {{"a/**/b"}, "a/x/y/b", true},
      {{"a/**/b"}, "a/xb", false},
      {{"a*b/c"}, "axxb/c", true},
      {{"a*b/c"}, "a/b/c", false},
      {{"a?c.py"}, "abc.py", true},
      {{"a?c.py"}, "a/c.py", false},
      {{"[abc].py"}, "b.py", true},
      {{"[!abc].py"}, "b.py", false},
      {{"[a-c].py"}, "d.py", false},
      {{"[[:digit:]]x"}, "7x", true},
      {{"\\#hash"}, "#hash", true},
      {{"\\!bang"}, "!bang", true},
      {{"trail\\ "}, "trail ", true},
      {{"trail   "}, "trail", true},
      {{" lead"}, "lead", false},
      {{" lead"}, " lead", true},
      {{"Case.py"}, "case.py", false},
      {{"caf\xc3\xa9?.py"}, "caf\xc3\xa9\xc3\xa9.py", true},
      {{"**"}, "any/thing.py", true},
      {{"a/**"}, "a", false},
      {{"**/b/**"}, "x/b/y", true},
      {{"**/b/**"}, "x/b", false},
      {{"a/**/b/**/c"}, "a/x/b/y/z/c", true},
      {{"a/**/b/**/c"}, "a/c/b", false},
      {{"*ab*ba*"}, "abba", true},
      {{"*ab*ba*"}, "aba", false},
      {{"x*yz"}, "xyzyz", true},
      {{"x*x"}, "x", false},
      {{"[a-c]*[x-z]"}, "b__y", true},
      {{"caf\xc3\xa9*\xc3\xa9"}, "caf\xc3\xa9", false},
      {{"caf\xc3\xa9*\xc3\xa9"}, "caf\xc3\xa9\xc3\xa9", true},
      {{"*.py", "!keep.py", "*.py"}, "keep.py", true},
      {{"*.py", "!keep.py", "*.py", "!keep.py"}, "keep.py", false},
  };
  for (const auto& c : cases) {
    GitWildMatcher m(c.lines);
    EXPECT_EQ(m.matches(c.path), c.ignored) << c.lines.front() << " vs " << c.path;
  }
}

// A checked-out repository's ignore file is outside input: a pattern with many
// stars must not stall the walk on a long name (plain backtracking needs
// about n^k steps here).
TEST(GitWildMatch, ManyStarsOnALongNameAnswerPromptly) {
  const std::string name(200, 'a');
  const double start = testsupport::thread_cpu_seconds();
  EXPECT_FALSE(GitWildMatcher({"*a*a*a*a*a*a*a*a*a*a*b"}).matches("dir/" + name));
  EXPECT_TRUE(GitWildMatcher({"*a*a*a*a*a*a*a*a*a*a*"}).matches("dir/" + name));
  EXPECT_FALSE(GitWildMatcher({"**/**/**/**/**/**/**/**/**/b"}).matches(std::string(120, 'a') + "/c"));
  EXPECT_TRUE(wildmatch_path("a*b*c*d", "axxbyycd"));
  EXPECT_FALSE(wildmatch_path("a*b*c*d", "axxbyyc/d"));
  EXPECT_LT(testsupport::thread_cpu_seconds() - start, 2.0);
}

// "*a*a*...*a*b": 62 characters, thirty stars.
std::string star_heavy(int variant) {
  std::string line;
  for (int i = 0; i < 30; ++i) line += "*a";
  return line + "*b" + (variant ? std::to_string(variant) : "");
}

// A thousand star-heavy lines against forty 200-character names: each star
// is passed once, so this is milliseconds of CPU (memoised backtracking
// took 3.1 s per name).
TEST(GitWildMatch, StarHeavyLinesCostLinearTime) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(star_heavy(i));
  const GitWildMatcher matcher(lines);
  ASSERT_EQ(matcher.pattern_count(), 1000u);
  const double start = testsupport::thread_cpu_seconds();
  int ignored = 0;
  for (int i = 0; i < 40; ++i) ignored += matcher.matches("src/dir" + std::to_string(i) + "/" + std::string(200, 'a'));
  const double used = testsupport::thread_cpu_seconds() - start;
  std::printf("1000 star-heavy lines x 40 names of 200 characters: %.3f s of CPU\n", used);
  EXPECT_EQ(ignored, 0);
  EXPECT_LT(used, 1.0);
  EXPECT_TRUE(GitWildMatcher({star_heavy(0)}).matches(std::string(199, 'a') + "b"));
}

// One ignore file of a megabyte copied into 32 folders: its lines are kept
// once (the last copy decides, and it says the same), and gathering them
// costs about one file's worth.
TEST_F(Project, TheSameIgnoreFileInManyFoldersIsKeptOnce) {
  std::string text;
  for (int i = 0;; ++i) {
    const std::string line = "generated/output-" + std::to_string(i) + ".tmp\n";
    if (text.size() + line.size() > MAX_FILE_SIZE_BYTES) break;
    text += line;
  }
  for (int d = 0; d < 32; ++d) file("pkg" + std::to_string(d) + "/.gitignore", text);
  const double start = testsupport::thread_cpu_seconds();
  const auto matcher = load_gitignore(root);
  const double used = testsupport::thread_cpu_seconds() - start;
  ASSERT_NE(matcher, nullptr);
  const auto& wild = dynamic_cast<const GitWildMatcher&>(*matcher);
  const auto distinct = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  std::printf("32 copies of a %zu-byte ignore file: %zu patterns kept, %zu lines past the bound, %.3f s of CPU\n",
              text.size(), wild.pattern_count(), wild.lines_over_limit(), used);
  EXPECT_EQ(wild.pattern_count(), std::min(distinct, MAX_GITIGNORE_PATTERNS));
  EXPECT_EQ(wild.lines_over_limit(), 32 * (distinct - std::min(distinct, MAX_GITIGNORE_PATTERNS)))
      << "each copy of a line past the bound is left out";
  EXPECT_EQ(gather_gitignore_lines(root).size(), wild.pattern_count());
  EXPECT_TRUE(matcher->matches("generated/output-7.tmp"));
  EXPECT_LT(used, 5.0);
}

TEST_F(Project, IgnoreLinesPastTheBoundAreLeftOutWithAWarning) {
  std::string text;
  for (std::size_t i = 0; i < MAX_GITIGNORE_PATTERNS + 5; ++i) text += "f" + std::to_string(i) + ".log\n";
  file(".gitignore", text + "first.tmp\n");
  file("sub/.gitignore", "f0.log\nlast.tmp\n");
  testsupport::LogCapture log("quillmere.layer3.ingestion.denylist");
  const auto matcher = load_gitignore(root);
  ASSERT_NE(matcher, nullptr);
  EXPECT_EQ(gitignore_lines_over_limit(matcher), 7u) << "five lines, first.tmp and last.tmp";
  EXPECT_EQ(log.count(" 7 line(s) beyond the first 10000 distinct ones are not applied"), 1) << log.text();
  EXPECT_TRUE(matcher->matches("f0.log"));
  EXPECT_TRUE(matcher->matches("f9999.log"));
  EXPECT_FALSE(matcher->matches("f10000.log"));
  EXPECT_FALSE(matcher->matches("last.tmp"));
  EXPECT_EQ(gitignore_lines_over_limit(nullptr), 0u);
}

}  // namespace
