// The memory kernel's value types: the functions a program hands in, the
// constructor's and lanes' options, and the lanes' results. Part of the
// installed interface: this header includes only the standard library and
// the other installed headers, never a header private to the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/config.hpp"
#include "engine/memory/base/state_index/records.hpp"

namespace engine::kernel {

/// One prompt text to the model's reply text; what it throws passes to the
/// lane that called it, unless that lane says otherwise.
using LLMFn = std::function<std::string(const std::string& prompt)>;

/// One text to a vector; optionally also many texts to one vector per text,
/// in order (`batch`, empty when not offered).
struct EmbedFn {
  std::function<std::vector<double>(const std::string& text)> one;
  std::function<std::vector<std::vector<double>>(const std::vector<std::string>& texts)> batch;
};

/// One relevance score per quote for the question, in the quotes' order.
using Reranker = std::function<std::vector<double>(std::string_view question, std::span<const std::string> quotes)>;

/// Constructor settings; every absent member takes its default.
struct KernelOptions {
  std::optional<EmbedFn> embed_fn;
  std::optional<LLMFn> judge_fn;
  std::optional<LLMFn> triple_fn;
  std::optional<LLMFn> verify_fn;
  /// Reranker of the conversational retrieval lane; held, checked only when
  /// the reranker switch is on (an empty function is not callable).
  std::optional<Reranker> rerank_fn;
  /// Absent: every field at its built-in default (no file is read).
  std::optional<memory::V6Config> config;
  std::optional<bool> wal;
  std::optional<std::string> governance_product;
  std::optional<std::int64_t> governance_max_undelivered;
};

/// The fast lane's outcome.
struct AssertResult {
  std::string decision;
  std::optional<std::int64_t> assertion_id;
  /// The superseded assertion, only when `decision` is "contradict".
  std::optional<std::int64_t> superseded_id;
  std::int64_t episode_id = 0;
  std::int64_t latency_us = 0;
};

/// Optional settings of `assert_value`.
struct AssertOptions {
  std::optional<std::string> text;
  std::int64_t importance = 5;
  std::string valid_from;
  std::string world = "main";
  bool unverified = false;
  bool is_revert = false;
  std::string commit_message;
  std::string pre_src;
  std::string post_src;
};

/// One changed file as a program reports it.
struct FileChange {
  /// As the reporter gives it: an absolute editor path (Windows or POSIX
  /// form) or a project-relative one; never normalised.
  std::string path;
  /// Absent: the time of the call.
  std::optional<std::string> timestamp;
  /// "created", "modified" or "deleted" by convention; not checked.
  std::string change_type = "modified";
  std::optional<std::string> git_sha;
  std::vector<std::string> symbols_mutated;
  /// With symbols present, dependency is decided by symbols alone.
  bool scope_precise = false;
  /// Scope name -> the scope names it depends on; widens the changed symbols
  /// to their callers.
  std::optional<std::map<std::string, std::set<std::string>>> dep_graph;
  /// A change-class text ("cosmetic", "signature", "body_logic"), read loosely.
  std::optional<std::string> change_class;
  /// An explicit decision; absent means: decide from `change_class`.
  std::optional<bool> propagate_to_callers;
};

/// Rows flagged dirty by one file change, per table.
struct DirtyCounts {
  std::int64_t facts = 0;
  std::int64_t assertions = 0;
  bool operator==(const DirtyCounts&) const = default;
};

/// The file-change lane's outcome.
struct FileChangedResult {
  std::int64_t event_id = 0;
  DirtyCounts marked_dirty;
};

/// A pending envelope whose journal no longer reads: its id and why (the
/// reason cut to 500 characters).
struct SetAsideJournal {
  std::string envelope_id;
  std::string reason;
  bool operator==(const SetAsideJournal&) const = default;
};

/// What the constructor's resumption of pending envelopes did.
struct StartupRecovery {
  /// Envelopes resumed and committed.
  std::int64_t resumed = 0;
  /// Journals that no longer read, left pending and untouched.
  std::vector<SetAsideJournal> set_aside;
};

/// A project's acknowledgement chain, walked from its genesis.
struct ChainReport {
  bool ok = true;
  std::int64_t count = 0;
  /// The last verified acknowledgement hash (64 zeros for an empty chain).
  std::string head;
  /// The envelope whose link does not verify, when `ok` is false.
  std::optional<std::string> broken_at;
};

/// The key arguments of a state read (the state index's own record).
using StateQuery = engine::memory::state_index::StateQuery;

/// The outcome of one state append. A replay has no `resolution`.
struct StateAppendResult {
  std::int64_t event_id = 0;
  std::int64_t event_version = 0;
  std::string event_hash;
  std::optional<std::string> resolution;
  bool replayed = false;
};

/// Optional settings of `answer_program`.
struct AnswerProgramLaneOptions {
  std::optional<std::string> question_date;
  std::optional<std::vector<std::string>> scope_session_ids;
  bool population_closed = false;
  /// The planner; absent (or empty) falls back to the kernel's triple function.
  std::optional<LLMFn> llm_fn;
};

/// One audited answer of the answer-program lane: certified, or an abstention.
struct AnswerDecision {
  /// "certified" or "abstained".
  std::string status;
  /// Absent in every abstention; the certified text (possibly empty) otherwise.
  std::optional<std::string> answer;
  /// "strict-zone-a" when certified, else the abstention's reason.
  std::string reason;
  /// The scoped plan that ran as JSON text; absent when no plan was compiled.
  std::optional<std::string> plan_json;
  /// Ledger row ids of a certified answer, in the payload's order.
  std::vector<std::int64_t> support_ids;
  std::vector<std::string> certificate_reasons;

  /// Exactly status == "certified".
  bool fired() const { return status == "certified"; }
};

}  // namespace engine::kernel
