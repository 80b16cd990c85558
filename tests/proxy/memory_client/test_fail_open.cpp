// Fail-open counters: keys, details, snapshots, and what a caught error of
// the context step is recorded as (class and status, never a prompt, a URL
// query or a key).
#include <gtest/gtest.h>

#include <exception>

#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "common/timefmt.hpp"
#include "proxy/memory_client/fail_open.hpp"
#include "proxy/memory_client/tessary_client.hpp"

using namespace proxy;
using namespace proxy::memory_client;
using nlohmann::ordered_json;

namespace {

// Records swallowed failures with note_swallow and checks what fail_open_snapshot then reports:
// counts, times and last details under a key made of the reason and, when one is given, the route.
// The counters outlive a single test, so the fixture clears them before and after each one. The
// last test feeds exceptions to failure_reason and failure_detail, then to note_context_failure,
// which files both results under a route.
struct FailOpen : ::testing::Test {
  void SetUp() override { reset_fail_open(); }
  void TearDown() override { reset_fail_open(); }
};

TEST_F(FailOpen, FreshSnapshotHasFourKeysInOrder) {
  EXPECT_EQ(common::dumps(fail_open_snapshot()), R"({"counts":{},"last_ts":{},"last_detail":{},"total":0})");
}

TEST_F(FailOpen, KeysDetailsAndTotals) {
  double before = common::to_unix_seconds(common::system_clock().now());
  note_swallow(REASON_CORE_OFFLINE, "first", ROUTE_INJECT);
  note_swallow(REASON_CORE_OFFLINE, "", ROUTE_INJECT);  // keeps "first"
  // Without a route the key is the bare reason, so this event is counted under "core_offline" and
  // not added to the two under "core_offline:inject".
  note_swallow(REASON_CORE_OFFLINE);
  note_swallow(REASON_CORE_AUTH, std::string(300, 'd'), ROUTE_RESPONSES);
  note_swallow(REASON_HARNESS_GATED, "gated", ROUTE_INJECT);
  double after = common::to_unix_seconds(common::system_clock().now());

  auto snap = fail_open_snapshot();
  // Comparing ordered_json objects is sensitive to key order, so this also pins that keys appear
  // in the order in which they were first noted.
  EXPECT_EQ(snap["counts"], ordered_json::parse(
                                R"({"core_offline:inject":2,"core_offline":1,"core_auth:responses":1,"harness_gated:inject":1})"));
  // The total adds up the events of all keys: 2 + 1 + 1 + 1 = 5.
  EXPECT_EQ(snap["total"], 5);
  EXPECT_EQ(snap["last_detail"]["core_offline:inject"], "first");
  EXPECT_FALSE(snap["last_detail"].contains("core_offline")) << "a key whose events had no detail has none";
  // 300 characters went in and 240 are kept, which is the limit for a detail.
  EXPECT_EQ(snap["last_detail"]["core_auth:responses"], std::string(240, 'd'));
  for (const auto& [key, at] : snap["last_ts"].items()) {
    EXPECT_GE(at.get<double>(), before) << key;
    EXPECT_LE(at.get<double>(), after) << key;
  }
  // Each counted key has a time, including "core_offline", which has no detail.
  EXPECT_EQ(snap["last_ts"].size(), snap["counts"].size());
}

TEST_F(FailOpen, DetailIsCutInCharactersAndRedacted) {
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";  // é
  note_swallow(REASON_UNEXPECTED, accented, ROUTE_INJECT);
  note_swallow(REASON_UNEXPECTED, "upstream said Bearer abcdefghijklmnopqrstuvwxyz0123", ROUTE_RESPONSES);
  auto snap = fail_open_snapshot();
  // The limit counts characters, not bytes: 240 of the 300 two-byte letters remain, hence 480
  // bytes. A cut at 240 bytes would keep only 120 of them.
  EXPECT_EQ(snap["last_detail"]["unexpected:inject"].get<std::string>().size(), 480u);
  std::string redacted = snap["last_detail"]["unexpected:responses"];
  EXPECT_EQ(redacted.find("abcdefghijklmnop"), std::string::npos) << redacted;
}

TEST_F(FailOpen, SnapshotIsACopy) {
  note_swallow(REASON_CORE_AUTH, "x", ROUTE_INJECT);
  auto snap = fail_open_snapshot();
  note_swallow(REASON_CORE_AUTH, "y", ROUTE_INJECT);
  note_swallow(REASON_UNEXPECTED, "z", ROUTE_INJECT);
  EXPECT_EQ(snap["counts"]["core_auth:inject"], 1);
  EXPECT_EQ(snap["last_detail"]["core_auth:inject"], "x");
  EXPECT_EQ(snap["total"], 1);
  EXPECT_EQ(fail_open_snapshot()["total"], 3);
}

template <class E>
std::exception_ptr as_ptr(E error) {
  // The pointer holds an exception of the static type E, so each row must pass its concrete class;
  // passing a base reference would slice it and change the recorded class name.
  return std::make_exception_ptr(std::move(error));
}

// Builds a core error that carries its transport cause. throw_with_nested captures the exception
// being handled, so it has to run inside the inner handler; the outer handler then takes the
// combined object.
std::exception_ptr nested_offline() {
  try {
    try {
      throw common::net::HttpClientError("ReadTimeout", "timed out (http://127.0.0.1:8000/context/injection)");
    } catch (...) {
      std::throw_with_nested(memory_client::CoreOfflineError::timed_out("http://127.0.0.1:8000", 30));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST_F(FailOpen, CaughtErrorsAreRecordedByClassAndStatusOnly) {
  struct Case {
    std::exception_ptr error;
    std::string_view reason;
    std::string detail;
  };
  // The text in brackets is the kind of the HTTP client error, its own or a nested one's, or the
  // HTTP status. Message texts are dropped, except that a gated error gives its own message, or
  // "gated" when that is empty. A thrown value that is no std::exception, such as 42, becomes
  // "unknown".
  std::vector<Case> cases = {
      {nested_offline(), REASON_CORE_OFFLINE, "CoreOfflineError (ReadTimeout)"},
      {as_ptr(memory_client::CoreOfflineError::unreachable("http://127.0.0.1:8000")), REASON_CORE_OFFLINE, "CoreOfflineError"},
      {as_ptr(memory_client::CoreAuthError("http://127.0.0.1:8000", 403)), REASON_CORE_AUTH, "CoreAuthError (HTTP 403)"},
      {as_ptr(memory_client::HarnessGatedError("")), REASON_HARNESS_GATED, "gated"},
      {as_ptr(memory_client::HarnessGatedError("auxiliary request")), REASON_HARNESS_GATED, "auxiliary request"},
      {as_ptr(memory_client::CoreStatusError(500)), REASON_UNEXPECTED, "CoreStatusError (HTTP 500)"},
      {as_ptr(common::net::HttpClientError("ReadError", "peer closed (http://h/context/injection)")), REASON_UNEXPECTED,
       "HttpClientError (ReadError)"},
      {as_ptr(common::JsonDecodeError("Expecting value near 'my secret prompt'")), REASON_UNEXPECTED,
       "JsonDecodeError"},
      {as_ptr(std::invalid_argument("context payload lacks 'block_hash'")), REASON_UNEXPECTED, "invalid_argument"},
      {as_ptr(42), REASON_UNEXPECTED, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_reason(c.error), c.reason) << c.detail;
    EXPECT_EQ(failure_detail(c.error), c.detail);
  }
  // Indices 0 and 7 pick the rows whose messages hold a URL and a prompt, which the searches below
  // rely on; a row inserted before them would shift the choice.
  note_context_failure(cases[0].error, ROUTE_INJECT);
  note_context_failure(cases[7].error, ROUTE_INJECT);
  auto snap = fail_open_snapshot();
  EXPECT_EQ(snap["counts"]["core_offline:inject"], 1);
  EXPECT_EQ(snap["last_detail"]["unexpected:inject"], "JsonDecodeError");
  std::string text = common::dumps(snap);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("http"), std::string::npos);
}

}  // namespace
