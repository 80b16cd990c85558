// This installation's decision-signing key: an Ed25519 key kept as an
// unencrypted PKCS#8 PEM file "decision-engine.key" in the configuration
// directory (mode 0600). The local decision engine signs with it and the
// client verifies with its public half, so a local answer travels the same
// verification road as a remote one.
//
// The file is made on first use: a new key is written to a unique temporary
// sibling and linked into place without replacing, so when two processes
// start together the first link wins and both go on with the winner's key.
// A file that is there but cannot be read as an Ed25519 key is replaced
// (with a warning). The key itself is never logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace engine::memory::decisions {

inline constexpr const char* INSTALL_KEY_FILE = "decision-engine.key";

struct InstallKey {
  std::string seed;        // the 32-byte private seed
  std::string public_b64;  // standard base64, with padding, of the 32-byte public key
};

/// Either a key or the reason there is none (a fixed text naming what
/// failed: "configuration directory is not writable", "key file is not
/// readable", ...; never a path's contents or the key).
struct InstallKeyState {
  std::optional<InstallKey> key;
  std::string problem;
};

/// Loads `dir`/decision-engine.key, making it (and `dir`, 0700) when absent
/// and replacing it when damaged. Never throws; thread-safe and safe across
/// processes. Not cached.
InstallKeyState load_or_create_install_key(const std::filesystem::path& dir);

/// The process's key from the current configuration directory, loaded on the
/// first call and kept for the process's life (a failure is kept as well).
const InstallKeyState& process_install_key();

/// The process's key state when it has been loaded, else null; loads
/// nothing (reports must not create the key file).
const InstallKeyState* loaded_process_install_key();

/// Tests: forget the process's key so the next call loads again.
void reset_process_install_key();

}  // namespace engine::memory::decisions
