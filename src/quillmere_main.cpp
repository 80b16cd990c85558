#include "harness/core_cli/main.hpp"

int main(int argc, char** argv) { return harness::core_cli::main(argc, argv); }
