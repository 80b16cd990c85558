// The two hidden release self-tests of the executable, run by `main` when the
// single argument is "--release-keyring-self-test" or
// "--release-vector-self-test". Each prints one JSON line (keys sorted, ", "
// and ": " separators) and returns the process status; a failed step throws
// (the caller reports it and ends with status 1).
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace core {
class Connection;
}

namespace programs::cli {

/// Loads the vector extension into a connection; throws when it cannot.
using VectorExtensionLoader = std::function<void(core::Connection&)>;

/// Opens an in-memory database through the one SQLite wrapper, loads the
/// sqlite-vec extension with `load` (default: core::load_sqlite_vec),
/// creates a two-dimension vec0 table, inserts one zero vector and counts
/// the rows. Prints {"driver", "result", "sqlite_version", "vec0_rows"} with
/// "result" "PASS" when the count is exactly 1, else "FAIL"; returns 0 in
/// both cases. Throws std::runtime_error("sqlite-vec could not be loaded: ...")
/// when the extension does not load, and the wrapper's errors for the other
/// steps. The connection is closed in every case.
int release_vector_self_test(std::ostream& out, const VectorExtensionLoader& load = {});

/// The shared libraries through which the credential store reaches the
/// Secret Service.
struct KeyringLibraries {
  std::string libsecret = "libsecret-1.so.0";
  std::string glib = "libglib-2.0.so.0";
};

/// Loads the Secret Service backend's client libraries (libsecret and GLib)
/// and checks the entry points the credential store calls; prints
/// {"backend", "glib", "libsecret", "result": "PASS"} with each library's
/// runtime version, or "available" for a library that reports none
/// (libsecret). Stores and reads no credential. Throws std::runtime_error
/// with the loader's message when a library or entry point is missing.
int release_keyring_self_test(std::ostream& out, const KeyringLibraries& libraries = {});

}  // namespace programs::cli
