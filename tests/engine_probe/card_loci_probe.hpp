// Card and loci arguments shared by the service's functions and the
// kernel's conversational lanes.
#pragma once

#include <memory>
#include <vector>

#include "engine_probe/probe.hpp"
#include "engine/memory/recall/card_loci/records.hpp"
#include "engine/memory/recall/card_loci/retrieval.hpp"

namespace engine_probe {

/// A source: SourceMemory's fields by name ("namespace" for the namespace).
engine::memory::card_loci::SourceMemory source_of(const Json& s);
/// args["memories"], a list of sources.
std::vector<engine::memory::card_loci::SourceMemory> sources_of(const Json& a);
/// {"scores": {quote: score}, "raise": message}; each call goes to `calls`.
engine::memory::card_loci::Reranker reranker_of(const Json& spec, std::shared_ptr<Json> calls);
/// Every named retrieval option present in `a` (absent ones keep their defaults).
engine::memory::card_loci::RetrieveOptions retrieve_options(const Json& a);

}  // namespace engine_probe
