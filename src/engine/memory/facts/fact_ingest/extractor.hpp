// Candidate records of the memory write path and the model-driven extraction
// that fills them: a language-model function handed in by the caller turns a
// session chunk into typed candidate facts, or a statement into value-bearing
// (subject, relation, object) triples, and a tolerant reader turns its reply
// into records. The write gate uses the triple operations; the facts and
// general-prose operations are offered to embedders.
//
// Malformed model output never breaks the caller: a failed model call is
// logged (warning, "tessary_orvo.memory.extractor") and gives no result; an
// unreadable or ill-shaped reply gives no result (the facts operation logs
// and asks once more). Only a template that cannot be loaded raises, before
// any model call. No log line holds the caller's text or the reply.
// Stateless; the model function runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::fact_ingest {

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

/// One element of a facts reply as a candidate, or nullopt when its "text"
/// is not text or only white space. The text is trimmed; a "type" not spelled
/// exactly as one of the ledger's fact types becomes "mutable_fact"; the
/// importance is made a whole number (integers as they are, a fraction cut
/// toward zero, true/false 1/0, a text holding an optionally signed whole
/// number; anything else 5) and clamped to 1..10; "entities" only from a
/// non-empty list (text elements untrimmed, others as their compact JSON
/// text); "valid_from" only from a text, untrimmed.
std::optional<CandidateFact> _validate(const nlohmann::ordered_json& raw_fact);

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

/// General-prose and world-knowledge triples of `text` (template
/// `extract_nl_triples_prompt`, same reply and reader as extract_triples).
/// A failing model call logs "general-NL triple extraction LLM call failed:
/// <error>" and gives the empty list.
std::vector<Triple> extract_nl_triples(const std::string& text, const llm::LLMFn& llm_fn,
                                       const LocalRuntimeConfig* config = nullptr);

/// At most `max_candidates_per_chunk` candidate facts of one session chunk,
/// in reply order (template `extract_prompt`, "{chunk}" replaced; reply
/// {"facts": [...]}, elements read by _validate, non-objects skipped). Two
/// attempts with the same prompt: a failing call logs "extractor LLM call
/// failed (attempt N): <error>", an unreadable reply "extractor returned
/// unparseable JSON (attempt N)"; after two such attempts "extractor:
/// skipping chunk after 2 failed attempts" and the empty list. A readable
/// reply of the wrong shape gives the empty list at once, silently. The cap
/// is tested after each object element, so a cap below 1 still lets a valid
/// first element through.
std::vector<CandidateFact> extract_facts(const std::string& chunk_text, const llm::LLMFn& llm_fn,
                                         const LocalRuntimeConfig* config = nullptr);

}  // namespace engine::memory::fact_ingest
