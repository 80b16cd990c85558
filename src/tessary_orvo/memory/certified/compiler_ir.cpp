/*
 * Holds the table of operation contracts and the plan object's helpers for recording stages,
 * listing unfilled required fields and releasing the finished plan.
 */
#include "tessary_orvo/memory/certified/compiler_ir.hpp"

#include "common/pytext.hpp"

namespace tessary_orvo::memory::certified {

const std::map<std::string, OperationContract, std::less<>>& OPERATION_CONTRACTS() {
  // Each operation with the default obligations until the certified
  // answering subsystem states its own.
  static const std::map<std::string, OperationContract, std::less<>> contracts = [] {
    std::map<std::string, OperationContract, std::less<>> table;
    for (const char* op : {"COUNT", "SUM", "AVG", "DIFF", "DURATION", "AGO", "WHEN", "ORDINAL", "DELTA_AROUND",
                           "EXISTS", "ASOF", "FREQ", "BALANCE", "ROLLUP"}) {
      OperationContract contract;
      contract.op = op;
      table.emplace(op, std::move(contract));
    }
    return table;
  }();
  return contracts;
}

// The pointer leads into a static table that is const once built, so it stays valid while the
// program runs. An unknown name gives null.
const OperationContract* operation_contract(std::string_view op) {
  const auto& table = OPERATION_CONTRACTS();
  const auto it = table.find(op);
  return it == table.end() ? nullptr : &it->second;
}

void MemoryPlanIR::add_stage(std::string name, std::string status, std::string detail) {
  stages.push_back(CompilerStage{std::move(name), std::move(status), std::move(detail)});
}

std::vector<std::string> MemoryPlanIR::missing_required_fields() const {
  std::vector<std::string> missing;
  // Without a plan or a contract there is nothing to compare, so an empty list does not by itself
  // mean a complete plan.
  if (!plan || !contract) return missing;
  for (const auto& field : contract->required_fields) {
    // find is called on objects only; a plan of another JSON type reports each required field as
    // missing.
    const auto it = plan->is_object() ? plan->find(field) : plan->end();
    if (!plan->is_object() || it == plan->end() || !common::is_set(*it)) missing.push_back(field);
  }
  return missing;
}

std::optional<Json> MemoryPlanIR::lower() const {
  if (!valid()) return std::nullopt;
  return *plan;
}

}  // namespace tessary_orvo::memory::certified
