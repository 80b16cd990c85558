// The launcher, `main`, handler outcomes and the release self-tests, in
// process where the environment is what matters and through the real binary
// for what the user sees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "programs/cli/entry.hpp"
#include "programs/cli/self_tests.hpp"
#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

using Strings = std::vector<std::string>;

// getenv returns null for a variable that is not set. The fallback text makes that case visible
// and keeps it apart from a variable set to an empty value.
std::string env_or(const char* name, const char* fallback = "<unset>") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Runs an in-process entry with the words as its argument list.
template <class Entry>
int call(Entry entry, Strings words) {
  // The program name takes the first place, as in a real argument list. It must be inserted before
  // the pointers are taken, since inserting moves the strings and would leave the pointers
  // dangling.
  words.insert(words.begin(), "quillmere-scrivan");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // An argument list ends with a null pointer that the count does not include, hence words.size()
  // below and not argv.size().
  argv.push_back(nullptr);
  return entry(static_cast<int>(words.size()), argv.data());
}

// --- handler outcomes --------------------------------------------------------

void returns_normally(const programs::cli::ParsedArgs&) {}
// Ends through exit_with instead of returning, which is how a handler chooses its own status.
void ends_with_two(const programs::cli::ParsedArgs&) { programs::cli::exit_with(2); }
// Shows that a handler may ask for its status from within code that catches errors. ExitStatus
// must not derive from std::exception, or the catch below would take it and the status would be
// lost.
void ends_with_zero_deep_inside(const programs::cli::ParsedArgs&) {
  try {
    throw programs::cli::ExitStatus{0};
  } catch (const std::exception&) {
    FAIL() << "an explicit status must pass std::exception handlers";
  }
}
// An ordinary exception stands for a failed command: status 1 and its message on the error stream.
void fails(const programs::cli::ParsedArgs&) { throw std::runtime_error("disk on fire"); }

TEST(CliMain, HandlerOutcomesBecomeProcessStatuses) {
  struct Case {
    programs::cli::Handler handler;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {returns_normally, 0, ""},
      {ends_with_two, 2, ""},
      {ends_with_zero_deep_inside, 0, ""},
      {fails, 1, "quillmere-scrivan: error: disk on fire\n"},
  };
  for (const auto& c : cases) {
    // The record is filled by hand with just a command and a handler, as the handlers above do not
    // read their argument. This tests the outcome without the parser.
    programs::cli::ParsedArgs args;
    args.command = "status";
    args.func = c.handler;
    std::ostringstream err;
    EXPECT_EQ(programs::cli::run_handler(args, err), c.status);
    EXPECT_EQ(err.str(), c.err);
  }
}

// The string is exactly the hyphens, so whoever prints it adds the line break.
TEST(CliMain, SeparatorIsOneLineOf44Hyphens) { EXPECT_EQ(programs::cli::_separator(), std::string(44, '-')); }

// --- launcher and per-product wrappers ----------------------------------------

// What each entry leaves in the environment: the profile, the install
// channel and the local model, given what the shell had set (nullopt:
// unset) and the words.
TEST(CliMain, EntriesSetTheProfileEnvironment) {
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  using Entry = int (*)(int, char**);
  struct Case {
    const char* name;
    Entry entry;
    Strings words;
    // Applied before the entry runs. Of the variables afterwards, only those named in the second
    // list are compared.
    Env before;
    int status;
    Env after;
  };
  const std::nullopt_t unset = std::nullopt;
  // The launcher replaces an inherited profile, so dialex becomes scrivan, while a product wrapper
  // keeps lattis and fills in its own name only when nothing is set. A self-test flag counts only
  // when it stands alone: with an extra x the model is filled in first and the words then end as a
  // usage error with 2. --version is used where the entry should simply end with 0.
  const std::vector<Case> cases = {
      {"launcher pins scrivan, fills the model, leaves the channel", programs::cli::launcher, {"--version"},
       {{"QUILLMERE_PRODUCT", "dialex"}, {"TY_LOCAL_LLM_MODEL", unset}, {"QUILLMERE_INSTALL_CHANNEL", unset}}, 0,
       {{"QUILLMERE_PRODUCT", "scrivan"},
        {"TY_LOCAL_LLM_MODEL", "qwen2.5-coder:7b"},
        {"QUILLMERE_INSTALL_CHANNEL", unset}}},
      {"product wrapper keeps an inherited profile and channel", programs::cli::main_dialex, {"--version"},
       {{"QUILLMERE_PRODUCT", "lattis"}, {"QUILLMERE_INSTALL_CHANNEL", "store"}, {"TY_LOCAL_LLM_MODEL", unset}}, 0,
       {{"QUILLMERE_PRODUCT", "lattis"}, {"QUILLMERE_INSTALL_CHANNEL", "store"}, {"TY_LOCAL_LLM_MODEL", unset}}},
      {"product wrapper fills what is unset", programs::cli::main_wardel, {"--version"},
       {{"QUILLMERE_PRODUCT", unset}, {"QUILLMERE_INSTALL_CHANNEL", unset}, {"TY_LOCAL_LLM_MODEL", unset}}, 0,
       {{"QUILLMERE_PRODUCT", "wardel"}, {"QUILLMERE_INSTALL_CHANNEL", "msix"}}},
      {"vector self-test runs before the local-model step", programs::cli::main, {"--release-vector-self-test"},
       {{"QUILLMERE_PRODUCT", "scrivan"}, {"TY_LOCAL_LLM_MODEL", unset}}, 0, {{"TY_LOCAL_LLM_MODEL", unset}}},
      {"keyring self-test runs before the local-model step", programs::cli::main, {"--release-keyring-self-test"},
       {{"QUILLMERE_PRODUCT", "scrivan"}, {"TY_LOCAL_LLM_MODEL", unset}}, 0, {{"TY_LOCAL_LLM_MODEL", unset}}},
      {"anything else runs the step (then a usage error)", programs::cli::main, {"--release-vector-self-test", "x"},
       {{"QUILLMERE_PRODUCT", "scrivan"}, {"TY_LOCAL_LLM_MODEL", unset}}, 2,
       {{"TY_LOCAL_LLM_MODEL", "qwen2.5-coder:7b"}}},
  };
  for (const auto& c : cases) {
    // A new home for each case. The settings of the case are applied after it, so they win over
    // anything the home has set.
    testsupport::UserHome home;
    for (const auto& [name, value] : c.before) {
      if (value) home.env.set(name, *value);
      else home.env.unset(name);
    }
    // The entry runs within this process, so what it leaves in the environment can be read
    // directly afterwards.
    EXPECT_EQ(call(c.entry, c.words), c.status) << c.name;
    for (const auto& [name, value] : c.after)
      EXPECT_EQ(env_or(name.c_str()), value.value_or("<unset>")) << c.name << ": " << name;
  }
}

// --- self-tests ----------------------------------------------------------------

TEST(CliSelfTests, VectorSelfTestReportsOneRow) {
  std::ostringstream out;
  EXPECT_EQ(programs::cli::release_vector_self_test(out), 0);
  auto report = nlohmann::json::parse(out.str());
  EXPECT_EQ(report["result"], "PASS");
  EXPECT_EQ(report["vec0_rows"], 1);
  EXPECT_TRUE(report["sqlite_version"].get<std::string>().starts_with("3."));
  // Compared with the name that the driver gives at run time, so the test is not tied to one build
  // of SQLite.
  EXPECT_EQ(report["driver"], core::sqlite3_driver().name());
}

TEST(CliSelfTests, VectorSelfTestFailsWhenTheExtensionDoesNotLoad) {
  // Set by the loader below to prove that it was called. It is compared with null and not
  // followed, because the connection need not outlive the self-test.
  core::Connection* seen = nullptr;
  auto missing = [&](core::Connection& conn) {
    seen = &conn;
    // SQLite refuses to load extensions until this is switched on. Without it the load would fail
    // for that reason and not because of the missing file.
    conn.enable_load_extension(true);
    conn.load_extension("/nonexistent/sqlite-vec/vec0.so", "sqlite3_vec_init");
  };
  std::ostringstream out;
  try {
    programs::cli::release_vector_self_test(out, missing);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("sqlite-vec could not be loaded")) << e.what();
  }
  // A self-test that fails by exception must not leave half a report behind.
  EXPECT_EQ(out.str(), "");
  ASSERT_NE(seen, nullptr);
}

TEST(CliSelfTests, VectorSelfTestReportsFailWhenTheCountIsWrong) {
  // A temporary table of the same name shadows the vector table, so the
  // count sees an extra row: reported as FAIL, still status 0.
  auto shadowing = [](core::Connection& conn) {
    // The real extension is loaded first, so the self-test gets past loading and the wrong count
    // is the one thing left to find.
    core::load_sqlite_vec(conn);
    conn.execute("CREATE TEMP TABLE release_vec_probe(v)");
    // Row 7 is there before the self-test adds its own, so the count is 2 where 1 is expected.
    conn.execute("INSERT INTO temp.release_vec_probe(rowid, v) VALUES (7, NULL)");
  };
  std::ostringstream out;
  EXPECT_EQ(programs::cli::release_vector_self_test(out, shadowing), 0);
  auto report = nlohmann::json::parse(out.str());
  EXPECT_EQ(report["result"], "FAIL");
  EXPECT_EQ(report["vec0_rows"], 2);
}

TEST(CliSelfTests, KeyringSelfTestReportsTheBackendAndLibraries) {
  std::ostringstream out;
  EXPECT_EQ(programs::cli::release_keyring_self_test(out), 0);
  // The raw line is kept next to the parsed report because the order of keys and the separators
  // can be checked only in the text.
  const std::string line = out.str();
  auto report = nlohmann::json::parse(line);
  EXPECT_EQ(report["result"], "PASS");
  EXPECT_FALSE(report["backend"].get<std::string>().empty());
  EXPECT_EQ(report["libsecret"], "available");
  EXPECT_TRUE(report["glib"].get<std::string>().starts_with("2.")) << line;
  // Sorted keys, ", " and ": " separators, one line.
  EXPECT_LT(line.find("\"backend\": "), line.find(", \"glib\": "));
  EXPECT_LT(line.find("\"glib\""), line.find("\"libsecret\""));
  EXPECT_LT(line.find("\"libsecret\""), line.find("\"result\""));
  EXPECT_EQ(line.back(), '\n');
}

TEST(CliSelfTests, KeyringSelfTestFailsWithTheLoadError) {
  struct Case {
    // The names of the two libraries to load, libsecret first and GLib second.
    programs::cli::KeyringLibraries libraries;
    std::string expected;
  };
  // In the first case the load of libsecret fails. In the second a real library loads, but looking
  // up a function of libsecret in it fails, and the error names that function. The third needs
  // libsecret on the machine, since its first library must load before the missing GLib is
  // reached.
  const std::vector<Case> cases = {
      {{"libsecret-missing.so.0", "libglib-2.0.so.0"}, "cannot load libsecret-missing.so.0"},
      // A library that loads but is not libsecret lacks its entry points.
      {{"libglib-2.0.so.0", "libglib-2.0.so.0"}, "secret_password_store_sync"},
      {{"libsecret-1.so.0", "libglib-missing.so.0"}, "cannot load libglib-missing.so.0"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    try {
      programs::cli::release_keyring_self_test(out, c.libraries);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "expected an error for " << c.expected;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_EQ(out.str(), "");
  }
}

// --- the real binary --------------------------------------------------------------

std::vector<std::string> private_env(const testsupport::TempDir& home) {
  // The child process gets its own home directory and a fixed width, so its output depends neither
  // on the settings of the user nor on the size of the terminal.
  return {"HOME=" + home.path().string(), "COLUMNS=80"};
}

TEST(CliBinary, VersionAndVectorSelfTest) {
  testsupport::TempDir home;
  // Runs the program as a process of its own, which also covers what the calls within this process
  // cannot show: the real exit status and the two real output streams.
  auto version = testsupport::run_binary({"--version"}, private_env(home));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quillmere-scrivan 0.6.32\n");
  EXPECT_EQ(version.err, "");

  auto vec = testsupport::run_binary({"--release-vector-self-test"}, private_env(home));
  EXPECT_EQ(vec.status, 0) << vec.err;
  auto report = nlohmann::json::parse(vec.out);
  EXPECT_EQ(report["result"], "PASS");
  EXPECT_EQ(report["vec0_rows"], 1);
  // These two look at the raw text: a blank after each colon, and vec0_rows as the last key
  // directly before the closing brace.
  EXPECT_NE(vec.out.find("\"result\": \"PASS\""), std::string::npos);
  EXPECT_NE(vec.out.find("\"vec0_rows\": 1}"), std::string::npos);
}

TEST(CliBinary, VectorSelfTestFailsOnABrokenExtension) {
  // The resource directory wins over the built-in one: a vec0.so that is no
  // shared library there makes the load fail.
  testsupport::TempDir home;
  testsupport::TempDir resources;
  testsupport::UserHome::write(resources.path() / "sqlite-vec" / "vec0.so", "not a shared library");
  auto env = private_env(home);
  // Added to the private environment, so it affects only the process started below.
  env.push_back("QUILLMERE_RESOURCE_DIR=" + resources.path().string());
  auto r = testsupport::run_binary({"--release-vector-self-test"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The same loading error as in the test within the process, here with the program name in front
  // as the user sees it.
  EXPECT_TRUE(r.err.starts_with("quillmere-scrivan: error: sqlite-vec could not be loaded")) << r.err;
}

TEST(CliBinary, UsageErrorsEndWithStatusTwo) {
  testsupport::TempDir home;
  // "Lattis" shows that profile names are matched with their exact case. The two self-test flags
  // are refused as soon as another word follows them, even a valid command such as status.
  const std::vector<Strings> cases = {
      {"frobnicate"},   {"config"}, {"start", "--port", "abc"}, {"product", "set", "Lattis"},
      {"--release-vector-self-test", "x"}, {"--release-keyring-self-test", "status"},
  };
  for (const auto& words : cases) {
    auto r = testsupport::run_binary(words, private_env(home));
    std::string where;
    // Joins the words for the failure messages, so a failing case can be told from the others.
    for (const auto& w : words) where += w + " ";
    EXPECT_EQ(r.status, 2) << where << r.err;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_TRUE(r.err.starts_with("usage: quillmere-scrivan")) << where << r.err;
    EXPECT_NE(r.err.find(": error: "), std::string::npos) << where << r.err;
  }
  auto config = testsupport::run_binary({"config"}, private_env(home));
  // When a subcommand is missing, the message lists the possible ones joined by a bar.
  EXPECT_NE(config.err.find("the following arguments are required: get|set"), std::string::npos);
}

TEST(CliBinary, HelpGoesToStandardOutput) {
  testsupport::TempDir home;
  auto r = testsupport::run_binary({"-h"}, private_env(home));
  EXPECT_EQ(r.status, 0);
  // Only the first and the last line are compared here, which shows that the whole help text
  // arrives on standard output and is not cut off.
  EXPECT_TRUE(r.out.starts_with("usage: quillmere-scrivan [-h] [--version] <command> ...\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("  quillmere-scrivan start     # run the proxy in the foreground on :8080\n"));
}

}  // namespace
