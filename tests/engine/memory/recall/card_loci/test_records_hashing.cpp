// Card-and-loci records and hashes: the constants and a fresh packet, the
// three field mappings the packet hash covers, canonical JSON and times,
// the question patterns, packets stamped and checked after a change, and
// the append-only embedding table. Through engine-probe where the answer
// is a value, in the library where the record itself is looked at.
#include <gtest/gtest.h>

#include <cctype>
#include <limits>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "support/test_env.hpp"
#include "engine/memory/recall/card_loci/hashing.hpp"
#include "engine/memory/recall/card_loci/records.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::probe_error;
namespace cl = engine::memory::card_loci;

// Lists the member names in stored order. ordered_json keeps insertion order, so comparing the
// result with a fixed vector checks the sequence as well as the names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Builds one probe request by writing "fn" first and then copying the arguments beside it at the
// top level. An argument that was itself named "fn" would replace the function name.
Json call(const std::string& fn, Json args = Json::object()) {
  Json c{{"fn", fn}};
  for (auto& [k, v] : args.items()) c[k] = v;
  return c;
}

// Both requests travel in one probe run and the answers come back in request order, so answers[0]
// holds the constants and answers[1] the packet.
TEST(CardLociRecords, ConstantsAndAFreshPacket) {
  const auto answers = testsupport::run_engine_probe({call("card_loci.constants"), call("ConversationalMemoryPacket")});
  // The expected values are written out here and not taken from the headers, so editing a constant
  // in the library fails this test until the literal is changed too.
  EXPECT_EQ(answers[0]["SOURCE_ADAPTER_CONTRACT_HASH"], "87521feb87e0eb6549d2c85b2f967c8b161a5f9cf8b4e838c05c37256710a361");
  EXPECT_EQ(answers[0]["CARD_LOCI_PACKER_VERSION"], "card-loci-hybrid-packer/v2");
  EXPECT_EQ(answers[0]["CARD_LOCI_RERANKER_CONTRACT_VERSION"], "bounded-cross-encoder/v1");
  const Json& packet = answers[1];
  EXPECT_EQ(packet["ranker_version"], "hierarchical-localizer/v4");
  EXPECT_EQ(packet["packet_version"], "card-loci-memory/v5");
  EXPECT_EQ(packet["context_budget_chars"], 16000);
  // A new packet has an empty hash until _with_hash stamps it, and verify_packet answers false for
  // an empty hash.
  EXPECT_EQ(packet["packet_hash"], "");
  EXPECT_TRUE(packet["canonical_witness"].is_null());
  // An absent observation time is an empty optional and not an empty string, which can only be
  // told apart on the record itself.
  EXPECT_FALSE(cl::SourceMemory{}.observed_at.has_value());
}

// What the packet hash covers, member by member: 36 packet members (the
// hash itself left out when hashing), 26 per evidence item, 25 per witness.
TEST(CardLociRecords, TheThreeFieldMappingsTheHashCovers) {
  // The witness is optional and the evidence list starts empty, so both are filled with default
  // records first. Without that the mapping would hold null and an empty array, and there would be
  // no nested member names to compare.
  cl::ConversationalMemoryPacket packet;
  packet.canonical_witness.emplace();
  packet.evidence.emplace_back();
  const Json mapping = packet.to_json();
  // Canonical JSON sorts its keys, so the order below does not affect a hash. The set of names
  // does: adding, renaming or dropping a member changes the text that is hashed, and packets
  // stamped earlier would stop verifying.
  const std::vector<std::string> packet_keys = {
      "question", "category", "authority", "complete", "abstain", "reason", "evidence_scope_complete",
      "retrieval_context_hash", "preferred_namespace", "preferred_conversation_id", "context_budget_chars",
      "observed_before", "ranker_version", "reranker_version", "packer_version", "candidate_locations",
      "candidate_pool_n", "packed_context_chars", "whole_history_coverage", "packer_session_fraction",
      "packer_semantic_margin", "packer_min_chunks", "packer_max_chunks", "query_shape", "retrieval_route",
      "query_type_hint", "query_type_hint_mismatch", "required_evidence_slots", "covered_evidence_slots",
      "missing_evidence_slots", "answer_policy", "canonical_witness", "evidence", "query_terms", "packet_version",
      "packet_hash"};
  const std::vector<std::string> evidence_keys = {
      "evidence_id", "evidence_hash", "source_ref", "source_hash", "source_quote", "extractor_version",
      "observed_at", "valid_from", "conversation_id", "session_id", "turn_id", "namespace", "entity", "predicate",
      "promoted", "authority", "lexical_score", "semantic_score", "combined_score", "matched_terms",
      "location_rank", "within_location_rank", "base_rank", "rerank_score", "rerank_rank", "fused_score"};
  // The witness's own witness_hash is one of the members, so the packet hash covers it along with
  // the values it accompanies.
  const std::vector<std::string> witness_keys = {
      "mode", "tenant_id", "project_id", "subject_principal_id", "channel_id", "namespace", "entity", "predicate",
      "resolution", "complete", "identity_bound", "value", "valid_at", "valid_from", "observed_at", "event_id",
      "event_version", "candidate_event_ids", "source_refs", "source_hashes", "extractor_versions", "history",
      "policy_version", "witness_version", "witness_hash"};
  EXPECT_EQ(keys_of(mapping), packet_keys);
  EXPECT_EQ(keys_of(mapping["evidence"][0]), evidence_keys);
  EXPECT_EQ(keys_of(mapping["canonical_witness"]), witness_keys);
  EXPECT_EQ(mapping["evidence"][0]["authority"], "non_authoritative");
  // An item that has not been scored semantically says null, which keeps it distinct from a real
  // score of 0.0.
  EXPECT_TRUE(mapping["evidence"][0]["semantic_score"].is_null());
}

TEST(CardLociHashing, CanonicalJsonShaAndTimes) {
  const Json t = "card_loci._canonical_time";
  // This helper always sends a "value". The row for a missing value therefore builds its request
  // by hand, and expects the same empty string that a blank value gives.
  auto time = [&](const std::string& value) { return Json{{"fn", t}, {"value", value}}; };
  auto canonical = [](Json value) { return Json{{"fn", "card_loci._canonical"}, {"value", std::move(value)}}; };
  const std::string iso_refused = "observed_before must be an ISO-8601 timestamp";
  // Keys sort by code, so "A" comes before "a", at nested levels too. Floats switch to an exponent
  // at 1e16, while 1e15 is written out with ".0". Times without an offset count as UTC,
  // 10:20:30.5+02:00 becomes 08:20:30.500000Z, and a seventh fraction digit is cut and not
  // rounded, .1234567 giving .123456. Year limits apply after conversion: midnight on 0001-01-01
  // at +01:00 falls in the year before 1, and 9999-12-31T23:30 at -01:00 falls in year 10000.
  testsupport::expect_probe_table({
      {canonical(Json{{"b", 1}, {"a", Json{{"y", 1.0}, {"x", 0.00001}}}, {"A", "é/\u0001"}}),
       "{\"A\":\"é/\\u0001\",\"a\":{\"x\":1e-05,\"y\":1.0},\"b\":1}"},
      {canonical(Json::array({1e16, -0.0, 1e15, 0.5})), "[1e+16,-0.0,1000000000000000.0,0.5]"},
      {{{"fn", "card_loci._sha"}, {"value", ""}}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{{"fn", "card_loci._sha"}, {"value", "é"}}, "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"},
      {time("2024-05-01T10:20:30.5+02:00"), "2024-05-01T08:20:30.500000Z"},
      {time("20240501T102030"), "2024-05-01T10:20:30.000000Z"},
      {time("2024-W18-3"), "2024-05-01T00:00:00.000000Z"},
      {time("2024-05-01"), "2024-05-01T00:00:00.000000Z"},
      {time(" 2024-05-01T10:20:30Z\n"), "2024-05-01T10:20:30.000000Z"},
      {time("2024-05-01 10:20"), "2024-05-01T10:20:00.000000Z"},
      {time("2024-05-01T10:20:30.1234567"), "2024-05-01T10:20:30.123456Z"},
      {time(" \t "), ""},
      {Json{{"fn", t}}, ""},
      {time("yesterday"), probe_error("CardLociError", iso_refused)},
      {time("2024-05"), probe_error("CardLociError", iso_refused)},
      {time("2024-05-01T10:20:30z"), probe_error("CardLociError", iso_refused)},
      {Json{{"fn", t}, {"value", "x"}, {"field", "observed_at"}},
       probe_error("CardLociError", "observed_at must be an ISO-8601 timestamp")},
      {time("0001-01-01T00:00:00+01:00"),
       probe_error("OverflowError", "observed_before is outside the years 1 to 9999 once in UTC")},
      {time("9999-12-31T23:30:00-01:00"),
       probe_error("OverflowError", "observed_before is outside the years 1 to 9999 once in UTC")},
  });
  // JSON has no number for NaN, so the value is handed to the library directly instead of being
  // sent through the probe.
  EXPECT_THROW(cl::_canonical(Json(std::numeric_limits<double>::quiet_NaN())), common::JsonEncodeError);
}

TEST(CardLociRecords, QuestionPatternsMatchWholeWordsInAnyCase) {
  // The answer is the matched part of the text in its original case, or null when nothing matches.
  auto pattern = [](const char* name, const char* text) {
    return Json{{"fn", "card_loci.pattern"}, {"name", name}, {"text", text}};
  };
  // The null rows carry near misses: "whoever" and "island" contain "who" and "is", and "item"
  // contains "it", but none of them as a whole word. "how did it go" opens like the relational
  // question and lacks the second half, so it does not match, whereas a match such as "How did the
  // move affect" runs from the opening word to the verb.
  testsupport::expect_probe_table({
      {pattern("_QUESTION", "Did you go"), "Did"},
      {pattern("_QUESTION", "I REMEMBER that"), "REMEMBER"},
      {pattern("_QUESTION", "whoever lives on the island"), nullptr},
      {pattern("_RELATIONAL_MULTIHOP", "How did the move affect the budget"), "How did the move affect"},
      {pattern("_RELATIONAL_MULTIHOP", "how did it go"), nullptr},
      {pattern("_RELATIONAL_MULTIHOP", "the link between them"), "link between"},
      {pattern("_CONTEXT_DEPENDENT", "Is it done?"), "it"},
      {pattern("_CONTEXT_DEPENDENT", "item"), nullptr},
      {pattern("_CONTEXT_DEPENDENT", "The Latter one"), "The Latter"},
  });
}

Json stampable_packet() {
  // The witness names all 25 of its members, with nulls, an empty string and an empty list among
  // them, so those forms go through hashing as well as the filled ones.
  Json witness{{"mode", "current"}, {"tenant_id", "t"}, {"project_id", "p"}, {"subject_principal_id", "u"},
               {"channel_id", ""}, {"namespace", "prefs"}, {"entity", "user"}, {"predicate", "color"},
               {"resolution", "active"}, {"complete", true}, {"identity_bound", true}, {"value", "teal"},
               {"valid_at", nullptr}, {"valid_from", "2024-03-01T00:00:00.000000Z"}, {"observed_at", nullptr},
               {"event_id", 1}, {"event_version", 1}, {"candidate_event_ids", {1}}, {"source_refs", {"r"}},
               {"source_hashes", {std::string(64, '0')}}, {"extractor_versions", {"x/1"}}, {"history", Json::array()},
               {"policy_version", "p/1"}, {"witness_version", "authoritative-state-witness/v1"},
               {"witness_hash", std::string(64, 'a')}};
  Json evidence{{"evidence_id", "e1"}, {"source_quote", "We moved to Lisbon. It rained."},
                {"semantic_score", 0.5}, {"matched_terms", {"lisbon"}}};
  // The inner location is spelled with Json::array because a braced pair of strings would be read
  // as an object member, giving {"c1":"s1"} where a list of two is meant. The evidence item
  // appears twice so that a test can change the second one alone and show that the hash reaches
  // past the first.
  return Json{{"question", "Where did we move?"},
              {"authority", "surface"},
              {"candidate_locations", Json::array({Json::array({"c1", "s1"})})},
              {"canonical_witness", witness},
              {"evidence", {evidence, evidence}},
              {"query_terms", {"move"}}};
}

TEST(CardLociHashing, AStampedPacketVerifiesUntilAnyNestedFieldChanges) {
  // Stamped once and shared by the rows below. Stamping the same input again must give an equal
  // packet, so nothing that varies between runs may enter the hash.
  const Json stamped = testsupport::probe_call({{"fn", "_with_hash"}, {"packet", stampable_packet()}});
  // The member is looked for before it is read, because indexing a const object with a missing key
  // is undefined in this JSON library. If the probe answered with an error, the dump shows it.
  ASSERT_TRUE(stamped.contains("packet_hash") && stamped["packet_hash"].is_string()) << stamped.dump();
  // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits.
  ASSERT_EQ(stamped["packet_hash"].get<std::string>().size(), 64u) << stamped.dump();
  // Edits a copy and leaves the old hash in place, so the request differs from a valid one in just
  // the edited member. The shared packet stays as it was for the next row.
  auto changed = [&](auto edit) {
    Json p = stamped;
    edit(p);
    return Json{{"fn", "verify_packet"}, {"packet", p}};
  };
  // Infinity has no JSON number, so it is sent as text. The refusal speaks of a float value, which
  // shows that the probe turns the text into a number before hashing; a plain string would have
  // been encoded without complaint.
  Json infinite = stampable_packet();
  infinite["evidence"][1]["semantic_score"] = "Infinity";
  testsupport::expect_probe_table({
      {Json{{"fn", "verify_packet"}, {"packet", stamped}}, true},
      {Json{{"fn", "_with_hash"}, {"packet", stampable_packet()}}, stamped},
      {changed([](Json& p) { p["evidence"][1]["source_quote"] = "We moved to Porto. It rained."; }), false},
      {changed([](Json& p) { p["canonical_witness"]["value"] = "blue"; }), false},
      {changed([](Json& p) { p["canonical_witness"]["witness_hash"] = std::string(64, 'b'); }), false},
      {changed([](Json& p) { p["candidate_locations"][0][1] = "s2"; }), false},
      {changed([](Json& p) {
         // The upper-case form spells the same 32 bytes and must still fail, because the stored
         // hash is compared as text.
         std::string upper = p["packet_hash"];
         // std::toupper is undefined for negative values other than EOF, and plain char may be
         // signed, hence the cast to unsigned char first.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p["packet_hash"] = upper;
       }),
       false},
      {changed([](Json& p) { p["packet_hash"] = ""; }), false},
      {Json{{"fn", "_with_hash"}, {"packet", infinite}},
       probe_error("JsonEncodeError", "Out of range float values are not JSON compliant")},
  });
}

// The packet hash against Python's own canonical JSON and SHA-256, for
// quotations and scores whose text is easy to get wrong.
TEST(CardLociHashing, PacketHashesAgreeWithAnIndependentOracle) {
  Json packet = stampable_packet();
  // The witness value may be any JSON. This one has its keys out of order, a null, a non-ASCII
  // letter and a float that needs an exponent, so sorting and number text are tested below the top
  // level.
  packet["canonical_witness"]["value"] = Json{{"z", Json::array({1.5, nullptr, "é"})}, {"a", {{"b", 1e16}}}};
  // The quotation mixes characters that must be escaped (newline, tab, quote, backslash, U+0001)
  // with ones that must pass through as UTF-8 (U+007F, the accented letter, the emoji). The
  // matched terms are out of alphabetical order on purpose: object keys are sorted, but a list has
  // to keep its order.
  Json odd{{"evidence_id", "e\u00e9\u4e2d"},
           {"source_quote", "line\nbreak \t tab \"quoted\" back\\slash \u007f del \u0001 ctl \U0001F600 emoji"},
           {"lexical_score", 1e-05},
           {"semantic_score", nullptr},
           {"combined_score", 0.1},
           {"fused_score", 123456789.123},
           {"rerank_score", -2.5},
           {"matched_terms", {"zeta", "alpha"}},
           {"promoted", true},
           {"location_rank", 7}};
  packet["evidence"].push_back(odd);
  // A second packet with an empty evidence list checks that "[]" is written the same way on both
  // sides.
  Json empty = stampable_packet();
  empty["evidence"] = Json::array();
  std::vector<Json> stamped;
  // The stamped packets are collected in input order, which is the order in which the script
  // prints its digests.
  for (const auto& p : {packet, empty}) stamped.push_back(testsupport::probe_call({{"fn", "_with_hash"}, {"packet", p}}));
  // Python parses the stamped packets from standard input, removes packet_hash, since the hash
  // does not cover itself, and encodes the rest again with its own rules. Number text and escapes
  // are thus produced anew from the parsed values and not copied from the probe's output.
  const auto run = testsupport::run_program(
      "/usr/bin/env",
      {"python3", "-c",
       "import hashlib,json,sys\n"
       "for p in json.load(sys.stdin):\n"
       "    p.pop('packet_hash')\n"
       "    text = json.dumps(p, sort_keys=True, separators=(',', ':'), ensure_ascii=False, allow_nan=False)\n"
       "    print(hashlib.sha256(text.encode('utf-8')).hexdigest())\n"},
      {}, common::dumps(Json(stamped)));
  // A missing interpreter or a script error, such as a packet without packet_hash, ends with a
  // non-zero status. Stopping here shows its error text instead of a confusing mismatch of
  // digests.
  ASSERT_EQ(run.status, 0) << run.err;
  // print ends each digest with a newline, so the expected text has one after the last digest too.
  EXPECT_EQ(run.out, stamped[0]["packet_hash"].get<std::string>() + "\n" + stamped[1]["packet_hash"].get<std::string>() + "\n");
}

TEST(CardLociSchema, TheEmbeddingTableIsInstalledOnceAndRefusesChanges) {
  testsupport::TempDir dir;
  const std::string db = (dir.path() / "core.db").string();
  // The embedding schema is applied twice in a row. The second call has to answer null like the
  // first, so applying it again is not an error.
  const auto answers = testsupport::run_engine_probe(
      {call("apply_state_index_schema"), call("card_loci.apply_schema"), call("card_loci.apply_schema")}, {"--db", db});
  for (const auto& a : answers) EXPECT_TRUE(a.is_null()) << a.dump();
  core::Connection conn(db);
  // SQLite adds its own sqlite_autoindex entries for UNIQUE and PRIMARY KEY constraints, so these
  // are filtered out and the count covers the declared objects. It is still 4 after the second
  // application.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM sqlite_master WHERE tbl_name='memory_card_loci_embeddings' AND "
                         "name NOT LIKE 'sqlite_autoindex%'")->as_int(),
            4);  // table, index, two triggers
  conn.execute("INSERT INTO memory_card_loci_embeddings(evidence_id,evidence_hash,embedding_model,embedding_dim,embedding) "
               "VALUES ('e','h','m',1,x'0000803f')");
  // Same evidence and same hash under another model: this must be accepted, since one item may
  // have an embedding per model.
  conn.execute("INSERT INTO memory_card_loci_embeddings(evidence_id,evidence_hash,embedding_model,embedding_dim,embedding) "
               "VALUES ('e','h','m2',1,x'0000803f')");
  // The two rows must be committed before the refusals, because the rollback after each refused
  // statement would otherwise remove them. They must also exist for the UPDATE and DELETE cases:
  // SQLite triggers fire per row, so on an empty table nothing would be refused.
  conn.commit();
  struct Case {
    const char* sql;
    const char* message;
  };
  // The UPDATE assigns a column to itself, so even a change without effect is refused. The first
  // INSERT repeats the key of a stored row. The second uses a new evidence_id with embedding_dim
  // 0, so uniqueness cannot be the reason it fails.
  for (const Case& c : {Case{"UPDATE memory_card_loci_embeddings SET embedding_dim=embedding_dim", "memory_card_loci_embeddings is append-only"},
                        Case{"DELETE FROM memory_card_loci_embeddings", "memory_card_loci_embeddings is append-only"},
                        Case{"INSERT INTO memory_card_loci_embeddings(evidence_id,evidence_hash,embedding_model,embedding_dim,embedding) VALUES ('e','h','m',1,x'00')", "UNIQUE constraint failed"},
                        Case{"INSERT INTO memory_card_loci_embeddings(evidence_id,evidence_hash,embedding_model,embedding_dim,embedding) VALUES ('f','h','m',0,x'00')", "CHECK constraint failed"}}) {
    try {
      conn.execute(c.sql);
      // Reached only when the statement went through. The failure is recorded without ending the
      // test, so the remaining cases still run.
      ADD_FAILURE() << c.sql << " was not refused";
    } catch (const core::Error& e) {
      // SQLite appends details such as column names to its constraint messages, so the expected
      // text is searched for inside the message.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.sql << ": " << e.what();
    }
    // Ends whatever transaction the statement opened, so that the next case starts from the
    // committed rows.
    conn.rollback();
  }
  // Neither the refused changes nor the refused inserts left a trace: the two committed rows are
  // still there.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM memory_card_loci_embeddings")->as_int(), 2);
}

}  // namespace
