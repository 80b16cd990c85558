// The executable's entry: the launcher and the command line.
#pragma once

namespace harness {

/// The launcher: pins the product profile, installs the system trust store
/// and runs the command line. Returns the process status.
int launcher(int argc, char** argv);

}  // namespace harness
