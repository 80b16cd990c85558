// How the process's heap behaves for a long-running server, and giving its
// free memory back to the system once the server has gone quiet.
//
// glibc gives every busy thread an arena of its own. Left to its defaults
// (with a fixed mapping threshold, which also fixes the trim threshold at
// 128 KiB), each arena hands the top of its heap back with madvise after
// nearly every large free and takes it again on the next request: under load
// a quarter of the CPU went to those calls and the page-table work they cause
// on every core. Instead the heap keeps what a burst needed while requests
// come in, and `release_free_heap` gives all free memory back in one go once
// the server has had nothing to do for a moment.
#pragma once

#include <cstddef>

namespace common {

/// What `restart_with_thread_caches` adds to GLIBC_TUNABLES.
inline constexpr const char* THREAD_CACHES = "glibc.malloc.tcache_count=64";

/// glibc keeps a few freed blocks of each small size per thread (7 by
/// default) and hands them out again without taking its locks. A request
/// frees dozens of blocks of one size at once (a parsed conversation's
/// strings and members); beyond the seventh they went down the allocator's
/// slow path, and so did their next allocation: a fifth of a proxy's own
/// CPU per request went to the allocator. With 64 per size that part is
/// about half as large, for about 1.5 MiB more resident after a burst (the
/// cached blocks hold pages the quiet release would otherwise give back).
/// Only the environment at process start can change the number. Unless
/// GLIBC_TUNABLES already says how many to keep, this runs the same program
/// again in place (same process, arguments and environment, plus
/// THREAD_CACHES) and does not return. Call it first thing in a server
/// command, before any thread starts or file is opened. Where the program
/// cannot be run again it returns, and the process goes on as it is.
void restart_with_thread_caches();

/// Allocator settings for a server process; call once on the main thread
/// before any other thread starts. Blocks of 4 MiB and more get mappings of
/// their own (returned as soon as they are freed, whatever came before);
/// smaller ones, request bodies among them, are taken from the heaps and
/// reuse their pages from one request to the next; the tops of the heaps
/// are no longer trimmed on each free.
void tune_heap_for_server();

/// Lets `release_free_heap` reach the arena of the calling thread: a thread
/// that allocates for requests calls it after each piece of work. Costs one
/// atomic load when nothing has to be done. Never throws.
void note_heap_use() noexcept;

/// Gives free heap memory back to the system: the free tops of the arenas of
/// every thread that called `note_heap_use` since the last release, and the
/// free pages inside every arena. Takes some milliseconds on a large heap;
/// meant for when the server has gone quiet. Thread-safe; never throws.
void release_free_heap() noexcept;

}  // namespace common
