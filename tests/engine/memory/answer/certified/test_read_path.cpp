// The ledger read path with a rule-driven decision client: routing order,
// the resolution steps it takes (typed refinement, widening, conjunction
// split), the quote-recovery retry, the certificate boundary, the stamping
// and its fail-closed classification, and the coverage check's verdicts.
// The caller's plan is checked unchanged after every routed call.
#include <gtest/gtest.h>

#include <functional>

#include <sqlite3.h>

#include "../../facts/fact_ledger/ledger_fixture.hpp"
#include "support/user_home.hpp"
#include "engine/memory/answer/certified/coverage_check.hpp"
#include "engine/memory/answer/certified/entity_set.hpp"
#include "engine/memory/answer/certified/read_path.hpp"
#include "engine/memory/answer/certified/route_stamp.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"
#include "engine/memory/facts/fact_ledger/refusal_ledger.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace ce = engine::memory::certified;
namespace br = engine::memory::bridges;
using engine::memory::ledger_read::RouteResult;
using fact_ledger_test::Fact;

// Answers each operation by a rule; records every call.
class RuleClient final : public br::DecisionClient {
 public:
  // entity.resolve.v1: the exact or containing, non-pronoun candidates.
  bool entity_fuzzy = false;
  // A selection that takes a name only containing the asked one is fuzzy.
  bool fuzzy_by_containment = false;
  // Handed back as the reason code of each entity decision; "attribute_ambiguous" is the value a
  // test sets to see it arrive in the resolver's meta.
  std::string entity_reason = "lexical_match";
  // Makes entity decisions throw as an unreachable service would; certificate and surface
  // decisions go on answering.
  bool entity_unavailable = false;
  // answer.certify.v1
  std::string zone = "A";
  // Throws a standard exception and not the engine's own runtime error, so the test sees how an
  // unexpected failure is turned into a refusal.
  bool certify_raises = false;
  // answer.surface.v1: allow a supported ledger answer (else refuse it).
  bool surface_allows = true;

  // Holds its own copy of the input, so a test can look at the candidates of a request after the
  // route has finished.
  struct Call {
    std::string operation;
    Json input;
  };
  // Grows over the whole test, across routes. A test that counts calls clears it first; one that
  // wants the latest request takes the last element.
  std::vector<Call> calls;

  // Returns the calls in the order they were made. An empty mode matches all calls of the
  // operation, and a request without a mode is read as having an empty one.
  std::vector<Call> of(std::string_view operation, std::string_view mode = "") const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.operation == operation && (mode.empty() || c.input.value("mode", "") == mode)) out.push_back(c);
    return out;
  }

  // The call is recorded before anything can throw, so requests that end in a failure are counted
  // too.
  br::PrivateEngineDecision decide(std::string_view operation, const Json& input) override {
    calls.push_back({std::string(operation), input});
    br::PrivateEngineDecision d;
    d.operation = operation;
    d.watermark = "wm";
    if (operation == "entity.resolve.v1") {
      if (entity_unavailable) throw engine::RuntimeError("service down");
      Json ids = Json::array();
      // Set when a selected candidate is not an exact match, that is, when it was taken by
      // containment alone. With fuzzy_by_containment on, asking for "coffee" and getting "coffee
      // beans" as well is then reported as fuzzy.
      bool contained = false;
      for (const auto& c : input["candidates"])
        if (!c["pronoun"].get<bool>() && (c["exact"].get<bool>() || c["containment"].get<bool>())) {
          // Pronouns are left out even when they match exactly, so a row stored under "he" cannot
          // be selected by this rule.
          ids.push_back(c["id"]);
          contained = contained || !c["exact"].get<bool>();
        }
      d.result = {{"selected_candidate_ids", ids},
                  {"fuzzy", entity_fuzzy || (fuzzy_by_containment && contained)},
                  {"reason_code", entity_reason},
                  {"policy_version", "rules/1"}};
    } else if (operation == "answer.certify.v1") {
      if (certify_raises) throw std::logic_error("certificate transport broke");
      // The comparison with "A" is exact: a zone of "a" is sent back as it is, but with the tier
      // ABSTAIN and no permission to answer.
      d.result = {{"zone", zone},
                  {"tier", zone == "A" ? "CERTIFIED" : "ABSTAIN"},
                  {"answer_allowed", zone == "A"},
                  {"include_confidence", false},
                  {"reason_codes", Json::array({zone == "A" ? "certified_rule" : "refused_rule"})},
                  {"policy_version", "rules/1"}};
    } else if (operation == "answer.surface.v1") {
      // Permission needs all four conditions at once, so a fallback or an abstention is refused
      // here even while surface_allows is true. That is why such routes carry an abstaining tier.
      const bool ok = surface_allows && input["route"] == "ledger" && input["answer_present"].get<bool>() &&
                      input["zone"] == "A";
      d.result = {{"disposition", ok ? "certified" : "abstained"},
                  {"answer_allowed", ok},
                  {"output_zone", ok ? "A" : "C"},
                  {"include_confidence", false},
                  {"reason_code", ok ? "surface_ok" : "surface_refused"},
                  {"policy_version", "rules/1"}};
    } else {
      // An operation without a rule raises at once in place of returning an empty decision that
      // the caller might take for a verdict.
      throw std::logic_error("unexpected operation");
    }
    return d;
  }
};

class ReadPath : public fact_ledger_test::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
  }

  // Writes one priced fact and returns its event id, which tests compare with support ids or use
  // to alter the row. The day is the same for all rows, 2024-03-05, so a test that needs days
  // apart has to update t_valid afterwards.
  std::int64_t spend(const std::string& entity, double amount, const std::string& event_type = "purchase",
                     const std::string& session = "s1", const std::string& project = "default") {
    // The amount is cut to whole dollars for the text and the quote: 4 gives "$4", and 4.5 would
    // give "$4" too while value_num kept 4.5. Pass whole amounts if the quote is to agree with the
    // number.
    const std::string money = "$" + std::to_string(static_cast<int>(amount));
    return fact({.session = session,
                 .event_type = event_type,
                 .entity = entity,
                 .value_num = amount,
                 .unit = "$",
                 .value_text = money,
                 .t_valid = "2024-03-05",
                 .quote = "I spent " + money + " on " + entity,
                 .project = project});
  }

  // Records that a session spoke of the entity, without writing any fact about it. That gap
  // between coverage and facts is what several tests rest on. Missing dates are stored as null and
  // mean that the mention is undated.
  void covered(const std::string& entity, std::optional<std::string> first, std::optional<std::string> last,
               const std::string& session = "s1") {
    session_row(session);
    db().execute("INSERT INTO fl_topic_coverage(session_id, entity, topic, t_first, t_last) VALUES (?,?,?,?,?)",
                 {session, entity, entity, first, last});
  }
  // The helpers above have a parameter called session, which hides the fixture's method of that
  // name inside them; this wrapper lets them reach it.
  void session_row(const std::string& id) { session(id); }

  // Wraps the call with the checks that hold for each routed result: the plan is unchanged, the
  // tier and the surface are stamped, and no confidence field is filled. Calls that go to
  // route_question directly skip these checks.
  RouteResult route(const Json& plan, bool strict = false, const ce::EmbedFn& embed = nullptr) {
    // A separate copy, since comparing the plan with a reference to itself would pass whatever
    // happened to it.
    const Json before = plan;
    RouteResult r = ce::route_question(db(), plan, embed, {.strict = strict, .engine_client = &client});
    EXPECT_EQ(plan, before) << "the caller's plan changed";
    EXPECT_TRUE(r.tier.has_value());
    EXPECT_TRUE(r.surface.has_value());
    EXPECT_FALSE(r.confidence_score || r.confidence_formula_id || r.confidence_reasons || r.confidence_meta);
    return r;
  }

  testsupport::UserHome home;
  RuleClient client;
};

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(ReadPath, EarlyChecksRouteBeforeAnyDecision) {
  // An empty code means that the result must carry no refusal code, which is how a fallback
  // differs from an abstention here.
  struct Case {
    const char* name;
    Json plan;
    bool strict;
    const char* route;
    const char* reason;
    std::optional<std::string> code;
  };
  // The cases fix the order of the checks: operation, then entity, then project. A strict plan
  // with a blank entity and no project is told about the entity, not the scope. The operation is
  // put in upper case but not trimmed, so "recall" is reported as RECALL while " COUNT" keeps its
  // blank and is refused.
  const std::vector<Case> cases = {
      {"lower-case recall", {{"op", "recall"}, {"entity", "x"}}, true, "fallback",
       "op 'RECALL' is not a ledger op", std::nullopt},
      {"no op", {{"entity", "x"}}, false, "fallback", "op '' is not a ledger op", std::nullopt},
      {"blank before COUNT", {{"op", " COUNT"}, {"entity", "x"}}, false, "fallback", "op ' COUNT' is not a ledger op",
       std::nullopt},
      {"blank entity", {{"op", "SUM"}, {"entity", "   "}}, true, "fallback", "no entity in plan", std::nullopt},
      {"strict without project", {{"op", "SUM"}, {"entity", "coffee"}}, true, "abstain",
       "tenant-scope: project_id is required for ledger access (fail-closed tenant scope)", "tenant_scope"},
      {"strict wildcard", {{"op", "SUM"}, {"entity", "coffee"}, {"project_id", "*"}}, true, "abstain",
       "tenant-scope: cross-project scan is disabled", "tenant_scope"},
  };
  for (const auto& c : cases) {
    // Without this the count of calls below would include those of the earlier cases.
    client.calls.clear();
    const RouteResult r = route(c.plan, c.strict);
    EXPECT_EQ(r.route, c.route) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.refusal_code, c.code) << c.name;
    if (c.code) {
      EXPECT_EQ(r.zone, "C") << c.name;
      EXPECT_EQ(r.remedy_class, "review") << c.name;
      EXPECT_EQ(r.answer, "I don't know") << c.name;
    }
    // Only the stamping's surface decision was asked.
    ASSERT_EQ(client.calls.size(), 1U) << c.name;
    EXPECT_EQ(client.calls[0].operation, "answer.surface.v1") << c.name;
  }
  // Outside strict mode a refused scope reaches the caller.
  EXPECT_THROW(ce::route_question(db(), Json{{"op", "SUM"}, {"entity", "c"}, {"project_id", "all"}}, nullptr,
                                  {.engine_client = &client}),
               engine::memory::fact_ledger::TenantScopeError);
}

TEST_F(ReadPath, ACertifiedSumIsALedgerAnswerStampedTwice) {
  // Two rows in two sessions, 4 + 6 = 10, so the answer is "$10" and both ids must be given as its
  // support, in the order written.
  const auto a = spend("coffee", 4);
  const auto b = spend("coffee", 6, "purchase", "s2");
  // Asked with a capital letter while the rows are stored in lower case; a difference of case does
  // not make the match a fuzzy one.
  const RouteResult r = route({{"op", "SUM"}, {"entity", "Coffee"}, {"project_id", "default"}}, true);
  EXPECT_EQ(r.route, "ledger");
  EXPECT_EQ(r.answer, "$10");
  EXPECT_EQ(r.zone, "A");
  EXPECT_EQ(r.tier, "CERTIFIED");
  EXPECT_EQ(r.surface, "certified_state_memory");
  EXPECT_EQ(r.support_ids, (std::vector<std::int64_t>{a, b}));
  EXPECT_FALSE(r.refusal_code.has_value());
  EXPECT_EQ(client.of("answer.certify.v1").size(), 1U);
  // One certificate but two surface decisions, since the result is stamped twice on its way out. A
  // route that ends before the certificate asks for just one.
  EXPECT_EQ(client.of("answer.surface.v1").size(), 2U);
  EXPECT_EQ(client.of("answer.certify.v1")[0].input.value("surface", ""), "certified_state_memory");

  // Outside zone A (also a lower-case "a", and an empty zone shown as "B")
  // the answer never leaves; a refused ledger answer keeps zone "A".
  struct Case {
    // What the certificate decision returns; the next field is the zone the result must show for
    // it. The two differ for the empty zone alone, which is shown as "B".
    std::string zone;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{"C", "C"}, {"a", "a"}, {"", "B"}}) {
    client.zone = c.zone;
    // Refusal does not depend on strict mode: the loose route withholds the same answer with the
    // same code and reason.
    for (const bool strict : {true, false}) {
      const RouteResult x = route({{"op", "SUM"}, {"entity", "coffee"}, {"project_id", "default"}}, strict);
      EXPECT_EQ(x.route, "abstain") << c.zone;
      EXPECT_EQ(x.answer, "I don't know");
      EXPECT_EQ(x.zone, c.shown);
      EXPECT_EQ(x.refusal_code, "strict_certificate");
      EXPECT_EQ(x.remedy_class, "review");
      EXPECT_EQ(x.reason, "strict-certificate: Zone " + c.shown + " cannot emit");
      ASSERT_TRUE(x.certificate_reasons);
      EXPECT_EQ(x.certificate_reasons->front(), "refused_rule");
    }
  }
  client.zone = "A";
  // Now the certificate grants zone A and the surface decision alone refuses, so the two gates are
  // seen to work separately.
  client.surface_allows = false;
  const RouteResult refused = route({{"op", "SUM"}, {"entity", "coffee"}, {"project_id", "default"}}, true);
  EXPECT_EQ(refused.route, "abstain");
  EXPECT_EQ(refused.answer, "I don't know");
  EXPECT_EQ(refused.zone, "A");
  EXPECT_EQ(refused.refusal_code, "strict_certificate");
  EXPECT_TRUE(has(*refused.certificate_reasons, "refusal_code:strict_certificate"));

  // A certificate request that raises: zone "B", exactly one reason.
  client.surface_allows = true;
  // The surface decision allows answers again, so the failing certificate is the sole cause of the
  // refusals that follow.
  client.certify_raises = true;
  for (const bool strict : {true, false}) {
    const RouteResult x = route({{"op", "SUM"}, {"entity", "coffee"}, {"project_id", "default"}}, strict);
    EXPECT_EQ(x.zone, "B");
    EXPECT_EQ(x.refusal_code, "strict_certificate");
    ASSERT_TRUE(x.certificate_reasons);
    // The reason names the kind of the exception and leaves out its message text.
    EXPECT_EQ(x.certificate_reasons->front(), "certificate failed (logic_error)");
    EXPECT_EQ(x.reason, "strict-certificate: Zone B cannot emit");
  }
}

TEST_F(ReadPath, ResolutionStepsFollowThePlan) {
  // Three purchases (coffee, bike, gift) and one payment (rent). The candidate counts expected
  // below follow from this: 1 for the payment type and 3 for the purchase type.
  spend("coffee", 4);
  spend("bike", 120);
  spend("rent", 900, "payment");
  spend("gift", 20, "purchase", "s2");
  struct Case {
    const char* name;
    Json plan;
    std::size_t entity_set_calls;
    std::vector<std::size_t> typed_candidates;  // candidates of each typed_refine call, in order
  };
  // A SUM asked for purchases looks at payments first and then at purchases, giving {1, 3}, while
  // a COUNT looks at purchases alone, giving {3}. In a phrase of two parts, the third entity_set
  // call is for the part long enough to resolve; "tea" and "car" get no call of their own.
  const std::vector<Case> cases = {
      {"coffee and tea: tea is too short", {{"op", "SUM"}, {"entity", "coffee and tea"}}, 3, {}},
      {"the bike and my car: car is too short", {{"op", "SUM"}, {"entity", "the bike and my car"}}, 3, {}},
      {"SUM purchase refines payment then purchase", {{"op", "SUM"}, {"entity", "x"}, {"event_type", "purchase"}},
       2, {1, 3}},
      {"COUNT purchase refines purchase only", {{"op", "COUNT"}, {"entity", "x"}, {"event_type", "purchase"}}, 2,
       {3}},
      {"attribute anchor skips refinement, widening and split",
       {{"op", "SUM"}, {"entity", "coffee and bike"}, {"event_type", "purchase"}, {"attribute_anchor", true}}, 1,
       {}},
  };
  for (const auto& c : cases) {
    client.calls.clear();
    route(c.plan);
    EXPECT_EQ(client.of("entity.resolve.v1", "entity_set").size(), c.entity_set_calls) << c.name;
    const auto typed = client.of("entity.resolve.v1", "typed_refine");
    // The sizes must agree before the loop indexes both lists, so a difference has to stop the
    // test here.
    ASSERT_EQ(typed.size(), c.typed_candidates.size()) << c.name;
    for (std::size_t i = 0; i < typed.size(); ++i)
      EXPECT_EQ(typed[i].input["candidates"].size(), c.typed_candidates[i]) << c.name << " call " << i;
  }
  // The part "coffee" itself was resolved: its call has an exact candidate.
  client.calls.clear();
  route({{"op", "SUM"}, {"entity", "coffee and tea"}});
  const auto sets = client.of("entity.resolve.v1", "entity_set");
  // The third call is read by index below, so the test cannot go on with fewer.
  ASSERT_EQ(sets.size(), 3U);
  bool exact = false;
  for (const auto& cand : sets[2].input["candidates"]) exact = exact || cand["exact"].get<bool>();
  EXPECT_TRUE(exact);

  // A fuzzy resolution marks the answer recovered.
  client.entity_fuzzy = true;
  EXPECT_EQ(route({{"op", "SUM"}, {"entity", "coffee"}}).recovered, true);
}

TEST_F(ReadPath, AnEmptySetConsultsTheAssistantPlaneThenCoverage) {
  // Tea was spoken of in January but has no fact at all, so its entity set is empty although it is
  // covered.
  covered("tea", "2024-01-01", "2024-01-31");
  // Stored under "i", with the gym named in the quote alone. Looking for "gym" among entity names
  // finds nothing, and the $30 can be reached through the quote.
  spend("i", 30, "purchase");
  // Has no condition and so rewrites all quotes; it has to run while this is the sole fact in the
  // table.
  db().execute("UPDATE fl_fact_events SET quote='I paid $30 for gym membership'");
  struct Case {
    const char* name;
    Json plan;
    const char* route;
    std::optional<std::string> reason;
    std::optional<std::string> code;
  };
  // The window cases start from a last mention on 2024-01-31: a window opening on 2024-02-01
  // misses it by a day. In the last case the window misses the coverage on both sides, and the
  // late side is the one reported. A name holding an apostrophe is put in double quotes in the
  // message, other names in single ones.
  const std::vector<Case> cases = {
      {"EXISTS uncovered abstains at once", {{"op", "EXISTS"}, {"entity", "doctor's visit"}}, "abstain",
       "coverage: uncovered_entity: no session ever mentions \"doctor's visit\"", "coverage"},
      {"SUM uncovered retries with quote recovery", {{"op", "SUM"}, {"entity", "gym"}}, "ledger", std::nullopt,
       std::nullopt},
      {"SUM uncovered without recoverable rows", {{"op", "SUM"}, {"entity", "piano"}}, "abstain",
       "coverage: uncovered_entity: no session ever mentions 'piano'", "coverage"},
      {"a window after the last date", {{"op", "EXISTS"}, {"entity", "tea"}, {"t0", "2024-02-01"}}, "abstain",
       "coverage: uncovered_window: 'tea' discussed, but never after 2024-01-31", "coverage"},
      {"never after wins over never before",
       {{"op", "EXISTS"}, {"entity", "tea"}, {"t0", "2024-02-01"}, {"t1", "2023-12-01"}}, "abstain",
       "coverage: uncovered_window: 'tea' discussed, but never after 2024-01-31", "coverage"},
  };
  for (const auto& c : cases) {
    client.calls.clear();
    // The project is added to a copy because the table is constant; without it strict mode would
    // stop at the tenant scope and not reach coverage.
    Json plan = c.plan;
    plan["project_id"] = "default";
    const RouteResult r = route(plan, true);
    EXPECT_EQ(r.route, c.route) << c.name;
    // A ledger answer is given no expected reason in the table, so nothing is compared for it.
    if (c.reason) {
      EXPECT_EQ(r.reason, c.reason) << c.name;
    }
    EXPECT_EQ(r.refusal_code, c.code) << c.name;
    if (c.code) {
      EXPECT_EQ(r.remedy_class, "connector") << c.name;
    }
  }
  // Asked once more to look at the answer itself: $30, marked recovered because it came from a
  // quote and not from the stored entity.
  const RouteResult gym = route({{"op", "SUM"}, {"entity", "gym"}, {"project_id", "default"}}, true);
  EXPECT_EQ(gym.answer, "$30");
  EXPECT_EQ(gym.recovered, true);

  // A covered entity with an empty set runs over the coverage's name; an
  // EXISTS without support abstains with a typed refusal (no anchors), in
  // strict mode as outside it.
  for (const bool strict : {true, false}) {
    // "TEA" finds the coverage of "tea", so this is not a coverage refusal: the thing was spoken
    // of, but no active fact stands behind it.
    const RouteResult none = route({{"op", "EXISTS"}, {"entity", "TEA"}, {"project_id", "default"}}, strict);
    EXPECT_EQ(none.route, "abstain");
    EXPECT_EQ(none.answer, "I don't know");
    EXPECT_EQ(none.reason, "no-indexed-anchors: no active facts for entity");
    EXPECT_EQ(none.refusal_code, "no_anchors");
    EXPECT_EQ(none.remedy_class, "connector");
  }
  // The same empty set under a SUM falls back without a refusal code, where EXISTS abstains with
  // one.
  const RouteResult other = route({{"op", "SUM"}, {"entity", "TEA"}});
  EXPECT_EQ(other.route, "fallback");
  EXPECT_FALSE(other.refusal_code.has_value());

  // Evidence only an assistant stated: the ledger stands back.
  db().execute(
      "INSERT INTO fl_assistant_claims(session_id, turn_id, quote, anchor_text, anchor_start, anchor_end, unit) "
      "VALUES ('s1', 1, 'You spent $400 on a piano', '$400', 10, 14, '$')");
  // The claim's anchor runs from 10 up to but not including 14, which is "$400" in its quote. The
  // strict piano question above ended in a coverage refusal; with this claim present the assistant
  // plane is consulted first and the route falls back.
  const RouteResult piano = route({{"op", "SUM"}, {"entity", "piano"}});
  EXPECT_EQ(piano.route, "fallback");
  EXPECT_EQ(piano.reason,
            "role-incomplete: relevant numeric evidence exists only in the unverified assistant-claim plane");
}

// Calls the stamping directly on results built by hand, so each rule is seen without a ledger read
// before it.
TEST_F(ReadPath, StampingLabelsEveryRoute) {
  struct Case {
    const char* name;
    RouteResult rr;
    bool strict;
    std::optional<std::string> surface;
    const char* want_route;
    std::optional<std::string> code, remedy, want_surface;
  };
  RouteResult fallback;
  fallback.route = "fallback";
  fallback.reason = "no entity in plan";
  // Built by the read path's own helper, so it arrives with its code already set and stamping has
  // to leave that code alone.
  RouteResult coverage = ce::_abstain("coverage", "uncovered_entity: no session ever mentions 'x'");
  RouteResult zone_c;
  zone_c.route = "abstain";
  // Carries no code, just a text; stamping has to derive strict_certificate and its remedy from
  // the words.
  zone_c.reason = "Zone C cannot emit";
  RouteResult refused_dont_know;
  refused_dont_know.route = "ledger";
  // Already a don't-know, in mixed case and with a word after it. The surface's refusal does not
  // turn it into an abstention, so the comparison ignores case and accepts longer text.
  refused_dont_know.answer = "I don't KNOW that";
  RouteResult blank;
  blank.route = "ledger";
  // Blanks alone count as no answer, so there is nothing for the surface's refusal to withhold and
  // the route stays "ledger".
  blank.answer = "   ";
  RouteResult with_confidence = fallback;
  // No result may leave with a confidence, so this one has to come back empty.
  with_confidence.confidence_score = 0.9;
  const std::vector<Case> cases = {
      {"strict default surface", fallback, true, std::nullopt, "fallback", std::nullopt, std::nullopt,
       "certified_state_memory"},
      {"loose default surface", fallback, false, std::nullopt, "fallback", std::nullopt, std::nullopt,
       "conversational_evidence_memory"},
      {"explicit surface", fallback, true, "custom_surface", "fallback", std::nullopt, std::nullopt, "custom_surface"},
      {"coverage keeps its code", coverage, true, std::nullopt, "abstain", "coverage", "connector", std::nullopt},
      {"Zone C text classifies", zone_c, true, std::nullopt, "abstain", "strict_certificate", "review", std::nullopt},
      {"a refused don't-know stays", refused_dont_know, true, std::nullopt, "ledger", std::nullopt, std::nullopt,
       std::nullopt},
      {"a blank answer is not refused", blank, true, std::nullopt, "ledger", std::nullopt, std::nullopt,
       std::nullopt},
      {"confidence is cleared", with_confidence, false, std::nullopt, "fallback", std::nullopt, std::nullopt,
       std::nullopt},
  };
  // The surface refuses in all the cases, so whatever route or code a case keeps is due to its own
  // content and not to a permission.
  client.surface_allows = false;
  for (const auto& c : cases) {
    const RouteResult before = c.rr;
    // The result is stamped as a copy; the last check of the loop confirms that the original still
    // holds its confidence of 0.9.
    const RouteResult r = ce::stamp_route_tier(c.rr, c.strict, c.surface, &client);
    EXPECT_EQ(r.route, c.want_route) << c.name;
    EXPECT_EQ(r.refusal_code, c.code) << c.name;
    EXPECT_EQ(r.remedy_class, c.remedy) << c.name;
    // An empty expectation means that the surface is not under test in this case, not that it must
    // be empty.
    if (c.want_surface) {
      EXPECT_EQ(r.surface, c.want_surface) << c.name;
    }
    EXPECT_EQ(r.tier, "ABSTAIN") << c.name;
    EXPECT_FALSE(r.confidence_score.has_value()) << c.name;
    EXPECT_EQ(c.rr.confidence_score, before.confidence_score) << c.name;
  }
  // A ledger answer the surface refuses: "I don't know", zone A kept, reason
  // built from the envelope's reasons, tags appended in strict mode.
  RouteResult ledger;
  ledger.route = "ledger";
  ledger.answer = "42";
  ledger.zone = "A";
  ledger.certificate_reasons = std::vector<std::string>{"certified_rule"};
  const RouteResult strict = ce::stamp_route_tier(ledger, true, std::nullopt, &client);
  EXPECT_EQ(strict.route, "abstain");
  EXPECT_EQ(strict.answer, "I don't know");
  EXPECT_EQ(strict.zone, "A");
  // The reason is put together from the certificate's reasons with the surface's own reason added
  // at the end, joined by semicolons. The two tags seen in the list below are not part of it.
  EXPECT_EQ(strict.reason, "strict-certificate: certified_rule; surface_refused");
  EXPECT_EQ(*strict.certificate_reasons,
            (std::vector<std::string>{"certified_rule", "surface_refused", "refusal_code:strict_certificate",
                                      "remedy_class:review"}));
  const RouteResult loose = ce::stamp_route_tier(ledger, false, std::nullopt, &client);
  EXPECT_EQ(*loose.certificate_reasons, (std::vector<std::string>{"certified_rule", "surface_refused"}));

  // Strict mode: a residual reason raises; outside it, "other".
  RouteResult residual;
  residual.route = "abstain";
  residual.answer = "I don't know";
  // A text that fits none of the known kinds of refusal.
  residual.reason = "no rows found";
  EXPECT_THROW(ce::stamp_route_tier(residual, true, std::nullopt, &client),
               engine::memory::fact_ledger::InvalidRefusalReason);
  // The same result gets the code "other" in loose mode, so a new kind of abstention shows up as
  // an exception in strict mode alone.
  EXPECT_EQ(ce::stamp_route_tier(residual, false, std::nullopt, &client).refusal_code, "other");
}

// A question about one project reads that project's rows: the row pull, the
// recoveries from quotes (a sum or count whose rows hold no number), the
// count over canonical events and the coverage check find them through the
// project, however many rows other projects hold of the same name. Counted
// as the steps statements take through whole tables.
TEST_F(ReadPath, AnAnswerReadsItsProjectNotEveryProjectOfTheFile) {
  // 1,200 rows over 40 projects make 30 rows for each, all named "bike" like the row asked about.
  // A read that looked up the name before the project would walk through them.
  for (int i = 0; i < 1200; ++i) {
    const std::string project = "other" + std::to_string(i % 40);
    const std::string session = "s-" + project;
    spend("bike", 10 + i % 7, "purchase", session, project);
    covered("bike", "2024-03-01", "2024-03-09", session);
  }
  // The project's one amount belongs to another thing, so it must not end up in the answer about
  // the bike.
  spend("lamp", 20, "purchase", "s-mine", "mine");
  // Has no number, which drives SUM and COUNT on into the recoveries from quotes, the statements
  // whose reach is being measured.
  fact({.session = "s-mine", .event_type = "purchase", .entity = "bike", .t_valid = "2024-03-05",
        .quote = "I got the bike serviced", .project = "mine"});
  covered("bike", "2024-03-05", "2024-03-05", "s-mine");
  namespace eg = engine::memory::entities;
  // Both tables are filled before counting begins, so the work of building them is not measured
  // and COUNT finds canonical events to read.
  eg::project_mentions_from_ledger(db());
  eg::materialize_canonical_events(db());
  db().commit();

  // Static because SQLite takes a plain function pointer: a lambda that captures nothing converts
  // to one and can still use a static variable.
  static std::int64_t scanned = 0;
  const auto count_scans = [](unsigned, void*, void* stmt, void*) {
    // The last argument resets the statement's counter after reading it, so a prepared statement
    // that runs again adds just its new steps.
    scanned += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    return 0;
  };
  // The profile event comes when a statement finishes, with the statement as the third argument,
  // and at that point its step counter is complete.
  sqlite3_trace_v2(db().handle(), SQLITE_TRACE_PROFILE, count_scans, nullptr);
  for (const char* op : {"SUM", "COUNT", "WHEN", "EXISTS"}) {
    SCOPED_TRACE(op);
    // Counted anew for each operation, so the limit applies to one question and not to the sum of
    // four.
    scanned = 0;
    route(Json{{"op", op}, {"entity", "bike"}, {"project_id", "mine"}}, true);
    // A single pass over a table holding the 1,200 other rows would already exceed the limit six
    // times over, while small tables may still be read whole.
    EXPECT_LT(scanned, 200) << "steps through whole tables, with 1,200 rows of other projects";
  }
  scanned = 0;
  EXPECT_TRUE(ce::coverage_check(db(), "bike", "2024-03-01", "2024-03-31", nullptr, "mine").covered);
  EXPECT_LT(scanned, 50);
  // An empty mask and no callback end the tracing, so the statements that run while the fixture is
  // taken down are no longer counted.
  sqlite3_trace_v2(db().handle(), 0, nullptr, nullptr);
}

TEST_F(ReadPath, CoverageVerdicts) {
  covered("coffee beans", "2023-05-01", "2023-05-31");
  covered("undated", std::nullopt, std::nullopt);
  // The alias points to a name in mixed case with capitals, while the coverage is stored in lower
  // case; "joe" reaches it because the canonical name is normalised as well.
  db().execute("INSERT INTO fl_entity_aliases(project_id, alias, canonical, kind) VALUES "
               "('default','joe','Coffee Beans','nick')");
  struct Case {
    const char* entity;
    std::optional<std::string> t0, t1;
    ce::CoverageVerdict want;
  };
  // Bounds are compared by day: a start of 23:00 on May 31 is still covered by a last mention on
  // May 31, and June 1 is not. Undated coverage cannot be excluded by a window, even one whose
  // start lies after its end. For "Tea" the verdict holds the normalised name, while the message
  // keeps the spelling that was asked.
  const std::vector<Case> cases = {
      {"Coffee  Beans", std::nullopt, std::nullopt, {true, "exact", "coffee beans", ""}},
      {"joe", std::nullopt, std::nullopt, {true, "exact", "coffee beans", ""}},
      {"coffee beans", "2023-05-31T23:00:00", std::nullopt, {true, "exact", "coffee beans", ""}},
      {"coffee beans", "2023-06-01", std::nullopt,
       {false, "uncovered_window", "coffee beans", "'coffee beans' discussed, but never after 2023-05-31"}},
      {"coffee beans", std::nullopt, "2023-04-30",
       {false, "uncovered_window", "coffee beans", "'coffee beans' discussed, but never before 2023-05-01"}},
      {"undated", "2099-01-01", "1900-01-01", {true, "exact", "undated", ""}},
      {"Tea", std::nullopt, std::nullopt, {false, "uncovered_entity", "tea", "no session ever mentions 'Tea'"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ce::coverage_check(db(), c.entity, c.t0, c.t1, nullptr, "default", &client), c.want) << c.entity;

  // The bridge: the policy picks a covered key; a failing embedder or an
  // unreachable policy leaves the entity uncovered.
  int embeds = 0;
  // Gives "beans" and "coffee beans" the same vector and "undated" another one. The rule client
  // does not weigh similarity, though: it takes "coffee beans" because that name contains the one
  // asked.
  const ce::EmbedFn embed = [&embeds](const std::string& text) {
    ++embeds;
    return std::vector<double>{text == "beans" || text == "coffee beans" ? 1.0 : 0.0, 1.0};
  };
  EXPECT_EQ(ce::coverage_check(db(), "beans", std::nullopt, std::nullopt, embed, "default", &client).kind, "bridged");
  EXPECT_EQ(embeds, 3);  // the entity, then each covered key once
  // A failing embedder must not fail the question; the error is absorbed and the entity is
  // reported as uncovered.
  const ce::EmbedFn failing = [](const std::string&) -> std::vector<double> { throw std::runtime_error("down"); };
  EXPECT_EQ(ce::coverage_check(db(), "beans", std::nullopt, std::nullopt, failing, "default", &client).kind,
            "uncovered_entity");
  // An empty project is refused with an exception and not read as the default one.
  EXPECT_THROW(ce::coverage_check(db(), "beans", std::nullopt, std::nullopt, nullptr, "", &client),
               engine::memory::fact_ledger::TenantScopeError);

  // Trims the ends, turns a tab into a single blank and lowers the case, so names that differ in
  // these ways alone share one key.
  EXPECT_EQ(ce::_norm("  Dentist\tVisit "), "dentist visit");
  EXPECT_EQ(ce::_norm(std::nullopt), "");
  // A vector of zeros has no length to divide by; the result is defined as 0 in place of 0/0.
  EXPECT_EQ(ce::_cos({0, 0}, {1, 2}), 0.0);
  // Here the sum is 14 / (sqrt(14) * sqrt(14)), and the roots are rounded, hence a tolerance and
  // not equality.
  EXPECT_NEAR(ce::_cos({1, 2, 3}, {1, 2, 3}), 1.0, 1e-12);
}

TEST_F(ReadPath, EntitySetResolution) {
  // Five rows lead to three candidates: the two spellings of coffee become one and the empty name
  // is dropped.
  spend("Coffee", 4);
  spend("coffee", 5, "purchase", "s2");
  spend("", 1);
  spend("he", 2);
  spend("doctor visit", 80, "appointment");
  db().execute("UPDATE fl_fact_events SET quote='my doctor said so' WHERE entity='he'");
  // Giving the pronoun row the appointment type makes it a candidate of the typed refinement
  // below. Its quote names the doctor, so the row would match if pronouns were allowed to match by
  // quote.
  db().execute("UPDATE fl_fact_events SET event_type='appointment' WHERE entity='he'");

  // Case-only duplicates give one candidate; the empty name none.
  ce::ResolveMeta meta;
  // The stored spellings are "Coffee" and "coffee" and the question is in capitals; the set comes
  // back in lower case.
  EXPECT_EQ(ce::resolve_entity_set(db(), "COFFEE", nullptr, {.meta = &meta, .engine_client = &client}),
            std::vector<std::string>{"coffee"});
  const auto sent = client.of("entity.resolve.v1", "entity_set").back().input;
  EXPECT_EQ(sent["candidates"].size(), 3U);  // coffee, doctor visit, he
  // The meta is filled by exception: an exact, unambiguous resolution leaves it empty.
  EXPECT_TRUE(meta.empty());
  // Without an embedder there is no similarity to report, and -1 says so, which a policy can tell
  // from a measured 0.
  for (const auto& cand : sent["candidates"]) EXPECT_EQ(cand["semantic_similarity"], -1.0);

  client.entity_reason = "attribute_ambiguous";
  client.entity_fuzzy = true;
  ce::ResolveMeta ambiguous;
  ce::resolve_entity_set(db(), "coffee", nullptr, {.meta = &ambiguous, .engine_client = &client});
  // The fuzzy flag and the ambiguity reason arrive as two separate entries; neither replaces the
  // other.
  EXPECT_EQ(ambiguous, (ce::ResolveMeta{{"attribute_ambiguous", true}, {"fuzzy", true}}));
  // Both settings go back to their defaults, since the client is shared by the rest of the test.
  client.entity_reason = "lexical_match";
  client.entity_fuzzy = false;

  // Typed refinement: the qualifier "doctor" matches the name and, never
  // through a pronoun row, the quotes.
  ce::ResolveMeta typed_meta;
  // The rule client selects by exact match or containment and does not look at qualifiers, so the
  // empty set is expected. What this call is for is the request it sends, which is checked next.
  EXPECT_EQ(ce::_typed_refine(db(), "appointment", "doctor's appointments", nullptr,
                              {.meta = &typed_meta, .engine_client = &client}),
            std::vector<std::string>{});
  const auto typed = client.of("entity.resolve.v1", "typed_refine").back().input;
  EXPECT_TRUE(typed["qualifier_present"].get<bool>());
  ASSERT_EQ(typed["candidates"].size(), 2U);  // doctor visit, he
  EXPECT_TRUE(typed["candidates"][0]["entity_qualifier_match"].get<bool>());
  EXPECT_FALSE(typed["candidates"][1]["quote_qualifier_match"].get<bool>());
  // Only stop and cue words: no qualifiers.
  ce::_typed_refine(db(), "appointment", "my appointments", nullptr, {.engine_client = &client});
  EXPECT_FALSE(client.of("entity.resolve.v1", "typed_refine").back().input["qualifier_present"].get<bool>());
  // A type without active facts: no remote call.
  const auto before = client.calls.size();
  EXPECT_TRUE(ce::_typed_refine(db(), "travel", "trips", nullptr, {.engine_client = &client}).empty());
  EXPECT_EQ(client.calls.size(), before);

  // An unreachable policy selects nothing.
  client.entity_unavailable = true;
  EXPECT_TRUE(ce::resolve_entity_set(db(), "coffee", nullptr, {.engine_client = &client}).empty());
}

// An answer over names the plan did not say (the untyped widening took a
// longer name in; a cited row was said of a longer thing than its stored
// entity) rests on a fuzzy match: it is marked recovered, which no
// certificate takes as exact.
TEST_F(ReadPath, AnswersOverNamesThePlanDidNotSayAreRecovered) {
  // Makes the decision behave like a policy that admits a longer name but says that it did so.
  client.fuzzy_by_containment = true;
  spend("coffee", 4);
  // Being consumption and not a purchase, this row is outside the typed question and can come in
  // through the untyped widening alone.
  spend("coffee beans", 12, "consumption");
  const Json typed{{"op", "SUM"}, {"entity", "coffee"}, {"event_type", "purchase"}, {"project_id", "default"}};
  const RouteResult widened = route(typed, true);
  EXPECT_EQ(widened.recovered, true) << "the widening took \"coffee beans\" in";
  // The last certificate request is read next, and there must be one for that to be defined.
  ASSERT_FALSE(client.of("answer.certify.v1").empty());
  // The mark has to reach the certificate request as well as the result, since the certificate
  // decides from what it is sent. The default of false makes an absent field fail the check.
  EXPECT_EQ(client.of("answer.certify.v1").back().input.value("recovered", false), true);
  // Without the longer name nothing is widened: the answer stands as exact.
  db().execute("DELETE FROM fl_fact_events WHERE entity = 'coffee beans'");
  // Compared with false and not with an empty value: a ledger answer states that it was not
  // recovered.
  EXPECT_EQ(route(typed, true).recovered, false);

  struct Said {
    const char* raw;
    bool recovered;
  };
  // A capital letter or a leading "my" leaves it the same thing, while a further word before or
  // after the name makes it another one. The sum is "$4" in all five cases, so the wording changes
  // the mark and not the amount.
  for (const Said& c : {Said{"coffee", false}, Said{"Coffee", false}, Said{"my coffee", false},
                        Said{"coffee table", true}, Said{"iced coffee", true}}) {
    db().execute("UPDATE fl_fact_events SET entity_raw = ? WHERE entity = 'coffee'", {std::string(c.raw)});
    const RouteResult r = route({{"op", "SUM"}, {"entity", "coffee"}, {"project_id", "default"}}, true);
    EXPECT_EQ(r.answer, "$4") << c.raw;
    EXPECT_EQ(r.recovered, c.recovered) << c.raw;
  }
}

// A row dated by a stretch of days (t_valid to t_valid_end) counts in a
// window that holds the whole stretch, its first and last days included;
// a window that cuts it abstains, and so does an answer that would need
// the row's day.
TEST_F(ReadPath, AStretchDatedRowCountsOnlyInAWindowThatHoldsItWhole) {
  const auto id = spend("parking", 30);
  // Replaces the helper's single day with a stretch of seven days, March 1 to March 7.
  db().execute("UPDATE fl_fact_events SET t_valid = '2024-03-01', t_valid_end = '2024-03-07' WHERE event_id = ?", {id});
  const std::string cut = "precision-gate: the window cuts the stretch of days a row is dated by";
  const std::string day = "precision-gate: the answer rests on a day within a stretch of days";
  struct Case {
    const char* name;
    const char* op;
    std::optional<std::string> t0, t1;
    std::optional<std::string> abstains;  // the reason; none: the ledger answers
  };
  // A window passes if its start is not after March 1 and its end is not before March 7; an absent
  // bound sets no limit on its side. So March 7 to March 20 touches the stretch but cuts it, and
  // an end on March 6 misses it by one day. Without a window the row counts in full, and the
  // operations that need a single day abstain.
  const std::vector<Case> cases = {
      {"exactly the stretch", "SUM", "2024-03-01", "2024-03-07", std::nullopt},
      {"a wider window", "COUNT", "2024-02-20", "2024-03-20", std::nullopt},
      {"up to its last day", "SUM", std::nullopt, "2024-03-07", std::nullopt},
      {"from its first day", "SUM", "2024-03-01", std::nullopt, std::nullopt},
      {"from its last day", "SUM", "2024-03-07", "2024-03-20", cut},
      {"from its last day on", "COUNT", "2024-03-07", std::nullopt, cut},
      {"up to its first day", "SUM", "2024-02-20", "2024-03-01", cut},
      {"up to the day before its last", "SUM", std::nullopt, "2024-03-06", cut},
      {"inside it", "COUNT", "2024-03-02", "2024-03-06", cut},
      {"no window", "SUM", std::nullopt, std::nullopt, std::nullopt},
      {"its day", "WHEN", std::nullopt, std::nullopt, day},
      {"how long ago", "AGO", std::nullopt, std::nullopt, day},
      {"which one", "ORDINAL", std::nullopt, std::nullopt, day},
  };
  for (const auto& c : cases) {
    Json plan{{"op", c.op}, {"entity", "parking"}, {"project_id", "default"}};
    // A bound that the case leaves out is not put in the plan at all, so the open windows are
    // tested as absent fields and not as empty ones.
    if (c.t0) plan["t0"] = *c.t0;
    if (c.t1) plan["t1"] = *c.t1;
    // AGO counts back from a question date and ORDINAL needs a position; each gets its field so
    // that the abstention comes from the stretch and not from an incomplete plan.
    if (std::string(c.op) == "AGO") plan["qdate"] = "2024-04-01";
    if (std::string(c.op) == "ORDINAL") plan["k"] = 1;
    const RouteResult r = route(plan, true);
    if (c.abstains) {
      EXPECT_EQ(r.route, "abstain") << c.name;
      EXPECT_EQ(r.reason, *c.abstains) << c.name;
    } else {
      EXPECT_EQ(r.route, "ledger") << c.name << ": " << r.reason.value_or("");
      // There is one row of $30, so a count gives "1" and the other answering operation, SUM,
      // gives "$30".
      EXPECT_EQ(r.answer, std::string(c.op) == "COUNT" ? "1" : "$30") << c.name;
    }
  }
}

// A realised row of either side of the plan marked other than exact (a
// range as much as an approximation) keeps totals, differences and days
// between off the ledger; exact rows on both sides leave it the answer.
TEST_F(ReadPath, ARowOfEitherSideNotExactKeepsTheAnswerOffTheLedger) {
  struct Case {
    const char* name;
    const char* coffee;  // the precision of each side's row
    const char* books;
    const char* op;
    bool answers;
  };
  // A total has one side, so for SUM the coffee row alone is varied. For the two-sided operations
  // the second side is varied too, because a check of the first side alone would let those cases
  // through.
  const std::vector<Case> cases = {
      {"a total over exact rows", "exact", "exact", "SUM", true},
      {"a total over a range", "range", "exact", "SUM", false},
      {"a total over an approximation", "approximate", "exact", "SUM", false},
      {"a difference over exact rows", "exact", "exact", "DIFF", true},
      {"a difference, the first side a range", "range", "exact", "DIFF", false},
      {"a difference, the second side a range", "exact", "range", "DIFF", false},
      {"a difference, the second side approximate", "exact", "approximate", "DIFF", false},
      {"days between exact rows", "exact", "exact", "DURATION", true},
      {"days between, the second side approximate", "exact", "approximate", "DURATION", false},
      {"days between, the second side a range", "exact", "range", "DURATION", false},
  };
  for (const auto& c : cases) {
    // Each case needs exactly two rows; those left from the case before would add their precision
    // and their amounts.
    db().execute("DELETE FROM fl_fact_events");
    const auto coffee = spend("coffee", 4);
    const auto books = spend("books", 12, "purchase", "s2");
    // Three days after the coffee row, so that a duration between the two has different days to
    // work from.
    db().execute("UPDATE fl_fact_events SET t_valid = '2024-03-08' WHERE event_id = ?", {books});
    db().execute("UPDATE fl_fact_events SET precision = ? WHERE event_id = ?", {std::string(c.coffee), coffee});
    db().execute("UPDATE fl_fact_events SET precision = ? WHERE event_id = ?", {std::string(c.books), books});
    Json plan{{"op", c.op}, {"entity", "coffee"}, {"project_id", "default"}};
    if (std::string(c.op) != "SUM") plan["entity_b"] = "books";
    const RouteResult r = route(plan, true);
    // The table is about whether the ledger answers, so the route is checked and the value is not.
    if (c.answers) {
      EXPECT_EQ(r.route, "ledger") << c.name << ": " << r.reason.value_or("");
    } else {
      EXPECT_EQ(r.route, "abstain") << c.name;
      EXPECT_EQ(r.refusal_code, "precision_gate") << c.name << ": " << r.reason.value_or("");
    }
  }
}

// A row of the thing whose words leave in doubt what an answer rests on
// keeps that answer off the ledger, cited or not; doubt about what it does
// not rest on leaves it alone. Each case writes its rows afresh: the
// answer's rows exact, one other row in the doubt named.
TEST_F(ReadPath, ARowsDoubtKeepsOffTheLedgerWhatRestsOnIt) {
  // One fact as a case describes it. A row without an amount is written as an appointment, one
  // with an amount as a purchase. The doubt may name several things separated by commas, as in
  // "amount,count", and is empty for a row that is taken as it stands.
  struct Row {
    std::string entity, day;
    std::optional<double> amount = std::nullopt;
    std::string precision = "exact";
    std::optional<std::string> doubt = std::nullopt;
    std::string session = "s1";
    std::string quote = "";
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    Json plan;
    std::optional<std::string> answer;  // none: abstains at the precision gate
  };
  const Row parking{"parking", "2024-03-05", 30};
  const Row kettle{"kettle", "2024-03-01", 50};
  const Row coffee{"coffee", "2024-03-02", 4};
  // Money back read whole: a negative amount only a total nets.
  const Row money_back{"kettle", "2024-03-10", -20, "approximate", "refund", "s2", "I got a $20 refund for the kettle"};
  const Row dentist{"dentist", "2024-03-01"};
  // From March 5 to April 1 is 27 days, the answer expected where the other row's doubt concerns
  // its amount and not its day.
  const Json ago{{"op", "AGO"}, {"entity", "parking"}, {"qdate", "2024-04-01"}};
  // 50 - 4 = 46 while both sides are exact. With the refund of 20 beside the kettle the difference
  // abstains, although the total over the same rows is answered: 50 - 20 = 30.
  const Json diff{{"op", "DIFF"}, {"entity", "kettle"}, {"entity_b", "coffee"}};
  const Json first_kettle{{"op", "ORDINAL"}, {"entity", "kettle"}, {"k", 1}};
  // The three gym cases vary session, day and amount. The count is refused if the doubtful row
  // shares its session or its day with the other row, and is 2 if it shares neither.
  const Json count_gym{{"op", "COUNT"}, {"entity", "gym"}};
  // The first visit is March 1. A later row that may stand for several visits puts this in
  // question; a twin of the same day and the same doubt takes the question away again.
  const Json first_visit{{"op", "ORDINAL"}, {"entity", "dentist"}, {"k", 1}};
  const std::vector<Case> cases = {
      {"how long ago, another row's day in doubt",
       {parking, {"parking", "2024-03-01", 30, "approximate", "day", "s2"}}, ago, std::nullopt},
      {"how long ago, another row's amount in doubt",
       {parking, {"parking", "2024-03-01", 30, "approximate", "amount", "s2"}}, ago, "27 days"},
      {"a difference over money back read whole", {kettle, money_back, coffee}, diff, std::nullopt},
      {"a difference without it", {kettle, coffee}, diff, "$46"},
      // The first purchase's amount: the money back came after it.
      {"the first amount beside money back read whole", {kettle, money_back}, first_kettle, "$50"},
      {"a total nets it", {kettle, money_back}, {{"op", "SUM"}, {"entity", "kettle"}}, "$30"},
      // A row whose amount is in doubt may be another row of its day or of
      // its session told again.
      {"a count, an amount in doubt beside a row of its session on another day",
       {{"gym", "2024-03-05", 20}, {"gym", "2024-03-08", 20, "approximate", "amount"}}, count_gym, std::nullopt},
      {"a count, an amount in doubt beside a row of its day in another session",
       {{"gym", "2024-03-05", 20}, {"gym", "2024-03-05", 25, "approximate", "amount", "s2"}}, count_gym, std::nullopt},
      {"a count, an amount in doubt apart from every other row",
       {{"gym", "2024-03-05", 20}, {"gym", "2024-03-08", 25, "approximate", "amount", "s2"}}, count_gym, "2"},
      // A row whose count is in doubt (it may stand for several visits,
      // some before the first day) moves the first unless another row of
      // its day, in the same doubt, may be it told again.
      {"the first day, a later row in count doubt alone",
       {dentist, {"dentist", "2024-03-05", std::nullopt, "approximate", "amount,count", "s2", "I went to the dentist"}},
       first_visit, std::nullopt},
      {"the first day, a later row in count doubt and its twin",
       {dentist, {"dentist", "2024-03-05", std::nullopt, "approximate", "amount,count", "s2", "I went to the dentist"},
        {"dentist", "2024-03-05", std::nullopt, "approximate", "amount,count", "s3", "I saw the dentist"}},
       first_visit, "2024-03-01"},
  };
  for (const auto& c : cases) {
    // Each case is answered from its own rows alone; a doubtful row left behind would refuse the
    // next case.
    db().execute("DELETE FROM fl_fact_events");
    for (const Row& r : c.rows) {
      // Cut to whole dollars like the other helper; a refund of -20 becomes "$-20", with the sign
      // after the currency.
      const std::string money = r.amount ? "$" + std::to_string(static_cast<int>(*r.amount)) : "";
      const auto id = fact({.session = r.session,
                            .event_type = r.amount ? "purchase" : "appointment",
                            .entity = r.entity,
                            .value_num = r.amount,
                            .unit = r.amount ? std::optional<std::string>("$") : std::nullopt,
                            .value_text = r.amount ? std::optional(money) : std::nullopt,
                            .t_valid = r.day,
                            .quote = r.quote.empty() ? "I paid " + money + " for " + r.entity + " on " + r.day : r.quote,
                            .precision = r.precision});
      // The doubt is set by a second statement, once the row's id is known; a row without one gets
      // null.
      db().execute("UPDATE fl_fact_events SET doubt = ? WHERE event_id = ?", {r.doubt, id});
    }
    Json plan = c.plan;
    // Added here for all plans, since strict mode refuses a plan without a project before it looks
    // at a single row.
    plan["project_id"] = "default";
    const RouteResult r = route(plan, true);
    if (c.answer) {
      EXPECT_EQ(r.route, "ledger") << c.name << ": " << r.reason.value_or("");
      EXPECT_EQ(r.answer, *c.answer) << c.name;
    } else {
      EXPECT_EQ(r.route, "abstain") << c.name << ": " << r.answer.value_or("");
      // The code is checked as well as the route, so an abstention for another cause, such as
      // missing coverage, does not pass for the precision gate.
      EXPECT_EQ(r.refusal_code, "precision_gate") << c.name << ": " << r.reason.value_or("");
    }
  }
}

}  // namespace
