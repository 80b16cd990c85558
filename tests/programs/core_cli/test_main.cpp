// The `quillmere` program: grammar, exit statuses, `register` and `api`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "programs/core_cli/cli_support.hpp"
#include "core/storage/db.hpp"
#include "support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_cli_test::run_quillmere;
using testsupport::TempDir;

// One command line with its expected status and a piece of text for each stream. The pieces are
// searched for, not compared whole, so the rest of the help text may change freely.
struct GrammarCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out_has;  // in standard output
  const char* err_has;  // in standard error
};

// Pins the conventions of Python's argparse: requested help and version go to standard output with
// status 0, while usage errors go to standard error with status 2.
TEST(QuillmereGrammar, StatusesAndTexts) {
  TempDir home;
  const GrammarCase cases[] = {
      {"version", {"--version"}, 0, "quillmere 0.6.11\n", ""},
      {"no command", {}, 2, "", "usage: quillmere [-h] [--version] <command> ..."},
      {"no command message", {}, 2, "", "quillmere: error: the following arguments are required: <command>"},
      {"unknown command", {"serve"}, 2, "", "invalid choice: 'serve'"},
      {"register without path", {"register"}, 2, "", "the following arguments are required: path"},
      {"ingest without path", {"ingest"}, 2, "", "the following arguments are required: path"},
      {"shell outside the four", {"uninit-cd-hook", "--shell", "tcsh"}, 2, "", "invalid choice: 'tcsh'"},
      {"port not an integer", {"api", "--port", "abc"}, 2, "", "invalid int value: 'abc'"},
      {"help", {"--help"}, 0, "Quick start:\n  quillmere init          # interactive setup\n", ""},
      {"help epilog", {"-h"}, 0, "Project discovery:\n  quillmere register .    # register current directory manually\n", ""},
      {"help description", {"-h"}, 0, "Quillmere \u2014 open-source context server for LLM-assisted coding.", ""},
      {"ingest help", {"ingest", "-h"}, 0, "Override project_id", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_quillmere(home.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // A substring search cannot show that nothing else was printed, so usage errors get this extra
    // check of the whole stream.
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Gives one line per row, sorted by path, through a fresh connection. The last two digits tell
// whether each list column is NULL: "11" means both are, "01" that only the second is.
std::string opt_in_rows(const fs::path& db) {
  core::Connection conn = core::storage::open_core_file(db);
  std::string rows;
  for (auto& row : conn.execute("SELECT project_path, state, user_added_dirs IS NULL, user_excluded_dirs IS NULL "
                                "FROM project_opt_in ORDER BY project_path")
                       .fetchall())
    rows += row[0].as_text() + "|" + row[1].as_text() + "|" + std::to_string(row[2].as_int()) +
            std::to_string(row[3].as_int()) + "\n";
  return rows;
}

TEST(QuillmereRegister, RecordsOnlyGitFoldersStraightInTheDatabase) {
  TempDir home;
  const fs::path repo = home.path() / "repo";
  const fs::path worktree = home.path() / "worktree";
  fs::create_directories(repo / ".git");
  fs::create_directories(worktree);
  std::ofstream(worktree / ".git") << "gitdir: /elsewhere\n";  // a `.git` file counts too
  fs::create_directories(home.path() / "plain");
  std::ofstream(home.path() / "file.txt") << "x";
  // Registering through this link has to record the folder it leads to, or the same repository
  // could end up in the table twice.
  fs::create_directory_symlink(repo, home.path() / "link");
  const fs::path db = home.path() / ".quillmere" / "core.db";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string h = home.path().string();
  // The cases share one home and run in order, so "repository again" relies on the link case
  // before it. A folder without git is no error and gives status 0, while a missing path gives 1.
  // The quiet option silences even the error text but leaves the status alone.
  const Case cases[] = {
      {"plain folder", {"register", h + "/plain"}, 0,
       "register: " + h + "/plain is not a git repository (no .git/); skipping\n", ""},
      {"plain folder, quiet", {"register", h + "/plain", "--quiet"}, 0, "", ""},
      {"a file", {"register", h + "/file.txt"}, 0,
       "register: " + h + "/file.txt is not a git repository (no .git/); skipping\n", ""},
      {"missing", {"register", h + "/missing"}, 1, "", "register: path does not exist: " + h + "/missing\n"},
      {"missing, quiet", {"register", "-q", h + "/missing"}, 1, "", ""},
      {"repository through a link", {"register", h + "/link/"}, 0, "Registered: " + h + "/repo\n", ""},
      {"repository again, quiet", {"register", h + "/repo", "--quiet"}, 0, "", ""},
      {"git file", {"register", h + "/worktree"}, 0, "Registered: " + h + "/worktree\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_quillmere(home.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Three successful registrations leave two rows, as the link and the direct path name the same
  // repository. The skipped folder and file leave none.
  EXPECT_EQ(opt_in_rows(db), h + "/repo|opted_in|11\n" + h + "/worktree|opted_in|11\n");

  // Another writer's decision and lists give way to a new registration.
  {
    // The inner block closes this connection before the program opens the database from its own
    // process.
    core::Connection conn = core::storage::open_core_file(db);
    conn.execute("UPDATE project_opt_in SET state = 'opted_out', user_added_dirs = '[\"a\"]', "
                 "user_excluded_dirs = '[\"b\"]' WHERE project_path = ?",
                 {core::Value(h + "/repo")});
    // Without the commit the change would be undone when the connection closes, and the check
    // below would pass without testing anything.
    conn.commit();
  }
  ASSERT_EQ(run_quillmere(home.path(), {"register", repo.string()}).status, 0);
  // The state is back to opted_in and both lists are NULL again; had the lists survived, the
  // repository's line would end in "00".
  EXPECT_EQ(opt_in_rows(db), h + "/repo|opted_in|11\n" + h + "/worktree|opted_in|11\n");
}

TEST(QuillmereRegister, DatabaseFailureIsAnErrorWithStatusOne) {
  TempDir home;
  fs::create_directories(home.path() / "repo" / ".git");
  fs::create_directories(home.path() / "dbdir");  // a folder where the database file should be
  // The folder is a proper repository, so the command gets past its git check and really reaches
  // the database.
  auto r = run_quillmere(home.path(), {"register", (home.path() / "repo").string()},
                         {"TY_DB_PATH=" + (home.path() / "dbdir").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quillmere: error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(QuillmereApi, ServesTheCoreAloneOnLoopbackWithoutConsent) {
  TempDir home;
  // The port is chosen before the server starts, because the test has to pass it on the command
  // line and then knows where to connect.
  const std::uint16_t port = testsupport::free_loopback_port();
  // The model server address points to a port where normally nothing listens, so an Ollama running
  // on the machine plays no part.
  testsupport::ChildProcess api(
      {quillmere_cli_test::quillmere_binary().string(), "api", "--port", std::to_string(port)},
      {"HOME=" + home.path().string(), "TY_DB_PATH=", "TY_DATA_DIR=", "QUILLMERE_DISABLE_PRICING_SYNC=1",
       "TY_OLLAMA_URL=http://127.0.0.1:9"},
      home.path() / "api.log");
  // The line announces the address but does not prove that the port accepts connections yet, which
  // is why the health check below is repeated.
  EXPECT_EQ(api.read_line(), "Starting Quillmere API server on http://127.0.0.1:" + std::to_string(port));
  std::string reply;
  // Up to 100 attempts with pauses of 50 ms give the server about five seconds, and the loop ends
  // at the first 200. A refused connection throws and counts as one more failed attempt.
  for (int i = 0; i < 100 && testsupport::raw_status(reply) != 200; ++i) {
    try {
      reply = testsupport::raw_exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    } catch (const std::exception&) {
      reply.clear();  // not listening yet
    }
    if (testsupport::raw_status(reply) != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testsupport::raw_status(reply), 200);
  EXPECT_NE(testsupport::raw_body(reply).find("\"alive\""), std::string::npos);
  // The core's Host policy holds here as everywhere.
  const std::string foreign =
      testsupport::raw_exchange(port, "GET /health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  // Port, path and method are those of the request that succeeded; only the Host header differs,
  // so it alone must cause the refusal.
  EXPECT_NE(testsupport::raw_status(foreign), 200);
  api.signal(SIGTERM);
  // Status 0 after SIGTERM means the server caught the signal and shut down in order instead of
  // being killed by it.
  EXPECT_EQ(api.wait(), 0);
}

}  // namespace
