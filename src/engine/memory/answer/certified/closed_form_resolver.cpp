/*
 * Answers four fixed question forms from a dated session transcript by exact sentence templates,
 * with no model involved. The transcript is first cut into dated user lines, then the question's
 * form selects one handler, which looks for its template among those lines. A handler returns an
 * answer with the lines that prove it, or abstains with a reason as soon as evidence is missing,
 * repeated or conflicting. Events hold views into the transcript, so it must outlive the handlers,
 * while the returned witnesses own their text. The compiled patterns are shared by all calls and
 * only read.
 */
#include "engine/memory/answer/certified/closed_form_resolver.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "common/timefmt.hpp"

namespace engine::memory::certified {

namespace {

using Json = nlohmann::ordered_json;

// Must stay above `loaded_patterns`: objects in one file are initialised in order, and building
// the patterns reads these options.
const common::Regex::Options kCaseless{.caseless = true};

struct Patterns {
  // The whole header has to be a date such as "March 5, 2024" or "March 05, 2024"; extra text
  // leaves the session undated. Day 32 fails here, but February 30 passes and is left to the
  // calendar step.
  common::Regex header_date{
      std::string("(*LF)(january|february|march|april|may|june|july|august|september|october|november|december)") +
          std::string(common::PY_SPACE) + "+(3[01]|[12][0-9]|0[1-9]|[1-9])," + std::string(common::PY_SPACE) +
          "+([0-9]{4})",
      kCaseless};
  // With (*LF), "." stops only at a line feed, so a captured name cannot span lines. The lazy
  // group still stretches as far as the full match needs.
  common::Regex q_diff{R"((*LF)How many days passed between kicking off the (.+?) rollout and wrapping it up\?)",
                       kCaseless};
  common::Regex q_count{R"((*LF)How many times did I deploy the (.+?) service\?)", kCaseless};
  common::Regex q_latest{R"((*LF)What is the current (.+?)\?)", kCaseless};
  common::Regex q_order{R"((*LF)In what order did I archive these repos: (.+?)\?)", kCaseless};
  // One letter plus at most 63 more characters. A comma is not allowed, which suits the
  // comma-separated list of the order question.
  common::Regex safe_name{"[A-Za-z][A-Za-z0-9._ /-]{0,63}"};
  // Unlike a name, a value may start with a digit but may not contain a space.
  common::Regex safe_value{"[A-Za-z0-9][A-Za-z0-9._/-]{0,63}", kCaseless};
};

// A function-local static is built on first use, so the patterns exist whenever they are asked
// for.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Built at load so that no request pays for compiling.
[[maybe_unused]] const Patterns& loaded_patterns = patterns();

constexpr std::string_view MONTHS[] = {"january", "february", "march",     "april",   "may",      "june",
                                       "july",    "august",   "september", "october", "november", "december"};

// `header` points into the transcript while `date` and `line` are owned, so an event must not
// outlive the transcript text.
struct Event {
  std::string_view header;
  std::int64_t day = 0;
  std::string date;
  std::string line;
};

std::optional<std::pair<std::int64_t, std::string>> header_day(std::string_view header) {
  const auto m = patterns().header_date.full_match(header);
  if (!m) return std::nullopt;
  const std::string month = common::ascii_lower(m->str(1));
  // The pattern admits only the listed names, so the search always succeeds: "march" sits at index
  // 2 and gives 3.
  const auto month_no = std::find(std::begin(MONTHS), std::end(MONTHS), month) - std::begin(MONTHS) + 1;
  const int day = std::stoi(std::string(m->str(2)));
  const int year = std::stoi(std::string(m->str(3)));
  // A date that yields no day number makes the whole session undated.
  const auto number = common::civil_day_number(year, month_no, day);
  if (!number) return std::nullopt;
  // Four year digits, two dashes and two digits each for month and day take ten characters plus
  // the terminator, so 16 bytes are enough.
  char iso[16];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", year, static_cast<int>(month_no), day);
  return std::make_pair(*number, std::string(iso));
}

// Sessions are found left to right: "[session ", a header of characters other
// than "]", "]" and a line feed; the body runs to the first blank line that
// is followed by "[session", or to the very end. The search for a header's
// closing bracket is shared by every candidate it serves, so text such as
// "[session " repeated without a bracket costs linear time.
std::vector<Event> user_events(std::string_view t) {
  static constexpr std::string_view OPEN = "[session ";
  static constexpr std::string_view NEXT = "\n\n[session";
  std::vector<Event> events;
  std::size_t pos = 0;
  std::size_t bracket = std::string_view::npos;
  bool bracket_known = false;
  while (pos < t.size()) {
    const std::size_t k = t.find(OPEN, pos);
    if (k == std::string_view::npos) break;
    const std::size_t text_start = k + OPEN.size();
    // The remembered bracket is searched for again only once it lies before this candidate's
    // header.
    if (!bracket_known || (bracket != std::string_view::npos && bracket < text_start)) {
      bracket = t.find(']', text_start);
      bracket_known = true;
    }
    // With no closing bracket left, no later candidate can have a header either.
    if (bracket == std::string_view::npos) break;
    // An empty header or a bracket without a line feed is no session start. The scan resumes one
    // character on, so in "[session a] [session March 5, 2024]" followed by a line feed the second
    // opening is still found.
    if (bracket == text_start || bracket + 1 >= t.size() || t[bracket + 1] != '\n') {
      pos = k + 1;
      continue;
    }
    const std::string_view header = t.substr(text_start, bracket - text_start);
    const std::size_t body_start = bracket + 2;
    std::size_t body_end = t.find(NEXT, body_start);
    if (body_end == std::string_view::npos) body_end = t.size();
    // An undated session is passed over with its whole body, so its lines can never serve as
    // evidence.
    if (const auto dated = header_day(header)) {
      const std::string_view body = t.substr(body_start, body_end - body_start);
      // The "USER: " prefix is matched exactly, including case, and events keep transcript order,
      // which need not be date order.
      for (auto& line : common::splitlines(body))
        if (line.starts_with("USER: ")) events.push_back(Event{header, dated->first, dated->second, std::move(line)});
    }
    // The body's end lies beyond the opening just handled, so each round moves forward; it stops
    // at the blank line, leaving the next opening to be found.
    pos = body_end;
    if (pos == t.size()) break;
  }
  return events;
}

// Copies the header out of the transcript, which lets a decision outlive the text it was drawn
// from.
ResolverWitness _witness(const Event& e) {
  return ResolverWitness{std::string(e.header), e.date, e.line};
}

ClosedFormDecision _abstain(std::string reason, std::optional<std::string> family = std::nullopt) {
  return ClosedFormDecision{"abstain", std::move(family), std::nullopt, {}, std::move(reason)};
}

ClosedFormDecision answer(std::string family, std::string value, std::vector<ResolverWitness> witnesses) {
  return ClosedFormDecision{"answer", std::move(family), std::move(value), std::move(witnesses), "exact"};
}

// Lines compare after full case folding; each line is folded once.
class FoldedLines {
 public:
  // Keeps a reference, and `equal_to` returns pointers into the same vector, so the events must
  // stay in place and unchanged while either is used.
  explicit FoldedLines(const std::vector<Event>& events) : events_(events) {}
  std::vector<const Event*> equal_to(const std::string& template_line) {
    // Folding waits for the first lookup and is then reused, which pays off for the order question
    // with up to eight lookups.
    if (folded_.empty()) {
      folded_.reserve(events_.size());
      for (const auto& e : events_) folded_.push_back(common::casefold(e.line));
    }
    const std::string want = common::casefold(template_line);
    std::vector<const Event*> out;
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (folded_[i] == want) out.push_back(&events_[i]);
    return out;
  }

 private:
  const std::vector<Event>& events_;
  std::vector<std::string> folded_;
};

// Whether `text` begins with `literal`, letter by letter under simple case
// folding; on success `text` is advanced past it.
bool consume_caseless(std::string_view& text, std::string_view literal) {
  std::size_t at = 0;
  std::size_t want = 0;
  // Compares code points and advances each side by its own byte length, because folded equals can
  // differ in size: "k" takes one byte, the Kelvin sign three.
  while (want < literal.size()) {
    if (at >= text.size()) return false;
    std::size_t a_len = 0;
    std::size_t b_len = 0;
    const char32_t a = common::decode_at(text, at, a_len);
    const char32_t b = common::decode_at(literal, want, b_len);
    if (a != b && common::simple_fold(a) != common::simple_fold(b)) return false;
    at += a_len;
    want += b_len;
  }
  // Reached only after a complete match, so a failed call leaves `text` as it was.
  text.remove_prefix(at);
  return true;
}

// The value of "USER: I switched the <slot> to <value>." for this slot; the
// slot is compared as text, never read as a pattern.
std::optional<std::string_view> switched_value(std::string_view line, std::string_view slot) {
  if (!consume_caseless(line, "USER: I switched the ") || !consume_caseless(line, slot) ||
      !consume_caseless(line, " to "))
    return std::nullopt;
  // Only the final full stop is cut off, so the value "v1.2" keeps its inner dot.
  if (line.empty() || line.back() != '.') return std::nullopt;
  const std::string_view value = line.substr(0, line.size() - 1);
  // Values with spaces fail, so "blue to green" is not taken as the value of a slot "region" in
  // "region to blue to green."
  if (!patterns().safe_value.full_match(value)) return std::nullopt;
  return value;
}

ClosedFormDecision diff_days(const std::vector<Event>& events, std::string_view project) {
  const std::string family = "DIFF_DAYS";
  if (!_safe_name(project)) return _abstain("unsafe-project", family);
  FoldedLines lines(events);
  const auto starts = lines.equal_to("USER: I kicked off the " + std::string(project) + " rollout today.");
  const auto ends = lines.equal_to("USER: I wrapped up the " + std::string(project) + " rollout today.");
  // Each endpoint must occur exactly once; a second kick-off line would leave the start open, even
  // on the same day.
  if (starts.size() != 1 || ends.size() != 1) return _abstain("ambiguous-or-missing-rollout-endpoint", family);
  // Counts calendar days between the two sessions: March 5 to March 12 gives 7, and both on one
  // day gives 0.
  const std::int64_t days = ends.front()->day - starts.front()->day;
  if (days < 0) return _abstain("end-precedes-start", family);
  return answer(family, std::to_string(days), {_witness(*starts.front()), _witness(*ends.front())});
}

ClosedFormDecision count(const std::vector<Event>& events, std::string_view service) {
  const std::string family = "COUNT";
  if (!_safe_name(service)) return _abstain("unsafe-project", family);
  FoldedLines lines(events);
  const auto found = lines.equal_to("USER: I deployed the " + std::string(service) + " service today.");
  // Silence is not read as zero: without a matching line the result is an abstention, so the
  // smallest count given is 1.
  if (found.empty()) return _abstain("no-positive-count-witness", family);
  std::vector<ResolverWitness> witnesses;
  // Every matching line counts, also several within one session, and each becomes a witness, so
  // the number equals the length of the witness list.
  for (const Event* e : found) witnesses.push_back(_witness(*e));
  return answer(family, std::to_string(found.size()), std::move(witnesses));
}

ClosedFormDecision latest(const std::vector<Event>& events, std::string_view slot) {
  const std::string family = "LATEST";
  if (!_safe_name(slot)) return _abstain("unsafe-slot", family);
  std::vector<std::pair<const Event*, std::string_view>> found;
  // The values are views into the lines owned by `events`, which therefore has to stay alive until
  // the answer is copied out.
  for (const auto& e : events)
    if (const auto value = switched_value(e.line, slot)) found.emplace_back(&e, *value);
  if (found.empty()) return _abstain("no-slot-witness", family);
  // The newest day is taken over all matches, since a session further down the transcript may
  // carry an earlier date.
  std::int64_t last_day = found.front().first->day;
  for (const auto& [e, value] : found) last_day = std::max(last_day, e->day);
  std::optional<std::pair<const Event*, std::string_view>> first;
  // Order within the last day is not used to pick a winner. If that day holds both "blue" and
  // "green" the result is an abstention; two lines with "blue" agree. The comparison is byte for
  // byte, so "Blue" and "blue" conflict.
  for (const auto& item : found) {
    if (item.first->day != last_day) continue;
    if (!first) first = item;
    else if (item.second != first->second) return _abstain("conflicting-latest-values", family);
  }
  // `first` is set by now, because `last_day` was taken from one of the found items.
  return answer(family, std::string(first->second), {_witness(*first->first)});
}

ClosedFormDecision order(const std::vector<Event>& events, std::string_view list) {
  const std::string family = "ORDER";
  std::vector<std::string> projects;
  std::size_t start = 0;
  while (true) {
    // Only commas separate names. A trailing comma adds an empty entry, which the name check below
    // refuses.
    const std::size_t comma = list.find(',', start);
    projects.emplace_back(common::strip(list.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (projects.size() < 2 || projects.size() > 8) return _abstain("invalid-project-list", family);
  std::vector<std::string> folded;
  for (const auto& p : projects) {
    // Names that differ only in case would match the same archive line, so "Api, api" is refused
    // as a list.
    std::string f = common::casefold(p);
    if (std::find(folded.begin(), folded.end(), f) != folded.end()) return _abstain("invalid-project-list", family);
    folded.push_back(std::move(f));
  }
  for (const auto& p : projects)
    if (!_safe_name(p)) return _abstain("unsafe-project", family);
  FoldedLines lines(events);
  std::vector<std::pair<std::int64_t, std::size_t>> dated;  // day, question position
  std::vector<ResolverWitness> witnesses;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const auto found = lines.equal_to("USER: I archived the " + projects[i] + " repo today.");
    // A repo with no archive line or with several has no single date, and one such repo makes the
    // whole order undecidable.
    if (found.size() != 1) return _abstain("ambiguous-or-missing-archive", family);
    dated.emplace_back(found.front()->day, i);
    // Witnesses stay in the order of the question, whereas the answer text follows the dates.
    witnesses.push_back(_witness(*found.front()));
  }
  std::map<std::int64_t, int> per_day;
  // Two repos archived on one day cannot be ranked by date, so the second hit on a day abstains.
  for (const auto& [day, i] : dated)
    if (++per_day[day] > 1) return _abstain("archive-order-tie", family);
  // Days are distinct at this point, so the position in the pair never decides the order.
  std::sort(dated.begin(), dated.end());
  std::string text;
  // For "alpha, beta" archived on March 9 and March 2 the text is "beta, alpha", spelled as in the
  // question.
  for (const auto& [day, i] : dated) text += (text.empty() ? "" : ", ") + projects[i];
  return answer(family, std::move(text), std::move(witnesses));
}

}  // namespace

Json ClosedFormDecision::to_dict() const {
  // Keys appear in the order they are set here; an absent family or answer is null, while missing
  // witnesses give an empty array.
  Json out;
  out["status"] = status;
  out["family"] = family ? Json(*family) : Json(nullptr);
  out["answer"] = answer ? Json(*answer) : Json(nullptr);
  Json list = Json::array();
  for (const auto& w : witnesses) {
    Json item;
    item["header"] = w.header;
    item["date"] = w.date;
    item["line"] = w.line;
    list.push_back(std::move(item));
  }
  out["witnesses"] = std::move(list);
  out["reason"] = reason;
  return out;
}

bool _safe_name(std::string_view name) {
  // The pattern alone would accept runs of spaces, so two in a row are refused separately.
  return patterns().safe_name.full_match(name).has_value() && name.find("  ") == std::string_view::npos;
}

ClosedFormDecision resolve_closed_form(std::string_view question, std::string_view transcript) {
  // Ill-formed UTF-8 cannot be matched; the bad bytes carry no line of any
  // template, so they are dropped.
  std::string q_repaired;
  std::string t_repaired;
  // The view is pointed at the repaired copy, which is declared outside the condition so that it
  // lives until the function returns.
  if (!common::valid_utf8(question)) question = q_repaired = common::drop_invalid_utf8(question);
  if (!common::valid_utf8(transcript)) transcript = t_repaired = common::drop_invalid_utf8(transcript);

  const std::string_view q = common::strip(question);
  const std::vector<Event> events = user_events(transcript);
  // Tested before the question is looked at, so an empty transcript gives this reason even for a
  // question of no known form.
  if (events.empty()) return _abstain("no-valid-session-user-events");
  const Patterns& p = patterns();
  // The four forms open with different words, so at most one can match and the order of these
  // tests does not affect the result.
  if (const auto m = p.q_diff.full_match(q)) return diff_days(events, m->str(1));
  if (const auto m = p.q_count.full_match(q)) return count(events, m->str(1));
  if (const auto m = p.q_latest.full_match(q)) return latest(events, m->str(1));
  if (const auto m = p.q_order.full_match(q)) return order(events, m->str(1));
  return _abstain("question-grammar-not-owned");
}

}  // namespace engine::memory::certified
