/*
 * Reads dates and cue words out of session labels and questions by pattern. A label's first
 * numeric date becomes a triple that serves as sort key, as source of the stored timestamp and as
 * the value that question anchors are compared with. A zero component means "not given" from the
 * moment a group fails to match: anchor comparison takes it as a wildcard, and the timestamp turns
 * a zero day into the 1st.
 */
#include "engine/memory/recall/session_recall/session_dates.hpp"

#include <cstdio>

#include "common/pytext.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"

namespace engine::memory::session_recall {

namespace {

const common::Regex& date_re() {
  // The closing word boundary can drop the day: in "2023/05/20T02" the T follows 20 directly, so
  // the optional part is given up and the result is {2023, 5, 0}.
  static const common::Regex re(R"(\b(\d{4})[/-](\d{1,2})(?:[/-](\d{1,2}))?\b)");
  return re;
}

const common::Regex& month_re() {
  // The lookahead keeps a year from being read as a day: "May 2023" would otherwise give day 20,
  // but yields {2023, 5, 0}. Groups 2 and 3 are read by number, so the month alternation must not
  // add a capturing group.
  static const common::Regex re("\\b(" + std::string(readings::_MONTH_ALT) + R"()\b(?:\s+(\d{1,2})(?!\d))?(?:,?\s+(\d{4}))?)",
                                {.caseless = true});
  return re;
}

const common::Regex& time_re() {
  static const common::Regex re(R"(\b(\d{1,2}):(\d{2})\b)");
  return re;
}

// Only digit runs of the patterns reach here, so the conversion cannot fail.
std::int64_t group_int(const common::RegexMatch& m, std::size_t group) {
  return m.has(group) ? common::parse_int(m.str(group)).value_or(0) : 0;
}

DateTriple triple_of(const common::RegexMatch& m) { return {group_int(m, 1), group_int(m, 2), group_int(m, 3)}; }

std::string padded(std::int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  return buf;
}

}  // namespace

const common::Regex& _SESSION_HDR_RE() {
  static const common::Regex re(R"(^\[session ([^\]]+)\])");
  return re;
}

const common::Regex& _TEMPORAL_CUE_RE() {
  static const common::Regex re(
      R"(\b(ago|since|how long|how many (?:days|weeks|months|years)|first|last|earliest|latest|before|after|between)\b)",
      {.caseless = true});
  return re;
}

const common::Regex& _AGG_CUE_RE() {
  static const common::Regex re(R"(\b(total|in total|altogether|combined|how many|how much)\b)", {.caseless = true});
  return re;
}

std::optional<std::string> session_label(std::string_view chunk_text) {
  const auto m = _SESSION_HDR_RE().match(chunk_text);
  if (!m) return std::nullopt;
  return std::string(m->str(1));
}

std::optional<DateTriple> _parse_session_date(std::optional<std::string_view> date_str) {
  const auto m = date_re().search(date_str.value_or(""));
  if (!m) return std::nullopt;
  return triple_of(*m);
}

std::optional<std::string> _iso_from_date(std::optional<std::string_view> date_str) {
  const auto date = _parse_session_date(date_str);
  if (!date) return std::nullopt;
  std::int64_t hour = 0, minute = 0;
  // The time is searched in the whole string, independently of the date: "2023/05/20 (Sat) 02:21"
  // becomes "2023-05-20T02:21:00Z".
  if (const auto t = time_re().search(date_str.value_or(""))) {
    hour = group_int(*t, 1);
    minute = group_int(*t, 2);
  }
  const auto& [y, mo, d] = *date;
  return padded(y, 4) + "-" + padded(mo, 2) + "-" + padded(d > 1 ? d : 1, 2) + "T" + padded(hour, 2) + ":" +
         padded(minute, 2) + ":00Z";
}

std::vector<DateTriple> query_date_anchors(std::string_view query) {
  std::vector<DateTriple> out;
  for (const auto& m : date_re().find_all(query)) out.push_back(triple_of(m));
  for (const auto& m : month_re().find_all(query)) {
    // Folded, not lowered: a caseless match may spell a letter by its
    // case-fold twin («ſeptember»), which still names the month.
    const std::string name = common::casefold(m.str(1));
    const std::int64_t day = group_int(m, 2), year = group_int(m, 3);
    if (name == "may" && !m.has(2) && !m.has(3)) continue;
    const auto month = readings::month_number(name);
    if (month) out.push_back({year, *month, day});
  }
  return out;
}

bool _anchor_matches(const DateTriple& anchor, const std::optional<DateTriple>& sess) {
  if (!sess) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // Anchor {0, 5, 0} accepts May of any year, but {0, 5, 20} rejects a session dated {2023, 5,
    // 0}, because a zero is a wildcard only on the anchor's side.
    if (anchor[i] != 0 && anchor[i] != (*sess)[i]) return false;
  }
  return true;
}

bool _structural_cued(std::string_view query) {
  return _TEMPORAL_CUE_RE().contains(query) || _AGG_CUE_RE().contains(query);
}

// Triples compare year first, so a session without a day sorts ahead of the dated days of its
// month.
DateTriple session_date_key(std::string_view label) { return _parse_session_date(label).value_or(UNDATED_KEY); }

}  // namespace engine::memory::session_recall
