// `install` and `uninstall`: start the proxy at every login (after consent
// and an explicit opt-in; without a user service manager nothing is written
// and the opt-in is not recorded), and the clean-up that removes that
// registration and takes back, in a fixed order, every edit made outside our
// own folders: the environment block, the MCP entries, the Codex and Grok
// Build providers, Continue's patched files and the shell hooks. Its output
// names each of them. Neither starts nor stops a proxy.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "settings/proxy_config/config.hpp"
#include "programs/service/manager.hpp"
#include "engine/consent.hpp"
#include "engine/mcp_tools/client_config.hpp"
#include "settings/paths.hpp"
#include "settings/product.hpp"
#include "engine/projects/shell_hook.hpp"
#include "engine/tool_config/agent_config.hpp"
#include "engine/tool_config/editor_config.hpp"
#include "engine/tool_config/env_setup.hpp"

namespace programs::cli {

namespace {

namespace fs = std::filesystem;

// The bytes below `path` (a file, or a folder's files); links are not followed.
std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  // A link to a folder takes this branch as well, because its own status is neither directory nor
  // regular file; it counts as 0 instead of the size of its target.
  if (!fs::is_directory(fs::symlink_status(path, ec))) {
    const auto size = fs::is_regular_file(fs::symlink_status(path, ec)) ? fs::file_size(path, ec) : 0;
    // On failure file_size returns the largest possible value, so the error code decides and a
    // failed lookup counts as 0.
    return ec ? 0 : size;
  }
  std::uintmax_t total = 0;
  // Folders without read permission are skipped. Another error while walking ends the loop, and
  // the sum reached so far is the result.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry;
    if (it->is_regular_file(entry) && !it->is_symlink(entry)) total += it->file_size(entry);
  }
  return total;
}

// Steps are 1024 and MB is the largest unit: 1 gives "1 byte", 1536 gives "1.5 KB", and 3 GB gives
// "3072.0 MB".
std::string size_text(std::uintmax_t bytes) {
  char buf[32];
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return buf;
}

// A path as a POSIX shell reads it back unchanged.
std::string shell_word(const std::string& text) {
  // Only text made wholly of these characters goes out bare. Empty text needs the quotes, since a
  // shell would otherwise see no argument at all.
  if (!text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
                           std::string::npos)
    return text;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What uninstall never deletes, each that exists named with its size and
// what it holds, then the one command that removes them.
void say_what_is_left() {
  struct Left {
    fs::path path;
    std::string holds;
  };
  std::vector<Left> left;
  // A variable that is set but empty counts as unset, so it cannot put an empty path into the
  // list.
  const auto env_path = [](const char* name) -> std::optional<fs::path> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return fs::path(v);
  };
  const fs::path home = settings::paths_detail::home_dir();
  const std::string memory = "the core database: memory, indexed code and recorded turns";
  // One entry covers the database: TY_DB_PATH wins, then TY_DATA_DIR, then .quillmere in the home
  // folder.
  if (auto db = env_path("TY_DB_PATH"))
    left.push_back({*db, memory});
  else
    left.push_back({env_path("TY_DATA_DIR").value_or(home / ".quillmere"), memory});
  left.push_back({settings::paths_detail::new_config_dir(), "settings, your consent record, logs and reports"});
  left.push_back({settings::paths_detail::legacy_config_dir(), "settings of an earlier release"});
  left.push_back({settings::paths_detail::new_cache_dir(), "cached files"});
  for (const char* shell : {"bash", "zsh", "fish"}) {
    // A shell whose profile path cannot be worked out is left out; the other shells are still
    // looked at.
    try {
      const fs::path profile = engine::projects::config_path_for_shell(shell);
      // The suffix is joined as text, because the path operator / would make it a child of the
      // profile.
      left.push_back({profile.string() + std::string(engine::projects::HOOK_BACKUP_SUFFIX),
                      "the copy of " + profile.string() + " that the cd hook kept"});
    } catch (const std::exception&) {
    }
  }
  // The link tools/run.sh and tools/test.sh make to put the command on PATH.
  const fs::path link = home / ".local" / "bin" / "quillmere-scrivan";
  // The link is listed only when its target has the command's file name too, so a link of that
  // name pointing to some other program stays out of the removal command.
  std::error_code link_error;
  if (fs::is_symlink(link, link_error) && fs::read_symlink(link, link_error).filename() == "quillmere-scrivan")
    left.push_back({link, "the link that puts `quillmere-scrivan` on PATH"});
  std::string removal;
  bool said = false;
  for (const auto& item : left) {
    std::error_code ec;
    // Looks at the entry itself, so a link whose target is gone is still listed. Entries that do
    // not exist are dropped, and the heading waits for the first one that does.
    if (!fs::exists(fs::symlink_status(item.path, ec))) continue;
    if (!said) std::cout << "Left in place (uninstall deletes no data):\n";
    said = true;
    // For a link the target is shown instead of a size, because rm removes the link and not what
    // it points to.
    const std::string size = fs::is_symlink(item.path, ec) ? "a link to " + fs::read_symlink(item.path, ec).string()
                                                           : size_text(size_of(item.path));
    std::cout << "  " << item.path.string() << " (" << size << "): " << item.holds << "\n";
    // Each word brings its own leading space, so the list can follow "rm -rf --" directly. The
    // "--" keeps a path that begins with a dash from being read as an option.
    removal += " " + shell_word(item.path.string());
  }
  if (!said) return;
  std::cout << "  provider keys you stored stay in the Secret Service (service \"quillmere\")\n"
            << "To remove the files too, stop the servers (quillmere-scrivan stop), then run:\n  rm -rf --" << removal
            << "\n";
}

// Undoes the managed edits; each item's label or error is appended, and
// what stays because it is the user's goes to `kept`.
void clean_up(std::vector<std::string>& removed, std::vector<std::string>& kept, std::vector<std::string>& errors) {
  namespace tc = engine::tool_config;
  // The lists belong to the caller and grow as each step finishes. If a later step throws, the
  // steps after it do not run, but what was already done is still reported.
  const auto env = tc::remove_proxy_env();
  for (const auto& [name, value] : env.removed) removed.push_back("environment:" + name);
  // Removed and restored variables share one list; for the user both mean that the managed value
  // is gone.
  for (const auto& [name, value] : env.restored) removed.push_back("environment:" + name);
  for (const auto& name : env.not_managed) kept.push_back("environment:" + name + " (your own value)");
  for (const auto& name : env.moved_out) kept.push_back("environment:" + name + " (your line, outside the block now)");
  for (const auto& failure : env.failed)
    errors.push_back(failure.message + "; then run `quillmere-scrivan uninstall` again");
  for (const auto& name : env.not_removed)
    errors.push_back("environment:" + name + " stays set by a profile that could not be edited");
  // Each of the three result loops works alike: an error outranks the removed or restored mark,
  // and an entry with neither is not mentioned.
  for (const auto& r : engine::mcp_tools::remove_all()) {
    if (r.error) errors.push_back(r.client + " MCP: " + *r.error);
    else if (r.removed) removed.push_back(r.client + " MCP");
  }
  for (const auto& r : tc::agent_config::remove_all()) {
    if (r.error) errors.push_back(r.client + " profile: " + *r.error);
    else if (r.removed) removed.push_back(r.client + " profile");
  }
  for (const auto& r : tc::editor_config::remove_all()) {
    if (r.error) errors.push_back("Continue: " + *r.error);
    else if (r.restored) removed.push_back("Continue:" + r.config_path.filename().string());
  }
  for (const auto& path : engine::projects::remove_known_hooks()) removed.push_back("shell hook:" + path.string());
}

}  // namespace

void _cmd_install(const ParsedArgs& args) {
  // Both refusals come before the configuration is read or the service manager is asked, and use
  // status 2; a failure of the service manager uses status 1.
  if (!engine::has_required_consent()) {
    std::cerr << "install refused: complete `quillmere-scrivan init` and accept the current terms/privacy first."
              << std::endl;
    exit_with(2);
  }
  if (!args.flag("yes_start_at_login")) {
    std::cerr << "install refused: start-at-login is optional and disabled by default.\n"
                 "It is recommended to avoid manual restarts. Re-run with --yes-start-at-login to opt in."
              << std::endl;
    exit_with(2);
  }
  const settings::proxy_config::Config config = settings::proxy_config::load_config();
  // A port given on the command line wins over the configured one. The chosen number is handed to
  // the service manager and repeated in the closing message.
  const std::int64_t port = args.integer("port").value_or(config.harness.listen_port);
  const std::string product = settings::selected_product();
  const std::string executable = service::find_executable(product);
  std::unique_ptr<service::ServiceManager> manager;
  try {
    manager = service::get_service_manager(product);
  } catch (const service::ServiceNotSupported& e) {
    std::cerr << "install: " << e.what() << std::endl;
    exit_with(1);
  }
  try {
    // The unsupported case has its own handler ahead of the general one because the messages
    // differ: here nothing was registered, while below a registration was begun and taken back.
    manager->install(executable, port, product);
  } catch (const service::ServiceNotSupported& e) {
    std::cerr << "install: " << e.what() << "; nothing was registered or changed." << std::endl;
    exit_with(1);
  } catch (const std::exception& e) {
    std::cerr << "install failed: " << e.what() << "; the registration was taken back, nothing was left behind."
              << std::endl;
    exit_with(1);
  }
  // The opt-in is recorded only for a registration that is in place.
  engine::set_start_at_login_opt_in(true);
  std::cout << "Proxy registered as a service that starts at login (port " << port << ").\n"
            << "Executable: " << executable << "\n"
            << "Run `quillmere-scrivan status` to confirm.\n";
  std::cout.flush();
}

// The registration goes first, and if that fails the command ends before any tool configuration is
// touched. After that, errors are collected instead of ending the run, so the user sees what was
// removed, what was kept and what is left before the status is decided.
void _cmd_uninstall(const ParsedArgs&) {
  std::unique_ptr<service::ServiceManager> manager;
  try {
    manager = service::get_service_manager(settings::selected_product());
  } catch (const service::ServiceNotSupported& e) {
    std::cerr << "uninstall: " << e.what() << std::endl;
    exit_with(1);
  }
  // Whether there was a registration to remove, asked before removing it.
  bool was_registered = true;
  // If the query fails the flag stays true, so the output speaks of a removed registration. The
  // answer only picks the wording; uninstall is called either way.
  try {
    was_registered =
        manager->query(settings::proxy_config::configured_listen_port()).status != service::ServiceStatus::not_installed;
  } catch (const std::exception&) {
  }
  try {
    manager->uninstall();
  } catch (const std::exception& e) {
    std::cerr << "uninstall failed: " << e.what() << std::endl;
    exit_with(1);
  }
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  std::vector<std::string> errors;
  try {
    // An exception from the clean-up becomes one more entry in the error list, so the report below
    // is still printed.
    clean_up(removed, kept, errors);
  } catch (const std::exception& e) {
    errors.push_back(e.what());
  }
  const auto joined = [](const std::vector<std::string>& items) {
    std::string line;
    // The separator goes before every label but the first: "a" and "b" give "a, b".
    for (const auto& label : items) line += (line.empty() ? "" : ", ") + label;
    return line;
  };
  std::cout << (was_registered ? "Proxy service registration removed.\n"
                               : "No proxy service was registered; there was no registration to remove.\n");
  // The "nothing left" sentence needs an empty error list as well, because after an error
  // something may still be in place.
  if (!removed.empty())
    std::cout << "Managed tool configuration removed: " << joined(removed) << "\n";
  else if (errors.empty())
    std::cout << "No managed tool configuration was left to remove (proxy variables, MCP entries, Codex, Grok Build "
                 "and Continue settings, shell hooks).\n";
  if (!kept.empty()) std::cout << "Left as you set it: " << joined(kept) << "\n";
  say_what_is_left();
  std::cout.flush();
  // Errors come last, after standard output is flushed, so the order holds when both streams go to
  // the same terminal. Status 1 lets a script notice the incomplete clean-up.
  if (!errors.empty()) {
    std::cerr << "Managed configuration cleanup was incomplete:\n";
    for (const auto& e : errors) std::cerr << "  " << e << "\n";
    std::cerr.flush();
    exit_with(1);
  }
}

}  // namespace programs::cli
