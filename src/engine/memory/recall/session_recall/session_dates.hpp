// Dates of session recall: the calendar date of a session's free-text date
// string («2023/05/20 (Sat) 02:21»), the validity timestamp stored for its
// chunks, the absolute date anchors a question names (numeric dates and
// month names), and the cue words that switch on the structural levers.
//
// Pure pattern matching over Unicode text (PCRE2, UCP: a digit is any decimal
// digit, read by its value); no clock, no database. Nothing here raises on
// any text: unreadable input gives nullopt or an empty list, and numbers are
// never range-checked (a month of 13 stays 13). The patterns are built once
// and shared read-only; every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"

namespace engine::memory::session_recall {

/// (year, month, day). From a session date, day 0 means no day was written;
/// in a query anchor, 0 in any position matches anything.
using DateTriple = std::array<std::int64_t, 3>;

/// The sort key of a session whose label holds no readable date.
inline constexpr DateTriple UNDATED_KEY = {9999, 12, 31};

/// "^\[session ([^\]]+)\]": group 1 is the session label of a chunk text.
const common::Regex& _SESSION_HDR_RE();
/// Whole-word temporal cues (ago, since, first, last, before, ...), caseless.
const common::Regex& _TEMPORAL_CUE_RE();
/// Whole-word aggregation cues (total, how many, how much, ...), caseless.
const common::Regex& _AGG_CUE_RE();

/// The label of a chunk text whose first characters are its session header,
/// or nullopt (an empty label, a lower-case "[Session", no closing "]").
std::optional<std::string> session_label(std::string_view chunk_text);

/// The first "YYYY[/-]M[M]([/-]D[D])" of the string, the day 0 when absent
/// or not ended by a word boundary.
std::optional<DateTriple> _parse_session_date(std::optional<std::string_view> date_str);

/// YYYY-MM-DDTHH:MM:00Z from the first date and the first "H:MM" of the
/// string: a missing day is the 1st, a missing time midnight; nullopt when
/// no date is read.
std::optional<std::string> _iso_from_date(std::optional<std::string_view> date_str);

/// Every numeric date of the query, then every month name with its optional
/// day and year, each in order of appearance; repeats kept. A «may» makes an
/// anchor only when a day or a year was read with it: alone it is mostly the
/// verb («you may want»).
std::vector<DateTriple> query_date_anchors(std::string_view query);

/// Each non-zero anchor component equals the session's; false for nullopt.
bool _anchor_matches(const DateTriple& anchor, const std::optional<DateTriple>& sess);

/// Whether the query carries a temporal or an aggregation cue word.
bool _structural_cued(std::string_view query);

/// The triple of a label, or UNDATED_KEY: chronological order of sessions.
DateTriple session_date_key(std::string_view label);

}  // namespace engine::memory::session_recall
