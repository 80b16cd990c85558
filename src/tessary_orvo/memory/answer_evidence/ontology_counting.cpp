/*
 * Hands the connection to the ledger's commit and reports zero changes, altering no type itself.
 */
#include "tessary_orvo/memory/answer_evidence/ontology_counting.hpp"

#include "tessary_orvo/memory/ledger/batch.hpp"

namespace tessary_orvo::memory::answer_evidence {

std::int64_t refresh_ledger_types(quillmere::Connection& conn) {
  ledger::commit_write(conn);
  return 0;
}

}  // namespace tessary_orvo::memory::answer_evidence
