// Where a loopback server leaves its page key for its own user (see
// common/net/page_key.hpp): one private file per server and port in the
// configuration directory, written at each start once the port is held.
// The command line, the setup and the tray read it to open the dashboard
// with the key; nothing else reads it and nothing logs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

enum class KeyedServer { core, proxy };

/// ~/.quillmere-orvo/page-keys/core-PORT (or proxy-PORT). Creates nothing.
/// Throws std::runtime_error when the home directory cannot be determined.
std::filesystem::path page_key_path(KeyedServer server, std::uint16_t port);

/// The folder of the key files (and of the launchers' hand-off page), made
/// sure to be the user's alone with the configuration folder above it
/// (ensure_private_directory: made 0700, or set to 0700 when it is the
/// user's). Throws std::runtime_error, saying what to do, for a folder of
/// another user's; std::filesystem::filesystem_error otherwise.
std::filesystem::path page_key_folder();

/// Writes `key` as the file of `server` at `port`: in page_key_folder(), the
/// file 0600, replaced in one step (write_file_atomically). Throws as
/// page_key_folder and std::filesystem::filesystem_error.
void write_page_key(KeyedServer server, std::uint16_t port, std::string_view key);

/// The key of `server` at `port`; nullopt when the file is missing,
/// unreadable, not the user's own regular file, in a folder that is not the
/// user's alone, or holds anything but one key. Never throws.
std::optional<std::string> read_page_key(KeyedServer server, std::uint16_t port);

}  // namespace settings
