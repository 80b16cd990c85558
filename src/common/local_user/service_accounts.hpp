// Which system accounts run an installed service: a system unit of systemd
// (a *.service file in /etc/systemd/system, /run/systemd/system,
// /usr/local/lib/systemd/system, /usr/lib/systemd/system or
// /lib/systemd/system) whose User= names the account, by name or by number.
// A packaged model server is such a service (Ollama's installer writes
// ollama.service with User=ollama); the account of a web server, which takes
// it after starting as root, is not.
//
// The folders are read at each call, never cached. Plain Linux code;
// thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/local_user/peer_credentials.hpp"

namespace common::local_user {

/// The folders of the system's units, in systemd's order; tests name
/// others in QS_TEST_SYSTEMD_UNIT_DIRS (separated by ':').
std::vector<std::filesystem::path> system_unit_folders();

/// Whether the unit file `text` runs its service as the account `name`
/// (uid `uid`): the last User= of its [Service] section, blanks around it
/// trimmed, is the name or the number. Comment lines ("#", ";") are skipped.
bool unit_runs_as(std::string_view text, std::string_view name, uid_t uid);

/// Whether a *.service file in `folders` runs as the account `uid` (first
/// the unit named for the account, then every unit). False for a uid that
/// names no account, or when no folder can be read.
bool runs_installed_service(uid_t uid, const std::vector<std::filesystem::path>& folders);
bool runs_installed_service(uid_t uid);

/// judge_server_owner of the server end of the connected socket `fd` for
/// this process's effective uid, the machine's first ordinary uid, its user
/// database and its installed services (runs_installed_service). The server
/// is taken to be on this machine: clients call check_server_of_connected
/// (local_addresses.hpp), which asks that first.
ServerOwnerVerdict check_local_server(int fd, ServerOwners owners = ServerOwners::service_accounts_too);

}  // namespace common::local_user
