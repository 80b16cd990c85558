// Shrinks the stored embeddings of retired assertions: every assertion whose
// status is not 'active' and whose embedding is still a float32 blob gets it
// rewritten in place as a TQ1 blob (3,072 -> 529 bytes for 768 values at 4
// bits). Active assertions keep their float32 blobs, so the write gate's
// comparisons are unchanged; readers decode either form. A quantised blob is
// never turned back or re-quantised at another width.
//
// Offered to maintenance callers; nothing schedules it.
#pragma once

#include <cstdint>

#include "core/sqlite_compat.hpp"

namespace engine::memory::store {

/// Rewrites the retired float32 embeddings of all projects and returns how
/// many rows it rewrote; commits once at the end (also when there was
/// nothing to do, which commits a transaction the caller left open).
/// Idempotent. Every blob is decoded and encoded before the first row is
/// written, so a blob that cannot be decoded or a vector the codec refuses
/// raises (engine::ValueError) with nothing written. A failing UPDATE
/// raises the driver's error and leaves the rows rewritten before it in the
/// connection's open transaction for the caller to settle. The connection
/// must not serve other work meanwhile.
std::int64_t compress_history_embeddings(core::Connection& conn, int bits = 4);

}  // namespace engine::memory::store
