// `env apply|remove|status` against the shells a user really starts: real
// bash, zsh and fish in a private home, the proxy on a configured port.
// What status says of a new terminal and of a login shell is compared with
// what those shells print; unusual profiles are edited or named, never
// stop the rest; every line remove prints is true of the files afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "common/pytext.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

const std::string PORT = "38799";
const std::string B = "http://localhost:" + PORT;
const std::string KIMI = B + "/providers/kimi/v1";
const std::string ANTHROPIC = B + "/providers/anthropic";
const char* const NAMES[] = {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL",       "OPENAI_API_BASE",
                             "AIDER_OPENAI_API_BASE", "KIMI_BASE_URL", "GOOGLE_GEMINI_BASE_URL"};

const std::string DEBIAN_PROFILE =
    "if [ -n \"$BASH_VERSION\" ]; then\n    if [ -f \"$HOME/.bashrc\" ]; then\n        . \"$HOME/.bashrc\"\n"
    "    fi\nfi\n";
const std::string DEBIAN_BASHRC = "case $- in\n    *i*) ;;\n      *) return;;\nesac\nalias ll='ls -l'\n";

std::string shell_path(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"})
    if (fs::exists(std::string(dir) + name)) return dir + name;
  return {};
}

// A private home whose user logs in with `shell`; the proxy's port is
// configured; tools count as installed when their command is in bin/.
struct Home {
  explicit Home(std::string shell = "/bin/bash", std::vector<std::string> extra = {})
      : login(std::move(shell)), extra_env(std::move(extra)) {
    fs::create_directories(home());
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "systemctl");
    UserHome::write(home() / ".quillmere-orvo" / "harness.toml", "[harness]\nlisten_port = " + PORT + "\n");
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path bashrc() const { return home() / ".bashrc"; }
  std::vector<std::string> env() const {
    std::vector<std::string> out = {"HOME=" + home().string(), "SHELL=" + login,
                                    "PATH=" + (dir.path() / "bin").string() + ":" +
                                        (testsupport::source_dir() / "tests" / "fakes" / "bin").string() +
                                        ":/usr/bin:/bin",
                                    "FAKE_SYSTEMCTL_STATE=" + (dir.path() / "systemctl").string()};
    out.insert(out.end(), extra_env.begin(), extra_env.end());
    return out;
  }
  testsupport::RunResult run(const std::vector<std::string>& args) const { return testsupport::run_binary(args, env()); }
  // What `name` is in the environment of a program started from a new
  // shell (`shell` and its options before the command).
  std::string in(const std::vector<std::string>& shell, const std::string& name) const {
    std::vector<std::string> args(shell.begin() + 1, shell.end());
    args.push_back("printenv " + name + " || echo '<unset>'");
    std::string out = testsupport::run_program(shell.front(), args, env()).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string login;
  std::vector<std::string> extra_env;
  testsupport::TempDir dir;
};

// The files below the home with their bytes; the proxy's settings left out.
std::map<std::string, std::string> snapshot(const fs::path& home) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    const std::string rel = fs::relative(e.path(), home).string();
    if (rel.starts_with(".quillmere-orvo")) continue;
    files[rel + (e.is_directory() && !e.is_symlink() ? "/" : "")] =
        e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
        : e.is_fifo()  ? "<fifo>"
        : e.is_regular_file() ? UserHome::read(e.path())
                              : "";
  }
  return files;
}

// Words of Python or of a library that a user must never read.
void expect_plain_words(const std::string& text, const std::string& what) {
  for (const char* word : {"None", "True", "False", "codec", "Traceback", "filesystem error", "Invalid argument"})
    EXPECT_EQ(text.find(word), std::string::npos) << what << ": \"" << word << "\" in\n" << text;
}

// The form status shows a value in, from what a shell printed.
std::string as_status(const std::string& printed, const std::string& expected) {
  if (printed == "<unset>") return "[UNSET] (not set)";
  return std::string(printed == expected ? "[MATCH] " : "[DIFFERS] ") + common::py_repr(printed);
}

// What status says `name` is in `view` (the first view when it has no line
// of its own): "[TAG] 'value'" or "[TAG] (…)".
std::string status_of(const std::string& status, const std::string& name, const std::string& view) {
  std::istringstream lines(status);
  std::string line, first;
  bool in_name = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("  [")) {
      in_name = line.find("] " + name + "=") != std::string::npos || line.find("] " + name + " (") != std::string::npos;
      if (in_name) {
        const auto close = line.find(']');
        std::string rest = line.substr(close + 2 + name.size());
        first = line.substr(2, close - 1) + " " + (rest.front() == '=' ? rest.substr(1) : rest.substr(1));
      }
      continue;
    }
    if (!in_name || !line.starts_with("      ")) continue;
    const auto colon = line.find(": [");
    std::stringstream labels(line.substr(6, colon - 6));
    std::string label;
    while (std::getline(labels, label, ','))
      if (common::strip(label) == view) return line.substr(colon + 2);
  }
  return first;
}

// zsh and fish users get the block where their shell reads it, new shells
// of every kind get the values, and status and apply name the shells in
// words of their own; remove takes every file back.
TEST(EnvShells, EachShellOfTheUserReadsTheBlock) {
  struct Case {
    const char* name;
    std::string login;
    std::vector<std::string> extra;
    std::vector<std::string> profiles;  // made before the apply
  };
  const Case cases[] = {
      {"a bash user", "bash", {}, {".bashrc"}},
      {"a zsh user without .zshrc", "zsh", {}, {}},
      {"a zsh user with ZDOTDIR", "zsh", {"ZDOTDIR=<home>/zdot"}, {"zdot/.zshrc"}},
      {"a fish user", "fish", {}, {}},
  };
  for (const auto& c : cases) {
    const std::string login = shell_path(c.login);
    if (login.empty()) {
      std::cout << "skipped \"" << c.name << "\": " << c.login << " is not installed\n";
      continue;
    }
    Home h(login);
    for (const auto& e : c.extra) h.extra_env.push_back(common::replace_all(e, "<home>", h.home().string()));
    for (const auto& p : c.profiles) UserHome::write(h.home() / p, "# mine\n");
    const auto before = snapshot(h.home());

    const auto applied = h.run({"env", "apply"});
    ASSERT_EQ(applied.status, 0) << c.name << applied.err;
    expect_plain_words(applied.out + applied.err, c.name);
    EXPECT_NE(applied.out.find("  set     ANTHROPIC_BASE_URL=" + ANTHROPIC + "  (was unset)\n"), std::string::npos)
        << applied.out;
    struct Shell {
      std::string shell;
      std::vector<std::string> argv;
    };
    const std::vector<Shell> shells = {
        {"bash", {shell_path("bash"), "-i", "-c"}}, {"zsh", {shell_path("zsh"), "-c"}},
        {"zsh", {shell_path("zsh"), "-i", "-c"}},   {"zsh", {shell_path("zsh"), "-l", "-c"}},
        {"fish", {shell_path("fish"), "-c"}},       {"fish", {shell_path("fish"), "-l", "-c"}}};
    std::set<std::string> routed;
    for (const auto& s : shells) {
      if (s.argv.front().empty()) continue;
      EXPECT_EQ(h.in(s.argv, "KIMI_BASE_URL"), KIMI) << c.name << ": " << s.argv.front() << " " << s.argv[1];
      routed.insert(s.shell);
    }
    const std::string routed_line = applied.out.substr(applied.out.find("  shells  routed: "));
    for (const auto& s : routed) EXPECT_NE(routed_line.find(s), std::string::npos) << c.name << applied.out;
    if (c.login == "zsh") {
      const fs::path zshenv = (c.extra.empty() ? h.home() : h.home() / "zdot") / ".zshenv";
      EXPECT_NE(applied.out.find("  rc      " + zshenv.string() + "\n"), std::string::npos) << applied.out;
    }

    const auto status = h.run({"env", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    expect_plain_words(status.out, c.name);
    const std::string first_view = c.login == "fish" ? "fish" : c.login + " terminals";
    EXPECT_NE(status.out.find("current values (what new " + first_view + " get):\n"), std::string::npos)
        << c.name << status.out;
    for (const char* name : NAMES)
      EXPECT_NE(status.out.find("  [MATCH] " + std::string(name) + "='" + B), std::string::npos)
          << c.name << ": " << name << "\n" << status.out;

    const auto removed = h.run({"env", "remove"});
    ASSERT_EQ(removed.status, 0) << c.name << removed.err;
    for (const auto& s : shells) {
      if (s.argv.front().empty() || s.shell == "fish") continue;
      EXPECT_EQ(h.in(s.argv, "KIMI_BASE_URL"), "<unset>") << c.name << ": " << s.argv.front();
    }
    // fish keeps files of its own (its universal variables) once it ran.
    auto after = snapshot(h.home());
    std::erase_if(after, [](const auto& e) {
      return e.first.starts_with(".local/") || e.first == ".local/" || e.first.starts_with(".config/") ||
             e.first == ".config/";
    });
    auto expected = before;
    std::erase_if(expected, [](const auto& e) { return e.first.starts_with(".config/") || e.first == ".config/"; });
    EXPECT_EQ(after, expected) << c.name;
    EXPECT_FALSE(fs::exists(h.home() / ".config/fish/conf.d/quillmere-scrivan-env.fish")) << c.name;
  }
}

// A ZDOTDIR that ~/.zshenv exports is in the environment of `env apply` run
// from such a zsh, but a new zsh has read ~/.zshenv before it existed and
// reads no .zshenv from that folder: the block goes to ~/.zshenv, and every
// new zsh gets the values status says.
TEST(EnvShells, AZdotdirExportedFromTheHomeZshenvKeepsTheBlockThere) {
  const std::string zsh = shell_path("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  Home h(zsh);
  UserHome::write(h.home() / ".zshenv", "export ZDOTDIR=\"$HOME/zdot\"\n");
  UserHome::write(h.home() / "zdot" / ".zshrc", "# mine\n");
  auto in_that_zsh = h.env();
  in_that_zsh.push_back("ZDOTDIR=" + (h.home() / "zdot").string());
  const auto applied = testsupport::run_binary({"env", "apply"}, in_that_zsh);
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.out.find("  rc      " + (h.home() / ".zshenv").string() + "\n"), std::string::npos) << applied.out;
  EXPECT_FALSE(fs::exists(h.home() / "zdot" / ".zshenv"));
  for (const std::vector<std::string>& shell : {std::vector<std::string>{zsh, "-c"}, {zsh, "-i", "-c"}, {zsh, "-l", "-c"}})
    EXPECT_EQ(h.in(shell, "KIMI_BASE_URL"), KIMI) << shell[1];
  const auto status = testsupport::run_binary({"env", "status"}, in_that_zsh);
  EXPECT_EQ(status_of(status.out, "KIMI_BASE_URL", "zsh terminals"), "[MATCH] '" + KIMI + "'") << status.out;
}

// What status says each kind of new shell gets is what that shell prints:
// a new terminal (bash -i reads .bashrc) and a login shell (bash -l reads
// .profile, which sources .bashrc first) with the lines a user adds after
// the apply.
TEST(EnvShells, StatusSaysWhatANewTerminalAndALoginShellGet) {
  struct Case {
    const char* name;
    std::string bashrc_after;   // appended to .bashrc after the apply
    std::string profile_after;  // appended to .profile after the apply
    std::map<std::string, std::string> files;
    std::string terminal, login;  // what status shows for KIMI_BASE_URL ("" = as the shells print)
  };
  const Case cases[] = {
      {"an export of the user's below the block in .bashrc", "export KIMI_BASE_URL=https://mine/v1\n", "", {}, "", ""},
      {"an export of the user's below the block in .profile", "", "export KIMI_BASE_URL=https://mine/v1\n", {}, "", ""},
      {"a sourced glob", "for f in ~/.bashrc.d/*.sh; do . \"$f\"; done\n", "",
       {{".bashrc.d/10-kimi.sh", "export KIMI_BASE_URL=https://glob/v1\n"}}, "", ""},
      {"two names on one export line", "export EDITOR=vi KIMI_BASE_URL=https://two/v1\n", "", {}, "", ""},
      {"declare -x", "declare -x KIMI_BASE_URL=https://declared/v1\n", "", {}, "", ""},
      {"export -n", "export -n KIMI_BASE_URL\n", "", {}, "", ""},
      {"a file that cannot be followed", ". \"$MY_DOTFILES/env.sh\"\n", "", {},
       "[UNKNOWN] (cannot be told: <home>/.bashrc runs `. \"$MY_DOTFILES/env.sh\"`, which cannot be followed)", ""},
      {"text evaluated when the shell runs", "eval \"$(cat ~/.myenv)\"\n", "",
       {{".myenv", "export KIMI_BASE_URL=https://mine/v1\n"}},
       "[UNKNOWN] (cannot be told: <home>/.bashrc runs `eval \"$(cat ~/.myenv)\"`, which cannot be followed)", ""},
  };
  const std::vector<std::string> terminal = {"/bin/bash", "-i", "-c"};
  const std::vector<std::string> login = {"/bin/bash", "-l", "-c"};
  for (const auto& c : cases) {
    Home h;
    UserHome::write(h.home() / ".profile", DEBIAN_PROFILE);
    UserHome::write(h.bashrc(), DEBIAN_BASHRC);
    ASSERT_EQ(h.run({"env", "apply"}).status, 0) << c.name;
    UserHome::write(h.bashrc(), UserHome::read(h.bashrc()) + c.bashrc_after);
    UserHome::write(h.home() / ".profile", UserHome::read(h.home() / ".profile") + c.profile_after);
    for (const auto& [name, text] : c.files) UserHome::write(h.home() / name, text);
    const auto status = h.run({"env", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const auto want = [&](const std::string& given, const std::vector<std::string>& shell) {
      return given.empty() ? as_status(h.in(shell, "KIMI_BASE_URL"), KIMI)
                           : common::replace_all(given, "<home>", h.home().string());
    };
    EXPECT_EQ(status_of(status.out, "KIMI_BASE_URL", "bash terminals"), want(c.terminal, terminal))
        << c.name << "\n" << status.out;
    EXPECT_EQ(status_of(status.out, "KIMI_BASE_URL", "bash login shells"), want(c.login, login))
        << c.name << "\n" << status.out;
    if (c.terminal.empty()) {
      EXPECT_EQ(status_of(status.out, "ANTHROPIC_BASE_URL", "bash terminals"), "[MATCH] '" + ANTHROPIC + "'")
          << c.name;
    }
  }
}

// Profiles are bytes: each kind of .bashrc is edited without touching a
// byte outside the block, or named with the reason and the next step while
// .profile is still routed; the apply then ends with status 1.
TEST(EnvShells, ProfilesOfAnyKindAreEditedOrNamed) {
  const std::string profile = "export EDITOR=vim\n";
  struct Case {
    const char* name;
    std::function<void(const Home&)> make;
    std::string failure;  // after the path; "" when the profile is edited
  };
  const Case cases[] = {
      {"Latin-1 bytes", [](const Home& h) { UserHome::write(h.bashrc(), "# caf\xe9 cr\xe8me\nalias ll='ls -l'\n"); }, ""},
      {"CR LF lines", [](const Home& h) { UserHome::write(h.bashrc(), "alias ll='ls -l'\r\nexport EDITOR=vi\r\n"); }, ""},
      {"a sourced glob",
       [](const Home& h) {
         UserHome::write(h.bashrc(), "for f in ~/.bashrc.d/*.sh; do . \"$f\"; done\n");
         UserHome::write(h.home() / ".bashrc.d" / "a.sh", "alias x=y\n");
       },
       ""},
      {"a dangling link", [](const Home& h) { fs::create_symlink(h.home() / "dotfiles" / "bashrc", h.bashrc()); },
       " is a symbolic link to <home>/dotfiles/bashrc, which does not exist: restore that file, or remove the link"},
      {"a FIFO", [](const Home& h) { ASSERT_EQ(::mkfifo(h.bashrc().c_str(), 0600), 0); },
       " is a FIFO, not a regular file: replace it with a regular file"},
      {"read-only",
       [](const Home& h) {
         UserHome::write(h.bashrc(), "alias ll='ls -l'\n");
         fs::permissions(h.bashrc(), fs::perms(0444));
       },
       " is read-only: make it writable (chmod u+w <bashrc>)"},
  };
  for (const auto& c : cases) {
    Home h;
    UserHome::write(h.home() / ".profile", profile);
    c.make(h);
    const auto before = snapshot(h.home());
    const auto applied = h.run({"env", "apply"});
    expect_plain_words(applied.out + applied.err, c.name);
    EXPECT_NE(UserHome::read(h.home() / ".profile").find("tessary-orvo env BEGIN"), std::string::npos) << c.name;
    EXPECT_EQ(h.in({"/bin/bash", "-l", "-c"}, "ANTHROPIC_BASE_URL"), ANTHROPIC) << c.name;
    if (c.failure.empty()) {
      EXPECT_EQ(applied.status, 0) << c.name << applied.out << applied.err;
      EXPECT_EQ(h.in({"/bin/bash", "-i", "-c"}, "ANTHROPIC_BASE_URL"), ANTHROPIC) << c.name;
    } else {
      EXPECT_EQ(applied.status, 1) << c.name;
      const std::string failure = common::replace_all(
          common::replace_all(c.failure, "<bashrc>", h.bashrc().string()), "<home>", h.home().string());
      EXPECT_NE(applied.out.find("  failed  " + h.bashrc().string() + failure +
                                 "; then run `quillmere-scrivan env apply` again\n"),
                std::string::npos)
          << c.name << "\n" << applied.out;
      EXPECT_NE(applied.err.find("could not edit " + h.bashrc().string()), std::string::npos) << applied.err;
    }
    const auto removed = h.run({"env", "remove"});
    EXPECT_EQ(removed.status, 0) << c.name << removed.out << removed.err;
    expect_plain_words(removed.out + removed.err, c.name);
    auto after = snapshot(h.home());
    std::erase_if(after, [](const auto& e) { return e.first.starts_with(".config/") || e.first == ".config/"; });
    EXPECT_EQ(after, before) << c.name << ": byte for byte";
  }
}

// fish reads every file of its conf.d: a file we write there that another
// user can replace (it is theirs, or it lies in a folder of theirs, by a
// link to the file, to conf.d or to ~/.config/fish) would run that user's
// lines in each of the user's shells. Such a target is named and left
// alone; one that links to a folder of the user's own is written.
TEST(EnvShells, AFishFileInAnotherUsersHandsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  const std::string fish = shell_path("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed";
  struct Case {
    const char* name;
    // Makes the layout under the home and the other user's folder `other`.
    std::function<void(const fs::path& home, const fs::path& other)> make;
    std::string failure;  // after the file's path; "" when the file is written
  };
  const std::string file = "quillmere-scrivan-env.fish";
  const Case cases[] = {
      {"conf.d a link to another user's folder",
       [](const fs::path& home, const fs::path& other) {
         fs::create_directories(other / "conf.d");
         fs::create_directories(home / ".config/fish");
         fs::create_symlink(other / "conf.d", home / ".config/fish/conf.d");
       },
       " would be written in <other>/conf.d, a folder of user nobody (uid 65534)"},
      {"~/.config/fish a link to another user's folder, conf.d not made yet",
       [](const fs::path& home, const fs::path& other) {
         fs::create_directories(other / "fish");
         fs::create_directories(home / ".config");
         fs::create_symlink(other / "fish", home / ".config/fish");
       },
       " would be written in <other>/fish, a folder of user nobody (uid 65534)"},
      {"the file a link to another user's file",
       [file](const fs::path& home, const fs::path& other) {
         UserHome::write(other / "env.fish", "# theirs\n");
         fs::create_directories(home / ".config/fish/conf.d");
         fs::create_symlink(other / "env.fish", home / ".config/fish/conf.d" / file);
       },
       " belongs to user nobody (uid 65534)"},
      {"conf.d a link to a folder of the user's own",
       [](const fs::path& home, const fs::path&) {
         fs::create_directories(home / "dotfiles/fish-conf.d");
         fs::create_directories(home / ".config/fish");
         fs::create_symlink(home / "dotfiles/fish-conf.d", home / ".config/fish/conf.d");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h(fish);
    const fs::path other = h.dir.path() / "other";
    fs::create_directories(other);
    c.make(h.home(), other);
    // Theirs, and open to everyone, as a shared folder may be.
    for (const auto& e : fs::recursive_directory_iterator(other)) ::lchown(e.path().c_str(), 65534, 65534);
    ::chown(other.c_str(), 65534, 65534);
    fs::permissions(other, fs::perms::all);
    const auto before = snapshot(other);

    const auto applied = h.run({"env", "apply"});
    expect_plain_words(applied.out + applied.err, c.name);
    const fs::path target = h.home() / ".config/fish/conf.d" / file;
    if (c.failure.empty()) {
      EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
      EXPECT_EQ(h.in({fish, "-c"}, "KIMI_BASE_URL"), KIMI);
      EXPECT_TRUE(fs::exists(h.home() / "dotfiles/fish-conf.d" / file));
    } else {
      EXPECT_EQ(applied.status, 1) << applied.out << applied.err;
      const std::string failure = common::replace_all(c.failure, "<other>", other.string());
      EXPECT_NE(applied.out.find("  failed  " + target.string() + failure), std::string::npos) << applied.out;
      EXPECT_EQ(snapshot(other), before) << "nothing written in the other user's folder";
      // The user's other shells are still routed.
      EXPECT_EQ(h.in({"/bin/bash", "-i", "-c"}, "KIMI_BASE_URL"), KIMI);
    }
  }
}

// Each name gets one line that says what happened to it, every such line is
// true of the files afterwards, and a remove that could not take the block
// out ends with status 1.
TEST(EnvShells, EachNameGetsOneTrueLine) {
  const auto lines_naming = [](const std::string& out, const std::string& name) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.find(" " + name + " ") != std::string::npos || line.find(" " + name + "=") != std::string::npos)
        found.push_back(line);
    return found;
  };
  const std::string start = "alias ll='ls -l'\n";

  // A profile made read-only after the apply keeps its block.
  {
    Home h;
    UserHome::write(h.bashrc(), start);
    ASSERT_EQ(h.run({"env", "apply"}).status, 0);
    fs::permissions(h.bashrc(), fs::perms(0444));
    const auto refused = h.run({"env", "remove"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    for (const char* name : NAMES) {
      const auto lines = lines_naming(refused.out, name);
      ASSERT_EQ(lines.size(), 1u) << name << "\n" << refused.out;
      EXPECT_TRUE(lines[0].starts_with("  not removed " + std::string(name) + "  ")) << lines[0];
    }
    EXPECT_NE(UserHome::read(h.bashrc()).find("tessary-orvo env BEGIN"), std::string::npos);
    EXPECT_EQ(h.in({"/bin/bash", "-i", "-c"}, "KIMI_BASE_URL"), KIMI) << "what \"not removed\" says";
    EXPECT_NE(refused.out.find("  failed   " + h.bashrc().string() + " is read-only"), std::string::npos)
        << refused.out;
    fs::permissions(h.bashrc(), fs::perms(0644));
    const auto done = h.run({"env", "remove"});
    EXPECT_EQ(done.status, 0) << done.out;
    for (const char* name : NAMES) {
      const auto lines = lines_naming(done.out, name);
      ASSERT_EQ(lines.size(), 1u) << name << "\n" << done.out;
      EXPECT_TRUE(lines[0].starts_with("  removed  " + std::string(name) + "  ")) << lines[0];
    }
    EXPECT_EQ(UserHome::read(h.bashrc()), start);
    EXPECT_EQ(h.in({"/bin/bash", "-i", "-c"}, "KIMI_BASE_URL"), "<unset>");
  }

  // A line edited inside the block is the user's: env remove and uninstall
  // name it once, as kept, and never as removed, in whichever profile the
  // user edited it (.profile sources .bashrc first, as Debian's does).
  struct Edit {
    const char* profile;
    std::vector<std::string> reader;  // the shell that reads the edited profile
  };
  const Edit edits[] = {{".bashrc", {"/bin/bash", "-i", "-c"}}, {".profile", {"/bin/bash", "-l", "-c"}}};
  for (const auto& edit : edits)
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"env", "remove"}, std::vector<std::string>{"uninstall"}}) {
      const std::string what = command[0] + " after an edit in " + edit.profile;
      Home h;
      UserHome::write(h.bashrc(), start);
      UserHome::write(h.home() / ".profile", DEBIAN_PROFILE);
      const fs::path edited = h.home() / edit.profile;
      const std::string original = UserHome::read(edited);
      ASSERT_EQ(h.run({"env", "apply"}).status, 0);
      std::string text = UserHome::read(edited);
      const std::string ours = "export OPENAI_API_BASE='" + B + "/providers/auto/v1'";
      ASSERT_NE(text.find(ours), std::string::npos);
      text.replace(text.find(ours), ours.size(), "export OPENAI_API_BASE='https://mine/v1'");
      UserHome::write(edited, text);
      const auto r = h.run(command);
      EXPECT_EQ(r.status, 0) << what << r.out << r.err;
      if (command[0] == "env") {
        for (const char* name : NAMES) EXPECT_EQ(lines_naming(r.out, name).size(), 1u) << what << name << "\n" << r.out;
        EXPECT_NE(r.out.find("  left alone OPENAI_API_BASE  (your own line, kept outside the removed block)\n"),
                  std::string::npos)
            << what << r.out;
      } else {
        std::size_t mentions = 0;
        for (std::size_t at = r.out.find("environment:OPENAI_API_BASE"); at != std::string::npos;
             at = r.out.find("environment:OPENAI_API_BASE", at + 1))
          ++mentions;
        EXPECT_EQ(mentions, 1u) << what << r.out;
        EXPECT_NE(r.out.find("Left as you set it: environment:OPENAI_API_BASE"), std::string::npos) << what << r.out;
      }
      EXPECT_EQ(UserHome::read(edited), original + "export OPENAI_API_BASE='https://mine/v1'\n") << what;
      EXPECT_EQ(h.in(edit.reader, "OPENAI_API_BASE"), "https://mine/v1") << what;
      EXPECT_EQ(h.in({"/bin/bash", "-i", "-c"}, "KIMI_BASE_URL"), "<unset>") << what << ": what \"removed\" says";
      EXPECT_EQ(h.in({"/bin/bash", "-l", "-c"}, "KIMI_BASE_URL"), "<unset>") << what << ": what \"removed\" says";
    }
}

}  // namespace
