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

/// Writes `key` as the file of `server` at `port`: the folder 0700, the file
/// 0600, replaced in one step (write_file_atomically). Throws
/// std::filesystem::filesystem_error.
void write_page_key(KeyedServer server, std::uint16_t port, std::string_view key);

/// The key of `server` at `port`; nullopt when the file is missing,
/// unreadable or holds anything but one key. Never throws.
std::optional<std::string> read_page_key(KeyedServer server, std::uint16_t port);

}  // namespace settings
