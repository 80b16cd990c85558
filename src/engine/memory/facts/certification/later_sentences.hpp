// The later sentences of a conversation read against the rows written
// before them: a row read whole stays exact only while no later sentence of
// the user names the same thing unread. Such a sentence (a retraction, a
// correction in new words, «my share», «in the end», someone else paying)
// either has a row of its own read whole, which the ledger's other readings
// weigh (another purchase, a correction that supersedes), or it makes the
// earlier row approximate: nothing certified rests on it.
//
// A later sentence names a row's thing when it holds the last word of the
// thing's name (its plural or singular too), or when it is the user's very
// next sentence of the session and takes something back without naming it
// («Scratch that, I didn't.»). It is read for the row when a row written
// from it names the thing (the plural or singular of the same last word),
// is realised, planned or only wished for (not negated, cancelled or
// someone else's), is no question, and is exact or in doubt about its
// amount, count or day alone.
//
// A pass reads what changed since the last one (a work list beside the
// ledger, kept by triggers): the sessions written or changed, and every
// session after a row to read whole; the rows of the other sessions their
// sentences may name are met by thing, each thing once, and read one by one
// only where a sentence leaves the thing unread. What it leaves is what
// reading every session again would; its cost follows what changed and the
// things named, not the sentences before. The first pass of a project on a
// ledger reads every session of it.
//
// Runs on the caller's thread and connection; no model, no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::certification {

/// Marks approximate, in doubt about whether it happened at all, every
/// realised row of the user in `project` not yet in that doubt (exact, or in
/// doubt about its amount, count or day) that a later sentence of the user
/// names and leaves unread, in sessions ordered by their time. Commits
/// through `ledger::commit_write`; returns the number of rows changed. A
/// second run changes nothing. Makes its work list when missing.
std::int64_t read_later_sentences(core::Connection& conn, std::string_view project);

}  // namespace engine::memory::certification
