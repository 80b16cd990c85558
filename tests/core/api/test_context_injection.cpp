// The code-context block against golden blocks written by an independent
// Python script (tests/core/golden/core_context_block_golden.py) for
// fixture stores of both kinds, plus the route's query handling and its
// fallback to the stub when the database fails.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "core_db_server.hpp"
#include "core/api/context_injection.hpp"
#include "support/log_capture.hpp"

namespace {

using json = nlohmann::ordered_json;

// A missing or empty file makes the parse throw, so the test fails there instead of comparing
// against nothing.
json golden() {
  std::ifstream in(testsupport::source_dir() / "tests/core/golden/core_context_block_golden.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Copies the three sections of the fixture store into their tables. The store is const, so looking
// up an absent key is not allowed: each section must exist in the fixture, even if it is empty.
void seed(core::Connection& conn, const json& store) {
  for (const auto& f : store["codebase_files"]) {
    conn.execute("INSERT INTO codebase_files (project_id, path, sha1, size_bytes, token_count) VALUES (?, ?, ?, 1, ?)",
                 {f["project_id"].get<std::string>(), f["path"].get<std::string>(), f["sha1"].get<std::string>(),
                  f["token_count"].get<std::int64_t>()});
  }
  for (const auto& c : store["codebase_chunks"]) {
    conn.execute("INSERT INTO codebase_chunks (project_id, path, chunk_idx, text, token_count) VALUES (?, ?, ?, ?, ?)",
                 {c["project_id"].get<std::string>(), c["path"].get<std::string>(), c["chunk_idx"].get<std::int64_t>(),
                  c["text"].get<std::string>(), c["token_count"].get<std::int64_t>()});
  }
  for (const auto& c : store["code_chunks"]) {
    conn.execute(
        "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text, "
        "token_estimate) VALUES (?, ?, 'python', ?, ?, ?, ?, ?)",
        {c["project_id"].get<std::string>(), c["file_path"].get<std::string>(), c["line_start"].get<std::int64_t>(),
         c["line_end"].get<std::int64_t>(), c["stable_hash"].get<std::string>(), c["text"].get<std::string>(),
         c["token_estimate"].get<std::int64_t>()});
  }
  // Other connections to the database see none of these rows before the commit.
  conn.commit();
}

// Percent-encodes every byte that is not a letter or digit, so any project name or text survives
// the query string. A two-byte "é" (C3 A9) becomes %C3%A9 and a space becomes %20.
std::string query_value(const std::string& text) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char is undefined for isalnum, and shifting it would
  // index before the start of the digit table.
  for (unsigned char ch : text) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

TEST(ContextInjection, BlocksMatchTheGoldenOnesForBothStoresAndTheStub) {
  testsupport::CoreDbServer core;
  const json g = golden();
  auto conn = core.conn();
  seed(conn, g["store"]);
  // The time at which the test server's clock stands until the test advances it.
  const std::string built_at = "2026-01-01T00:00:00.123456+00:00";
  for (const auto& [project, want] : g["blocks"].items()) {
    SCOPED_TRACE(project);
    // The query text has no effect on the block: the direct builder call below takes none and must
    // give the same payload.
    auto a = core.request("GET", "/context/injection?project_id=" + query_value(project) + "&query=unused");
    ASSERT_EQ(a.status, 200) << a.body;
    json got = a.json();
    // Collected in the order of the reply, so the comparison pins the key order as well as the
    // names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"block_text", "block_hash", "block_built_at", "token_count",
                                              "expiry_hint_s", "raw_codebase_tokens"}));
    EXPECT_EQ(got["block_text"], want["block_text"]);
    EXPECT_EQ(got["block_hash"], want["block_hash"]);
    EXPECT_EQ(got["token_count"], want["token_count"]);
    EXPECT_EQ(got["expiry_hint_s"], want["expiry_hint_s"]);
    EXPECT_EQ(got["raw_codebase_tokens"], want["raw_codebase_tokens"]);
    EXPECT_EQ(got["block_built_at"], built_at);
    // The header states the block's real size, the size every consumer
    // records.
    const std::string text = got["block_text"];
    // The stub has an empty text and therefore no header to read a size from.
    if (!text.empty()) {
      const auto at = text.find("(~");
      ASSERT_NE(at, std::string::npos) << text.substr(0, 200);
      // Skips the two characters "(~"; stoll then reads the digits and stops at the space before
      // "tokens".
      EXPECT_EQ(std::stoll(text.substr(at + 2)), got["token_count"].get<long long>());
      // A quarter of the length, rounded down, but never below 1.
      EXPECT_EQ(got["token_count"], std::max<long long>(1, static_cast<long long>(common::cp_len(text)) / 4));
    }
    // The builder the overlay and the MCP tool call gives the same payload.
    EXPECT_EQ(core::api::_build_injection_block(conn, project, core.clock), got);
  }
  // Same content, same hash; a new build time.
  core.clock.advance(std::chrono::microseconds(876544));
  auto again = core.request("GET", "/context/injection?project_id=ingest").json();
  EXPECT_EQ(again["block_hash"], g["blocks"]["ingest"]["block_hash"]);
  // The clock stood at .123456 and moved on by 876,544 microseconds, which makes exactly one
  // second. The fraction is zero and is left out of the text. The hash above stays the same
  // because the build time is no part of it.
  EXPECT_EQ(again["block_built_at"], "2026-01-01T00:00:01+00:00");
}

TEST(ContextInjection, DefaultProjectAndLongMultiByteQuery) {
  testsupport::CoreDbServer core;
  auto conn = core.conn();
  conn.execute(
      "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text, "
      "token_estimate) VALUES ('default', '/d/a.py', 'python', 1, 2, 'h', 'x = 1', 3)");
  conn.commit();
  std::string query;
  while (query.size() < 8192) query += "é€𝄞 ";  // 2-, 3- and 4-byte characters
  // Each round adds 2 + 3 + 4 + 1 = 10 bytes, so the text ends at 8,200 bytes. All of them need
  // escaping, which makes 24,600 characters in the request target. No project_id is sent, so the
  // project named "default" is used.
  auto a = core.request("GET", "/context/injection?query=" + query_value(query));
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 200);
  // The whole block, header included, is 102 characters long, and 102 / 4 gives the 25 in the
  // header. The row's own token_estimate of 3 is not what is shown.
  EXPECT_EQ(a.json()["block_text"], "# Project context: default\n# Files included: 1 of 1 (~25 tokens)\n\n"
                                    "<file path=\"/d/a.py\">\nx = 1\n</file>\n");
  // The hash covers the project and the stored stable_hash of the chunk, joined by a bar, not the
  // block's text.
  EXPECT_EQ(a.json()["block_hash"], common::sha1_hex("default|h"));
}

TEST(ContextInjection, DatabaseErrorAnswersTheStubAndWarns) {
  testsupport::CoreDbServer core;
  // Dropping a table the block is built from makes the route's own query fail while the rest of
  // the server keeps running.
  core.conn().execute("DROP TABLE codebase_files");
  testsupport::LogCapture log(core::api::LOGGER_NAME);
  auto a = core.request("GET", "/context/injection?project_id=p");
  ASSERT_EQ(a.status, 200);
  // The stub is still a complete payload: the same keys, the word "empty" in place of a hash and a
  // null for the unknown codebase size.
  EXPECT_EQ(a.body, R"({"block_text":"","block_hash":"empty","block_built_at":"2026-01-01T00:00:00.123456+00:00",)"
                    R"("token_count":0,"expiry_hint_s":60,"raw_codebase_tokens":null})");
  // Exactly one warning, naming both the project and the database's reason, since the reply itself
  // does not show that anything failed.
  EXPECT_EQ(log.count("warning context_injection failed for p: no such table: codebase_files"), 1) << log.text();
}

}  // namespace
