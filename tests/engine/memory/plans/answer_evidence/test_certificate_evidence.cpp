// The certificate evidence of a ledger answer, end to end: sessions written
// by the span-copy writer with a scripted model, certified by this
// machine's decision engine through the answer-certificate bridge; the 23
// features and their order; the bounds; a failing merge trial; and an
// explicit scope that leaves the project.
#include <gtest/gtest.h>

#include <deque>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "support/user_home.hpp"
#include "engine/memory/plans/answer_evidence/certificate_evidence.hpp"
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/facts/fact_ingest/fact_span_extract.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace ae = engine::memory::answer_evidence;
namespace br = engine::memory::bridges;
namespace ex = engine::memory::fact_ingest;

// Compared as a whole list with the keys in the order the ordered JSON yields them, so a feature
// that is added, dropped, renamed or moved fails the comparison.
const std::vector<std::string> kFeatureKeys = {
    "route",           "recovered",        "answer_present",       "answer_declared_abstention",
    "numeric_answer",  "operation",        "support_count",        "scope_session_count",
    "complete_session_count", "derivable", "population_closed",    "exact_inputs",
    "bindings_closed", "role_complete",    "merge_invariant",      "collision_free",
    "surface",         "raw_scope_present", "raw_answer_derivable", "sum_all_question",
    "raw_sum_consistent", "contradiction_free", "absence_scope_valid"};

// Tests either write sessions through the real writer with write_session or place turns and facts
// by hand with the ledger fixture. They then pass a request to collect_certificate_evidence for
// the raw features, or to certify_answer for the final envelope.
class CertificateEvidence : public fact_ledger_test::LedgerTest {
 protected:
  // The ledger is set up first, then the variable is set in the test's own user home, so it is in
  // place before a test body reaches the bridge.
  void SetUp() override {
    LedgerTest::SetUp();
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
  }

  // Writes one session through the span-copy writer; the model copies the
  // given quotes (a dollar amount each) and nothing more. Returns the
  // session's fact ids.
  std::vector<std::int64_t> write_session(const std::string& transcript, const std::string& occurred,
                                          const std::vector<std::pair<std::string, std::string>>& quotes_and_values,
                                          const std::string& trigger = "spent",
                                          const std::string& subject = "concert tickets") {
    // The mentions of one call share a trigger and a subject; only quote and value differ. A test
    // whose sentences use other words must pass its own trigger and subject, as the retold-amount
    // test does with "cost" and "Tickets".
    Json mentions = Json::array();
    for (const auto& [quote, value] : quotes_and_values)
      mentions.push_back(Json{{"trigger_span", trigger}, {"subject_span", subject}, {"value_span", value},
                              {"quote", quote}, {"event_type", "purchase"}});
    // The first model call gets the mentions and the second an empty list. Once the queue is
    // drained the model keeps answering with an empty list, so the number of calls the writer
    // makes does not matter and no mention is given twice.
    std::deque<std::string> replies{common::dumps(Json{{"mentions", mentions}}), R"({"mentions": []})"};
    const auto model = [&replies](const std::string&) {
      std::string r = replies.empty() ? std::string(R"({"mentions": []})") : replies.front();
      if (!replies.empty()) replies.pop_front();
      return r;
    };
    // The day gets a fixed time of 10:00 UTC, so callers pass a bare date. The last argument is
    // the project, which has to agree with the "p1" that request() asks for; otherwise the rows
    // would lie outside the requested scope.
    const auto report = ex::ingest_session_span_copy(db(), transcript, occurred + "T10:00:00Z", model, std::nullopt,
                                                     0.5, nullptr, true, true, "p1");
    // The ids are read back from the active facts rather than assumed, so a test sees how many
    // rows the writer really stored. Ordering by event_id keeps the result stable for comparisons
    // with support_ids.
    std::vector<std::int64_t> ids;
    for (const auto& row :
         db().query("SELECT event_id FROM fl_active_facts WHERE session_id=? ORDER BY event_id", {report.session_id}))
      ids.push_back(row[0].as_int());
    return ids;
  }

  // Defaults fit the sessions that write_session makes: the same entity and the same project. No
  // explicit scope is set, so the sessions are found from the cited rows and the entity.
  ae::CertificateEvidenceRequest request(const std::vector<std::int64_t>& ids, const std::string& op = "SUM") {
    ae::CertificateEvidenceRequest r;
    r.route = "ledger";
    r.cited_ids = ids;
    r.operation = op;
    r.scope_entity = "concert tickets";
    r.project_id = "p1";
    return r;
  }

  testsupport::UserHome home;
};

// Starts from an answer that certifies, $40 + $25 = $65, and then changes one thing at a time: an
// open claim by the assistant, its settlement, and at last a session with an amount no row holds.
// The steps build on each other's rows, so their order matters.
TEST_F(CertificateEvidence, ASumIsCertifiedOnlyWhileItsWholeScopeIsAccountedFor) {
  std::vector<std::int64_t> ids = write_session("user: I spent $40 on concert tickets.", "2024-03-05",
                                                {{"I spent $40 on concert tickets", "$40"}});
  const auto more = write_session("user: I spent $25 on concert tickets for my sister.", "2024-03-12",
                                  {{"I spent $25 on concert tickets for my sister", "$25"}});
  // The ids stay in the order the sessions were written; the envelope's support_ids are compared
  // with this same list further down.
  ids.insert(ids.end(), more.begin(), more.end());
  ASSERT_EQ(ids.size(), 2U);

  const ae::LocalCertificateEvidence evidence = ae::collect_certificate_evidence(db(), std::string("$65"), request(ids));
  std::vector<std::string> keys;
  for (const auto& [key, value] : evidence.features.items()) keys.push_back(key);
  EXPECT_EQ(keys, kFeatureKeys);
  // The features must not reveal the entity, the answer or the project. Folding the case first
  // means that a capitalised copy would be found too. The search for "65" covers the whole text,
  // so a count or ratio containing those digits would also fail it.
  const std::string sent = common::casefold(common::dumps(evidence.features));
  for (const char* word : {"concert", "ticket", "65", "p1"}) EXPECT_EQ(sent.find(word), std::string::npos) << word;
  // Both sessions in scope have their amounts held by rows, so coverage is 2 / 2.
  EXPECT_EQ(evidence.coverage, 1.0);
  EXPECT_EQ(evidence.scope_session_ids.size(), 2U);

  const br::CertificateEnvelope certified = br::certify_answer(db(), std::string("$65"), request(ids));
  // The features and local reasons are printed on failure, because the zone alone does not tell
  // which check withheld the certificate.
  EXPECT_EQ(certified.zone, "A") << common::dumps(evidence.features) << " "
                                 << common::dumps(Json(evidence.local_reasons));
  EXPECT_EQ(certified.answer, "$65");
  EXPECT_EQ(certified.support_ids, ids);

  // An amount about the entity that only the assistant stated, and the
  // user's answer to it.
  const auto assistant_turn = turn(certified.scope_session_ids[0], 9, "assistant", "You spent $400 on concert tickets");
  // No status is given, so the row takes the table's default, which the certificate treats as
  // still open. The anchor runs from 10 up to but not including 14, which is "$400" in the quote:
  // "You spent " takes positions 0 to 9.
  db().execute(
      "INSERT INTO fl_assistant_claims(session_id, turn_id, quote, anchor_text, anchor_start, anchor_end, unit) "
      "VALUES (?,?,?,?,?,?,?)",
      {certified.scope_session_ids[0], assistant_turn, "You spent $400 on concert tickets", "$400", 10, 14, "$"});
  const auto answer_turn = turn(certified.scope_session_ids[0], 10, "user", "Yes.");
  const br::CertificateEnvelope assistant_only = br::certify_answer(db(), std::string("$65"), request(ids));
  EXPECT_NE(assistant_only.zone, "A");
  // The list holds this one reason and nothing else, so the sum, its sessions and its rows still
  // pass; only the assistant's claim stands in the way.
  EXPECT_EQ(assistant_only.reasons, std::vector<std::string>{"role_incomplete"});
  // Left unanswered beside the user's own statement, it is the assistant's.
  db().execute("DELETE FROM fl_turns WHERE turn_id=?", {answer_turn});
  EXPECT_EQ(br::certify_answer(db(), std::string("$65"), request(ids)).zone, "A");
  turn(certified.scope_session_ids[0], 10, "user", "Yes.");
  // The user's "Yes." is back, which blocked the certificate before, but the claim now counts as
  // corroborated. The status alone is enough to restore zone A.
  db().execute("UPDATE fl_assistant_claims SET status='corroborated'");
  EXPECT_EQ(br::certify_answer(db(), std::string("$65"), request(ids)).zone, "A");

  // A third session tells another amount that no fact row holds.
  write_session("user: I also paid $30 for concert tickets at the door.", "2024-03-20", {});
  // The request still cites only the first two rows. The third session comes into scope because
  // its text names the entity, and since the model copied no quote from it, its $30 has no row to
  // account for it.
  const br::CertificateEnvelope open = br::certify_answer(db(), std::string("$65"), request(ids));
  EXPECT_NE(open.zone, "A");
  // Outside zone A the envelope here does not pass the proposed "$65" on; the answer is replaced
  // by the abstention text.
  EXPECT_EQ(open.answer, "I don't know");
  EXPECT_NE(std::find(open.reasons.begin(), open.reasons.end(), "scope_incomplete"), open.reasons.end());
  EXPECT_EQ(open.scope_session_ids.size(), 3U);
  // Two of the three sessions in scope are complete.
  EXPECT_NEAR(open.coverage, 2.0 / 3.0, 1e-12);
}

// Both rows are genuine ledger rows with valid quotes, so adding them gives $80 without any
// arithmetic error. What refuses the answer is the collision check, which recognises the second
// telling as the same statement.
TEST_F(CertificateEvidence, ARetoldAmountCountedTwiceIsNotCertified) {
  const auto ids = write_session("user: Tickets cost $40.\nassistant: Noted.\nuser: Again: Tickets cost $40.",
                                 "2024-03-05", {{"Tickets cost $40", "$40"}, {"Again: Tickets cost $40", "$40"}}, "cost", "Tickets");
  // Two rows, one per telling: the sum of both is the double count.
  ASSERT_EQ(ids.size(), 2u);
  auto r = request(ids);
  // The transcript says "Tickets" without "concert", so the default entity of request() is
  // replaced by the word the session really uses.
  r.scope_entity = "tickets";
  r.cited_ids = ids;
  const auto evidence = ae::collect_certificate_evidence(db(), std::string("$80"), r);
  EXPECT_FALSE(evidence.features["collision_free"].get<bool>());
  // The reason shows the working: the answer is 80, one of the two rows merges into the other
  // (n_merged=1), and the gated sum is 40. The text is matched in full, including the way the
  // numbers are printed.
  EXPECT_NE(std::find(evidence.local_reasons.begin(), evidence.local_reasons.end(),
                      "collision:collision-sum: double-count mismatch answer=80.0 gated=40.0 n_merged=1"),
            evidence.local_reasons.end())
      << common::dumps(Json(evidence.local_reasons));
  EXPECT_NE(br::certify_answer(db(), std::string("$80"), r).zone, "A");
}

// One request object is reused and altered from step to step, so each block inherits the route,
// surface, citations and operation left by the blocks before it.
TEST_F(CertificateEvidence, FeaturesOfEdgeRequests) {
  const auto t = turn("s1", 0, "user", "I paid 12 dollars.");
  const auto id = fact({.session = "s1", .turn_id = t, .value_num = 12, .unit = "$", .quote = "I paid 12 dollars",
                        .precision = "approximate"});
  // Each local reason begins with the name of its check and a colon. The search for the prefix is
  // tried at position 0 alone, so it tests the beginning of the text, not a match further in.
  const auto reasons_with = [](const ae::LocalCertificateEvidence& e, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : e.local_reasons)
      if (r.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  };
  ae::CertificateEvidenceRequest r;
  r.route = "fallback";
  r.surface = "somewhere";
  // No citations: nothing to merge or collide; a numeric answer has no bindings.
  auto e = ae::collect_certificate_evidence(db(), std::string(" 2 days "), r);
  // Route and surface names that are not recognised are mapped to fixed values instead of being
  // copied into the features. An operation that was not given becomes "UNKNOWN".
  EXPECT_EQ(e.features["route"], "other");
  EXPECT_EQ(e.features["surface"], "conversational_evidence_memory");
  EXPECT_EQ(e.features["operation"], "UNKNOWN");
  EXPECT_EQ(e.features["support_count"], 0);
  // With no cited rows there is no inexact one, so this holds although nothing supports the
  // answer. The bindings below are what fail in that case.
  EXPECT_TRUE(e.features["exact_inputs"].get<bool>());
  EXPECT_TRUE(e.features["numeric_answer"].get<bool>());
  EXPECT_FALSE(e.features["bindings_closed"].get<bool>());
  EXPECT_EQ(reasons_with(e, "bindings:"), std::vector<std::string>{"bindings:no cited rows"});
  EXPECT_EQ(reasons_with(e, "merge:"), std::vector<std::string>{"merge:not required"});
  EXPECT_EQ(reasons_with(e, "collision:"), std::vector<std::string>{"collision:not required"});
  EXPECT_EQ(reasons_with(e, "role:"), std::vector<std::string>{"role:no scoped sessions"});
  // An empty scope counts as coverage 0, not as fully covered.
  EXPECT_EQ(e.coverage, 0.0);
  EXPECT_EQ(e.features["scope_session_count"], 0);

  // A blank answer is neither present nor numeric, so the bindings reason changes from missing
  // rows to a non-numeric answer.
  e = ae::collect_certificate_evidence(db(), std::string("  "), r);
  EXPECT_FALSE(e.features["answer_present"].get<bool>());
  EXPECT_FALSE(e.features["numeric_answer"].get<bool>());
  EXPECT_EQ(reasons_with(e, "bindings:"), std::vector<std::string>{"bindings:non-numeric answer"});
  // A number spelled out in words does not make the answer numeric; a digit character is needed.
  e = ae::collect_certificate_evidence(db(), std::string("twelve"), r);
  EXPECT_FALSE(e.features["numeric_answer"].get<bool>());
  // The abstention text is recognised in any case, but the match is on its characters: the
  // typographic apostrophe in the next answer is enough to make it an ordinary answer.
  e = ae::collect_certificate_evidence(db(), std::string("I DON'T KNOW"), r);
  EXPECT_TRUE(e.features["answer_declared_abstention"].get<bool>());
  e = ae::collect_certificate_evidence(db(), std::string("I don\u2019t know"), r);
  EXPECT_FALSE(e.features["answer_declared_abstention"].get<bool>());
  // Superscript two is a digit.
  e = ae::collect_certificate_evidence(db(), std::string("m\u00b2"), r);
  EXPECT_TRUE(e.features["numeric_answer"].get<bool>());

  // A lower-case sum is SUM everywhere; an approximate row is no exact input.
  r.cited_ids = {id};
  // The row added above was stored at the start but not cited until now. One cited row is enough
  // to run the merge and collision checks for a sum, and both find nothing to fold.
  r.operation = "sum";
  e = ae::collect_certificate_evidence(db(), std::string("12"), r);
  EXPECT_EQ(e.features["operation"], "SUM");
  EXPECT_FALSE(e.features["exact_inputs"].get<bool>());
  EXPECT_EQ(reasons_with(e, "merge:"), std::vector<std::string>{"merge:invariant"});
  EXPECT_EQ(reasons_with(e, "collision:"), std::vector<std::string>{"collision:collision-sum: no-proven-retells"});
  // No scope was given, so the session comes from the cited row.
  EXPECT_EQ(e.scope_session_ids, std::vector<std::string>{"s1"});
  // "total" is not taken as another word for SUM. The row is still cited, but an unknown operation
  // needs no merge trial.
  r.operation = "total";
  e = ae::collect_certificate_evidence(db(), std::string("12"), r);
  EXPECT_EQ(e.features["operation"], "UNKNOWN");
  EXPECT_EQ(reasons_with(e, "merge:"), std::vector<std::string>{"merge:not required"});
}

// The limit of 4096 applies to the cited ids and to the sessions in scope separately. Each is
// tried at exactly 4096, which passes, and at one more, which is refused.
TEST_F(CertificateEvidence, BoundsOfTheContract) {
  const auto t = turn("s1", 0, "user", "I paid $12.");
  const auto id = fact({.session = "s1", .turn_id = t, .value_num = 12, .unit = "$", .quote = "I paid $12"});
  for (int k = 0; k < 4097; ++k) session("x" + std::to_string(k));
  ae::CertificateEvidenceRequest r;
  r.route = "ledger";
  // The same id repeated is enough to reach the limit: support_count is 4096 although there is one
  // row, so the list's length is counted, not the distinct rows.
  r.cited_ids.assign(4096, id);
  EXPECT_EQ(ae::collect_certificate_evidence(db(), std::string("12"), r).features["support_count"], 4096);
  r.cited_ids.push_back(id);
  // The failure after the call is reached only if nothing was thrown; EXPECT_THROW would not let
  // the message be compared.
  try {
    ae::collect_certificate_evidence(db(), std::string("12"), r);
    ADD_FAILURE() << "4097 cited ids passed";
  } catch (const ae::LocalEvidenceError& e) {
    EXPECT_STREQ(e.what(), "certificate evidence exceeds the bounded contract");
  }
  // The bridge does not let the exception out. It returns an envelope in zone C with one general
  // reason, which does not say which limit was passed.
  const auto refused = br::certify_answer(db(), std::string("12"), r);
  EXPECT_EQ(refused.reasons, std::vector<std::string>{"private answer certificate unavailable"});
  EXPECT_EQ(refused.zone, "C");

  r.cited_ids = {id};
  r.scope_session_ids.emplace();
  // The scope is the given sessions together with those of the cited rows: x0 to x4094 are 4095,
  // and "s1" makes 4096. Adding "x4095" brings it to 4097, although the given list itself then has
  // just 4096 entries.
  for (int k = 0; k < 4095; ++k) r.scope_session_ids->push_back("x" + std::to_string(k));
  EXPECT_EQ(ae::collect_certificate_evidence(db(), std::string("12"), r).features["scope_session_count"], 4096);
  r.scope_session_ids->push_back("x4095");
  EXPECT_THROW(ae::collect_certificate_evidence(db(), std::string("12"), r), ae::LocalEvidenceError);
}

// Two kinds of failure are told apart: a merge trial that cannot run becomes a false feature with
// a reason, while a scope outside the project stops the collection with an exception.
TEST_F(CertificateEvidence, AFailingMergeTrialAndAForeignScope) {
  const auto t1 = turn("s1", 0, "user", "I bought concert tickets for $40.");
  const auto t2 = turn("s1", 1, "user", "Concert tickets for $40, I bought them.");
  const auto a = fact({.session = "s1", .turn_id = t1, .event_type = "purchase", .entity = "concert tickets",
                       .value_num = 40, .unit = "$", .quote = "I bought concert tickets for $40"});
  const auto b = fact({.session = "s1", .turn_id = t2, .event_type = "purchase", .entity = "concert tickets",
                       .value_num = 40, .unit = "$", .quote = "I bought concert tickets for $40"});
  session("other", "p2");
  db().commit();
  // There must be a merge to try. Without a proposal the trial would have nothing to write, and
  // the read-only connection below would not be put to the test.
  ASSERT_FALSE(engine::memory::entities::entity_resolution::propose_merges(db()).empty());
  ae::CertificateEvidenceRequest r;
  r.route = "ledger";
  r.cited_ids = {a, b};
  r.operation = "COUNT";
  r.scope_entity = "concert tickets";
  // The trial's writes are refused by a read-only connection.
  db().execute("PRAGMA query_only=1");
  const auto e = ae::collect_certificate_evidence(db(), std::string("2"), r);
  // Writing is allowed again before the second half, so that the refusals there come from the
  // foreign scope and not from the read-only connection.
  db().execute("PRAGMA query_only=0");
  EXPECT_FALSE(e.features["merge_invariant"].get<bool>());
  // The reason names the class of the error and not its message.
  EXPECT_NE(std::find(e.local_reasons.begin(), e.local_reasons.end(), "merge:unavailable (OperationalError)"),
            e.local_reasons.end())
      << common::dumps(Json(e.local_reasons));

  // This session was created under project "p2", while the request names no project of its own.
  r.scope_session_ids = std::vector<std::string>{"other"};
  try {
    ae::collect_certificate_evidence(db(), std::string("2"), r);
    ADD_FAILURE() << "a foreign scope passed";
  } catch (const engine::memory::fact_ledger::TenantScopeError& error) {
    EXPECT_STREQ(error.what(), "coverage scope contains a session outside the requested project");
  }
  // Through the bridge this refusal reads the same as the one for too many cited ids.
  EXPECT_EQ(br::certify_answer(db(), std::string("2"), r).reasons,
            std::vector<std::string>{"private answer certificate unavailable"});
}

}  // namespace

namespace {

// Which stored rows may carry an answer of a plan: a row in doubt only about
// aspects the answer does not rest on serves it; one another person paid,
// or in doubt about everything, never does.
TEST(CertificateEvidenceRows, ARowServesAnAnswerThatRestsOnNoAspectItLeavesInDoubt) {
  namespace ae = engine::memory::answer_evidence;
  using O = std::optional<std::string>;
  const O none;
  // precision is how exactly the row was stated, doubt is a comma-separated list of the aspects
  // left open, payer is another person who paid, and cited tells whether the answer cites the row
  // or merely reads it.
  struct Case {
    std::string plan;
    std::string precision;
    O doubt, payer;
    bool cited, serves;
  };
  // An empty precision counts as exact. The payer is checked even on an exact row. The paired rows
  // show what a plan rests on: DURATION between two entities can use a row with a doubtful amount,
  // while DURATION of one entity cannot; COUNT can use a row with a doubtful day until t0 and t1
  // give it a window.
  const std::vector<Case> table = {
      {R"({"op":"SUM","entity":"x"})", "exact", none, none, true, true},
      {R"({"op":"SUM","entity":"x"})", "", none, none, true, true},
      // A range: its day, its existence and how many times stay read.
      {R"({"op":"SUM","entity":"x"})", "range", "amount", none, true, false},
      {R"({"op":"AVG","entity":"x"})", "range", "amount", none, true, false},
      {R"({"op":"DIFF","entity":"x","entity_b":"y"})", "range", "amount", none, true, false},
      {R"({"op":"WHEN","entity":"x"})", "range", "amount", none, true, true},
      {R"({"op":"AGO","entity":"x"})", "approximate", "amount", none, true, true},
      {R"({"op":"EXISTS","entity":"x"})", "range", "amount", none, true, true},
      {R"({"op":"COUNT","entity":"x"})", "range", "amount", none, true, true},
      {R"({"op":"DURATION","entity":"x","entity_b":"y"})", "range", "amount", none, true, true},
      {R"({"op":"DURATION","entity":"x"})", "approximate", "amount", none, true, false},
      // ORDINAL answers with the cited row's value; the other rows only place it.
      {R"({"op":"ORDINAL","entity":"x","k":1})", "range", "amount", none, true, false},
      {R"({"op":"ORDINAL","entity":"x","k":1})", "range", "amount", none, false, true},
      // How many times: no count, position, total or rate; the day holds.
      {R"({"op":"COUNT","entity":"x"})", "approximate", "count", none, true, false},
      {R"({"op":"ORDINAL","entity":"x","k":1})", "approximate", "count", none, false, false},
      {R"({"op":"SUM","entity":"x"})", "approximate", "count", none, true, false},
      {R"({"op":"FREQ","entity":"x"})", "approximate", "count", none, true, false},
      {R"({"op":"WHEN","entity":"x"})", "approximate", "count", none, true, true},
      {R"({"op":"EXISTS","entity":"x"})", "approximate", "count", none, true, true},
      // The day: no day answer, and no window at all.
      {R"({"op":"WHEN","entity":"x"})", "approximate", "day", none, true, false},
      {R"({"op":"DURATION","entity":"x","entity_b":"y"})", "approximate", "day", none, true, false},
      {R"({"op":"COUNT","entity":"x"})", "approximate", "day", none, true, true},
      {R"({"op":"COUNT","entity":"x","t0":"2024-01-01","t1":"2024-02-01"})", "approximate", "day", none, true, false},
      {R"({"op":"EXISTS","entity":"x","t1":"2024-02-01"})", "approximate", "day", none, true, false},
      // Whether it happened, or whose it was: nothing.
      {R"({"op":"EXISTS","entity":"x"})", "approximate", "event", none, true, false},
      {R"({"op":"EXISTS","entity":"x"})", "approximate", "payer", none, true, false},
      {R"({"op":"EXISTS","entity":"x"})", "approximate", "payer", "my sister", true, false},
      {R"({"op":"EXISTS","entity":"x"})", "exact", none, "my sister", true, false},
      // A doubt not said, or said in names not known here, is about everything.
      {R"({"op":"EXISTS","entity":"x"})", "approximate", none, none, true, false},
      {R"({"op":"EXISTS","entity":"x"})", "approximate", "", none, true, false},
      {R"({"op":"EXISTS","entity":"x"})", "approximate", "colour", none, true, false},
      {R"({"op":"EXISTS","entity":"x"})", "approximate", "amount,colour", none, true, false},
      // Operations over levels and states rest on every aspect.
      {R"({"op":"BALANCE","entity":"x"})", "approximate", "amount", none, true, false},
      {R"({"op":"ASOF","entity":"x","asof":"2024-01-01"})", "approximate", "count", none, true, false},
      {R"({"op":"ROLLUP","entity":"x"})", "approximate", "day", none, true, false},
      {R"({"op":"NOPE","entity":"x"})", "approximate", "amount", none, true, false},
  };
  for (const auto& c : table) {
    // The needed aspects come from the plan and the cited flag alone, and the row is then judged
    // against them. For ORDINAL with k 1 and a doubtful amount, the cited row is refused and an
    // uncited one still serves.
    const auto needed = ae::aspects_needed(Json::parse(c.plan), c.cited);
    EXPECT_EQ(ae::row_serves(c.precision, c.doubt, c.payer, needed), c.serves)
        << c.plan << " precision " << c.precision << " doubt " << c.doubt.value_or("NULL") << " payer "
        << c.payer.value_or("none") << (c.cited ? " cited" : " uncited");
  }
}

}  // namespace
