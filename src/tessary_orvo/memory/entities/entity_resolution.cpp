#include "tessary_orvo/memory/entities/entity_resolution.hpp"

#include "tessary_orvo/memory/ledger/batch.hpp"

namespace tessary_orvo::memory::entities {

std::int64_t assign_event_clusters(quillmere::Connection& conn) {
  ledger::commit_write(conn);
  return 0;
}

}  // namespace tessary_orvo::memory::entities
