#include "harness/cli_first_run.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <spawn.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "harness/onboarding_record.hpp"
#include "tessary_orvo/consent.hpp"
#include "tessary_orvo/file_io.hpp"
#include "tessary_orvo/paths.hpp"

extern char** environ;

namespace harness {

FirstRunSteps default_first_run_steps() {
  return {
      [] { return tessary_orvo::has_required_consent(); },
      [] { return is_onboarding_complete(); },
      [] { return _launch_packaged_tray(); },
      [] { return _run_first_run_window(); },
      [] { return _show_first_run_console(); },
  };
}

std::optional<int> launch_without_arguments(const FirstRunSteps& steps) {
  try {
    if (steps.has_required_consent() && steps.is_onboarding_complete() && steps.launch_packaged_tray())
      return 0;
    if (auto window = steps.run_first_run_window()) return *window;
    steps.show_first_run_console();
  } catch (const std::exception&) {
    // A component that cannot be loaded or a check that fails: the console
    // wizard still works.
  }
  return std::nullopt;
}

int run_wizard_window(const RuntimeStarter&) {
  throw SetupWindowUnavailable("the setup window is not available in this build");
}

std::optional<int> _run_first_run_window(const std::function<int(const RuntimeStarter&)>& window,
                                         const std::function<bool()>& show_failure_message_box) {
  try {
    return window([] { return _launch_packaged_tray(); });
  } catch (const std::exception& e) {
    try {
      tessary_orvo::write_file_atomically(tessary_orvo::config_write_path("first-run-ui.log"),
                                          error_type_name(e) + ": " + e.what() + "\n");
    } catch (const std::exception&) {
    }
    // "Quillmere Scrivan could not open its setup window. Please reinstall
    // this version or run quillmere-scrivan init in a terminal." is a
    // Windows message box; without one the console wizard follows.
    if (show_failure_message_box && show_failure_message_box()) return 1;
    return std::nullopt;
  }
}

bool _show_first_run_console() { return false; }

std::optional<std::filesystem::path> _packaged_tray_executable() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec || !std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

bool _launch_packaged_tray() {
  auto exe = _packaged_tray_executable();
  if (!exe) return false;
  spawn_detached(*exe, {"tray"}, exe->parent_path());
  return true;
}

void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_directory) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  };
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());

  std::string program_text = program.string();
  std::vector<std::string> words{program_text};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  cleanup();
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program_text);
}

std::string error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace harness
