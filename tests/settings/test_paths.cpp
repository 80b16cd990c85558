/*
 * Checks which file the settings lookups choose and what they create on disk. Each test makes a
 * `UserHome` first and compares the results with its directories; the home is not passed to the
 * functions, so they have to find it themselves. The resolve functions give an existing current
 * path, else an existing legacy one, else the current path, and create nothing. The write-path
 * functions name the current location and create its base directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/errors.hpp"
#include "support/user_home.hpp"
#include "settings/paths.hpp"

namespace fs = std::filesystem;
using testsupport::UserHome;
using namespace settings;

TEST(Paths, MissingEverywhereResolvesToCurrentAndCreatesNothing) {
  UserHome home;
  EXPECT_EQ(settings::resolve_config("harness.toml"), home.config_dir() / "harness.toml");
  EXPECT_EQ(settings::resolve_cache("diagnostics/events.jsonl"), home.cache_dir() / "diagnostics/events.jsonl");
  EXPECT_FALSE(fs::exists(home.config_dir()));
  // Looks at the parent `.cache`, so that even a partly created path would show.
  EXPECT_FALSE(fs::exists(home.path() / ".cache"));
}

TEST(Paths, LegacyOnlyIsReadUntilTheFirstWriteAndStaysUnchanged) {
  UserHome home;
  UserHome::write(home.legacy_config_dir() / "harness.toml", "legacy");
  EXPECT_EQ(settings::resolve_config("harness.toml"), home.legacy_config_dir() / "harness.toml");

  // The write path is the current one although only the legacy file exists; the lookup changes
  // over once a file has been written there.
  fs::path target = settings::config_write_path("harness.toml");
  EXPECT_EQ(target, home.config_dir() / "harness.toml");
  UserHome::write(target, "current");
  EXPECT_EQ(settings::resolve_config("harness.toml"), target);
  EXPECT_EQ(UserHome::read(home.legacy_config_dir() / "harness.toml"), "legacy");
}

TEST(Paths, CurrentWinsOverANewerLegacyFile) {
  UserHome home;
  UserHome::write(home.config_dir() / "consent.json", "current");
  // Written second on purpose: a lookup that took the newest file would choose this one and fail
  // the test.
  UserHome::write(home.legacy_config_dir() / "consent.json", "legacy, written later");
  EXPECT_EQ(settings::resolve_config("consent.json"), home.config_dir() / "consent.json");
}

TEST(Paths, ADirectoryCountsAsExistingAndADanglingLinkDoesNot) {
  UserHome home;
  fs::create_directories(home.cache_dir() / "diagnostics");
  EXPECT_EQ(settings::resolve_cache("diagnostics"), home.cache_dir() / "diagnostics");

  UserHome::write(home.legacy_config_dir() / "x.toml", "legacy");
  fs::create_directories(home.config_dir());
  // The link's target does not exist, so an existence check that follows links says no and the
  // lookup goes on to the legacy file.
  fs::create_symlink(home.path() / "nowhere", home.config_dir() / "x.toml");
  EXPECT_EQ(settings::resolve_config("x.toml"), home.legacy_config_dir() / "x.toml");
}

TEST(Paths, WritePathCreatesOnlyThePrivateBaseDirectory) {
  UserHome home;
  fs::path p = settings::cache_write_path("diagnostics/events.jsonl");
  EXPECT_EQ(p, home.cache_dir() / "diagnostics/events.jsonl");
  EXPECT_TRUE(fs::is_directory(home.cache_dir()));
  // Subdirectories inside the requested name are not made: whoever writes
  // `diagnostics/events.jsonl` has to create `diagnostics`.
  EXPECT_FALSE(fs::exists(home.cache_dir() / "diagnostics"));

  fs::path c1 = settings::config_write_path("harness.toml");
  fs::path c2 = settings::config_write_path("harness.toml");  // existing directory is fine
  EXPECT_EQ(c1, c2);
  struct stat st {};
  ASSERT_EQ(::stat(home.config_dir().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Paths, WritePathFailsWhenAFileBlocksTheDirectory) {
  UserHome home;
  // A regular file takes the directory's own name, so creating the directory cannot succeed and
  // the error must reach the caller.
  UserHome::write(home.config_dir(), "a file where the directory should be");
  EXPECT_THROW(settings::config_write_path("harness.toml"), fs::filesystem_error);
}

// Both candidates are returned although neither file exists, and asking for them creates no
// directory.
TEST(Paths, CandidatesAreAlwaysCurrentThenLegacy) {
  UserHome home;
  auto config = settings::all_config_candidates("harness.toml");
  ASSERT_EQ(config.size(), 2u);
  EXPECT_EQ(config[0], home.config_dir() / "harness.toml");
  EXPECT_EQ(config[1], home.legacy_config_dir() / "harness.toml");
  auto cache = settings::all_cache_candidates("x.log");
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[0], home.cache_dir() / "x.log");
  EXPECT_EQ(cache[1], home.legacy_cache_dir() / "x.log");
  EXPECT_FALSE(fs::exists(home.config_dir()));
}

TEST(Paths, AChangedHomeIsSeenByTheNextCall) {
  UserHome first;
  fs::path a = settings::resolve_config("harness.toml");
  // The first home is still alive here, so a home directory remembered from the earlier call would
  // give the wrong path.
  UserHome second;
  EXPECT_EQ(settings::resolve_config("harness.toml"), second.config_dir() / "harness.toml");
  EXPECT_NE(a, settings::resolve_config("harness.toml"));
}

TEST(Paths, ExtensionIdsInTryOrder) {
  // Each position is checked, so a changed order fails even when the same ids remain.
  EXPECT_EQ(settings::VSCODE_EXTENSION_IDS[0], "vantler.quillmere-scrivan");
  EXPECT_EQ(settings::VSCODE_EXTENSION_IDS[1], "quillmere.quillmere-orvo");
  EXPECT_EQ(settings::VSCODE_EXTENSION_IDS[2], "tessary.tessary-orvo");
}
