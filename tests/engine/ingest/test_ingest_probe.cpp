// The ingest functions of the engine probe, as a later caller (the core's
// ingest route) drives them: commit, replay, audit read and chain report.
#include <gtest/gtest.h>

#include "support/engine_probe.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

using Json = nlohmann::ordered_json;

// One probe run answers the requests in order against the same database file, so the second commit
// meets the row the first one left and comes back as a replay. out[i] belongs to the i-th request:
// a request inserted in the middle shifts the indexes of those behind it.
TEST(IngestProbe, CommitReplayReadAndVerify) {
  testsupport::UserHome home;
  const std::string db = (home.path() / "core.db").string();
  const Json envelope = Json::parse(R"({"project_id":"p","items":[{"kind":"episode","text":"h\u00e9llo"}]})");
  const auto out = testsupport::run_engine_probe(
      {{{"fn", "envelope_id"}, {"envelope", envelope}},
       {{"fn", "commit_envelope"}, {"envelope", envelope}},
       {{"fn", "commit_envelope"}, {"envelope", envelope}},
       {{"fn", "verify_ack_chain"}, {"project_id", "p"}},
       {{"fn", "commit_envelope"}, {"envelope", Json::parse(R"({"project_id":"p","items":[]})")}},
       {{"fn", "recover_pending_envelopes"}, {"limit", 0}},
       {{"fn", "hash_embed"}, {"text", "a"}, {"dim", 4}}},
      {"--db", db});
  const std::string id = out[0]["envelope_id"];
  EXPECT_EQ(out[1]["envelope_id"], id);
  EXPECT_EQ(out[1]["replayed"], false);
  EXPECT_EQ(out[2]["replayed"], true);
  EXPECT_EQ(out[2]["ack_hash"], out[1]["ack_hash"]);
  EXPECT_EQ(out[3]["ok"], true);
  EXPECT_EQ(out[3]["head"], out[1]["ack_hash"]);
  // The empty item list and the zero limit each put an error in their own slot, and the request
  // after them is still answered.
  EXPECT_TRUE(out[4].contains("error")) << out[4];
  EXPECT_TRUE(out[5].contains("error")) << out[5];
  EXPECT_EQ(out[6].size(), 4u);
  // Read back by id, the acknowledgement says replayed although the commit that stored it said
  // false.
  const auto read = testsupport::probe_call({{"fn", "get_ack"}, {"envelope_id", id}}, {"--db", db});
  EXPECT_EQ(read["replayed"], true);
}

}  // namespace
