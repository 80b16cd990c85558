/*
 * Holds one fixed table that ties each operation name to the plan fields it needs and the proof it
 * owes, and the plan record's checks against such a contract. Lookup and audit both read that
 * table, so an entry added there reaches both. The audit compares its names with the executor's
 * own list in both directions. On the record, the field check and the lowering are independent:
 * lowering asks only that plan and contract are present, so a caller who cares about absent fields
 * must ask for them separately.
 */
#include "engine/memory/plans/answer_evidence/compiler_ir.hpp"

#include <algorithm>
#include <iterator>

#include "common/pytext.hpp"
#include "engine/memory/facts/fact_ledger/ledger_answer.hpp"

namespace engine::memory::answer_evidence {

namespace {

using Fields = std::vector<std::string>;

OperationContract _contract(std::string op, std::string answer_kind, Fields required = {"entity"},
                            Fields obligations = {"cited"}, bool closed = false) {
  return OperationContract{std::move(op), std::move(answer_kind), std::move(required), std::move(obligations),
                           closed};
}

}  // namespace

const std::vector<std::pair<std::string, OperationContract>>& OPERATION_CONTRACTS() {
  // Built on the first call and never changed afterwards, which keeps pointers into it valid.
  static const std::vector<std::pair<std::string, OperationContract>> table = [] {
    const Fields exact_count = {"cited", "derivable", "exact"};
    const Fields exact_quantity = {"cited", "derivable", "unit", "exact"};
    const std::vector<OperationContract> contracts = {
        _contract("COUNT", "number", {"entity"}, exact_count, true),
        _contract("SUM", "quantity", {"entity"}, exact_quantity, true),
        _contract("AVG", "quantity", {"entity"}, exact_quantity, true),
        _contract("DIFF", "quantity", {"entity", "entity_b"}, exact_quantity),
        _contract("DURATION", "duration", {"entity"}, exact_quantity),
        _contract("AGO", "duration", {"entity"}, {"cited", "derivable", "reference_date"}),
        _contract("WHEN", "date", {"entity"}, {"cited", "temporal_anchor"}),
        _contract("ORDINAL", "fact", {"entity"}, {"cited", "ordering"}),
        _contract("DELTA_AROUND", "quantity", {"entity", "anchor_entity"},
                  {"cited", "derivable", "temporal_bracketing", "exact"}),
        _contract("EXISTS", "boolean", {"entity"}, {"cited", "scope"}),
        _contract("ASOF", "state", {"entity"}, {"cited", "snapshot", "reference_date"}),
        _contract("FREQ", "frequency", {"entity"}, exact_count, true),
        _contract("BALANCE", "quantity", {"entity"},
                  {"cited", "opening_balance", "ordered_deltas", "derivable", "exact"}),
        _contract("ROLLUP", "quantity", {"entity"}, {"cited", "ordered_deltas", "derivable", "exact"}, true),
    };
    std::vector<std::pair<std::string, OperationContract>> out;
    // The key is copied from the contract's own op, so the two cannot disagree.
    for (const auto& c : contracts) out.emplace_back(c.op, c);
    return out;
  }();
  return table;
}

const OperationContract* operation_contract(std::string_view op) {
  // The binding must stay a reference: the address returned is that of the table's element, and a
  // copy would dangle.
  for (const auto& [name, contract] : OPERATION_CONTRACTS())
    if (name == op) return &contract;
  return nullptr;
}

ContractAudit audit_operation_contracts() {
  // Both name lists become sorted sets because set_difference needs sorted ranges.
  const std::set<std::string> executor(fact_ledger::OPS.begin(), fact_ledger::OPS.end());
  std::set<std::string> contracts;
  for (const auto& [name, contract] : OPERATION_CONTRACTS()) contracts.insert(name);
  ContractAudit audit;
  std::set_difference(executor.begin(), executor.end(), contracts.begin(), contracts.end(),
                      std::inserter(audit.without_contract, audit.without_contract.end()));
  std::set_difference(contracts.begin(), contracts.end(), executor.begin(), executor.end(),
                      std::inserter(audit.without_operation, audit.without_operation.end()));
  audit.complete = executor == contracts;
  return audit;
}

void MemoryPlanIR::add_stage(std::string name, std::string status, std::string detail) {
  stages.push_back(CompilerStage{std::move(name), std::move(status), std::move(detail)});
}

std::vector<std::string> MemoryPlanIR::missing_required_fields() const {
  std::vector<std::string> missing;
  // An empty object counts as nothing missing, whereas a plan that is not an object at all misses
  // every required field.
  if (!plan || !contract || (plan->is_object() && plan->empty())) return missing;
  for (const auto& field : contract->required_fields) {
    const auto it = plan->is_object() ? plan->find(field) : plan->end();
    // The order of the tests matters: the iterator is dereferenced only once the plan is known to
    // be an object holding the key. For DIFF, a plan with only a set entity yields entity_b.
    if (!plan->is_object() || it == plan->end() || !common::is_set(*it)) missing.push_back(field);
  }
  return missing;
}

std::optional<Json> MemoryPlanIR::lower() const {
  if (!valid()) return std::nullopt;
  return *plan;
}

}  // namespace engine::memory::answer_evidence
