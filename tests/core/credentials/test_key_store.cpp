/*
 * Checks how API keys are stored, read, replaced and deleted, and what callers see when the
 * credential store is absent or failing. One shared set of checks runs against a memory store and
 * again against a real Secret Service. For the latter, the test program starts itself again inside
 * a private D-Bus session; an environment variable tells the child to do the checks, and its exit
 * code carries the outcome back to the parent.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/errors.hpp"
#include "settings/proxy_config/config.hpp"
#include "settings/proxy_config/edit.hpp"
#include "core/credentials/key_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_key_store.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace core::credentials;
using testsupport::UserHome;

namespace {

// The store semantics every backend must show; run against the in-memory
// backend always and against the Secret Service in a private session.
void check_store_semantics() {
  // Clears any entry left by an earlier run, so the first read really tests an absent key.
  delete_api_key("qs-test-provider");
  EXPECT_EQ(get_api_key("qs-test-provider"), std::nullopt);
  // The inner and trailing spaces must come back unchanged.
  store_api_key("qs-test-provider", "sk-first key with spaces ");
  EXPECT_EQ(get_api_key("qs-test-provider"), "sk-first key with spaces ");
  store_api_key("qs-test-provider", "second");
  EXPECT_EQ(get_api_key("qs-test-provider"), "second");
  EXPECT_EQ(get_api_key("QS-TEST-PROVIDER"), std::nullopt);  // ids are case-sensitive
  EXPECT_EQ(get_api_key(" qs-test-provider"), std::nullopt);  // and not trimmed
  delete_api_key("qs-test-provider");
  EXPECT_EQ(get_api_key("qs-test-provider"), std::nullopt);
  EXPECT_NO_THROW(delete_api_key("qs-test-provider"));
}

// GoogleTest builds a new fixture for each test, so no key carries over from one test to the next.
class WithMemoryStore : public ::testing::Test {
 protected:
  testsupport::ScopedKeyStore store;
};

bool have_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs this test program again, filtered to `filter`, inside a private D-Bus
// session with an unlocked gnome-keyring and a private HOME.
int run_in_private_secret_service(const fs::path& home, const std::string& filter) {
  // The runtime directory must belong to the user alone, hence the owner-only permissions before
  // the session starts.
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The shell receives the program path as $0 and the filter as $1. Exit code 97 is kept for a
  // keyring daemon that fails to start, and exec lets the test program's own exit code become the
  // shell's.
  std::string script =
      "printf 'qs-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 97; "
      "exec \"$0\" --gtest_filter=\"$1\"";
  std::vector<std::string> args = {"dbus-run-session", "--", "sh", "-c", script, self, filter};
  // This list replaces the whole environment, so the child inherits no session bus address or
  // display from the caller.
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "QS_PRIVATE_SECRET_SERVICE=1", "PATH=/usr/bin:/bin"};
  // These pointers refer into the strings of args and env, which must stay unchanged until the
  // spawn; both arrays end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, as does a failed spawn, so neither can pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only the variable's presence counts, not its value.
bool inside_private_session() { return std::getenv("QS_PRIVATE_SECRET_SERVICE") != nullptr; }

}  // namespace

TEST_F(WithMemoryStore, StoreSemantics) {
  check_store_semantics();
  // The checks end by deleting their only key, so nothing may remain.
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(WithMemoryStore, AccountNamesFollowTheProviderId) {
  store_api_key("openai", "k");
  EXPECT_EQ(store->get_secret("quillmere", "api_key:openai"), "k");
}

TEST_F(WithMemoryStore, UnavailableFacilityRefusesToStoreAndReadsAsNothing) {
  store_api_key("openai", "kept");
  store->set_unavailable(true);
  try {
    store_api_key("openai", "new");
    FAIL() << "stored without a credential store";
  } catch (const common::RuntimeError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("gnome-keyring"), std::string::npos) << msg;
    // The expected sentence is 42 characters long, so this pins the very end of the message.
    EXPECT_EQ(msg.substr(msg.size() - 42), "Refusing to write API keys to plain files.");
  }
  EXPECT_EQ(get_api_key("openai"), std::nullopt);
  EXPECT_NO_THROW(delete_api_key("openai"));
  store->set_unavailable(false);
  // The old value shows that neither the refused store nor the delete made during the outage
  // touched the entry.
  EXPECT_EQ(get_api_key("openai"), "kept");
}

TEST_F(WithMemoryStore, StoreFailuresReachTheCaller) {
  store->set_failure("the keyring is locked");
  EXPECT_THROW(store_api_key("openai", "k"), KeyStoreError);
  // Unlike an unavailable store, which reads as no key, a failing one makes the read throw; delete
  // stays quiet in both cases.
  EXPECT_THROW(get_api_key("openai"), KeyStoreError);
  EXPECT_NO_THROW(delete_api_key("openai"));
}

TEST(SecretService, NoSessionBusMeansUnavailable) {
  if (inside_private_session()) GTEST_SKIP() << "runs outside the private session only";
  testsupport::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qs-no-bus").unset("DISPLAY").unset("WAYLAND_DISPLAY");
  set_key_store(nullptr);
  EXPECT_THROW(store_api_key("qs-test-provider", "k"), common::RuntimeError);
  EXPECT_EQ(get_api_key("qs-test-provider"), std::nullopt);
  EXPECT_NO_THROW(delete_api_key("qs-test-provider"));
}

TEST(SecretService, RealStoreInAPrivateSession) {
  // The parent takes this branch and returns; the child, started with the variable set, skips it,
  // which stops the test from launching itself endlessly.
  if (!inside_private_session()) {
    if (!have_program("dbus-run-session") || !have_program("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed; "
                      "the in-memory backend covers the logic";
    testsupport::TempDir home;
    int rc = run_in_private_secret_service(home.path(), "SecretService.RealStoreInAPrivateSession");
    if (rc == 97) GTEST_SKIP() << "gnome-keyring-daemon could not start a Secret Service here";
    EXPECT_EQ(rc, 0) << "the checks inside the private Secret Service session failed";
    return;
  }
  set_key_store(nullptr);
  check_store_semantics();
  store_api_key("qs-visible", "value-seen-by-secret-tool");
  // The pipeline's status is that of grep, which with -x needs the whole line to match, so 0 means
  // an independent client read exactly this value.
  ASSERT_EQ(std::system("secret-tool lookup service quillmere username api_key:qs-visible "
                        "| grep -qx value-seen-by-secret-tool"),
            0)
      << "the entry is not in the Secret Service";

  // A key set through the configuration operation lives only in the keyring:
  // no file under the home directory holds it in the clear.
  const std::string secret = "sk-qs-private-0123456789abcdef";
  settings::proxy_config::set_tessary_api_key(secret);
  EXPECT_EQ(settings::proxy_config::load_config().tessary.api_key, secret);
  const fs::path home = std::getenv("HOME");
  // The file holds just a marker, while load_config above returned the real key.
  EXPECT_EQ(UserHome::read(home / ".quillmere-orvo" / "harness.toml"),
            "[tessary]\napi_key = \"quillmere-keychain\"\n");
  for (const auto& entry : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied)) {
    // The runtime directory lies under this home and can hold sockets, so only regular files are
    // read.
    if (entry.is_regular_file()) {
      EXPECT_EQ(UserHome::read(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
}
