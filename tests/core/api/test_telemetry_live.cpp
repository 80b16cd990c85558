// The live telemetry socket against the core on a real loopback port: the
// first update, silence without change, one update per change, the key
// check and the origin check at the handshake, and descriptors released
// when clients vanish.
#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "common/net/websocket_client.hpp"
#include "core_db_server.hpp"
#include "core/api/telemetry_live.hpp"
#include "support/scoped_env.hpp"

namespace {

using json = nlohmann::ordered_json;
using common::net::Headers;
using common::net::WebSocketClient;
using namespace std::chrono_literals;

// The count also takes in "." and ".." and the descriptor opendir itself holds, so only
// differences between two calls mean anything. It is 0 if the directory cannot be opened.
int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The constructor body runs after both members exist, because the path it exports comes from the
// running server. Members are destroyed in reverse order, so env outlives server.
struct LiveCore {
  LiveCore() { env.set("TY_DB_PATH", server.db.string()).unset("TY_API_KEY"); }
  testsupport::ScopedEnv env;
  testsupport::CoreDbServer server;
};

Headers headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  Headers h;
  for (auto [k, v] : list) h.add(k, v);
  return h;
}

TEST(TelemetryLive, FirstUpdateThenOnlyOnChange) {
  LiveCore core;
  WebSocketClient client(core.server.server.port(), "/telemetry/live");
  ASSERT_EQ(client.status(), 101);
  const auto start = std::chrono::steady_clock::now();
  auto first = client.read_text(2500ms);
  ASSERT_TRUE(first);
  // The read waits up to 2500 ms, so an update that arrives but is late fails here rather than as
  // a missing message.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1300ms);
  const json message = json::parse(*first);
  EXPECT_EQ(message.size(), 31u);
  EXPECT_EQ(message.begin().key(), "type");
  EXPECT_EQ(message["type"], "telemetry_update");
  EXPECT_EQ(message["turns"], 0);

  // The first update has already been consumed, so anything arriving in these three seconds would
  // be a repeat of unchanged figures.
  EXPECT_FALSE(client.read_text(3000ms)) << "no change, no message";

  const auto posted = core.server.post("/telemetry/session", {{"session_id", "s1"}, {"turn_id", 1},
                                                               {"project_id", "p"}, {"client_source", "coding"}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto update = client.read_text(2000ms);
  ASSERT_TRUE(update);
  EXPECT_EQ(json::parse(*update)["model_invocations"], 1);
  EXPECT_FALSE(client.read_text(1500ms)) << "exactly one message per change";
}

TEST(TelemetryLive, KeyAndOriginChecksAtTheHandshake) {
  LiveCore core;
  const auto port = core.server.server.port();
  // The core's own page is known by page_host() plus the port. The plain loopback address below is
  // a different origin, and the page key does not help there.
  const std::string own_host = core.server.app.page_host() + ":" + std::to_string(port);
  const std::string own = "http://" + own_host;
  const std::string plain = "http://127.0.0.1:" + std::to_string(port);
  // Same address, next port: an origin includes its port, so this page counts as foreign.
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(port + 1);
  const std::string page_key = core.server.app.page_key();
  struct Case {
    const char* name;
    const char* key;  // TY_API_KEY
    std::string target;
    Headers sent;
    int status;
  };
  // An empty TY_API_KEY counts as no key set, so even a stray key passes. With "k" set, a wrong
  // query key is refused although the header is right, so there is no falling back from one source
  // to the next. Extra blanks after "Bearer" are accepted, but the scheme is case-sensitive.
  const std::vector<Case> cases = {
      {"no key set, none sent", "", "/telemetry/live", {}, 101},
      {"no key set, one sent", "", "/telemetry/live?api_key=zzz", {}, 101},
      {"query key", "k", "/telemetry/live?api_key=k", {}, 101},
      {"x-api-key", "k", "/telemetry/live", headers({{"x-api-key", "k"}}), 101},
      {"Bearer with blanks", "k", "/telemetry/live", headers({{"authorization", "Bearer  k"}}), 101},
      {"lower-case bearer", "k", "/telemetry/live", headers({{"authorization", "bearer k"}}), 403},
      {"wrong query, right header", "k", "/telemetry/live?api_key=x", headers({{"x-api-key", "k"}}), 403},
      {"no key sent", "k", "/telemetry/live", {}, 403},
      {"longer key", "k", "/telemetry/live?api_key=kk", {}, 403},
      {"foreign origin", "", "/telemetry/live", headers({{"origin", "https://evil.example"}}), 403},
      {"the core's own page, with its page key", "", "/telemetry/live",
       headers({{"host", own_host.c_str()}, {"origin", own.c_str()}, {"x-quillmere-page-key", page_key.c_str()}}), 101},
      {"the core's own origin without the key", "", "/telemetry/live",
       headers({{"host", own_host.c_str()}, {"origin", own.c_str()}}), 403},
      {"the key at a plain loopback name", "", "/telemetry/live",
       headers({{"origin", plain.c_str()}, {"x-quillmere-page-key", page_key.c_str()}}), 403},
      {"a loopback page on another port", "", "/telemetry/live", headers({{"origin", elsewhere.c_str()}}), 403},
      {"foreign host", "", "/telemetry/live", headers({{"host", "evil.example"}}), 400},
  };
  for (const auto& c : cases) {
    // One running core serves the whole table, so the expected results hold only if it looks the
    // key up at each handshake. The variable must be set before the client is built, since the
    // constructor performs the handshake.
    core.env.set("TY_API_KEY", c.key);
    WebSocketClient client(port, c.target, c.sent);
    EXPECT_EQ(client.status(), c.status) << c.name;
  }
}

TEST(TelemetryLive, VanishedClientsLeaveNoDescriptorBehind) {
  LiveCore core;
  const auto port = core.server.server.port();
  // A first client warms up the server's lazily made parts (pools, database).
  {
    WebSocketClient warm(port, "/telemetry/live");
    ASSERT_TRUE(warm.read_text(2500ms));
  }
  // Gives the server time to close its end of the warm-up connection. Counting too early would
  // raise the baseline and let that many leaked descriptors go unnoticed.
  std::this_thread::sleep_for(200ms);
  // Client and server share this process, so the figure covers both ends of each connection: 50
  // open clients add at least 100.
  const int baseline = open_descriptors();
  {
    std::vector<std::unique_ptr<WebSocketClient>> clients;
    for (int i = 0; i < 50; ++i) {
      clients.push_back(std::make_unique<WebSocketClient>(port, "/telemetry/live"));
      ASSERT_EQ(clients.back()->status(), 101);
    }
    for (auto& c : clients) c->drop();
  }
  // A handler closes its socket before it leaves the count of requests in
  // progress: wait for both (a loaded machine can take a while for either).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int now = open_descriptors();
  auto in_progress = core.server.server.server().requests_in_progress();
  // Polls until both figures have settled or ten seconds have passed. After a timeout the last
  // values fall through to the checks below, so a leak fails the test instead of hanging it.
  while ((now > baseline || in_progress != 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = open_descriptors();
    in_progress = core.server.server.server().requests_in_progress();
  }
  // At most, not equal: something opened during warm-up may close later and bring the count below
  // the baseline.
  EXPECT_LE(now, baseline);
  EXPECT_EQ(in_progress, 0u);
}

// Sources are added to the same request from lowest to highest precedence, so each new one must
// beat those already there: Authorization, then x-api-key, then the query value. Blanks around the
// bearer token are trimmed, so "Bearer   tok  " gives "tok", and with no source the result is
// empty.
TEST(TelemetryLive, PresentedKeyOrder) {
  common::net::Request r;
  EXPECT_EQ(core::api::presented_api_key(r, ""), "");
  r.headers.add("authorization", "Bearer   tok  ");
  EXPECT_EQ(core::api::presented_api_key(r, ""), "tok");
  r.headers.add("x-api-key", "hdr");
  EXPECT_EQ(core::api::presented_api_key(r, ""), "hdr");
  EXPECT_EQ(core::api::presented_api_key(r, "q"), "q");
}

}  // namespace
