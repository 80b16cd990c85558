// One fault table over every writer of users' files (the shell profile
// block, the Codex and Grok Build blocks, the MCP registration, Continue's
// config.json and config.yaml) and of the records that let an apply be taken
// back (the restore manifest, Continue's restore state): a file that cannot
// be read, a directory in the file's place, a read-only folder before and
// after the one-time backup. In each case the user's files stay
// byte-identical, also those the writer had already changed before the
// failing step, the writer names the failure in its own words, and no
// temporary file or backup is left behind. Permissions mean nothing to root,
// so the writer runs in a child process as an unprivileged user when the
// tests run as root.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "support/other_user.hpp"
#include "support/scoped_key_store.hpp"
#include "support/user_home.hpp"
#include "engine/mcp_tools/client_config.hpp"
#include "engine/tool_config/agent_config.hpp"
#include "engine/tool_config/editor_config_yaml.hpp"
#include "engine/tool_config/env_setup.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;
namespace tc = engine::tool_config;

// Runs `fn` in a child (as OTHER_UID when this process is root) and returns
// what it returned.
std::string in_unprivileged_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(testsupport::OTHER_GID, testsupport::OTHER_GID,
                                                                         testsupport::OTHER_GID) != 0 ||
                             ::setresuid(testsupport::OTHER_UID, testsupport::OTHER_UID, testsupport::OTHER_UID) != 0))
      ::_exit(3);
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("threw: ") + e.what();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

struct Writer {
  const char* name;
  fs::path relative;  // the file the fault is planted on, below the home
  std::string content;
  std::string backup_suffix;  // "" when the writer keeps no backup
  std::function<std::string(const fs::path& home)> run;
  // The user's files that the writer changes before it reaches the faulty
  // one (below the home, with their content): they must be as they were.
  std::vector<std::pair<fs::path, std::string>> written_first = {};
};

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriterFaults, UsersFilesStayAsTheyWere) {
  testsupport::ScopedKeyStore keys;
  // The profile that cannot be written is named; the other shells' files
  // written meanwhile are taken back again before the folder is compared.
  const auto apply_env = [](const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    const auto applied = tc::apply_proxy_env();
    tc::remove_proxy_env();
    const std::string bashrc = (home / ".bashrc").string();
    for (const auto& f : applied.failed)
      if (f.path == bashrc) return "failed: " + f.message.substr(bashrc.size() + 1);
    return std::string("no error");
  };
  const std::string legacy_grok =
      "[model.quillmere-xai]\nmodel = \"grok-4.6\"\nbase_url = \"http://localhost:8080/providers/xai/v1\"\n"
      "name = \"Grok 4.6 via Quillmere\"\nenv_key = \"XAI_API_KEY\"\n";
  const Writer writers[] = {
      {"shell profile", ".bashrc", "alias ll='ls -l'\n", "", apply_env},
      {"codex", ".codex/config.toml", "model = \"o3\"\n", ".quillmere.bak",
       [](const fs::path& home) { return tc::agent_config::apply_codex_profile(home).error.value_or("no error"); }},
      {"continue json", ".continue/config.json", R"({"models": [{"provider": "openai"}]})", ".bak",
       [](const fs::path& home) {
         return tc::editor_config::apply_continue_config(home).error.value_or("no error");
       }},
      {"continue yaml", ".continue/config.yaml", "models:\n  - provider: openai\n", ".quillmere.bak",
       [](const fs::path& home) {
         return tc::editor_config::apply_continue_yaml_config(home).error.value_or("no error");
       }},
      {"grok", ".grok/config.toml", "default_model = \"grok-4\"\n", ".quillmere.bak",
       [](const fs::path& home) { return tc::agent_config::apply_grok_model(home).error.value_or("no error"); }},
      // The earlier model table is upgraded in place before the block is written.
      {"grok legacy table", ".grok/config.toml", legacy_grok, ".quillmere.bak",
       [](const fs::path& home) { return tc::agent_config::apply_grok_model(home).error.value_or("no error"); }},
      {"mcp client", ".cursor/mcp.json", R"({"mcpServers": {"mine": {"url": "http://mine"}}})", ".quillmere.bak",
       [](const fs::path& home) {
         return engine::mcp_tools::apply_all(home, std::set<std::string>{"Cursor"}).at(0).error.value_or("no error");
       }},
      // The manifest is written after the profile: a manifest that cannot be
      // written must not leave the profile routed without a record.
      {"manifest", ".tessary/env_managed.json", R"({"version": 1})", "", apply_env,
       {{".bashrc", "alias ll='ls -l'\n"}}},
      // The restore state is written after the patched file: without it the
      // patch could never be taken back.
      {"continue json state", ".continue/config.json.quillmere-state.json", "", "",
       [](const fs::path& home) {
         return tc::editor_config::apply_continue_config(home).error.value_or("no error");
       },
       {{".continue/config.json", R"({"models": [{"provider": "openai"}]})"}}},
      {"continue yaml state", ".continue/config.yaml.quillmere-state.json", "", "",
       [](const fs::path& home) {
         return tc::editor_config::apply_continue_yaml_config(home).error.value_or("no error");
       },
       {{".continue/config.yaml", "models:\n  - provider: openai\n"}}},
  };
  enum Fault { unreadable, directory, readonly_before_backup, readonly_after_backup };
  struct Expect {
    const char* writer;
    Fault fault;
    const char* error_start;
  };
  const Expect table[] = {
      {"shell profile", unreadable, "failed: cannot be read (Permission denied): give yourself read permission"},
      {"shell profile", directory, "failed: is a folder, not a file: move it away"},
      {"shell profile", readonly_before_backup, "failed: could not be written (filesystem error: cannot create"},
      {"codex", unreadable, "filesystem error: cannot open"},
      {"codex", directory, "filesystem error: cannot read"},
      {"codex", readonly_before_backup, "filesystem error: "},
      {"codex", readonly_after_backup, "filesystem error: cannot create"},
      {"continue json", unreadable, "could not read "},
      {"continue json", directory, "could not read "},
      {"continue json", readonly_before_backup, "failed to write patched config: "},
      {"continue json", readonly_after_backup, "failed to write patched config: "},
      {"continue yaml", unreadable, "config.yaml could not be read: "},
      {"continue yaml", directory, "config.yaml could not be read: "},
      {"continue yaml", readonly_before_backup, "failed to write current Continue config: "},
      {"continue yaml", readonly_after_backup, "failed to write current Continue config: "},
      {"grok", unreadable, "filesystem error: cannot open"},
      {"grok", directory, "filesystem error: cannot read"},
      {"grok", readonly_before_backup, "filesystem error: "},
      {"grok", readonly_after_backup, "filesystem error: cannot create"},
      {"grok legacy table", readonly_before_backup, "filesystem error: "},
      {"grok legacy table", readonly_after_backup, "filesystem error: cannot create"},
      {"mcp client", unreadable, "filesystem error: cannot open"},
      {"mcp client", directory, "filesystem error: cannot read"},
      {"mcp client", readonly_before_backup, "filesystem error: "},
      {"mcp client", readonly_after_backup, "filesystem error: cannot create"},
      {"manifest", directory, "threw: filesystem error: cannot replace"},
      {"manifest", readonly_before_backup, "threw: filesystem error: cannot create"},
      {"continue json state", directory, "failed to write patched config: filesystem error: cannot replace"},
      {"continue yaml state", directory, "failed to write current Continue config: filesystem error: cannot replace"},
  };
  for (const auto& row : table) {
    const Writer& w = *std::find_if(std::begin(writers), std::end(writers),
                                    [&](const Writer& x) { return std::string(x.name) == row.writer; });
    UserHome home;
    const fs::path file = home.path() / w.relative;
    const fs::path folder = file.parent_path();
    for (const auto& [relative, content] : w.written_first) UserHome::write(home.path() / relative, content);
    if (row.fault == directory) {
      fs::create_directories(file);
    } else {
      UserHome::write(file, w.content);
    }
    if (row.fault == readonly_after_backup) UserHome::write(file.string() + w.backup_suffix, "earlier\n");
    if (::geteuid() == 0) testsupport::give_to_other_user(home.path());
    if (row.fault == unreadable) fs::permissions(file, fs::perms::none);
    if (row.fault == readonly_before_backup || row.fault == readonly_after_backup)
      fs::permissions(folder, fs::perms(0500));
    const std::vector<std::string> before = listing(folder);
    std::vector<std::vector<std::string>> before_first;
    for (const auto& [relative, content] : w.written_first)
      before_first.push_back(listing((home.path() / relative).parent_path()));

    const std::string got = in_unprivileged_child([&] { return w.run(home.path()); });
    fs::permissions(folder, fs::perms(0700));
    fs::permissions(file, fs::perms(0600));

    EXPECT_EQ(got.rfind(row.error_start, 0), 0u) << w.name << " fault " << row.fault << ": " << got;
    if (row.fault == directory)
      EXPECT_TRUE(fs::is_directory(file)) << w.name;
    else
      EXPECT_EQ(UserHome::read(file), w.content) << w.name << " fault " << row.fault;
    EXPECT_EQ(listing(folder), before) << w.name << " fault " << row.fault << ": no temporary file, no backup";
    for (std::size_t i = 0; i < w.written_first.size(); ++i) {
      const fs::path first = home.path() / w.written_first[i].first;
      EXPECT_EQ(UserHome::read(first), w.written_first[i].second) << w.name << " fault " << row.fault << ": " << first;
      EXPECT_EQ(listing(first.parent_path()), before_first[i]) << w.name << " fault " << row.fault;
    }
  }
}

TEST(WriterFaults, AHomeWhereNoProfileCanBeCreated) {
  UserHome home;
  if (::geteuid() == 0) testsupport::give_to_other_user(home.path());
  fs::permissions(home.path(), fs::perms(0500));
  const std::string got = in_unprivileged_child([&] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    const auto applied = tc::apply_proxy_env();
    if (!applied.rc_files_touched.empty()) return std::string("a profile was written");
    return applied.failed.empty() ? std::string("no failure") : applied.failed.front().message;
  });
  fs::permissions(home.path(), fs::perms(0700));
  EXPECT_EQ(got.rfind((home.path() / ".bashrc").string() + " could not be written (filesystem error: cannot create", 0),
            0u)
      << got;
  EXPECT_TRUE(listing(home.path()).empty()) << "no manifest claims an apply";
}

}  // namespace
