/*
 * Answers a lone --version with status 0; any other arguments get a message on stderr and status
 * 1.
 */
#include "harness/cli.hpp"

#include <cstdio>
#include <cstring>

namespace harness {

int launcher(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("quillmere-scrivan 0.6.32");
    return 0;
  }
  std::fputs("quillmere-scrivan: command line not built yet\n", stderr);
  return 1;
}

}  // namespace harness
