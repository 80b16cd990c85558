#include "tessary_orvo/memory/entities/event_graph.hpp"

#include "tessary_orvo/memory/ledger/batch.hpp"

namespace tessary_orvo::memory::entities {

void apply_event_graph_schema(quillmere::Connection& conn) { ledger::commit_write(conn); }

}  // namespace tessary_orvo::memory::entities
