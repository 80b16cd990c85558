// The proxy as a systemd user service: one unit file under
// ~/.config/systemd/user whose service runs `<launcher> start --port <port>`,
// driven with `systemctl --user`. Packaged products get a unit of their own
// ("quillmere-<product>", with the product in the service's environment);
// anything else shares "tessary-harness".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "programs/service/base.hpp"

namespace programs::service {

/// "quillmere-<product>" for a packaged product (scrivan, dialex, lattis,
/// wardel; exact case), "tessary-harness" otherwise.
std::string _service_name(const std::optional<std::string>& product = std::nullopt);
/// ~/.config/systemd/user/<service_name>.service
std::filesystem::path _unit_path(const std::string& service_name);

/// The unit text: 14 lines, 15 for a packaged product (its Environment
/// line right above ExecStart). The launcher is written as one systemd word:
/// unchanged when it holds no blank, quote, backslash, "%" or "$", else
/// double-quoted with those escaped, so a path with a blank still names
/// this program.
std::string build_unit(const std::string& executable, std::int64_t port,
                       const std::optional<std::string>& product = std::nullopt);

struct CommandResult {
  std::vector<std::string> args;
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};

/// A command that ended with a non-zero status (127: not found).
class CommandFailed : public std::runtime_error {
 public:
  explicit CommandFailed(CommandResult result);
  const CommandResult& result() const { return result_; }

 private:
  CommandResult result_;
};

/// Runs `cmd` without a shell and waits for it (no time limit), its output
/// and errors captured. A program that cannot be found gives status 127 with
/// the not-found text as its error output. With `check`, a non-zero status
/// throws CommandFailed.
CommandResult _run(const std::vector<std::string>& cmd, bool check = true);

class SystemdServiceManager : public ServiceManager {
 public:
  explicit SystemdServiceManager(const std::optional<std::string>& product = std::nullopt);

  void install(const std::string& executable, std::int64_t port,
               const std::optional<std::string>& product = std::nullopt) override;
  void uninstall() override;
  void start() override;
  void stop() override;
  ServiceState query(std::int64_t port) override;

  const std::optional<std::string>& product() const { return product_; }
  const std::string& service_name() const { return service_name_; }
  const std::filesystem::path& unit_path() const { return unit_path_; }

 private:
  void select(const std::optional<std::string>& product);

  std::optional<std::string> product_;
  std::string service_name_;
  std::filesystem::path unit_path_;
};

}  // namespace programs::service
