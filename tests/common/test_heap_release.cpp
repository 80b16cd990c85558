// A server's heap under load: a block of request-body size freed and taken
// again reuses the pages it had, also once the quiet release has trimmed the
// heap. (When such a block had a mapping of its own, every request took its
// whole body's pages fresh from the system: a quarter more CPU per 1 MiB
// request than when the heap happened to have room at its top.)
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/heap_release.hpp"

namespace {

long thread_minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Takes a block, writes every page of it and frees it.
void use_block(std::size_t size) {
  char* block = static_cast<char*>(std::malloc(size));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, size);
  asm volatile("" : : "r"(block) : "memory");  // the writes stay
  std::free(block);
}

}  // namespace

TEST(HeapForServer, ABodySizedBlockTakenAgainReusesItsPagesAfterARelease) {
  common::tune_heap_for_server();
  for (const std::size_t mib : {1, 2, 3}) {
    const std::size_t size = mib << 20;
    const long pages = static_cast<long>(size / 4096);
    // A serving thread: its own arena, which the release reaches.
    std::thread([&] {
      common::note_heap_use();
      use_block(64 << 10);
      common::release_free_heap();
      use_block(size);  // the first one grows the heap
      const long before = thread_minor_faults();
      for (int i = 0; i < 8; ++i) use_block(size);
      EXPECT_LT(thread_minor_faults() - before, pages / 4) << mib << " MiB";
    }).join();
  }
}
