// The project walk over a generated tree of about 100,000 entries: the
// deny-listed directories (in any letter case, at any depth) are never
// listed, and exactly the indexable files come out.
#include "core/ingestion/ingestion.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <set>


namespace fs = std::filesystem;
using namespace core::ingestion;

namespace {

void touch(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  if (!content.empty()) {
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ::close(fd);
}

// `dirs` directories of `files` empty files each below `base`.
void denied_block(const fs::path& base, int dirs, int files) {
  fs::create_directories(base);
  for (int d = 0; d < dirs; ++d) {
    auto dir = base / ("d" + std::to_string(d));
    fs::create_directory(dir);
    for (int f = 0; f < files; ++f) touch(dir / ("f" + std::to_string(f) + ".js"), "");
  }
}

// About 100,000 entries, nearly all below deny-listed directories.
void make_tree(const fs::path& root) {
  for (int p = 0; p < 100; ++p) {
    auto pkg = root / "src" / ("pkg" + std::to_string(p));
    fs::create_directories(pkg);
    for (int f = 0; f < 40; ++f) touch(pkg / ("m" + std::to_string(f) + ".py"), "def f():\n    return 1\n");
    for (int f = 0; f < 5; ++f) touch(pkg / ("notes" + std::to_string(f) + ".txt"), "text\n");
    touch(pkg / "blob.py", std::string_view("\0\0", 2));
    // Each package hides a cache directory; every tenth spells it oddly.
    denied_block(pkg / (p % 10 == 0 ? "__PyCache__" : "__pycache__"), 1, 20);
  }
  const std::vector<std::pair<std::string, int>> denied = {
      {"node_modules", 500}, {"packages/app/Node_Modules", 100}, {".git/objects", 160},
      {".venv/lib", 100},    {"a/b/c/BUILD", 60},                 {"dist", 40}};
  for (const auto& [rel, dirs] : denied) denied_block(root / rel, dirs, 99);
}

TEST(IngestionWalk, DenyListedFoldersAreNeverEntered) {
  testsupport::TempDir tmp;
  const fs::path root = tmp.path() / "big";
  make_tree(root);
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++total;
  ASSERT_GE(total, 100000u);

  std::vector<fs::path> entered;
  std::uint64_t files = 0;
  WalkStats stats = walk_project_files(root, {.on_file = [&](const fs::path& p) {
                                                ++files;
                                                EXPECT_EQ(p.extension(), ".py") << p;
                                                EXPECT_NE(p.filename(), "blob.py");
                                              },
                                              .on_directory = [&](const fs::path& d) { entered.push_back(d); }});

  const std::set<std::string> denied_names{"node_modules", "__pycache__", ".git", ".venv", "build", "dist"};
  for (const auto& dir : entered)
    for (const auto& part : fs::relative(dir, root)) {
      std::string lower = part.string();
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_FALSE(denied_names.contains(lower)) << "entered " << dir;
    }
  EXPECT_EQ(files, 100u * 40u);
  EXPECT_EQ(stats.files_accepted, 100u * 40u);
  // The root, src, 100 packages, packages, packages/app, a, a/b, a/b/c.
  EXPECT_EQ(stats.directories_entered, 107u);
  EXPECT_EQ(entered.size(), 107u);
  // Listed: 7 at the root, 100 packages, 47 entries per package, and one
  // entry in each of packages, packages/app, a, a/b, a/b/c.
  EXPECT_EQ(stats.entries_seen, 7u + 100u + 100u * 47u + 5u);
}

TEST(IngestionWalk, SortedOrderLinksAndPolicy) {
  testsupport::TempDir tmp;
  const fs::path root = tmp.path() / "p";
  for (const char* rel : {"b.py", "a.py", "z/c.py", "data/d.py", "m/e.py"}) {
    fs::create_directories((root / rel).parent_path());
    touch(root / rel, "x = 1\n");
  }
  fs::create_directory_symlink(root / "z", root / "link_dir");
  fs::create_symlink(root / "a.py", root / "link.py");
  std::vector<std::string> seen;
  auto collect = [&](const fs::path& p) { seen.push_back(fs::relative(p, root).string()); };
  walk_project_files(root, {.on_file = collect});
  EXPECT_EQ(seen, (std::vector<std::string>{"a.py", "b.py", "m/e.py", "z/c.py"}));

  seen.clear();
  ProjectSkipPolicy policy;
  policy.user_added_dirs = {"data"};
  policy.user_excluded_dirs = {"m"};
  walk_project_files(root, {.on_file = collect}, policy);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.py", "b.py", "data/d.py", "z/c.py"}));
}

// The directories a walk enters are those the policy admits, each asked
// with its whole path, whether the root is reached through a link, the walk
// starts below the root, or the rule that refuses a directory names a
// folder above it.
TEST(IngestionWalk, EntersExactlyTheDirectoriesThePolicyAdmitsOnTheirWholePath) {
  testsupport::TempDir tmp;
  const fs::path real = tmp.path() / "real";
  for (const char* rel : {"src/m/deep", "src/data/x", "src/keep/fixtures/y", "lib/Dist/z", "lib/ok/mocks",
                          "other/m", "docs/build/html", "docs/api"})
    fs::create_directories(real / rel);
  fs::create_directory_symlink(real / "src", real / "lib" / "src_link");
  fs::create_directory_symlink(real, tmp.path() / "via_link");

  ProjectSkipPolicy policy;
  policy.user_excluded_dirs = {"m"};
  policy.user_added_dirs = {"mocks"};
  // Every directory below `start` that is no link and whose every directory
  // from `start` down is admitted on its own whole path.
  auto oracle = [&](const fs::path& root, const fs::path& start) {
    std::set<std::string> out{fs::relative(start, root).string()};
    for (auto it = fs::recursive_directory_iterator(start); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || !it->is_directory() || !should_walk_dir(it->path(), root, policy).indexed) {
        it.disable_recursion_pending();
        continue;
      }
      out.insert(fs::relative(it->path(), root).string());
    }
    return out;
  };
  struct Case {
    const char* name;
    fs::path root;
    fs::path start;
  };
  const std::vector<Case> cases = {
      {"the root itself", real, real},
      {"a root reached through a link", tmp.path() / "via_link", tmp.path() / "via_link"},
      {"a walk from a directory below the root", real, real / "lib"},
      {"a walk from inside a folder the policy refuses", real, real / "src" / "data"},
      {"a walk from below the root through a link", tmp.path() / "via_link", tmp.path() / "via_link" / "src" / "keep"},
  };
  for (const auto& c : cases) {
    std::set<std::string> entered;
    walk_project_subtree(c.root, c.start,
                         {.on_directory = [&](const fs::path& d) { entered.insert(fs::relative(d, c.root).string()); },
                          .directories_only = true},
                         policy);
    EXPECT_EQ(entered, oracle(c.root, c.start)) << c.name;
  }
  // What the oracle admits, written out once for the root.
  std::set<std::string> at_root;
  walk_project_files(real, {.on_directory = [&](const fs::path& d) { at_root.insert(fs::relative(d, real).string()); },
                            .directories_only = true},
                     policy);
  EXPECT_EQ(at_root, (std::set<std::string>{".", "docs", "docs/api", "lib", "lib/ok", "lib/ok/mocks", "other", "src",
                                            "src/keep"}));
}

}  // namespace
