#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/regex.hpp"
#include "support/user_home.hpp"
#include "settings/diagnostic_events.hpp"
#include "engine/errors.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::UserHome;
using namespace engine;

namespace {

fs::path log_file(const UserHome& home) { return home.cache_dir() / "diagnostics" / "events.jsonl"; }

std::vector<std::string> raw_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

json only_event(const UserHome& home) {
  auto lines = raw_lines(log_file(home));
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? json() : json::parse(lines.back());
}

}  // namespace

TEST(EventLog, MinimalRecordHasExactlyFourKeysInSortedOrder) {
  UserHome home;
  settings::emit_event("onboarding.start", "ok");
  auto lines = raw_lines(log_file(home));
  ASSERT_EQ(lines.size(), 1u);
  common::Regex shape(
      R"(\{"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00","event":"onboarding\.start",)"
      R"("schema":"quillmere\.diagnostics/v1","status":"ok"\})");
  EXPECT_TRUE(shape.full_match(lines[0])) << lines[0];
  EXPECT_EQ(settings::event_path(), log_file(home));
}

TEST(EventLog, OnlyAllowListedFieldsWithTheirTypes) {
  UserHome home;
  settings::emit_event("upstream.request", "error",
             {{"prompt", "secret prompt"}, {"api_key", "k"}, {"status_code", 503}, {"return_code", 0},
              {"component", true}, {"model", nullptr}, {"provider", 1.5}, {"step", "consent"},
              {"detail", "d"}});
  json e = only_event(home);
  EXPECT_FALSE(e.contains("prompt"));
  EXPECT_FALSE(e.contains("api_key"));
  EXPECT_EQ(e["status_code"], 503);
  EXPECT_TRUE(e["status_code"].is_number_integer());
  EXPECT_EQ(e["return_code"], 0);
  EXPECT_EQ(e["component"], true);
  EXPECT_TRUE(e["model"].is_null());
  EXPECT_EQ(e["provider"], 1.5);
  EXPECT_EQ(e["step"], "consent");
  EXPECT_EQ(e.size(), 11u);
}

TEST(EventLog, RedactionTable) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"Authorization: Bearer abc.def-123", "Authorization: <REDACTED>"},
      {"BEARER\ttok", "<REDACTED>"},
      {"key sk-proj-ABCDEFGHIJKLmnop_-12 end", "key <REDACTED> end"},
      {"short sk-abc stays", "short sk-abc stays"},
      {"SK-ABCDEFGHIJKLMN", "<REDACTED>"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl!", "jwt <REDACTED>!"},
      {"x-api-key: sk-ant-api03-abcdefghijklmnop", "x-api-key: <REDACTED>"},
      {"{\"X-Api-Key\": \"k123\"}", "{\"X-Api-Key\": \"<REDACTED>\"}"},
      {"GET https://g.example/v1?alt=sse&key=AIzaSecret123", "GET https://g.example/v1?alt=sse&key=<REDACTED>"},
      {"url ?api_key=abc&x=1", "url ?api_key=<REDACTED>&x=1"},
      {"AIzaSyA1234567890abcdefghijklmnopqrstuv", "<REDACTED>"},
      {"xai-abcdefghijklmnopqrstuvwxyz", "<REDACTED>"},
      {"gsk_abcdefghijklmnopqrstuvwxyz", "<REDACTED>"},
      {"monkey=5 and turnkey solution", "monkey=5 and turnkey solution"},
      {"env OPENAI_API_KEY=abc123 x-goog-api-key=g1", "env OPENAI_API_KEY=<REDACTED> x-goog-api-key=<REDACTED>"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::redact_secrets(c.input), c.expected) << c.input;
}

TEST(EventLog, RedactsEveryTextValueThenCutsTo500CodePoints) {
  UserHome home;
  settings::emit_event("Bearer leaked-in-name", "ok",
             {{"detail", std::string(600, 'a')}, {"step", std::string(495, 'b') + " Bearer xyz"}});
  json e = only_event(home);
  EXPECT_EQ(e["event"], "<REDACTED>");
  EXPECT_EQ(e["detail"], std::string(500, 'a'));
  EXPECT_EQ(e["step"], std::string(495, 'b') + " <RED");  // redaction before the cut
}

TEST(EventLog, NonAsciiIsEscapedSoLinesArePureAscii) {
  UserHome home;
  settings::emit_event("setup.step", "ok", {{"detail", "caf\u00e9 \xF0\x9F\x98\x80 \xff"}});
  std::string line = raw_lines(log_file(home)).at(0);
  EXPECT_NE(line.find("caf\\u00e9 \\ud83d\\ude00 \\ufffd"), std::string::npos) << line;
  for (unsigned char c : line) EXPECT_LT(c, 0x80);
}

TEST(EventLog, RotationIsExactAtFiveMebibytes) {
  UserHome home;
  fs::path log = log_file(home);
  fs::path rotated = home.cache_dir() / "diagnostics" / "events.previous.jsonl";
  fs::create_directories(log.parent_path());

  UserHome::write(log, std::string(settings::EVENT_LOG_MAX_BYTES - 1, 'x'));
  settings::emit_event("below", "limit");
  EXPECT_FALSE(fs::exists(rotated));
  EXPECT_GT(fs::file_size(log), settings::EVENT_LOG_MAX_BYTES);  // may exceed by one line

  UserHome::write(rotated, "older generation\n");
  UserHome::write(log, std::string(settings::EVENT_LOG_MAX_BYTES, 'y'));
  settings::emit_event("at", "limit");
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_EQ(fs::file_size(rotated), settings::EVENT_LOG_MAX_BYTES);  // the older copy was replaced
  auto events = settings::read_recent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "at");
}

TEST(EventLog, UnwritableCacheIsSilent) {
  UserHome home;
  UserHome::write(home.path() / ".cache", "a file, not a directory");
  EXPECT_NO_THROW(settings::emit_event("x", "y"));
  EXPECT_TRUE(settings::read_recent_events().empty());
}

TEST(EventLog, ReadRecentSkipsBadLinesAndCountsLines) {
  UserHome home;
  fs::path log = log_file(home);
  std::string text;
  for (int i = 0; i < 7; ++i) {
    text += "{\"n\":" + std::to_string(i) + "}\n";
    if (i == 2) text += "not json\n";
    if (i == 4) text += "[1,2]\n";
    if (i == 5) text += "{\"torn\":\n";
  }
  text.pop_back();  // last line without a line end
  UserHome::write(log, text);
  auto events = settings::read_recent_events(500);
  ASSERT_EQ(events.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(events[i]["n"], i);
  EXPECT_EQ(settings::read_recent_events(0).size(), 1u);
  EXPECT_EQ(settings::read_recent_events(0)[0]["n"], 6);
  EXPECT_EQ(settings::read_recent_events(3).size(), 2u);  // the limit counts lines, not events

  UserHome::write(log, "{\"v\": NaN}\r\n{\"w\": -Infinity}\r\n");
  events = settings::read_recent_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::isnan(events[0]["v"].get<double>()));

  UserHome::write(log, "{\"a\":\"\xff\"}\n");
  EXPECT_THROW(settings::read_recent_events(), UnicodeDecodeError);
}

TEST(EventLog, ConcurrentWritersNeverTearALine) {
  UserHome home;
  constexpr int kThreads = 8;
  constexpr int kEvents = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i)
        settings::emit_event("load.test", "ok", {{"step", "thread " + std::to_string(t)}, {"return_code", i}});
    });
  }
  for (auto& th : threads) th.join();

  // 80k records exceed 5 MiB, so older generations rotate away: what remains
  // (previous, then current) must be, per thread, an unbroken run of that
  // thread's newest events in order, every line a whole JSON object.
  std::vector<std::vector<int>> codes(kThreads);
  std::size_t total = 0;
  for (const fs::path& p : {home.cache_dir() / "diagnostics" / "events.previous.jsonl", log_file(home)}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    for (const std::string& line : raw_lines(p)) {
      json e = json::parse(line);  // throws on a torn line
      ASSERT_TRUE(e.is_object());
      codes.at(std::stoi(e["step"].get<std::string>().substr(7))).push_back(e["return_code"].get<int>());
      ++total;
    }
  }
  EXPECT_GT(total * 150, settings::EVENT_LOG_MAX_BYTES);
  for (const auto& run : codes) {
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.back(), kEvents - 1);
    for (std::size_t i = 1; i < run.size(); ++i) ASSERT_EQ(run[i], run[i - 1] + 1);
  }
}

TEST(EventLog, ConcurrentProcessesNeverTearALine) {
  UserHome home;
  constexpr int kProcesses = 4;
  constexpr int kEvents = 3000;  // stays below the rotation size
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEvents; ++i)
        settings::emit_event("load.test", "ok", {{"step", "proc " + std::to_string(p)}, {"detail", std::string(200, 'z')}});
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<int> seen(kProcesses, 0);
  for (const std::string& line : raw_lines(log_file(home))) {
    json e = json::parse(line);
    ++seen.at(std::stoi(e["step"].get<std::string>().substr(5)));
  }
  for (int count : seen) EXPECT_EQ(count, kEvents);
}
