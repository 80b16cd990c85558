// The model patch pass for missed witnesses: where a session's witness
// deficit shows that extraction dropped a stated value, one model call is
// shown the missed witnesses and the session text and answers one JSON
// object per line; every line whose quote stands in the session text and
// whose value is a number becomes a new active fact row. The pass only adds
// rows; it never changes or removes what the first extraction wrote.
//
// Runs on the caller's thread and connection; commits once at its end
// (through `ledger::commit_write`). Errors of the model and the database
// reach the caller, the rows of the pass left uncommitted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::certification {

/// The prompt: `{missed}` and `{text}` are its only placeholders; the other
/// braces are literal and reach the model as shown.
const std::string& G3_PROMPT();

/// Prompt text in, reply text out (empty: no reply).
using PatchLLM = std::function<std::string(const std::string& prompt)>;

/// 0 without a model call or a commit when the deficit of `session_id` over
/// `text` is certified. Otherwise asks the model once (the first 10 missed
/// witnesses as "kind:text", the first 6000 characters of `text`) and
/// inserts, per reply line that is one JSON object (surrounding blanks and
/// backticks stripped) with a non-empty "quote" whose first 60 characters,
/// in text normal form, occur in the whole of `text`, and a "value" that is
/// a number or a numeric text: an active "other"/"realized"/"episodic" row
/// of the session's project with the quote (300 characters at most), the
/// entity (80), the unit (12; none when empty), the date's first ten
/// characters when they form a calendar date, value_text none, provenance
/// "g3_patch" and the database's current UTC time. Commits and returns the
/// number of rows inserted.
std::int64_t g3_repair(core::Connection& conn, std::string_view session_id, std::string_view text,
                       const PatchLLM& llm);

}  // namespace engine::memory::certification
