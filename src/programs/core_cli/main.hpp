// The core's own command line, the program `quillmere`: `init`,
// `uninit-cd-hook`, `register`, `api` and `ingest`. It shares nothing with
// the servers but the core database file.
//
// Handlers follow the contract of the main command line's grammar engine
// (programs/cli/entry.hpp): returning normally ends with status 0,
// `programs::cli::exit_with(n)` ends with n, any other exception is printed
// as "quillmere: error: <what>" and ends with 1; usage errors end with 2.
#pragma once

#include "programs/cli/parser.hpp"

namespace programs::core_cli {

/// The grammar: the five commands with their arguments, each bound to its
/// handler. Each call builds a new parser.
programs::cli::ArgumentParser _build_parser();

void _cmd_init(const programs::cli::ParsedArgs& args);
void _cmd_uninit_cd_hook(const programs::cli::ParsedArgs& args);
void _cmd_register(const programs::cli::ParsedArgs& args);
void _cmd_api(const programs::cli::ParsedArgs& args);
void _cmd_ingest_wrapper(const programs::cli::ParsedArgs& args);

/// Parses the process arguments and runs the chosen command; returns the
/// process status.
int main(int argc, char** argv);

}  // namespace programs::core_cli
