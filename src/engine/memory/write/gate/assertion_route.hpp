// The write gate's assertion route: a candidate expressed as a value-bearing
// triple is keyed (subject, relation), compared with the key's active
// assertion through a handful of content-free features, and the decision
// service's action is carried out on the bi-temporal assertion ledger:
// reinforce the active row, store the candidate beside it, supersede it, or
// quarantine. Every completed call writes at most one assertion row (or, for
// a contradiction, retires one and inserts one) and then exactly one audit
// row.
//
// `relation_typing` and `entity_canonicalization` are not part of this
// build: a configuration that turns either on makes the route raise
// engine::RuntimeError naming the switch, before anything is written.
//
// Runs on the caller's thread and connection; takes no lock; every failure
// other than a failed decision (which quarantines) propagates and writes no
// audit row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/facts/fact_ingest/extractor.hpp"
#include "engine/memory/write/gate/outcome.hpp"

namespace engine::memory::gate {

using fact_ingest::CandidateFact;
using fact_ingest::Triple;

struct AssertionArgs {
  std::vector<std::int64_t> source_episode_ids;
  EmbedFn embed_fn;
  /// nullptr: LocalRuntimeConfig::load() (route_structured_assertion only).
  const LocalRuntimeConfig* config = nullptr;
  std::optional<std::vector<std::string>> referenced_symbols;
  std::optional<std::vector<std::string>> referenced_files;
  bridges::DecisionArgs decision;
};

/// The public entry for a candidate that already is a triple: resolves the
/// configuration, extracts code references from the candidate's text when
/// neither list is given, and routes with its own audit callback. Routes
/// whatever `assertions_on` says.
GateOutcome route_structured_assertion(core::Connection& conn, std::string_view project_id,
                                       const CandidateFact& candidate, const Triple& triple,
                                       const AssertionArgs& args);

/// One triple with a resolved configuration and the caller's audit callback.
GateOutcome _route_assertion(core::Connection& conn, std::string_view project_id,
                             const CandidateFact& candidate, const Triple& triple, const AssertionArgs& args,
                             const LocalRuntimeConfig& cfg, const AuditLog& log);

/// The key an assertion is stored under when it must not retire the key's
/// active row: subject key, "#" and the first 24 code points of the object's
/// normal form.
std::string _disambiguated_key(std::string_view subject_key, std::string_view object);

}  // namespace engine::memory::gate
