// The local key of a memory item, (kind, row id), as the read path uses it
// in sets of lexically matched, stale or dropped items.
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <string>

namespace engine::memory::bridges {

struct CandidateKey {
  std::string kind;
  std::int64_t id = 0;
  auto operator<=>(const CandidateKey&) const = default;
};

using CandidateKeySet = std::set<CandidateKey>;

}  // namespace engine::memory::bridges
