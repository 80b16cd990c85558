#include "quillmere/cli/main.hpp"

int main(int argc, char** argv) { return quillmere::cli::main(argc, argv); }
