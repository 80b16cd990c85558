// Project identity: the stable id (digests from Python's hashlib over
// str.casefold), the canonical folder with its refusals, the same-folder
// test and the id a new registration receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/net/http_exception.hpp"
#include "core/storage/db.hpp"
#include "support/user_home.hpp"
#include "engine/projects/identity.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::projects;

// Joins status and detail into one string, such as "400 invalid project_id", so a single
// comparison checks both. A call that is not refused yields "no refusal" and fails the comparison;
// an exception of another type passes through and fails the test.
std::string detail_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::net::HTTPException& e) {
    return std::to_string(e.status_code()) + " " + e.detail().get<std::string>();
  }
  return "no refusal";
}

TEST(StableId, SlugAndCaseFoldedDigest) {
  // The slug comes from the last path component and keeps its case; the digest covers the whole
  // path after case folding. So demo and DEMO differ in the slug and share 5dd1b639a5, and straße
  // and STRASSE share 6b452df960 because ß folds to ss. Runs of other characters become one
  // hyphen, hyphens and dots at the ends go, 70 letters are cut to 64, and a name with nothing
  // left becomes "project".
  struct Case {
    std::string path;
    std::string id;
  } cases[] = {
      {"/home/u/src/demo", "tsp:demo:5dd1b639a5"},
      {"/HOME/U/SRC/DEMO", "tsp:DEMO:5dd1b639a5"},
      {"/home/u/My Repo (beta)", "tsp:My-Repo-beta:2abde4fd63"},
      {"/home/u/..hidden.", "tsp:hidden:7f339a5a71"},
      {"/home/u/-x-", "tsp:x:4db2d3ee14"},
      {"/home/u/ÄÖÜ", "tsp:project:d1c3e31d07"},
      {"/home/u/" + std::string(70, 'a') + "!", "tsp:" + std::string(64, 'a') + ":0563c2af7d"},
      {"/", "tsp:project:8a5edab282"},
      {"/home/u/straße", "tsp:stra-e:6b452df960"},
      {"/home/u/STRASSE", "tsp:STRASSE:6b452df960"},
  };
  for (const auto& c : cases) EXPECT_EQ(stable_id(c.path), c.id) << c.path;
}

TEST(ResolveDirectory, CanonicalFormAndRefusals) {
  testsupport::UserHome home;
  // Expected paths are built from the canonical home, because the function returns paths with
  // links resolved.
  const fs::path root = fs::canonical(home.path());
  fs::create_directories(root / "src" / "demo");
  fs::create_directories(root / ".ssh");
  fs::create_directories(root / "work" / "node_modules");
  fs::create_directories(root / "Node_Modules");
  std::ofstream(root / "file.txt") << "x";
  fs::create_symlink(root / "src" / "demo", root / "link");

  // Three things are undone in one call: the outer spaces, the tilde and the trailing slash.
  EXPECT_EQ(resolve_directory(" ~/src/demo/ "), (root / "src" / "demo").string());
  EXPECT_EQ(resolve_directory((root / "link").string()), (root / "src" / "demo").string());
  EXPECT_EQ(resolve_directory((root / "src" / ".." / "src" / "demo").string()), (root / "src" / "demo").string());
  EXPECT_EQ(resolve_directory("/"), "/") << "the root folder is not refused by the deny rule";

  const std::string file = (root / "file.txt").string();
  // The message repeats the input as typed, including the space after ~/nope. The deny rule
  // ignores case, so Node_Modules is refused, but it reports the name as spelled on disk.
  struct Case {
    std::string raw;
    std::string refusal;
  } cases[] = {
      {"src/demo", "400 project path must be absolute"},
      {"", "400 project path must be absolute"},
      {"   ", "400 project path must be absolute"},
      {"~/nope ", "400 path does not exist: ~/nope "},
      {file, "400 not a directory: " + file},
      {"~/.ssh", "400 project path is excluded by the indexing policy: denylisted-dir:.ssh"},
      {"~/work/node_modules", "400 project path is excluded by the indexing policy: denylisted-dir:node_modules"},
      {"~/Node_Modules", "400 project path is excluded by the indexing policy: denylisted-dir:Node_Modules"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_of([&] { resolve_directory(c.raw); }), c.refusal) << c.raw;
}

TEST(SamePhysicalDirectory, LinksMeetMissingPathsDoNot) {
  testsupport::TempDir dir;
  const fs::path a = dir.path() / "a";
  fs::create_directories(a);
  fs::create_directories(dir.path() / "b");
  fs::create_symlink(a, dir.path() / "alias");
  EXPECT_TRUE(same_physical_directory(a.string(), (dir.path() / "alias").string()));
  EXPECT_FALSE(same_physical_directory(a.string(), (dir.path() / "b").string()));
  // A path that does not exist gives false instead of an exception, so callers can compare against
  // folders that have since gone.
  EXPECT_FALSE(same_physical_directory(a.string(), (dir.path() / "gone").string()));
  EXPECT_FALSE(same_physical_directory("", a.string()));
}

TEST(EffectiveId, StoredIdWinsRequestedIsCheckedCollisionsAreSuffixed) {
  testsupport::TempDir dir;
  // The order matters: the core tables come first, then the overlay's own schema, and then the row
  // that makes "web" a taken id.
  auto conn = core::storage::open_core_file(dir.path() / "core.db");
  core::storage::init_db(conn);
  apply_orvo_schema(conn);
  upsert_enabled(conn, "/r/one", "web", "ide");
  conn.commit();

  // The folder already has a row, so its stored id is returned and the requested one is ignored.
  EXPECT_EQ(effective_id(conn, "/r/one", "other"), "web");
  EXPECT_EQ(effective_id(conn, "/r/two", "  api  "), "api");
  // A blank request counts as none, and both fall back to the stable id.
  EXPECT_EQ(effective_id(conn, "/r/two", " \t "), stable_id("/r/two"));
  EXPECT_EQ(effective_id(conn, "/r/two", std::nullopt), stable_id("/r/two"));
  // /r/one owns "web", so the id gets the first 8 digits of the digest of the new folder's own
  // path. The same folder asking again gets the same id.
  EXPECT_EQ(effective_id(conn, "/r/two", "web"), "web:" + path_digest("/r/two", 8));
  EXPECT_EQ(effective_id(conn, "/R/TWO", "web"), "web:" + path_digest("/r/two", 8)) << "digest over the folded path";
  // 160 characters is the longest id accepted. The loop below shows 161 refused, along with tabs
  // and line breaks, while an inner space and the byte 0x7f pass.
  EXPECT_EQ(effective_id(conn, "/r/two", std::string(160, 'x')), std::string(160, 'x'));
  EXPECT_EQ(effective_id(conn, "/r/two", "with space\x7f"), "with space\x7f");
  for (const auto& bad : {std::string(161, 'x'), std::string("a\tb"), std::string("a\nb")})
    EXPECT_EQ(detail_of([&] { effective_id(conn, "/r/two", bad); }), "400 invalid project_id") << bad;
}

}  // namespace
