// The answer audit log: one append-only `fl_answers` row per ledger
// question that was answered or abstained, holding the plan, the answer,
// the rows it rests on and the certificate it had when it was given. The
// row records the decision as it was; nothing recomputes it later, and the
// surgical replacement reads its support lists to keep cited rows alive.
//
// Runs on the caller's thread and connection; the one remote call is the
// certificate request, made before the insert. Catches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"
#include "engine/memory/facts/fact_ledger/ledger_answer.hpp"

namespace engine::memory::certified {

/// The optional arguments of log_answer.
struct LogAnswerOptions {
  std::optional<std::string> route;      // empty counts as none
  std::optional<bool> recovered;         // none: the plan's "_fuzzy"
  std::optional<std::vector<std::string>> safety_reasons;
  std::optional<nlohmann::ordered_json> proof_policy;  // extra policy entries
  std::optional<std::string> surface;    // empty counts as none
  bool strict = false;                   // answered on the certified surface
  /// Decision client and evidence collector of the certificate request;
  /// the bridge's defaults when empty.
  bridges::CertifyOptions certify;
};

/// Logs one answer with the certificate requested for it and commits the
/// connection (also whatever the caller had pending). Returns the new
/// `answer_id`. TenantScopeError for the plan's project before anything is
/// requested or written; JsonEncodeError for a plan or policy value JSON
/// cannot hold; database errors as they come.
std::int64_t log_answer(core::Connection& conn, std::string_view question, const nlohmann::ordered_json& plan,
                        const fact_ledger::LedgerAnswer& ans, std::string_view answered_by, std::string_view t_created,
                        const LogAnswerOptions& options = {});

}  // namespace engine::memory::certified
