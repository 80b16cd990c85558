// Packet retrieval through engine-probe: the argument checks (before
// anything is read), the observation cut-off and the context-dependent
// query, every outcome of a scripted plan, the canonical leg through this
// machine's decision engine, and the whole road over the fake Ollama. Every
// packet that comes back must verify.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "support/fake_ollama.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::probe_error;

// A question in two parts, for which retrieval requires two evidence slots, distinct_source:1 and
// distinct_source:2. The slot tests below depend on that number.
const char* kSlotQuestion = "When did I move to Lisbon and how much was the rent?";

// The identity shared by the stored rows, state events and queries here. Everything uses the same
// three values, so what one call stores is within reach of the next.
Json scope() { return Json{{"tenant_id", "t"}, {"project_id", "p"}, {"subject_principal_id", "u"}}; }

// Builds a retrieve request from the question, the shared scope and the extras. The extras are
// written last, so a test can replace any default, the scope included.
Json retrieve(const std::string& question, const Json& extra = Json::object()) {
  Json call{{"fn", "retrieve"}, {"question", question}};
  call.update(scope());
  for (const auto& [k, v] : extra.items()) call[k] = v;
  return call;
}

// Builds one source memory. By default it has a conversation but neither a session nor an
// observation time, and the extras come last so they can add or replace members.
Json source(const std::string& text, const std::string& ref, const std::string& valid_from,
            const Json& extra = Json::object()) {
  Json s = scope();
  s.update(Json{{"namespace", "chat"},
                {"source_text", text},
                {"source_ref", ref},
                {"valid_from", valid_from},
                {"extractor_version", "x/1"},
                {"conversation_id", "c1"}});
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

Json ingest(const Json& memories) { return Json{{"fn", "ingest_source_memories"}, {"memories", memories}}; }

// A signed plan answer as the scripted client hands it to the bridge.
Json plan(const Json& overrides = Json::object()) {
  // The base plan is allowed but selects nothing, so unchanged it leads to an abstention for want
  // of evidence. Overrides replace whole top-level members and are not merged into them: a test
  // that sets "selected" supplies the complete list.
  Json out{{"allowed", true},
           {"rerank_required", false},
           {"rerank_candidate_ids", Json::array()},
           {"selected", Json::array()},
           {"candidate_locus_ids", Json::array()},
           {"covered_slot_ids", Json::array()},
           {"missing_slot_ids", Json::array()},
           {"category", "episodic"},
           {"query_shape", "point"},
           {"retrieval_route", "focused_adaptive"},
           {"query_type_hint_mismatch", false},
           {"whole_history_coverage", false},
           {"candidate_pool_n", 2},
           {"packed_context_chars", 0},
           {"context_budget_chars", 16000},
           {"reason_code", "selected"},
           {"policy_version", "quillmere-card-loci/test"}};
  for (const auto& [k, v] : overrides.items()) out[k] = v;
  return out;
}

// Builds a plan's choice of one candidate, naming it by a number padded to six digits, so 2
// becomes loci_candidate_000002. The buffer of 32 has room for the prefix of 15 characters and any
// int. The combined score of 1.25 is a value the test can recognise in the packet later.
Json selected(int candidate) {
  char id[32];
  std::snprintf(id, sizeof id, "loci_candidate_%06d", candidate);
  return Json{{"id", id},           {"combined_score", 1.25}, {"location_rank", 0}, {"within_location_rank", 0},
              {"base_rank", 0},     {"rerank_rank", 0},       {"fused_available", false}, {"fused_score", 0.0}};
}

// Each test gets its own temporary directory and database path. What a test stores lives in that
// file, so later probe calls in the same test can read it.
class CardLociRetrieval : public ::testing::Test {
 protected:
  testsupport::ScopedEnv env;
  testsupport::TempDir dir;
  std::string db = (dir.path() / "core.db").string();

  // The variable is set in the constructor, so it is in place before any test body starts a probe.
  CardLociRetrieval() { env.set("QUILLMERE_PRODUCT", "scrivan"); }

  std::vector<Json> probe(const std::vector<Json>& calls, std::vector<std::string> options = {}) {
    // The database option goes in front of whatever the caller passes. The vector is taken by
    // value, so the caller's own list is not touched.
    options.insert(options.begin(), {"--db", db});
    return testsupport::run_engine_probe(calls, options);
  }
  // Runs `calls` with the scripted plan answers `decisions`; the answers of
  // the calls, then every decision request.
  std::vector<Json> scripted(const std::vector<Json>& decisions, std::vector<Json> calls) {
    // One plan answer per line. The file is truncated on each use, so answers left over from an
    // earlier call cannot be picked up.
    const auto file = dir.path() / "decisions.jsonl";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& d : decisions) out << common::dumps(d) << "\n";
    // Closing flushes the stream. Without it the probe could start reading while the last lines
    // were still in the buffer.
    out.close();
    // Asked last, so that it reports the requests made by the calls before it. Its answer follows
    // theirs: after seven calls it is out[7], after five out[5].
    calls.push_back(Json{{"fn", "decision_calls"}});
    return probe(calls, {"--decisions", file.string()});
  }
  // Creates the embedding table and stores the two sources used by the scripted plans. The later
  // session, s2, is deliberately handed over first.
  void seed() {
    const auto out = probe({{{"fn", "card_loci.apply_schema"}},
                            ingest(Json::array({source("The staging deploy broke because DATABASE_URL was missing",
                                                       "s2", "2024-02-27"),
                                                source("We picked Postgres 16 for the billing service", "s1",
                                                       "2024-02-10")}))});
    // A fatal assertion in a helper returns from the helper alone. The calling test carries on,
    // and the printed answer shows why the setup failed.
    ASSERT_EQ(out[1]["surface_evidence"].size(), 2u) << out[1];
  }
  // Every packet answer must be a packet whose hash verifies.
  void expect_verified(const std::vector<Json>& packets) {
    std::vector<Json> calls;
    for (const auto& p : packets) calls.push_back(Json{{"fn", "verify_packet"}, {"packet", p}});
    // One run checks all the packets, and the answers line up with them by index, so a failure can
    // print the packet concerned.
    const auto out = probe(calls);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], true) << common::dumps(packets[i]);
  }
};

TEST_F(CardLociRetrieval, ArgumentChecksRunInOrderBeforeAnythingIsRead) {
  // A refusal also has to report empty lists of embedding and rerank calls, which shows that no
  // model was asked before the arguments were checked.
  const auto refused = [](const std::string& message) {
    return Json{{"result", probe_error("CardLociError", message)}, {"embed_calls", Json::array()},
                {"rerank_calls", Json::array()}};
  };
  // The values sit just outside their limits where there is a range. A top_k of 64 passes its own
  // check and then fails the next one, because the default rerank_candidate_k does not cover it. A
  // reranker_version of blanks counts as missing. The rows with several faults fix the order:
  // top_k is reported before the context size and the chunk bounds, and query routing before the
  // missing reranker version.
  const std::vector<testsupport::ProbeCase> cases = {
      {retrieve("q", {{"top_k", 0}}), refused("top_k must be between 1 and 64")},
      {retrieve("q", {{"top_k", 65}}), refused("top_k must be between 1 and 64")},
      {retrieve("q", {{"top_k", 64}}), refused("rerank_candidate_k must cover top_k and be at most 256")},
      {retrieve("q", {{"max_context_chars", 255}}), refused("max_context_chars must be between 256 and 262144")},
      {retrieve("q", {{"packer_max_sessions", 257}}), refused("packer_max_sessions must be between 1 and 256")},
      {retrieve("q", {{"packer_budget_tokens", 63}}), refused("packer_budget_tokens must be between 64 and 65536")},
      {retrieve("q", {{"packer_min_chunks", 5}, {"packer_max_chunks", 4}}), refused("invalid packer chunk bounds")},
      {retrieve("q", {{"packer_min_chunks", 0}}), refused("invalid packer chunk bounds")},
      {retrieve("q", {{"packer_enabled", true}, {"reranker", Json::object()}, {"reranker_version", "r/1"}}),
       refused("CARD+LOCI packer and reranker cannot be enabled together")},
      {retrieve("q", {{"packer_query_routing", true}}), refused("query-routed packing requires the CARD+LOCI packer")},
      {retrieve("q", {{"reranker", Json::object()}, {"reranker_version", " \t "}}),
       refused("reranker_version is required when reranking")},
      {retrieve("q", {{"rerank_candidate_k", 257}}), refused("rerank_candidate_k must cover top_k and be at most 256")},
      {retrieve("q", {{"rerank_location_k", 65}}), refused("rerank_location_k must be between 0 and 64")},
      // Only the first failing check is reported.
      {retrieve("q", {{"top_k", 0}, {"max_context_chars", 1}, {"packer_min_chunks", 0}}),
       refused("top_k must be between 1 and 64")},
      {retrieve("q", {{"packer_query_routing", true}, {"reranker", Json::object()}}),
       refused("query-routed packing requires the CARD+LOCI packer")},
      {retrieve("q", {{"observed_before", "yesterday"}}), refused("observed_before must be an ISO-8601 timestamp")},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const auto out = probe(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i], cases[i].expected) << common::dumps(cases[i].call);
  // Nothing was read: the state index's listing would have created its tables.
  core::Connection conn(db);
  // The file has no schema entries at all after sixteen refused calls.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM sqlite_master")->as_int(), 0);
  // An unbounded chunk maximum passes the checks.
  const auto passed = probe({{{"fn", "card_loci.apply_schema"}}, {{"fn", "apply_state_index_schema"}},
                             retrieve("q", {{"packer_max_chunks", 500}})});
  // Any packet will do here, whatever its verdict, since the point is that the answer is not an
  // error.
  EXPECT_TRUE(passed[2]["result"].contains("packet_hash")) << passed[2];
}

TEST_F(CardLociRetrieval, ScriptedPlansGiveEveryOutcome) {
  seed();
  // Plan answers are used up in call order, so the first belongs to the first retrieve and so on
  // through seven pairs. Adding a call in the middle means adding its plan at the same place.
  const auto out = scripted(
      {Json{{"fail", "unavailable"}},
       plan(),
       plan(),
       plan({{"selected", Json::array({selected(2), selected(1)})}, {"missing_slot_ids", Json::array({"loci_slot_000002", "loci_slot_000009"})},
             {"covered_slot_ids", Json::array({"loci_slot_000001"})}, {"category", "aggregation"}}),
       plan({{"selected", Json::array({selected(1)})}, {"candidate_locus_ids", Json::array({"loci_location_000001"})}}),
       plan({{"selected", Json::array({selected(1)})}, {"category", "temporal"}}),
       plan({{"selected", Json::array({selected(1)})}})},
      {retrieve(kSlotQuestion), retrieve("What broke?"), retrieve("What broke?", {{"evidence_scope_complete", true}}),
       retrieve(kSlotQuestion), retrieve("Why did the staging deploy break?"),
       retrieve("What broke?", {{"packer_enabled", true}}),
       retrieve("What broke?", {{"reranker", Json::object()}, {"reranker_version", " r/1 "}})});
  std::vector<Json> packets;
  // Stops at seven because the eighth answer is the list of decision requests. The member is
  // asserted before any packet is read by name further down.
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(out[i]["result"].contains("packet_hash")) << out[i];
    packets.push_back(out[i]["result"]);
  }
  const Json& refused = packets[0];
  EXPECT_EQ(refused["authority"], "none");
  EXPECT_EQ(refused["abstain"], true);
  EXPECT_EQ(refused["complete"], false);
  EXPECT_EQ(refused["answer_policy"], "abstain_policy_unavailable");
  EXPECT_EQ(refused["reason"], "private_card_loci_policy:decision_service_unavailable");
  EXPECT_EQ(refused["category"], "unanswerable");
  EXPECT_EQ(refused["retrieval_route"], "unsupported");
  EXPECT_EQ(refused["evidence"], Json::array());
  // Nothing was covered, so the missing slots are all the required ones. The packet still lists
  // them, which shows that they are worked out from the question and do not depend on the plan.
  EXPECT_EQ(refused["missing_evidence_slots"], Json::array({"distinct_source:1", "distinct_source:2"}));
  EXPECT_EQ(refused["required_evidence_slots"], refused["missing_evidence_slots"]);

  // These two packets come from the same question and the same empty plan. The caller's
  // evidence_scope_complete alone turns "open" into "closed" and makes the packet complete,
  // although both abstain.
  EXPECT_EQ(packets[1]["reason"], "open_scope_no_supported_evidence");
  EXPECT_EQ(packets[1]["complete"], false);
  EXPECT_EQ(packets[1]["answer_policy"], "abstain_no_supported_evidence");
  EXPECT_EQ(packets[2]["reason"], "closed_scope_no_supported_evidence");
  EXPECT_EQ(packets[2]["complete"], true);

  // There is evidence, but a required slot is missing, so the packet abstains while keeping its
  // surface authority and its items.
  const Json& missing = packets[3];
  EXPECT_EQ(missing["authority"], "surface");
  EXPECT_EQ(missing["abstain"], true);
  EXPECT_EQ(missing["answer_policy"], "abstain_missing_evidence");
  EXPECT_EQ(missing["reason"], "source_bound_evidence_missing_required_slots");
  ASSERT_EQ(missing["evidence"].size(), 2u);  // in the plan's order, scores from the plan
  // The plan selected candidate 2 and then candidate 1. The first item has the greater
  // evidence_id, so the packet follows the plan's order and is not sorted again by id.
  EXPECT_LT(missing["evidence"][1]["evidence_id"].get<std::string>(), missing["evidence"][0]["evidence_id"].get<std::string>());
  EXPECT_EQ(missing["evidence"][0]["combined_score"], 1.25);
  EXPECT_EQ(missing["covered_evidence_slots"], Json::array({"distinct_source:1"}));
  // The plan's loci_slot_000002 is translated back to distinct_source:2. It also named
  // loci_slot_000009, which matches neither of the two required slots, and that one is left out.
  EXPECT_EQ(missing["missing_evidence_slots"], Json::array({"distinct_source:2"}));
  EXPECT_EQ(missing["required_evidence_slots"], Json::array({"distinct_source:1", "distinct_source:2"}));

  const Json& cited = packets[4];
  EXPECT_EQ(cited["authority"], "surface");
  EXPECT_EQ(cited["abstain"], false);
  EXPECT_EQ(cited["answer_policy"], "answer_from_cited_sources");
  EXPECT_EQ(cited["reason"], "source_bound_episodic_evidence");
  // The plan's loci_location_000001 is turned back into a pair of conversation and session. The
  // session is empty because the stored sources do not name one.
  EXPECT_EQ(cited["candidate_locations"], Json::array({Json::array({"c1", ""})}));
  // The terms are lower-cased and leave out "why", "did" and "the".
  EXPECT_EQ(cited["query_terms"], Json::array({"staging", "deploy", "break"}));
  // The packet's authority is "surface", but the quotation itself keeps its own non-authoritative
  // mark.
  EXPECT_EQ(cited["evidence"][0]["authority"], "non_authoritative");
  // The reason is put together from the plan's category and the mode of the call: "temporal" with
  // the packer gives this text, and "episodic" with a reranker gives the one ending in _reranked.
  EXPECT_EQ(packets[5]["reason"], "source_bound_temporal_evidence_packed");
  EXPECT_EQ(packets[5]["packer_version"], "card-loci-hybrid-packer/v2");
  EXPECT_EQ(packets[6]["reason"], "source_bound_episodic_evidence_reranked");
  // The version was passed with blanks around it and is stored trimmed.
  EXPECT_EQ(packets[6]["reranker_version"], "r/1");
  EXPECT_EQ(out[6]["rerank_calls"], Json::array());  // the plan asked for no rerank stage

  // Plan requests: one per call, each with both candidates, the packed one
  // in packer mode; nothing of the content goes out.
  const Json& requests = out[7];
  // A count of seven also shows that the refused first call did send its request, and that no call
  // asked twice.
  ASSERT_EQ(requests.size(), 7u) << requests;
  EXPECT_EQ(requests[0]["input"]["candidates"].size(), 2u);
  EXPECT_EQ(requests[5]["input"]["mode"], "packer");
  EXPECT_EQ(requests[6]["input"]["mode"], "reranker");
  // The whole request list is searched as text, so the word would be found at any depth. It stands
  // in one of the seeded sources, both of which were candidates.
  EXPECT_EQ(common::dumps(requests).find("DATABASE_URL"), std::string::npos);
  // Abstentions carry a hash as well, so the refused and empty packets are verified together with
  // the cited ones.
  expect_verified(packets);
}

TEST_F(CardLociRetrieval, CutOffAndContextShapeTheQueries) {
  // The two rows differ by one microsecond of observation time, and their validity dates are
  // equal, so the cut-off alone can separate them.
  const auto seeded = probe(
      {{{"fn", "card_loci.apply_schema"}},
       ingest(Json::array({source("alpha at the cut-off", "a", "2023-12-01", {{"observed_at", "2024-01-01T00:00:00Z"}}),
                           source("alpha just after", "b", "2023-12-01",
                                  {{"observed_at", "2024-01-01T00:00:00.000001Z"}})}))});
  ASSERT_EQ(seeded[1]["surface_evidence"].size(), 2u) << seeded[1];
  // The closing words take 21 characters, so the last 300 hold 279 of the 400 dots and then "kilo
  // lima at the end". The opening words cannot fall within that tail.
  const std::string context = "zulu words at the start " + std::string(400, '.') + " kilo lima at the end";
  // Five plans for five questions: the blank one also reaches the policy, so it needs an answer of
  // its own.
  const auto out = scripted({plan(), plan(), plan(), plan(), plan()},
                            {retrieve("Which alpha?", {{"observed_before", "2024-01-01"}}),
                             retrieve("Which alpha?"),
                             retrieve("Is it done?", {{"retrieval_context", context}}),
                             retrieve("Was the alpha done?", {{"retrieval_context", context}}),
                             retrieve(" \t ")});
  // A cut-off given as a date means midnight UTC at the start of that day.
  EXPECT_EQ(out[0]["result"]["observed_before"], "2024-01-01T00:00:00.000000Z");
  const Json& requests = out[5];
  // The row observed exactly at the cut-off stays and the one a microsecond later goes, so the
  // limit is inclusive.
  EXPECT_EQ(requests[0]["input"]["candidates"].size(), 1u);  // the later row is cut
  EXPECT_EQ(requests[1]["input"]["candidates"].size(), 2u);
  // «Is it done?» leans on the context: its last 300 characters, "\n", the
  // question; "zulu" lies further back.
  EXPECT_EQ(out[2]["result"]["query_terms"], Json::array({"kilo", "lima", "end", "done"}));
  EXPECT_EQ(out[2]["result"]["retrieval_context_hash"].get<std::string>().size(), 64u);
  // "Was the alpha done?" does not point back to anything, so the context adds no terms. Its hash
  // is recorded all the same, and is equal to the one above because the context text is.
  EXPECT_EQ(out[3]["result"]["query_terms"], Json::array({"alpha", "done"}));
  EXPECT_EQ(out[3]["result"]["retrieval_context_hash"], out[2]["result"]["retrieval_context_hash"]);
  // A blank question is not refused: a hashed, unsupported packet.
  const Json& blank = out[4]["result"];
  EXPECT_EQ(blank["question"], "");
  // The blank question is marked unsupported in the request and is not turned away by the argument
  // checks.
  EXPECT_EQ(requests[4]["input"]["supported_question"], false);
  expect_verified({out[0]["result"], out[2]["result"], out[3]["result"], blank});
}

// Builds one state event for the same entity and predicate. The idempotency key also names the
// source, so "d1" comes from turn-d1, and each event in a test needs a key of its own.
Json deploy(const std::string& operation, const std::string& valid_from, const std::string& idem) {
  Json e = scope();
  e.update(Json{{"namespace", "ops"},
                {"entity", "project"},
                {"predicate", "deploy target"},
                {"operation", operation},
                {"valid_from", valid_from},
                {"source_ref", "turn-" + idem},
                {"source_hash", std::string(64, 'a')},
                {"extractor_version", "x/1"},
                {"idempotency_key", idem}});
  // Only a "set" carries a value. A "delete" event goes without the member altogether.
  if (operation == "set") e["value"] = "prod-us";
  return Json{{"fn", "ingest_state_event"}, {"event", e}};
}

TEST_F(CardLociRetrieval, TheCanonicalLegAnswersWithTheWitness) {
  const char* current = "What is the current deploy target of the project?";
  // The order of the calls is the scenario: the first question is asked after the value is set and
  // before it is deleted, the last two after the deletion. The schemas come first, so the
  // retrievals are answers 3, 5 and 6.
  const auto out = probe({{{"fn", "card_loci.apply_schema"}}, {{"fn", "apply_state_index_schema"}},
                          deploy("set", "2024-05-01", "d1"),
                          retrieve(current, {{"packer_enabled", true}, {"observed_before", "2000-01-01"},
                                             {"query_type_hint", "temporal"}}),
                          deploy("delete", "2024-06-01", "d2"), retrieve(current),
                          retrieve("Show the history of the project deploy target")});
  const Json& set = out[3]["result"];
  ASSERT_EQ(set["authority"], "canonical") << set;
  EXPECT_EQ(set["abstain"], false);
  EXPECT_EQ(set["answer_policy"], "authoritative_state");
  EXPECT_EQ(set["retrieval_route"], "canonical_state");
  EXPECT_EQ(set["category"], "current");
  // The caller did not claim a complete scope. The canonical answer sets this itself.
  EXPECT_EQ(set["evidence_scope_complete"], true);
  EXPECT_EQ(set["canonical_witness"]["value"], "prod-us");  // the cut-off does not bound this leg
  // The packer and the query type hint were both requested, and neither shows in the packet, since
  // the answer comes from the state and not from packed quotations.
  EXPECT_EQ(set["packer_version"], "");
  EXPECT_EQ(set["query_type_hint"], "");
  EXPECT_EQ(set["evidence"], Json::array());
  const Json& deleted = out[5]["result"];
  EXPECT_EQ(deleted["authority"], "canonical");
  // A deleted value is still an authoritative answer: the witness says "deleted", and the packet
  // abstains because there is no current value to give.
  EXPECT_EQ(deleted["canonical_witness"]["resolution"], "deleted");
  EXPECT_EQ(deleted["abstain"], true);
  EXPECT_EQ(deleted["answer_policy"], "authoritative_state");
  const Json& history = out[6]["result"];
  EXPECT_EQ(history["canonical_witness"]["mode"], "history");
  // The history question is answered after the same deletion without abstaining, as the past
  // events are themselves the answer.
  EXPECT_EQ(history["abstain"], false);
  expect_verified({set, deleted, history});
}

// The five dated sessions of a project, each stored as one source of
// conversation c1 valid from its session date.
Json five_sessions() {
  // Stores a session as two lines of dialogue, the user's and a fixed reply. The dates carry no
  // offset.
  const auto session = [](const std::string& date, const std::string& user, const std::string& ref) {
    return source("user: " + user + "\nassistant: noted", ref, date);
  };
  return Json::array({session("2024-02-10T10:00:00", "We picked Postgres 16 for the billing service", "s1"),
                      session("2024-02-27T17:30:00", "The staging deploy broke because DATABASE_URL was missing", "s2"),
                      session("2024-03-15T09:05:00", "I switched my editor font to Iosevka", "s3"),
                      session("2024-05-06T12:40:00", "Lunch order: ramen near the office", "s4"),
                      session("2024-05-21T08:15:00", "Retro moved to Thursdays at 16:00", "s5")});
}

TEST_F(CardLociRetrieval, TheLocalEngineAndTheFakeOllamaAnswerFromTheSessions) {
  // The fake server has to outlive all the probe runs of this test, since the last one is given
  // its address as well.
  testsupport::FakeOllama ollama;
  const Json embedder{{"kind", "ollama"}};
  const Json semantic{{"embedder", embedder}, {"embedding_model", "nomic-embed-text"}};
  const char* why = "Why did the staging deploy break?";
  // Starts from the semantic options, so the reranked call also embeds its question and differs
  // from the plain one only by the reranker.
  Json reranked = semantic;
  reranked["reranker"] = Json{{"scores", Json::object()}};
  reranked["reranker_version"] = "r/1";
  Json index{{"fn", "index_surface_embeddings"}, {"embedding_model", "nomic-embed-text"}, {"embedder", embedder}};
  index.update(scope());
  // The order matters: the index can embed only sources that are already stored, and the semantic
  // retrievals need those embeddings. The state event comes after the two surface questions, just
  // ahead of the question it answers.
  const auto out = probe({{{"fn", "card_loci.apply_schema"}}, ingest(five_sessions()), index, retrieve(why, semantic),
                          retrieve(why, reranked), deploy("set", "2024-05-01", "d1"),
                          retrieve("What is the current deploy target of the project?", semantic)},
                         {"--ollama", ollama.base_url()});
  // All five sessions must have been embedded before the semantic scores further down mean
  // anything.
  ASSERT_EQ(out[2]["result"]["indexed"], 5) << out[2];
  const Json& surface = out[3]["result"];
  ASSERT_EQ(surface["authority"], "surface") << surface;
  ASSERT_FALSE(surface["evidence"].empty());
  EXPECT_NE(surface["evidence"][0]["source_quote"].get<std::string>().find("DATABASE_URL"), std::string::npos);
  // A score that is not null shows that the stored embedding of this item was compared with the
  // question.
  EXPECT_NE(surface["evidence"][0]["semantic_score"], nullptr);
  EXPECT_EQ(out[3]["embed_calls"].size(), 1u);  // the question, once
  const Json& rr = out[4];
  // Here the plan did ask for a rerank stage, so the reranker is called once, unlike the scripted
  // run where it was configured and not used.
  EXPECT_EQ(rr["rerank_calls"].size(), 1u) << rr;
  EXPECT_TRUE(rr["result"]["reason"].get<std::string>().ends_with("_evidence_reranked")) << rr["result"]["reason"];
  const Json& canonical = out[6]["result"];
  EXPECT_EQ(canonical["authority"], "canonical") << canonical;
  // The packets go to the renderer exactly as retrieval returned them, so this also shows that
  // their hashes are accepted there.
  const auto rendered = probe({{{"fn", "render_context"}, {"packet", surface}}, {{"fn", "render_context"}, {"packet", canonical}}});
  EXPECT_TRUE(rendered[0].get<std::string>().starts_with("[SOURCE-BOUND EVIDENCE — NON-AUTHORITATIVE]\n")) << rendered[0];
  EXPECT_NE(rendered[0].get<std::string>().find("DATABASE_URL"), std::string::npos);
  // The newlines on both sides make sure that the value fills a line of its own.
  EXPECT_NE(rendered[1].get<std::string>().find("\nvalue: \"prod-us\"\n"), std::string::npos) << rendered[1];
  expect_verified({surface, rr["result"], canonical});

  // Without this installation's key the plan cannot be had: an abstention.
  testsupport::UserHome home;
  // The new home brings its own environment, so the product is set there again.
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  // An ordinary file takes the place of the configuration directory, so nothing beneath that path
  // can be opened.
  testsupport::UserHome::write(home.config_dir(), "a file where the configuration directory belongs");
  // The question, the database and the model server are those that gave cited evidence above. The
  // home is what changed, so the abstention comes from the missing plan and not from missing
  // sources.
  const Json keyless = probe({retrieve(why, semantic)}, {"--ollama", ollama.base_url()})[0]["result"];
  EXPECT_EQ(keyless["answer_policy"], "abstain_policy_unavailable") << keyless;
  EXPECT_EQ(keyless["reason"], "private_card_loci_policy:decision_service_unavailable");
  // The matching session is still stored, but without a plan its quotation is not handed out.
  EXPECT_EQ(keyless["evidence"], Json::array());
}

}  // namespace
