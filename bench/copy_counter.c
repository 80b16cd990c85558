/* A counter of user-space copies and heap allocations, preloaded into one
 * process (LD_PRELOAD=libqs_copy_counter.so QS_COPY_COUNTS=<file>): it
 * stands in front of the C library's copy and allocation functions, adds
 * what each call copies or asks for to the counters in <file> (layout in
 * copy_counter.h; created and sized here when absent), and hands the call
 * on. The bench that started the process reads the file as the process
 * runs.
 *
 * What it cannot see, so that its figures are floors: copies the compiler
 * inlined (small fixed sizes become moves, std::copy of a few bytes), copies
 * inside the C library itself (its internal calls do not go through the
 * symbols a preload replaces, e.g. realloc moving a block), and the
 * kernel's copies into and out of sockets. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "copy_counter.h"

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static struct qs_copy_counts* counts;

typedef void* (*copy_fn)(void*, const void*, size_t);
typedef void* (*copy_chk_fn)(void*, const void*, size_t, size_t);
typedef char* (*str_fn)(char*, const char*);
typedef char* (*str_chk_fn)(char*, const char*, size_t);

static copy_fn real_memcpy, real_memmove, real_mempcpy;
static copy_chk_fn real_memcpy_chk, real_memmove_chk, real_mempcpy_chk;
static str_fn real_strcpy, real_stpcpy;
static str_chk_fn real_strcpy_chk, real_stpcpy_chk;

static void add(uint64_t* field, uint64_t amount) {
  if (counts) __atomic_fetch_add(field, amount, __ATOMIC_RELAXED);
}

static void count_copy(size_t bytes) {
  if (!counts) return;
  add(&counts->copied_bytes, bytes);
  add(&counts->copy_calls, 1);
}

static void count_allocation(size_t bytes) {
  if (!counts) return;
  add(&counts->allocations, 1);
  add(&counts->heap_bytes, bytes);
}

/* Copies before the real functions are known (other libraries' start-up
 * code may copy before this one's runs), byte by byte: built with
 * -fno-builtin and without loop pattern distribution, so that the compiler
 * turns this loop into no call of memcpy. */
static void* plain_copy(void* to, const void* from, size_t n) {
  unsigned char* d = to;
  const unsigned char* s = from;
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return to;
}

static size_t plain_length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

static void stop_counting_in_child(void) { counts = NULL; }

__attribute__((constructor)) static void start(void) {
  real_memcpy = (copy_fn)dlsym(RTLD_NEXT, "memcpy");
  real_memmove = (copy_fn)dlsym(RTLD_NEXT, "memmove");
  real_mempcpy = (copy_fn)dlsym(RTLD_NEXT, "mempcpy");
  real_memcpy_chk = (copy_chk_fn)dlsym(RTLD_NEXT, "__memcpy_chk");
  real_memmove_chk = (copy_chk_fn)dlsym(RTLD_NEXT, "__memmove_chk");
  real_mempcpy_chk = (copy_chk_fn)dlsym(RTLD_NEXT, "__mempcpy_chk");
  real_strcpy = (str_fn)dlsym(RTLD_NEXT, "strcpy");
  real_stpcpy = (str_fn)dlsym(RTLD_NEXT, "stpcpy");
  real_strcpy_chk = (str_chk_fn)dlsym(RTLD_NEXT, "__strcpy_chk");
  real_stpcpy_chk = (str_chk_fn)dlsym(RTLD_NEXT, "__stpcpy_chk");

  const char* path = getenv(QS_COPY_COUNTS_ENV);
  if (!path || !*path) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(struct qs_copy_counts)) != 0) {
    close(fd);
    return;
  }
  void* page = mmap(NULL, sizeof(struct qs_copy_counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (page == MAP_FAILED) return;
  struct qs_copy_counts* shared = page;
  /* The first process claims the counters; one that execs itself again
   * keeps its pid and its claim. */
  uint64_t none = 0;
  const uint64_t self = (uint64_t)getpid();
  if (!__atomic_compare_exchange_n(&shared->owner, &none, self, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
      none != self) {
    munmap(page, sizeof(struct qs_copy_counts));
    return;
  }
  pthread_atfork(NULL, NULL, stop_counting_in_child);
  counts = shared;
}

void* memcpy(void* to, const void* from, size_t n) {
  count_copy(n);
  return real_memcpy ? real_memcpy(to, from, n) : plain_copy(to, from, n);
}

void* memmove(void* to, const void* from, size_t n) {
  count_copy(n);
  return real_memmove ? real_memmove(to, from, n) : plain_copy(to, from, n);
}

void* mempcpy(void* to, const void* from, size_t n) {
  count_copy(n);
  if (real_mempcpy) return real_mempcpy(to, from, n);
  return (char*)plain_copy(to, from, n) + n;
}

void* __memcpy_chk(void* to, const void* from, size_t n, size_t room) {
  count_copy(n);
  if (real_memcpy_chk) return real_memcpy_chk(to, from, n, room);
  if (n > room) abort();
  return plain_copy(to, from, n);
}

void* __memmove_chk(void* to, const void* from, size_t n, size_t room) {
  count_copy(n);
  if (real_memmove_chk) return real_memmove_chk(to, from, n, room);
  if (n > room) abort();
  return plain_copy(to, from, n);
}

void* __mempcpy_chk(void* to, const void* from, size_t n, size_t room) {
  count_copy(n);
  if (real_mempcpy_chk) return real_mempcpy_chk(to, from, n, room);
  if (n > room) abort();
  return (char*)plain_copy(to, from, n) + n;
}

char* strcpy(char* to, const char* from) {
  const size_t n = plain_length(from) + 1;
  count_copy(n);
  return real_strcpy ? real_strcpy(to, from) : plain_copy(to, from, n);
}

char* stpcpy(char* to, const char* from) {
  const size_t n = plain_length(from) + 1;
  count_copy(n);
  if (real_stpcpy) return real_stpcpy(to, from);
  return (char*)plain_copy(to, from, n) + n - 1;
}

char* __strcpy_chk(char* to, const char* from, size_t room) {
  const size_t n = plain_length(from) + 1;
  count_copy(n);
  if (real_strcpy_chk) return real_strcpy_chk(to, from, room);
  if (n > room) abort();
  return plain_copy(to, from, n);
}

char* __stpcpy_chk(char* to, const char* from, size_t room) {
  const size_t n = plain_length(from) + 1;
  count_copy(n);
  if (real_stpcpy_chk) return real_stpcpy_chk(to, from, room);
  if (n > room) abort();
  return (char*)plain_copy(to, from, n) + n - 1;
}

void* malloc(size_t size) {
  count_allocation(size);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  count_allocation(count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  if (size) count_allocation(size);
  return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
  count_allocation(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count_allocation(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count_allocation(size);
  void* block = __libc_memalign(alignment, size);
  if (!block && size) return ENOMEM;
  *out = block;
  return 0;
}
