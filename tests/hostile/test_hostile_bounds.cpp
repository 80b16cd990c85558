// Fields, replies and queues that could multiply a core's memory or threads,
// each against a real core of its own (so that its peak resident memory,
// VmHWM, is the test's alone):
//  * `/ingest/v0`: every string and list of the envelope is bounded, and a
//    body past the bounds is refused while it is read; four bodies of two
//    million one-letter names at once cost the core less than a few times
//    their own size (before: +1.6 GB);
//  * large JSON replies are written off the serving loop: `/health` beside
//    sixteen answers of megabytes at once (before: 450-667 ms);
//  * `POST /memory/session-close`: one worker, a bounded queue, no run for a
//    project without facts, ids bounded (before: 3,000 closes started up to
//    102 threads and 225 runs; a 1 MB id was logged whole on every warning).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostile/hostile_rig.hpp"
#include "support/api_process.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/proxy_process.hpp"

namespace hostile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

struct Answer {
  int status = 0;
  std::string body;
};

Answer send(std::uint16_t port, const std::string& path, const std::string& body,
            std::chrono::milliseconds timeout = 60s) {
  const std::string reply = testsupport::raw_exchange(port, post(port, path, body), timeout);
  return {testsupport::raw_status(reply), testsupport::raw_body(reply)};
}

long peak_kib(const testsupport::ApiProcess& core) { return testsupport::proc_status_kib(core.pid(), "VmHWM"); }

std::string envelope_with(const std::string& project_id, const std::string& item) {
  return R"({"project_id":")" + project_id + R"(","items":[)" + item + "]}";
}

// `n` one-letter names: 5 bytes each.
std::string many_symbols(std::size_t n) {
  std::string list = "[";
  for (std::size_t i = 0; i < n; ++i) list += i ? ",\"a\"" : "\"a\"";
  return list + "]";
}

TEST(HostileBounds, IngestEnvelopeFieldsAreBoundedAndMemoryStaysNearTheBody) {
  testsupport::ApiProcess core;
  const auto port = core.port();
  const std::string file_event = R"({"kind":"file_event","path":"src/a.py","symbols_mutated":)";
  struct Case {
    std::string name;
    std::string body;
    std::string loc;  // the refusal's loc, as JSON text
  };
  const std::vector<Case> cases = {
      {"two million one-letter names (10 MB)", envelope_with("p", file_event + many_symbols(2'000'000) + "}"),
       R"(["body"])"},
      {"1025 names", envelope_with("p", file_event + many_symbols(1025) + "}"),
       R"(["body","items",0,"symbols_mutated"])"},
      {"a 20 MB path",
       envelope_with("p", R"({"kind":"file_event","path":")" + std::string(20'000'000, 'x') + "\"}"), R"(["body"])"},
      {"a 5,000-character path", envelope_with("p", R"({"kind":"file_event","path":")" + std::string(5000, 'x') + "\"}"),
       R"(["body","items",0,"path"])"},
      {"a 1 MB project id", envelope_with(std::string(1'000'000, 'p'), R"({"kind":"episode","text":"t"})"),
       R"(["body"])"},
      {"a 257-character project id", envelope_with(std::string(257, 'p'), R"({"kind":"episode","text":"t"})"),
       R"(["body","project_id"])"},
      {"a 300-character role", envelope_with("p", R"({"kind":"episode","text":"t","role":")" + std::string(300, 'r') + "\"}"),
       R"(["body","items",0,"role"])"},
      {"a 40,000-character object",
       envelope_with("p", R"({"kind":"assertion","subject":"s","relation":"r","object":")" + std::string(40000, 'o') + "\"}"),
       R"(["body","items",0,"object"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = send(port, "/ingest/v0", c.body);
    ASSERT_EQ(a.status, 422) << a.body.substr(0, 300);
    const Json detail = Json::parse(a.body)["detail"];
    ASSERT_EQ(detail.size(), 1u) << a.body.substr(0, 300);
    EXPECT_EQ(detail[0]["type"], "value_error");
    EXPECT_EQ(detail[0]["loc"].dump(), c.loc) << a.body.substr(0, 300);
    EXPECT_LT(a.body.size(), 1024u);
  }

  // An unknown key is named by its start only.
  const Answer unknown = send(port, "/ingest/v0", R"({"project_id":"p","items":[{"kind":"episode","text":"t"}],")" +
                                                    std::string(1'000'000, 'k') + R"(":1})");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_LT(unknown.body.size(), 1024u) << unknown.body.substr(0, 300);

  // The longest id is still written, and its chain read back.
  const std::string longest(256, 'p');
  const Answer committed = send(port, "/ingest/v0", envelope_with(longest, R"({"kind":"episode","text":"t"})"));
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(Json::parse(committed.body)["status"], "committed");
  const std::string chain = testsupport::raw_exchange(
      port, testsupport::raw_get("/ingest/v0/chain?project_id=" + longest), 30s);
  ASSERT_EQ(testsupport::raw_status(chain), 200);
  EXPECT_EQ(Json::parse(testsupport::raw_body(chain))["chain"]["count"], 1);

  // Four bodies of two million names at once: refused while read, so the
  // peak grows by little more than the bodies themselves (read whole before
  // they are decoded).
  const std::string body = envelope_with("p", file_event + many_symbols(2'000'000) + "}");
  const long before = peak_kib(core);
  std::vector<std::thread> posters;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i)
    posters.emplace_back([&] { refused += send(port, "/ingest/v0", body).status == 422; });
  for (auto& t : posters) t.join();
  EXPECT_EQ(refused, 4);
  const long grown_mib = (peak_kib(core) - before) / 1024;
  const long bodies_mib = static_cast<long>(4 * body.size() / (1 << 20));
  std::printf("four 10 MB envelopes at once: peak +%ld MiB (bodies %ld MiB)\n", grown_mib, bodies_mib);
  EXPECT_LT(grown_mib, 4 * bodies_mib + 64);
}

// A count question whose witnesses make a reply of about 4 MB.
std::string big_closed_form_question() {
  std::string transcript = "[session March 1, 2024]\n";
  while (transcript.size() < 1'900'000) transcript += "USER: I deployed the billing service today.\n";
  Json body{{"question", "how many times did I deploy the billing service?"}, {"transcript", transcript}};
  return body.dump();
}

TEST(HostileBounds, LargeRepliesAreWrittenOffTheServingLoop) {
  testsupport::ApiProcess core;
  const auto port = core.port();
  const std::string body = big_closed_form_question();
  const Answer one = send(port, "/memory/closed-form-answer", body);
  ASSERT_EQ(one.status, 200) << one.body.substr(0, 300);
  ASSERT_GT(one.body.size(), 3'000'000u);

  std::vector<double> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(health_ms(port));
  std::atomic<int> pending{16};
  std::atomic<int> ok{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 16; ++i)
    askers.emplace_back([&] {
      ok += send(port, "/memory/closed-form-answer", body).status == 200;
      --pending;
    });
  std::vector<double> beside;
  while (pending > 0) beside.push_back(health_ms(port));
  for (auto& t : askers) t.join();
  EXPECT_EQ(ok, 16);
  const double worst = *std::max_element(beside.begin(), beside.end());
  const double p99 = percentile(beside, 0.99);
  std::printf("/health beside 16 replies of %zu bytes: %zu samples, p50 %.1f ms, p99 %.1f ms, max %.1f ms "
              "(idle p99 %.1f ms)\n",
              one.body.size(), beside.size(), percentile(beside, 0.5), p99, worst, percentile(idle, 0.99));
  // Generous, and on the 99th percentile: a loaded machine delays every
  // process now and then. Writing the replies on the loop held /health for
  // seconds at a time (p99 and max 4.5 s, fifteen answers in all).
  EXPECT_LT(p99, 500 + 3 * percentile(idle, 0.99));
}

TEST(HostileBounds, SessionClosesShareOneWorkerAndABoundedQueue) {
  testsupport::ApiProcess core;
  const auto port = core.port();
  const long threads_before = testsupport::proc_status_kib(core.pid(), "Threads");
  long most_threads = threads_before;
  std::atomic<bool> closing{true};
  std::thread watch([&] {
    while (closing) {
      most_threads = std::max(most_threads, testsupport::proc_status_kib(core.pid(), "Threads"));
      std::this_thread::sleep_for(2ms);
    }
  });
  int accepted = 0, full = 0, other = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string project = i % 2 ? "one" : "p" + std::to_string(i);
    const int status = send(port, "/memory/session-close", Json{{"project_id", project}}.dump()).status;
    (status == 202 ? accepted : status == 503 ? full : other) += 1;
  }
  std::this_thread::sleep_for(500ms);
  closing = false;
  watch.join();
  std::printf("3,000 closes: %d accepted, %d refused as full, threads %ld -> at most %ld\n", accepted, full,
              threads_before, most_threads);
  EXPECT_EQ(other, 0);
  EXPECT_GT(accepted, 0);
  EXPECT_LE(most_threads, threads_before + 2) << "one worker, started on the first close";

  // Nothing to consolidate: no run, no report.
  const fs::path reports = core.home() / ".quillmere-orvo" / "consolidation-reports";
  EXPECT_FALSE(fs::exists(reports) && !fs::is_empty(reports));
  const std::string state = testsupport::raw_exchange(port, testsupport::raw_get("/health"), 10s);
  EXPECT_EQ(testsupport::raw_status(state), 200);

  // An id past the bound is refused; the log never holds a long one.
  const Answer huge = send(port, "/memory/session-close", Json{{"project_id", std::string(1'000'000, 'x')}}.dump());
  EXPECT_EQ(huge.status, 422);
  EXPECT_LT(huge.body.size(), 2048u);
  EXPECT_EQ(send(port, "/memory/session-close", Json{{"project_id", std::string(256, 'x')}}.dump()).status, 202);
  EXPECT_EQ(core.log().find(std::string(300, 'x')), std::string::npos);
}

}  // namespace
}  // namespace hostile
