// The roots handler: which roots become registrations, client state across
// reconnects, and file URIs as local paths.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/mcp/roots_handler.hpp"
#include "support/log_capture.hpp"
#include "engine/errors.hpp"

namespace {

using core::mcp::Json;
namespace mcp = core::mcp;
namespace net = common::net;
using namespace std::chrono_literals;

// Midnight UTC on 1 January 2026 in microseconds, the base of the timestamp expected in the
// client_gone event.
const common::UtcTime kStart{std::chrono::microseconds(1767225600000000)};

// The handler is declared last because its callbacks and its clock refer to the members above it,
// which must exist before it and outlive it.
struct Harness {
  common::FixedClock clock{kStart};
  std::vector<std::string> registered;
  std::vector<std::pair<std::string, Json>> events;
  std::string failing_path;
  mcp::McpRootsHandler handler{[this](std::string path) -> net::Task<void> {
                                 // Recorded before the possible throw, so registered lists
                                 // attempts and not successes.
                                 registered.push_back(path);
                                 if (path == failing_path) throw std::runtime_error("disk says no");
                                 co_return;
                               },
                               [this](const std::string& name, const Json& data) { events.emplace_back(name, data); },
                               clock};

  // Runs one asynchronous update to its end on a loop of its own. The locals captured by reference
  // are still alive, because run() returns only when the coroutine has finished.
  void roots(const std::string& client, const Json& list) {
    boost::asio::io_context ioc;
    std::exception_ptr error;
    boost::asio::co_spawn(
        ioc, [&]() -> net::Task<void> { co_await handler.handle_roots_list_changed(client, list); },
        [&](std::exception_ptr e) { error = e; });
    ioc.run();
    // An exception inside the coroutine reaches only the completion callback, so it is kept there
    // and thrown again here for the test to see.
    if (error) std::rethrow_exception(error);
  }
};

Json root(const std::string& uri) { return Json{{"uri", uri}}; }

TEST(RootsHandler, OnlyAddedFileRootsAreRegisteredAndRemovedOnesStay) {
  testsupport::LogCapture log("quillmere.layer3.mcp_server");
  Harness h;
  h.handler.handle_client_connect("c1");
  h.roots("c1", Json::array({root("file:///a"), root("file:///b")}));
  EXPECT_EQ(h.registered, (std::vector<std::string>{"/a", "/b"}));
  // Compared with the stored list, /b is unchanged, /c is new and /a is gone. Only /c is
  // registered; the removal is logged, and the https root is skipped.
  h.roots("c1", Json::array({root("file:///b"), root("file:///c"), root("https://example.com/x")}));
  EXPECT_EQ(h.registered, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(log.count("mcp_roots: removed roots retained in DB client_id=c1 count=1 uris=['file:///a']"), 1)
      << log.text();
  EXPECT_EQ(log.count("debug mcp_roots: skipping non-file URI uri=https://example.com/x"), 1);
  EXPECT_EQ(log.count("info mcp_roots: registering new root client_id=c1 uri=file:///c path=/c"), 1);

  // A name change alone is neither an addition nor a removal; the new name is kept.
  h.roots("c1", Json::array({root("file:///b"), Json{{"uri", "file:///c"}, {"name", "C!"}},
                             root("https://example.com/x")}));
  EXPECT_EQ(h.registered.size(), 3u);
  EXPECT_EQ(h.handler.get_client_state("c1")->roots[1], (std::pair<std::string, std::string>{"file:///c", "C!"}));
  // A root sent without a name is stored with its URI as the name.
  EXPECT_EQ(h.handler.get_client_state("c1")->roots[0].second, "file:///b");
  // A root that left and came back is registered again.
  h.roots("c1", Json::array({root("file:///a"), root("file:///b")}));
  EXPECT_EQ(h.registered.back(), "/a");
}

TEST(RootsHandler, ReconnectKeepsRootsAndDisconnectEmitsClientGone) {
  testsupport::LogCapture log("quillmere.layer3.mcp_server");
  Harness h;
  // No connect call comes first, so the update itself connects the client. The repeated /x is
  // stored and registered once.
  h.roots("c2", Json::array({root("file:///x"), root("file:///x"), root("file:///y")}));  // connects first
  EXPECT_EQ(log.count("info mcp_roots: client connected client_id=c2"), 1);
  EXPECT_EQ(h.registered, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(h.handler.get_client_state("c2")->roots.size(), 2u);

  // Moves the clock by 1.5 s, which appears as 00:00:01.500000 in the event.
  h.clock.advance(1500000us);
  h.handler.handle_client_disconnect("c2");
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].first, "client_gone");
  EXPECT_EQ(h.events[0].second, Json::parse(R"({"client_id":"c2","ts":"2026-01-01T00:00:01.500000+00:00"})"));
  // A disconnect keeps the client's state and only changes what its times say. The stored roots
  // are what the reconnect is compared with.
  EXPECT_FALSE(h.handler.get_client_state("c2")->is_connected());
  EXPECT_TRUE(h.handler.connected_client_ids().empty());

  // The reconnect must be later than the disconnect, because equal times count as disconnected.
  h.clock.advance(1s);
  h.handler.handle_client_connect("c2");
  EXPECT_EQ(log.count("info mcp_roots: client reconnected client_id=c2"), 1);
  h.roots("c2", Json::array({root("file:///x"), root("file:///y")}));
  // Both roots were already stored, so reconnecting registers nothing again.
  EXPECT_EQ(h.registered.size(), 2u);
  EXPECT_EQ(log.count("removed roots"), 0);
  EXPECT_EQ(h.handler.connected_client_ids(), std::vector<std::string>{"c2"});

  h.handler.handle_client_disconnect("stranger");
  EXPECT_EQ(log.count("debug mcp_roots: disconnect for unknown client client_id=stranger"), 1);
  // A disconnect from an unknown client must not create a state for it.
  EXPECT_EQ(h.handler.get_client_state("stranger"), nullptr);
  EXPECT_EQ(h.events.size(), 1u);  // none for the stranger
  EXPECT_EQ(h.handler.all_clients().size(), 1u);
}

TEST(RootsHandler, IsConnectedFollowsTheLatestTimes) {
  Harness h;
  EXPECT_EQ(h.handler.get_client_state("c"), nullptr);
  h.handler.handle_client_connect("c");
  EXPECT_TRUE(h.handler.get_client_state("c")->is_connected());
  // The clock stands still, so both times are equal and the tie goes to the disconnect.
  h.handler.handle_client_disconnect("c");  // same instant as the connect
  EXPECT_FALSE(h.handler.get_client_state("c")->is_connected());
  // A state that has seen no connect at all also reads as disconnected.
  mcp::ClientRootState never{.client_id = "n"};
  EXPECT_FALSE(never.is_connected());
}

TEST(RootsHandler, AFailedRegistrationDoesNotStopTheNext) {
  testsupport::LogCapture log("quillmere.layer3.mcp_server");
  Harness h;
  h.failing_path = "/bad";
  h.roots("c", Json::array({root("file:///bad"), root("file:///good")}));
  // The error is logged inside the handler, so roots() does not throw and /good still gets its
  // turn.
  EXPECT_EQ(h.registered, (std::vector<std::string>{"/bad", "/good"}));
  EXPECT_EQ(log.count("warning mcp_roots: register_project failed path=/bad err=disk says no"), 1) << log.text();
  // The failed root stays stored and is not retried while listed.
  h.roots("c", Json::array({root("file:///bad"), root("file:///good")}));
  EXPECT_EQ(h.registered.size(), 2u);
}

TEST(RootsHandler, AnEntryWithoutUriFailsBeforeTheRootsChange) {
  Harness h;
  h.roots("c", Json::array({root("file:///a")}));
  // Lets the test tell the failed update's time from that of the first one.
  h.clock.advance(5s);
  // The first entry is valid, yet it is not registered either: the whole list is read before the
  // stored roots change.
  EXPECT_THROW(h.roots("c", Json::array({root("file:///b"), Json{{"name", "no uri"}}})), engine::KeyError);
  const auto* state = h.handler.get_client_state("c");
  EXPECT_EQ(state->roots.size(), 1u);
  // The client counts as seen even though its list was refused.
  EXPECT_EQ(*state->last_seen_at, kStart + 5s);
  EXPECT_EQ(h.registered.size(), 1u);
}

TEST(RootsHandler, FileUrisBecomeLocalPaths) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  for (const auto& c : {Case{"file:///home/user/proj", "/home/user/proj"},
                        Case{"file:///C:/Users/user/proj", "C:/Users/user/proj"},
                        Case{"file://", std::nullopt}, Case{"file:///", "/"}, Case{"FILE:///x", std::nullopt},
                        Case{"https://example.com/x", std::nullopt},
                        // Escapes are decoded as UTF-8 (the drive rule applies after).
                        Case{"file:///home/u/My%20Proj", "/home/u/My Proj"},
                        Case{"file:///home/u/caf%C3%A9", "/home/u/caf\u00e9"},
                        Case{"file:///C%3A/x", "C:/x"}, Case{"file:///bad%FFbyte", "/bad\ufffdbyte"},
                        Case{"file:///100%", "/100%"}}) {
    EXPECT_EQ(mcp::_uri_to_local_path(c.uri), c.path) << c.uri;
  }
}

}  // namespace
