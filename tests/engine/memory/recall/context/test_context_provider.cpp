// The memory context block on a seeded database with the local decision
// engine (a default build decides on this machine): the three modes, the
// injection rows and their verdicts, the review queue, the side sections and
// the fallbacks to "nothing".
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/memory_seed.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"
#include "engine/memory/recall/context/context_provider.hpp"
#include "engine/memory/recall/context/pack.hpp"
#include "engine/memory/code/code_recall/code_index_cache.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/recall/session_recall/ingest.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace engine::memory;
using context::BuildArgs;
using context::build_v6_injection_block;
namespace d = engine::memory::decisions;

// The nonzero microsecond part lets the exact payload comparison below prove that block_built_at
// prints six fractional digits. A fixed clock is also what makes that comparison possible at all.
const common::UtcTime NOW = common::UtcTime(std::chrono::microseconds(1767225600123456));  // 2026-01-01T00:00:00.123456Z

// Sets just the single-text member. The vector is computed from the text alone, so a seeded fact,
// an indexed scope and a question are embedded the same way wherever this function is used.
llm::EmbedFn fake_embedder() {
  return {.one = [](const std::string& text) { return testsupport::fake_ollama_vector(text); }};
}

// Fixture that gives each test its own home, directory, database file and configuration. Tests
// seed the database, adjust cfg, call build and then read the payload next to the rows and log
// lines it left behind.
class ContextProvider : public ::testing::Test {
 protected:
  // The install key and the decision counters belong to the process, not to the fixture, so they
  // would carry over from one test to the next. They are cleared on both sides of a test; without
  // that, an exact count such as the single PrivateEngineUnavailable fallback below would depend
  // on which tests ran before.
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    d::reset_process_install_key();
    bridges::reset_decision_counters();
    store::apply_v6_schema(conn);
  }
  void TearDown() override {
    d::reset_process_install_key();
    bridges::reset_decision_counters();
  }

  // Common data for the query tests. Two of the four facts speak of the API port and two do not,
  // so a ranking has something to leave out. The database port has two values with different start
  // times, so 5432 ends when 6543 begins on 2025-06-01; SideSections relies on that date.
  testsupport::SeededProject seed_main() {
    return testsupport::seed_memory(
        conn, "p1",
        {.locked_rules = "Never edit generated files.",
         .facts = {"The API listens on port 8080", "Tests run with pytest", "The API port is configured in settings.toml",
                   "Deploys go through staging"},
         .assertions = {{.subject = "database", .relation = "port", .objects = {"5432", "6543"},
                         .valid_from = {"2025-01-01T00:00:00Z", "2025-06-01T00:00:00Z"}}},
         .abstractions = {"Configuration lives in TOML files"}});
  }

  // Takes args by value and overwrites query, config and now, so whatever a caller puts in those
  // three is lost. The configuration is passed as a pointer to cfg, which means a change to cfg
  // between two calls takes effect in the next build. A nullopt query selects the mode that serves
  // the locked rules without recall.
  std::optional<nlohmann::ordered_json> build(std::optional<std::string> query, BuildArgs args = {}) {
    args.query = std::move(query);
    args.config = &cfg;
    args.now = NOW;
    return build_v6_injection_block(conn, "p1", args);
  }

  // The column order is part of the contract: the session recall test reads these rows by
  // position, with 0 the candidate, 1 the kind, 2 the verdict, 3 the injected flag and 5 the
  // layer. Append new columns at the end.
  std::vector<core::Row> injection_rows() {
    return conn.execute("SELECT candidate_id, kind, verifier_verdict, injected, query_hash, layer FROM injection_events"
                        " ORDER BY id")
        .fetchall();
  }
  // A table name cannot be a bound parameter in SQLite, hence the concatenation; the callers pass
  // literals.
  std::int64_t count(const char* table) { return conn.scalar(std::string("SELECT count(*) FROM ") + table)->as_int(); }

  testsupport::UserHome home;
  testsupport::TempDir dir;
  // A database file rather than an in-memory one, because a later test opens a second connection
  // on the same core.db to hold its write lock. It must stay declared after dir: members are
  // destroyed in reverse order, so the connection closes before the directory object goes away.
  core::Connection conn{(dir.path() / "core.db").string()};
  LocalRuntimeConfig cfg = LocalRuntimeConfig::for_product("scrivan");
};

// An empty project is not a failure. Both modes answer nullopt here and the log stays empty, which
// separates this case from a build that failed, since that also answers nullopt but leaves a
// warning.
TEST_F(ContextProvider, NothingToInjectAndLockedRulesAlone) {
  testsupport::LogCapture log(context::CONTEXT_PROVIDER_LOGGER);
  EXPECT_EQ(build(std::nullopt), std::nullopt);
  EXPECT_EQ(build("Which port does the API use?"), std::nullopt);
  EXPECT_EQ(log.text(), "");

  // char(10) puts a real line break into the stored rules, so they come out as two numbered lines,
  // L004 and L005, instead of one.
  conn.execute("INSERT INTO project_invariants VALUES('p1','Never edit generated files.'||char(10)||'Use tabs.',"
               "'2026-01-01T00:00:00Z')");
  conn.commit();
  const auto payload = build(std::nullopt);
  ASSERT_TRUE(payload);
  // The whole payload is compared, and ordered_json also compares the order of the keys, so
  // adding, dropping or moving a key breaks this test. The token count is the block's length in
  // characters divided by four and rounded down: the five lines with their line ends take 26 + 6 +
  // 21 + 33 + 15 = 101 characters, which gives 25.
  const nlohmann::ordered_json expected = {
      {"block_text", "L001 # Project memory: p1\nL002 \nL003 ## Locked rules\nL004 Never edit generated files.\nL005 Use tabs.\n"},
      {"block_hash", "4ff4afa965e49431"},
      {"block_built_at", "2026-01-01T00:00:00.123456Z"},
      {"token_count", 25},
      {"expiry_hint_s", 300},
      {"raw_codebase_tokens", nullptr},
      {"delta_text", nullptr}};
  EXPECT_EQ(*payload, expected);
  EXPECT_EQ(count("injection_events"), 0) << "the no-query mode records nothing";
}

TEST_F(ContextProvider, QueryModePacksRankedFactsAndRecordsEveryCandidate) {
  const auto seeded = seed_main();
  const auto payload = build("Which port does the API use?", {.embed_fn = fake_embedder()});
  ASSERT_TRUE(payload);
  const std::string text = (*payload)["block_text"];
  // The engine's order: the facts that speak of the API's port, nothing else.
  EXPECT_NE(text.find("L003 ## Locked rules\nL004 Never edit generated files.\nL005 \nL006 ## Key facts\n"
                      "L007 - The API port is configured in settings.toml\nL008 - The API listens on port 8080\nL009 \n"),
            std::string::npos)
      << text;
  // With ranked facts in the block delta_text is a string; the no-query mode above and the session
  // recall road below answer null instead.
  EXPECT_TRUE((*payload)["delta_text"].is_string());

  const auto rows = injection_rows();
  ASSERT_FALSE(rows.empty());
  int supported = 0;
  // Rejected candidates are recorded as well, and the injected flag must follow the verdict
  // exactly: 1 for SUPPORTED, 0 for IRRELEVANT. The layer stays null on this road, which is how
  // its rows differ from those marked session_recall.
  for (const auto& row : rows) {
    const std::string verdict = row["verifier_verdict"].as_text();
    EXPECT_TRUE(verdict == "SUPPORTED" || verdict == "IRRELEVANT") << verdict;
    EXPECT_EQ(row["injected"].as_int(), verdict == "SUPPORTED" ? 1 : 0);
    EXPECT_EQ(row["query_hash"].as_text().size(), 16u);
    EXPECT_TRUE(row["layer"].is_null());
    supported += verdict == "SUPPORTED";
  }
  // Without this check the loop would also pass if each candidate had been judged IRRELEVANT.
  EXPECT_GT(supported, 0);
  EXPECT_EQ(count("review_queue"), 0);
  (void)seeded;
}

TEST_F(ContextProvider, StaleAndConflictingCandidates) {
  const auto seeded = seed_main();
  // The files are stored with b before a, while the warning expected below names a before b, so
  // the output order does not come from the stored list.
  conn.execute("UPDATE facts SET dirty = 1, referenced_files = '[\"src/b.py\", \"src/a.py\"]' WHERE id = ?",
               {seeded.fact_ids[0]});
  conn.commit();
  // The local verifier calls every candidate that mentions pytest a conflict.
  BuildArgs args{.embed_fn = fake_embedder()};
  // Answers with twelve numbered verdicts however many candidates the prompt holds. Number 1 alone
  // can become a conflict, and just when the prompt contains pytest; the rest are SUPPORTED. Which
  // fact is number 1 depends on the ranking, so the test later takes the conflicting fact's id
  // from the review queue instead of assuming it.
  args.verify_fn = [](const std::string& prompt) {
    std::string verdicts;
    for (int n = 1; n <= 12; ++n) {
      const bool conflict = n == 1 && prompt.find("pytest") != std::string::npos;
      verdicts += std::string(n > 1 ? "," : "") + R"({"n":)" + std::to_string(n) + R"(,"verdict":")" +
                  (conflict ? "CONFLICTS" : "SUPPORTED") + R"(","justification":"x"})";
    }
    return R"({"verdicts":[)" + verdicts + "]}";
  };
  const auto payload = build("Which port does the API use with pytest tests?", args);
  ASSERT_TRUE(payload);
  const std::string text = (*payload)["block_text"];
  EXPECT_NE(text.find("WARNING: src/a.py, src/b.py changed since indexing — rely on the CURRENT source, not any "
                      "stale summary below."),
            std::string::npos)
      << text;

  // Candidates of several kinds share this table, so rows are filtered by kind before the id is
  // used as a key; otherwise a candidate of another kind with the same number could overwrite a
  // fact's verdict.
  std::map<std::int64_t, std::string> fact_verdicts;
  for (const auto& row : injection_rows()) {
    if (row["kind"].as_text() == "fact") fact_verdicts[row["candidate_id"].as_int()] = row["verifier_verdict"].as_text();
  }
  // The verifier above never answers STALE, so this verdict can come only from the dirty flag set
  // on the fact.
  EXPECT_EQ(fact_verdicts[seeded.fact_ids[0]], "STALE");
  const auto queued = conn.execute("SELECT project_id, fact_id, candidate_text, conflict_reason, status, run_id, "
                                   "detected_at FROM review_queue").fetchall();
  ASSERT_EQ(queued.size(), 1u);
  const std::int64_t conflicting = queued[0]["fact_id"].as_int();
  EXPECT_EQ(fact_verdicts[conflicting], "CONFLICTS");
  EXPECT_EQ(queued[0]["conflict_reason"].as_text(), "conflicts with invariant memory");
  EXPECT_EQ(queued[0]["status"].as_text(), "open");
  // Searched with the list marker in front, since that is how a packed fact appears in the block.
  EXPECT_EQ(text.find("- " + queued[0]["candidate_text"].as_text()), std::string::npos) << "a conflict is not packed";
}

TEST_F(ContextProvider, EmbedderFailures) {
  seed_main();
  testsupport::LogCapture log(context::CONTEXT_PROVIDER_LOGGER);
  // The return type has to be written out: a lambda that only throws would be deduced to return
  // void and could not be stored as a function that yields a vector.
  const llm::EmbedFn failing{.one = [](const std::string&) -> llm::Vector { throw std::runtime_error("model gone"); }};
  const auto payload = build("Which port does the API use?", {.embed_fn = failing});
  ASSERT_TRUE(payload);
  // The fact is still found by its words, so losing the embedder costs ranking quality here but
  // not the block.
  EXPECT_NE(std::string((*payload)["block_text"]).find("The API listens on port 8080"), std::string::npos);
  EXPECT_EQ(log.count("warning query embedding unavailable; using lexical recall: model gone"), 1) << log.text();

  // As of a past time the embedder has no guard of its own.
  EXPECT_EQ(build("Which port does the API use?", {.embed_fn = failing, .as_of = "2026-01-01T00:00:00Z"}), std::nullopt);
  // The same failure now ends the whole build: the exception reaches the outer handler, which logs
  // it with the project's name and answers nullopt. One LogCapture covers both builds, and each
  // message must occur once.
  EXPECT_EQ(log.count("warning V6 context build failed for p1: model gone — falling back"), 1) << log.text();
}

TEST_F(ContextProvider, WithoutADecisionEngineOnlyTheLockedRules) {
  seed_main();
  // An ordinary file at the path of the configuration directory means nothing can be created or
  // read beneath it. This has to happen before the build, and the counter checked at the end
  // confirms the reason for the fallback.
  testsupport::UserHome::write(home.config_dir(), "a file where the configuration directory belongs");
  const auto payload = build("Which port does the API use?", {.embed_fn = fake_embedder()});
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["block_text"],
            "L001 # Project memory: p1\nL002 \nL003 ## Locked rules\nL004 Never edit generated files.\n");
  // No ranking took place, so there are no candidates to record, and the facts seeded above do not
  // slip into the block unranked.
  EXPECT_EQ(count("injection_events"), 0);
  EXPECT_EQ(bridges::decisions_snapshot()["operations"]["retrieval.rank.v2"]["fallbacks"]["PrivateEngineUnavailable"], 1);
}

// The code-recall section within what the rest of the block leaves: the
// longest bodies are cut first, at line ends, the lines left out named by
// their file lines;
// entries whose first lines do not fit leave from the lowest rank; every
// entry that stays keeps its first line (what it is, where, which lines).
TEST(CodeSection, TheLongestBodiesAreCutFirstAndTheLowestRankedLeaveFirst) {
  std::string values;
  for (int i = 1; i <= 12; ++i) values += "\n" + std::string(i < 10 ? "value_0" : "value_") + std::to_string(i) + " = " + std::to_string(i);
  const std::vector<std::string> hits = {"a (f.py, lines 1-2):\nx = 1\ny = 2", "b (g.py, lines 3-14):" + values,
                                         "c (h.py, line 9):\ndef c(): return compute_everything(now)"};
  const std::string a = "- a (f.py, lines 1-2):\nx = 1\ny = 2\n";
  const std::string c = "- c (h.py, line 9):\ndef c(): return compute_everything(now)\n";
  struct Case {
    std::size_t limit;  // code points the section may take
    std::string section;
  };
  // At 200, four values give 2 + 35 + 24 + 52 + 23 + 60 = 196 and a fifth would give 209. At 150,
  // b keeps no value (144, against 157 with one). At 120 even that is too much, so c leaves and
  // the room it frees returns two values to b (110). At 80, b would need 84 and leaves too. At 30,
  // a alone with the heading takes 37, so the result is empty and the heading is dropped with it.
  for (const Case& k : {
           Case{1000, "H\n" + a + "- b (g.py, lines 3-14):" + values + "\n" + c},
           Case{200, "H\n" + a +
                         "- b (g.py, lines 3-14):\nvalue_01 = 1\nvalue_02 = 2\nvalue_03 = 3\nvalue_04 = 4\n"
                         "… lines 7-14 not shown\n" + c},
           Case{150, "H\n" + a + "- b (g.py, lines 3-14):\n… lines 3-14 not shown\n" + c},
           Case{120, "H\n" + a + "- b (g.py, lines 3-14):\nvalue_01 = 1\nvalue_02 = 2\n… lines 5-14 not shown\n"},
           Case{80, "H\n" + a},
           Case{30, ""},
       }) {
    // The function learns about size only through this predicate, which judges a complete
    // candidate section with its heading. The measure therefore stays with the caller: code points
    // here, other limits elsewhere.
    const std::string got = context::_fit_code_section(
        "H\n", hits, [&](const std::string& section) { return common::cp_len(section) <= k.limit; });
    EXPECT_EQ(got, k.section) << k.limit;
    EXPECT_LE(common::cp_len(got), k.limit);
  }
}

// A long body cut for a question keeps its first line and the lines around
// the one that answers (the question's rarest words in the body), each run
// of lines left out named by its file lines; without a matching line it
// keeps its top lines.
TEST(CodeSection, ACutBodyKeepsTheLinesAroundWhatTheQuestionMatched) {
  std::string body = "def export_orders(orders):";
  for (int i = 1; i <= 30; ++i) body += "\n    check_order_field(orders, " + std::to_string(i) + ")";
  body += "\n    # The office reads day.month.year dates.\n    placed = order.strftime(\"%d.%m.%Y\")";
  for (int i = 31; i <= 40; ++i) body += "\n    check_order_field(orders, " + std::to_string(i) + ")";
  const std::vector<std::string> hits = {"export_orders (x.py, lines 10-52):\n" + body};
  // The body is far over 400 code points, with filler lines of more than 30 each, so around ten
  // lines can stay and the choice of lines matters.
  const auto fit = [&](std::string_view question) {
    return context::_fit_code_section(
        "H\n", hits, [](const std::string& section) { return common::cp_len(section) <= 400; }, question);
  };
  const std::string got = fit("Which date format do the exported order files use?");
  EXPECT_TRUE(got.starts_with("H\n- export_orders (x.py, lines 10-52):\ndef export_orders(orders):\n… lines 11-")) << got;
  EXPECT_NE(got.find("    # The office reads day.month.year dates.\n    placed = order.strftime(\"%d.%m.%Y\")\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(" not shown\n"), std::string::npos) << got;
  // A second gap after the matched lines must be reported too; a cut that named just the first gap
  // would hide the end of the body.
  EXPECT_TRUE(got.ends_with(" not shown\n")) << got;
  EXPECT_LE(common::cp_len(got), 400u);
  // None of these words occurs in the body, so the cut falls back to the top, and the date lines
  // in the middle must be gone.
  const std::string top = fit("unrelated words only");
  EXPECT_TRUE(top.starts_with("H\n- export_orders (x.py, lines 10-52):\ndef export_orders(orders):\n"
                              "    check_order_field(orders, 1)\n"))
      << top;
  EXPECT_EQ(top.find("strftime"), std::string::npos) << top;
}

// A project with a 1,200-line class among many scopes, recalled through the
// code index as the context route does: the block keeps the pack's token
// budget (which the recall alone would exceed many times), and every entry
// names its scope, file and lines.
TEST_F(ContextProvider, CodeRecallKeepsTheBlockWithinItsBudget) {
  seed_main();
  // Each of the 300 methods adds four lines, the blank one included, which makes the class a
  // little over 1,200 lines long.
  std::string huge = "class LocalPath:\n    \"\"\"A path on the local file system.\"\"\"\n    sep = '/'\n";
  for (int i = 0; i < 300; ++i)
    huge += "\n    def join_" + std::to_string(i) + "(self, *parts):\n        joined = self.strpath\n"
            "        return LocalPath(joined + '/' + '/'.join(parts))\n";
  std::vector<std::filesystem::path> files{dir.path() / "src" / "local.py"};
  // An ofstream does not create missing directories, so this must come before the first write.
  std::filesystem::create_directories(files[0].parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the indexer reads the file.
  std::ofstream(files[0]) << huge;
  for (int f = 0; f < 12; ++f) {
    files.push_back(dir.path() / "src" / ("paths_" + std::to_string(f) + ".py"));
    std::ofstream(files.back()) << "def join_path_" << f << "(base, *parts):\n    return LocalPath(base).join_" << f
                                << "(*parts)\n";
  }
  // Indexing uses the same embedder as the recall below; vectors from a different one could not be
  // compared with the question's.
  for (const auto& file : files) code_recall::index_file("p1", file, fake_embedder(), &conn);
  cfg.code_chunk_top_k = 12;
  const std::string query = "how does LocalPath use sep to join paths";
  // Changes cfg for the calls that follow, not just for its own. A missing payload becomes an
  // empty string, so the checks on the text fail with a message instead of dereferencing an empty
  // optional.
  const auto block_with = [&](std::int64_t budget) {
    cfg.pack_total_budget = budget;
    BuildArgs args{.embed_fn = fake_embedder()};
    args.code_index_fn = code_recall::code_index_fn("p1", &conn, fake_embedder(), cfg.code_chunk_top_k);
    const auto payload = build(query, args);
    return payload ? (*payload)["block_text"].get<std::string>() : std::string();
  };
  // This build proves that the fixture can exceed the limits tested below: with a budget out of
  // reach the block takes more than 9,000 tokens. If it did not, the budget checks could pass
  // without anything having been cut.
  const std::string unbounded = block_with(1'000'000);
  ASSERT_NE(unbounded.find("class LocalPath:"), std::string::npos) << "the fixture recalls the huge class";
  ASSERT_GT(context::default_token_estimator(unbounded), 5 * 1800);

  const std::regex head(R"(^L\d{3,} - (\S+) \((/\S+), lines? (\d+)(?:-(\d+))?\):$)");
  for (const std::int64_t budget : {1800, 700}) {
    SCOPED_TRACE(budget);
    const std::string text = block_with(budget);
    EXPECT_LE(context::default_token_estimator(text), budget) << text;
    const std::size_t section = text.find("code recall (current source");
    ASSERT_NE(section, std::string::npos) << text;
    // Reading starts after the section's heading line, which would not match the pattern.
    std::istringstream lines(text.substr(text.find('\n', section) + 1));
    int entries = 0;
    for (std::string line; std::getline(lines, line);) {
      // A three-digit line id and its space take five characters, as in "L007 ", so an entry's
      // list marker stands at offset 5. Indented code has spaces there and is skipped.
      if (line.size() < 6 || line.compare(5, 2, "- ") != 0) continue;  // body lines and cut notes
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, head)) << line;
      EXPECT_TRUE(std::filesystem::exists(m[2].str())) << line;
      EXPECT_GE(std::stoi(m[3].str()), 1) << line;
      // A range must end after it starts; equal numbers would mean that the singular form should
      // have been used.
      if (m[4].matched) {
        EXPECT_GT(std::stoi(m[4].str()), std::stoi(m[3].str())) << line;
      }
      ++entries;
    }
    // Fitting the budget by dropping nearly everything would not do: the larger budget has to keep
    // at least six entries, the smaller one at least one.
    EXPECT_GE(entries, budget == 1800 ? 6 : 1);
  }
}

TEST_F(ContextProvider, SideSections) {
  seed_main();
  cfg.temporal_read_mode = true;
  // Without line ids the sections can be searched as plain multi-line text.
  cfg.pack_line_ids = false;
  cfg.code_chunk_top_k = 2;
  BuildArgs args{.embed_fn = fake_embedder()};
  // Offers three snippets whatever the question is, while the configured limit is two, so the
  // third must be missing from the block.
  args.code_index_fn = [](const std::string&) { return std::vector<std::string>{"def a(): pass", "def b(): pass", "def c(): pass"}; };
  // The same question without a code index. Both builds use the same temporal setting, so the
  // higher token count checked below comes from the code section.
  const auto without = build("What database port was used previously?", {.embed_fn = fake_embedder()});
  const auto payload = build("What database port was used previously?", args);
  ASSERT_TRUE(payload && without);
  const std::string text = (*payload)["block_text"];
  EXPECT_NE(text.find("[WARNED — code recall (current source, staleness-gated; verify by reading)]\n- def a(): pass\n"
                      "- def b(): pass\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("def c()"), std::string::npos);
  EXPECT_EQ((*payload)["token_count"], static_cast<std::int64_t>(common::cp_len(text) / 4))
      << "the side sections count: the figure is the whole block's";
  EXPECT_GT((*payload)["token_count"], (*without)["token_count"]);
  {
    // The end of 5432 is not stored by the seed as such; it is the moment at which 6543 became
    // valid.
    EXPECT_NE(text.find("[HISTORY — superseded values, shown because the query asks about the past; the CURRENT values "
                        "above remain authoritative]\n- database port: 5432 (held until 2025-06-01T00:00:00Z; since "
                        "superseded)\n"),
              std::string::npos)
        << text;
  }

  EXPECT_TRUE(context::is_temporal_query("What was it PREVIOUSLY?"));
  EXPECT_FALSE(context::is_temporal_query("Which port is it?"));
  EXPECT_FALSE(context::is_temporal_query(""));
  // The warning brings its own blank line, while the body ends with a single line break and needs
  // another before the closing statement. Exact text is compared because these labels tell the
  // reader how far to trust each part.
  EXPECT_EQ(context::_epistemic_block("WARNING: x\n\n", "body\n"),
            "[WARNED — changed since indexing; verify against current source]\nWARNING: x\n\n"
            "[CERTAIN — deterministic current values from the supersession ledger]\nbody\n\n"
            "[UNKNOWN] Anything not stated above is NOT asserted by memory — do not assume it.");
}

}  // namespace

namespace {

// The read contract's lowered limit reaches the plan, within the plan's bounds.
TEST(ContextBudget, ClientBudgetReachesThePlan) {
  using namespace engine::memory::context;
  // The client is told to fail, since the answer does not matter here: the request is recorded
  // before the failure, and only its input is examined.
  testsupport::ScriptedDecisionClient client;
  client.fail(testsupport::DecisionFailure::unavailable);
  store::Proposed p;
  p.routable.kind = "fact";
  p.routable.id = 1;
  p.routable.text = "The API listens on port 8080";
  p.routable.status = "active";
  const std::vector<store::Proposed> candidates{p};
  pack("", candidates, {.project_id = "p1", .engine_client = &client, .client_max_budget = 100});
  ASSERT_EQ(client.calls().size(), 1u);
  // The 100 asked for lies below the smallest budget the plan accepts, so the request carries 128
  // rather than the client's figure.
  EXPECT_EQ(client.input(0)["client_max_budget"], 128);
}

}  // namespace

namespace {

// The ranking of a context block is asked for the kind of question it
// serves: the question's shape decides, through the real client.
TEST_F(ContextProvider, TheRankingRequestCarriesTheQuestionsKind) {
  // The recording transport stands in for the local engine as long as the scoped client lives, so
  // build runs its ordinary path and the request can be read afterwards. The client is given the
  // transport's own public key to go with it.
  auto transport = std::make_shared<testsupport::RecordingLocalTransport>();
  testsupport::ScopedDefaultClient engine{transport->public_key_b64(), transport};
  seed_main();
  // The last question begins with the letters of "When" but is not about a point in time, so
  // matching a prefix instead of the whole word would wrongly make it temporal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"When did I adopt the cat?", "temporal"},
      {"Have I ever been to Japan?", "relational"},
      {"In what order did I visit Lisbon, Porto and Faro?", "narrative"},
      {"Whenever I travel, what do I pack?", "exact"},
  };
  for (const auto& [question, kind] : cases) {
    SCOPED_TRACE(question);
    // The payload is ignored on purpose; the test looks at what was asked of the engine, not at
    // the block.
    build(question, {.embed_fn = fake_embedder()});
    const auto inputs = transport->inputs(bridges::RETRIEVAL_OPERATION);
    ASSERT_FALSE(inputs.empty());
    // The transport keeps the requests of the earlier questions too, so the newest one is the one
    // that belongs to this question.
    EXPECT_EQ(inputs.back()["query_kind"], kind);
  }
}

}  // namespace

namespace {

using SessionTurns = std::vector<session_recall::DatedSession>;

// Each chunk is about 300 characters: the smallest budget (128 tokens, 512
// characters) holds one.
const std::string FILLER(250, '~');

// With its date line and speaker names each session comes to roughly 340 to 360 characters, so
// both together pass the 512 that the smallest budget allows. The filler holds no words, which
// leaves the user's turn to decide which session fits a question.
SessionTurns two_sessions() {
  return {{"2024/02/27 (Tue) 17:30", {{"user", "The staging deploy broke because DATABASE_URL was missing"},
                                      {"assistant", FILLER}}},
          {"2024/03/15 (Fri) 09:05", {{"user", "I switched my editor font to Iosevka"}, {"assistant", FILLER}}}};
}

TEST_F(ContextProvider, SessionRecallRoadServesTheWarnedBlockInstead) {
  seed_main();
  // One chunk per session, stored as rows of the facts table; the checks on kind and uses below
  // depend on that.
  ASSERT_EQ(session_recall::ingest_session_chunks(conn, "p1", two_sessions(), fake_embedder()), 2);
  cfg.recall_session_mode = true;
  cfg.recall_chunk_budget_tokens = 1;  // one chunk per block
  const auto payload = build("Why did the staging deploy break?", {.embed_fn = fake_embedder()});
  ASSERT_TRUE(payload);
  const std::string text = (*payload)["block_text"];
  EXPECT_EQ(text,
            "[WARNED — session recall (retrieved conversational history; the ledger owns current truth)]\n"
            "[session 2024/02/27 (Tue) 17:30]\nuser: The staging deploy broke because DATABASE_URL was missing\n"
            "assistant: " + FILLER + "\n");
  EXPECT_EQ((*payload)["token_count"], static_cast<std::int64_t>(common::cp_len(text) / 4));
  EXPECT_EQ((*payload)["delta_text"], nullptr);
  // The hash is the first 16 hex digits of the SHA-256 of the served text, so a change anywhere in
  // the text changes it.
  EXPECT_EQ((*payload)["block_hash"], common::sha256_hex(text).substr(0, 16));
  EXPECT_FALSE(payload->contains("contradiction_fire"));
  // Two chunks exist but one row is written: this road records what it served, not each candidate.
  // The verdict is null because no verifier judged the chunk, and the uses counter of that same
  // fact goes up by one.
  const auto rows = injection_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1].as_text(), "fact");
  EXPECT_EQ(rows[0][2].is_null(), true);
  EXPECT_EQ(rows[0][3].as_int(), 1);
  EXPECT_EQ(rows[0][5].as_text(), "session_recall");
  EXPECT_EQ(conn.scalar("SELECT uses FROM facts WHERE id = ?", {core::Value(rows[0][0].as_int())})->as_int(), 1);

  // The contradiction template runs on this road when switched on.
  cfg.recall_contradiction_template = true;
  const auto with_template = build("Why did the staging deploy break?", {.embed_fn = fake_embedder()});
  ASSERT_TRUE(with_template);
  // The keys appear only with the switch on. Before that they are absent rather than null, so a
  // reader has to test for their presence.
  EXPECT_TRUE(with_template->contains("contradiction_fire"));
  EXPECT_TRUE(with_template->contains("contradiction_conflicts"));
}

TEST_F(ContextProvider, SessionRecallRoadFallsThroughOrFailsOpen) {
  seed_main();
  cfg.recall_session_mode = true;
  // No chunk facts: the normal road runs.
  auto payload = build("Which port does the API use?", {.embed_fn = fake_embedder()});
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string((*payload)["block_text"]).find("session recall"), std::string::npos);

  // The chunks are added only now, so that the first build above ran with the mode on but with
  // nothing for it to find.
  ASSERT_EQ(session_recall::ingest_session_chunks(conn, "p1", two_sessions(), fake_embedder()), 2);
  // Without an embedder, or with the switch off, the road is not taken.
  payload = build("Which port does the API use?");
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string((*payload)["block_text"]).find("session recall"), std::string::npos);
  cfg.recall_session_mode = false;
  payload = build("Which port does the API use?", {.embed_fn = fake_embedder()});
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string((*payload)["block_text"]).find("session recall"), std::string::npos);

  // A broken chunk embedding fails the build, which answers no block.
  cfg.recall_session_mode = true;
  // Damages the March chunk alone and leaves the February one intact. A single unreadable
  // embedding is enough to end the build: it is neither skipped nor answered by the ranked facts,
  // although those are available.
  conn.execute("UPDATE facts SET embedding = x'0102030405' WHERE text LIKE '[session 2024/03%'");
  conn.commit();
  testsupport::LogCapture log(context::CONTEXT_PROVIDER_LOGGER);
  EXPECT_EQ(build("Which port does the API use?", {.embed_fn = fake_embedder()}), std::nullopt);
  EXPECT_EQ(log.count("V6 context build failed for p1: "), 1) << log.text();
  EXPECT_EQ(log.count("— falling back"), 1) << log.text();
}

}  // namespace

// The rows a build records are not part of its block: while another writer
// holds the database past the busy wait, both roads still serve their block,
// say why nothing was recorded, and leave the connection without a
// transaction.
TEST_F(ContextProvider, ABlockIsServedWhenItsRowsCannotBeRecorded) {
  seed_main();
  ASSERT_EQ(session_recall::ingest_session_chunks(conn, "p1", two_sessions(), fake_embedder()), 2);
  struct Case {
    const char* road;
    bool session_recall;
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"ranked facts", false, "Which port does the API use?", "The API port is configured in settings.toml"},
      {"session recall", true, "Why did the staging deploy break?", "DATABASE_URL was missing"},
  };
  // With no wait, a locked database is reported at once instead of after the usual delay. This is
  // set after the seeding, which is not meant to meet a lock.
  conn.execute("PRAGMA busy_timeout = 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    cfg.recall_session_mode = c.session_recall;
    const auto rows_before = count("injection_events");
    // The second connection takes the write lock without changing anything. Reads on conn still
    // work, so the block can be built, and just the recording of its rows is refused.
    core::Connection writer{(dir.path() / "core.db").string()};
    writer.execute("BEGIN IMMEDIATE");
    testsupport::LogCapture log(context::CONTEXT_PROVIDER_LOGGER);
    const auto payload = build(c.query, {.embed_fn = fake_embedder()});
    // The lock is released before the assertions, so neither an early return from ASSERT_TRUE nor
    // the count below runs while it is held.
    writer.execute("ROLLBACK");
    ASSERT_TRUE(payload) << log.text();
    EXPECT_NE(std::string((*payload)["block_text"]).find(c.expected), std::string::npos) << (*payload)["block_text"];
    EXPECT_EQ(log.count("context build rows for p1 not recorded: database is locked"), 1) << log.text();
    EXPECT_EQ(log.count("falling back"), 0) << log.text();
    // A transaction left open after the failed write would swallow later statements on this
    // connection until somebody ended it.
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(count("injection_events"), rows_before);
  }
}
