// Runs one compiled plan over the project's active fact rows and returns a
// LedgerAnswer: an answer with its supporting rows, or an abstention with a
// fixed reason. It only reads: it never writes, commits or ends the
// connection's transaction, so callers may run it inside their savepoints.
//
// The operations are not built yet: every plan abstains as an operation this
// executor does not know ("unknown op " and the upper-cased op quoted).
#pragma once

#include <nlohmann/json.hpp>

#include "quillmere/sqlite_compat.hpp"
#include "tessary_orvo/memory/fact_ledger/ledger_answer.hpp"

namespace tessary_orvo::memory::fact_ledger {

LedgerAnswer execute_plan(quillmere::Connection& conn, const nlohmann::ordered_json& plan);

}  // namespace tessary_orvo::memory::fact_ledger
