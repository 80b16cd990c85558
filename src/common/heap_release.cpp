#include "common/heap_release.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace common {
namespace {

#if defined(__GLIBC__)
// From this size on a block gets its own mapping. Request bodies of an agent's
// conversation (a few hundred KiB to a few MiB) stay below it: a block with a
// mapping of its own is unmapped when freed, so each request took all of its
// body's pages fresh from the system (a quarter more CPU per 1 MiB request),
// whenever the heap had no room at its top, as after every quiet release.
constexpr int kOwnMappingFrom = 4 << 20;
// While serving, a heap's free top is kept up to this size...
constexpr int kKeepTopUpTo = 512 << 20;
// ... and a heap grows by this much more than it needs at once.
constexpr int kGrowthPad = 4 << 20;
#endif

// glibc trims the top of an arena's heap only when a block of at least
// 64 KiB of that arena is freed. Each thread that notes its heap use keeps
// one such block (a "key"; its pages are never touched, so it costs no
// resident memory); freeing the keys during a release trims every one of
// those arenas. A thread makes a new key after each release.
constexpr std::size_t kKeySize = 64 << 10;

struct Keys {
  std::mutex mutex;
  std::vector<void*> blocks;
  std::atomic<std::uint64_t> round{1};
};

Keys& keys() {
  // Never destroyed: threads may still note their use while statics go.
  static auto* k = new Keys;
  return *k;
}

thread_local std::uint64_t t_key_round = 0;

}  // namespace

void restart_with_thread_caches() {
#if defined(__GLIBC__) && defined(__linux__)
  const char* current = std::getenv("GLIBC_TUNABLES");
  const std::string before = current ? current : "";
  if (before.find("glibc.malloc.tcache_count") != std::string::npos) return;
  // Read and closed before the exec, which would otherwise inherit it.
  const std::string cmdline = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', at);
    args.emplace_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (args.empty()) return;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string wanted = before.empty() ? THREAD_CACHES : before + ":" + THREAD_CACHES;
  ::setenv("GLIBC_TUNABLES", wanted.c_str(), 1);
  ::execv("/proc/self/exe", argv.data());
  // Not restarted: the environment is left as it was.
  if (current) ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
  else ::unsetenv("GLIBC_TUNABLES");
#endif
}

void tune_heap_for_server() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  ::mallopt(M_TRIM_THRESHOLD, kKeepTopUpTo);
  ::mallopt(M_TOP_PAD, kGrowthPad);
#endif
}

void note_heap_use() noexcept {
  auto& k = keys();
  if (t_key_round == k.round.load(std::memory_order_acquire)) return;
  void* key = std::malloc(kKeySize);
  std::lock_guard lock(k.mutex);
  t_key_round = k.round.load(std::memory_order_relaxed);
  if (key) k.blocks.push_back(key);
}

void release_free_heap() noexcept {
  static std::mutex one_at_a_time;
  std::lock_guard serial(one_at_a_time);
  std::vector<void*> blocks;
  {
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    blocks.swap(k.blocks);
    k.round.fetch_add(1, std::memory_order_release);
  }
#if defined(__GLIBC__)
  // For the moment of the release every free of a large block trims its
  // arena's top completely.
  ::mallopt(M_TOP_PAD, 0);
  ::mallopt(M_TRIM_THRESHOLD, 0);
  for (void* block : blocks) std::free(block);
  ::malloc_trim(0);
  ::mallopt(M_TRIM_THRESHOLD, kKeepTopUpTo);
  ::mallopt(M_TOP_PAD, kGrowthPad);
#else
  for (void* block : blocks) std::free(block);
#endif
}

}  // namespace common
