// The systemd user-unit manager's pure parts and its launcher discovery:
// unit names, the unit text, the launcher written as one systemd word, and
// where find_executable looks, each as a table; and what `query` reports for
// each state of the unit and the port, with the stand-in systemctl.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "programs/service/base.hpp"
#include "programs/service/systemd.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace sv = programs::service;
using testsupport::UserHome;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(SystemdUnit, NamesAndText) {
  const std::pair<std::optional<std::string>, std::string> names[] = {
      {std::nullopt, "tessary-harness"}, {"basal", "tessary-harness"},    {"Scrivan", "tessary-harness"},
      {"other", "tessary-harness"},      {"scrivan", "quillmere-scrivan"}, {"dialex", "quillmere-dialex"},
      {"lattis", "quillmere-lattis"},    {"wardel", "quillmere-wardel"}};
  for (const auto& [product, name] : names) EXPECT_EQ(sv::_service_name(product), name) << product.value_or("<none>");

  const auto generic = lines_of(sv::build_unit("/opt/q/tessary-orvo", 8080));
  EXPECT_EQ(generic, (std::vector<std::string>{"[Unit]", "Description=Quillmere Harness", "After=network.target", "",
                                               "[Service]", "Type=simple",
                                               "ExecStart=/opt/q/tessary-orvo start --port 8080", "Restart=on-failure",
                                               "RestartSec=5", "StandardOutput=journal", "StandardError=journal", "",
                                               "[Install]", "WantedBy=default.target"}));
  const std::string packaged = sv::build_unit("/opt/q/quillmere-lattis", 9090, "lattis");
  const auto lines = lines_of(packaged);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[1], "Description=Quillmere Lattis Harness");
  EXPECT_EQ(lines[6], "Environment=QUILLMERE_PRODUCT=lattis");
  EXPECT_EQ(lines[7], "ExecStart=/opt/q/quillmere-lattis start --port 9090");
  EXPECT_TRUE(packaged.ends_with("WantedBy=default.target\n"));

  // The launcher is one systemd word whatever its path holds.
  const std::pair<std::string, std::string> words[] = {
      {"/a/b", "/a/b"},
      {"/my apps/q", "\"/my apps/q\""},
      {"/a/100%/q", "\"/a/100%%/q\""},
      {"/a/$HOME/q", "\"/a/$$HOME/q\""},
      {"/a/\"x\"/q", "\"/a/\\\"x\\\"/q\""},
      {"/a\\b", "\"/a\\\\b\""},
  };
  for (const auto& [launcher, word] : words)
    EXPECT_EQ(lines_of(sv::build_unit(launcher, 1))[6], "ExecStart=" + word + " start --port 1") << launcher;
}

// systemd itself reads the quoted launcher back as one path.
TEST(SystemdUnit, SystemdAcceptsAQuotedLauncher) {
  if (!fs::exists("/usr/bin/systemd-analyze") ||
      testsupport::run_program("/usr/bin/systemd-analyze", {"--version"}).status != 0)
    GTEST_SKIP() << "no systemd-analyze";
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "my apps 100%";
  fs::create_directories(folder);
  const fs::path launcher = folder / "quillmere-scrivan";
  UserHome::write(launcher, "#!/bin/sh\n");
  fs::permissions(launcher, fs::perms(0755));
  const fs::path unit = dir.path() / "quillmere-scrivan.service";
  UserHome::write(unit, sv::build_unit(launcher.string(), 9090, "scrivan"));
  const auto verified = testsupport::run_program("/usr/bin/systemd-analyze", {"verify", unit.string()});
  if (verified.err.find("Failed to") != std::string::npos && verified.err.find("bus") != std::string::npos)
    GTEST_SKIP() << verified.err;
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err.find("not executable"), std::string::npos) << verified.err;
  EXPECT_EQ(verified.err.find("is not absolute"), std::string::npos) << verified.err;
  EXPECT_EQ(verified.err.find("Failed to resolve"), std::string::npos) << verified.err;
  EXPECT_EQ(verified.err.find("No such file"), std::string::npos) << verified.err;
}

TEST(FindExecutable, SearchPathThenProgramFolderThenTheProgram) {
  testsupport::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path prog = dir.path() / "prog";
  fs::create_directories(bin);
  fs::create_directories(prog);
  const auto make = [](const fs::path& p) {
    UserHome::write(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms(0755));
  };
  const fs::path self = prog / "self";
  make(self);
  const sv::LauncherSearch search{.path_env = bin.string(), .program = self};
  // Nothing anywhere: the running program itself.
  EXPECT_EQ(sv::find_executable("scrivan", search), self.string());
  // The generic launcher on the search path beats the product's beside the program.
  make(prog / "quillmere-scrivan");
  make(bin / "tessary-orvo");
  EXPECT_EQ(sv::find_executable("scrivan", search), (bin / "tessary-orvo").string());
  fs::remove(bin / "tessary-orvo");
  EXPECT_EQ(sv::find_executable("scrivan", search), (prog / "quillmere-scrivan").string());
  // Every ".exe" form comes before the bare names.
  make(prog / "tessary-orvo.exe");
  EXPECT_EQ(sv::find_executable("scrivan", search), (prog / "tessary-orvo.exe").string());
  // No product, an empty one and "basal" look for the generic launcher only.
  fs::remove(prog / "tessary-orvo.exe");
  for (const auto& product : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("basal")})
    EXPECT_EQ(sv::find_executable(product, search), self.string());
  // The product id is used as given, letter case included; a file that is
  // not executable on the search path does not count.
  UserHome::write(bin / "quillmere-Scrivan", "x");
  EXPECT_EQ(sv::find_executable("Scrivan", search), self.string());
  make(bin / "quillmere-Scrivan");
  EXPECT_EQ(sv::find_executable("Scrivan", search), (bin / "quillmere-Scrivan").string());
}

// Installed when systemctl calls the unit enabled or, failing that, when its
// file is there; running only when the port answers, whatever systemd says
// of the unit's activity, which goes to `detail`.
TEST(SystemdQuery, UnitStateAndPortTable) {
  using St = sv::ServiceStatus;
  struct Row {
    bool systemctl;  // false: no systemctl on the search path
    bool enabled;
    bool active;
    bool unit_file;
    bool answering;
    St status;
    const char* detail;
  };
  const Row rows[] = {
      {true, false, false, false, false, St::not_installed, ""},
      {true, false, false, false, true, St::not_installed, ""},
      {true, false, false, true, false, St::stopped, "inactive"},
      {true, false, false, true, true, St::running, "inactive"},
      {true, true, true, false, true, St::running, "active"},
      {true, true, true, false, false, St::stopped, "active"},
      {true, true, false, true, false, St::stopped, "inactive"},
      {true, true, true, true, true, St::running, "active"},
      {false, false, false, true, true, St::running, ""},
      {false, false, false, true, false, St::stopped, ""},
      {false, false, false, false, true, St::not_installed, ""},
  };
  for (const auto& row : rows) {
    const std::string name = std::string(row.systemctl ? "" : "no systemctl, ") +
                             (row.enabled ? "enabled" : "disabled") + (row.active ? ", active" : "") +
                             (row.unit_file ? ", unit file" : "") + (row.answering ? ", port answers" : "");
    UserHome home;
    testsupport::TempDir state;
    if (row.enabled) UserHome::write(state.path() / "enabled", "");
    if (row.active) UserHome::write(state.path() / "active", "");
    testsupport::ScopedEnv env;
    const fs::path fakes = testsupport::source_dir() / "tests" / "fakes" / "bin";
    env.set("PATH", row.systemctl ? fakes.string() + ":/usr/bin:/bin" : std::string("/nonexistent"))
        .set("FAKE_SYSTEMCTL_STATE", state.path().string())
        .unset("FAKE_SYSTEMCTL_FAIL")
        .unset("FAKE_SYSTEMCTL_LOG");
    sv::SystemdServiceManager manager("scrivan");
    if (row.unit_file) UserHome::write(manager.unit_path(), sv::build_unit("/opt/q/quillmere-scrivan", 1, "scrivan"));
    const testsupport::HeldPort port(row.answering);

    const sv::ServiceState got = manager.query(port.port());
    EXPECT_EQ(got.status, row.status) << name;
    EXPECT_EQ(got.detail, row.detail) << name;
    EXPECT_EQ(got.port, port.port()) << name;
    EXPECT_EQ(got.pid, std::nullopt) << name;
    EXPECT_EQ(got.platform_label, "systemd user service") << name;
  }
}

TEST(SystemdRun, StatusOutputsAndAMissingProgram) {
  const auto ok = sv::_run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, false);
  EXPECT_EQ(ok.returncode, 3);
  EXPECT_EQ(ok.stdout_text, "out\n");
  EXPECT_EQ(ok.stderr_text, "err\n");
  EXPECT_THROW(sv::_run({"/bin/sh", "-c", "exit 1"}), sv::CommandFailed);
  const auto missing = sv::_run({"no-such-program-here"}, false);
  EXPECT_EQ(missing.returncode, 127);
  EXPECT_EQ(missing.stderr_text, "[Errno 2] No such file or directory: 'no-such-program-here'");
  try {
    sv::_run({"no-such-program-here"});
    FAIL();
  } catch (const sv::CommandFailed& e) {
    EXPECT_EQ(e.result().returncode, 127);
  }
}

}  // namespace
