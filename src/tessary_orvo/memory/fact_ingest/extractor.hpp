// Candidate records of the memory write path and the model-driven triple
// extraction the write gate uses: a language-model function handed in by the
// caller expresses a statement as value-bearing (subject, relation, object)
// triples, and a tolerant reader turns its reply into records.
//
// Malformed model output never breaks the caller: a failed model call is
// logged (warning, "tessary_orvo.memory.extractor") and gives no triple; an
// unreadable or ill-shaped reply gives no triple silently. Only a template
// that cannot be loaded raises. Stateless; the model function runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessary_orvo/memory/config.hpp"
#include "tessary_orvo/memory/llm/model_fns.hpp"

namespace tessary_orvo::memory::fact_ingest {

inline constexpr const char* EXTRACTOR_LOGGER = "tessary_orvo.memory.extractor";
inline constexpr std::int64_t _DEFAULT_IMPORTANCE = 5;

/// One memory candidate as the write gate receives it.
struct CandidateFact {
  std::string text;
  std::string type = "mutable_fact";
  std::int64_t importance = _DEFAULT_IMPORTANCE;
  std::vector<std::string> entities;
  /// Empty when not stated.
  std::string valid_from;
  bool is_revert = false;
  bool unverified = false;
  std::string world = "main";

  bool operator==(const CandidateFact&) const = default;
};

/// One value-bearing assertion; members trimmed and non-blank when made here.
struct Triple {
  std::string subject;
  std::string relation;
  std::string object;

  bool operator==(const Triple&) const = default;
};

/// The reply as a JSON value: the whole text when it parses (a bare null
/// counts as none), else the span from the first "{" to the last "}" when
/// that parses, else nullopt.
std::optional<nlohmann::ordered_json> _coerce_json(const std::optional<std::string>& raw);

/// The triples of a multi-triple reply ({"triples": [...]}), in reply order;
/// elements that are not objects or lack a non-blank text member are skipped.
std::vector<Triple> _parse_triples(const std::optional<std::string>& raw);

/// At most one triple for `text` (template `extract_triple_prompt`, reply
/// {"is_triple": set, "subject", "relation", "object"}). A failing model
/// call logs "triple extraction LLM call failed: <error>" and gives nullopt.
/// `config` nullptr: a default record (the file is not read).
std::optional<Triple> extract_triple(const std::string& text, const llm::LLMFn& llm_fn,
                                     const LocalRuntimeConfig* config = nullptr);

/// Every value-bearing triple of `text` (template `extract_triples_prompt`).
/// A failing model call logs "multi-triple extraction LLM call failed:
/// <error>" and gives the empty list.
std::vector<Triple> extract_triples(const std::string& text, const llm::LLMFn& llm_fn,
                                    const LocalRuntimeConfig* config = nullptr);

}  // namespace tessary_orvo::memory::fact_ingest
