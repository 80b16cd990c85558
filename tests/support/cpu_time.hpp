// CPU time for bounds on work: a slow or loaded machine stretches wall-clock
// time, not the CPU time a piece of work needs.
#pragma once

namespace testsupport {

/// CPU time the calling thread has used, in seconds.
double thread_cpu_seconds();

/// The same for the whole process (every thread, a server's in-process
/// threads included).
double process_cpu_seconds();

}  // namespace testsupport
