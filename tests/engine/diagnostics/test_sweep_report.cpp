// The sweep's runner, verdict, evidence file and printed table: groups that
// finish out of order or throw, the required-failure count, the JSON file
// as written, and the table as golden text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/sqlite_compat.hpp"
#include "support/user_home.hpp"
#include "engine/diagnostics/sweep.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::diagnostics;
using json = nlohmann::ordered_json;

// Builds a group whose run sleeps and then hands back the given rows. The lambda copies both
// arguments, so it stays valid after the caller's lists are gone.
SweepGroup group(const std::string& id, int delay_ms, std::vector<Diagnostic> rows) {
  return {id, "area-" + id, true, [=] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            return rows;
          }};
}

TEST(SweepRunner, GroupsInTableOrderAndOneFailingGroup) {
  testsupport::UserHome home;
  std::vector<SweepGroup> groups;
  // The delays fall from 140 ms for g0 to 20 ms for g6, so groups that run side by side finish in
  // reverse. Only a runner that puts results back in table order gives the ids expected below.
  for (int i = 0; i < 7; ++i)
    groups.push_back(group("g" + std::to_string(i), (7 - i) * 20,
                           {_diag("g" + std::to_string(i) + ".a", "x", "pass", true, ""),
                            _diag("g" + std::to_string(i) + ".b", "x", "pass", true, "")}));
  // The replacement has no sleep, so this group fails at once, while the others are still to
  // deliver their rows.
  groups[3].run = []() -> std::vector<Diagnostic> { throw core::OperationalError("no such table: t"); };
  const json report = run_groups(groups);
  std::vector<std::string> ids;
  for (const auto& row : report["checks"]) ids.push_back(row["id"]);
  // A group that throws gives a single row under its bare group id: six groups with two rows each
  // plus one makes 13, with g3 at index 6.
  EXPECT_EQ(ids, (std::vector<std::string>{"g0.a", "g0.b", "g1.a", "g1.b", "g2.a", "g2.b", "g3", "g4.a", "g4.b",
                                           "g5.a", "g5.b", "g6.a", "g6.b"}));
  const json& failed = report["checks"][6];
  EXPECT_EQ(failed["area"], "area-g3");
  EXPECT_EQ(failed["status"], "fail");
  EXPECT_EQ(failed["required"], true);
  // The detail holds the exception's type name without its namespace, then its message.
  EXPECT_EQ(failed["detail"], "diagnostic group raised OperationalError: no such table: t");
  EXPECT_EQ(failed["remediation"], "Attach the diagnostic bundle to a support ticket.");
  EXPECT_EQ(failed["evidence"], json::object());
  EXPECT_EQ(report["overall"], "fail");
  EXPECT_EQ(report["required_failures"], 1);
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this pins the order of the top-level keys as well as
  // the set of them.
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "generated_at", "platform", "overall", "required_failures",
                                            "checks", "recent_events"}));
  EXPECT_EQ(report["schema"], "quillmere.scrivan-diagnostics/v1");
  EXPECT_EQ(report["platform"], "posix");
  EXPECT_TRUE(report["generated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(report["recent_events"], json::array());
}

TEST(SweepRunner, Verdict) {
  // A required row counts as a failure on any status here but pass: one warn and one skip give 2.
  // Advisory rows leave the verdict alone even when they fail, and an empty list passes.
  struct Case {
    const char* name;
    std::vector<Diagnostic> rows;
    const char* overall;
    int failures;
  } cases[] = {
      {"all pass", {_diag("a", "x", "pass", true, "")}, "pass", 0},
      {"required warn", {_diag("a", "x", "warn", true, ""), _diag("b", "x", "skip", true, "")}, "fail", 2},
      {"advisory fail", {_diag("a", "x", "fail", false, ""), _diag("b", "x", "warn", false, "")}, "pass", 0},
      {"nothing", {}, "pass", 0},
  };
  testsupport::UserHome home;
  for (const Case& c : cases) {
    const json report = run_groups({group("g", 0, c.rows)});
    EXPECT_EQ(report["overall"], c.overall) << c.name;
    EXPECT_EQ(report["required_failures"], c.failures) << c.name;
  }
}

TEST(SweepReport, WriteReport) {
  // The "~" in the path below resolves to this temporary home, so it must outlive the write and
  // the reads.
  testsupport::UserHome home;
  json report = json::object();
  report["schema"] = "s";
  // One character inside the basic plane and one outside it: the file has to stay ASCII, with the
  // second written as a surrogate pair. The keys, inserted here with schema first, come out sorted
  // at both levels.
  report["checks"] = json::array({to_json(_diag("a", "x", "pass", true, "caf\u00e9 \U0001F600"))});
  report["recent_events"] = json::array();
  // The test never makes ev/deep, so the missing parent directories are left to write_report.
  const fs::path written = write_report(report, "~/ev/deep/r.json");
  EXPECT_EQ(written, home.path() / "ev" / "deep" / "r.json");
  EXPECT_TRUE(written.is_absolute());
  struct stat st{};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::UserHome::read(written),
            "{\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"area\": \"x\",\n"
            "      \"detail\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
            "      \"evidence\": {},\n"
            "      \"id\": \"a\",\n"
            "      \"remediation\": \"\",\n"
            "      \"required\": true,\n"
            "      \"status\": \"pass\"\n"
            "    }\n"
            "  ],\n"
            "  \"recent_events\": [],\n"
            "  \"schema\": \"s\"\n"
            "}\n");
  // Replaced whole on a second write.
  report["checks"] = json::array();
  // This text is shorter than the first, so any bytes left over from the earlier write would break
  // the comparison. The path is now passed in absolute form.
  write_report(report, written.string());
  EXPECT_EQ(testsupport::UserHome::read(written), "{\n  \"checks\": [],\n  \"recent_events\": [],\n  \"schema\": \"s\"\n}\n");
}

TEST(SweepReport, PrintReportGolden) {
  json report = json::object();
  report["overall"] = "fail";
  report["required_failures"] = 2;
  // The rows cover a pass whose remediation is dropped, an id wider than its column, a required
  // failure, and a status the table does not know.
  report["checks"] = json::array({
      to_json(_diag("dependencies.core-version", "s", "pass", true, "quillmere core=0.6.11", "never shown")),
      to_json(_diag("integration.terminal-agents-(claude,-openai,-aider,-kimi,-gemini)", "i", "warn", false,
                    "unsupported: x", "Run it.")),
      to_json(_diag("runtime.core", "r", "fail", true, "HTTP 0; response shape valid", "Start it.")),
      to_json(_diag("odd", "r", "maybe", true, "d")),
  });
  std::ostringstream out;
  print_report(report, out);
  const std::string rule(76, '-');
  // Short ids are padded so that the next column lines up, while a long one is printed whole and
  // pushes the rest right. An unknown status gets a question mark, and a row without remediation
  // gets no fix line.
  EXPECT_EQ(out.str(),
            "\nQuillmere Scrivan - full diagnostic\n" + rule +
                "\n"
                "[OK  ] dependencies.core-version          required quillmere core=0.6.11\n"
                "[WARN] integration.terminal-agents-(claude,-openai,-aider,-kimi,-gemini) advisory unsupported: x\n"
                "       fix: Run it.\n"
                "[FAIL] runtime.core                       required HTTP 0; response shape valid\n"
                "       fix: Start it.\n"
                "[?   ] odd                                required d\n" +
                rule + "\nOVERALL FAIL \u2014 2 required failure(s)\n");
  std::ostringstream empty;
  print_report(json{{"overall", "pass"}, {"required_failures", 0}, {"checks", json::array()}}, empty);
  EXPECT_EQ(empty.str(), "\nQuillmere Scrivan - full diagnostic\n" + rule + "\n" + rule +
                             "\nOVERALL PASS \u2014 0 required failure(s)\n");
}

}  // namespace
