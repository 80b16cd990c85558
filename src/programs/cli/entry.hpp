// The executable's entry: the launcher, `main` and the command-line grammar.
//
// Handler contract (every `_cmd_*` of cli/handlers.hpp):
//   * a handler takes the parsed-arguments record as its only argument;
//   * returning normally ends the process with status 0;
//   * `throw ExitStatus{n}` (or `exit_with(n)`) ends it with status n, from
//     anywhere below the handler; ExitStatus is deliberately not a
//     std::exception, so `catch (const std::exception&)` blocks let it pass;
//   * any other exception that escapes is reported on standard error by
//     `main` and ends the process with status 1.
// Reports go to standard output, refusals and failures to standard error.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/product_version.hpp"
#include "programs/cli/parser.hpp"
#include "programs/process/process.hpp"

namespace programs::cli {

/// The package version; `--version` prints "quillmere-scrivan " + version.
inline constexpr std::string_view version = common::PRODUCT_VERSION;

/// Width of the separator line under report titles.
inline constexpr std::size_t status_width = 44;

/// A line of `status_width` hyphen-minus characters (no line break).
std::string _separator();

// An explicit process status chosen by a handler (see the contract above),
// and `exit_with`, which throws it.
using process::exit_with;
using process::ExitStatus;

/// The whole grammar: 21 commands, their subcommands and arguments. Each
/// call builds a new parser; no side effects.
ArgumentParser _build_parser();

/// Calls the record's handler and turns its outcome into a process status:
/// 0 when it returns, the status of an ExitStatus, 1 (with the error on
/// `err`) for any other exception.
int run_handler(const ParsedArgs& args, std::ostream& err);

/// The command-line entry: the two hidden release self-tests (each only as
/// the single argument), the local-model environment step, the launch
/// without arguments (cli/first_run.hpp; it may go on as `init`), then
/// parsing and dispatch. Returns the process status. Reads and writes the
/// process environment; writes to stdout/stderr. A Ctrl+C that reaches it
/// ends the process with status 1 (the servers install their own handling).
int main(int argc, char** argv);

/// Fills QUILLMERE_PRODUCT with `profile` and QUILLMERE_INSTALL_CHANNEL with
/// "msix", each only when unset, then runs `main`.
int _main_for_product(std::string_view profile, int argc, char** argv);
int main_scrivan(int argc, char** argv);
int main_dialex(int argc, char** argv);
int main_lattis(int argc, char** argv);
int main_wardel(int argc, char** argv);

/// The executable's launcher: pins the product profile to "scrivan"
/// (replacing an inherited value) and runs `main`. TLS: every outgoing HTTPS
/// connection is made by common::net::HttpClient, which verifies peers
/// against OpenSSL's default verify paths (the system certificate store,
/// honouring SSL_CERT_FILE/SSL_CERT_DIR) and ships no CA list of its own,
/// so there is no trust source to install here.
int launcher(int argc, char** argv);

}  // namespace programs::cli
