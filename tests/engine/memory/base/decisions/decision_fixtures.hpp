// Shared fixtures of the decision tests: a valid result for every operation,
// a test signing key and a signed answer to a given request.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "engine/memory/base/decisions/wire.hpp"

namespace decision_fixtures {

using engine::memory::decisions::Json;

// Parses at run time with the project's own parser, so a fixture passes through the same number
// and string handling as any other text given to common::parse_json.
inline Json json(std::string_view text) { return common::parse_json(text); }

/// A result that passes its contract, per operation (dispatch order).
inline const std::map<std::string, Json>& valid_results() {
  // Built once, on the first call, and kept until the program exits, so callers may hold the
  // returned reference. A map iterates by key, so a loop over it starts at answer.certify.v1
  // whatever the order of the entries here, and of two entries with the same operation only one
  // would be kept, without an error. Several entries carry unusual shapes: a repeated constraint,
  // a candidate both selected and refused, an integer score of 1 beside a support_score of 0.5, a
  // silhouette of "n/a". Tidying them would take those shapes out of the table.
  static const std::map<std::string, Json> results{
      {"retrieval.rank.v1",
       json(R"({"ordered_candidate_ids":["cand_0001","cand_0002"],"selected_candidate_ids":["cand_0001"],
               "token_budget":1024,"selected_tokens":300})")},
      {"retrieval.rank.v2",
       json(R"({"ordered_candidate_ids":["cand_0001","cand_0002"],"selected_candidate_ids":["cand_0002"],
               "token_budget":128,"selected_tokens":0,"policy_version":"quillmere-retrieval/2"})")},
      {"temporal.resolve.v1",
       json(R"({"active_fact_ids":["f_active_1"],"inactive_fact_ids":["f_inactive_1"],"as_of_ms":1700000000000})")},
      {"context.plan.v1",
       json(R"({"selected_candidate_ids":["cand_0001"],"refused_required_ids":["cand_0001"],"token_budget":2048,
               "selected_tokens":100,"complete":true})")},
      {"context.plan.v2",
       json(R"({"selected_candidate_ids":["cand_0001"],"refused_required_ids":[],"complete":false,
               "policy_version":"quillmere-context/1"})")},
      {"recall.budget.v1",
       json(R"({"regime":"mid_n","retrieval_can_suffice":true,"reason_code":"measured_mid_n_lift",
               "policy_version":"quillmere-recall-budget/1","budget_tokens":4096})")},
      {"resurrection.select.v1",
       json(R"({"selected_candidate_ids":["cand_0003"],"policy_version":"quillmere-resurrection/1"})")},
      {"verification.decide.v1",
       json(R"({"selected_candidate_ids":["cand_0001"],"conflict_candidate_ids":["cand_0001"],"fail_open":false,
               "policy_version":"quillmere-verification/1"})")},
      {"contradiction.select.v1",
       json(R"({"selected_pair_ids":["pair_0001"],"detected_pair_ids":["pair_0001","pair_0002"],
               "reason_code":"selected","policy_version":"quillmere-contradiction/1"})")},
      {"governance.decide.v1",
       json(R"({"disposition":"allow","constraints":["record_action","record_action"],
               "reason_code":"policy_satisfied"})")},
      {"model.route.v1",
       json(R"({"selected_tier":"rung2","escalated":true,"reason_code":"threshold_missed",
               "policy_version":"quillmere-rung2/1"})")},
      {"confidence.measure.v1",
       json(R"({"score":1,"support_score":0.5,"purity_multiplier":0.0,"formula_id":"quillmere-confidence/1",
               "reason_codes":["scope_complete","scope_complete"]})")},
      {"answer.surface.v1",
       json(R"({"disposition":"abstained","answer_allowed":false,"output_zone":"C","include_confidence":false,
               "reason_code":"explicit_abstention","policy_version":"quillmere-answer-surface/1"})")},
      {"answer.certify.v1",
       json(R"({"tier":"CERTIFIED","zone":"A","disposition":"certified","answer_allowed":true,
               "include_confidence":true,"reason_codes":["scope_complete"],
               "policy_version":"quillmere-answer-certificate/1"})")},
      {"plan.select.v1",
       json(R"({"accepted":true,"operation":"COUNT","include_planned":false,"distinct":true,"count_type":"events",
               "deficit_gate":false,"duration_diff":false,"force_money_unit":false,"reason_code":"accepted",
               "policy_version":"quillmere-plan-select/1"})")},
      {"entity.resolve.v1",
       json(R"({"selected_candidate_ids":["entity_000123"],"fuzzy":false,"reason_code":"lexical_match",
               "policy_version":"quillmere-entity-resolution/1"})")},
      {"gate.inferability.v1",
       json(R"({"eligible_candidate_ids":["cand_0001"],"policy_version":"quillmere-gate/1"})")},
      {"gate.route.v1",
       json(R"({"action":"merge","reason_code":"near_band","max_similarity":0.91,"policy_version":"quillmere-gate/1"})")},
      {"consolidation.plan.v1",
       json(R"({"allowed":true,"require_gpu_idle":false,"reason_code":"trigger_allowed",
               "policy_version":"quillmere-consolidation/1","max_llm_calls":10,"max_wall_seconds":600,
               "clusters":[{"member_ids":["memb_0001","memb_0002"],"silhouette":0.4}],
               "skipped":[{"member_ids":[],"silhouette":"n/a","reason":"too_small"}]})")},
      {"card_loci.plan.v1",
       json(R"({"allowed":true,"rerank_required":false,"category":"temporal","query_shape":"point",
               "retrieval_route":"focused_adaptive","query_type_hint_mismatch":false,"whole_history_coverage":false,
               "reason_code":"selected","policy_version":"quillmere-card-loci/1","rerank_candidate_ids":[],
               "candidate_locus_ids":["locus_0001"],"covered_slot_ids":["slot_0001"],"missing_slot_ids":[],
               "candidate_pool_n":12,"packed_context_chars":4000,"context_budget_chars":8000,
               "selected":[{"id":"locus_0001","location_rank":0,"within_location_rank":1,"base_rank":2,
                            "rerank_rank":256,"fused_available":true,"combined_score":1.5,"fused_score":2}]})")},
      {"state.route.v1",
       json(R"({"routed":true,"mode":"current","category":"current","reason_code":"selected_current",
               "selected_key_id":"key_00001","policy_version":"quillmere-state-route/1"})")},
      {"state.promote.v1",
       json(R"({"allowed":true,"reason_code":"promotion_plan_ready","policy_version":"quillmere-state-promotion/1",
               "promotions":[{"id":"value_0001","selected_key_id":"key_00001"}],
               "rejections":[{"id":"value_0002","reason_code":"no_producer_parser"}]})")},
  };
  return results;
}

/// A deterministic Ed25519 key: the seed is 32 copies of `fill`.
struct TestKey {
  // The raw 32 bytes, not an encoded form: they go unchanged into both ed25519_public_key and
  // ed25519_sign.
  std::string seed;
  // The 32 key bytes become 44 characters, the last one "=". This is the text a client under test
  // receives as its response key.
  std::string public_b64;  // standard base64 with padding
};

// The same fill gives the same pair in every run. A different fill gives an unrelated pair, which
// is the simple way to get an answer signed by the wrong key.
inline TestKey test_key(char fill = 'k') {
  TestKey key{std::string(32, fill), {}};
  // Derived from the stored seed, so the two fields match as long as nobody changes one of them
  // alone.
  key.public_b64 = common::base64_encode(common::ed25519_public_key(key.seed));
  return key;
}

/// Signs `answer` (its canonical form without "signature") and sets
/// "signature" in URL-safe base64 without padding.
inline void sign(Json& answer, const TestKey& key) {
  // An old signature must not become part of the text being signed. Erasing a missing member does
  // nothing, so this works for a new answer and also for one that was changed and has to be signed
  // again.
  answer.erase("signature");
  // The signature covers the canonical text, not the bytes of a reply. A test may therefore send
  // the answer in another JSON style, and the receiver has to rebuild this text from the parsed
  // members before it can verify.
  const std::string sig = common::ed25519_sign(key.seed, common::dumps(answer, common::json_style::canonical));
  // An Ed25519 signature has 64 bytes, which gives 86 characters here instead of 88 with padding.
  answer["signature"] = common::base64_encode(sig, common::Base64Alphabet::url_safe, false);
}

/// A signed answer bound to a request: `request_body` is the exact bytes sent.
inline Json signed_answer(const TestKey& key, const std::string& request_id, const std::string& operation,
                          const Json& result, std::string_view request_body, common::UtcTime issued,
                          common::UtcTime expires) {
  // The arguments are not compared with each other or with the request body. A caller can pass a
  // foreign request_id, another operation or a result that breaks its contract and still get a
  // correctly signed answer, so a refusal then comes from that one mismatch and not from the
  // signature.
  Json answer = Json::object();
  answer["contract_version"] = "quillmere/engine/v1";
  answer["request_id"] = request_id;
  answer["decision"] = Json::object({{"operation", operation}, {"result", result}});
  answer["decision_id"] = "dec_0001";
  answer["engine_revision"] = "engine/7";
  // Hashes the bytes as they were sent. Parsing the request and writing it again could change
  // spacing or member order and so the digest. The 32 hash bytes become 43 characters without
  // padding.
  answer["input_digest"] =
      common::base64_encode(common::sha256_raw(request_body), common::Base64Alphabet::url_safe, false);
  // The prefix is followed by 32 characters, 16 times "a" and then 16 more, among them the "-" and
  // "_" of the URL-safe alphabet.
  answer["watermark"] = "wm1_" + std::string(16, 'a') + "0123456789-_ZZZZ";
  // Both times are taken as given, without a check that issued comes before expires, so expired or
  // not yet valid answers can be made as well.
  answer["issued_at"] = common::iso_utc_z(issued);
  answer["expires_at"] = common::iso_utc_z(expires);
  // Signing comes last because it covers every member set above. A test that edits the returned
  // answer and still wants a matching signature must call sign again.
  sign(answer, key);
  return answer;
}

}  // namespace decision_fixtures
