// The overlay on the real core application: mounting (once, also over a
// database it cannot open), /context/injection with its fallbacks, the
// combining rule and its answer to whether a block is still current,
// /context/v0 with its paths and checks, the core's Origin check in front
// of both, and the request path's embedder against a fake model server.
#include <gtest/gtest.h>

#include "common/hashing.hpp"
#include "core/api/core_db_server.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "engine/file_events/file_event_dedup.hpp"
#include "engine/memory/code/code_recall/code_index_cache.hpp"
#include "support/fake_ollama.hpp"
#include "support/log_capture.hpp"
#include "support/memory_seed.hpp"
#include "support/user_home.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/overlay/mount.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace engine::overlay;

// The ordered JSON type keeps insertion order, so comparing this list checks the order of the
// members as well as their names.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [key, value] : j.items()) out.push_back(key);
  return out;
}

// Runs the overlay on a real core server and records the arguments of each block build, so a test
// can tell whether a request built a block and with which settings.
class OverlayRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    // This fixture starts no model server, so the address points at a loopback port where the
    // tests expect no help from embeddings.
    home.env.set("OLLAMA_BASE_URL", "http://127.0.0.1:9");
    // Reset before mounting and again after the test, so that install key state held by the
    // process does not pass from one test to the next.
    engine::memory::decisions::reset_process_install_key();
    mount(s.app, {.db_path = [this] { return s.db; },
                  .context = {.clock = &s.clock, .on_build = [this](const auto& args) { builds.push_back(args); }}});
  }
  void TearDown() override { engine::memory::decisions::reset_process_install_key(); }

  // Stores the locked rules of project p1, one per line of the text. The commit comes before any
  // request, so that the server's reads can see the row.
  void rules(const std::string& text) {
    auto conn = s.conn();
    conn.execute("INSERT INTO project_invariants VALUES('p1', ?, '2026-01-01T00:00:00Z')", {text});
    conn.commit();
  }

  testsupport::UserHome home;
  testsupport::CoreDbServer s;
  // Grows by one with each build. Tests clear it before a request whose build they want to look at
  // alone.
  std::vector<engine::memory::context::BuildArgs> builds;
};

TEST_F(OverlayRoutes, MountsOnceAndReplacesTheCoresRoute) {
  // SetUp has already mounted the overlay on this application. The second call must leave one
  // route per path, even with a database path that does not exist.
  mount(s.app, {.db_path = [] { return std::filesystem::path("/nonexistent/dir/core.db"); }});
  int injection = 0, v0 = 0;
  for (const auto& route : s.app.routes()) {
    // The comparison adds 1 for a match and 0 otherwise, so a duplicate route would show as 2.
    injection += route.path == "/context/injection";
    v0 += route.path == "/context/v0";
  }
  EXPECT_EQ(injection, 1);
  EXPECT_EQ(v0, 1);
  EXPECT_TRUE(is_mounted(s.app));

  // A database that cannot be opened: one warning, the routes all the same.
  core::api::CoreApp other;
  // The capture has to exist before the mount below, which is when the warning is written.
  testsupport::LogCapture log(OVERLAY_LOGGER);
  mount(other, {.db_path = [] { return std::filesystem::path("/nonexistent/dir/core.db"); }});
  EXPECT_EQ(log.count("warning Orvo schema bootstrap failed (Orvo endpoints may misbehave): "), 1) << log.text();
  EXPECT_TRUE(is_mounted(other));
  EXPECT_EQ(std::count_if(other.routes().begin(), other.routes().end(),
                          [](const auto& r) { return r.path == "/context/injection" || r.path == "/context/v0"; }),
            2);
}

TEST_F(OverlayRoutes, InjectionServesTheMemoryBlockOrTheCoresBlock) {
  // Nothing: the core's own stub, six keys, and the mark of a project id
  // the registry does not hold.
  auto nothing = s.request("GET", "/context/injection?project_id=p1");
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(keys(nothing.json()), (std::vector<std::string>{"block_text", "block_hash", "block_built_at", "token_count",
                                                            "expiry_hint_s", "raw_codebase_tokens", "project_known"}));
  EXPECT_EQ(nothing.json()["project_known"], false);
  EXPECT_EQ(nothing.json()["block_hash"], "empty");
  EXPECT_EQ(nothing.json()["expiry_hint_s"], 60);
  // A build was tried even though the project has no memory; the core's stub is the fallback after
  // it came back with nothing.
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_FALSE(builds[0].embed_fn) << "no query: no embedder";
  EXPECT_FALSE(builds[0].code_index_fn);

  rules("Never edit generated files.\nUse tabs.");
  auto answer = s.request("GET", "/context/injection?project_id=p1");
  ASSERT_EQ(answer.status, 200);
  const json got = answer.json();
  EXPECT_EQ(keys(got), (std::vector<std::string>{"block_text", "block_hash", "block_built_at", "token_count",
                                                 "expiry_hint_s", "raw_codebase_tokens", "delta_text"}));
  // Every line of the block carries a numbered id, the blank one included, and each line of the
  // stored rules becomes a line of its own.
  EXPECT_EQ(got["block_text"],
            "L001 # Project memory: p1\nL002 \nL003 ## Locked rules\nL004 Never edit generated files.\nL005 Use tabs.\n");
  EXPECT_EQ(got["block_hash"], "4ff4afa965e49431");
  // The five lines have 26, 6, 21, 33 and 15 characters with their line feeds. That is 101, and
  // 101 / 4 rounds down to 25.
  EXPECT_EQ(got["token_count"], 25);  // the whole text, line ids included
  EXPECT_EQ(got["expiry_hint_s"], 300);
  EXPECT_TRUE(got["raw_codebase_tokens"].is_null());
  EXPECT_TRUE(got["delta_text"].is_null());
  EXPECT_TRUE(std::string(got["block_built_at"]).ends_with("Z"));

  // With indexed code the core's block follows the memory block.
  {
    // The inner scope ends the connection's life before the next request is sent.
    auto conn = s.conn();
    conn.execute("INSERT INTO codebase_files (project_id, path, sha1, size_bytes, token_count) VALUES "
                 "('p1', 'a.py', 'x', 1, 7)");
    conn.execute("INSERT INTO codebase_chunks (project_id, path, chunk_idx, text, token_count) VALUES "
                 "('p1', 'a.py', 0, 'def main(): pass', 7)");
    conn.commit();
  }
  const json combined = s.request("GET", "/context/injection?project_id=p1").json();
  const std::string text = combined["block_text"];
  EXPECT_TRUE(text.starts_with("L001 # Project memory: p1\n")) << text;
  // The doubled line feed is the blank line between the two blocks.
  EXPECT_NE(text.find("L005 Use tabs.\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("def main(): pass"), std::string::npos) << text;
  EXPECT_EQ(combined["expiry_hint_s"], 300);
  // This member comes from the core's block; it was null while the memory block stood alone.
  EXPECT_EQ(combined["raw_codebase_tokens"], 7);
}

TEST_F(OverlayRoutes, ForeignOriginGetsNoMemory) {
  rules("Never edit generated files.");
  // The request is written by hand so that it can carry an Origin header of another site.
  const auto out = testsupport::raw_exchange(
      s.server.port(),
      "GET /context/injection?project_id=p1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server.port()) +
          "\r\nOrigin: https://evil.example\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(10));
  EXPECT_EQ(testsupport::raw_status(out), 403);
  EXPECT_EQ(testsupport::raw_body(out).find("Never edit"), std::string::npos);
  // The refusal comes before any block is built, so the stored rules are not even gathered for
  // such a request.
  EXPECT_TRUE(builds.empty());
}

TEST_F(OverlayRoutes, ReadContract) {
  rules("Never edit generated files.");
  const json plain = s.request("GET", "/context/v0?project_id=p1").json();
  const json injection = s.request("GET", "/context/injection?project_id=p1").json();
  // The reply is the injection reply with four members put in front, in this order.
  std::vector<std::string> expected_keys{"contract", "project_id", "as_of", "status"};
  for (const auto& k : keys(injection)) expected_keys.push_back(k);
  EXPECT_EQ(keys(plain), expected_keys);
  EXPECT_EQ(plain["contract"], "vestig/v0-read");
  EXPECT_TRUE(plain["as_of"].is_null());
  EXPECT_EQ(plain["status"], "ok");
  EXPECT_EQ(plain["block_text"], injection["block_text"]);

  // One below the lowest accepted limit, one above the highest, and a value that is no number. The
  // request further down shows that 100 itself is accepted.
  for (const char* bad : {"99", "32001", "ten"}) {
    EXPECT_EQ(s.request("GET", std::string("/context/v0?project_id=p1&max_tokens=") + bad).status, 422) << bad;
  }

  // The requests above have built blocks too, and the count below must cover this one alone.
  builds.clear();
  const json direct = s.request("GET", "/context/v0?project_id=p1&max_tokens=100").json();
  EXPECT_EQ(direct["status"], "ok");
  ASSERT_EQ(builds.size(), 1u);
  // A limit below the configured budget is passed on to the build as it is.
  EXPECT_EQ(builds[0].client_max_budget, 100);
  // Having no memory is reported as a status of its own and not as an error.
  EXPECT_EQ(s.request("GET", "/context/v0?project_id=other&max_tokens=100").json()["status"], "empty");
  builds.clear();
  s.request("GET", "/context/v0?project_id=p1&max_tokens=5000");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].client_max_budget, 1800) << "a larger limit leaves the configured budget";

  // The plus sign of the offset is sent as %2B, since a bare plus in a query can be read as a
  // space. 01:00 at +02:00 is 23:00 UTC on the day before, hence January 31.
  const json as_of = s.request("GET", "/context/v0?project_id=p1&as_of=2026-02-01T01:00:00%2B02:00").json();
  EXPECT_EQ(as_of["as_of"], "2026-01-31T23:00:00Z");
  EXPECT_EQ(as_of["status"], "ok");
  EXPECT_EQ(builds.back().as_of, "2026-01-31T23:00:00Z");

  testsupport::LogCapture log(OVERLAY_LOGGER);
  const json bad = s.request("GET", "/context/v0?project_id=p1&as_of=yesterday").json();
  // The error reply has none of the block members, and as_of repeats the text as it was given
  // instead of a normalized time.
  EXPECT_EQ(keys(bad), (std::vector<std::string>{"contract", "project_id", "as_of", "status", "reason"}));
  EXPECT_EQ(bad["as_of"], "yesterday");
  EXPECT_EQ(bad["status"], "error");
  EXPECT_EQ(bad["reason"], "Invalid isoformat string: 'yesterday'");
  EXPECT_EQ(log.count("warning context/v0 failed: Invalid isoformat string: 'yesterday'"), 1) << log.text();
}

struct Exchange {
  int status = 0;
  std::string etag;  // empty: none sent
  std::string body;
};

// Sends one GET over a raw connection, so that a test sees the status, the ETag as sent and the
// body, also for a 304. An empty validator leaves out the If-None-Match header.
Exchange get_injection(const testsupport::CoreDbServer& s, const std::string& target,
                       const std::string& if_none_match = {}) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server.port()) +
                        "\r\nConnection: close\r\n";
  if (!if_none_match.empty()) request += "If-None-Match: " + if_none_match + "\r\n";
  const std::string out = testsupport::raw_exchange(s.server.port(), request + "\r\n", std::chrono::seconds(30));
  Exchange answer{testsupport::raw_status(out), {}, testsupport::raw_body(out)};
  std::string head = out.substr(0, out.find("\r\n\r\n"));
  // Header names are matched without regard to case. Lowering letters keeps the length, so a
  // position found in this copy is also valid in the original text.
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (const auto at = head.find("\r\netag: "); at != std::string::npos) {
    // The searched text is 8 characters long, line break and space included. The value is cut from
    // the original because validators are case-sensitive.
    const auto start = at + 8;
    answer.etag = out.substr(start, out.find("\r\n", start) - start);
  }
  return answer;
}

// The proxy keeps a block while the core says it is current: every write of
// what the code parts of a block are built from gives a new validator, and a
// request naming the current one is answered 304 without a block being built.
TEST_F(OverlayRoutes, InjectionTellsWhetherTheKeptBlockIsStillCurrent) {
  // The question is part of the target, so the same query is asked each time and just the stored
  // data changes.
  const std::string target = "/context/injection?project_id=p1&query=where%20is%20main";
  const Exchange first = get_injection(s, target);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_FALSE(first.etag.empty());
  // The quotes are part of the validator. Starting with one also means that it is sent as a strong
  // validator, without the W/ mark.
  EXPECT_TRUE(first.etag.starts_with('"') && first.etag.ends_with('"')) << first.etag;
  ASSERT_EQ(builds.size(), 1u);

  // The exact validator, a list that holds it in weak form, and the star must each count as naming
  // the current block.
  for (const std::string& asked : {first.etag, "\"other\", W/" + first.etag, std::string("*")}) {
    const Exchange same = get_injection(s, target, asked);
    EXPECT_EQ(same.status, 304) << asked;
    EXPECT_EQ(same.body, "") << asked;
    EXPECT_EQ(same.etag, first.etag) << asked;
  }
  EXPECT_EQ(builds.size(), 1u) << "a 304 builds no block";
  // A validator that does not match brings the full reply, but asking does not itself change the
  // validator.
  const Exchange other = get_injection(s, target, "\"other\"");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.etag, first.etag) << "nothing changed: the same validator";

  auto conn = s.conn();
  std::vector<std::string> seen{first.etag};
  // Asks with the latest validator and expects a full reply with one that has not appeared before.
  // Comparing with all earlier ones also catches a validator that falls back to an old value,
  // which would let a stale block pass as current.
  const auto expect_new_block = [&](const std::string& what) {
    const Exchange next = get_injection(s, target, seen.back());
    EXPECT_EQ(next.status, 200) << what;
    EXPECT_FALSE(next.etag.empty()) << what;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), next.etag), seen.end()) << what << ": validator did not move";
    seen.push_back(next.etag);
    return next;
  };

  // The watcher indexed a file: its code is in the block the 200 brings.
  core::ingestion::Chunk chunk;
  chunk.language = "python";
  chunk.file_path = "/repo/price_text.py";
  chunk.text = "def format_cents(amount):\n    return f'{amount / 100:.2f}'\n";
  chunk.line_end = 2;
  chunk.stable_hash = "s1";
  chunk.entity_kind = "function_definition";
  chunk.token_estimate = 12;
  // The row is written directly and committed before the next request, and the reply must then
  // hold the chunk's text.
  core::indexing::insert_chunk(conn, "p1", chunk);
  conn.commit();
  const Exchange indexed = expect_new_block("a chunk row written");
  EXPECT_NE(indexed.body.find("def format_cents(amount):"), std::string::npos) << indexed.body;

  // An ingest wrote a file (the ingest store then makes the core's block).
  conn.execute("INSERT INTO codebase_files (project_id, path, sha1, size_bytes, token_count) VALUES "
               "('p1', 'docs/pricing.md', 'x', 1, 7)");
  conn.execute("INSERT INTO codebase_chunks (project_id, path, chunk_idx, text, token_count) VALUES "
               "('p1', 'docs/pricing.md', 0, 'Prices are integers of cents.', 7)");
  conn.commit();
  const Exchange ingested = expect_new_block("an ingest wrote a file");
  EXPECT_NE(ingested.body.find("Prices are integers of cents."), std::string::npos) << ingested.body;

  // No chunk text changes here; the record of the change alone has to move the validator.
  engine::file_events::record_file_change(conn, "p1", {.path = "/repo/price_text.py", .change_type = "created"});
  expect_new_block("a file change recorded");

  // Stands in for a model: a vector of 768 equal numbers from 1 to 7, taken from the text length.
  // A text of 10 characters gives 10 % 7 + 1 = 4, and the result is never a zero vector.
  const engine::memory::llm::EmbedFn embed{[](const std::string& text) {
    return engine::memory::llm::Vector(768, static_cast<double>(text.size() % 7 + 1));
  }};
  ASSERT_GT(engine::memory::code_recall::index_source("p1", "def area(r):\n    return 3.14 * r * r\n", embed), 0);
  expect_new_block("the code index changed");
  // Forgetting the index must give a new validator too, not the one from before the code was
  // indexed.
  engine::memory::code_recall::clear("p1");
  expect_new_block("the code index forgotten");

  // Another project's validator is its own.
  EXPECT_NE(get_injection(s, "/context/injection?project_id=p2").etag, seen.back());
}

TEST(OverlayIfNoneMatch, NamesTheETag) {
  struct Case {
    const char* header;
    bool names;
  };
  // Names match whether weak or strong, at any place in a list and with spaces around them.
  // Missing quotes, another letter case or text after the closing quote do not match, and neither
  // does an empty header.
  for (const auto& c : std::vector<Case>{{"\"v1\"", true},
                                         {" \"v1\" ", true},
                                         {"W/\"v1\"", true},
                                         {"\"v0\", \"v1\"", true},
                                         {"\"v0\",W/\"v1\",\"v2\"", true},
                                         {"*", true},
                                         {"\"v0\"", false},
                                         {"v1", false},
                                         {"\"v1", false},
                                         {"\"V1\"", false},
                                         {"", false},
                                         {",", false},
                                         {"\"v1\"x", false}})
    EXPECT_EQ(if_none_match_names(c.header, "\"v1\""), c.names) << c.header;
}

TEST(OverlayCombine, CombiningRule) {
  // The texts carry surplus space where they will be joined, so the expected result shows what is
  // trimmed: the line feeds after the memory text and the spaces around the code text.
  json memory = {{"block_text", "memory\n\n\n"}, {"block_hash", "m"}, {"block_built_at", "T"}, {"token_count", 3},
                 {"expiry_hint_s", 300}, {"raw_codebase_tokens", nullptr}, {"delta_text", "d"}};
  json code = {{"block_text", "  code  "}, {"block_hash", "c"}, {"block_built_at", "U"}, {"token_count", 9},
               {"expiry_hint_s", 60}, {"raw_codebase_tokens", 42}};
  const json combined = _combine(memory, code);
  // The hash and token count are made anew from the joined text, whose 13 characters give 13 / 4 =
  // 3. The raw token count is the core's 42, while the build time, expiry and delta are those of
  // the memory block.
  EXPECT_EQ(combined, (json{{"block_text", "memory\n\ncode\n"},
                            {"block_hash", common::sha256_hex("memory\n\ncode\n").substr(0, 16)},
                            {"block_built_at", "T"},
                            {"token_count", 3},
                            {"expiry_hint_s", 300},
                            {"raw_codebase_tokens", 42},
                            {"delta_text", "d"}}));
  // Token counts are code points over 4, at least 1.
  struct Case {
    std::string memory_text, code_text;
    std::int64_t tokens;
  };
  // The blank line between the texts and the final line feed add three characters. So 3996 + 1 + 3
  // = 4000 gives 1000, and three accented letters on each side make 9 characters and 2 tokens,
  // where their 15 bytes would give 3.
  for (const Case& c : {Case{"ab", "c", 1}, Case{"a", "b", 1}, Case{std::string(3996, 'x'), "y", 1000},
                        Case{"ééé", "ééé", 2}}) {
    memory["block_text"] = c.memory_text;
    code["block_text"] = c.code_text;
    EXPECT_EQ(_combine(memory, code)["token_count"], c.tokens) << c.memory_text.size();
  }
  // A blank or missing core text: the memory block unchanged.
  code["block_text"] = " \n ";
  // The whole object must be equal, so the core's raw token count is not taken over either.
  EXPECT_EQ(_combine(memory, code), memory);
  code["block_text"] = nullptr;
  EXPECT_EQ(_combine(memory, code), memory);
}

// The request path's embedder over a fake model server, with a clock the
// test moves for the residency hold.
class HotpathEmbedder : public ::testing::Test {
 protected:
  // Counts what the fake server really received, which is how the tests tell a kept answer from a
  // new question to it.
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& entry : ollama.request_log()) n += entry["path"] == path;
    return n;
  }
  // Makes a new embedder on every call, as for a new request, while the shared hold keeps what was
  // learned about the model between calls.
  engine::memory::llm::EmbedFn embedder() { return _hotpath_embedder(cfg, &hold, ollama.base_url()); }

  testsupport::FakeOllama ollama{{"--model", "nomic-embed-text"}};
  engine::memory::LocalRuntimeConfig cfg;
  // The hold reads this value through its clock, so for the hold no time passes unless a test
  // changes it. It is declared first because members are initialized in order of declaration.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  engine::memory::llm::ResidencyHold hold{{.now = [this] { return now; }}};
};

TEST_F(HotpathEmbedder, ANewQuestionCostsOneRequestToTheModelServer) {
  for (const std::string question : {"where are cookies parsed", "how is a password checked", "who reloads"}) {
    const auto fn = embedder();
    ASSERT_TRUE(fn) << question;
    // The embedder must return the same vector as a direct call to the server, and that direct
    // call adds one embed request per question.
    EXPECT_EQ(fn(question), engine::memory::llm::ollama_embed_one(question, cfg.embed_model,
                                                                  {.base_url = ollama.base_url()}));
  }
  // The first question asks whether the model is loaded; the other two use the kept answer.
  EXPECT_EQ(requests_to("/api/ps"), 1u);
  EXPECT_EQ(requests_to("/api/embed"), 6u);  // three by the embedder, three by the check
}

TEST_F(HotpathEmbedder, AModelThatComesBackIsUsedAgain) {
  // An empty list means that no model is loaded, so no embedder is handed out.
  ollama.control({{"ps", nlohmann::json::array()}});
  EXPECT_FALSE(embedder());
  ollama.control({{"ps_reset", true}});
  const auto fn = embedder();
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn("back again").size(), 768u);
  // The second request shows that the negative answer was not kept. Had it been, the model would
  // stay unused after its return, since the hold's clock stands still here.
  EXPECT_EQ(requests_to("/api/ps"), 2u);
}

TEST_F(HotpathEmbedder, AServerThatStopsAnsweringCostsNoMoreThanTheCallsBound) {
  // Fills the hold with a positive answer while the server still responds.
  ASSERT_TRUE(embedder());
  // The kept "resident" answer hands out an embedder; its call ends at the
  // socket timeout (2 s, watchdog 3 s), with room for a loaded machine.
  ollama.control({{"route_modes", {{"/api/embed", "hang"}}}});
  const auto fn = embedder();
  ASSERT_TRUE(fn);
  auto start = std::chrono::steady_clock::now();
  EXPECT_ANY_THROW(fn("no answer"));
  // The limit lies half a second above the watchdog, so a call that neither bound ends would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3'500));
  // The failure drops the kept answer: the next question asks again, and a
  // server silent there too gives no embedder within the probe's bound.
  ollama.control({{"route_modes", {{"/api/ps", "hang"}}}});
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(embedder());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1'000));
  // One request came from the first embedder and one from the last. The embedder in between was
  // made from the kept answer without asking.
  EXPECT_EQ(requests_to("/api/ps"), 2u);
}

}  // namespace
