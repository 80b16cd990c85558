// Project resolution, project-relative delivery and the two code-context
// tools over a private core database with the project registry.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/hashing.hpp"
#include "core/mcp/registry.hpp"
#include "core/mcp/tool_fixture.hpp"
#include "engine/errors.hpp"
#include "engine/mcp_tools/code_context_tools.hpp"
#include "engine/mcp_tools/project_delivery.hpp"
#include "engine/projects/active_project.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace mcp = engine::mcp_tools;
namespace fs = std::filesystem;

// Each test gets its own database and folder tree. The helpers write through connections of their
// own, while the tool functions take no connection and must find the same database themselves, so
// helper writes have to be committed before a tool is called.
class CodeContext : public ::testing::Test {
 protected:
  // The project registry is a separate schema step on top of the core tables. The test that
  // replaces the database file repeats both steps.
  CodeContext() {
    auto c = db.conn();
    engine::projects::apply_orvo_schema(c);
  }
  // A registered project whose folder exists, with `chunks` chunk rows.
  fs::path project(const std::string& id, int chunks = 0, bool enabled = true) {
    // The root is registered in canonical form. If the temporary directory is itself reached
    // through a symlink, an unresolved root would not be a prefix of resolved file paths.
    fs::path root = fs::canonical(dirs.path()) / id;
    fs::create_directories(root / "src");
    auto c = db.conn();
    // The upsert registers the project as enabled, so a disabled one needs a second call.
    engine::projects::upsert_enabled(c, root.string(), id, "ide");
    if (!enabled) engine::projects::set_enabled(c, id, false);
    // Must come before the loop: chunk() writes through another connection, and SQLite allows one
    // writer at a time, so an open transaction here would block it.
    c.commit();
    for (int i = 0; i < chunks; ++i) chunk(id, (root / "src" / ("f" + std::to_string(i) + ".ts")).string(), "x");
    return root;
  }
  // Inserts only a row; the named file is not created on disk. Language, line range and stable
  // hash are the same for each row, so rows differ just by project, path and text.
  void chunk(const std::string& project, const std::string& path, const std::string& text) {
    auto c = db.conn();
    c.execute("INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text)"
              " VALUES (?, ?, 'typescript', 1, 3, 'h', ?)",
              {project, path, text});
    c.commit();
  }
  // Returns the chosen id, or nullopt when the caller has to pick, together with a label saying
  // how the choice was made. The listing is read on the same connection that resolves.
  std::pair<std::optional<std::string>, std::string> resolve(const std::string& requested) {
    auto c = db.conn();
    return mcp::_resolve_context_project(c, requested, mcp::_available_projects(c));
  }
  // One row per tool call, ordered by turn, so rows[0] is the first call. The session id is "mcp:"
  // followed by the project.
  std::vector<core::Row> deliveries(const std::string& session) {
    return db.conn().query(
        "SELECT turn_id, block_hash, actual_input_tokens, baseline_full_repo, injected, measurement_basis, provider,"
        " model, client_source, model_invocation_index, is_user_turn_start, tokens_estimated"
        " FROM telemetry_session_timeline WHERE session_id = ? ORDER BY turn_id",
        {session});
  }

  testsupport::ToolDb db;
  testsupport::TempDir dirs;
};

TEST_F(CodeContext, ListingAndResolutionWithoutRegisteredProjects) {
  auto c = db.conn();
  EXPECT_EQ(mcp::_available_projects(c), Json::array());
  // With no registered project and no chunk rows, a blank request falls back to "default". Once
  // rows exist the id is the same, but the label becomes only_registered_project.
  EXPECT_EQ(resolve(""), std::make_pair(std::optional<std::string>("default"), std::string("legacy_default")));
  chunk("default", "/somewhere/a.ts", "x");
  chunk("default", "/somewhere/b.ts", "x");
  // Rows are counted per project id, and without a registry entry the item has no path or watch
  // flag.
  EXPECT_EQ(mcp::_available_projects(c), Json::parse(R"([{"project_id":"default","indexed_rows":2}])"));
  EXPECT_EQ(resolve("").second, "only_registered_project");
  // A missing registry table is no error.
  c.executescript("DROP TABLE managed_code_projects");
  // The unregistered "default" rows are still listed from the chunk table alone.
  EXPECT_EQ(mcp::_available_projects(c).size(), 1u);
}

TEST_F(CodeContext, RegisteredProjectsHideUnregisteredRowsAndSortByRows) {
  // As soon as projects are registered, the row for the unregistered "default" drops out, leaving
  // three entries. beta leads with 3 rows, then alpha and gamma with 1 each. Being disabled does
  // not hide gamma; it only shows as watch_enabled false.
  const auto a = project("alpha", 1);
  project("beta", 3);
  project("gamma", 1, false);
  chunk("default", "/elsewhere/x.ts", "x");
  auto c = db.conn();
  Json listing = mcp::_available_projects(c);
  ASSERT_EQ(listing.size(), 3u) << listing.dump();
  EXPECT_EQ(listing[0]["project_id"], "beta");
  EXPECT_EQ(listing[0]["indexed_rows"], 3);
  // ordered_json stores an object as a sequence in insertion order, so this equality also pins the
  // order of the keys.
  EXPECT_EQ(listing[1], (Json{{"project_id", "alpha"}, {"indexed_rows", 1}, {"project_path", a.string()},
                              {"watch_enabled", true}}));
  EXPECT_EQ(listing[2]["project_id"], "gamma");
  EXPECT_EQ(listing[2]["watch_enabled"], false);
}

TEST_F(CodeContext, ResolutionLabels) {
  // Two enabled projects make a blank request ambiguous, and a disabled third must never be picked
  // for it. The stages below then change the active project and the registry step by step, so
  // their order matters.
  project("alpha");
  project("beta");
  project("off", 0, false);
  struct Case {
    const char* requested;
    std::optional<std::string> id;
    const char* label;
  };
  auto check = [&](const std::vector<Case>& cases, const char* stage) {
    for (const auto& k : cases) {
      auto [id, label] = resolve(k.requested);
      EXPECT_EQ(id, k.id) << stage << " / " << k.requested;
      EXPECT_EQ(label, k.label) << stage << " / " << k.requested;
    }
  };
  // Only the exact lowercase "default" is treated like a blank request; "Default" is an ordinary
  // id. An explicit id is passed through without checking that it is registered.
  check({{"", std::nullopt, "selection_required"},
         {"default", std::nullopt, "selection_required"},
         {"Default", "Default", "explicit"},
         {"not-registered", "not-registered", "explicit"}},
        "no active");
  {
    auto c = db.conn();
    // Stored directly in the settings table, so that the active project is one that is disabled.
    c.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('active_scrivan_project_id', 'off')");
    c.commit();
  }
  // A disabled active project is ignored, which leaves alpha and beta to choose between, as
  // before.
  check({{"", std::nullopt, "selection_required"}}, "active disabled");
  {
    auto c = db.conn();
    engine::projects::set_active_project(c, "beta");
  }
  // With an enabled active project, a blank request and the literal "default" both follow it.
  check({{"", "beta", "active_workspace"}, {"default", "beta", "active_workspace"}}, "active beta");
  // Once a project is really registered under the name "default", asking for it by name wins over
  // the active beta.
  project("default");
  check({{"default", "default", "explicit_registered_default"}}, "registered default");
}

TEST_F(CodeContext, DeliveryMakesPathsRelativeToTheRoot) {
  const auto root = project("alpha");
  fs::create_directories(dirs.path() / "outside");
  // A path through this link does not start with alpha's root as text, but lies under it once
  // resolved.
  fs::create_directory_symlink(root, dirs.path() / "link");
  // Five tags: absolute inside the root, absolute outside it (with two spaces after "file"),
  // relative but climbing out, plain relative, and inside by way of the link. None of the files
  // exist, so resolving must cope with missing ones.
  const std::string text = "<file path=\"" + (root / "src" / "a.ts").string() + "\" lines=\"1-2\">\nA\n</file>\n" +
                           "<file  path=\"" + (dirs.path() / "outside" / "o.ts").string() + "\">\n" +
                           "<file path=\"../up.ts\">\n<file path=\"lib/rel.ts\">\n" + "<file path=\"" +
                           (dirs.path() / "link" / "src" / "b.ts").string() + "\">\n";
  // The hash and token count do not fit the text, which shows that delivery recomputes them, while
  // raw_codebase_tokens is carried over as given.
  Json block{{"block_text", text}, {"block_hash", "old"}, {"token_count", 1}, {"raw_codebase_tokens", 77},
             {"source_paths", Json::array({(root / "src" / "a.ts").string(), (root / "docs" / "c.md").string(),
                                           "/not/under/root.ts"})}};
  auto c = db.conn();
  Json out = mcp::_project_relative_context_delivery(c, "alpha", block);
  const std::string delivered = out["block_text"];
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  EXPECT_EQ(delivered.rfind(std::string(mcp::PATH_NOTICE), 0), 0u);
  EXPECT_NE(delivered.find("<file path=\"src/a.ts\" lines=\"1-2\">"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find((dirs.path() / "outside" / "o.ts").string()), std::string::npos);
  EXPECT_NE(delivered.find("<file path=\"../up.ts\">"), std::string::npos);
  EXPECT_NE(delivered.find("<file path=\"src/b.ts\">"), std::string::npos) << delivered;
  // Paths come first from the tags in text order, then from the given list, without repeats:
  // src/a.ts is in both and appears once. The two tags outside the root and /not/under/root.ts are
  // left out.
  EXPECT_EQ(out["source_paths"], Json::parse(R"(["src/a.ts","lib/rel.ts","src/b.ts","docs/c.md"])"));
  // The hash is the first 16 hex digits of the SHA-256 over the delivered text, notice included.
  // The token count is bytes divided by four, rounded down: 403 bytes would give 100.
  EXPECT_EQ(out["block_hash"], common::sha256_hex(delivered).substr(0, 16));
  EXPECT_EQ(out["token_count"], static_cast<std::int64_t>(delivered.size() / 4));
  EXPECT_EQ(out["raw_codebase_tokens"], 77);
  // Delivered again: no second notice.
  Json twice = mcp::_project_relative_context_delivery(c, "alpha", out);
  EXPECT_EQ(twice["block_text"], delivered);
}

TEST_F(CodeContext, DeliveryLeavesBlocksWithoutAUsableRootUnchanged) {
  // Three ways to lack a root: registered with its folder deleted, disabled, and not registered.
  // In each case the block comes back equal to the input, with no notice, new hash or rewritten
  // path.
  const auto gone = project("gone");
  project("off", 0, false);
  fs::remove_all(gone);
  const Json block{{"block_text", "<file path=\"/abs/a.ts\">"}, {"block_hash", "h0"}, {"token_count", 5},
                   {"source_paths", Json::array({"/abs/a.ts"})}};
  auto c = db.conn();
  for (const char* id : {"gone", "off", "unregistered"})
    EXPECT_EQ(mcp::_project_relative_context_delivery(c, id, block), block) << id;
  // An empty block still gains a source_paths array, and its hash stays the marker "empty" instead
  // of becoming a digest of nothing.
  Json empty{{"block_text", ""}, {"block_hash", "empty"}, {"token_count", 0}};
  Json out = mcp::_project_relative_context_delivery(c, "off", empty);
  EXPECT_EQ(out["source_paths"], Json::array());
  EXPECT_EQ(out["block_hash"], "empty");
  // The lookup itself throws, with a different type for a disabled project than for a missing
  // folder. Delivery turned both cases into an unchanged block above.
  EXPECT_THROW(mcp::_managed_project_root(c, "off"), engine::ValueError);
  EXPECT_THROW(mcp::_managed_project_root(c, "gone"), fs::filesystem_error);
}

TEST_F(CodeContext, GetCodeContextDeliversAReadyPackAndCountsEachCall) {
  const auto root = project("alpha");
  chunk("alpha", (root / "src" / "config" / "load.ts").string(), "export function loadConfig() {}");
  chunk("alpha", (root / "src" / "other.ts").string(), "nothing here");
  // Blanks around the id are trimmed before it is resolved and echoed back.
  Json r = mcp::tool_get_code_context("  alpha ", "load config");
  EXPECT_EQ(r["status"], "ready") << r.dump(2);
  EXPECT_EQ(r["project_resolution"], "explicit");
  EXPECT_EQ(r["requested_project_id"], "alpha");
  const std::string context = r["context"];
  EXPECT_EQ(context.rfind("# File paths are project-relative; use them exactly with IDE file tools.\n", 0), 0u);
  EXPECT_EQ(r["block_hash"], common::sha256_hex(context).substr(0, 16));
  ASSERT_FALSE(r["source_paths"].empty());
  for (const auto& p : r["source_paths"]) EXPECT_NE(p.get<std::string>().front(), '/');
  // The chunk that matches the query comes ahead of the unrelated src/other.ts.
  EXPECT_EQ(r["source_paths"][0], "src/config/load.ts");
  EXPECT_EQ(r["query"], "load config");
  EXPECT_EQ(r["instruction"], std::string(mcp::READY_INSTRUCTION));
  std::vector<std::string> keys;
  // Iteration follows insertion order, so the comparison pins both the set of response keys and
  // their sequence.
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "requested_project_id", "project_resolution", "status",
                                            "context", "block_hash", "pack_tokens", "raw_codebase_tokens",
                                            "estimated_tokens_avoided", "query", "source_paths",
                                            "invocation_telemetry_recorded", "delivery_telemetry_recorded",
                                            "instruction"}));
  EXPECT_EQ(r["invocation_telemetry_recorded"], true);
  EXPECT_EQ(r["delivery_telemetry_recorded"], true);
  // The saving is floored at zero: a pack of 120 tokens against 90 raw ones gives 0, not -30.
  EXPECT_EQ(r["estimated_tokens_avoided"],
            std::max<std::int64_t>(0, r["raw_codebase_tokens"].get<std::int64_t>() - r["pack_tokens"].get<std::int64_t>()));

  mcp::tool_get_code_context("alpha", "");  // blank query: the architecture block
  auto rows = deliveries("mcp:alpha");
  ASSERT_EQ(rows.size(), 2u);
  // Turns count from 1 within a session, and the call with a blank query takes a number too.
  EXPECT_EQ(rows[0]["turn_id"].as_int(), 1);
  EXPECT_EQ(rows[1]["turn_id"].as_int(), 2);
  EXPECT_EQ(rows[0]["block_hash"].as_text(), r["block_hash"].get<std::string>());
  EXPECT_EQ(rows[0]["actual_input_tokens"].as_int(), r["pack_tokens"].get<std::int64_t>());
  // The recorded token figures are marked as estimates, and a tool call does not count as the
  // start of a user turn.
  for (const auto& [col, value] : std::vector<std::pair<const char*, core::Value>>{
           {"provider", "mcp"}, {"model", "private-ide-agent"}, {"client_source", "coding"},
           {"model_invocation_index", 0}, {"is_user_turn_start", 0}, {"tokens_estimated", 1}, {"injected", 1},
           {"measurement_basis", "mcp_context_delivered"}})
    EXPECT_EQ(rows[0][col], value) << col;
}

// Calls on one thread keep their connection; a database file replaced at the
// same path is read and written as the new file.
TEST_F(CodeContext, AFileReplacedAtTheSamePathIsTheOneServed) {
  const auto alpha = project("alpha");
  chunk("alpha", (alpha / "src" / "load.ts").string(), "load config");
  EXPECT_EQ(mcp::tool_get_code_context("alpha", "load")["status"], "ready");
  // In WAL mode these three files together make up the database, so stale -wal and -shm files must
  // not remain beside the new main file.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.path().string() + suffix);
  {
    auto c = db.conn();
    core::storage::init_db(c);
    engine::projects::apply_orvo_schema(c);
    c.commit();
  }
  const auto beta = project("beta");
  chunk("beta", (beta / "src" / "load.ts").string(), "load config");
  // Only beta exists in the new file. On POSIX an open handle still reads a deleted file, so a
  // connection kept from the first call would answer from the old data, where only alpha is known.
  Json r = mcp::tool_get_code_context("", "load");
  EXPECT_EQ(r["status"], "ready") << r.dump(2);
  EXPECT_EQ(r["project_id"], "beta");
  EXPECT_EQ(r["project_resolution"], "only_registered_project");
  // The telemetry write must reach the new file as well, not just the read.
  EXPECT_EQ(deliveries("mcp:beta").size(), 1u);
  EXPECT_EQ(deliveries("mcp:alpha").size(), 0u);
}

TEST_F(CodeContext, ParallelCallsGetDistinctTurnNumbers) {
  project("alpha", 2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) threads.emplace_back([] { mcp::tool_get_code_context("alpha", "x"); });
  // All threads have to finish before the rows are read, and destroying a thread that is still
  // joinable would terminate the process.
  for (auto& t : threads) t.join();
  std::set<std::int64_t> turns;
  for (const auto& row : deliveries("mcp:alpha")) turns.insert(row["turn_id"].as_int());
  // The set collapses duplicates, so 20 entries mean that no two calls shared a number. With
  // numbering from 1, a highest value of 20 also rules out gaps.
  EXPECT_EQ(turns.size(), 20u);
  EXPECT_EQ(*turns.rbegin(), 20);
}

TEST_F(CodeContext, WithoutAResolvableProjectTheAgentMustChoose) {
  project("alpha");
  project("beta");
  Json r = mcp::tool_get_code_context("", "anything");
  // Blank input is reported as null, not as an empty string. The invocation is recorded although
  // nothing was delivered, so the two telemetry flags differ.
  EXPECT_EQ(r, (Json{{"project_id", nullptr},
                     {"requested_project_id", nullptr},
                     {"project_resolution", "selection_required"},
                     {"status", "project_required"},
                     {"projects", mcp::tool_list_code_projects()["projects"]},
                     {"invocation_telemetry_recorded", true},
                     {"delivery_telemetry_recorded", false},
                     {"instruction", "Call get_code_context again with one listed project_id."}}));
  // With neither a resolved nor a requested id, the call is filed under "unscoped".
  auto rows = deliveries("mcp:unscoped");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["block_hash"], core::Value("unavailable"));
  EXPECT_EQ(rows[0]["actual_input_tokens"], core::Value(0));
  // The baseline is null, meaning unknown, whereas the input tokens are a real zero.
  EXPECT_TRUE(rows[0]["baseline_full_repo"].is_null());
  EXPECT_EQ(rows[0]["injected"], core::Value(0));
  EXPECT_EQ(rows[0]["measurement_basis"], core::Value("mcp_context_unavailable"));
  // "default" cannot be resolved here either, but since an id was requested, the session carries
  // that name.
  mcp::tool_get_code_context("default", "");
  EXPECT_EQ(deliveries("mcp:default").size(), 1u);
}

TEST_F(CodeContext, AnUnindexedExplicitProjectIsNotIndexed) {
  // An unregistered id is accepted as explicit but has no chunk rows. A query of blanks only is
  // treated as absent and returned as null.
  Json r = mcp::tool_get_code_context("nobody", "   ");
  EXPECT_EQ(r["status"], "not_indexed");
  EXPECT_EQ(r["context"], "");
  EXPECT_EQ(r["block_hash"], "empty");
  EXPECT_EQ(r["query"], nullptr);
  EXPECT_EQ(r["delivery_telemetry_recorded"], false);
  // The call leaves a row even though no context went out; injected 0 tells it apart from a
  // delivery.
  auto rows = deliveries("mcp:nobody");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["injected"], core::Value(0));
  EXPECT_EQ(rows[0]["actual_input_tokens"], core::Value(0));
  // A recorder that cannot write reports false and the tool still answers.
  auto c = db.conn();
  // With the table renamed the insert has nowhere to go. The recorder must turn that failure into
  // false instead of letting it escape, since telemetry may not cost the agent its answer.
  c.executescript("ALTER TABLE telemetry_session_timeline RENAME TO t_away");
  EXPECT_FALSE(mcp::_record_delivery(c, "p", "h", 1, std::nullopt));
  Json still = mcp::tool_get_code_context("nobody", "");
  EXPECT_EQ(still["invocation_telemetry_recorded"], false);
  EXPECT_EQ(still["status"], "not_indexed");
}

TEST_F(CodeContext, RegistrationIsRepeatableAndListsTheTools) {
  EXPECT_TRUE(mcp::register_mcp_code_context_tool());
  // A second registration also reports success instead of rejecting the name as taken.
  EXPECT_TRUE(mcp::register_mcp_code_context_tool());
  auto tools = core::mcp::external_tools_snapshot();
  EXPECT_EQ(tools.at("get_code_context"), mcp::get_code_context_tool());
  EXPECT_EQ(tools.at("list_code_projects")->description, "List indexed project IDs before choosing current code context.");
  // Both parameters default to an empty string and there is no "required" list, so the tool can be
  // called with no arguments.
  EXPECT_EQ(core::mcp::input_schema(*tools.at("get_code_context")),
            Json::parse(R"({"type":"object","properties":{"project_id":{"type":"string","default":""},)"
                        R"("query":{"type":"string","default":""}}})"));
  // The tool registry outlives the fixture, so the test takes its entries out again. Each call
  // must return true, which also shows that the two fact tools were registered.
  EXPECT_TRUE(core::mcp::unregister_external_tool("get_code_context"));
  EXPECT_TRUE(core::mcp::unregister_external_tool("list_code_projects"));
  EXPECT_TRUE(core::mcp::unregister_external_tool("remember_verified_code_fact"));
  EXPECT_TRUE(core::mcp::unregister_external_tool("get_verified_code_fact"));
}

}  // namespace
