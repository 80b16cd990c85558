// The official MCP TypeScript SDK client (tests/interop/mcp, installed by
// tools/install-deps.sh) against the built executable's `api` on a seeded
// core database, over streamable HTTP and over SSE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/storage/db.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"
#include "support/api_process.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;

// Seeds a database and a small project, starts the server on them, and hands the SDK client script
// the server's address with a JSON list of what to expect. The script makes the calls; this test
// judges only its exit status and output.
TEST(McpInterop, OfficialSdkClientOverBothTransports) {
  const auto dir = testsupport::source_dir() / "tests" / "interop" / "mcp";
  // The skip leaves the test before any process is started. Node is tried only once the SDK folder
  // is known to exist.
  if (!std::filesystem::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the SDK client is not installed here (tools/install-deps.sh installs it)";

  testsupport::TempDir project_dir;
  // The temporary folder may lie behind a symbolic link. Resolving it here means that the
  // registered root and the stored file paths already have the form that path resolution yields.
  const auto root = std::filesystem::canonical(project_dir.path());
  std::filesystem::create_directories(root / "src");
  // Binary mode keeps the CRLF line ends. The quote that gets committed below uses plain LF, so
  // the pair shows that a difference in line ends does not count as a missing quote.
  std::ofstream(root / "src" / "config.py", std::ios::binary) << "def load():\r\n    PORT = 8443\r\n    return PORT\r\n";
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"QUILLMERE_PRODUCT=scrivan"},
      .prepare = [&root](const std::filesystem::path& db) {
        std::filesystem::create_directories(db.parent_path());
        auto conn = core::storage::open_core_file(db);
        // Both schema steps come before the inserts, which need their tables in place.
        core::storage::init_db(conn);
        engine::projects::apply_orvo_schema(conn);
        // The only project registered, which is why get_code_context, called without a project id,
        // expects "only_registered_project". The id "ghost" in the calls below is unknown for the
        // same reason.
        engine::projects::upsert_enabled(conn, root.string(), "demo", "ide");
        // The chunk is stored under its absolute path, while the reply is expected to name it
        // relative to the project root, "src/config.ts". That file is never written to disk; only
        // its row exists.
        conn.execute(
            "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text)"
            " VALUES ('demo', ?, 'typescript', 1, 3, 'h1', 'export function loadConfig() {}')",
            {(root / "src" / "config.ts").string()});
        conn.execute(
            "INSERT INTO chat_sessions (id, provider_id, external_session_id, title) VALUES"
            " ('cs_1', 'chatgpt', 'ext-1', 'Interop')");
        // Three rows but two distinct texts: get_context must collapse them to 2, the history
        // limited to 2 must leave one out, and "LAZY" must find one in spite of its case.
        for (const char* text : {"the quick brown fox", "jumps over the lazy dog", "the quick brown fox"})
          conn.execute(
              "INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, chat_session_id, role, text,"
              " provider) VALUES ('s', 1, 'demo', 'cs_1', 'user', ?, 'openai')",
              {text});
        conn.commit();
      }});

  // In this raw literal a \n stays two characters and becomes a line break only when the JSON is
  // parsed. The order of the fact calls matters: three are rejected, for a quote not in the file,
  // a path outside the project and an unknown project; the fourth commits, the identical fifth is
  // reported as replayed, and the read at the end finds the fact with no previous value. The
  // string is not const because the hash is put in below.
  std::string expect = R"({
    "descriptions": {
      "list_code_projects": "List indexed project IDs before choosing current code context.",
      "get_code_context": "Return current code state before coding instead of scanning the repository.\n\nCall this first for implementation, debugging, review, or architecture questions. The result is a stable, hash-bound, token-budgeted pack built from Quillmere's live file index. An empty result means the workspace has not finished indexing; do not treat it as a complete repository view.",
      "get_context": "Return the most recent Quillmere turns for a project.\n\nUse this to recall what the user has been working on without scanning\nevery chat thread. Turns are deduped by text and ordered newest-first."
    },
    "tools": ["get_context", "list_chat_sessions", "get_chat_history", "search_memory", "get_dashboard_stats",
              "get_code_context", "get_verified_code_fact", "list_code_projects", "remember_verified_code_fact"],
    "calls": [
      {"name": "get_context", "arguments": {"project_id": "demo"}, "expect": {"count": 2}},
      {"name": "list_chat_sessions", "arguments": {}, "expect": {"count": 1}},
      {"name": "get_chat_history", "arguments": {"chat_session_id": "cs_1", "limit": 2}, "expect": {"count": 2, "title": "Interop"}},
      {"name": "search_memory", "arguments": {"query": "LAZY"}, "expect": {"count": 1}},
      {"name": "search_memory", "arguments": {"query": "   "}, "expect": {"error": "empty_query"}},
      {"name": "get_dashboard_stats", "arguments": {}, "expect": {"sessions": 1}},
      {"name": "list_code_projects", "arguments": {}, "expect": {"count": 1}},
      {"name": "get_code_context", "arguments": {"query": "load config"},
       "expect": {"status": "ready", "project_resolution": "only_registered_project", "source_paths": ["src/config.ts"]}},
      {"name": "remember_verified_code_fact", "arguments": {"project_id": "demo", "subject": "the config loader",
       "relation": "port", "object": "9000", "source_path": "src/config.py", "source_quote": "PORT = 9000"},
       "expect": {"status": "rejected", "reason": "source_quote is not present in the current file bytes"}},
      {"name": "remember_verified_code_fact", "arguments": {"project_id": "demo", "subject": "the config loader",
       "relation": "port", "object": "8443", "source_path": "../../etc/passwd", "source_quote": "PORT = 8443"},
       "expect": {"status": "rejected", "reason": "source_path must resolve inside the registered project"}},
      {"name": "remember_verified_code_fact", "arguments": {"project_id": "ghost", "subject": "s",
       "relation": "port", "object": "8443", "source_path": "src/config.py", "source_quote": "PORT = 8443"},
       "expect": {"status": "rejected", "reason": "Unknown or disabled project_id: ghost"}},
      {"name": "remember_verified_code_fact", "arguments": {"project_id": "demo", "subject": "the config loader",
       "relation": "port", "object": "8443", "source_path": "src/config.py", "source_quote": "def load():\n    PORT = 8443"},
       "expect": {"status": "committed", "source_path": "src/config.py", "evidence_sha256": "EVIDENCE"}},
      {"name": "remember_verified_code_fact", "arguments": {"project_id": "demo", "subject": "the config loader",
       "relation": "port", "object": "8443", "source_path": "src/config.py", "source_quote": "def load():\n    PORT = 8443"},
       "expect": {"status": "committed", "replayed": true}},
      {"name": "get_verified_code_fact", "arguments": {"project_id": "demo", "subject": "the config loader", "relation": "port"},
       "expect": {"status": "ready", "previous": null}}
    ],
    "refused": [
      {"name": "get_context", "arguments": {"limit": "many"}},
      {"name": "get_chat_history", "arguments": {}},
      {"name": "no_such_tool", "arguments": {}},
      {"name": "get_code_context", "arguments": {"project_id": 42}},
      {"name": "get_verified_code_fact", "arguments": {"project_id": "demo", "subject": "s"}}
    ]})";
  // The evidence hash as an independent script computes it.
  testsupport::ChildProcess oracle(
      {"python3", (testsupport::source_dir() / "tests" / "engine" / "mcp_tools" / "fact_oracle.py").string(), "demo",
       "the config loader", "port", "8443", "src/config.py", "def load():\n    PORT = 8443"});
  // The script's arguments have to match those of the committing call exactly, or the hashes would
  // differ. Here the quote is an ordinary literal, so its \n is already a real line break.
  const auto evidence = nlohmann::json::parse(oracle.read_rest(10s)).at("evidence_sha256").get<std::string>();
  ASSERT_EQ(oracle.wait(5s), 0);
  // The search respects case, so it passes over the key "evidence_sha256" and stops at the
  // 8-letter marker. If the marker were gone, find would return npos and replace would throw.
  expect.replace(expect.find("EVIDENCE"), 8, evidence);
  testsupport::ChildProcess node({"node", (dir / "interop.mjs").string(), api.url(""), expect});
  const std::string out = node.read_rest(60s);
  // Not fatal, so the output check below still runs. The message carries both the client's output
  // and the server's log, since a failure may come from either side.
  EXPECT_EQ(node.wait(10s), 0) << out << "\n--- core log ---\n" << api.log();
  // The exit status alone would also accept a script that ended early without an error; the
  // closing phrase shows that it reached its end.
  EXPECT_NE(out.find("interop passed"), std::string::npos) << out;
}

// Nothing in the executable registers the conversational retrieval tool:
// even with all five of its flags on, the core's MCP server does not list it.
TEST(McpInterop, RetrievalToolIsNotListedEvenWithItsFlagsOn) {
  const auto dir = testsupport::source_dir() / "tests" / "interop" / "mcp";
  if (!std::filesystem::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the SDK client is not installed here (tools/install-deps.sh installs it)";
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"QUILLMERE_PRODUCT=scrivan"}, .prepare = [](const std::filesystem::path& db) {
        // Two levels above the database file, so the configuration folder is a sibling of the one
        // that holds the database.
        const auto config = db.parent_path().parent_path() / ".quillmere-orvo";
        std::filesystem::create_directories(config);
        // The file has to be in place before the client asks for the tool list. Without it the
        // test would show only that the tool is missing while its flags are unset.
        std::ofstream(config / "quillmere_v6.toml", std::ios::binary)
            << "[flags]\nenable_state_index = true\nenable_rung3_structured = true\nenable_card_loci_memory = true\n"
               "enable_card_loci_packer = true\nenable_card_loci_query_router = true\n";
      }});
  // Being unlisted and being refused are separate demands: a server could leave a tool out of its
  // list and still run it when called by name. The refused call therefore carries a full set of
  // arguments. The list names five tools, without the four for code that the first test expects
  // after registering a project.
  const std::string expect = R"({
    "tools": ["get_context", "list_chat_sessions", "get_chat_history", "search_memory", "get_dashboard_stats"],
    "absent": ["retrieve_context"],
    "refused": [{"name": "retrieve_context",
                 "arguments": {"query": "q?", "tenant_id": "t", "project_id": "p", "subject_principal_id": "u"}}]})";
  testsupport::ChildProcess node({"node", (dir / "interop.mjs").string(), api.url(""), expect});
  const std::string out = node.read_rest(60s);
  // Judged as in the first test, by exit status and closing phrase together, with the server's log
  // added to the message on failure.
  EXPECT_EQ(node.wait(10s), 0) << out << "\n--- core log ---\n" << api.log();
  EXPECT_NE(out.find("interop passed"), std::string::npos) << out;
}

}  // namespace
