// The `.env` file of the core: its small syntax, fill-only application, and
// where it is looked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/resources.hpp"
#include "core/api/dotenv.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using core::api::parse_dotenv;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Checks how .env text becomes name and value pairs, how a file is applied to the process
// environment, and which path is used. The parser is tested on strings alone; the loader tests
// write real files and then read the result with getenv. Variables already present win over the
// file, and a file that cannot be used leaves the tested variable unset.
TEST(Dotenv, SyntaxCases) {
  struct Case {
    const char* line;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"NAME=value", {{"NAME", "value"}}},
      {"  NAME  =  two words  ", {{"NAME", "two words"}}},
      {"NAME=\"quoted\"", {{"NAME", "quoted"}}},
      {"NAME='quoted'", {{"NAME", "quoted"}}},
      {"NAME='\"kept\"'", {{"NAME", "\"kept\""}}},
      {"NAME=", {{"NAME", ""}}},
      {"=value", {}},
      {"no equals sign", {}},
      {"   # NAME=comment", {}},
      {"A==b", {{"A", "=b"}}},
      {"NAME=value # not a comment", {{"NAME", "value # not a comment"}}},
      {"export NAME=value", {{"export NAME", "value"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_dotenv(c.line), c.expected);
  }
  // All three line endings separate entries: CRLF, a lone CR and LF. The CR must not end up in the
  // value of A.
  EXPECT_EQ(parse_dotenv("A=1\r\nB=2\rC=3\n"), (Pairs{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
}

TEST(Dotenv, FillsOnlyNamesNotSetAndTheFirstLineWins) {
  testsupport::ScopedEnv env;
  // An empty variable counts as set, so a user can blank a name and the file will not fill it
  // again.
  env.set("QS_DOTENV_SET", "from-env").set("QS_DOTENV_EMPTY", "").unset("QS_DOTENV_NEW");
  testsupport::TempDir dir;
  const auto file = dir.path() / ".env";
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // load.
  std::ofstream(file) << "QS_DOTENV_SET=file\nQS_DOTENV_EMPTY=file\nQS_DOTENV_NEW=first\nQS_DOTENV_NEW=second\n";
  core::api::load_dotenv_file(file);
  EXPECT_STREQ(std::getenv("QS_DOTENV_SET"), "from-env");
  EXPECT_STREQ(std::getenv("QS_DOTENV_EMPTY"), "");
  EXPECT_STREQ(std::getenv("QS_DOTENV_NEW"), "first");
}

TEST(Dotenv, MissingOrUnreadableFilesChangeNothing) {
  testsupport::ScopedEnv env;
  env.unset("QS_DOTENV_DIR");
  testsupport::TempDir dir;
  core::api::load_dotenv_file(dir.path() / ".env");  // missing
  std::filesystem::create_directory(dir.path() / "as-dir" / "");
  // A directory named .env exists but has no content to read, which a mere existence check would
  // miss.
  std::filesystem::create_directory(dir.path() / "as-dir" / ".env");
  core::api::load_dotenv_file(dir.path() / "as-dir" / ".env");
  // The byte 0xff never occurs in valid UTF-8, so this value is not text and the variable must
  // stay unset.
  std::ofstream(dir.path() / "bad.env", std::ios::binary) << "QS_DOTENV_DIR=\xff\n";
  core::api::load_dotenv_file(dir.path() / "bad.env");
  EXPECT_EQ(std::getenv("QS_DOTENV_DIR"), nullptr);
}

TEST(Dotenv, LooksBesideTheExecutableNeverInTheWorkingDirectory) {
  EXPECT_EQ(core::api::dotenv_path(), common::executable_dir() / ".env");
  // This holds when the tests are started from a directory other than the executable's own.
  EXPECT_NE(core::api::dotenv_path().parent_path(), std::filesystem::current_path());
}

}  // namespace
