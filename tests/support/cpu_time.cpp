/*
 * Reads the CPU clocks of the calling thread and the whole process through one helper that joins
 * seconds and nanoseconds into one number.
 */
#include "support/cpu_time.hpp"

#include <time.h>

namespace testsupport {

namespace {
double cpu_seconds_of(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
}  // namespace

double thread_cpu_seconds() { return cpu_seconds_of(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_seconds() { return cpu_seconds_of(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace testsupport
