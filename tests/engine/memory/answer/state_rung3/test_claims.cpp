// Claim verification against sealed witnesses: integrity first, then
// completeness and the state's resolution, then canonical JSON equality.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "engine/memory/answer/state_rung3/claims.hpp"

namespace {

namespace r3 = engine::memory::state_rung3;
namespace si = engine::memory::state_index;
using r3::AuthoritativeStateWitness;
using r3::Json;

// Shared by the witnesses built here, so two of them can differ only through the arguments of
// `point` and `history` or a later change.
const r3::CatalogEntry kKey{"ops", "project", "project", "deploy target", "deploy target"};
const r3::WitnessScope kScope{"t", "p", "u", ""};

// Goes through `_make_witness` instead of filling the struct by hand, so the intact rows depend on
// the hash that function sets. The event id and source are fixed, which leaves the value and the
// resolution as the two inputs a case can vary.
AuthoritativeStateWitness point(const Json& value, const std::string& resolution = "active") {
  si::StateResolution r;
  r.resolution = resolution;
  r.value = value;
  r.event_id = 2;
  r.source_ref = "turn-2";
  return r3::_make_witness("current", kKey, kScope, &r);
}

// Rows share one event_id and one date, so the order of a history rests on the position in the
// vector alone.
Json row(const char* operation, const Json& value) {
  return Json{{"event_id", 1}, {"operation", operation}, {"value", value}, {"observed_at", "2024-01-01"}};
}

AuthoritativeStateWitness history(std::vector<Json> rows) {
  return r3::_make_witness("history", kKey, kScope, nullptr, rows);
}

// Recomputes the hash after the change, so the integrity check passes and the verdict comes from
// the changed field itself. The witness is taken by value, which keeps the caller's copy intact.
AuthoritativeStateWitness resealed(AuthoritativeStateWitness w, const std::function<void(AuthoritativeStateWitness&)>& change) {
  change(w);
  w.witness_hash = r3::_witness_hash(w);
  return w;
}

// Leaves the old hash in place, so verification has to stop at `invalid_witness_hash` whatever
// else the witness says.
AuthoritativeStateWitness tampered(AuthoritativeStateWitness w, const std::function<void(AuthoritativeStateWitness&)>& change) {
  change(w);
  return w;
}

TEST(StateClaims, VerdictTable) {
  const Json object = Json::parse(R"({"region":"eu","tier":2})");
  // The delete row sits between two sets on purpose: the comparable value of this history is
  // ["A","B","C"], with no entry for the deletion.
  const auto abc = history({row("set", "A"), row("set", "B"), row("delete", nullptr), row("set", "C")});
  struct Case {
    const char* name;
    AuthoritativeStateWitness witness;
    Json proposed;
    const char* verdict;
    const char* reason;
  };
  // The tampered rows propose exactly what the altered witness now says, for example "x" against
  // "x", so a verifier that skipped the hash would answer supported. Equality is by canonical
  // text: 5 and 5.0 differ although they are numerically equal, while member order in an object
  // does not count.
  const std::vector<Case> cases = {
      {"intact and equal", point("prod-us"), "prod-us", "supported", "exact_authoritative_match"},
      {"intact and different", point("prod-us"), "staging-eu", "refuted", "authoritative_mismatch"},
      {"value changed", tampered(point("prod-us"), [](auto& w) { w.value = "x"; }), "x", "unknown",
       "invalid_witness_hash"},
      {"identity_bound changed", tampered(point("prod-us"), [](auto& w) { w.identity_bound = false; }), "prod-us",
       "unknown", "invalid_witness_hash"},
      {"policy changed", tampered(point("prod-us"), [](auto& w) { w.policy_version = "v2"; }), "prod-us", "unknown",
       "invalid_witness_hash"},
      {"history row changed", tampered(abc, [](auto& w) { w.history[1]["value"] = "Z"; }), Json::array({"A", "Z", "C"}),
       "unknown", "invalid_witness_hash"},
      {"no hash", tampered(point("prod-us"), [](auto& w) { w.witness_hash = ""; }), "prod-us", "unknown",
       "invalid_witness_hash"},
      {"incomplete", resealed(point("prod-us"), [](auto& w) { w.complete = false; }), "prod-us", "unknown",
       "incomplete_witness"},
      {"conflicted", resealed(point("prod-us"), [](auto& w) { w.resolution = "conflicted"; }), "prod-us", "conflict",
       "authoritative_state_conflicted"},
      {"deleted", point(nullptr, "deleted"), nullptr, "unknown", "authoritative_state_deleted"},
      {"unknown", point(nullptr, "unknown"), nullptr, "unknown", "authoritative_state_unknown"},
      {"null supported", point(nullptr), nullptr, "supported", "exact_authoritative_match"},
      {"5 against 5.0", point(5), 5.0, "refuted", "authoritative_mismatch"},
      {"\"5\" against 5", point(5), "5", "refuted", "authoritative_mismatch"},
      {"true against 1", point(true), 1, "refuted", "authoritative_mismatch"},
      {"members in another order", point(object), Json::parse(R"({"tier":2,"region":"eu"})"), "supported",
       "exact_authoritative_match"},
      {"not finite", point("prod-us"), std::numeric_limits<double>::quiet_NaN(), "refuted", "authoritative_mismatch"},
      {"set values in order", abc, Json::array({"A", "B", "C"}), "supported", "exact_authoritative_match"},
      {"set values reversed", abc, Json::array({"C", "B", "A"}), "refuted", "authoritative_mismatch"},
      {"empty history", history({}), Json::array(), "supported", "exact_authoritative_match"},
  };
  for (const auto& c : cases) {
    const auto v = r3::verify_state_claim(c.witness, c.proposed);
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    // The witness's own hash is echoed even when it is empty or no longer matches the content.
    EXPECT_EQ(v.witness_hash, c.witness.witness_hash) << c.name;
    // The authoritative value is handed out only after a real comparison; an unknown or conflict
    // verdict must leave `expected` null.
    const bool compared = v.verdict == std::string("supported") || v.verdict == std::string("refuted");
    if (!compared) {
      EXPECT_TRUE(v.expected.is_null()) << c.name;
    }
    // NaN never equals itself, so the echo of the proposed value cannot be checked for the "not
    // finite" row.
    if (!c.proposed.is_number_float() || !std::isnan(c.proposed.get<double>())) {
      EXPECT_EQ(v.proposed, c.proposed) << c.name;
    }
  }
  // A refuted claim reports what the witness holds. For a history that is the list of set values,
  // even when the proposal is an empty array.
  EXPECT_EQ(r3::verify_state_claim(point("prod-us"), "staging-eu").expected, "prod-us");
  EXPECT_EQ(r3::verify_state_claim(abc, Json::array()).expected, Json::array({"A", "B", "C"}));
}

}  // namespace
