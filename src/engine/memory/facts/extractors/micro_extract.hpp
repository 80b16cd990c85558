// The micro extractor binds the anchors of a session that no row carries
// yet: one small model request per orphan anchor, covering only its
// sentence, and a row only when the reply quotes inside that sentence, has
// the anchor's value and passes quote verification and a binding
// certificate. Staging runs it over a text in a private in-memory ledger;
// the reference checks tell whether parent rows may be deleted.
//
// The number anchors it binds are enumerated by readings/number_anchors.hpp.
// The writer and the checks run on the caller's thread and connection; database and
// model errors reach the caller, except in staging, which turns them into
// its error text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/readings/number_anchors.hpp"

namespace engine::memory::extractors {

/// The model callable: prompt in, reply text out (empty: no reply).
using MicroLLM = std::function<std::string(const std::string& prompt)>;

/// The request template, with {span}, {value} and {sentence} placeholders
/// and doubled braces for literal ones.
const std::string& MICRO_PROMPT();

/// The request for one anchor: {span} the raw text and {sentence} the first
/// 440 characters of the highlighted sentence as ASCII-escaped JSON string
/// literals, {value} the value as a float's shortest text.
std::string micro_prompt(const readings::AnchorMention& anchor);

/// Lower-cased, white-space runs collapsed to one space, trimmed.
std::string _normalized(std::optional<std::string_view> text);

struct MicroOptions {
  std::int64_t max_calls = 12;
  int min_density = 0;  // 0: no density gate
};

/// Bind orphan number-anchors via one micro-request each. Returns rows added.
/// Rows carry writer "p33a_micro" and the project of their session. Commits
/// (through ledger::commit_write) before returning.
std::int64_t micro_extract_orphans(core::Connection& conn, std::string_view session_id,
                                   std::string_view user_text, const MicroLLM& llm,
                                   const MicroOptions& options = {});

/// Every remaining row of an executed query as a map keyed by its result
/// column names, in result order.
std::vector<core::Row> _dict_rows(core::Cursor& cursor);

/// True when a table of exactly that name exists.
bool _table_exists(core::Connection& conn, std::string_view table);

/// Staged rows (micro rows that are active, no duplicate and validly
/// certified, each joined with its certificate, 42 columns) and an error text
/// ("staging-error:<Class>") or none.
struct StagingResult {
  std::vector<core::Row> rows;
  std::optional<std::string> error;
};

/// Run the model in a disposable ledger so the canonical DB stays untouched.
/// Only opening the in-memory database may raise; the staging database is
/// closed on every path.
StagingResult _stage_all_realized_anchors(std::string_view user_text, const MicroLLM& llm, std::int64_t max_calls,
                                          int min_density);

/// True when any logged answer cites one of `parent_ids`, or when a support
/// list cannot be read as a list of integers. Reads only.
bool _answer_cites_any_parent(core::Connection& conn, const std::set<std::int64_t>& parent_ids);

/// Return the first non-owned reference to a would-be deleted parent:
/// "no-parent" for an empty set, "referenced-by:<table>.<column>" for the
/// first blocking reference (declared foreign keys to fl_fact_events, then
/// logged answers, then event mentions), none when nothing blocks. Binding
/// certificates and anchor coverage never block. Reads only.
std::optional<std::string> _downstream_parent_reference(core::Connection& conn,
                                                         const std::set<std::int64_t>& parent_ids);

/// The unqualified class name of an error as reason texts carry it
/// ("IntegrityError", "OperationalError", "RuntimeError").
std::string error_class_name(const std::exception& error);

}  // namespace engine::memory::extractors
