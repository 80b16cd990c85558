// The model-free stand-ins of the ingest path: ingestion must never wait for
// a model server, so a caller that hands in no embedding function gets the
// token-hash embedder, and one without a judge gets the judge that refuses
// at once (the write gate logs the refusal and decides without a verdict).
//
// Feature hashing: each token of the ledger's normal form adds plus or minus
// one at three positions taken from its SHA-256, so texts sharing tokens keep
// a meaningful cosine for the gate's duplicate scans, deterministically and
// in microseconds. The values are plain sums, not normalised. Rows embedded
// this way are marked "hash_v1" so a later backfill can re-embed them.
//
// Both are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::ingest {

/// An embedding function giving `dim` values (768, the default record's
/// `embed_dim`, when `dim` is absent or 0). A negative `dim` is refused with
/// engine::ValueError. Each call returns a new vector.
memory::llm::EmbedFn hash_embed_fn(std::optional<std::int64_t> dim = std::nullopt);

/// Never returns: throws engine::RuntimeError "no judge_fn supplied to
/// the ingest transport".
[[noreturn]] std::string _fail_judge(const std::string& prompt);

}  // namespace engine::ingest
