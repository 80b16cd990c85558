/*
 * Passes the process arguments to the core command line and returns its exit code.
 */
#include "programs/core_cli/main.hpp"

int main(int argc, char** argv) { return programs::core_cli::main(argc, argv); }
