#include "harness/cli.hpp"

int main(int argc, char** argv) { return harness::launcher(argc, argv); }
