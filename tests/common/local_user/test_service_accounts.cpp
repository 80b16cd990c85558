// Which system accounts run an installed service: the User= of a unit's
// [Service] section, looked for in the unit folders (the account's own unit
// first, then every unit).
#include "common/local_user/service_accounts.hpp"

#include <gtest/gtest.h>

#include <pwd.h>

#include <fstream>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using common::local_user::runs_installed_service;
using common::local_user::unit_runs_as;

// Name and number are passed in, so no such account has to exist on the machine. In the second
// row, "  User = 998 \r\n" has to match through the number 998 once the blanks and the carriage
// return are dropped.
TEST(ServiceAccounts, TheServiceSectionsLastUserNamesTheAccount) {
  struct Case {
    const char* name;
    const char* unit;
    bool runs;
  } cases[] = {
      {"by name", "[Unit]\nDescription=Ollama\n\n[Service]\nExecStart=/usr/bin/ollama serve\nUser=ollama\n", true},
      {"by number, blanks and CR LF", "[Service]\r\n  User = 998 \r\n", true},
      {"the last one counts", "[Service]\nUser=ollama\nUser=root\n", false},
      {"another section's key", "[Unit]\nUser=ollama\n[Service]\nExecStart=x\n", false},
      {"a comment", "[Service]\n# User=ollama\n; User=ollama\n", false},
      {"another account", "[Service]\nUser=ollama-helper\n", false},
      {"no user (root)", "[Service]\nExecStart=/usr/sbin/apache2\n", false},
      {"a key that only ends the same", "[Service]\nRunUser=ollama\n", false},
  };
  // A failed row does not stop the loop, and its name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(unit_runs_as(c.unit, "ollama", 998), c.runs) << c.name;
}

TEST(ServiceAccounts, AnInstalledUnitOfAnyNameRunsTheAccount) {
  const passwd* account = ::getpwuid(1);  // daemon on Debian; any named system account
  if (!account) GTEST_SKIP() << "uid 1 names no account here";
  // Copied because getpwuid returns static storage that a later lookup may overwrite.
  const std::string name = account->pw_name;
  testsupport::TempDir etc, lib;
  // "missing" is never created; it stands before lib so that an absent folder must not end the
  // search.
  const std::vector<fs::path> folders = {etc.path(), lib.path() / "missing", lib.path()};
  EXPECT_FALSE(runs_installed_service(1, folders));
  // The temporary stream closes at the end of the statement, so the unit is fully on disk before
  // the next search.
  std::ofstream(lib.path() / "web.service") << "[Service]\nExecStart=/usr/sbin/web\n";
  std::ofstream(lib.path() / (name + ".conf")) << "[Service]\nUser=" << name << "\n";  // not a unit
  EXPECT_FALSE(runs_installed_service(1, folders));
  // The file name says nothing of the account, so only reading the unit's User= can find it.
  std::ofstream(lib.path() / "model-server.service") << "[Service]\nUser=" << name << "\n";
  EXPECT_TRUE(runs_installed_service(1, folders));
  // With this unit gone, the next match can come only from the etc folder, through the number 1.
  fs::remove(lib.path() / "model-server.service");
  std::ofstream(etc.path() / (name + ".service")) << "[Service]\nUser=1\n";
  EXPECT_TRUE(runs_installed_service(1, folders));
  // The units left name user 1 or no user, so uid 2 matches neither.
  EXPECT_FALSE(runs_installed_service(2, folders));
}

}  // namespace
