// The compiler record of a certified question: the question, the model's
// raw plan, the plan it compiled to with the contract of its operation, and
// the trace of stages it passed through. Also the operation contracts of the
// fourteen executor operations.
#pragma once

#include <set>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::memory::answer_evidence {

using Json = nlohmann::ordered_json;

struct CompilerStage {
  std::string name;
  /// "passed", "failed" or "warning".
  std::string status;
  std::string detail;
  bool operator==(const CompilerStage&) const = default;
};

struct OperationContract {
  std::string op;
  std::string answer_kind;
  std::vector<std::string> required_fields{"entity"};
  std::vector<std::string> proof_obligations{"cited"};
  bool requires_closed_population = false;
  bool operator==(const OperationContract&) const = default;
};

/// The contract of an executor operation (COUNT, SUM, AVG, DIFF, DURATION,
/// AGO, WHEN, ORDINAL, DELTA_AROUND, EXISTS, ASOF, FREQ, BALANCE, ROLLUP),
/// found under its upper-case name only; null for any other name. The table
/// lives for the whole process.
const OperationContract* operation_contract(std::string_view op);
/// The whole table as (operation, contract) pairs, in the operations' order.
/// Only the required fields are ever consulted; the answer kind, proof
/// obligations and closed population are there for audit.
const std::vector<std::pair<std::string, OperationContract>>& OPERATION_CONTRACTS();

/// Coverage of the executor's operations by the contract table: whether the
/// two name sets are equal, the operations without a contract, and the
/// contracts of no operation.
struct ContractAudit {
  bool complete = false;
  std::set<std::string> without_contract;
  std::set<std::string> without_operation;
  bool operator==(const ContractAudit&) const = default;
};
ContractAudit audit_operation_contracts();

struct MemoryPlanIR {
  std::string question;
  std::optional<std::string> question_date;
  std::optional<std::string> raw_model_output;
  std::optional<Json> parsed_object;
  std::optional<Json> plan;
  std::optional<OperationContract> contract;
  std::vector<CompilerStage> stages;

  void add_stage(std::string name, std::string status, std::string detail = "");
  /// The contract's required fields that the plan lacks or holds as a false
  /// value, in contract order; empty without plan or contract.
  std::vector<std::string> missing_required_fields() const;
  /// Both plan and contract are set.
  bool valid() const { return plan.has_value() && contract.has_value(); }
  /// A copy of the plan when valid.
  std::optional<Json> lower() const;
};

}  // namespace engine::memory::answer_evidence
