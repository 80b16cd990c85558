// Span-binding certificates: for one fact row, where each part of the fact
// stands in the row's verbatim quote (the value occurrence, the relation,
// and either the bearer and measure of a multi-slot frame or the governor,
// subject and trigger of the older writers). A certificate is valid only
// when every part the row's contract requires is one exact, unambiguous
// span of the quote and the stated roles are in their closed sets. The
// certified-answer path asks `bindings_closed` whether every cited numeric
// row carries a valid one.
//
// Offsets count code points of the quote (as lower-cased, which keeps them
// for every text but a few special letters). No state, no model; database
// errors pass to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::certification {

const std::set<std::string>& MEASURE_ROLES();   // counted_object, unit, attribute
const std::set<std::string>& GOVERNOR_ROLES();  // referent, subject, attribute, quantified_object

/// A span of the quote, or (none, none) when the text was not found, was
/// empty or was ambiguous.
struct Span {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  bool operator==(const Span&) const = default;
};

/// Finds the trimmed `text` in `quote`, ignoring case, with no regard to
/// word boundaries (non-overlapping occurrences). One occurrence gives its
/// span; several give none unless `near` is given, which picks the
/// occurrence closest to it (the earlier on a tie).
Span _locate(std::string_view quote, std::optional<std::string_view> text, std::optional<std::int64_t> near = std::nullopt);

/// What a writer passes when it certifies a row; absent texts and roles
/// are derived from the row (see certify_row_binding).
struct CertifyOptions {
  std::optional<std::string> bearer_text;
  std::optional<std::string> measure_text;
  std::optional<std::string> measure_role;
  std::optional<std::string> governor_text;
  std::optional<std::string> governor_role;
  std::optional<std::string> relation_text;
  std::optional<std::string> subject_text;
  std::optional<std::string> trigger_text;
  std::optional<std::string> anchor_text;
  std::optional<std::pair<std::int64_t, std::int64_t>> anchor_span;
  std::string method = "deterministic-span";
};

/// Computes and stores (insert or replace) the certificate of fact row
/// `event_id`, commits through `ledger::commit_write` and returns its
/// validity. The frame contract (a bearer or measure text passed, or a
/// "p33a-micro-frame" method) wants bearer, measure and a measure role of
/// MEASURE_ROLES; the governor contract (a governor text passed, or a
/// "p33a-micro-governor" method) wants the governor and a role of
/// GOVERNOR_ROLES; with neither, the subject must be found. The relation is
/// always wanted, and the value anchor whenever the row has a value. A
/// missing row returns false and writes nothing.
bool certify_row_binding(core::Connection& conn, std::int64_t event_id, const CertifyOptions& options = {});

/// (closed, message) for the rows an answer cites: (false, "no cited
/// rows"), (false, "one or more cited rows are missing"), (false,
/// "uncertified binding rows=[12, 15]") or (true, "N numeric binding(s)
/// certified"); rows without a value need no certificate. Ids are bound in
/// chunks below SQLite's variable limit and read in ascending id order, as
/// one query over the ids would read them. Reads only.
std::pair<bool, std::string> bindings_closed(core::Connection& conn, const std::vector<std::int64_t>& event_ids);

}  // namespace engine::memory::certification
