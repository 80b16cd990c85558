// Git repository discovery over a small tree: markers (folder, worktree file,
// links), the skip list, depth and count limits, mount points below a root,
// bad roots, and case-sensitive keys with case-insensitive order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/test_env.hpp"
#include "common/mount_table.hpp"
#include "engine/projects/discovery.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::projects;
using json = nlohmann::ordered_json;

// The tree is built on the real disk, while mount points are handed in as text, so the scan can be
// tested without mounting anything.
class Discovery : public ::testing::Test {
 protected:
  // An empty .git folder is enough to make a marker, and create_directories makes the parents too.
  // No git command runs.
  void repo(const fs::path& dir) { fs::create_directories(dir / ".git"); }
  // Gives the listed paths relative to root and in the order of the answer, so comparing with a
  // vector checks the order as well as the content.
  std::vector<std::string> found(const json& result) {
    std::vector<std::string> out;
    for (const auto& path : result["repositories"]) out.push_back(fs::path(path.get<std::string>()).lexically_relative(root).string());
    return out;
  }
  // At depth 4 two of these entries are expected, a and b. Each of the others breaks one rule:
  // node_modules and Build are on the skip list (Build with a capital), link-to-a is a linked
  // folder, e has a marker that is itself a link, and deep lies one level too far down.
  void fixture() {
    repo(root / "a");
    fs::create_directories(root / "b");
    // A worktree has a .git file instead of a folder. Its target does not exist here, and b is
    // still expected in the result.
    std::ofstream(root / "b" / ".git") << "gitdir: /elsewhere/.git/worktrees/b\n";
    repo(root / "node_modules" / "c");
    repo(root / "Build" / "d");
    fs::create_directory_symlink(root / "a", root / "link-to-a");
    fs::create_directories(root / "e");
    fs::create_directory_symlink(root / "a" / ".git", root / "e" / ".git");
    repo(root / "x1" / "x2" / "x3" / "x4" / "deep");  // depth 5
  }
  testsupport::TempDir dir;
  // Must stay below dir, because members are initialised in the order they are declared. The path
  // is made canonical because lexically_relative compares text alone, and a temporary folder
  // reached through a link would give the wrong relative paths.
  const fs::path root = fs::canonical(dir.path());
  const std::string no_mounts = "";
};

TEST_F(Discovery, FindsRepositoriesWithinTheLimits) {
  fixture();
  // Limits left out of the braces keep their defaults, which is why the answer's limits further
  // down show 200 projects and 50000 directories beside the depth of 4.
  auto result = discover_git_repositories({root.string()}, {.max_depth = 4}, no_mounts);
  EXPECT_EQ(found(result), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(result["repository_count"], 2);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_EQ(result["roots"], json::array({root.string()}));
  std::vector<std::string> keys;
  // The ordered JSON type keeps the order of insertion, so this pins the order of the keys and not
  // just their names.
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"roots", "repositories", "repository_count", "directories_scanned",
                                            "truncated", "errors", "limits"}));
  EXPECT_EQ(result["limits"], json::parse(R"({"max_depth":4,"max_projects":200,"max_directories":50000})"));

  EXPECT_EQ(found(discover_git_repositories({root.string()}, {.max_depth = 5}, no_mounts)),
            (std::vector<std::string>{"a", "b", "x1/x2/x3/x4/deep"}));
  // Two repositories are within reach and one is allowed, so the list stops at one and says so.
  auto one = discover_git_repositories({root.string()}, {.max_depth = 4, .max_projects = 1}, no_mounts);
  EXPECT_EQ(one["repository_count"], 1);
  EXPECT_EQ(one["truncated"], true);

  // A lone repository root holding only its marker is complete.
  repo(root / "lone");
  // The limit of one is met exactly and nothing is left to visit, so this is not a truncation. The
  // count of 1 is the root itself; its .git folder is not counted as scanned.
  auto lone = discover_git_repositories({(root / "lone").string()}, {.max_projects = 1}, no_mounts);
  EXPECT_EQ(lone["truncated"], false);
  EXPECT_EQ(lone["directories_scanned"], 1);
}

TEST_F(Discovery, LimitsAreCheckedFirst) {
  // The second case breaks two limits at once and expects the message for max_depth, which fixes
  // the order of the checks. The values 0, 17, 501, 99 and 200001 lie just outside their ranges.
  struct Case {
    DiscoveryLimits limits;
    std::string message;
  } cases[] = {
      {{.max_depth = 0}, "max_depth must be between 1 and 16"},
      {{.max_depth = 17, .max_projects = 0}, "max_depth must be between 1 and 16"},
      {{.max_projects = 501}, "max_projects must be between 1 and 500"},
      {{.max_directories = 99}, "max_directories must be between 100 and 200000"},
      {{.max_directories = 200001}, "max_directories must be between 100 and 200000"},
  };
  for (const auto& c : cases) {
    try {
      discover_git_repositories({root.string()}, c.limits, no_mounts);
      // Reached when no exception came, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Both ends of the ranges are allowed: the highest values here, the lowest depth and directory
  // count in the next call.
  EXPECT_NO_THROW(discover_git_repositories({root.string()}, {.max_depth = 16, .max_projects = 500,
                                                              .max_directories = 200000}, no_mounts));
  EXPECT_NO_THROW(discover_git_repositories({root.string()}, {.max_depth = 1, .max_directories = 100}, no_mounts));
}

TEST_F(Discovery, DirectoryLimitTruncates) {
  // With the root there are 151 directories for a limit of 100, so the scan has to stop early, and
  // at exactly 100.
  for (int i = 0; i < 150; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
  auto result = discover_git_repositories({root.string()}, {.max_directories = 100}, no_mounts);
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(result["directories_scanned"], 100);
}

TEST_F(Discovery, BadRootsAreReportedAndTheOthersScanned) {
  repo(root / "a");
  std::ofstream(root / "file") << "x";
  // Three bad roots come first and the good one is given twice. Errors are expected in the order
  // of the input, and a bad root must not end the scan of those after it.
  auto result = discover_git_repositories(
      {"relative/path", (root / "missing").string(), (root / "file").string(), root.string(), root.string()}, {},
      no_mounts);
  EXPECT_EQ(result["errors"], json::array({"relative/path: not an existing absolute directory",
                                           (root / "missing").string() + ": not an existing absolute directory",
                                           (root / "file").string() + ": not an existing absolute directory"}));
  EXPECT_EQ(result["roots"].size(), 2u) << "repeats are kept in roots";
  EXPECT_EQ(found(result), (std::vector<std::string>{"a"})) << "a folder of two roots is listed once";
}

// Needs a case-sensitive file system, since repo and Repo must be two folders.
TEST_F(Discovery, KeysKeepCaseAndTheOrderIgnoresIt) {
  repo(root / "repo");
  repo(root / "Repo");
  repo(root / "B");
  repo(root / "a");
  fs::create_directories(root / "c" / ".GIT");
  auto repos = found(discover_git_repositories({root.string()}, {}, no_mounts));
  ASSERT_EQ(repos.size(), 4u) << "two repositories differing only in case stay two; .GIT is no marker";
  EXPECT_EQ(repos[0], "a");
  EXPECT_EQ(repos[1], "B");
  // Equal folded keys keep the order found (the listing's own order).
  EXPECT_EQ(std::set<std::string>(repos.begin() + 2, repos.end()), (std::set<std::string>{"Repo", "repo"}));
}

TEST_F(Discovery, MountPointsBelowARootNeedALocalDiskFileSystem) {
  repo(root / "proc-like" / "r1");
  repo(root / "disk" / "r2");
  repo(root / "fuse" / "r3");
  // A mountinfo line is split at spaces, so a space inside a path is written as the octal escape
  // \040. Without this a temporary folder with a space in its name would shift the fields.
  auto escape = [](std::string path) {
    std::string out;
    for (char c : path) out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
  };
  // The three lines carry different numbers of optional fields before the lone hyphen (shared:1
  // appears in one of them), so the file system type has to be found from the hyphen and not by
  // counting columns.
  const std::string mountinfo =
      "22 28 0:21 / " + escape((root / "proc-like").string()) + " rw,relatime - proc proc rw\n" +
      "23 28 8:1 / " + escape((root / "disk").string()) + " rw,relatime shared:1 - ext4 /dev/sda1 rw\n" +
      "24 28 0:50 / " + escape((root / "fuse").string()) + " rw - fuse.sshfs host:/ rw\n";
  EXPECT_EQ(found(discover_git_repositories({root.string()}, {}, mountinfo)), (std::vector<std::string>{"disk/r2"}));
  // A root is scanned whatever it holds.
  EXPECT_EQ(found(discover_git_repositories({(root / "fuse").string()}, {}, mountinfo)),
            (std::vector<std::string>{"fuse/r3"}));
  // Each entry pairs the decoded mount point with the type after the hyphen. The field /mnt1 is
  // the root inside the mounted file system and must not be taken for the mount point.
  auto parsed = common::parse_mountinfo("36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 - ext3 /dev/root rw\n");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].first, "/mnt/with space");
  EXPECT_EQ(parsed[0].second, "ext3");
}

TEST(DiscoveryMachine, TheRootScanStaysOutOfKernelFileSystems) {
  // Scans the machine the test runs on with its own mount table, since none is passed. The depth
  // of 3 keeps the walk short.
  auto result = discover_git_repositories(fixed_local_drives(), {.max_depth = 3});
  for (const auto& path : result["repositories"]) {
    const std::string p = path.get<std::string>();
    // rfind with position 0 can match at the start alone, so this is a prefix test: the path must
    // not begin with the kernel folder.
    for (const char* kernel : {"/proc/", "/sys/", "/dev/"}) EXPECT_NE(p.rfind(kernel, 0), 0u) << p;
  }
  EXPECT_LE(result["errors"].size(), MAX_SCAN_ERRORS);
}

}  // namespace
