/*
 * Hands the process arguments to the launcher and returns its status.
 */
#include "programs/cli/entry.hpp"

int main(int argc, char** argv) { return programs::cli::launcher(argc, argv); }
