// The answer surface: the two feature records (every derivation and cap),
// the five rows of the disposition table through all three entry points,
// the confidence addition, and the fallbacks of each entry point.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_answer_surface.hpp"

namespace {

using namespace engine::memory::bridges;
using bridge_fixtures::json;
using testsupport::DecisionFailure;
using testsupport::ScriptedDecisionClient;

// The form in which requests reach the client and in which the counters are compared.
std::string canonical(const Json& value) { return common::dumps(value, common::json_style::canonical); }
// Keeps the keys in the order they were inserted, so a comparison with this text also checks the
// order of the keys.
std::string compact(const Json& value) { return common::dumps(value); }

// Builds a surface decision from the fields the tests vary; the rest is constant. The output zone
// is independent of the disposition, which lets a test give a zone other than the answer's own.
Json surface_result(std::string_view disposition, bool allowed, std::string_view zone, std::string_view code,
                    bool confidence = false) {
  Json r = Json::object();
  r["disposition"] = disposition;
  r["answer_allowed"] = allowed;
  r["output_zone"] = zone;
  r["include_confidence"] = confidence;
  r["reason_code"] = code;
  r["policy_version"] = "quillmere-answer-surface/1";
  return r;
}

// The numbers are all different, so a value copied into the wrong field of the payload shows up.
Json confidence_result() {
  return json(R"({"score":0.625,"support_score":0.75,"purity_multiplier":0.5,"formula_id":"quillmere-confidence/1",
                  "reason_codes":["anchors_present","scope_complete"]})");
}

// The usual starting point: a ledger answer with two support ids and one certificate reason. Tests
// change single fields of it, and its zone B shows whether an envelope took its zone from the
// decision or from the answer.
AnswerResult ledger_answer(std::string answer = "42 dollars") {
  AnswerResult r;
  r.answer = std::move(answer);
  r.route = "ledger";
  r.zone = "B";
  r.tier = "MEASURED_RISK";
  r.certificate_reasons = std::vector<std::string>{"scope_complete"};
  r.support_ids = std::vector<std::int64_t>{7, 3};
  return r;
}

TEST(AnswerSurfaceFeatures, DerivationsAndCaps) {
  struct Case {
    std::string label;
    AnswerResult result;
    std::string surface;
    std::string confidence;
  };
  AnswerResult many;
  // Counts are capped, not refused: 5000 ids, 5000 reasons and 10000 pairs each come out as 4096.
  // The result has no answer text, so it counts as abstained despite all its support.
  many.support_ids = std::vector<std::int64_t>(5000, 1);
  many.certificate_reasons = std::vector<std::string>(5000, "x");
  many.contradiction_pairs = 10000;
  AnswerResult negative = ledger_answer();
  // A negative count of pairs is raised to 0.
  negative.contradiction_pairs = -3;
  AnswerResult capitals;
  // Route and zone are matched without regard to case, so "LEDGER" and "b" become "ledger" and
  // "B". CORROBORATED is not among the accepted tiers and becomes UNKNOWN, although an envelope
  // may report it.
  capitals.route = "LEDGER";
  capitals.zone = "b";
  capitals.tier = "CORROBORATED";
  capitals.answer = "   I DON'T KNOW  ";
  capitals.recovered = true;
  // Only the plain apostrophe marks a declared abstention; with the typographic one the text
  // counts as an ordinary answer.
  AnswerResult typographic = ledger_answer("I don\u2019t know");
  AnswerResult entity = ledger_answer();
  // The flags are derived from words in the reasons, whatever their case. Together, these texts
  // turn scope, membership and entity to false and count one contradiction pair, although the two
  // support ids would otherwise make the flags true.
  entity.certificate_reasons = std::vector<std::string>{"Ambiguous ENTITY", "membership refused"};
  entity.reason = "incomplete coverage of conflict";
  AnswerResult unsupported;
  // An answer text is present and declares no abstention, yet the result counts as abstained. With
  // no support ids and nothing stated, the three flags are false.
  unsupported.answer = "5";
  unsupported.route = "abstain";
  unsupported.zone = "a";
  unsupported.tier = "certified";
  // Same result with the attributes stated outright. They override what would be derived from the
  // empty support, but the result remains abstained, and an empty list of ids counts the same as
  // an absent one.
  AnswerResult stated = unsupported;
  stated.support_ids = std::vector<std::int64_t>{};
  stated.scope_complete = true;
  stated.membership_ok = true;
  stated.entity_ok = true;
  stated.contradiction_pairs = 0;
  const std::vector<Case> cases{
      {"nothing", AnswerResult{},
       R"({"route":"other","zone":"unknown","tier":"UNKNOWN","answer_present":false,"answer_declared_abstention":false,"support_count":0,"certificate_reason_count":0})",
       R"({"n_anchors":0,"contradiction_pairs":0,"scope_complete":false,"membership_ok":false,"entity_ok":false,"recovered":false,"abstained":true})"},
      {"caps", many,
       R"({"route":"other","zone":"unknown","tier":"UNKNOWN","answer_present":false,"answer_declared_abstention":false,"support_count":4096,"certificate_reason_count":4096})",
       R"({"n_anchors":4096,"contradiction_pairs":4096,"scope_complete":true,"membership_ok":true,"entity_ok":true,"recovered":false,"abstained":true})"},
      {"negative pairs", negative,
       R"({"route":"ledger","zone":"B","tier":"MEASURED_RISK","answer_present":true,"answer_declared_abstention":false,"support_count":2,"certificate_reason_count":1})",
       R"({"n_anchors":2,"contradiction_pairs":0,"scope_complete":true,"membership_ok":true,"entity_ok":true,"recovered":false,"abstained":false})"},
      {"letter case", capitals,
       R"({"route":"ledger","zone":"B","tier":"UNKNOWN","answer_present":true,"answer_declared_abstention":true,"support_count":0,"certificate_reason_count":0})",
       R"({"n_anchors":0,"contradiction_pairs":0,"scope_complete":false,"membership_ok":false,"entity_ok":false,"recovered":true,"abstained":true})"},
      {"typographic apostrophe", typographic,
       R"({"route":"ledger","zone":"B","tier":"MEASURED_RISK","answer_present":true,"answer_declared_abstention":false,"support_count":2,"certificate_reason_count":1})",
       R"({"n_anchors":2,"contradiction_pairs":0,"scope_complete":true,"membership_ok":true,"entity_ok":true,"recovered":false,"abstained":false})"},
      {"reason words", entity,
       R"({"route":"ledger","zone":"B","tier":"MEASURED_RISK","answer_present":true,"answer_declared_abstention":false,"support_count":2,"certificate_reason_count":2})",
       R"({"n_anchors":2,"contradiction_pairs":1,"scope_complete":false,"membership_ok":false,"entity_ok":false,"recovered":false,"abstained":false})"},
      {"no support", unsupported,
       R"({"route":"abstain","zone":"A","tier":"CERTIFIED","answer_present":true,"answer_declared_abstention":false,"support_count":0,"certificate_reason_count":0})",
       R"({"n_anchors":0,"contradiction_pairs":0,"scope_complete":false,"membership_ok":false,"entity_ok":false,"recovered":false,"abstained":true})"},
      {"stated attributes win", stated,
       R"({"route":"abstain","zone":"A","tier":"CERTIFIED","answer_present":true,"answer_declared_abstention":false,"support_count":0,"certificate_reason_count":0})",
       R"({"n_anchors":0,"contradiction_pairs":0,"scope_complete":true,"membership_ok":true,"entity_ok":true,"recovered":false,"abstained":true})"},
  };
  for (const auto& c : cases) {
    // Compares text, so a feature that is added, dropped or moved fails here even when the values
    // are right.
    EXPECT_EQ(compact(_surface_features(c.result)), c.surface) << c.label;
    EXPECT_EQ(compact(_confidence_features(c.result)), c.confidence) << c.label;
  }
  // Trims the spaces around the answer but keeps its capitals.
  EXPECT_EQ(_answer_text(capitals), "I DON'T KNOW");
}

class AnswerSurface : public ::testing::Test {
 protected:
  // The counters are shared across tests, and several below compare them exactly.
  void SetUp() override { reset_decision_counters(); }
  // Passes the address of the client, so the client must outlive the call. No product is named.
  DecisionArgs with(ScriptedDecisionClient& c) { return {std::nullopt, &c}; }
  testsupport::UserHome home;
};

TEST_F(AnswerSurface, DispositionTableThroughAllEntryPoints) {
  // One decision with the outcome expected from each of the three entry points, so a row shows how
  // they differ on the same input.
  struct Row {
    std::string label;
    std::optional<Json> decision;  // none: no valid decision
    std::string envelope_tier;
    bool shown;
    std::string zone;
    std::string last_reason;
    std::string certified;      // status / reason of certified_payload
    std::string measured;       // status / reason of measured_risk_payload
  };
  // An allowed measured risk is where they part: the envelope shows the answer as CORROBORATED,
  // measured_risk_payload gives it out, and certified_payload abstains with the decision's own
  // reason code. Without a decision the envelope and the payloads word their reason differently,
  // so the two texts are not interchangeable.
  const std::vector<Row> rows{
      {"certified", surface_result("certified", true, "A", "zone_a_ledger_certificate"), "CERTIFIED", true, "A",
       "zone_a_ledger_certificate", "certified", "certified"},
      {"measured risk allowed", surface_result("measured_risk", true, "B", "measured_risk_allowed"), "CORROBORATED",
       true, "B", "measured_risk_allowed", "abstained/measured_risk_allowed", "measured_risk"},
      {"measured risk refused", surface_result("measured_risk", false, "C", "certificate_incomplete"), "ABSTAIN",
       false, "C", "certificate_incomplete", "abstained/certificate_incomplete", "abstained/certificate_incomplete"},
      {"abstained", surface_result("abstained", false, "B", "explicit_abstention"), "ABSTAIN", false, "B",
       "explicit_abstention", "abstained/explicit_abstention", "abstained/explicit_abstention"},
      {"no decision", std::nullopt, "ABSTAIN", false, "C", "private answer surface unavailable",
       "abstained/private answer policy unavailable", "abstained/private answer policy unavailable"},
  };
  // Folds a payload into one string so a row can hold it. A refusal adds its reason, as in
  // "abstained/explicit_abstention"; any other status stands alone.
  const auto outcome = [](const Json& payload) {
    const std::string status = payload["status"];
    return status == "abstained" ? status + "/" + payload["reason"].get<std::string>() : status;
  };
  const AnswerResult result = ledger_answer();
  for (const auto& row : rows) {
    // A new client for each row starts with no recorded calls and no answers left over. Four are
    // queued: one for the envelope, one for certified_payload and up to two for
    // measured_risk_payload.
    ScriptedDecisionClient client;
    // Enough answers for the second surface request of a certified
    // measured-risk call.
    for (int i = 0; i < 4; ++i) row.decision ? (void)client.answer(*row.decision) : (void)client.fail(DecisionFailure::unavailable);
    // The second argument asks for strict handling, which selects certified_state_memory as the
    // surface when the caller names none.
    const RouteSurfaceEnvelope envelope = route_surface_envelope(result, true, std::nullopt, with(client));
    EXPECT_EQ(envelope.tier, row.envelope_tier) << row.label;
    EXPECT_EQ(envelope.surface, "certified_state_memory");
    EXPECT_EQ(envelope.answer, row.shown ? "42 dollars" : "I don't know") << row.label;
    EXPECT_EQ(envelope.abstained, !row.shown) << row.label;
    EXPECT_EQ(envelope.zone, row.zone) << row.label;
    // The certificate reasons come first and the decision's code, or the failure text, is added
    // last.
    EXPECT_EQ(envelope.reasons, (std::vector<std::string>{"scope_complete", row.last_reason})) << row.label;
    EXPECT_EQ(envelope.support_ids, (std::vector<std::int64_t>{7, 3}));
    EXPECT_EQ(outcome(certified_payload(result, with(client))), row.certified) << row.label;
    // Taken between the two payload calls, so that only the requests of measured_risk_payload are
    // counted.
    const std::size_t before = client.calls().size();
    EXPECT_EQ(outcome(measured_risk_payload(result, with(client))), row.measured) << row.label;
    // A certified disposition asks the surface a second time.
    EXPECT_EQ(client.calls().size() - before, row.label == "certified" ? 2U : 1U) << row.label;
    // The second request of a certified row repeats the first: same operation, same features.
    for (const auto& call : client.calls()) {
      EXPECT_EQ(call.operation, "answer.surface.v1");
      EXPECT_EQ(call.input, canonical(_surface_features(result)));
    }
  }
}

TEST_F(AnswerSurface, PayloadsInTheirKeyOrder) {
  // The spaces around the answer must be gone from the payloads below.
  AnswerResult result = ledger_answer("  42 dollars ");
  ScriptedDecisionClient client;
  client.answer(surface_result("certified", true, "A", "zone_a_ledger_certificate"));
  EXPECT_EQ(compact(certified_payload(result, with(client))),
            R"({"status":"certified","answer":"42 dollars","zone":"A","support_ids":[7,3],"certificate_reasons":["scope_complete"]})");

  // Replies are used in the order queued: first the surface decision, which asks for confidence,
  // then the confidence result. The two watermarks differ so each can be traced to its own field.
  client.answer(surface_result("measured_risk", true, "C", "measured_risk_allowed", true), "wm1_surface")
      .answer(confidence_result(), "wm1_confidence");
  // Zone C comes from the decision, not from the answer's own B. The surface is the default for an
  // answer that states none, and the confidence keys are added after the usual eight.
  EXPECT_EQ(compact(measured_risk_payload(result, with(client))),
            R"({"status":"measured_risk","answer":"42 dollars","zone":"C","tier":"MEASURED_RISK",)"
            R"("surface":"conversational_evidence_memory","support_ids":[7,3],"certificate_reasons":["scope_complete"],)"
            R"("certified":false,"confidence_score":0.625,"confidence_formula_id":"quillmere-confidence/1",)"
            R"("confidence_meta":{"support_score":0.75,"purity_multiplier":0.5,"reason_codes":["anchors_present","scope_complete"],)"
            R"("decision_watermark":"wm1_confidence","surface_policy_watermark":"wm1_surface"}})");
  // Confidence is requested last, under its own operation and with the confidence features, not
  // the surface ones.
  EXPECT_EQ(client.calls().back().operation, "confidence.measure.v1");
  EXPECT_EQ(client.calls().back().input, canonical(_confidence_features(result)));

  // Without confidence, the eight keys; tier absent is null, surface kept.
  result.tier.reset();
  result.surface = "certified_state_memory";
  client.answer(surface_result("measured_risk", true, "B", "measured_risk_allowed"));
  // This decision does not ask for confidence, so no second reply is needed and the confidence
  // keys are left out entirely rather than set to null.
  EXPECT_EQ(compact(measured_risk_payload(result, with(client))),
            R"({"status":"measured_risk","answer":"42 dollars","zone":"B","tier":null,"surface":"certified_state_memory",)"
            R"("support_ids":[7,3],"certificate_reasons":["scope_complete"],"certified":false})");

  // An abstention never reports zone A.
  for (const auto& [zone, reported] : std::vector<std::pair<std::string, std::string>>{
           {"A", "C"}, {"b", "B"}, {"c", "C"}, {"", "C"}}) {
    AnswerResult z = ledger_answer();
    z.zone = zone;
    // Lower-case "b" is raised to "B", while "A" and an empty zone both end as "C".
    EXPECT_EQ(compact(_abstained(z, "why")),
              R"({"status":"abstained","answer":"I don't know","zone":")" + reported +
                  R"(","reason":"why","certificate_reasons":["scope_complete"]})")
        << zone;
  }
}

TEST_F(AnswerSurface, RefusedAnswersKeepTheirOwnDontKnow) {
  for (const auto& [answer, shown] : std::vector<std::pair<std::string, std::string>>{
           {"  I DON'T KNOW  ", "I DON'T KNOW"}, {"Honestly, I don't know.", "Honestly, I don't know."},
           {"I don\u2019t know", "I don't know"}, {"12", "I don't know"}, {"", "I don't know"}}) {
    ScriptedDecisionClient client;
    client.answer(surface_result("abstained", false, "C", "explicit_abstention"));
    EXPECT_EQ(route_surface_envelope(ledger_answer(answer), false, std::nullopt, with(client)).answer, shown) << answer;
  }
  // The envelope's surface: the caller's when given, else by strictness.
  ScriptedDecisionClient client;
  // One reply for each of the two envelopes requested below.
  client.answer(surface_result("abstained", false, "C", "explicit_abstention"))
      .answer(surface_result("abstained", false, "C", "explicit_abstention"));
  EXPECT_EQ(route_surface_envelope(ledger_answer(), false, std::nullopt, with(client)).surface,
            "conversational_evidence_memory");
  // The surface named by the caller wins although the strict flag alone would have chosen
  // certified_state_memory.
  EXPECT_EQ(route_surface_envelope(ledger_answer(), true, "my_surface", with(client)).surface, "my_surface");
}

TEST_F(AnswerSurface, FailuresByKindAndEntryPoint) {
  const AnswerResult result = ledger_answer();
  for (const DecisionFailure failure :
       {DecisionFailure::unavailable, DecisionFailure::contract, DecisionFailure::key_error,
        DecisionFailure::type_error, DecisionFailure::value_error, DecisionFailure::runtime_error,
        DecisionFailure::logic_error}) {
    // Runtime and logic errors pass through all three entry points. The answer certificate is
    // wider here: it also turns a runtime error into an abstention.
    const bool guarded = failure != DecisionFailure::runtime_error && failure != DecisionFailure::logic_error;
    const std::string label = testsupport::failure_kind_name(failure);
    ScriptedDecisionClient client;
    // One failure for each entry point, since each asks the client once and then gives up.
    client.fail(failure).fail(failure).fail(failure);
    if (guarded) {
      // The failure text is the last reason; the answer's certificate reasons still stand before
      // it.
      EXPECT_EQ(route_surface_envelope(result, false, std::nullopt, with(client)).reasons.back(),
                "private answer surface unavailable")
          << label;
      EXPECT_EQ(certified_payload(result, with(client))["reason"], "private answer policy unavailable") << label;
      EXPECT_EQ(measured_risk_payload(result, with(client))["reason"], "private answer policy unavailable") << label;
    } else {
      // Only the fact that something is thrown is checked, not its type, so that both unguarded
      // kinds share these lines.
      EXPECT_ANY_THROW(route_surface_envelope(result, false, std::nullopt, with(client))) << label;
      EXPECT_ANY_THROW(certified_payload(result, with(client))) << label;
      EXPECT_ANY_THROW(measured_risk_payload(result, with(client))) << label;
    }
  }
  // Five guarded kinds times three entry points give 3 each. The two kinds that were thrown on do
  // not appear in the counts at all.
  EXPECT_EQ(canonical(decisions_snapshot()["operations"]["answer.surface.v1"]["fallbacks"]),
            R"({"KeyError":3,"PrivateEngineContractError":3,"PrivateEngineUnavailable":3,"TypeError":3,"ValueError":3})");

  // A failed confidence request abstains the whole answer, counted under its
  // own operation.
  ScriptedDecisionClient client;
  // The surface has already allowed the answer when the confidence request fails. The answer must
  // be withheld all the same: no payload goes out with its confidence missing after the decision
  // asked for it.
  client.answer(surface_result("measured_risk", true, "B", "measured_risk_allowed", true)).fail(DecisionFailure::contract);
  EXPECT_EQ(compact(measured_risk_payload(result, with(client))),
            R"({"status":"abstained","answer":"I don't know","zone":"B","reason":"private answer policy unavailable",)"
            R"("certificate_reasons":["scope_complete"]})");
  // Counted under the confidence operation, so the surface totals checked above stay unaffected.
  EXPECT_EQ(canonical(decisions_snapshot()["operations"]["confidence.measure.v1"]["fallbacks"]),
            R"({"PrivateEngineContractError":1})");

  // A certified measured-risk call whose second decision refuses abstains.
  client.answer(surface_result("certified", true, "A", "zone_a_ledger_certificate"))
      .answer(surface_result("abstained", false, "C", "explicit_abstention"));
  // The reason comes from the second decision: a certified first reply is not enough for
  // measured_risk_payload, which abstains if the repeated request is refused.
  EXPECT_EQ(measured_risk_payload(result, with(client))["reason"], "explicit_abstention");
}

TEST_F(AnswerSurface, DefaultClientWithARefusedProductOrNoKey) {
  // Shared by both scopes below, so the requests it records add up over the whole test.
  auto transport = std::make_shared<testsupport::SigningDecisionTransport>();
  const AnswerResult result = ledger_answer();
  {
    // Lives only to the end of this block; the next block installs a default client with another
    // key.
    testsupport::ScopedDefaultClient defaults{transport->public_key_b64(), transport};
    home.env.set("QUILLMERE_PRODUCT", "basal");
    // Called without decision arguments, so the client and the product both come from the
    // defaults. The refused product counts as a failure like any other and abstains.
    EXPECT_EQ(route_surface_envelope(result).reasons.back(), "private answer surface unavailable");
    EXPECT_EQ(certified_payload(result)["reason"], "private answer policy unavailable");
    EXPECT_EQ(measured_risk_payload(result)["reason"], "private answer policy unavailable");
    // A named product is used as it is.
    transport->answer(surface_result("certified", true, "A", "zone_a_ledger_certificate"));
    // The product named in the call takes precedence over the one in the environment, which is
    // still the refused one.
    EXPECT_EQ(certified_payload(result, {std::string("scrivan"), nullptr})["status"], "certified");
  }
  {
    // The key is empty while the product is one accepted above, so the missing key alone causes
    // the abstention.
    testsupport::ScopedDefaultClient defaults{"", transport};
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    EXPECT_EQ(certified_payload(result)["reason"], "private answer policy unavailable");
  }
  // Neither the refused product nor the missing key let a request reach the transport; only the
  // call with the named product did.
  ASSERT_EQ(transport->requests().size(), 1U);
  // Three ValueErrors come from the three entry points with the refused product, one
  // PrivateEngineUnavailable from the missing key, and one decision from the named product. The
  // last fallback keeps its message as well as its kind.
  EXPECT_EQ(canonical(decisions_snapshot()["operations"]["answer.surface.v1"]),
            R"({"decided":1,"fallbacks":{"PrivateEngineUnavailable":1,"ValueError":3},"last_fallback":"PrivateEngineUnavailable: private-engine response key is not provisioned"})");
}

TEST_F(AnswerSurface, ReadsTheLedgerRouteResult) {
  // Goes through answer_result_of, so the check covers the conversion of a ledger route result
  // together with the features derived from it.
  engine::memory::ledger_read::RouteResult route;
  route.answer = "3 times";
  route.route = "ledger";
  route.support_ids = std::vector<std::int64_t>{1};
  route.certificate_reasons = std::vector<std::string>{"entity ambiguous"};
  route.recovered = true;
  // One support id gives one anchor and makes scope and membership true. The reason "entity
  // ambiguous" turns only entity_ok to false, and the recovered flag must survive the conversion.
  EXPECT_EQ(compact(_confidence_features(answer_result_of(route))),
            R"({"n_anchors":1,"contradiction_pairs":0,"scope_complete":true,"membership_ok":true,"entity_ok":false,"recovered":true,"abstained":false})");
}

}  // namespace
