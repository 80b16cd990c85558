// Raw conversation sources as evidence that retrieval may quote but that
// never counts as state. Each source is trimmed and cut into quotes of at
// most 1,200 code points at natural boundaries (a sentence end followed by
// white space, or line feeds), else at a space, else hard; each quote
// becomes one span-bound, content-addressed surface-evidence record of the
// state index. A batch is stored all or nothing, a source stored before is
// a replay that writes nothing, and the transaction time `observed_at` of a
// subject's stream never moves backwards.
//
// Offsets and lengths count code points of the trimmed text; white space is
// the 29 characters of str.isspace. Runs on the caller's connection and
// thread; one connection must not serve two threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/recall/card_loci/records.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"

namespace engine::memory::card_loci {

/// (start, end) code-point offsets of a quote in the trimmed source text.
using SourceSpan = std::pair<std::int64_t, std::int64_t>;

/// The quotes of a text, in text order. Every character of the trimmed text
/// that is not white space lies in exactly one span; a span never starts or
/// ends with white space and holds at most 1,200 code points; every cut but
/// the last lies 600 to 1,200 code points after the previous one.
std::vector<SourceSpan> _source_spans(std::string_view source_text);

/// One evidence record per quote of `memory`, in span order, each with its
/// content address. CardLociError "source_text is required" for a blank
/// text; the state index's "<field> is required" for a blank identity, key
/// or version.
std::vector<state_index::StateSurfaceEvidence> source_memory_evidence_segments(const SourceMemory& memory);

/// One record quoting the whole trimmed text (no segmentation, no cap).
state_index::StateSurfaceEvidence source_memory_evidence(const SourceMemory& memory);

/// Refuses a source that is new and observed earlier than its stream's
/// latest stored or already accepted time (stream: tenant, project,
/// subject, channel). Reads only. CardLociError "observed_at must be an
/// ISO-8601 timestamp", "observed_at must be monotonic transaction time; put
/// historical/world time in valid_from", and the record errors above.
void _validate_observation_order(core::Connection& conn, const std::vector<SourceMemory>& memories);

/// Checks the order, segments every source, refuses more than 256 records
/// (CardLociError "source segmentation produced more than 256 evidence
/// records; submit a smaller input batch") and stores the records through
/// the state index in one immediate transaction, in which the order is
/// checked once more under the write lock (so two writers of one stream
/// cannot store times out of order). Returns the state index's result.
/// Anything refused stores nothing.
state_index::SurfaceIngestResult ingest_source_memories(core::Connection& conn,
                                                        const std::vector<SourceMemory>& memories,
                                                        bool enforce_membership = true,
                                                        const common::Clock& clock = common::system_clock());

}  // namespace engine::memory::card_loci
