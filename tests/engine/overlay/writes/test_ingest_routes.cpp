// The audited ingest routes on the real core application: commit, replay,
// read-back and chain verification; the 422 of envelopes that do not
// validate; idempotency keys; parallel posts of one envelope; capture with a
// damaged pending journal, and no recovery pass or ceiling without capture;
// the core's Host, Origin and size policy in front
// of the routes; and the cached model-server probe (both models required).
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "../../../core/api/core_db_server.hpp"
#include "common/pytext.hpp"
#include "support/log_capture.hpp"
#include "support/user_home.hpp"
#include "engine/ingest/schema_v0.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/overlay/writes/ingest_routes.hpp"
#include "engine/overlay/mount.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace engine::overlay;
using core::pricing::OllamaCheckOptions;
using core::pricing::OllamaHealth;
using core::pricing::OllamaStatus;

// One valid envelope with a single item. Posting it unchanged is a replay, so tests that need a
// new commit vary it through `envelope_with`.
const json H_BODY = json::parse(
    R"({"project_id":"h","items":[{"kind":"assertion","subject":"db","relation":"port is","object":"5432"}]})");

// Works on a copy. Another object value makes another payload and so another envelope. No key
// leaves the field out, whereas an empty string sends it empty, which is a case of its own.
json envelope_with(const std::string& object, std::optional<std::string> key = std::nullopt) {
  json body = H_BODY;
  body["items"][0]["object"] = object;
  if (key) body["idempotency_key"] = *key;
  return body;
}

// Opens a new connection for each query, so it sees only what the server has committed. The result
// is dereferenced unchecked, which suits count(*) because that always returns a row.
std::int64_t count(const testsupport::CoreDbServer& s, const std::string& sql) {
  auto conn = s.conn();
  return conn.scalar(sql)->as_int();
}

// Mounts the whole overlay with the model probe switched off and capture off by default; tests
// that need capture set its variables themselves.
class IngestRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two governance variables are cleared so that values from the developer's shell cannot
    // turn capture on or change its ceiling.
    home.env.set("QUILLMERE_PRODUCT", "scrivan")
        .set("QUILLMERE_INGEST_NO_LLM", "1")
        .unset("QUILLMERE_GOVERNANCE_PRODUCT")
        .unset("QUILLMERE_GOVERNANCE_MAX_UNDELIVERED");
    mount(s.app, {.db_path = [this] { return s.db; }});
  }

  // Expects 200 even for a refused envelope, since such errors travel in the body. Callers must
  // check "status"; requests meant to end in 422 go through `s.request` instead.
  json post(const json& body) {
    const auto answer = s.post("/ingest/v0", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }
  json get(const std::string& target) {
    const auto answer = s.request("GET", target);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }

  testsupport::UserHome home;
  testsupport::CoreDbServer s;
};

TEST_F(IngestRoutes, CommitsReplaysReadsBackAndVerifiesTheChain) {
  // Nothing ingested yet: the transport's tables do not exist, so there is no
  // chain to verify (and verification creates nothing).
  const json fresh = get("/ingest/v0/chain?project_id=h");
  EXPECT_EQ(fresh["status"], "error") << fresh;
  EXPECT_FALSE(fresh.contains("chain")) << fresh;
  // Asking for the chain must not create the tables as a side effect.
  EXPECT_EQ(count(s, "SELECT count(*) FROM sqlite_master WHERE name = 'ingest_envelopes'"), 0);

  const json first = post(H_BODY);
  ASSERT_EQ(first["status"], "committed") << first;
  // A reference into `first`, which therefore has to outlive every later use of `ack`.
  const json& ack = first["ack"];
  EXPECT_EQ(ack["project_id"], "h");
  // The hash embedder follows from the no-LLM switch set in SetUp.
  EXPECT_EQ(ack["embed_mode"], "hash_v1");
  EXPECT_EQ(ack["replayed"], false);
  ASSERT_EQ(ack["items"].size(), 1u);
  EXPECT_EQ(ack["items"][0]["status"], "committed") << ack;
  EXPECT_TRUE(ack["items"][0]["decision"].is_string()) << ack;
  EXPECT_TRUE(ack["items"][0]["episode_id"].is_number_integer()) << ack;
  // Taken between the first post and its replay, so that any episode added by the replay would
  // show.
  const auto episodes = count(s, "SELECT count(*) FROM episodes");

  const json again = post(H_BODY);
  ASSERT_EQ(again["status"], "committed");
  EXPECT_EQ(again["ack"]["replayed"], true);
  // The same hash as before: a replay answers with the acknowledgement of the first commit and
  // only marks it as replayed.
  EXPECT_EQ(again["ack"]["ack_hash"], ack["ack_hash"]);
  EXPECT_EQ(count(s, "SELECT count(*) FROM episodes"), episodes);  // nothing routed again

  const std::string id = ack["envelope_id"].get<std::string>();
  const json read = get("/ingest/v0/envelope/" + id);
  EXPECT_EQ(read["status"], "committed");
  EXPECT_EQ(read["ack"]["ack_hash"], ack["ack_hash"]);
  // An unknown id is an ordinary 200 reply with its own status, not a 404.
  EXPECT_EQ(get("/ingest/v0/envelope/nope"), json::parse(R"({"status":"not_found","envelope_id":"nope"})"));

  const json chain = get("/ingest/v0/chain?project_id=h");
  EXPECT_EQ(chain["status"], "ok");
  EXPECT_EQ(chain["chain"]["ok"], true);
  // Still one link after two posts, because a replay does not extend the chain; the head is
  // therefore the hash of the only acknowledgement.
  EXPECT_EQ(chain["chain"]["count"], 1);
  EXPECT_EQ(chain["chain"]["head"], ack["ack_hash"]);
  EXPECT_EQ(get("/ingest/v0/chain")["chain"]["count"], 0);  // project "default"

  // A broken chain still answers "ok"; the report says it is broken.
  {
    auto conn = s.conn();
    // Changes the project name inside the stored acknowledgement from "h" to "x" and leaves its
    // recorded hash alone, so the two no longer agree.
    conn.execute("UPDATE ingest_envelopes SET ack_json = replace(ack_json, '\"h\"', '\"x\"')");
    conn.commit();
  }
  const json broken = get("/ingest/v0/chain?project_id=h");
  EXPECT_EQ(broken["status"], "ok");
  EXPECT_EQ(broken["chain"]["ok"], false) << broken;
  EXPECT_FALSE(broken["chain"]["broken_at"].is_null());
}

TEST_F(IngestRoutes, EnvelopesThatDoNotValidateAre422WithNothingStored) {
  json items = json::array();
  for (int i = 0; i < 257; ++i) items.push_back({{"kind", "episode"}, {"text", "t" + std::to_string(i)}});
  json unknown = H_BODY;
  unknown["colour"] = "red";
  json too_many = H_BODY;
  too_many["items"] = items;
  json importance = H_BODY;
  importance["items"][0]["importance"] = 11;
  json none = H_BODY;
  none["items"] = json::array();
  // Bodies are kept as text because one case is cut-off JSON that no `json` value could hold.
  // `loc_part` is a word the reply must contain, so that a 422 for another cause does not pass.
  const struct {
    std::string name;
    std::string body;
    std::string loc_part;
  } cases[] = {{"unknown key", unknown.dump(), "colour"},
               {"257 items", too_many.dump(), "items"},
               {"importance 11", importance.dump(), "importance"},
               {"no items", none.dump(), "items"},
               {"not JSON", "{\"project_id\":", "body"},
               {"not an object", "[1]", "body"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = s.request("POST", "/ingest/v0", c.body);
    EXPECT_EQ(answer.status, 422) << answer.body;
    EXPECT_NE(answer.body.find(c.loc_part), std::string::npos) << answer.body;
  }
  // The table does not even exist afterwards, so validation comes before the transport touches the
  // database.
  EXPECT_EQ(count(s, "SELECT count(*) FROM sqlite_master WHERE name = 'ingest_envelopes'"), 0);
}

TEST_F(IngestRoutes, IdempotencyKeysBindOnePayload) {
  ASSERT_EQ(post(envelope_with("5432", "k1"))["status"], "committed");
  // Same key, different object. The key stays with the first payload, and the second one is
  // refused rather than replayed or overwritten.
  const json other = post(envelope_with("6543", "k1"));
  ASSERT_EQ(other["status"], "error") << other;
  const std::string reason = other["reason"].get<std::string>();
  // `rfind` with position 0 can match only at the start, so this is a prefix test. The envelope id
  // that follows is shortened with an ellipsis, which is why the text is checked in two pieces.
  EXPECT_EQ(reason.rfind("idempotency_key 'k1' is bound to envelope ", 0), 0u) << reason;
  EXPECT_NE(reason.find("\u2026, not this payload"), std::string::npos) << reason;

  // The empty key binds nothing: both envelopes commit.
  EXPECT_EQ(post(envelope_with("1", ""))["status"], "committed");
  EXPECT_EQ(post(envelope_with("2", ""))["status"], "committed");

  // An error text over 500 characters is cut to exactly 500 characters
  // (characters, not bytes: the key is made of two-byte letters).
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\u00e9";
  ASSERT_EQ(post(envelope_with("7", wide))["status"], "committed");
  // The reason quotes the key, and 600 letters alone exceed the limit. With the wording checked
  // above, 17 characters come before the key, so some 480 letters fit and the text takes roughly
  // 980 bytes. A cut counted in bytes would leave only about half as many characters and could
  // split a letter.
  const json cut = post(envelope_with("8", wide));
  ASSERT_EQ(cut["status"], "error");
  const std::string text = cut["reason"].get<std::string>();
  EXPECT_EQ(common::cp_len(text), 500u);
  EXPECT_GT(text.size(), 500u);  // two-byte letters: more bytes than characters
}

// A database that is locked past the wait, or too full for the ingest's
// tables, is the envelope's own error answer (200, "status": "error"),
// which is what its writers read; nothing of the envelope is stored, and
// the next post commits.
TEST_F(IngestRoutes, ALockedOrFullDatabaseIsTheEnvelopesErrorAnswer) {
  struct Case {
    std::string name;
    // Applied to the connection that serves the request, so the limit hits the ingest and not the
    // connections the test opens for itself.
    std::function<void(core::Connection&)> request_conn;
    bool hold_lock;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"full",
       [](core::Connection& c) {
         const std::int64_t pages = c.scalar("PRAGMA page_count")->as_int();
         c.execute("PRAGMA max_page_count = " + std::to_string(pages));
       },
       false, "database or disk is full"},
      {"locked by another writer", [](core::Connection& c) { c.execute("PRAGMA busy_timeout = 0"); }, true,
       "database is locked"},
  };
  // Looks for the table first, since counting rows in a table that does not exist would be an SQL
  // error.
  const auto stored = [this] {
    return count(s, "SELECT count(*) FROM sqlite_master WHERE name = 'ingest_envelopes'") == 0
               ? 0
               : count(s, "SELECT count(*) FROM ingest_envelopes");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the lock is taken, because an exclusive lock can block readers too.
    const std::int64_t before = stored();
    std::optional<core::Connection> holder;
    if (c.hold_lock) {
      holder.emplace(s.conn());
      // Takes the lock immediately; a plain BEGIN would wait for the first statement and leave the
      // request free to write.
      holder->execute("BEGIN EXCLUSIVE");
    }
    s.on_request_conn = c.request_conn;
    const json answer = post(envelope_with("2" + c.name));
    s.on_request_conn = nullptr;
    // Must be released before `stored()` and the next post, which would run into the same lock.
    if (holder) holder->rollback();
    EXPECT_EQ(answer["status"], "error") << answer;
    EXPECT_EQ(answer["reason"], c.reason) << answer;
    EXPECT_EQ(stored(), before);
    // The prefixes 2 and 3 keep all four envelopes different, so this success is a real commit and
    // not a replay.
    EXPECT_EQ(post(envelope_with("3" + c.name))["status"], "committed");
  }
}

TEST_F(IngestRoutes, SixteenParallelPostsOfOneEnvelopeCommitOnce) {
  std::vector<std::future<json>> replies;
  // `std::launch::async` forces a thread for each post; the default policy could defer them and
  // run them one after another in `get()`.
  for (int i = 0; i < 16; ++i)
    replies.push_back(std::async(std::launch::async, [this] { return s.post("/ingest/v0", H_BODY).json(); }));
  int committed = 0;
  int replayed = 0;
  for (auto& r : replies) {
    const json got = r.get();
    ASSERT_EQ(got["status"], "committed") << got;
    (got["ack"]["replayed"] == true ? replayed : committed)++;
  }
  // One request wins and the other 15 must get its acknowledgement, not an error about a busy or
  // half-written envelope. The counts below confirm that the item was routed once.
  EXPECT_EQ(committed, 1);
  EXPECT_EQ(replayed, 15);
  EXPECT_EQ(count(s, "SELECT count(*) FROM ingest_envelopes WHERE status = 'committed'"), 1);
  EXPECT_EQ(count(s, "SELECT count(*) FROM episodes"), 1);
  EXPECT_EQ(get("/ingest/v0/chain?project_id=h")["chain"]["count"], 1);
}

TEST_F(IngestRoutes, AnInvalidCaptureProductFailsEveryPost) {
  // Set after mounting and still effective, so the product is read with the request and not fixed
  // at mount.
  home.env.set("QUILLMERE_GOVERNANCE_PRODUCT", "bogus");
  testsupport::LogCapture logs(OVERLAY_LOGGER);
  const json got = post(H_BODY);
  EXPECT_EQ(got, json::parse(R"({"status":"error","reason":"governance product must be one of: coding, conversational"})"));
  EXPECT_NE(logs.text().find("ingest/v0 failed: governance product must be one of"), std::string::npos) << logs.text();
  // With a valid product the ceiling is looked at next, and 0 lies just below its range. Without
  // capture the same value does no harm, as a later test shows.
  home.env.set("QUILLMERE_GOVERNANCE_PRODUCT", "coding").set("QUILLMERE_GOVERNANCE_MAX_UNDELIVERED", "0");
  EXPECT_EQ(post(H_BODY)["reason"], "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED must be between 1 and 10000000");
}

TEST_F(IngestRoutes, ADamagedPendingJournalIsSkippedNamedAndLeftPending) {
  home.env.set("QUILLMERE_GOVERNANCE_PRODUCT", "coding");
  const auto stuck = engine::ingest::IngestEnvelope::from_json(envelope_with("1111"));
  {
    auto conn = s.conn();
    engine::ingest::CommitOptions options;
    options.governance_product = "coding";
    // Throws at a named point inside the commit, after the outbox row is inserted but before the
    // envelope is finished. That leaves a pending envelope like one from a process that died
    // there.
    options.fault_injector = [](std::string_view point) {
      if (point == "after_governance_outbox_insert") throw std::runtime_error("crash");
    };
    EXPECT_THROW(engine::ingest::commit_envelope(conn, stuck, options), std::runtime_error);
    // Alters the stored payload of the pending envelope so that it no longer matches the id it was
    // stored under. Recovery must notice this and not commit the changed text.
    conn.execute("UPDATE ingest_envelopes SET envelope_json = replace(envelope_json, '1111', '2222')");
    conn.commit();
  }
  // The skip is reported by the transport's own logger, so capturing the overlay's logger would
  // not show it.
  testsupport::LogCapture logs("tessary_orvo.ingest.transport");
  const json got = post(H_BODY);
  // One bad journal entry must not block new envelopes: the recovery pass skips it, and the posted
  // one commits.
  ASSERT_EQ(got["status"], "committed") << got;
  EXPECT_NE(logs.text().find("skipping pending envelope " + stuck.envelope_id()), std::string::npos) << logs.text();
  auto conn = s.conn();
  EXPECT_EQ(conn.scalar("SELECT status FROM ingest_envelopes WHERE envelope_id = ?", {stuck.envelope_id()})->as_text(),
            "pending");
  // A pending envelope has no acknowledgement to return, so readers get the same answer as for an
  // unknown id.
  EXPECT_EQ(get("/ingest/v0/envelope/" + stuck.envelope_id())["status"], "not_found");
}

TEST_F(IngestRoutes, WithoutCaptureNoRecoveryRunsAndTheCeilingIsNotRead) {
  // A ceiling that would fail every post if it were read.
  home.env.set("QUILLMERE_GOVERNANCE_MAX_UNDELIVERED", "0");
  const auto stuck = engine::ingest::IngestEnvelope::from_json(envelope_with("1111"));
  {
    auto conn = s.conn();
    engine::ingest::CommitOptions options;
    // Stops after the item is committed but before the envelope is. Nothing is damaged here, so a
    // recovery pass would have been able to finish it; that it stays pending below shows that none
    // ran.
    options.fault_injector = [](std::string_view point) {
      if (point == "after_item_commit") throw std::runtime_error("crash");
    };
    EXPECT_THROW(engine::ingest::commit_envelope(conn, stuck, options), std::runtime_error);
  }
  const json got = post(H_BODY);
  ASSERT_EQ(got["status"], "committed") << got;
  auto conn = s.conn();
  EXPECT_EQ(conn.scalar("SELECT status FROM ingest_envelopes WHERE envelope_id = ?", {stuck.envelope_id()})->as_text(),
            "pending");
  // Without capture not even the outbox table is created.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'governance_outbox'")->as_int(), 0);
}

TEST_F(IngestRoutes, ForeignPagesHostsAndOversizedBodiesStoreNothing) {
  const std::string body = H_BODY.dump();
  // Writes the request by hand because the test has to choose the Host and Origin headers itself.
  // `extra` must be empty or whole header lines ending in CRLF, or the headers after it are
  // garbled.
  const auto send = [&](const std::string& host, const std::string& extra, const std::string& payload) {
    const std::string bytes = "POST /ingest/v0 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                              "\r\n\r\n" + payload;
    return testsupport::raw_status(testsupport::raw_exchange(s.server.port(), bytes, std::chrono::seconds(30)));
  };
  const std::string local = "127.0.0.1:" + std::to_string(s.server.port());
  // The Host is right here and only the Origin is foreign; the next line reverses the roles. Each
  // check is thus seen to refuse on its own, with its own status.
  EXPECT_EQ(send(local, "Origin: https://evil.example\r\n", body), 403);
  EXPECT_EQ(send("evil.example", "", body), 400);
  std::string big = body;
  // Inserted just before the closing brace, so the body stays well-formed JSON. Its unknown key
  // would earn a 422 if it were parsed, so the 413 shows that size is judged first.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(33u * 1024 * 1024, 'a') + "\"");
  EXPECT_EQ(send(local, "", big), 413);
  EXPECT_EQ(count(s, "SELECT count(*) FROM sqlite_master WHERE name = 'ingest_envelopes'"), 0);
  EXPECT_EQ(send(local, "", body), 200);  // the same request from the machine itself
}

// The probe alone, with its clock and check injected.
class IngestRoutesProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan")
        .unset("QUILLMERE_INGEST_NO_LLM")
        .unset("QUILLMERE_GOVERNANCE_PRODUCT");
    auto conn = s.conn();
    // The overlay is not mounted here, so the schema is applied directly.
    engine::memory::store::apply_v6_schema(conn);
    _register_ingest(s.app, {.monotonic = [this] { return now; },
                             .check = [this](const OllamaCheckOptions& options) {
                               // Counted before the possible throw, so a failing probe counts as
                               // an attempt as well.
                               ++checks;
                               last = options;
                               if (fail) throw std::runtime_error("probe broke");
                               OllamaHealth health;
                               health.installed_models = models;
                               // Dereferences `configured_model`, so the route must always pass
                               // one.
                               health.status = core::pricing::classify(models, *options.configured_model);
                               return health;
                             }});
  }

  // Every call needs an object not used before in the test. A repeated one would be a replay and
  // return the embed mode of the earlier commit instead of the current one.
  std::string post_mode(const std::string& object) {
    json body = envelope_with(object);
    const json got = s.post("/ingest/v0", body).json();
    EXPECT_EQ(got["status"], "committed") << got;
    EXPECT_EQ(got["ack"]["items"][0]["status"], "committed") << got;
    return got["ack"]["embed_mode"].get<std::string>();
  }

  testsupport::UserHome home;
  testsupport::CoreDbServer s;
  // Seconds on the injected clock. It moves only when a test adds to it.
  double now = 1000.0;
  int checks = 0;
  bool fail = false;
  std::vector<std::string> models;
  OllamaCheckOptions last;
};

TEST_F(IngestRoutesProbe, ANotReadyServerIsTrustedFor30SecondsAndCommitsWithTheHashEmbedder) {
  // The judge listed, the embedding model not: not ready.
  models = {"qwen2.5-coder:7b"};
  EXPECT_EQ(post_mode("1"), "hash_v1");
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(last.configured_model, "qwen2.5-coder:7b");
  EXPECT_DOUBLE_EQ(last.timeout, 1.5);
  // These four posts come at 1005, 1010, 1015 and 1020, all within 30 seconds of the probe at
  // 1000.
  for (int i = 2; i <= 5; ++i) {
    now += 5.0;
    EXPECT_EQ(post_mode(std::to_string(i)), "hash_v1");
  }
  EXPECT_EQ(checks, 1);  // five posts within 30 s, one probe
  // The clock now reads 1030. A result is good for less than 30 seconds, so at exactly 30 it is
  // probed again.
  now += 10.0;           // 30 s after the probe
  EXPECT_EQ(post_mode("6"), "hash_v1");
  EXPECT_EQ(checks, 2);

  // A failing probe counts as not ready and is trusted as long.
  fail = true;
  // 1061 on the clock, 31 seconds after the probe at 1030. The exception is swallowed, the
  // envelope still commits, and the next post reuses the failed result.
  now += 31.0;
  EXPECT_EQ(post_mode("7"), "hash_v1");
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(post_mode("8"), "hash_v1");
  EXPECT_EQ(checks, 3);

  // Any non-empty value of the switch skips the probe, 0 included.
  home.env.set("QUILLMERE_INGEST_NO_LLM", "0");
  // The cached result has long expired and both models are now listed, so without the switch this
  // post would probe again. The unchanged count shows that the switch is what prevents it.
  now += 100.0;
  fail = false;
  models = {"qwen2.5-coder:7b", "nomic-embed-text"};
  EXPECT_EQ(post_mode("9"), "hash_v1");
  EXPECT_EQ(checks, 3);
}

}  // namespace
