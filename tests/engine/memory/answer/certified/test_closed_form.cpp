// The closed-form resolver through engine-probe: the four grammars, their
// abstentions and the transcript's session and line rules, as tables; and a
// hostile transcript that must cost linear time.
#include <gtest/gtest.h>

#include <chrono>

#include "support/engine_probe_table.hpp"
#include "support/cpu_time.hpp"
#include "engine/memory/answer/certified/closed_form_resolver.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace ce = engine::memory::certified;

// The second session holds two traps for the count: "Billing" in another case is counted, while
// the line with the lower-case "user:" prefix is not. The billing question therefore gets 2, one
// deployment from each date, although the words appear three times.
const std::string T1 =
    "[session March 1, 2024]\nUSER: I kicked off the atlas rollout today.\nUSER: I deployed the billing service "
    "today.\n\n[session March 12, 2024]\nUSER: I wrapped up the atlas rollout today.\nUSER: I switched the log "
    "level to warn.\nUSER: I deployed the Billing service today.\nuser: I deployed the billing service today.\n";

// Over T1 the start falls on March 1 and the end on March 12, so the answer is 12 - 1 = 11 days,
// without counting the first day itself.
const std::string DIFF_Q = "How many days passed between kicking off the atlas rollout and wrapping it up?";
// Begins in lower case on purpose: the question grammar is matched without regard to case, as the
// upper-case log level question in the table shows too.
const std::string COUNT_Q = "how many times did I deploy the billing service?";

// Builds the probe's request; the table helper sends it and compares the reply with the expected
// object beside it.
Json resolve(const std::string& question, const std::string& transcript) {
  return Json{{"fn", "resolve_closed_form"}, {"question", question}, {"transcript", transcript}};
}

// A witness quotes the header as written inside the brackets and the whole line with its "USER: "
// prefix, while the date is the header read into year-month-day form.
Json witness(const std::string& header, const std::string& date, const std::string& line) {
  return Json{{"header", header}, {"date", date}, {"line", line}};
}

// An answer is a string even when it is a number of days or a count, so an expectation of 2 in
// place of "2" would fail.
Json answered(const std::string& family, const std::string& answer, const Json& witnesses) {
  return Json{{"status", "answer"}, {"family", family}, {"answer", answer}, {"witnesses", witnesses},
              {"reason", "exact"},   {"fired", true}};
}

// The family stays null when the call stops before a grammar is matched, as with an unowned
// question or a transcript without dated sessions. Once a grammar has matched, its name is
// reported along with the reason.
Json abstained(const std::string& reason, const Json& family = nullptr) {
  return Json{{"status", "abstain"}, {"family", family},  {"answer", nullptr},
              {"witnesses", Json::array()}, {"reason", reason}, {"fired", false}};
}

// Adds no line feed after the body, so the caller decides whether the next session follows after a
// blank line or after a single line feed, which the resolver reads differently.
std::string session(const std::string& header, const std::string& body) {
  return "[session " + header + "]\n" + body;
}

// A transcript of dated sessions separated by blank lines.
std::string sessions(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  // The blank line goes between sessions and not before the first, so the text starts directly
  // with a header.
  for (const auto& [header, body] : items) out += (out.empty() ? "" : "\n\n") + session(header, body);
  return out;
}

TEST(ClosedForm, TheFourFamiliesOverT1) {
  const std::string m1 = "March 1, 2024";
  const std::string m12 = "March 12, 2024";
  std::string crlf;
  // Turns each line feed into a carriage return and a line feed. The log level question that T1
  // answers with "warn" then finds no valid session, so the line endings alone decide that case.
  for (char c : T1) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The order of the checks shows in the colour question: over T1 its grammar is refused, but over
  // an empty or undated transcript the missing sessions are reported first. The question mark is
  // required, while blanks around the question and its case are not held against it.
  testsupport::expect_probe_table({
      {resolve(DIFF_Q, T1),
       answered("DIFF_DAYS", "11",
                Json::array({witness(m1, "2024-03-01", "USER: I kicked off the atlas rollout today."),
                             witness(m12, "2024-03-12", "USER: I wrapped up the atlas rollout today.")}))},
      {resolve(COUNT_Q, T1),
       answered("COUNT", "2",
                Json::array({witness(m1, "2024-03-01", "USER: I deployed the billing service today."),
                             witness(m12, "2024-03-12", "USER: I deployed the Billing service today.")}))},
      {resolve("What is the current log level?", T1),
       answered("LATEST", "warn", Json::array({witness(m12, "2024-03-12", "USER: I switched the log level to warn.")}))},
      {resolve("What is my favourite colour?", T1), abstained("question-grammar-not-owned")},
      {resolve("What is the current log level?", crlf), abstained("no-valid-session-user-events")},
      {resolve("  WHAT IS THE CURRENT LOG LEVEL?  ", T1),
       answered("LATEST", "warn", Json::array({witness(m12, "2024-03-12", "USER: I switched the log level to warn.")}))},
      {resolve("What is the current log level", T1), abstained("question-grammar-not-owned")},
      {resolve("What is my favourite colour?", ""), abstained("no-valid-session-user-events")},
      {resolve("What is my favourite colour?", "USER: hello\n"), abstained("no-valid-session-user-events")},
  });
}

TEST(ClosedForm, SessionsHeadersAndLines) {
  const std::string deploy = "USER: I deployed the api service today.";
  // The question is fixed here, so the rows of the table differ in the transcript alone.
  const auto count = [](const std::string& transcript) { return resolve("How many times did I deploy the api service?", transcript); };
  // Used twice in one array where a line counts twice: both occurrences give the same header, date
  // and text, and equal witnesses are not merged.
  const Json w1 = witness("May 2, 2024", "2024-05-02", deploy);
  // Where two sessions are joined by one line feed, the second header is mere text of the first
  // session, so both witnesses carry May 2 and May 9 is lost. The header "may 02,  2024" is
  // accepted and quoted as written, though its date is normalised.
  testsupport::expect_probe_table({
      // Undated headers: abbreviated month, no comma, 30 February, a blank inside the brackets.
      {count(session("Mar 2, 2024", deploy)), abstained("no-valid-session-user-events")},
      {count(session("May 2 2024", deploy)), abstained("no-valid-session-user-events")},
      {count(session("February 30, 2024", deploy)), abstained("no-valid-session-user-events")},
      {count(session(" May 2, 2024", deploy)), abstained("no-valid-session-user-events")},
      {count(session("May 2, 2024", deploy)), answered("COUNT", "1", Json::array({w1}))},
      {count(session("may 02,  2024", deploy)),
       answered("COUNT", "1", Json::array({witness("may 02,  2024", "2024-05-02", deploy)}))},
      // A single line feed between sessions makes one session of both.
      {count(session("May 2, 2024", deploy + "\n" + session("May 9, 2024", deploy))),
       answered("COUNT", "2", Json::array({w1, w1}))},
      // The same line twice in one session counts twice; a trailing blank or a
      // lower-case prefix does not count.
      {count(session("May 2, 2024", deploy + "\n" + deploy + "\n" + deploy + " \nuser: I deployed the api service today.")),
       answered("COUNT", "2", Json::array({w1, w1}))},
      // Line boundaries beyond the line feed split lines too.
      {count(session("May 2, 2024", "x\u2028" + deploy + "\x0b" + deploy)), answered("COUNT", "2", Json::array({w1, w1}))},
      {count(session("May 2, 2024", "USER: I deployed the web service today.")),
       abstained("no-positive-count-witness", "COUNT")},
  });
}

TEST(ClosedForm, FamilyAbstentions) {
  // The two dates lie on either side of a leap day: February 28 to March 1, 2024 is 2 days, where
  // an ordinary year would give 1.
  const auto rollout = [](const std::string& a, const std::string& b) {
    return sessions({{"February 28, 2024", a}, {"March 1, 2024", b}});
  };
  const std::string start = "USER: I kicked off the atlas rollout today.";
  const std::string end = "USER: I wrapped up the atlas rollout today.";
  const std::string archive_a = "USER: I archived the a repo today.";
  const std::string archive_b = "USER: I archived the b repo today.";
  const auto order = [](const std::string& list) { return "In what order did I archive these repos: " + list + "?"; };
  // Archived in the order a, b. Asked as "b, a" the answer must still be "a, b", while the
  // witnesses follow the order of the question, b's line first.
  const std::string archives = sessions({{"January 5, 2024", archive_a}, {"January 9, 2024", archive_b}});
  // Parentheses matter here: they give 65 copies of the letter, where braces would make a string
  // of two characters out of the same arguments.
  const std::string long_name(65, 'a');
  // Each slot tests one rule for the latest value. The mode is set to "slow" twice on its last
  // day, which agrees and gives one witness; the tier gets "Gold" and "gold" on one day, which
  // conflict because values keep their case; the zone's value has two words and is not read as a
  // witness.
  const std::string switches =
      sessions({{"April 1, 2024", "USER: I switched the mode to fast."},
                {"April 2, 2024", "USER: I switched the mode to slow.\nUSER: I switched the mode to slow."},
                {"April 3, 2024", "USER: I switched the tier to Gold.\nUSER: I switched the tier to gold."},
                {"April 4, 2024", "USER: I switched the zone to eu west."}});
  // A second start line makes an endpoint ambiguous just as a missing one would, and an end dated
  // before its start abstains in place of giving a negative number. For lists, one name is too
  // few, nine are too many, and "a, A" is a repeat because names are compared without case. Two
  // archives on one date have no order to report.
  testsupport::expect_probe_table({
      {resolve(DIFF_Q, rollout(start, end)),
       answered("DIFF_DAYS", "2", Json::array({witness("February 28, 2024", "2024-02-28", start),
                                                witness("March 1, 2024", "2024-03-01", end)}))},
      {resolve(DIFF_Q, rollout(start + "\n" + end, "x")),
       answered("DIFF_DAYS", "0", Json::array({witness("February 28, 2024", "2024-02-28", start),
                                                witness("February 28, 2024", "2024-02-28", end)}))},
      {resolve(DIFF_Q, rollout(end, start)), abstained("end-precedes-start", "DIFF_DAYS")},
      {resolve(DIFF_Q, rollout(start, start + "\n" + end)), abstained("ambiguous-or-missing-rollout-endpoint", "DIFF_DAYS")},
      {resolve("How many days passed between kicking off the  atlas rollout and wrapping it up?", rollout(start, end)),
       abstained("unsafe-project", "DIFF_DAYS")},
      {resolve("How many times did I deploy the 9lives service?", archives), abstained("unsafe-project", "COUNT")},
      {resolve("How many times did I deploy the " + long_name + " service?", archives), abstained("unsafe-project", "COUNT")},
      {resolve("How many times did I deploy the a  b service?", archives), abstained("unsafe-project", "COUNT")},
      {resolve("What is the current mode?", switches),
       answered("LATEST", "slow", Json::array({witness("April 2, 2024", "2024-04-02", "USER: I switched the mode to slow.")}))},
      {resolve("What is the current tier?", switches), abstained("conflicting-latest-values", "LATEST")},
      {resolve("What is the current zone?", switches), abstained("no-slot-witness", "LATEST")},
      {resolve("What is the current  mode?", switches), abstained("unsafe-slot", "LATEST")},
      {resolve("What is the current mode.*?", switches), abstained("unsafe-slot", "LATEST")},
      {resolve(order("b, a"), archives),
       answered("ORDER", "a, b", Json::array({witness("January 9, 2024", "2024-01-09", archive_b),
                                               witness("January 5, 2024", "2024-01-05", archive_a)}))},
      {resolve(order("a"), archives), abstained("invalid-project-list", "ORDER")},
      {resolve(order("a, b, c, d, e, f, g, h, i"), archives), abstained("invalid-project-list", "ORDER")},
      {resolve(order("a, A"), archives), abstained("invalid-project-list", "ORDER")},
      {resolve(order("a, b,"), archives), abstained("unsafe-project", "ORDER")},
      {resolve(order("a, b,,"), archives), abstained("invalid-project-list", "ORDER")},
      {resolve(order("a, c"), archives), abstained("ambiguous-or-missing-archive", "ORDER")},
      {resolve(order("a, b"), sessions({{"January 5, 2024", archive_a + "\n" + archive_b}})),
       abstained("archive-order-tie", "ORDER")},
  });
}

// "[session " repeated without a closing bracket, and a transcript at the
// route's limit, are read in linear time.
TEST(ClosedForm, HostileTranscriptsStayLinear) {
  // 222,000 openers of 9 characters make 1,998,000 characters with the sole closing bracket at the
  // end. A reader that searched for the bracket anew from each opener would walk the rest of the
  // text each time, some 200 billion steps.
  std::string hostile;
  for (int i = 0; i < 222'000; ++i) hostile += "[session ";
  hostile += "]x\n";
  // Grows by whole sessions of 63 characters until it reaches two million, so nearly 32,000
  // sessions each add a witness to the count.
  std::string big;
  while (big.size() < 2'000'000) big += "[session May 2, 2024]\nUSER: I deployed the api service today.\n\n";
  // The pairs hold pointers, so neither text of two million characters is copied. Both pairs must
  // have the same type for the braced list to compile.
  for (const auto& [transcript, reason] : {std::pair{&hostile, "no-valid-session-user-events"}, std::pair{&big, "exact"}}) {
    const double started = testsupport::thread_cpu_seconds();
    // Called directly and not through the probe, because the clock counts this thread's CPU time
    // and work done elsewhere would escape it.
    const auto d = ce::resolve_closed_form("How many times did I deploy the api service?", *transcript);
    EXPECT_LT(testsupport::thread_cpu_seconds() - started, 1.0);  // CPU time, which load does not stretch
    EXPECT_EQ(d.reason, reason);
  }
  // Ill-formed UTF-8 is no error: the bad bytes are dropped.
  EXPECT_EQ(ce::resolve_closed_form("What is the current mode?\xff", "[session May 2, 2024]\nUSER: \xfe hi").reason,
            "no-slot-witness");
}

}  // namespace
