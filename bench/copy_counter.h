/* What the copy counter (copy_counter.c, preloaded into one process) and
 * the bench that reads it (proxy_load.cpp) share: the layout of the file
 * named by QS_COPY_COUNTS, mapped by both. Every field is a 64-bit counter
 * that only grows; a reader takes the difference over a period. */
#ifndef QS_BENCH_COPY_COUNTER_H
#define QS_BENCH_COPY_COUNTER_H

#include <stdint.h>

#define QS_COPY_COUNTS_ENV "QS_COPY_COUNTS"

struct qs_copy_counts {
  /* The process that counts: the first to load the counter (a process it
   * starts, or a fork of it, counts nothing). */
  uint64_t owner;
  /* Bytes copied by memcpy, memmove, mempcpy, strcpy, stpcpy and their
   * _chk forms, and the calls that copied them. */
  uint64_t copied_bytes;
  uint64_t copy_calls;
  /* Blocks handed out by malloc, calloc, realloc and the aligned forms
   * (operator new takes its blocks from malloc), and the bytes asked. */
  uint64_t allocations;
  uint64_t heap_bytes;
};

#endif
