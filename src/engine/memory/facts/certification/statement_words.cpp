#include "engine/memory/facts/certification/statement_words.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <utility>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/certification/claim_disposition.hpp"
#include "engine/memory/facts/certification/precision_modifiers.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"
#include "engine/memory/base/readings/stated_values.hpp"

namespace engine::memory::certification {

namespace {

using common::Regex;
using Aspect = fact_ledger::RowDoubt::Aspect;

constexpr Regex::Options kCi{.caseless = true};
const std::string kS(common::PY_SPACE);
const std::string kW = "[" + std::string(common::PY_SPACE_SET) + "]+";
const std::string kMonths =
    "jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|oct(?:ober)?|"
    "nov(?:ember)?|dec(?:ember)?";
// A day of the month in ordinal words, longest first so that «twenty-first»
// is never read as «twenty».
const std::string kOrdinalDays =
    "thirty(?:-| )first|thirtieth|twenty(?:-| )(?:first|second|third|fourth|fifth|sixth|seventh|eighth|ninth)|twentieth|"
    "nineteenth|eighteenth|seventeenth|sixteenth|fifteenth|fourteenth|thirteenth|twelfth|eleventh|tenth|ninth|"
    "eighth|seventh|sixth|fifth|fourth|third|second|first";
// What an ordinal of occurrences counts: «my third visit», «the 7th time».
const std::string kOccurrenceNouns = "time|visit|trip|purchase|lesson|class|session|order";
const std::string kWeekdays = "monday|tuesday|wednesday|thursday|friday|saturday|sunday|weekend";
const std::string kPeople =
    "dad|father|mom|mother|mum|wife|husband|partner|brother|sister|son|daughter|friends?|boss|colleagues?|"
    "coworkers?|co-workers?|roommates?|girlfriend|boyfriend|parents|grandma|grandmother|grandpa|grandfather|"
    "uncle|aunt|cousins?|kids|children|neighbou?r|fianc[ée]e?|family|wife's|husband's";

// The pattern with each blank standing for a run of white space (the
// scripting world's, which PCRE2's \s is not).
std::string w(std::string_view pattern) {
  std::string out;
  for (const char c : pattern) out += c == ' ' ? kW : std::string(1, c);
  return out;
}

// Whole-word alternatives, blanks as in w().
std::string alternatives(const std::vector<std::string>& phrases) {
  std::string out = "\\b(?:";
  for (std::size_t i = 0; i < phrases.size(); ++i) out += (i ? "|" : "") + w(phrases[i]);
  return out + ")\\b";
}

const std::string kSpaceSet(common::PY_SPACE_SET);
const std::string kGap = "[" + kSpaceSet + "]*";                 // optional white space
const std::string kMoneyGap = "[" + kSpaceSet + "$€£¥]*";        // white space or a currency sign

struct Patterns {
  // Date words, each a phrase that names a day or a stretch of days.
  Regex date_cue{alternatives({
                     "yesterday", "today", "tonight", "tomorrow", "last night", "the other day", "recently", "lately",
                     "earlier (?:today|this \\w+)",
                     "(?:this|last|next|past|that|the) (?:morning|afternoon|evening|night|week|month|year|weekend|time|"
                     "day|spring|summer|fall|autumn|winter|" + kMonths + "|" + kWeekdays + ")",
                     "(?:\\d+|a|an|one|two|three|four|five|six|seven|eight|nine|ten|a few|a couple of|several) "
                     "(?:days?|weeks?|months?|years?) ago",
                     "a while (?:ago|back)", "back then", "at the time", "the (?:day|week|night|morning) (?:before|after)",
                     // «for the 7th time» counts occurrences and names no day.
                     "(?:on )?the \\d{1,2}(?:st|nd|rd|th)(?! (?:" + kOccurrenceNouns + ")\\b)(?: of (?:" + kMonths +
                         "))?",
                     kWeekdays,
                     "(?:" + kMonths + ")\\.? (?:the )?\\d{1,2}(?:st|nd|rd|th)?",
                     "\\d{1,2}(?:st|nd|rd|th)? (?:of )?(?:" + kMonths + ")",
                     "(?:in|during|since|until|early|late|mid) (?:" + kMonths + ")", "\\d{4}-\\d{2}-\\d{2}",
                     // Days in ordinal words: «October second», «the fourth of October».
                     "(?:" + kMonths + ")\\.? (?:the )?(?:" + kOrdinalDays + ")",
                     "(?:the )?(?:" + kOrdinalDays + ") (?:of )?(?:" + kMonths + ")",
                     "\\d{1,2}/\\d{1,2}(?:/\\d{2,4})?", "then(?=" + kGap + "(?:[.,;!?]|$))", "christmas",
                     "thanksgiving", "easter", "new year'?s?", "(?:my|his|her) birthday",
                     // A past event recalled with no day of its own.
                     "remember (?:when|the time)", "back when", "once upon a time"}),
                 kCi};
  // A clock time: «11pm», «7:30», «11 p.m.», «noon», «midnight».
  Regex clock{"\\b(\\d{1,2})(?::(\\d{2}))?" + kGap + "(a\\.?m\\.?|p\\.?m\\.?|o'clock)(?![a-z])|\\b(\\d{1,2}):(\\d{2})\\b|" +
                  "\\b(noon|midday|midnight)\\b",
              kCi};
  Regex clock_lead{w("\\b(?:just )?(?:before|after|around|about|at|by|past|until|till)") + kGap + "$", kCi};
  Regex clock_at_start{"^(?:\\d{1,2}(?::\\d{2})?" + kGap + "(?:a\\.?m\\.?|p\\.?m\\.?|o'clock)(?![a-z])|\\d{1,2}:\\d{2}\\b)",
                       kCi};
  Regex session_clock{R"([T ](\d{2}):(\d{2}))"};
  // What a statement's own verb is under: a wish, a plan, a negation; and
  // the words that may stand between such a word and the verb it governs.
  Regex hypothetical{alternatives({"might", "would", "could", "should", "maybe", "perhaps", "thinking (?:of|about)",
                                   "considering", "wondering", "wonder", "if", "unless", "hope", "hoping", "want",
                                   "wanted", "wish", "wishing", "whether", "rather"}),
                     kCi};
  Regex planned{alternatives({"plan", "plans", "planning", "going to", "gonna", "will", "i'll", "we'll", "intend",
                              "intending", "about to"}),
                kCi};
  Regex negated{alternatives({"didn't", "didnt", "did not", "never", "haven't", "have not", "hasn't", "wasn't",
                              "weren't", "won't", "don't", "doesn't", "not", "no longer", "couldn't", "wouldn't",
                              "skipped"}),
                kCi};
  Regex governed_gap{"(?:" + kW +
                         "(?:i|we|you|really|just|even|ever|still|also|actually|probably|definitely|not|to|have|be|go|"
                         "going|get|try|trying|of|about|on))*" + kGap,
                     kCi};
  Regex cancelled{R"(\bcancel(?:l?ed|led|s)?\b)", kCi};
  // A plan's coming true told after it: «…, and I did», «which I did on
  // May 2», «and in the end I bought it».
  Regex came_true{w("\\b(?:and|which|so|but|then) (?:i|we) (?:actually |finally |eventually )?(?:did|went ahead|"
                    "ended up (?:doing|buying|getting|going)|followed through)\\b") + "|" +
                      w("\\band did\\b") + "|" + w("\\b(?:i|we) did (?:it|that|so)\\b"),
                  kCi};
  Regex interrogative{R"(^[^a-z]*(?:did|do|does|have|has|was|were|is|are|am|can|could|should|would|shall|will)\b)",
                      kCi};
  // «Remember the 16th?», «remember when I went there?»: a recall that
  // asks nothing of the statement's verb.
  Regex recall_question{w("\\bremember (?:when|the time|the \\d{1,2}(?:st|nd|rd|th)\\b)") + "[^?.!;,]*\\?", kCi};
  Regex recall_of_a_day{w("^remember the \\d{1,2}(?:st|nd|rd|th)") + kGap + "\\?$", kCi};
  // The verb of a recall read as one: «remember» of «Remember the 16th?».
  Regex recall_verb{w("\\bremember(?= (?:when|the time|the \\d{1,2}(?:st|nd|rd|th)\\b))"), kCi};
  // Where a level's things are kept: «to my collection», «in the
  // collection» say nothing of how many.
  Regex collection_frame{w("\\b(?:to|in|into|from|of) (?:my|our|the) collection\\b"), kCi};
  Regex mood_anywhere{R"(\?|\b(?:might|would|could|should|maybe|perhaps|didn't|didnt|never|not|hope|wish|if)\b)", kCi};
  // Words around an amount.
  Regex magnitude_after{"^" + kGap + "(k|thousand|grand|m|mn|million|bn|billion|cents?|¢)(?![a-z])", kCi};
  Regex currency_after{"^" + kGap + "(dollars?|bucks?|usd|euros?|eur|pounds?|sterling|gbp|yen|jpy)\\b", kCi};
  Regex currency_before{"[$€£¥]" + kGap + "$"};
  // Dollars of other countries, and pounds after a verb of paying: each
  // its own unit, never US dollars.
  Regex dollar_prefix_in{"^(c|ca|cad|au|a|aud|hk|hkd|nz|nzd|r|us)\\$", kCi};
  Regex dollar_prefix_before{"\\b(c|ca|cad|au|a|aud|hk|hkd|nz|nzd|r|us)(\\$" + kGap + ")?$", kCi};
  Regex code_before{"\\b(cad|aud|hkd|nzd|brl|usd)" + kGap + "$", kCi};
  Regex code_after{"^" + kGap + "(cad|aud|hkd|nzd|brl|usd)\\b", kCi};
  Regex named_dollars_after{"^" + kGap + w("(canadian|australian|hong kong|new zealand|us|american|aussie) (?:dollars?|bucks)\\b"),
                            kCi};
  Regex pounds_after{"^" + kGap + "(pounds?|quid|reais)\\b", kCi};
  // A length of time in words, as the value or around it.
  Regex time_in_words{w("\\b(?:(an?|one|two|three|four|five|\\d+) (?:and a half hours?|hours? and a half)|"
                        "(?:a )?half an? hour|a half hour|an? hour|(\\d+(?:\\.\\d+)?) mins?)\\b"),
                      kCi};
  Regex range_after{"^" + kGap + "(?:[\\-–—]|to|or)" + kMoneyGap + "\\d", kCi};
  Regex range_before{"(?:\\b(?:(?:somewhere|anywhere)" + kW + ")?(?:between|from)|\\d" + kGap +
                         "(?:[\\-–—]|to|or|and))" + kMoneyGap + "$",
                     kCi};
  Regex hedge_after{"^[^.;!?]{0,12}?" + w("(?:or so|ish|\\+|give or take|or more|or less|at least|at most|"
                                            "at the (?:very )?(?:most|least)|and change|or thereabouts|"
                                            "or (?:close|near|nearly|close) to (?:it|that)|or something|tops|max|"
                                            "or under|or over|plus or minus|-?odd)") +
                        "\\b",
                    kCi};
  // Money on top of the amount or left out of it: «$40 plus tip», «$25
  // before tax», «$30 with shipping».
  Regex on_top{"^[^.;!?]{0,20}?" + w("\\b(?:plus|before|after|with|without|including|incl|excluding|not counting|"
                                     "not including|and|on top of|pre-?|\\+) ?(?:the |a |an |my )?(?:tips?|tax(?:es)?|"
                                     "gratuity|vat|shipping|delivery|fees?|service charge|postage)\\b"),
               kCi};
  Regex hedge_before{w("(?:\\b(?:some|like|maybe|roughly|around|about|approximately|nearly|almost|close(?: to)?|"
                       "just (?:over|under)|under|over|less than|more than|up to|at least|at most)|~)") +
                         kMoneyGap + "$",
                     kCi};
  Regex each_word{alternatives({"each", "apiece", "a piece", "a pop", "a head", "a person", "a plate", "a seat",
                                 "a ticket", "a bag", "a box", "a bottle", "a pack", "a can", "a jar", "a pair",
                                 "a unit", "an item",
                                 "per (?!(?:hour|hr|day|night|week|month|year|min(?:ute)?)s?\\b)[a-z]+"}),
                  kCi};
  Regex each_after{"^[^.;!?]{0,25}?" + each_word.pattern(), kCi};
  Regex at_price{"\\bat" + kMoneyGap + "$", kCi};
  Regex total_after{"^[^.;!?]{0,25}?" + alternatives({"total", "in total", "altogether", "all together", "in all",
                                                       "for (?:all|both|the lot|everything)"}),
                    kCi};
  Regex each_anywhere{alternatives({"each", "apiece", "per (?:person|head|ticket|item|piece)"}), kCi};
  Regex rate_after{"^" + kGap + w("(?:/|per|an?|every|each)(?: )?(?:hour|hr|day|night|week|month|year|min(?:ute)?)\\b") +
                       "(?!" + w(" ago") + ")",
                   kCi};
  Regex split{alternatives({"split", "splitting", "shared?", "sharing", "halves", "half", "divided", "chipped in"}),
              kCi};
  Regex my_share{w("\\bmy (?:share|part|half|portion|cut|bit|third|quarter)\\b"), kCi};
  // «my share of the $90 dinner»: the amount is the whole, not the share.
  Regex share_of_whole{"^" + kGap + "of" + kW + "(?:(?:the|a|an|our|that|this)" + kW + ")?[$€£¥]?" + kGap + "$", kCi};
  // «half a dozen», «a dozen», «two dozen»: how many, never a split.
  Regex dozen{w("\\b(?:(?:half|a|one|two|three|four|five|six) )?(?:a )?dozen\\b"), kCi};
  Regex my_share_was{w("\\bmy (?:share|part|half|portion|cut|bit|third|quarter)(?: (?:was|is|came to))?\\b"), kCi};
  Regex ways{w("\\b(\\d+|two|three|four|five|six|seven|eight|nine|ten)(?:-| )ways?\\b"), kCi};
  Regex with_n{w("\\b(?:with|between|among|amongst)(?: the)? (\\d+|two|three|four|five|six|seven|eight|nine|ten) "
                 "(?:of us|(?:other )?(?:friends|people|others|guys|coworkers|colleagues|roommates)|of them)\\b"),
               kCi};
  Regex with_one{w("\\bwith (?:a|my|one|his|her|our) (" + kPeople + ")\\b"), kCi};
  Regex of_us{w("\\b(?:between|among|for) the (\\d+|two|three|four|five|six|seven|eight|nine|ten) of us\\b"), kCi};
  Regex in_half{alternatives({"in half", "halves", "50/50", "fifty-fifty", "half"}), kCi};
  // Who did it.
  // «i've» before «i», which would match its first letter alone.
  Regex user{alternatives({"i've", "i", "i'd", "i'm", "me", "myself"}), kCi};
  Regex group{alternatives({"we", "we've", "we'd", "we're", "us", "our", "ourselves"}), kCi};
  Regex other{alternatives({"(?:my|our|his|her|their|a) (?:" + kPeople + ")", "he", "she", "they", "someone",
                            "somebody", "everyone", "everybody"}),
              kCi};
  // How many times: «twice», «three times», «a couple of times» (not a
  // routine's «three times a week»).
  Regex times{"(?:\\b(twice|thrice)\\b|\\b(\\d+|one|two|three|four|five|six|seven|eight|nine|ten|a)" +
                  w(" (?:couple of )?times?\\b") + "|" + w("\\b(a few|several|multiple|many|a couple of) times\\b") +
                  ")(?!" + w(" (?:a|per|each|every) (?:day|week|month|year)") + ")",
              kCi};
  // «my third trip there»: the place the ordinal counts at is the subject's.
  Regex ordinal{w("\\b(?:second|third|fourth|fifth|sixth|seventh|eighth|ninth|tenth|umpteenth|nth|\\d+(?:nd|rd|th)) "
                  "(?:" + kOccurrenceNouns + ")(?: (?:there|here))?\\b"),
                kCi};
  // «today was my third visit»: the ordinal's noun stands for the verb.
  Regex ordinal_frame{w("\\b(?:was|marked) (?:my|our|the) (?=(?:second|third|fourth|fifth|sixth|seventh|"
                        "eighth|ninth|tenth|umpteenth|nth|\\d+(?:nd|rd|th)) )"),
                      kCi};
  // A routine's frequency as the routine reader reads it whole.
  Regex routine{alternatives({"(?:\\d+|one|two|three|four|five|six|seven|eight|nine|ten|once|twice|thrice)(?: times?)? "
                              "(?:a|per|each|every) (?:day|week|month)",
                              "(?:\\d+|one|two|three|four|five|six|seven|eight|nine|ten|once|twice|thrice)"
                              "(?: times)? (?:daily|weekly|monthly)",
                              "every other day", "every other week", "every weekday", "on weekdays",
                              "every (?:day|morning|afternoon|evening|night)", "daily",
                              "every weekend", "on weekends", "weekly", "every week", "monthly", "every month",
                              "(?:on |every )?(?:mondays|tuesdays|wednesdays|thursdays|fridays|saturdays|sundays)"}),
                kCi};
  // When a routine holds: nothing for its frequency.
  Regex routine_frame{alternatives({"these days", "most weeks", "nowadays", "at the moment", "currently", "right now", "lately",
                                    "usually", "normally", "typically", "generally", "always"}),
                      kCi};
  // Phrases that say nothing more of the thing than its verb does: «I went
  // back and bought», «I went ahead and paid», «a bit later».
  Regex says_nothing{alternatives({"(?:went|came|headed|popped) back and", "went ahead and",
                                   "(?:an hour|a bit|a little|a few minutes|minutes|shortly) later", "later on",
                                   "afterwards", "after that"}),
                     kCi};
  // When a state holds: the time of its statement, nothing for its level.
  Regex state_frame{alternatives({"at the moment", "right now", "currently", "nowadays", "these days", "at present",
                                  "as of (?:now|today)", "now"}),
                    kCi};
  // «as I said before», «like I mentioned earlier»: a retelling's mark.
  Regex told_before{w("\\b(?:as|like) (?:i )?(?:mentioned|said|told you|noted) (?:before|earlier)\\b"), kCi};
  Regex first_time{w("\\b(?:for )?(?:the|my) first (?:time|visit|trip)\\b"), kCi};
  // An amount followed by «back» («they gave me $20 back») came back,
  // whatever the verb: money back is never read as spending.
  Regex refund_frame{alternatives({"(?:the|that) (?:store|shop|seller|company|retailer)", "they", "took", "back",
                                   "gave me", "refunded me", "got reimbursed", "to my (?:card|account)"}),
                     kCi};
  Regex refund{alternatives({"refunds?", "refunded", "reimburs\\w*", "money back", "cash(?: )?back", "rebate", "credited",
                             "returned(?! (?:from|home|to|back)\\b)", "got [$€£¥]?\\d[\\d.,]* back",
                             "\\d[\\d.,]* back\\b"}),
               kCi};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool is_currency(std::string_view unit) { return readings::is_currency_code(unit); }

std::optional<std::int64_t> small_number(std::string_view word) {
  const std::string w = common::lower(word);
  if (w == "a") return 1;
  if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }) && w.size() < 6)
    return std::stoll(w);
  return readings::number_word_value(w);
}

// A byte of a word: a letter, a digit or a byte of a character past ASCII.
bool word_byte(char c) { return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)); }

// Whether a word of `text` goes on across byte `at` (the bytes on both
// sides of it are word bytes).
bool word_goes_on(std::string_view text, std::size_t at) {
  return at > 0 && at < text.size() && word_byte(text[at - 1]) && word_byte(text[at]);
}

// Whether the bytes [at, end) of `text` stand as whole words: no word goes
// on past either end.
bool stands_whole(std::string_view text, std::pair<std::size_t, std::size_t> span) {
  const auto [at, end] = span;
  return at < end && end <= text.size() && !word_goes_on(text, at) && !word_goes_on(text, end);
}

// The byte range of `span` in `text` (both lower case), or nullopt: its
// first place standing as whole words, else its first place («went» in «On
// March twenty-first I went», not inside «twenty»).
std::optional<std::pair<std::size_t, std::size_t>> locate(std::string_view text, const std::optional<std::string>& span) {
  if (!span) return std::nullopt;
  const std::string needle = common::lower(common::strip(*span));
  if (needle.empty()) return std::nullopt;
  const auto first = text.find(needle);
  if (first == std::string_view::npos) return std::nullopt;
  for (auto at = first; at != std::string_view::npos; at = text.find(needle, at + 1))
    if (stands_whole(text, {at, at + needle.size()})) return std::pair{at, at + needle.size()};
  return std::pair{first, first + needle.size()};
}

bool overlaps(std::pair<std::size_t, std::size_t> a, std::pair<std::size_t, std::size_t> b) {
  return a.first < b.second && b.first < a.second;
}

// The clause around byte `at`: from after the last stop before it to the
// next stop (kept, so a question mark is seen). A point between digits
// («12.99») is no stop.
std::pair<std::size_t, std::size_t> clause_at(std::string_view q, std::size_t at) {
  const auto stop = [&](std::size_t i) {
    const char c = q[i];
    if (c == '?' || c == '!' || c == ';') return true;
    if (c != '.') return false;
    const bool digit_before = i > 0 && q[i - 1] >= '0' && q[i - 1] <= '9';
    const bool digit_after = i + 1 < q.size() && q[i + 1] >= '0' && q[i + 1] <= '9';
    if (digit_before && digit_after) return false;
    // «6 p.m. to 8 p.m.»: the points of a half of the day.
    const auto at = [&](std::size_t k, std::string_view of) { return k < q.size() && of.find(q[k]) != of.npos; };
    const bool letter_before = i > 1 && std::isalpha(static_cast<unsigned char>(q[i - 2]));
    if (i > 0 && at(i - 1, "ap") && !letter_before && at(i + 1, "m")) return false;
    if (i > 2 && q[i - 1] == 'm' && q[i - 2] == '.' && at(i - 3, "ap") && (i + 1 == q.size() || q[i + 1] == ' '))
      return i + 1 == q.size();
    // «Feb. 3»: a month cut short, with more of the sentence after it.
    static const std::set<std::string_view> short_months = {"jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec"};
    std::size_t word = i;
    while (word > 0 && std::isalpha(static_cast<unsigned char>(q[word - 1]))) --word;
    return !(short_months.count(q.substr(word, i - word)) && i + 1 < q.size() && q[i + 1] == ' ');
  };
  std::size_t from = std::min(at, q.size());
  while (from > 0 && !stop(from - 1)) --from;
  std::size_t to = std::min(at, q.size());
  while (to < q.size() && !stop(to)) ++to;
  if (to < q.size()) ++to;
  return {from, to};
}

// A month written short («Aug 13», «Sept. 4») in full, as the date reader
// reads months.
std::string full_months(std::string_view phrase) {
  static const Regex short_month(R"(\b(jan|feb|mar|apr|jun|jul|aug|sept?|oct|nov|dec)\b\.?)", kCi);
  std::string out;
  std::size_t at = 0;
  for (const auto& m : short_month.find_all(phrase)) {
    out.append(phrase.substr(at, m.start() - at));
    const std::string head = common::lower(m.str(1)).substr(0, 3);
    for (const auto& [name, number] : readings::_MONTHS)
      if (name.substr(0, 3) == head) out.append(name);
    at = m.end();
  }
  out.append(phrase.substr(at));
  return out;
}

// A day in ordinal words («October second», «the twenty-first of May») in
// digits, as the date reader reads days.
std::string ordinal_days_in_digits(std::string_view phrase) {
  static const Regex ordinal(w("\\b(" + kOrdinalDays + ")\\b"), kCi);
  static const std::vector<std::string> units = {"first", "second", "third",   "fourth", "fifth",
                                                 "sixth", "seventh", "eighth", "ninth"};
  static const std::vector<std::pair<std::string, int>> whole = {
      {"tenth", 10},       {"eleventh", 11},   {"twelfth", 12},    {"thirteenth", 13}, {"fourteenth", 14},
      {"fifteenth", 15},   {"sixteenth", 16},  {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19},
      {"twentieth", 20},   {"thirtieth", 30}};
  const auto value = [&](std::string word) {
    word = common::lower(word);
    int tens = 0;
    if (word.starts_with("twenty") || word.starts_with("thirty")) {
      tens = word.starts_with("twenty") ? 20 : 30;
      word.erase(0, 6);
      while (!word.empty() && !std::isalpha(static_cast<unsigned char>(word.front()))) word.erase(0, 1);
    }
    for (const auto& [name, n] : whole)
      if (name == word) return n;
    for (std::size_t i = 0; i < units.size(); ++i)
      if (units[i] == word) return tens + static_cast<int>(i) + 1;
    return tens;
  };
  std::string out;
  std::size_t at = 0;
  for (const auto& m : ordinal.find_all(phrase)) {
    out.append(phrase.substr(at, m.start() - at));
    const int n = value(std::string(m.str(1)));
    const char* suffix = n % 100 >= 11 && n % 100 <= 13 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    out += std::to_string(n) + suffix;
    at = m.end();
  }
  out.append(phrase.substr(at));
  return out;
}

// «February the 18th» as the date reader reads it: «February 18th».
std::string month_then_day(std::string_view phrase) {
  static const Regex the_day("\\b(" + kMonths + ")\\.?" + kW + "the" + kW + "(?=\\d)", kCi);
  std::string out;
  std::size_t at = 0;
  for (const auto& m : the_day.find_all(phrase)) {
    out.append(phrase.substr(at, m.start() - at));
    out.append(m.str(1)).append(" ");
    at = m.end();
  }
  out.append(phrase.substr(at));
  return out;
}

std::optional<std::pair<std::string, std::string>> read_with_reader(std::string_view phrase, std::string_view session) {
  try {
    return readings::resolve_write_days(full_months(month_then_day(ordinal_days_in_digits(phrase))), session);
  } catch (const ValueError&) {
  } catch (const readings::DateRangeError&) {
  }
  return std::nullopt;
}

// The days a date phrase means, said at the session's time: «last night» is
// the night before, and before five in the morning the evening just gone is
// the day before's («earlier this evening» at 00:35 on 14 May is 13 May) and
// «last night» may be that night or the one before.
std::optional<std::pair<std::string, std::string>> read_days(std::string_view phrase, std::string_view session) {
  static const Regex last_night(w("\\blast night\\b"), kCi);
  static const Regex evening(w("\\b(?:this evening|tonight)\\b"), kCi);
  static const Regex clock(R"([T ](\d{2}):\d{2})");
  const auto at = clock.search(session);
  const bool small_hours = at && std::stoi(std::string(at->str(1))) < 5;
  if (last_night.contains(phrase)) {
    const auto yesterday = read_with_reader("yesterday", session);
    if (!yesterday || !small_hours) return yesterday;
    const auto before = read_with_reader("2 days ago", session);
    if (!before) return std::nullopt;
    return std::pair{before->first, yesterday->first};
  }
  if (small_hours && evening.contains(phrase)) return read_with_reader("yesterday", session);
  return read_with_reader(phrase, session);
}

std::string session_day(const Statement& s) { return std::string(common::cp_head(s.session_time, 10)); }

// Minutes after midnight of the session's clock, when written.
std::optional<int> session_minutes(const Statement& s) {
  const auto m = patterns().session_clock.search(s.session_time);
  if (!m) return std::nullopt;
  return std::stoi(std::string(m->str(1))) * 60 + std::stoi(std::string(m->str(2)));
}

// The earliest minute of the day a clock match may mean.
int clock_minutes(const common::RegexMatch& m) {
  if (m.has(6)) {
    const std::string w = common::lower(m.str(6));
    return w == "midnight" ? 24 * 60 : 12 * 60;
  }
  if (m.has(4)) return std::stoi(std::string(m.str(4))) % 24 * 60 + std::stoi(std::string(m.str(5)));
  int hour = std::stoi(std::string(m.str(1))) % 12;
  const std::string suffix = common::lower(m.str(3));
  if (suffix.starts_with("p")) hour += 12;
  const int minute = m.has(2) ? std::stoi(std::string(m.str(2))) : 0;
  return hour * 60 + minute;
}

// --- the closed reading ------------------------------------------------------
//
// A row is exact only where the words of its statement that bear on an
// answer are read whole: every word from the clause's start through the verb
// to the end of the value's phrase, and every word of the clause that names
// a number, a day, a frequency or a currency, is consumed by one of the
// readings above or stands in the short list of words that carry nothing
// for an answer. A word outside both fails closed.

using WordSet = std::set<std::string, std::less<>>;

// Words that carry nothing for an amount, a count or a day.
const WordSet& carries_nothing() {
  static const WordSet words = {
      "a",     "an",    "the",     "my",       "our",   "your",     "his",   "her",  "their", "its",  "it",
      "this",  "that",  "these",   "those",    "to",    "for",      "on",    "in",   "at",    "of",   "from",
      "with",  "and",   "&",       "then",     "so",    "also",     "just",  "finally", "already", "anyway",
      "well",  "oh",    "ok",      "okay",     "yeah",  "yes",      "hey",   "plus", "too",   "me",   "myself",
      "us",    "ourselves", "total", "altogether", "overall", "later"};
  return words;
}

// Further words that carry nothing in the statement of a state or a level
// («my rent is $900 right now», «I have 3 bikes now»).
const WordSet& carries_nothing_in_a_state() {
  static const WordSet words = {"is",  "was", "are",  "were",  "am",        "became", "become", "becomes", "been",
                                "has", "have", "had", "own",   "owned",     "now",    "currently", "still", "right",
                                "'s"};
  return words;
}

// The verbs by which a user says money was spent.
const WordSet& spending_verbs() {
  static const WordSet words = {"paid",   "spent",    "bought",  "purchased", "ordered",   "got",      "grabbed",
                                "picked", "splurged", "shelled", "forked",    "dropped",   "tipped",   "donated",
                                "gave",   "booked",   "rented",  "renewed",   "split",     "chipped",  "covered",
                                "treated", "subscribed", "preordered", "pre-ordered", "reserved", "refilled",
                                "topped", "filled",   "returned", "refunded", "cost"};
  return words;
}

// Past forms that do not end in -ed.
const WordSet& irregular_past() {
  static const WordSet words = {
      "went",  "did",    "had",   "got",    "took",   "ran",    "swam",  "rode",  "saw",   "made",   "spent",
      "bought", "paid",  "met",   "flew",   "drove",  "ate",    "drank", "sat",   "wrote", "gave",   "kept",
      "left",  "found",  "sold",  "came",   "caught", "brought", "taught", "won", "lost",  "read",   "hit",
      "put",   "set",    "cut",   "sent",   "built",  "felt",   "heard", "held",  "slept", "spoke",  "threw",
      "wore",  "grew",   "drew",  "sang",   "fed",    "fought", "chose", "broke", "woke",  "was",    "were",
      "been",  "done",   "gone",  "seen",   "taken",  "eaten",  "began", "begun", "became", "dug",   "hung",
      "lent",  "lit",    "meant", "rang",   "shot",   "shut",   "stood", "stole", "swept", "swung",  "tore",
      "told",  "bit",    "blew",  "dove",   "forgot", "froze",  "hid",   "knew",  "laid",  "led",    "quit",
      "rose",  "shook",  "spun",  "split",  "spread", "struck", "thought", "bent", "driven", "ridden", "flown",
      "cost"};
  return words;
}

// Words that name a day, a stretch of time or a frequency.
const WordSet& calendar_words() {
  static const WordSet words = {
      "day",     "days",     "week",     "weeks",    "weekday",  "weekdays", "weekend", "weekends", "month",
      "months",  "year",     "years",    "fortnight", "fortnights", "night", "nights",  "morning",  "mornings",
      "evening", "evenings", "afternoon", "afternoons", "tonight", "today", "yesterday", "tomorrow", "ago",
      "daily",   "weekly",   "biweekly", "bi-weekly", "fortnightly", "monthly", "yearly", "annually", "hourly",
      "nightly", "every",    "most",     "per",      "once",     "twice",    "thrice",  "times",    "hour",
      "hours",   "minute",   "minutes",  "hr",       "hrs",      "min",      "mins",    "january",  "february",
      "march",   "april",    "may",      "june",     "july",     "august",   "september", "october", "november",
      "december", "jan",     "feb",      "mar",      "apr",      "jun",      "jul",     "aug",      "sep",
      "sept",    "oct",      "nov",      "dec",      "monday",   "tuesday",  "wednesday", "thursday", "friday",
      "saturday", "sunday",  "mondays",  "tuesdays", "wednesdays", "thursdays", "fridays", "saturdays", "sundays"};
  return words;
}

// Words of an amount's own phrase: currencies and magnitudes.
const WordSet& money_words() {
  static const WordSet words = {"dollar", "dollars", "buck", "bucks", "usd",   "euro",    "euros",   "eur",
                                "sterling", "gbp",   "yen",   "jpy",   "cent",  "cents",   "¢",       "k",
                                "thousand", "grand", "m",     "mn",    "million", "bn",    "billion"};
  return words;
}

bool is_ordinal_day_word(std::string_view word) {
  static const Regex ordinal("^(?:" + kOrdinalDays + ")$", kCi);
  return ordinal.full_match(word).has_value();
}


// A word that names a day or a stretch of days.
bool names_a_day(std::string_view word) {
  return is_ordinal_day_word(word) || (calendar_words().count(word) && !money_words().count(word));
}

// One number as a token: «$40», «12.99», «1,200», «4.5k», «40$».
bool is_numeral(std::string_view word) {
  static const Regex numeral(R"(^[$€£¥]?\d[\d,]*(?:\.\d+)?(?:k|m|mn|bn)?[$€£¥]?$)", kCi);
  return numeral.full_match(word).has_value();
}


class Check {
 public:
  Check(const Statement& s, RowWords& row) : s_(s), row_(row), q_(common::lower(s.quote)) {
    trigger_ = locate(q_, s.trigger);
    subject_ = locate(q_, s.subject);
    value_ = locate(q_, s.value_span);
    date_ = locate(q_, s.date_span);
    for (const auto& d : s.sibling_date_spans)
      if (const auto at = locate(q_, d)) siblings_.push_back(*at);
    for (const auto* spans : {&s.sibling_value_spans, &s.sibling_subjects})
      for (const auto& span : *spans)
        if (const auto at = locate_apart(span)) sibling_words_.push_back(*at);
    anchor_ = trigger_ ? trigger_->first : subject_ ? subject_->first : value_ ? value_->first : 0;
    clause_ = clause_at(q_, anchor_);
  }

  std::vector<std::string> run() {
    mood();
    dates();
    amount();
    // Readers that answer with the value as spoken («$40» of «C$40») would
    // name the wrong currency: the spoken value is the number and its code.
    if (foreign_ && row_.value_num && row_.unit && *row_.unit != "$") {
      const double v = *row_.value_num;
      row_.value_text = (std::floor(v) == v && std::abs(v) < 1e15 ? std::to_string(static_cast<std::int64_t>(v))
                                                                   : common::float_repr(v)) +
                        " " + *row_.unit;
    }
    if (!quoted_speaker()) payer_and_share();
    occurrences();
    // Money back is no spending, and its day and count are the return's,
    // not the purchase's; yet money came back for the thing only because
    // it was had, so whether it was had (and by whom) stays as read.
    if (patterns().refund.contains(q_)) {
      if (row_.precision == "exact" && row_.status == "realized" && !row_.payer && row_.value_num &&
          *row_.value_num > 0 && row_.unit && is_currency(*row_.unit)) {
        // Money back read whole: a total of the user's spending nets it.
        row_.value_num = -*row_.value_num;
        approximate("refund", Aspect::refund);
      } else {
        approximate("refund", Aspect::amount);
        row_.doubt.add(Aspect::count).add(Aspect::day);
      }
    }
    closed();
    spans_whole();
    return classes_;
  }

  // The day phrases as written («June 6»), when the words name two days or
  // more, each read, for the one thing and nothing else of how many.
  std::vector<std::string> occurrence_days() const {
    const auto& p = patterns();
    std::vector<std::string> out;
    if (s_.habitual || s_.quote.size() != q_.size() || !p.times.find_all(q_).empty() || p.ordinal.contains(q_) ||
        !only_this_row() || !only_occurrence_words())
      return out;
    std::set<std::pair<std::string, std::string>> named;
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> phrases;
    for (const auto& m : p.date_cue.find_all(q_)) {
      const auto d = read_days(m.str(), s_.session_time);
      if (!d) return {};
      named.insert(*d);
      phrases.push_back({*d, s_.quote.substr(m.start(), m.end() - m.start())});
    }
    std::set<std::pair<std::string, std::string>> kept;
    for (const auto& told : phrases) {
      const auto& days = told.first;
      // A stretch holding another named one is no occurrence of its own.
      if (std::any_of(named.begin(), named.end(), [&days](const auto& b) {
            return b != days && days.first <= b.first && b.second <= days.second;
          }))
        return {};
      if (kept.insert(days).second) out.push_back(told.second);
    }
    if (out.size() < 2) out.clear();
    return out;
  }

 private:
  void mark(const char* word_class) {
    if (std::find(classes_.begin(), classes_.end(), word_class) == classes_.end()) classes_.emplace_back(word_class);
  }
  // The row's doubt grows by the aspect the words leave unread; its label
  // is the first doubt's.
  void approximate(const char* word_class, Aspect aspect, const char* label = "approximate") {
    if (row_.precision == "exact") row_.precision = label;
    row_.doubt.add(aspect);
    mark(word_class);
  }
  std::string_view before_anchor() const {
    return std::string_view(q_).substr(clause_.first, anchor_ > clause_.first ? anchor_ - clause_.first : 0);
  }
  std::string_view clause() const { return std::string_view(q_).substr(clause_.first, clause_.second - clause_.first); }

  // The quote with the question mark of each recall read as a stop: a day
  // recalled alone («Remember the 16th?»), or an event whose subject ends
  // the question («Remember when I went to the museum?»; not «…, or did
  // I?», nor «… or was that Tom?»).
  std::string without_recall_questions() const {
    std::string out = q_;
    for (const auto& m : patterns().recall_question.find_all(q_)) {
      const std::size_t mark = m.end() - 1;
      bool recall = patterns().recall_of_a_day.full_match(m.str()).has_value();
      if (!recall && subject_ && subject_->second <= mark) {
        const std::string_view gap = std::string_view(q_).substr(subject_->second, mark - subject_->second);
        recall = m.start() < subject_->first &&
                 std::all_of(gap.begin(), gap.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
      }
      if (recall) out[mark] = '.';
    }
    return out;
  }

  // A question, a wish or a negation of the statement's own verb makes it
  // no fact; the same words elsewhere in the quote leave it in doubt.
  void mood() {
    const auto& p = patterns();
    // A plan or a wish told with its coming true («I was going to buy a
    // lamp, and I did on May 2»): it happened, on words no reading reads
    // whole.
    if ((row_.status == "planned" || row_.status == "hypothetical") && p.came_true.contains(q_)) {
      row_.status = "realized";
      came_true_ = true;
      mark("mood");
      return;
    }
    if (row_.status != "realized") return;
    const std::string_view before = before_anchor();
    const std::string recalled = without_recall_questions();
    const std::string own = recalled.substr(clause_.first, clause_.second - clause_.first);
    const bool asks = own.find('?') != std::string::npos;
    // Only a mood word that governs the verb itself («I might buy», «should
    // I spend», «I didn't go») says the row is no fact; one further off
    // («if I remember right, I paid») leaves it in doubt.
    const auto governs = [&](const Regex& re) {
      const auto all = re.find_all(before);
      return !all.empty() && p.governed_gap.full_match(before.substr(all.back().end())).has_value();
    };
    std::optional<std::string> status;
    if (governs(p.negated)) status = "negated";
    else if (governs(p.hypothetical) || (asks && p.interrogative.contains(own))) status = "hypothetical";
    else if (governs(p.planned)) status = "planned";
    else if (p.cancelled.contains(own)) status = "cancelled";
    // «I was going to buy a lamp, and I did»: the plan came true.
    if (status && (*status == "planned" || *status == "hypothetical") && p.came_true.contains(q_)) {
      came_true_ = true;
      mark("mood");
      return;
    }
    if (status) {
      row_.status = *status;
      mark("mood");
      return;
    }
    std::string rest = recalled;
    rest.replace(clause_.first, clause_.second - clause_.first, " ");
    const auto at = static_cast<std::int64_t>(common::cp_len(std::string_view(q_).substr(0, anchor_)));
    if (asks || p.mood_anywhere.contains(rest) || p.negated.contains(own) || p.hypothetical.contains(before) ||
        p.planned.contains(before) || claim_disposition(anchor_clause(recalled, at, at)) != "realized")
      approximate("mood", Aspect::event);
  }

  // Every date phrase of the quote is this row's date span or another
  // row's, or reads to this row's days; a row the model left undated takes
  // the one day its words read to. Anything else leaves its day untold.
  void dates() {
    const auto& p = patterns();
    std::optional<std::pair<std::string, std::string>> days;
    bool untold = false;
    if (s_.date_span && !common::strip(*s_.date_span).empty() && either_way_round(*s_.date_span)) {
      untold = true;
    } else if (s_.date_span && !common::strip(*s_.date_span).empty()) {
      days = read_days(*s_.date_span, s_.session_time);
      if (!days && row_.t_valid) days = std::pair{*row_.t_valid, row_.t_valid_end.value_or(*row_.t_valid)};
      if (!days) untold = true;
      // The session's clock may move the day the writer read.
      if (days && row_.t_valid != days->first) {
        row_.t_valid = days->first;
        row_.t_valid_end = days->second != days->first && !s_.stateful ? std::optional(days->second) : std::nullopt;
        mark("date");
      }
    }
    std::set<std::pair<std::string, std::string>> read;
    bool any_cue = false;
    for (const auto& m : p.date_cue.find_all(q_)) {
      const std::pair<std::size_t, std::size_t> at{m.start(), m.end()};
      if (date_ && overlaps(at, *date_)) continue;
      if (std::any_of(siblings_.begin(), siblings_.end(), [&](const auto& s) { return overlaps(at, s); })) continue;
      any_cue = true;
      if (either_way_round(m.str())) {
        untold = true;
        continue;
      }
      const auto cue_days = read_days(m.str(), s_.session_time);
      if (!cue_days) {
        untold = true;
        continue;
      }
      read.insert(*cue_days);
    }
    if (!days && read.size() == 1 && !untold) {
      days = *read.begin();
      mark("date");
      row_.t_valid = days->first;
      row_.t_valid_end = days->second != days->first && !s_.stateful ? std::optional(days->second) : std::nullopt;
    } else if (days) {
      // A wider frame around the row's days («today ... this year») holds
      // them; any other day is another occurrence's or a doubt.
      for (const auto& r : read)
        if (!(r.first <= days->first && days->second <= r.second)) untold = true;
    } else if (!read.empty()) {
      untold = true;
    }
    const std::string today = session_day(s_);
    // A time of day alone is of the session's day, unless the session's
    // clock has not reached it yet: what happened then was the day before.
    if (!untold && !any_cue && !days && !date_) {
      const auto now = session_minutes(s_);
      for (const auto& m : p.clock.find_all(q_))
        if (now && clock_minutes(m) > *now && row_.status == "realized") {
          const auto yesterday = read_days("yesterday", s_.session_time);
          if (!yesterday) break;
          row_.t_valid = yesterday->first;
          row_.t_valid_end.reset();
          mark("time");
          break;
        }
    }
    if (!untold) return;
    mark("date");
    if (s_.stateful || row_.status != "realized" || today.size() != 10) {
      approximate("date", Aspect::day);
      return;
    }
    // The stretch of days it may have been on, its day in doubt: never a
    // day marked read.
    row_.t_valid = std::string(kUntoldPast);
    row_.t_valid_end = today;
    approximate("date", Aspect::day);
  }

  // A numeric day both of whose numbers may be the month («8/9», «3/4/24»):
  // nothing in the words says which is. «9/14» and «5/5» read one way only.
  static bool either_way_round(std::string_view phrase) {
    static const Regex numeric(R"(\b(\d{1,2})/(\d{1,2})(?:/\d{2,4})?\b)");
    for (const auto& m : numeric.find_all(phrase)) {
      const int a = std::stoi(std::string(m.str(1))), b = std::stoi(std::string(m.str(2)));
      if (a >= 1 && a <= 12 && b >= 1 && b <= 12 && a != b) return true;
    }
    return false;
  }

  // A currency other than US dollars told with the value («C$40», «40
  // CAD», «40 Canadian dollars», «paid 20 pounds»): its code and the bytes
  // its words take, the value's own included.
  struct Foreign {
    std::size_t from, to;
    std::string code;
  };

  static std::string currency_code(std::string_view said) {
    const std::string word = common::lower(said);
    static const std::vector<std::pair<std::vector<std::string>, std::string>> codes = {
        {{"c", "ca", "cad", "canadian"}, "CAD"},
        {{"au", "a", "aud", "australian", "aussie"}, "AUD"},
        {{"hk", "hkd", "hong kong"}, "HKD"},
        {{"nz", "nzd", "new zealand"}, "NZD"},
        {{"r", "brl", "reais"}, "BRL"},
        {{"us", "usd", "american"}, "$"},
        {{"pound", "pounds", "quid"}, "GBP"}};
    for (const auto& [words, code] : codes)
      if (std::find(words.begin(), words.end(), word) != words.end()) return code;
    return {};
  }

  // The value told as a length of time in words («an hour and a half»,
  // «half an hour», «45 mins»): its minutes and the bytes it takes, when
  // it is the value's whole phrase.
  struct TimeWords {
    std::size_t from, to;
    double minutes;
  };

  std::optional<TimeWords> time_in_words() const {
    if (!value_) return std::nullopt;
    for (const auto& m : patterns().time_in_words.find_all(q_)) {
      if (m.end() <= value_->first || m.start() >= value_->second) continue;
      if (m.start() > value_->first || m.end() < value_->second) return std::nullopt;
      const std::string said = common::lower(m.str());
      double minutes = 60;
      if (m.has(2)) {
        const auto n = common::parse_float(m.str(2));
        if (!n) return std::nullopt;
        minutes = *n;
      } else if (m.has(1)) {
        const auto n = small_number(m.str(1));
        const std::string lead = common::lower(m.str(1));
        minutes = ((lead == "an" || lead == "a") ? 1 : n ? static_cast<double>(*n) : -1) * 60 + 30;
        if (minutes < 0) return std::nullopt;
      } else if (said.find("half") != std::string::npos) {
        minutes = 30;
      }
      return TimeWords{m.start(), m.end(), minutes};
    }
    return std::nullopt;
  }

  std::optional<Foreign> foreign_currency() const {
    const auto& p = patterns();
    if (!value_) return std::nullopt;
    const std::string_view q(q_);
    const std::string_view span = q.substr(value_->first, value_->second - value_->first);
    const std::string_view before = q.substr(0, value_->first);
    if (const auto m = p.dollar_prefix_in.search(span)) return Foreign{value_->first, value_->second, currency_code(m->str(1))};
    if (const auto m = p.dollar_prefix_before.search(before)) {
      // «C$40» copied as «$40» or as «40».
      const bool sign_in_span = !span.empty() && span.front() == '$';
      if (m->has(2) != sign_in_span && (m->has(2) || m->end() == before.size()))
        return Foreign{m->start(), value_->second, currency_code(m->str(1))};
    }
    if (const auto m = p.code_before.search(before)) return Foreign{m->start(), value_->second, currency_code(m->str(1))};
    // The span's own words after its number («40 Canadian dollars»), else
    // the words after the span.
    std::size_t to = value_->first;
    while (to < value_->second && (std::isdigit(static_cast<unsigned char>(q[to])) || q[to] == '.' || q[to] == ',' ||
                                   q[to] == '$'))
      ++to;
    if (to == value_->first || to == value_->second) to = value_->second;
    if (const auto m = p.magnitude_after.search(q.substr(to))) to += m->end();
    const std::string_view after = q.substr(to);
    if (const auto m = p.code_after.search(after)) return Foreign{value_->first, to + m->end(), currency_code(m->str(1))};
    if (const auto m = p.named_dollars_after.search(after))
      return Foreign{value_->first, to + m->end(), currency_code(m->str(1))};
    if (const auto m = p.pounds_after.search(after)) {
      static const WordSet paying = {"paid", "spent", "cost", "costs", "charged", "owed"};
      const std::string word = common::lower(m->str(1));
      if (word == "reais" || word == "quid" || (trigger_ && paying.count(first_word(*trigger_))))
        return Foreign{value_->first, to + m->end(), currency_code(word)};
    }
    return std::nullopt;
  }

  // Whether the clause names exactly two times of day, each saying which
  // half of the day it is («6 p.m.», «noon»), the first before the second:
  // the stretch between them lies within one day, the one the date reading
  // gives it.
  bool times_within_one_day() const {
    const auto times = patterns().clock.find_all(clause());
    if (times.size() != 2) return false;
    const auto told = [](const common::RegexMatch& m) {
      if (m.has(6)) return common::lower(m.str(6)) != "midnight";
      if (!m.has(3)) return false;
      const std::string suffix = common::lower(m.str(3));
      return suffix.starts_with("a") || suffix.starts_with("p");
    };
    return told(times[0]) && told(times[1]) && clock_minutes(times[0]) < clock_minutes(times[1]);
  }

  // Whether one day holds the stretch between the clause's two times in
  // every half of the day a bare time («7:30») may be of: two bare times
  // are read in one half, a bare time beside a told one in either, and no
  // reading may run past midnight (from 11pm to 1am is of two days). The
  // day is the one the date phrase reads or, with no day named, the one
  // each reading's end last came: in a 21:30 session from 7:30 to 9:00 is
  // today's either way, in a 10:00 one this morning or last evening.
  bool times_within_the_day_read() const {
    const auto times = patterns().clock.find_all(clause());
    if (times.size() != 2) return false;
    // Midnight may be either end of a day.
    for (const auto& m : times)
      if (m.has(6) && common::lower(m.str(6)) == "midnight") return false;
    const auto readings = [](const common::RegexMatch& m) {
      const int at = clock_minutes(m);
      if (!m.has(4) || std::stoi(std::string(m.str(4))) > 12) return std::vector<int>{at};
      return std::vector<int>{at % 720, at % 720 + 720};
    };
    const auto a = readings(times[0]), b = readings(times[1]);
    std::vector<std::pair<int, int>> stretches;
    if (a.size() == 2 && b.size() == 2) {
      stretches = {{a[0], b[0]}, {a[1], b[1]}};
    } else {
      for (const int x : a)
        for (const int y : b) stretches.emplace_back(x, y);
    }
    for (const auto& [from, to] : stretches)
      if (from >= to) return false;
    if (s_.date_span && !common::strip(*s_.date_span).empty()) {
      const auto days = read_days(*s_.date_span, s_.session_time);
      return days && days->first == days->second;
    }
    const auto now = session_minutes(s_);
    if (!now || !patterns().date_cue.find_all(q_).empty()) return false;
    const std::string today = session_day(s_);
    const auto yesterday = read_days("yesterday", s_.session_time);
    if (!yesterday) return false;
    if (row_.t_valid_end && row_.t_valid_end != row_.t_valid) return false;
    const std::string held = row_.t_valid ? std::string(common::cp_head(*row_.t_valid, 10)) : today;
    for (const auto& [from, to] : stretches)
      if ((to <= *now ? today : yesterday->first) != held) return false;
    return true;
  }

  // An amount told in words («two grand», «five hundred dollars»): its
  // number read whole, a magnitude multiplying it; a run of number words
  // that is no one number («twelve fifty», «one twenty») is in doubt.
  void spoken_amount() {
    if (!value_ || !s_.value_span) return;
    const std::string span = common::lower(*s_.value_span);
    if (std::any_of(span.begin(), span.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
    std::string spaced = span;
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    const auto words = common::split_whitespace(spaced);
    // Dollars and cents in words are read by no reading here: the closed
    // check leaves them unread.
    if (std::find(words.begin(), words.end(), "cents") != words.end() ||
        std::find(words.begin(), words.end(), "cent") != words.end())
      return;
    double total = 0, current = 0;
    int numbers = 0;
    bool money = p_currency_word(std::string_view(q_).substr(0, value_->first)), any = false, last_tens = false,
         last_unit = false;
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::string& t = words[k];
      if (t == "dollars" || t == "dollar" || t == "bucks" || t == "buck") {
        money = true;
        continue;
      }
      if ((t == "a" || t == "an") && k == 0) {
        current = 1;
        any = true;
        continue;
      }
      if (t == "and" && any) continue;
      const double mag = t == "hundred" ? 100 : (t == "thousand" || t == "grand" || t == "k") ? 1000
                         : t == "million" ? 1e6 : 0;
      if (mag) {
        if (t == "grand") money = true;
        current = (current ? current : 1) * mag;
        if (mag >= 1000) {
          total += current;
          current = 0;
        }
        any = true;
        last_tens = last_unit = false;
        continue;
      }
      const auto v = readings::number_word_value(t);
      if (!v || t == "once" || t == "twice" || t == "thrice" || t == "dozen") return;
      // «twenty five»: a tens word and a unit; any other two number words
      // in a row are no one number.
      if (last_tens && *v < 10) {
        current += static_cast<double>(*v);
        last_tens = false;
        last_unit = true;
        continue;
      }
      if (last_tens || last_unit || (any && current && current < 100)) {
        approximate("unread", Aspect::amount);
        return;
      }
      current += static_cast<double>(*v);
      ++numbers;
      any = true;
      last_tens = *v >= 20 && *v % 10 == 0 && *v < 100;
      last_unit = !last_tens;
    }
    if (!any) return;
    const double value = total + current;
    if (!money) {
      if (row_.unit && is_currency(*row_.unit) && row_.value_num != value) approximate("unread", Aspect::amount);
      return;
    }
    if (row_.value_num != value || row_.unit != std::optional<std::string>("$")) {
      row_.value_num = value;
      row_.unit = "$";
      mark("magnitude");
    }
  }

  static bool p_currency_word(std::string_view before) { return patterns().currency_before.search(before).has_value(); }

  // The amount as the words say it: its magnitude and currency read, never
  // a time of day, a range or a hedge approximate.
  void amount() {
    const auto& p = patterns();
    if (!value_) return;
    const std::string_view q(q_);
    const std::string_view after = q.substr(value_->second);
    const std::string_view before = q.substr(0, value_->first);
    if (p.clock_at_start.search(q.substr(value_->first)) ||
        (p.clock.contains(*s_.value_span) && !p.currency_before.contains(before))) {
      // Neither the number nor the spoken text: readers fall back on the
      // text. How long it took (from one time to another) no row holds.
      // Nor which day it was, unless both times fall within one: from 11pm
      // to 1am runs over two, from 7:30 to 9:00 may be this morning or last
      // evening.
      if (row_.value_num || row_.value_text) {
        approximate("time", Aspect::amount);
        if (!times_within_one_day() && !times_within_the_day_read()) approximate("time", Aspect::day);
      }
      row_.value_num.reset();
      row_.unit.reset();
      row_.value_text.reset();
      return;
    }
    if (const auto t = time_in_words()) {
      if (row_.value_num != t->minutes || row_.unit != std::optional<std::string>("minutes")) {
        row_.value_num = t->minutes;
        row_.unit = "minutes";
        // Readers that fall back on the spoken value read its unit from
        // it: «one and a half hours» is no 90 hours.
        row_.value_text = common::float_repr(t->minutes) + " minutes";
        if (std::floor(t->minutes) == t->minutes) row_.value_text = std::to_string(static_cast<std::int64_t>(t->minutes)) + " minutes";
        mark("unit");
      }
      return;
    }
    spoken_amount();
    if (!row_.value_num) return;
    std::size_t from = value_->first, to = value_->second;
    if (const auto m = p.currency_before.search(before)) from = m->start();
    if (const auto f = foreign_currency()) {
      if (row_.unit != f->code) {
        row_.unit = f->code;
        mark("unit");
      }
      from = std::min(from, f->from);
      to = std::max(to, f->to);
      foreign_ = true;
    }
    bool magnitude = false;
    if (const auto m = p.magnitude_after.search(after)) {
      const std::string word = common::lower(m->str(1));
      const std::size_t magnitude_end = value_->second + m->end();
      // «5m» is minutes or metres unless it is money («$5m», «5m dollars»).
      if (foreign_ || !(word == "m" && !p.currency_before.contains(before) &&
                        s_.value_span->find_first_of("$€£¥") == std::string::npos &&
                        !p.currency_after.search(q.substr(magnitude_end)))) {
        to = std::max(to, magnitude_end);
        magnitude = true;
        // «C$40k»: the number and its magnitude, in the currency read above.
        if (foreign_) {
          std::size_t digits = value_->first;
          while (digits < magnitude_end && !std::isdigit(static_cast<unsigned char>(q[digits]))) ++digits;
          const std::string number = "$" + std::string(q.substr(digits, magnitude_end - digits));
          const auto reread = readings::normalize_value(std::string_view(number));
          if (reread.number && reread.number != row_.value_num) {
            row_.value_num = reread.number;
            mark("magnitude");
          }
        }
      }
    }
    if (const auto m = p.currency_after.search(q.substr(to))) to += m->end();
    if (!foreign_ && (from != value_->first || to != value_->second)) {
      const auto reread = readings::normalize_value(q.substr(from, to - from));
      if (reread.number && (reread.number != row_.value_num || reread.unit != row_.unit)) {
        mark(magnitude ? "magnitude" : "unit");
        row_.value_num = reread.number;
        row_.unit = reread.unit;
      }
    }
    if (const auto m = p.range_after.search(q.substr(to))) {
      // «20 to 25 dollars»: the currency after the range's far end.
      std::size_t far = to + m->end();
      while (far < q.size() && (std::isdigit(static_cast<unsigned char>(q[far])) || q[far] == '.' || q[far] == ','))
        ++far;
      if (const auto c = p.currency_after.search(q.substr(far)))
        if (const auto reread = readings::normalize_value(
                std::string_view(std::string(q.substr(from, to - from)).append(c->str())));
            reread.number && reread.unit != row_.unit) {
          row_.unit = reread.unit;
          mark("unit");
        }
    }
    if (p.range_after.search(q.substr(to)) || p.range_before.search(before.substr(0, from)) ||
        _RANGE_RE().contains(*s_.value_span)) {
      approximate("range", Aspect::amount, "range");
      return;
    }
    if (p.hedge_before.search(q.substr(0, from)) || p.hedge_after.search(q.substr(to)) ||
        _APPROX_RE().contains(*s_.value_span) || p.on_top.search(q.substr(to)))
      approximate("hedge", Aspect::amount);
    // One amount copied for two things of the sentence («$11 on coffee and
    // museum tickets»): neither thing's amount.
    if (s_.rows_sharing_value > 0) {
      std::size_t told = 0;
      const std::string needle = common::lower(common::strip(*s_.value_span));
      for (auto at = q_.find(needle); at != std::string::npos; at = q_.find(needle, at + 1))
        if (stands_whole(q_, {at, at + needle.size()})) ++told;
      if (told < static_cast<std::size_t>(s_.rows_sharing_value) + 1) approximate("share", Aspect::amount);
    }
    if (!s_.habitual && p.rate_after.search(q.substr(to))) approximate("share", Aspect::amount);
  }

  // The statement's verb within quotation marks, and the one who said it
  // outside them («"I got a tent for $120," Priya mentioned», «My aunt
  // said, "…"»): the words are the speaker's, and what they did theirs.
  // Returns whether a speaker other than the user was read; the bytes of
  // the speaker's words are kept for the closed check.
  bool quoted_speaker() {
    const std::size_t at = trigger_ ? trigger_->first : anchor_;
    std::vector<std::size_t> marks;
    for (std::size_t i = 0; i < q_.size(); ++i)
      if (q_[i] == '"') marks.push_back(i);
    if (marks.size() < 2) return false;
    std::optional<std::pair<std::size_t, std::size_t>> inside;
    for (std::size_t k = 0; k + 1 < marks.size(); k += 2)
      if (marks[k] < at && at < marks[k + 1]) inside = std::pair{marks[k], marks[k + 1]};
    if (!inside) return false;
    static const std::string verbs =
        "said|says|told (?:me|us)|tells (?:me|us)|mentioned|texted(?: me)?|wrote|announced|insisted|laughed|"
        "explained|added|claimed|swore|bragged|complained|admitted|replied|shouted";
    static const std::string who = "(?:(?:my|our|his|her|a) [a-z'-]+|the kids|he|she|they|[a-z][a-z'-]+)";
    static const Regex after{"^[\\s,.!?]*(" + who + ")" + kW + "(?:" + verbs + ")\\b[\\s,.!?]*$", kCi};
    static const Regex after_verb{"^[\\s,.!?]*(?:" + verbs + ")" + kW + "(" + who + ")[\\s,.!?]*$", kCi};
    static const Regex before{"^[\\s]*(?:(" + who + ")" + kW + "(?:" + verbs + ")|according to (" + who + "))[\\s,:]*$",
                              kCi};
    const std::string_view q(q_);
    std::optional<std::string> speaker;
    std::pair<std::size_t, std::size_t> words{0, 0};
    if (const auto m = after.search(q.substr(inside->second + 1))) {
      speaker = std::string(m->str(1));
      words = {inside->second + 1, q_.size()};
    } else if (const auto m = after_verb.search(q.substr(inside->second + 1))) {
      speaker = std::string(m->str(1));
      words = {inside->second + 1, q_.size()};
    } else if (const auto m = before.search(q.substr(0, inside->first))) {
      speaker = std::string(m->has(1) ? m->str(1) : m->str(2));
      words = {0, inside->first};
    }
    if (!speaker || *speaker == "i" || *speaker == "we" || *speaker == "me") return false;
    row_.payer = *speaker;
    speaker_words_ = words;
    approximate("payer", Aspect::payer);
    return true;
  }

  // The payer is the user unless the words name another; a share, a split
  // or a price «each» is computed when the words give the parts.
  void payer_and_share() {
    const auto& p = patterns();
    const std::string_view before = before_anchor();
    const bool user = p.user.contains(before);
    const bool group = p.group.contains(before);
    auto other_words = p.other.search(before);
    auto name = names_another();
    // «They refunded me $20»: the shop, not another payer of the user's.
    if (other_words && common::lower(other_words->str()) == "they" && (!name || *name == "they") &&
        p.refund.contains(q_)) {
      other_words.reset();
      name.reset();
    }
    if (!user && !group && (other_words || name)) {
      // Whose spending it is, when the words say it plainly.
      if (other_words && !name) row_.payer = std::string(other_words->str());
      else if (name && !other_words) row_.payer = *name;
      else if (*name == common::lower(other_words->str()) && pays_or_goes())
        row_.payer = *name;  // «She paid», «He went»: the pronoun is the doer
      approximate("payer", Aspect::payer);
      return;
    }
    const bool other = other_words || name;
    // Shares and prices each are of money only («an hour and a half» is no
    // split).
    if (!row_.value_num || !row_.unit || !is_currency(*row_.unit)) return;
    const std::string_view q(q_);
    const std::string_view after = value_ ? q.substr(value_->second) : std::string_view{};
    // «5 tickets at $12»: a price each, unless the words call it the total.
    const bool at_price = value_ && subject_ && subject_->second <= value_->first &&
                          p.at_price.search(q.substr(0, value_->first)) && !p.total_after.search(after) &&
                          quantity_of_subject().value_or(0) >= 2;
    if (value_ && (p.each_after.search(after) || at_price)) {
      const auto measure = measure_of_subject();
      if (const auto n = quantity_of_subject(); n && *n >= 2 &&
          (!measure || *n != measure->count || price_of_one_measure(*measure, after))) {
        row_.value_num = *row_.value_num * static_cast<double>(*n);
        share_multiplied_ = true;
        mark("share");
      } else {
        approximate("share", Aspect::amount);
      }
      return;
    }
    if (p.each_anywhere.contains(q)) {
      approximate("share", Aspect::amount);
      return;
    }
    // «half a dozen bagels for $4» is how many, not a half of the $4.
    std::string undozened = q_;
    for (const auto& m : p.dozen.find_all(q_))
      for (std::size_t k = m.start(); k < m.end(); ++k) undozened[k] = ' ';
    const std::string_view uq(undozened);
    if (const auto mine = p.my_share.search(q); mine && value_ && mine->end() <= value_->first &&
                                                  p.share_of_whole.search(q.substr(mine->end(), value_->first - mine->end()))) {
      approximate("share", Aspect::amount);
      return;
    }
    if (p.split.contains(uq) || group || (user && other)) {
      if (const auto mine = p.my_share.search(q); mine && value_ && mine->start() < value_->first) return;
      std::optional<std::int64_t> parts;
      if (const auto m = p.ways.search(q)) parts = small_number(m->str(1));
      else if (const auto m = p.of_us.search(q)) parts = small_number(m->str(1));
      else if (const auto m = p.with_n.search(q)) {
        const auto n = small_number(m->str(1));
        const bool of_us = common::lower(m->str()).ends_with("of us");
        if (n) parts = of_us ? *n : *n + 1;
      } else if (const auto m = p.with_one.search(q)) {
        // «with a friend» is one more; «with my friends» says not how many.
        const std::string who = common::lower(m->str(1));
        if (!who.ends_with("s") && who != "family" && who != "children") parts = 2;
      } else if (p.in_half.contains(uq)) {
        parts = 2;
      }
      if (parts && *parts >= 2 && p.split.contains(uq)) {
        row_.value_num = *row_.value_num / static_cast<double>(*parts);
        mark("share");
      } else {
        approximate("share", Aspect::amount);
      }
    }
  }

  // Whether the statement's verb says its subject paid or went («she
  // paid», «he went»), not that someone did it to the user («he charged me»).
  bool pays_or_goes() const {
    static const Regex doer{"^(?:paid|bought|spent|purchased|ordered|went|visited)$", kCi};
    if (!s_.trigger || !trigger_) return false;
    if (!doer.full_match(common::strip(*s_.trigger))) return false;
    // A pronoun only: «they» may be the shop.
    const std::string who = common::lower(std::string(common::strip(before_anchor())));
    return who == "he" || who == "she";
  }

  // A name in the place of the subject («Sarah paid $20»): a capitalised
  // word right before the verb or before «and» that is no date, cue or
  // function word. Read on the quote as written, when lower-casing kept its
  // offsets.
  std::optional<std::string> names_another() const {
    static const std::set<std::string, std::less<>> not_names = {
        "i", "i'm", "i've", "i'd", "the", "a", "an", "my", "our", "we", "today", "yesterday", "tonight", "tomorrow",
        "last", "this", "next", "on", "in", "at", "then", "later", "also", "again", "so", "and", "but", "earlier",
        "recently", "lately", "just", "after", "before", "finally", "when", "while", "once", "remember", "back", "as",
        "like", "well", "oh", "yes", "no", "ok", "okay", "hey", "actually", "anyway", "plus", "around", "about",
        "over", "during", "since", "until", "from", "for", "with", "of", "to", "did", "do", "should", "would",
        "could", "might", "maybe", "perhaps", "morning", "evening", "afternoon", "night", "week", "month", "year",
        "weekend", "christmas", "easter", "thanksgiving", "new", "it", "that", "there", "here", "what", "how",
        "why", "earlier", "first", "second", "third", "one", "two", "three", "other", "that's", "it's", "both",
        "all", "some", "each", "every", "sadly", "luckily", "honestly", "apparently", "eventually", "meanwhile"};
    if (s_.quote.size() != q_.size() || anchor_ <= clause_.first) return std::nullopt;
    const std::string_view before = std::string_view(s_.quote).substr(clause_.first, anchor_ - clause_.first);
    // The word right before the verb («Sarah paid») or before «and» («Sarah
    // and I paid»).
    const auto tokens = common::split_whitespace(before);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const bool before_verb = i + 1 == tokens.size();
      const bool before_and = i + 1 < tokens.size() && (common::lower(tokens[i + 1]) == "and" || tokens[i + 1] == "&");
      if (!before_verb && !before_and) continue;
      std::string token = tokens[i];
      while (!token.empty() && !std::isalpha(static_cast<unsigned char>(token.back()))) token.pop_back();
      if (token.size() < 2 || !std::isupper(static_cast<unsigned char>(token[0]))) continue;
      if (!std::all_of(token.begin() + 1, token.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); }))
        continue;
      const std::string lowered = common::lower(token);
      if (not_names.count(lowered) || readings::month_number(lowered) || readings::weekday_number(lowered)) continue;
      return lowered;
    }
    return std::nullopt;
  }

  // «two movie tickets»: the number right before the subject or opening it.
  std::optional<std::int64_t> quantity_of_subject() const {
    if (!subject_) return std::nullopt;
    const std::string_view q(q_);
    const auto words_before = common::split_whitespace(q.substr(0, subject_->first));
    const auto words_in = common::split_whitespace(q.substr(subject_->first, subject_->second - subject_->first));
    if (!words_in.empty())
      if (const auto n = small_number(words_in.front()); n && words_in.front() != "a") return n;
    if (!words_before.empty())
      if (const auto n = small_number(words_before.back()); n && words_before.back() != "a") return n;
    if (const auto m = measure_of_subject()) return m->count;
    return std::nullopt;
  }

  // «three bags of soil»: how many of a measure the subject was bought in,
  // the measure as one says it of one («bag»), and the bytes of the phrase.
  struct Measure {
    std::int64_t count;
    std::string one;
    std::size_t from, to;
  };
  std::optional<Measure> measure_of_subject() const {
    static const WordSet measures = {"bags",  "boxes", "bottles", "packs",  "cans",    "jars",   "pairs",
                                     "cartons", "crates", "bunches", "loaves", "gallons", "tubs",  "rolls"};
    if (!subject_) return std::nullopt;
    const std::string_view q(q_);
    std::vector<std::pair<std::size_t, std::size_t>> words;
    for (std::size_t at = 0; at < subject_->first;) {
      while (at < subject_->first && std::isspace(static_cast<unsigned char>(q[at]))) ++at;
      const std::size_t start = at;
      while (at < subject_->first && !std::isspace(static_cast<unsigned char>(q[at]))) ++at;
      if (at > start) words.emplace_back(start, at);
    }
    if (words.size() < 3) return std::nullopt;
    const auto text = [&](std::size_t k) { return std::string(q.substr(words[k].first, words[k].second - words[k].first)); };
    const std::size_t last = words.size() - 1;
    if (text(last) != "of" || !measures.count(text(last - 1))) return std::nullopt;
    const auto n = small_number(text(last - 2));
    if (!n || *n < 2 || text(last - 2) == "a") return std::nullopt;
    std::string one = text(last - 1);
    if (one.ends_with("ves")) one = one.substr(0, one.size() - 3) + "f";
    else if (one.ends_with("xes") || one.ends_with("ches")) one.resize(one.size() - 2);
    else one.pop_back();
    return Measure{*n, one, words[last - 2].first, words[last].second};
  }

  // Whether the price after the value says it is of one of the measure the
  // subject was bought in («$4 each», «$4 a bag»), never of another unit
  // («$4 a pound» of three bags); «three bags of soil at $4» says not.
  bool price_of_one_measure(const Measure& m, std::string_view after) const {
    static const Regex of_one{"^[^.;!?]{0,25}?\\b(each|apiece|a piece|a pop|(?:an?|per) ([a-z]+))\\b", kCi};
    const auto hit = of_one.search(after);
    if (!hit) return false;
    return !hit->has(2) || common::lower(hit->str(2)) == m.one;
  }

  // A statement naming more occurrences than rows were written for it, or
  // an ordinal saying more happened before: no count or position rests on it.
  // Where the words say exactly how many and the one row is all they are
  // about, the row keeps how many it stands for (`times`).
  void occurrences() {
    const auto& p = patterns();
    if (s_.habitual) return;
    const auto told = p.times.find_all(q_);
    std::int64_t said = 1;
    // «twice», «three times»; never «a couple of», «a few», «several».
    std::optional<std::int64_t> said_exactly;
    if (!told.empty()) {
      const auto& m = told.front();
      if (m.has(1)) {
        said = common::lower(m.str(1)) == "twice" ? 2 : 3;
        said_exactly = said;
      } else if (m.has(2) && common::lower(m.str()).find("couple") == std::string::npos) {
        said = small_number(m.str(2)).value_or(2);
        if (common::lower(m.str(2)) != "a") said_exactly = small_number(m.str(2));
      } else {
        said = 2;
      }
    }
    // Each stretch of days the words name that holds no other named stretch
    // is one occurrence («on June 3 and again on June 6»; «today» within
    // «this year» is one).
    std::set<std::pair<std::string, std::string>> named;
    bool every_day_read = true;
    for (const auto& m : p.date_cue.find_all(q_)) {
      if (const auto d = read_days(m.str(), s_.session_time)) named.insert(*d);
      else every_day_read = false;
    }
    std::vector<std::pair<std::string, std::string>> innermost;
    for (const auto& a : named)
      if (std::none_of(named.begin(), named.end(), [&](const auto& b) {
            return b != a && a.first <= b.first && b.second <= a.second;
          }))
        innermost.push_back(a);
    said = std::max(said, static_cast<std::int64_t>(innermost.size()));
    const bool ordinal = p.ordinal.contains(q_);
    if (said > s_.rows_for_statement) {
      approximate("quantity", Aspect::count);
      // One word of how many over one stretch, or named days and no word of
      // how many: two of them may count apart («on May 3 and twice on May 5»).
      std::optional<std::int64_t> exactly;
      if (told.size() == 1 && said_exactly && innermost.size() <= 1) exactly = said_exactly;
      else if (told.empty() && innermost.size() >= 2 && every_day_read) exactly = static_cast<std::int64_t>(innermost.size());
      if (exactly && *exactly > 1 && s_.rows_for_statement == 1 && !ordinal && only_this_row() &&
          only_occurrence_words()) {
        row_.times = exactly;
        // Named days: the row stands between the first and the last of them.
        if (innermost.size() >= 2 && !s_.stateful && row_.status == "realized") {
          row_.t_valid = innermost.front().first;
          std::string last = innermost.front().second;
          for (const auto& d : innermost) last = std::max(last, d.second);
          row_.t_valid_end = last;
        }
      }
    }
    if (ordinal) approximate("ordinal", Aspect::count);
  }

  // No other row was written from the quote: its other words are this row's.
  bool only_this_row() const {
    return s_.sibling_date_spans.empty() && s_.sibling_value_spans.empty() && s_.sibling_subjects.empty();
  }

  // Every word of the quote is the row's verb, thing, value or a day, a
  // word of how many times, or one of a few words that carry nothing for a
  // count: «I paid $20 for books on May 3 and again on May 9» is read whole,
  // «... and $30 for pens on May 9» or «... with Sam» is not.
  bool only_occurrence_words() const {
    const auto& p = patterns();
    static const std::set<std::string, std::less<>> filler = {"i", "and", "again", "on", "the", "to", "for",
                                                              "also", "then", "at", "a", "an"};
    std::string rest = q_;
    const auto blank = [&](std::size_t a, std::size_t b) {
      for (std::size_t k = a; k < b && k < rest.size(); ++k) rest[k] = ' ';
    };
    for (const auto& span : {trigger_, subject_, value_, date_})
      if (span) blank(span->first, span->second);
    for (const auto& m : p.date_cue.find_all(q_)) blank(m.start(), m.end());
    for (const auto& m : p.times.find_all(q_)) blank(m.start(), m.end());
    for (auto& c : rest)
      if (c == '.' || c == ',' || c == '!' || c == ';') c = ' ';
    for (const auto& word : common::split_whitespace(rest))
      if (!filler.count(word)) return false;
    return true;
  }

  // A word of the clause: its bytes in the lower-cased quote (punctuation
  // around it left out) and whether a stop («,», «:») follows it.
  struct Word {
    std::size_t start, end;
    std::string text;
    bool stop;
  };

  std::vector<Word> clause_words() const { return words_in(clause_.first, clause_.second); }

  std::vector<Word> words_in(std::size_t first, std::size_t last) const {
    static const std::string_view lead = "\"'([{", trail = "\"')]}.,;:!?";
    std::vector<Word> out;
    std::size_t i = first;
    while (i < last) {
      while (i < last && std::isspace(static_cast<unsigned char>(q_[i]))) ++i;
      std::size_t j = i;
      while (j < last && !std::isspace(static_cast<unsigned char>(q_[j]))) ++j;
      std::size_t a = i, b = j;
      while (a < b && lead.find(q_[a]) != std::string_view::npos) ++a;
      bool stop = false;
      while (b > a && trail.find(q_[b - 1]) != std::string_view::npos) {
        if (q_[b - 1] != '"' && q_[b - 1] != '\'' && q_[b - 1] != ')' && q_[b - 1] != ']' && q_[b - 1] != '}') stop = true;
        --b;
      }
      if (a < b) out.push_back({a, b, q_.substr(a, b - a), stop});
      else if (!out.empty() && j > i) out.back().stop = true;
      i = j;
    }
    return out;
  }

  // A word no reading consumed, and whether it names a day.
  struct Unread {
    std::string text;
    bool day = false;
  };

  // The words of the clause that no reading consumed: those from the
  // clause's start through the verb to the end of the value's phrase, and
  // any other that bears on an answer.
  std::vector<Unread> unread() const {
    const auto& p = patterns();
    std::vector<Unread> out;
    if (!trigger_ && !subject_ && !value_) return out;
    // Plain names, not a structured binding: the lambdas below capture them.
    const std::size_t from = clause_.first, to = clause_.second;
    // A value told outside the clause of its verb is read with nothing.
    if (value_ && (value_->first < from || value_->second > to)) return {{*s_.value_span}};
    const std::string_view q(q_);
    std::vector<char> read(q_.size(), 0);
    const auto consume = [&](std::size_t a, std::size_t b) {
      for (std::size_t k = a; k < b && k < read.size(); ++k) read[k] = 1;
    };
    // The readings below read the whole quote: each word of it must be
    // consumed by one, wherever it stands.
    const auto consume_all = [&](const Regex& re) {
      for (const auto& m : re.find_all(q)) consume(m.start(), m.end());
    };
    if (trigger_) consume(trigger_->first, trigger_->second);
    if (subject_) consume(subject_->first, subject_->second);
    // The speaker of quoted words and their verb of saying.
    consume(speaker_words_.first, speaker_words_.second);
    // A plan told with its coming true: the words of the plan before the
    // verb («I was going to», «I'd planned to») and of its coming true.
    if (came_true_) {
      consume_all(p.came_true);
      static const WordSet plan_words = {"i", "we", "was", "were", "i'd", "we'd", "had", "planned", "plan", "going",
                                         "to", "wanted", "want", "meant", "meaning", "thinking", "of", "about",
                                         "hoping", "hoped", "intended"};
      const auto lead = words_in(clause_.first, anchor_);
      if (std::all_of(lead.begin(), lead.end(), [](const Word& w) { return plan_words.count(w.text) > 0; }))
        consume(clause_.first, anchor_);
    }
    for (const auto& s : siblings_) consume(s.first, s.second);
    for (const auto& s : sibling_words_) consume(s.first, s.second);
    // How many times is the occurrences' reading, never a routine's.
    if (!s_.habitual) consume_all(p.times);
    for (const Regex* re : {&p.date_cue, &p.says_nothing, &p.recall_verb, &p.collection_frame, &p.ordinal, &p.ordinal_frame, &p.first_time, &p.told_before, &p.split, &p.my_share_was, &p.ways,
                            &p.with_n, &p.with_one, &p.of_us, &p.in_half, &p.each_anywhere, &p.group, &p.other})
      consume_all(*re);
    for (const auto& m : p.clock.find_all(q)) {
      std::size_t a = m.start();
      // «just before midnight», «at 11pm», «around 8am»
      if (const auto lead = p.clock_lead.search(q.substr(0, a))) a = lead->start();
      consume(a, m.end());
    }
    // «I'd» is «I would» or «I had»: no reading tells which.
    for (const auto& m : p.user.find_all(q))
      if (m.str() != "i'd") consume(m.start(), m.end());
    if (s_.habitual) {
      consume_all(p.routine);
      consume_all(p.routine_frame);
    }
    if (s_.stateful) consume_all(p.state_frame);
    for (const auto& [a, b] : readings::telling_cue_spans(q)) consume(a, b);

    // The value's own phrase: one number, its currency, magnitude or unit.
    std::size_t v_from = 0, v_to = 0;
    if (value_) {
      v_from = value_->first;
      v_to = value_->second;
      if (const auto m = p.currency_before.search(q.substr(0, v_from))) v_from = m->start();
      if (const auto m = p.magnitude_after.search(q.substr(v_to))) v_to += m->end();
      if (const auto m = p.currency_after.search(q.substr(v_to))) v_to += m->end();
      if (const auto f = foreign_currency()) {
        v_from = std::min(v_from, f->from);
        v_to = std::max(v_to, f->to);
      }
      if (const auto t = time_in_words()) {
        consume(t->from, t->to);
        v_from = std::min(v_from, t->from);
        v_to = std::max(v_to, t->to);
      }
      if (s_.habitual)
        if (const auto m = p.rate_after.search(q.substr(v_to))) v_to += m->end();
      // Only the words of the price each: any other between it and the
      // value («$6 extra a pop») is still the value's phrase.
      if (const auto m = p.each_after.search(q.substr(v_to))) {
        const auto each = p.each_word.find_all(q.substr(v_to, m->end()));
        if (!each.empty()) consume(v_to + each.back().start(), v_to + each.back().end());
      }
      // The words of a range or a hedge are read by the amount's reading,
      // which leaves the amount in doubt: «between $20 and $25», «$20 or
      // so».
      if (const auto m = p.range_before.search(q.substr(0, v_from))) consume(m->start(), m->end());
      if (const auto m = p.hedge_before.search(q.substr(0, v_from))) consume(m->start(), m->end());
      if (const auto m = p.hedge_after.search(q.substr(v_to))) consume(v_to + m->start(), v_to + m->end());
      if (row_.doubt.about(Aspect::amount))
        if (const auto m = p.on_top.search(q.substr(v_to))) consume(v_to + m->start(), v_to + m->end());
      static const Regex range_far("^" + kGap + "(?:[\\-–—]|to|or|and)" + kMoneyGap + "\\d", kCi);
      if (row_.doubt.about(Aspect::amount)) consume(v_from, v_to);
      if (const auto m = range_far.search(q.substr(v_to)); m && row_.precision == "range") {
        std::size_t far = v_to + m->end();
        while (far < q.size() && (std::isdigit(static_cast<unsigned char>(q[far])) || q[far] == '.' || q[far] == ','))
          ++far;
        if (const auto c = p.magnitude_after.search(q.substr(far))) far += c->end();
        if (const auto c = p.currency_after.search(q.substr(far))) far += c->end();
        // «20 to 30 minutes»: the unit after the far end.
        static const Regex next_word("^" + kGap + "([a-z]+)\\b", kCi);
        if (const auto u = next_word.search(q.substr(far)); u && readings::unit_word(u->str(1))) far += u->end();
        consume(v_to, far);
      }
    }
    if (row_.doubt.about(Aspect::amount) || row_.doubt.about(Aspect::refund)) consume_all(p.refund);
    // Who gave the money back and how («the store refunded me», «they gave
    // me $20 back», «credited back to my card») says nothing more of it.
    if (row_.doubt.about(Aspect::refund)) consume_all(p.refund_frame);
    if (row_.payer) {
      // The payer the words name in the place of the subject («Sarah paid»).
      for (const auto& word : clause_words())
        if (word.text == *row_.payer && word.start < anchor_) consume(word.start, word.end);
    }
    const auto words = clause_words();
    const bool spending = trigger_ && spending_verbs().count(first_word(*trigger_));
    // A routine's value is read by the routine reading alone.
    if (value_ && !s_.habitual) {
      int numbers = 0;
      bool in_number = false;
      std::vector<const Word*> own;
      for (const auto& word : words)
        if (word.end > v_from && word.start < v_to) own.push_back(&word);
      bool whole = true;
      for (std::size_t k = 0; k < own.size(); ++k) {
        const std::string& t = own[k]->text;
        const bool number_word = readings::number_word_value(t).has_value();
        const bool article = (t == "a" || t == "an") && k + 1 < own.size() && readings::unit_word(own[k + 1]->text);
        const bool prefixed = foreign_ && p.dollar_prefix_in.search(t) &&
                              is_numeral(t.substr(t.find('$')));
        // «1.5 million», «two thousand and six»: one number.
        if (is_numeral(t) || number_word || article || prefixed) {
          if (!in_number || is_numeral(t)) numbers += in_number && !is_numeral(t) ? 0 : 1;
          in_number = true;
          continue;
        }
        if (t == "and" && in_number && k + 1 < own.size() && readings::number_word_value(own[k + 1]->text)) continue;
        in_number = false;
        // «pounds» after a spending verb may be money or weight, unless the
        // verb is one of paying.
        if (foreign_ && !currency_code(t).empty()) continue;
        if (foreign_ && (t == "dollar" || t == "dollars" || t == "bucks" || t == "kong" || t == "zealand")) continue;
        if ((t == "pound" || t == "pounds") && spending) whole = false;
        else if (!money_words().count(t) && !readings::unit_word(t))
          whole = false;
      }
      if (numbers == 1 && whole)
        for (const Word* word : own) consume(word->start, word->end);
    }
    // The count of the thing, when a reading took it: «3 plants at $5 each»
    // (multiplied), «$12 for two coffees», «2 plants for $12» (the total).
    if (subject_) {
      const Word* count = nullptr;
      const Word* before_count = nullptr;
      for (std::size_t k = 0; k < words.size(); ++k)
        if (words[k].end <= subject_->first) {
          count = &words[k];
          before_count = k > 0 ? &words[k - 1] : nullptr;
        }
      const bool for_value = value_ && v_from >= 4 && q.substr(0, v_from).ends_with("for ");
      if (count && (is_numeral(count->text) || readings::number_word_value(count->text)) &&
          (share_multiplied_ || (before_count && before_count->text == "for") || for_value))
        consume(count->start, count->end);
      // «half a dozen bagels for $4»: how many were bought for the total.
      if (for_value)
        for (const auto& m : p.dozen.find_all(q))
          if (m.end() <= subject_->first) consume(m.start(), m.end());
      // «three bags of» a thing bought at a price a bag, or for a total.
      if (const auto m = measure_of_subject();
          m && (share_multiplied_ || for_value || q.substr(0, m->from).ends_with("for ")))
        consume(m->from, m->to);
    }

    // Every word of the quote, wherever it stands, is consumed by a reading
    // or stands in the short list of words that carry nothing for an
    // answer: a word no reading knows after the value («$40 plus tip»), in
    // another clause («…, my cousin told me») or before the verb may say
    // anything of the row.
    for (const Word& word : words_in(0, q_.size())) {
      const bool whole = std::all_of(read.begin() + static_cast<std::ptrdiff_t>(word.start),
                                     read.begin() + static_cast<std::ptrdiff_t>(word.end), [](char c) { return c != 0; });
      if (whole) continue;
      const bool nothing =
          carries_nothing().count(word.text) || (s_.stateful && carries_nothing_in_a_state().count(word.text));
      if (nothing) continue;
      const bool in_date = date_ && word.start >= date_->first && word.end <= date_->second;
      out.push_back({word.text, in_date || names_a_day(word.text)});
    }
    if (const auto verb = unread_verb(words)) out.push_back({*verb});
    return out;
  }

  // Where another row's span stands: its first occurrence apart from this
  // row's own value and subject.
  std::optional<std::pair<std::size_t, std::size_t>> locate_apart(const std::string& span) const {
    const std::string needle = common::lower(common::strip(span));
    if (needle.empty()) return std::nullopt;
    for (std::size_t at = q_.find(needle); at != std::string::npos; at = q_.find(needle, at + 1)) {
      const std::pair<std::size_t, std::size_t> here{at, at + needle.size()};
      if ((value_ && overlaps(here, *value_)) || (subject_ && overlaps(here, *subject_))) continue;
      return here;
    }
    return std::nullopt;
  }

  // The first word of a span, punctuation left out.
  std::string first_word(std::pair<std::size_t, std::size_t> span) const {
    std::size_t a = span.first;
    while (a < span.second && std::isspace(static_cast<unsigned char>(q_[a]))) ++a;
    std::size_t b = a;
    while (b < span.second && !std::isspace(static_cast<unsigned char>(q_[b]))) ++b;
    while (b > a && std::ispunct(static_cast<unsigned char>(q_[b - 1]))) --b;
    return q_.substr(a, b - a);
  }

  // The statement's verb when it does not say the thing happened: a price
  // heard or listed («costs», «quoted»), a present or a wish. Only a past
  // form says so, and for money only a verb of spending.
  std::optional<std::string> unread_verb(const std::vector<Word>& words) const {
    // A plan's verb told with its coming true («…, and I did») is the act.
    if (!trigger_ || row_.status != "realized" || s_.habitual || came_true_) return std::nullopt;
    const std::string verb = first_word(*trigger_);
    if (verb.empty()) return std::nullopt;
    for (const auto& m : patterns().ordinal.find_all(q_))
      if (m.start() <= trigger_->first && trigger_->second <= m.end()) return std::nullopt;
    // A state told by a verb of buying or of a price («the couch costs
    // $200» labelled a statement): the words and the label disagree.
    if (s_.stateful) {
      static const WordSet prices = {"costs",   "cost",    "priced", "listed", "quoted", "sells",  "sold",
                                     "charges", "charged", "runs",   "goes",   "asks",   "asking", "offered",
                                     "paid",    "spent",   "bought", "purchased", "ordered"};
      return prices.count(verb) ? std::optional(verb) : std::nullopt;
    }
    if (row_.unit && is_currency(*row_.unit)) {
      // Money back read whole is told by a verb of giving it back.
      static const WordSet money_back = {"refunded", "reimbursed", "credited", "returned", "gave", "got"};
      if (row_.doubt.about(Aspect::refund) && money_back.count(verb)) return std::nullopt;
      if (!spending_verbs().count(verb)) return verb;
      if (verb != "cost") return std::nullopt;
      // «cost» is past only when it says who paid («cost me») or on which day.
      for (std::size_t k = 0; k + 1 < words.size(); ++k)
        if (words[k].start >= trigger_->first && words[k].end <= trigger_->second)
          if (words[k + 1].text == "me" || words[k + 1].text == "us") return std::nullopt;
      if (date_ || patterns().date_cue.contains(clause())) return std::nullopt;
      return verb;
    }
    if (verb.ends_with("ed") || irregular_past().count(verb)) return std::nullopt;
    return verb;
  }

  // The last step: whatever the words hold that no reading consumed makes
  // the row approximate; where only day words are unread, its day is untold.
  void closed() {
    unread_ = unread();
    if (unread_.empty() || row_.status != "realized") return;
    const bool days_only = std::all_of(unread_.begin(), unread_.end(), [](const Unread& u) { return u.day; });
    const std::string today = session_day(s_);
    if (days_only && !s_.stateful && today.size() == 10 && row_.precision == "exact") {
      mark("unread");
      row_.t_valid = std::string(kUntoldPast);
      row_.t_valid_end = today;
      approximate("unread", Aspect::day);
      return;
    }
    // A word no reading knows may say anything of the row, wherever it
    // stands ("$40 net", "I nearly paid"): nothing rests on it.
    for (const Unread& u : unread_) approximate("unread", u.day ? Aspect::day : Aspect::event);
  }

  // A span the model copied that the quote does not hold was read from
  // nothing the words say; a value copied as part of a word or a number
  // ("5" of "$15", "$15" of "$150") stands nowhere whole, the rest of what
  // it is a part of never read. A magnitude written onto the number
  // ("$4.5k") is the magnitude reading's.
  void spans_whole() {
    if (row_.status != "realized") return;
    const auto given = [](const std::optional<std::string>& span) {
      return span && !common::strip(*span).empty();
    };
    if ((given(s_.trigger) && !trigger_) || (given(s_.subject) && !subject_) || (given(s_.value_span) && !value_)) {
      approximate("unread", Aspect::event);
      return;
    }
    if (!value_) return;
    const auto [at, end] = *value_;
    const bool cut_before = word_goes_on(q_, at);
    bool cut_after = word_goes_on(q_, end);
    if (cut_after) {
      std::size_t rest = end;
      while (rest < q_.size() && word_byte(q_[rest])) ++rest;
      const std::string_view tail = std::string_view(q_).substr(end, rest - end);
      const bool digits_before = std::isdigit(static_cast<unsigned char>(q_[end - 1])) != 0;
      cut_after = !(digits_before && (tail == "k" || tail == "m" || tail == "mn" || tail == "bn"));
    }
    if (cut_before || cut_after) approximate("unread", Aspect::event);
  }

 public:
  std::vector<std::string> unread_words() const {
    std::vector<std::string> out;
    for (const auto& u : unread_) out.push_back(u.text);
    return out;
  }

 private:

  const Statement& s_;
  RowWords& row_;
  std::string q_;
  std::optional<std::pair<std::size_t, std::size_t>> trigger_, subject_, value_, date_;
  std::vector<std::pair<std::size_t, std::size_t>> siblings_;
  std::size_t anchor_ = 0;
  std::pair<std::size_t, std::size_t> clause_;
  std::vector<std::string> classes_;
  std::vector<Unread> unread_;
  std::vector<std::pair<std::size_t, std::size_t>> sibling_words_;
  bool share_multiplied_ = false;
  std::pair<std::size_t, std::size_t> speaker_words_{0, 0};
  bool came_true_ = false;
  bool foreign_ = false;
};

}  // namespace

namespace {

// Whether every text of the statement is UTF-8: bytes that are not are no
// words any reading reads.
bool readable(const Statement& s) {
  const auto valid = [](const std::optional<std::string>& t) { return !t || common::valid_utf8(*t); };
  const auto all_valid = [](const std::vector<std::string>& list) {
    return std::all_of(list.begin(), list.end(), [](const std::string& t) { return common::valid_utf8(t); });
  };
  return common::valid_utf8(s.quote) && common::valid_utf8(s.session_time) && valid(s.trigger) &&
         valid(s.subject) && valid(s.value_span) && valid(s.date_span) && all_valid(s.sibling_date_spans) &&
         all_valid(s.sibling_value_spans) && all_valid(s.sibling_subjects);
}

}  // namespace

std::vector<std::string> occurrence_days(const Statement& statement) {
  if (!readable(statement) || common::strip(statement.quote).empty()) return {};
  RowWords row;
  return Check(statement, row).occurrence_days();
}

std::vector<std::string> account_for_words(const Statement& statement, RowWords& row) {
  if (!readable(statement)) {
    if (row.status == "realized" && row.precision == "exact") row.precision = "approximate";
    return {"unread"};
  }
  if (common::strip(statement.quote).empty()) return {};
  std::vector<std::string> classes = Check(statement, row).run();
  static const std::vector<std::string> order = {"date",  "time",  "magnitude", "unit",     "range",   "hedge",
                                                 "payer", "share", "quantity",  "mood",     "ordinal", "refund",
                                                 "unread"};
  std::sort(classes.begin(), classes.end(), [](const std::string& a, const std::string& b) {
    return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
  });
  return classes;
}

std::vector<std::string> unread_words(const Statement& statement, const RowWords& row) {
  if (!readable(statement)) return {common::drop_invalid_utf8(statement.quote)};
  if (common::strip(statement.quote).empty()) return {};
  RowWords copy = row;
  Check check(statement, copy);
  check.run();
  return check.unread_words();
}

}  // namespace engine::memory::certification
