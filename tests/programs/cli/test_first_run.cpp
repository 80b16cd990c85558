// The launch without arguments: which step runs, what ends the process, and
// the detached tray start; plus the onboarding record it reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "programs/cli/first_run.hpp"
#include "settings/proxy_config/onboarding_record.hpp"
#include "support/user_home.hpp"
#include "engine/consent.hpp"
#include "engine/desktop/memory_desktop.hpp"

namespace {

using testsupport::UserHome;

// Fake steps that record the order in which they ran.
struct Script {
  // These flags are the answers the fake steps give. With the defaults, consent, onboarding and
  // tray all say no, so an empty Script takes the path down to the console.
  bool consent = false;
  bool onboarding = false;
  bool tray = false;
  // An empty value stands for a window step that came to no result, and the launch then goes on to
  // the console. A number ends the launch with that number as its status.
  std::optional<int> window;
  bool throw_in_consent = false;
  std::vector<std::string> calls;

  // The steps are filled by position, so the order of the lambdas must match the order of the
  // members of FirstRunSteps. They hold a pointer to this Script, which must stay alive and in
  // place while they can still be called.
  programs::cli::FirstRunSteps steps() {
    return {
        [this] {
          // The call is recorded before the throw, so a check that fails still shows up in the
          // order of calls.
          calls.push_back("consent");
          if (throw_in_consent) throw std::runtime_error("consent record unreadable");
          return consent;
        },
        [this] {
          calls.push_back("onboarding");
          return onboarding;
        },
        [this] {
          calls.push_back("tray");
          return tray;
        },
        [this] {
          calls.push_back("window");
          return window;
        },
        [this] {
          // No field sets this answer. The cases look at whether the console was reached, and
          // expect an empty status when it was.
          calls.push_back("console");
          return false;
        },
    };
  }
};

using Calls = std::vector<std::string>;

// Each case runs the launch on its own Script and compares both the returned status and the
// recorded order, so a step that runs too early or once too often fails even when the status is
// right.
TEST(FirstRun, StepsStopAtTheFirstFalseAndDecideTheStatus) {
  struct Case {
    std::string name;
    Script script;
    std::optional<int> status;
    Calls calls;
  };
  // Take "no executable for the tray": consent and onboarding say yes, the tray says no, the
  // window gives 0, so the status is 0 after four calls. When the consent check throws, neither
  // window nor console is called and the status is empty. The steps are made after the vector is
  // complete, so their pointers refer to the elements in place.
  std::vector<Case> cases = {
      {"set up: tray started", {.consent = true, .onboarding = true, .tray = true}, 0, {"consent", "onboarding", "tray"}},
      {"no consent: onboarding not read", {.window = 0}, 0, {"consent", "window"}},
      {"onboarding for another profile", {.consent = true, .window = 0}, 0, {"consent", "onboarding", "window"}},
      {"no executable for the tray", {.consent = true, .onboarding = true, .window = 0}, 0,
       {"consent", "onboarding", "tray", "window"}},
      {"wizard stopped with 3", {.window = 3}, 3, {"consent", "window"}},
      {"window closed early", {.window = 1}, 1, {"consent", "window"}},
      {"no window, no box: console wizard", {}, std::nullopt, {"consent", "window", "console"}},
      {"check fails: console wizard without console step", {.throw_in_consent = true}, std::nullopt, {"consent"}},
  };
  // The reference is not const because steps() hands out closures that write into the script of
  // this very element.
  for (auto& c : cases) {
    EXPECT_EQ(programs::cli::launch_without_arguments(c.script.steps()), c.status) << c.name;
    EXPECT_EQ(c.script.calls, c.calls) << c.name;
  }
}

// The log line is the type name of the exception without its namespace, a colon and a blank, the
// message and a line break. Both the type name and the exact text are compared here.
TEST(FirstRun, WindowThatCannotOpenIsLoggedAndFallsBack) {
  UserHome home;
  auto missing_toolkit = [](const programs::cli::RuntimeStarter&) -> int {
    throw programs::cli::SetupWindowUnavailable("no window toolkit");
  };
  // The second argument stands for the message box. It returns false, meaning that nobody was
  // told, so the result stays empty and the caller can still turn to the console.
  EXPECT_EQ(programs::cli::_run_first_run_window(missing_toolkit, [] { return false; }), std::nullopt);
  EXPECT_EQ(UserHome::read(home.config_dir() / "first-run-ui.log"), "SetupWindowUnavailable: no window toolkit\n");

  // With a message box the user is told and the process ends with 1; the
  // log holds only the latest failure.
  auto other = [](const programs::cli::RuntimeStarter&) -> int { throw std::runtime_error("display gone"); };
  EXPECT_EQ(programs::cli::_run_first_run_window(other, [] { return true; }), 1);
  EXPECT_EQ(UserHome::read(home.config_dir() / "first-run-ui.log"), "runtime_error: display gone\n");

  // The window's own result passes through.
  EXPECT_EQ(programs::cli::_run_first_run_window([](const programs::cli::RuntimeStarter&) { return 3; }), 3);
  // Without a display there is neither a window nor a box.
  home.env.unset("DISPLAY").unset("WAYLAND_DISPLAY");
  EXPECT_EQ(programs::cli::_run_first_run_window(), std::nullopt);
  // Only the type name is compared, since the words after it come from the default way of opening
  // a window and not from this test.
  EXPECT_TRUE(UserHome::read(home.config_dir() / "first-run-ui.log").starts_with("SetupWindowUnavailable: "));
}

// A desktop that opens but cannot make the setup window: the launch shows
// the one error box and ends with 1; without the box it goes on in the
// console, as it does when no desktop opens at all.
TEST(FirstRun, DesktopWithoutASetupWindowShowsTheErrorBox) {
  namespace desktop = engine::desktop;
  struct Case {
    std::string name;
    // This decides whether the opener returns the in-memory desktop or throws, while dialogs_work
    // decides whether an opened desktop can show the error box.
    bool desktop_opens;
    bool dialogs_work;
    std::optional<int> status;
    Calls calls;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"box shown", true, true, 1, {"consent", "window"},
       "SetupWindowUnavailable: no setup window in this desktop\n"},
      {"box cannot show either", true, false, std::nullopt, {"consent", "window", "console"},
       "SetupWindowUnavailable: no setup window in this desktop\n"},
      {"no desktop", false, true, std::nullopt, {"consent", "window", "console"},
       "SetupWindowUnavailable: cannot open the display\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome home;
    auto memory = std::make_shared<desktop::MemoryDesktop>();
    // This is set in every case, so an opened desktop still fails when asked for the setup window.
    // In the "no desktop" case the opener throws first and the setting plays no part, which is why
    // the log text differs.
    memory->fail_window = true;
    memory->fail_dialogs = !c.dialogs_work;
    // The opener captures by reference and is used only within this turn of the loop, while the
    // case and the desktop are alive.
    const programs::cli::DesktopOpener open = [&]() -> std::shared_ptr<desktop::Desktop> {
      if (!c.desktop_opens) throw desktop::DesktopUnavailable("cannot open the display");
      return memory;
    };
    Script script;
    auto steps = script.steps();
    // Only the window step is replaced. The old step is copied into record before the assignment
    // takes place, so "window" is still entered in the calls. A reference to the member instead of
    // a copy would make the new step call itself without end.
    steps.run_first_run_window = [&, record = steps.run_first_run_window] {
      record();
      return programs::cli::_run_first_run_window_on(open);
    };
    EXPECT_EQ(programs::cli::launch_without_arguments(steps), c.status);
    EXPECT_EQ(script.calls, c.calls);
    EXPECT_EQ(UserHome::read(home.config_dir() / "first-run-ui.log"), c.log);
    // The dialogs are read from the in-memory desktop after the launch, so they cover whatever the
    // whole run tried to show.
    const auto dialogs = memory->dialogs();
    // A status is expected only where the box was shown, so it also tells which dialogs to expect.
    // The size is asserted first because the next lines read element 0.
    if (c.status) {
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0].kind, "alert");  // the error box with its one OK
      EXPECT_EQ(dialogs[0].title, "Quillmere Scrivan setup");
      EXPECT_EQ(dialogs[0].text,
                "Quillmere Scrivan could not open its setup window. Please reinstall this version or run "
                "quillmere-scrivan init in a terminal.");
    } else {
      EXPECT_TRUE(dialogs.empty());
    }
  }
}

TEST(FirstRun, LogThatCannotBeWrittenIsIgnored) {
  UserHome home;
  // A plain file takes the name that the directory needs, so no log can be created below it. The
  // result must be the same empty one as without a display, not an exception from the logging.
  UserHome::write(home.path() / ".quillmere-orvo", "a file where the directory belongs");
  home.env.unset("DISPLAY").unset("WAYLAND_DISPLAY");
  EXPECT_EQ(programs::cli::_run_first_run_window(), std::nullopt);
}

TEST(FirstRun, DefaultStepsWithoutConsentGoToTheConsoleWizard) {
  UserHome home;
  home.env.unset("DISPLAY").unset("WAYLAND_DISPLAY");
  // With no argument the real steps run. The fresh home holds no consent and there is no display,
  // so the launch ends with the empty status.
  EXPECT_EQ(programs::cli::launch_without_arguments(), std::nullopt);
  // The log file is the trace that the window step was really tried before the console.
  EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "first-run-ui.log"));
}

TEST(FirstRun, TrayExecutableIsTheRunningProgram) {
  auto exe = programs::cli::_packaged_tray_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
  EXPECT_TRUE(exe->is_absolute());
}

// A listening loopback socket on a free port, closed with the object.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    // The braces set the port to 0, which asks the system to choose a free one. getsockname then
    // reads the chosen number back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls run from left to right and stop at the first failure. The order matters: the port
    // is known only once bind has succeeded.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    // The port in the structure is in network byte order and must be turned round before it is
    // written into a configuration or an argument.
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

int closed_port() {
  // The return value is copied before the destructor closes the socket, so the caller gets a port
  // on which this listener no longer answers.
  Listener l;
  return l.port;  // free again once the listener is gone
}

// This stands in for starting processes: it keeps the arguments of each start in order and
// launches nothing. The closure points to this object, which must outlive the spawner.
struct Spawned {
  std::vector<std::vector<std::string>> calls;
  programs::cli::Spawner spawner() {
    return [this](const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& cwd) {
      // The working directory is checked at each start and must be the directory that holds the
      // program.
      EXPECT_EQ(cwd, program.parent_path());
      calls.push_back(args);
    };
  }
};

TEST(FirstRun, OnboardingRuntimeWithoutAGraphicalSessionStartsWhatIsNotRunning) {
  // The listener stays open until the end of the test, so the configured proxy port counts as
  // running. The core port is closed, which leaves the core as the one thing to start.
  Listener proxy;
  const int core = closed_port();
  UserHome home;
  home.env.unset("DISPLAY").unset("WAYLAND_DISPLAY");
  UserHome::write(home.config_dir() / "harness.toml",
                  "[harness]\nlisten_port = " + std::to_string(proxy.port) +
                      "\n\n[tessary]\ncore_url = \"http://127.0.0.1:" + std::to_string(core) + "\"\n");
  Spawned spawned;
  EXPECT_TRUE(programs::cli::_launch_onboarding_runtime(spawned.spawner()));
  using Calls = std::vector<std::vector<std::string>>;
  // The port is taken out of core_url: with a core port of 41000 the expected start is api --port
  // 41000. No start for the proxy may appear.
  EXPECT_EQ(spawned.calls, (Calls{{"api", "--port", std::to_string(core)}}));

  // Neither running: the core first, then the proxy.
  UserHome::write(home.config_dir() / "harness.toml",
                  "[harness]\nlisten_port = " + std::to_string(closed_port()) +
                      "\n\n[tessary]\ncore_url = \"http://localhost:" + std::to_string(closed_port()) + "/\"\n");
  // The second configuration writes the core address with localhost and a closing slash, so both
  // forms of the URL have to be understood.
  Spawned both;
  EXPECT_TRUE(programs::cli::_launch_onboarding_runtime(both.spawner()));
  ASSERT_EQ(both.calls.size(), 2u);
  EXPECT_EQ(both.calls[1], (std::vector<std::string>{"start", "--detached"}));
  EXPECT_EQ(both.calls[0].front(), "api");
  // The ports were drawn while the file was being written and are not kept, so the number of words
  // is checked instead of the port itself.
  EXPECT_EQ(both.calls[0].size(), 3u);  // on the configured port
}

TEST(FirstRun, OnboardingRuntimeWithAGraphicalSessionStartsTheTray) {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    UserHome home;
    // Both variables are removed before one is set, so each turn shows that this variable alone is
    // enough, whatever the test was started with.
    home.env.unset("DISPLAY").unset("WAYLAND_DISPLAY").set(variable, "x-0");
    UserHome::write(home.config_dir() / "harness.toml",
                    "[harness]\nlisten_port = " + std::to_string(closed_port()) +
                        "\n\n[tessary]\ncore_url = \"http://127.0.0.1:" + std::to_string(closed_port()) + "\"\n");
    Spawned spawned;
    EXPECT_TRUE(programs::cli::_launch_onboarding_runtime(spawned.spawner()));
    // Neither port has a listener, yet the tray is the single start: with a graphical session
    // there is no separate start for the core or the proxy.
    EXPECT_EQ(spawned.calls, (std::vector<std::vector<std::string>>{{"tray"}})) << variable;
  }
}

// --- onboarding record ----------------------------------------------------------

std::string onboarding(const std::string& product, const std::string& completed_at_json,
                       const std::string& schema = "quillmere.onboarding/v1") {
  // The completion time is inserted as raw JSON, so the caller brings the quotes: "\"t\"" gives a
  // string, while "5" gives a number.
  return "{\n  \"completed_at\": " + completed_at_json + ",\n  \"product\": \"" + product +
         "\",\n  \"schema\": \"" + schema + "\",\n  \"updated_at\": \"x\"\n}\n";
}

TEST(OnboardingRecord, CompletionTest) {
  struct Case {
    std::string name;
    // An empty value means that no record is written at all, which differs from a record with
    // broken content.
    std::optional<std::string> file;
    bool complete;
  };
  // A record counts when it is an object with the exact schema, the exact product name and a
  // completion time that is a string of at least one character. The time is not read as a date: a
  // single blank or "t" will do. Unreadable JSON gives false, not an exception.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"complete", onboarding("scrivan", "\"2026-01-02T03:04:05.678901+00:00\""), true},
      {"single blank counts", onboarding("scrivan", "\" \""), true},
      {"empty completion time", onboarding("scrivan", "\"\""), false},
      {"numeric completion time", onboarding("scrivan", "5"), false},
      {"capitalised product", onboarding("Scrivan", "\"t\""), false},
      {"other profile", onboarding("dialex", "\"t\""), false},
      {"later schema", onboarding("scrivan", "\"t\"", "quillmere.onboarding/v2"), false},
      {"array", std::string("[1]"), false},
      {"broken JSON", std::string("{\"schema\": "), false},
  };
  for (const auto& c : cases) {
    UserHome home;
    // This selects the profile that the record is compared with, so the record for dialex is valid
    // in itself but belongs to another profile.
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    if (c.file) UserHome::write(home.config_dir() / "onboarding.json", *c.file);
    EXPECT_EQ(settings::proxy_config::is_onboarding_complete(), c.complete) << c.name;
  }
}

TEST(OnboardingRecord, ExplicitProductAndLegacyDirectory) {
  UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  // The record lies only in the legacy directory, so the second check below can succeed only if
  // that place is read too.
  UserHome::write(home.legacy_config_dir() / "onboarding.json", onboarding("dialex", "\"t\""));
  EXPECT_FALSE(settings::proxy_config::is_onboarding_complete());
  // Blanks and capitals in the argument do not matter, so " DIALEX " matches the recorded
  // "dialex". The name in the record gets no such help: "Scrivan" is refused in the table above.
  EXPECT_TRUE(settings::proxy_config::is_onboarding_complete(" DIALEX "));
  EXPECT_FALSE(settings::proxy_config::is_onboarding_complete(""));  // empty: the selected profile
}

}  // namespace
