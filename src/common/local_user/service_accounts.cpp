/*
 * Decides whether a uid has an installed systemd service, and hands that test to the ownership
 * verdict on a connected local server. The folders come from the environment or a built-in list.
 * The unit named after the account is tried in each folder before any folder is scanned, and both
 * passes put a file through the same size and User= test.
 */
#include "common/local_user/service_accounts.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/local_user/peer_credentials.hpp"

namespace common::local_user {

namespace fs = std::filesystem;

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A unit file larger than this is no unit (and is not read whole).
constexpr std::uintmax_t kUnitLimit = 256 * 1024;

bool unit_file_runs_as(const fs::path& file, std::string_view name, uid_t uid) {
  std::error_code ec;
  // When file_size fails it returns the largest uintmax_t, so a file that vanishes between the two
  // calls also ends in false. Both calls follow symlinks, so a linked unit is judged by its
  // target.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kUnitLimit || ec) return false;
  return unit_runs_as(proc_net::read_file(file.c_str()), name, uid);
}

}  // namespace

std::vector<fs::path> system_unit_folders() {
  if (const char* test = std::getenv("QS_TEST_SYSTEMD_UNIT_DIRS"); test && *test) {
    std::vector<fs::path> out;
    std::string_view rest = test;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      // A colon at position 0 means an empty entry, which is skipped: "/a::/b" gives /a and /b.
      if (colon != 0) out.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return out;
  }
  return {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
          "/lib/systemd/system"};
}

bool unit_runs_as(std::string_view text, std::string_view name, uid_t uid) {
  bool in_service = false;
  std::string_view user;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      in_service = line == "[Service]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_service || eq == std::string_view::npos || trimmed(line.substr(0, eq)) != "User") continue;
    // A later User= replaces an earlier one, and an empty one clears it. The view stays valid
    // because only `text` moves, not the characters behind it.
    user = trimmed(line.substr(eq + 1));
  }
  return !user.empty() && (user == name || user == std::to_string(uid));
}

bool runs_installed_service(uid_t uid, const std::vector<fs::path>& folders) {
  const std::string name = user_name(uid);
  if (name.empty()) return false;
  for (const fs::path& folder : folders)
    if (unit_file_runs_as(folder / (name + ".service"), name, uid)) return true;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // A folder that cannot be opened, or fails midway, ends only its own scan; the next folder is
    // still tried.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".service" && unit_file_runs_as(it->path(), name, uid)) return true;
  }
  return false;
}

bool runs_installed_service(uid_t uid) { return runs_installed_service(uid, system_unit_folders()); }

ServerOwnerVerdict check_local_server(int fd, ServerOwners owners) {
  // Passed as a callable, so unit files are read only if judge_server_owner calls it.
  const auto runs_service = [](uid_t uid) { return runs_installed_service(uid); };
  return judge_server_owner(server_user_of_connected(fd), ::geteuid(), first_ordinary_uid(), is_account, owners,
                            runs_service);
}

}  // namespace common::local_user
