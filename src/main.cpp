#include "harness/cli/entry.hpp"

int main(int argc, char** argv) { return harness::cli::launcher(argc, argv); }
