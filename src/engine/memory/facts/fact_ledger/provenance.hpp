// Identities and the birth check of fact rows: the content-derived session
// id, the per-row provenance hash, the ledger's one text normal form, and
// the verification of a candidate row's quote against the user turn it
// claims to come from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::fact_ledger {

/// The session id: SHA-256 (64 lower-case hex digits) of the raw transcript
/// taken exactly as given; for a project other than "default" (compared
/// exactly) the material is the project, one NUL and the transcript, so that
/// identical transcripts of two projects get two ids. Pure.
std::string session_sha(std::string_view raw_text, std::string_view project_id = "default");

/// SHA-256 hex of `session_id`, "|" and `quote`, nothing trimmed. Pure.
std::string provenance_hash(std::string_view session_id, std::string_view quote);

/// The ledger's text normal form: trimmed, fully lower-cased, every run of
/// Unicode white space replaced by one space (never a space at either end).
/// Pure; any thread.
std::string _norm_ws(std::string_view s);

/// Verifies the quote of fact row `event_id` and moves a "candidate" row to
/// "verified" or "quarantined" (rows in other states keep theirs). Only the
/// content of a turn whose role is exactly "user" is trusted: the quote must
/// equal, after normal form, the slice that its offsets name, or else occur
/// in that turn (filling offsets the row lacked); a row without a turn
/// verifies when a user turn of its session contains the normalised quote
/// (SQLite's ASCII-only lower() over the stored text; a literal substring
/// test, so "%" and "_" in a quote match only themselves). Commits through
/// `ledger::commit_write` and returns whether the quote verified; an unknown
/// id returns false and writes nothing. Database errors propagate.
bool verify_quote(core::Connection& conn, std::int64_t event_id);

}  // namespace engine::memory::fact_ledger
