// Verified code facts: source verification (limits, containment, links,
// line ends), the write through the audited ingest (replay, supersession,
// quarantine) and the read-back (ready, stale, not_found with previous).
// Evidence hash and idempotency key are checked against fact_oracle.py.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/pytext.hpp"
#include "core/mcp/registry.hpp"
#include "core/mcp/tool_fixture.hpp"
#include "engine/errors.hpp"
#include "engine/mcp_tools/code_context_tools.hpp"
#include "engine/mcp_tools/verified_facts.hpp"
#include "engine/memory/code/change_awareness/dirty_marks.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"
#include "support/user_home.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace mcp = engine::mcp_tools;
namespace fs = std::filesystem;

// Makes the parent directories, then replaces the whole file. Binary mode keeps CR and LF as
// given, which the line-end case depends on.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets up a registered project "demo" with one small source file, plus a home and a database of
// its own for each test. verify() exercises the source check alone, while remember() goes through
// the whole tool, including the write.
class VerifiedFacts : public ::testing::Test {
 protected:
  VerifiedFacts() {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    // The install key is held for the whole process, while each test has a new home. Without the
    // reset a key from an earlier test would carry over; the destructor does the same for whatever
    // runs next.
    engine::memory::decisions::reset_process_install_key();
    // The temporary directory may itself be reached through a link. The resolved form is needed
    // because the expected error text for a missing file contains the full path.
    root = fs::canonical(dirs.path()) / "repo";
    fs::create_directories(root);
    auto c = db.conn();
    engine::projects::apply_orvo_schema(c);
    engine::projects::upsert_enabled(c, root.string(), "demo", "ide");
    c.commit();
    write(root / "src" / "config.py", "def load():\n    PORT = 8443\n    return PORT\n");
  }
  ~VerifiedFacts() override { engine::memory::decisions::reset_process_install_key(); }

  // Turns each outcome into one string so that cases fit in a table: "ok:" and the path relative
  // to the project, or the message of either refusal type. An exception of another type escapes
  // and fails the test.
  std::string verify(const std::string& path, const std::string& quote, const std::string& object,
                     const std::string& project = "demo") {
    auto c = db.conn();
    try {
      auto [rel, q] = mcp::_verified_source_quote(c, project, path, quote, object);
      return "ok:" + rel;
    } catch (const engine::ValueError& e) {
      return e.what();
    } catch (const mcp::SourceOsError& e) {
      return e.what();
    }
  }
  // The object and the quote come first because most calls vary just these; the tool itself takes
  // subject, relation, object, path and quote in that order.
  Json remember(const std::string& object, const std::string& quote, const std::string& subject = "the config loader",
                const std::string& path = "src/config.py") {
    return mcp::tool_remember_verified_code_fact("demo", subject, "port", object, path, quote);
  }

  testsupport::UserHome home;
  testsupport::ToolDb db;
  testsupport::TempDir dirs;
  fs::path root;
};

TEST_F(VerifiedFacts, SourceVerificationRules) {
  write(root / "crlf.txt", "alpha\r\nbeta\rgamma\n");
  // "PORT=8443" has 9 characters, so this file is exactly MAX_SOURCE_BYTES long and the next one
  // is a single byte longer. Together they fix the limit as inclusive.
  write(root / "exact.bin", std::string(mcp::MAX_SOURCE_BYTES - 9, 'x') + "PORT=8443");
  write(root / "over.bin", std::string(mcp::MAX_SOURCE_BYTES - 8, 'x') + "PORT=8443");
  write(dirs.path() / "outside.txt", "PORT = 8443");
  // A link inside the project to a file outside it, which must be refused, and then a link that
  // stays inside, which is accepted and reported under the path of its target.
  fs::create_symlink(dirs.path() / "outside.txt", root / "escape.txt");
  fs::create_symlink(root / "src" / "config.py", root / "alias.py");
  fs::create_directories(root / "folder");
  // 4088 filler characters and the 8 of "PORT = 8" make 4096, the longest quote allowed. The file
  // adds one more character, so the quote of 4097 is really present and can be refused for its
  // length alone.
  const std::string q4096 = std::string(4088, 'x') + "PORT = 8";
  write(root / "long.txt", q4096 + "y");
  const std::string missing = (root / "nope.py").string();

  // Quote and object are trimmed, but the object's letter case counts, so "port" isn't found in
  // "PORT = 8443". The quote of 4095 letters and one accented character has 4096 characters in
  // 4097 bytes; it passes the length rule and fails only because the file lacks it. An empty path
  // ends at a directory, hence "regular file". CR LF and a lone CR both match a plain newline in
  // the quote.
  struct Case {
    std::string path, quote, object, want;
  } cases[] = {
      {"src/config.py", "  PORT = 8443  ", " 8443 ", "ok:src/config.py"},
      {(root / "src" / "config.py").string(), "PORT = 8443", "8443", "ok:src/config.py"},
      {"alias.py", "PORT = 8443", "8443", "ok:src/config.py"},
      {"src/config.py", "PORT = 9000", "9000", "source_quote is not present in the current file bytes"},
      {"src/config.py", "PORT = 8443", "port", "the asserted object must appear exactly in source_quote"},
      {"src/config.py", "PORT = 8443", "  ", "the asserted object must appear exactly in source_quote"},
      {"src/config.py", "   ", "x", "source_quote must contain 1..4096 characters"},
      {"long.txt", q4096, "PORT", "ok:long.txt"},
      {"long.txt", q4096 + "y", "PORT", "source_quote must contain 1..4096 characters"},
      {"long.txt", std::string(4095, 'x') + "\xc3\xa9", "x", "source_quote is not present in the current file bytes"},
      {"../outside.txt", "PORT = 8443", "8443", "source_path must resolve inside the registered project"},
      {"../../../../../../etc/passwd", "root", "root", "source_path must resolve inside the registered project"},
      {"escape.txt", "PORT = 8443", "8443", "source_path must resolve inside the registered project"},
      {"folder", "x", "x", "source_path must be a regular file"},
      {"", "x", "x", "source_path must be a regular file"},
      {"nope.py", "x", "x", "[Errno 2] No such file or directory: '" + missing + "'"},
      {"exact.bin", "PORT=8443", "8443", "ok:exact.bin"},
      {"over.bin", "PORT=8443", "8443", "source_path exceeds the 4 MiB verified-write limit"},
      {"crlf.txt", "alpha\nbeta\ngamma", "beta", "ok:crlf.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.path, c.quote, c.object), c.want) << c.path << " / " << c.object;
  // A code-point count, not bytes: 4096 two-byte characters pass the length rule.
  std::string accents;
  // 4096 characters in 8192 bytes. This quote gets as far as the search in the file, and one
  // character more is refused for its length.
  for (int i = 0; i < 4096; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(common::cp_len(accents), 4096u);
  EXPECT_EQ(verify("src/config.py", accents, "\xc3\xa9"), "source_quote is not present in the current file bytes");
  EXPECT_EQ(verify("src/config.py", accents + "\xc3\xa9", "\xc3\xa9"), "source_quote must contain 1..4096 characters");
  EXPECT_EQ(verify("src/config.py", "PORT", "PORT", "ghost"), "Unknown or disabled project_id: ghost");
}

TEST_F(VerifiedFacts, ALinkSwappedBetweenCheckAndReadNeverLeaksOutsideContent) {
  write(dirs.path() / "secret.txt", "TOKEN = outside");
  write(root / "inside.txt", "TOKEN = inside");
  const fs::path target = root / "swap.txt";
  // Atomic because the loop in the other thread reads it while this thread sets it.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path tmp_link = root / ".swap-link", tmp_file = root / ".swap-file";
    while (!stop) {
      fs::remove(tmp_link);
      fs::create_symlink(dirs.path() / "secret.txt", tmp_link);
      // rename replaces the target in one step, so once the first round is through, swap.txt
      // exists at every moment, either as the link or as the plain file. Removing and creating it
      // in place would leave gaps in which the check merely finds nothing.
      fs::rename(tmp_link, target);
      // The old copy has to go first, since copy_file without options fails when its destination
      // exists.
      fs::remove(tmp_file);
      fs::copy_file(root / "inside.txt", tmp_file);
      fs::rename(tmp_file, target);
    }
  });
  // At least 60 rounds, and on a busy machine (where the swapper may not run
  // for a while) on until the inside file has been read at least once.
  int inside_hits = 0;
  for (int i = 0; i < 60 || (inside_hits == 0 && i < 3000); ++i) {
    // The quote exists only in the outside file, so any "ok:" means that its content was read.
    // Which refusal comes back depends on the moment of the swap, so the text isn't compared.
    const std::string got = verify("swap.txt", "TOKEN = outside", "outside");
    EXPECT_NE(got.rfind("ok:", 0), 0u) << got;
    if (verify("swap.txt", "TOKEN = inside", "inside") == "ok:swap.txt") ++inside_hits;
  }
  // The swapper has to end before the fixture removes the directories it works in, and destroying
  // a thread that hasn't been joined would terminate the process. For the same reason the loop
  // uses EXPECT: a failing ASSERT would return before the join.
  stop = true;
  swapper.join();
  // Without a single success the loop above could pass merely because every check failed.
  EXPECT_GT(inside_hits, 0);
}

TEST_F(VerifiedFacts, MissingArgumentsAreRejectedWithoutTouchingTheDatabase) {
  // A lone blank counts as missing, just as the empty relation in the next call does.
  EXPECT_EQ(mcp::tool_remember_verified_code_fact("demo", " ", "r", "o", "p", "q"),
            Json::parse(R"({"status":"rejected","reason":"project_id, subject, relation, and object are required"})"));
  EXPECT_EQ(mcp::tool_get_verified_code_fact("demo", "s", ""),
            Json::parse(R"({"status":"rejected","reason":"project_id, subject, and relation are required"})"));
  const Json r = remember("8443", "PORT = 8443", "loader", "../x");
  EXPECT_EQ(r["status"], "rejected");
  // Not even the refused source path got as far as the ingest, whose table doesn't exist yet at
  // this point.
  EXPECT_EQ(db.conn().query("SELECT name FROM sqlite_master WHERE name = 'ingest_envelopes'").size(), 0u);
}

TEST_F(VerifiedFacts, CommitReplayStaleSupersedeAndRetire) {
  const Json first = remember("8443", "PORT = 8443");
  ASSERT_EQ(first["status"], "committed") << first.dump();
  // Independent values (fact_oracle.py).
  const auto script = testsupport::source_dir() / "tests" / "engine" / "mcp_tools" / "fact_oracle.py";
  // The arguments repeat the ones remember() uses for this call, defaults included. If those
  // defaults change, this line has to follow.
  FILE* p = ::popen(("python3 '" + script.string() + "' demo 'the config loader' port 8443 src/config.py 'PORT = 8443'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  // A single read is enough because fread continues until the buffer is full or the output ends;
  // the script's reply has to fit in 511 bytes.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  const Json oracle = Json::parse(std::string(buf, n));
  EXPECT_EQ(first["evidence_sha256"], oracle["evidence_sha256"]);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "project_id", "source_path", "evidence_sha256", "decision",
                                            "ledger_id", "superseded_id", "replayed", "instruction"}));
  EXPECT_EQ(first["replayed"], false);
  EXPECT_EQ(first["instruction"], "Use the current value in future routed answers; retired values are withheld.");
  auto env = db.conn().query("SELECT producer, embed_mode, idempotency_key FROM ingest_envelopes");
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0]["producer"].as_text(), "mcp/remember_verified_code_fact:src/config.py");
  EXPECT_EQ(env[0]["embed_mode"].as_text(), "hash_v1");
  EXPECT_EQ(env[0]["idempotency_key"].as_text(), oracle["idempotency_key"].get<std::string>());

  // The same fact from the same source yields the same idempotency key, so the stored row is
  // returned instead of a second one.
  const Json again = remember("8443", "PORT = 8443");
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["ledger_id"], first["ledger_id"]);

  // The subject was stored in lower case; finding it with capitals shows that the lookup ignores
  // letter case.
  Json got = mcp::tool_get_verified_code_fact("demo", "The Config Loader", "port");
  EXPECT_EQ(got["status"], "ready") << got.dump();
  EXPECT_EQ(got["current"]["object"], "8443");
  EXPECT_EQ(got["current"]["dirty"], 0);
  EXPECT_EQ(got["previous"], nullptr);

  // The file changes and the change is reported: the value is stale.
  write(root / "src" / "config.py", "def load():\n    PORT = 9000\n    return PORT\n");
  {
    auto c = db.conn();
    engine::memory::change_awareness::FileChangeEvent ev;
    // The event carries the absolute path, while the fact was stored under src/config.py; the
    // marking has to match the two, and the count of 1 shows that it did.
    ev.path = (root / "src" / "config.py").string();
    const auto marked = engine::memory::change_awareness::mark_dirty_for_change(c, "demo", ev);
    EXPECT_EQ(marked.assertions, 1);
  }
  got = mcp::tool_get_verified_code_fact("demo", "the config loader", "port");
  EXPECT_EQ(got["status"], "stale");
  EXPECT_EQ(got["instruction"],
            "The source changed after verification. Do not use this value until it is verified again.");

  const Json newer = remember("9000", "PORT = 9000");
  ASSERT_EQ(newer["status"], "committed") << newer.dump();
  // Subject and relation are the same and the object is new, so the new row takes the place of the
  // old one, which remains readable as `previous`.
  EXPECT_EQ(newer["superseded_id"], first["ledger_id"]);
  got = mcp::tool_get_verified_code_fact("demo", "the config loader", "port");
  EXPECT_EQ(got["status"], "ready");
  EXPECT_EQ(got["current"]["object"], "9000");
  EXPECT_EQ(got["previous"]["id"], first["ledger_id"]);
  EXPECT_EQ(got["previous"]["object"], "8443");
  EXPECT_FALSE(got["previous"]["valid_to"].is_null());

  // Repeating the first write replays it and reports the row as retired.
  write(root / "src" / "config.py", "def load():\n    PORT = 8443\n");
  // The file was put back first because the source is verified before the replay is recognised.
  // The row then comes back as it now stands, and writing the old value again doesn't make it
  // active.
  const Json replay = remember("8443", "PORT = 8443");
  EXPECT_EQ(replay["status"], "retired") << replay.dump();
  EXPECT_EQ(replay["ledger_status"], "superseded");
  EXPECT_EQ(replay["replayed"], true);
  EXPECT_EQ(replay["instruction"],
            "This value is retained for audit only and is not active. Verify the current project source before using it.");

  // Only a superseded value left: not_found with previous.
  {
    auto c = db.conn();
    // Retires 9000 by hand, leaving no active row. The far date makes its end later than that of
    // 8443, so 9000 is the value expected as `previous`.
    c.execute("UPDATE assertions SET status = 'superseded', valid_to = '2099-01-01' WHERE status = 'active'");
    c.commit();
  }
  got = mcp::tool_get_verified_code_fact("demo", "the config loader", "port");
  EXPECT_EQ(got["status"], "not_found");
  EXPECT_EQ(got["current"], nullptr);
  EXPECT_EQ(got["previous"]["object"], "9000");
  EXPECT_EQ(got["instruction"], "No active source-verified value exists for this key.");
}

TEST_F(VerifiedFacts, TheReportedStatusFollowsTheStoredRow) {
  const Json first = remember("8443", "PORT = 8443");
  ASSERT_EQ(first["status"], "committed") << first.dump();
  struct Case {
    const char* row_status;
    const char* want;
  } cases[] = {{"demoted", "retired"}, {"quarantined", "quarantined"}, {"active", "committed"}};
  // The order doesn't matter, because each round sets the status of the same row outright before
  // it repeats the write.
  for (const auto& c : cases) {
    {
      auto conn = db.conn();
      conn.execute("UPDATE assertions SET status = ? WHERE id = ?", {c.row_status, first["ledger_id"].get<std::int64_t>()});
      conn.commit();
    }
    // The write is recognised as a replay whatever the status of its row, and the answer is read
    // from the row: "demoted" is reported as "retired", with the stored word kept in
    // ledger_status.
    const Json again = remember("8443", "PORT = 8443");
    EXPECT_EQ(again["status"], c.want) << c.row_status;
    EXPECT_EQ(again["replayed"], true);
    if (std::string(c.want) != "committed") {
      EXPECT_EQ(again["ledger_status"], c.row_status);
    }
  }
}

TEST_F(VerifiedFacts, WithoutTheDecisionEngineTheWriteIsQuarantined) {
  // A directory with something in it stands where the key file belongs, so the key can be neither
  // read nor written there. The fact must then be held back rather than lost or accepted.
  fs::create_directories(home.config_dir() / engine::memory::decisions::INSTALL_KEY_FILE / "x");
  const Json r = remember("8443", "PORT = 8443");
  EXPECT_EQ(r["status"], "quarantined") << r.dump();
  EXPECT_EQ(r["decision"], "quarantined");
  // A quarantined value is stored but isn't handed out as current.
  EXPECT_EQ(mcp::tool_get_verified_code_fact("demo", "the config loader", "port")["status"], "not_found");
}

TEST_F(VerifiedFacts, ErrorsAfterVerificationFailTheCall) {
  // An item text over the envelope's limit is not a result but a failure.
  std::string big(4000, 'a');
  write(root / "big.txt", big);
  // The quote of 4000 characters is within its limit and contains the object "a", so verification
  // passes. The subject of 30000 characters is what makes the item too long, and the error reaches
  // the caller instead of a "rejected" reply.
  EXPECT_THROW(mcp::tool_remember_verified_code_fact("demo", std::string(30000, 's'), "r", "a", "big.txt", big),
               engine::ValueError);
}

TEST_F(VerifiedFacts, RegisteredThirdAndFourthWithRequiredTextParameters) {
  // A conflicting third tool stops the registration after the first two.
  auto other = std::make_shared<const core::mcp::ToolHandler>(
      core::mcp::ToolHandler{"x", {}, [](const Json&) { return Json::object(); }});
  // Takes the name of the third tool in advance, so that the registration fails halfway through.
  core::mcp::register_external_tool("remember_verified_code_fact", other);
  EXPECT_THROW(mcp::register_mcp_code_context_tool(), engine::ValueError);
  auto tools = core::mcp::external_tools_snapshot();
  // What was registered before the clash stays, and the fourth tool isn't reached.
  EXPECT_TRUE(tools.contains("get_code_context"));
  EXPECT_FALSE(tools.contains("get_verified_code_fact"));
  core::mcp::unregister_external_tool("remember_verified_code_fact");
  // The first two names are still taken by the same tools from the failed attempt, and registering
  // them again is no conflict.
  EXPECT_TRUE(mcp::register_mcp_code_context_tool());
  tools = core::mcp::external_tools_snapshot();
  EXPECT_EQ(tools.at("remember_verified_code_fact")->description, mcp::REMEMBER_VERIFIED_CODE_FACT_DESCRIPTION);
  EXPECT_EQ(core::mcp::input_schema(*tools.at("get_verified_code_fact")),
            Json::parse(R"({"type":"object","properties":{"project_id":{"type":"string"},"subject":{"type":"string"},)"
                        R"("relation":{"type":"string"}},"required":["project_id","subject","relation"]})"));
  // Four of the required arguments and the relation are absent, so binding fails before the tool's
  // function can run.
  EXPECT_THROW(core::mcp::bind_arguments(*tools.at("remember_verified_code_fact"), Json{{"project_id", "demo"}}),
               core::mcp::InvalidArguments);
  // This fixture doesn't clear the registry when it ends, so the four tools are removed here. Each
  // true result also confirms that the tool had been registered.
  for (const char* name :
       {"list_code_projects", "get_code_context", "remember_verified_code_fact", "get_verified_code_fact"})
    EXPECT_TRUE(core::mcp::unregister_external_tool(name));
}

}  // namespace
