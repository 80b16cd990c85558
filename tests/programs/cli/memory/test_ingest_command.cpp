// `ingest` through the real binary: the exact output texts, replays, batches,
// the chain check, evidence capture and crash resume, with the chain and the
// envelope ids re-computed by an independent standard-library script.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

/// A directory on a memory file system, where a commit costs no disk flush.
struct MemoryDir {
  // Empty when /dev/shm is absent or mkdtemp fails; Site::db() then falls back to the temporary
  // home, and the test still runs, only slower.
  fs::path path;
  MemoryDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array, and
    // the path is built from it only after that call succeeded.
    char name[] = "/dev/shm/qs-ingest-XXXXXX";
    path = fs::is_directory("/dev/shm") && mkdtemp(name) ? fs::path(name) : fs::path();
  }
  ~MemoryDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// One home and one database shared by a series of runs. Envelopes, outbox rows and pending work
// carry over from one ingest() to the next, so the order of calls within a test is part of what it
// checks.
struct Site {
  testsupport::TempDir dir;
  // Moves only the database; HOME and the input files stay in dir. Set it before the first run,
  // since db() is worked out afresh on each call and a later change would point at another file.
  fs::path db_dir;
  fs::path db() const { return (db_dir.empty() ? dir.path() : db_dir) / "core.db"; }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    // The empty governance product leaves evidence capture off unless a test asks for it.
    std::vector<std::string> out = {"HOME=" + dir.path().string(), "TY_DB_PATH=" + db().string(),
                                    "QUILLMERE_GOVERNANCE_PRODUCT=", "QUILLMERE_PRODUCT=scrivan"};
    // Extras come last, so a test that turns capture on relies on the later of two entries with
    // the same name taking effect.
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  // Replaces a file of the same name, which lets a loop reuse one name for several inputs.
  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  testsupport::RunResult ingest(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
                                const std::string& stdin_text = {}) const {
    std::vector<std::string> argv = {"ingest"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_binary(argv, env(extra), stdin_text);
  }
  // Opens a new connection per call, so a check reads what the finished child process committed
  // and holds nothing open between runs.
  core::Connection conn() const { return core::Connection(db().string()); }
  // The result is dereferenced unchecked, so the query must yield a row, as count(*) does even on
  // an empty table.
  std::int64_t count(const std::string& sql) const { return conn().scalar(sql)->as_int(); }
};

// Gives n JSONL lines with distinct texts: lines(2, "x") holds x0 and x1. A new prefix keeps a
// later file from being a replay of an earlier one in the same project.
std::string lines(std::size_t n, const std::string& prefix = "item") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += R"({"kind":"episode","text":")" + prefix + std::to_string(i) + "\"}\n";
  return out;
}

// Each é is one character but two UTF-8 bytes, so 32768 of them make 65536 bytes and show whether
// a limit counts characters or bytes.
std::string e_text(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u00e9";
  return s;
}

// Runs the Python script and parses its stdout as JSON. The status check is an EXPECT because
// gtest's ASSERT macros need a function that returns void.
Json oracle(const std::vector<std::string>& args, const std::string& stdin_text = {}) {
  const auto script = testsupport::source_dir() / "tests/engine/ingest/ingest_oracle.py";
  std::vector<std::string> argv = {script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = testsupport::run_program("/usr/bin/python3", argv, {}, stdin_text);
  EXPECT_EQ(r.status, 0) << r.err;
  return Json::parse(r.out);
}

TEST(IngestCommand, OneItemThenAReplayWithIdsAndHashesRecomputedIndependently) {
  Site site;
  const auto file = site.write("a.jsonl", "{\"kind\":\"episode\",\"text\":\"héllo\"}\n");
  const auto first = site.ingest({file.string(), "--project", "p1"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The command prints only the first 12 characters, so the full id and hash come from the
  // database. A single envelope exists at this point, so no filter is needed.
  const auto eid = site.conn().scalar("SELECT envelope_id FROM ingest_envelopes")->as_text();
  const auto hash = site.conn().scalar("SELECT ack_hash FROM ingest_envelopes")->as_text();
  EXPECT_EQ(first.out, "envelope " + eid.substr(0, 12) + "...: 1 item(s), chain head " + hash.substr(0, 12) +
                           "...\ndone: 1 item(s) in 1 envelope(s) \u2014 stored=1\nack chain: OK (1 envelope(s))\n");
  // The same file and project lead to the same envelope id, which turns the second run into a
  // replay with an unchanged chain head.
  const auto again = site.ingest({file.string(), "--project", "p1"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("envelope " + eid.substr(0, 12) + "... (replayed): 1 item(s), chain head " +
                           hash.substr(0, 12) + "..."),
            std::string::npos)
      << again.out;
  EXPECT_EQ(site.count("SELECT count(*) FROM episodes"), 1);

  // The script's ids of the envelope the command built, and its chain.
  Json body = Json::parse(R"({"schema":"vestig/v0","project_id":"p1","producer":"quillmere-cli/0.1",
                              "items":[{"kind":"episode","text":"héllo"}]})");
  // The script takes an array of envelope bodies and answers with an array of ids, hence the
  // wrapping and the index 0.
  EXPECT_EQ(oracle({"ids"}, common::dumps(Json::array({body})))[0], eid);
  // A second envelope gives the chain a link whose predecessor is a real ack hash, not just the
  // zero start.
  site.ingest({site.write("b.jsonl", lines(3)).string(), "--project", "p1"});
  const Json chain = oracle({"chain", site.db().string(), "p1"});
  EXPECT_EQ(chain["ok"], true) << chain;
  ASSERT_EQ(chain["links"].size(), 2u);
  // Agreement of both implementations on each link is the point: a chain checked only by the code
  // that wrote it could be consistently wrong.
  for (const auto& link : chain["links"]) {
    EXPECT_EQ(site.conn().scalar("SELECT ack_hash FROM ingest_envelopes WHERE envelope_id = ?",
                                 {link["envelope_id"].get<std::string>()})->as_text(),
              link["ack_hash"].get<std::string>());
  }
  EXPECT_EQ(chain["links"][0]["prev_hash"], std::string(64, '0'));
}

// Takes one project through an empty, an intact, a reformatted and an altered chain, then removes
// a link from a second project. With --verify-chain the status is 0 for a chain that holds and 2
// for a broken one.
TEST(IngestCommand, VerifyChainReportsAndExitStatus) {
  Site site;
  // Nothing has been ingested yet: an empty chain counts as OK, and its head is shown as zeros.
  const auto fresh = site.ingest({"--verify-chain", "--project", "p"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "ack chain [p]: OK \u2014 0 envelope(s), head 0000000000000000...\n");
  // 600 items split at 256 per envelope into 256, 256 and 88, hence the 3 envelopes expected next.
  ASSERT_EQ(site.ingest({site.write("a.jsonl", lines(600)).string(), "--project", "p"}).status, 0);
  const auto ok = site.ingest({"--verify-chain", "--project", "p"});
  // Newest row first, and scalar takes the first row, so this is the chain head.
  const auto head = site.conn().scalar("SELECT ack_hash FROM ingest_envelopes ORDER BY rowid DESC")->as_text();
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "ack chain [p]: OK \u2014 3 envelope(s), head " + head.substr(0, 16) + "...\n");

  auto conn = site.conn();
  // Of three envelopes, index 1 has a neighbour on each side, so the damage is neither at the
  // start nor at the head.
  const auto ids = conn.query("SELECT envelope_id FROM ingest_envelopes ORDER BY rowid");
  const std::string middle = ids[1][0].as_text();
  // Adds white space between JSON members only. The parsed ack stays equal, so the check must
  // depend on its content and not on the stored bytes.
  conn.execute("UPDATE ingest_envelopes SET ack_json = replace(ack_json, ',\"', ',\n    \"') WHERE envelope_id = ?",
               {middle});
  // Without the commit the child process would not see the edit and could meet this connection's
  // write lock.
  conn.commit();
  EXPECT_EQ(site.ingest({"--verify-chain", "--project", "p"}).status, 0) << "re-indented text still verifies";
  // This edit changes a value, so the ack no longer matches its hash.
  conn.execute("UPDATE ingest_envelopes SET ack_json = replace(ack_json, '\"stored\"', '\"novel\"') WHERE envelope_id = ?",
               {middle});
  conn.commit();
  const auto broken = site.ingest({"--verify-chain", "--project", "p"});
  EXPECT_EQ(broken.status, 2);
  EXPECT_NE(broken.out.find("BROKEN at " + middle), std::string::npos) << broken.out;
  // A plain ingest still ends 0 with the chain line saying BROKEN.
  const auto plain = site.ingest({site.write("b.jsonl", lines(1, "z")).string(), "--project", "p"});
  // The new envelope joins the three earlier ones, which makes 4: damage in the chain is reported
  // but does not stop new items from being stored.
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find("ack chain: BROKEN (4 envelope(s))"), std::string::npos) << plain.out;

  conn.execute("DELETE FROM ingest_envelopes WHERE project_id = 'p'");
  conn.commit();
  ASSERT_EQ(site.ingest({site.write("c.jsonl", lines(3, "c")).string(), "--project", "q"}).status, 0);
  ASSERT_EQ(site.ingest({site.write("d.jsonl", lines(3, "d")).string(), "--project", "q"}).status, 0);
  ASSERT_EQ(site.ingest({site.write("e.jsonl", lines(3, "e")).string(), "--project", "q"}).status, 0);
  // OFFSET 1 picks the second of three envelopes. The two that remain are unaltered, so the gap
  // shows only because the last one refers to a predecessor that is gone.
  conn.execute("DELETE FROM ingest_envelopes WHERE rowid = (SELECT rowid FROM ingest_envelopes WHERE project_id = 'q' "
               "ORDER BY rowid LIMIT 1 OFFSET 1)");
  conn.commit();
  EXPECT_EQ(site.ingest({"--verify-chain", "--project", "q"}).status, 2);
}

// All cases write to one project in one database, so moving or adding a case changes the counts
// expected after it.
TEST(IngestCommand, BatchesAndFailures) {
  Site site;
  // 257 is the smallest input that needs a second envelope: 256 items and then 1.
  const auto big = site.ingest({site.write("a.jsonl", lines(257)).string(), "--project", "p"});
  ASSERT_EQ(big.status, 0) << big.err;
  EXPECT_NE(big.out.find(": 256 item(s)"), std::string::npos);
  EXPECT_NE(big.out.find(": 1 item(s)"), std::string::npos);
  EXPECT_NE(big.out.find("done: 257 item(s) in 2 envelope(s) \u2014 stored=257"), std::string::npos) << big.out;

  struct Case {
    std::string input;
    int status;
    std::string err;
    // Running total for the whole database, not the number added by the case.
    std::int64_t envelopes_after;
  };
  // Well-formed JSON with an out-of-range field, so it gets past parsing and fails in validation.
  const std::string bad_item = R"({"kind":"episode","text":"x","importance":11})";
  // The count starts at 2. A line that is not JSON stops the whole file, so the 5 good lines
  // before it add nothing. In the next case 256 good items fill an envelope that is committed
  // before the bad one fails, giving 3, and the error names items.0 because the bad item is first
  // in its own envelope. Blank input adds none, 32768 characters add one, 32769 none, and the
  // three items of the last case share one envelope, giving 5.
  const std::vector<Case> cases = {
      {lines(5, "x") + "{not json\n", 1, "ingest failed: ", 2},
      {lines(256, "y") + bad_item + "\n", 1, "ingest failed: 1 validation error for IngestEnvelope: items.0.importance", 3},
      {"\n  \n\t\n", 1, "ingest: no items found\n", 3},
      {R"({"kind":"episode","text":")" + e_text(32768) + "\"}\n", 0, "", 4},
      {R"({"kind":"episode","text":")" + e_text(32769) + "\"}\n", 1, "must hold at most 32768 characters", 4},
      // Every line boundary of str.splitlines ends a line.
      {"{\"kind\":\"episode\",\"text\":\"v\"}\x0b{\"kind\":\"episode\",\"text\":\"w\"}\xe2\x80\xa8"
       "{\"kind\":\"episode\",\"text\":\"u\"}\r",
       0, "", 5},
  };
  for (const auto& c : cases) {
    const auto r = site.ingest({site.write("case.jsonl", c.input).string(), "--project", "p"});
    EXPECT_EQ(r.status, c.status) << r.err.substr(0, 300);
    // An empty expected text is found in any string, so for the successful cases only the status
    // and the count decide.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err.substr(0, 300);
    EXPECT_EQ(site.count("SELECT count(*) FROM ingest_envelopes"), c.envelopes_after) << c.input.substr(0, 80);
  }
  const auto missing = site.ingest({"--project", "p"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ingest: FILE required (JSONL; one item per line), or --verify-chain\n");
  const auto from_stdin = site.ingest({"-", "--project", "s"}, {}, lines(2, "stdin"));
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_NE(from_stdin.out.find("done: 2 item(s) in 1 envelope(s)"), std::string::npos);
  const auto no_file = site.ingest({(site.dir.path() / "nope.jsonl").string()});
  EXPECT_EQ(no_file.status, 1);
  EXPECT_NE(no_file.err.find("ingest failed: [Errno 2] No such file or directory: '"), std::string::npos);
}

// Input that would block or read without end, and input past the bounds,
// is refused before anything is committed.
TEST(IngestCommand, InputThatIsNoRegularFileOrPastItsBoundsIsRefused) {
  Site site;
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // file type has to be known before a blocking open.
  const fs::path fifo = site.dir.path() / "items.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = site.dir.path() / "zero.jsonl";
  // Through the link the check has to judge the target, which never reaches an end of file.
  fs::create_symlink("/dev/zero", zero);
  const fs::path sparse = site.dir.path() / "sparse.jsonl";
  { std::ofstream(sparse) << lines(1); }
  // One byte past 64 MiB (67108864), made as a hole so that the test need not write the data. The
  // valid first line means that reading just a prefix would wrongly succeed.
  fs::resize_file(sparse, (64u << 20) + 1);
  struct Case {
    std::string name;
    std::string file;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a FIFO", fifo.string(), "ingest failed: not a regular file: '"},
      {"a link to /dev/zero", zero.string(), "ingest failed: not a regular file: '"},
      {"a directory", site.dir.path().string(), "ingest failed: not a regular file: '"},
      {"a file past 64 MiB", sparse.string(), "ingest failed: input exceeds 67108864 bytes"},
      {"100,001 items", site.write("many.jsonl", lines(100001)).string(),
       "ingest failed: input holds 100001 items; at most 100000 are taken at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = site.ingest({c.file, "--project", "p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err.substr(0, 300);
    // No envelope line was printed, so the refusal came before the first envelope, unlike a bad
    // item in a later batch.
    EXPECT_EQ(r.out, "");
  }
  // A pipe has no size to look up, so the bound must hold while reading. Blank input within the
  // bound would end with "no items found"; this message shows that the size is judged first.
  const auto piped = site.ingest({"-", "--project", "p"}, {}, std::string((64u << 20) + 1, ' '));
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.err.find("ingest failed: input exceeds 67108864 bytes"), std::string::npos) << piped.err;
}

// Each item's progress is committed before the next is routed, as over the
// core's route, and as there a commit does not wait for the disk: 2,560
// items took 20,588 fdatasync calls (26.3 s) when every commit was flushed.
TEST(IngestCommand, ItemsCommitWithoutAFlushEach) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  Site site;
  const auto file = site.write("items.jsonl", lines(2560));
  const fs::path counts = site.dir.path() / "strace.txt";
  // -f follows threads and children, -c prints a table of totals instead of each call, and -o
  // keeps that table out of the command's own output.
  std::vector<std::string> argv = {"-f", "-c", "-e", "trace=fdatasync,fsync", "-o", counts.string(),
                                   testsupport::binary_path().string(), "ingest", file.string(), "--project", "p"};
  // The time is printed for information and not asserted, since it depends on the machine and on
  // the cost of tracing.
  const auto started = std::chrono::steady_clock::now();
  const auto r = testsupport::run_program("/usr/bin/strace", argv, site.env());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 500);
  EXPECT_NE(r.out.find("done: 2560 item(s) in 10 envelope(s)"), std::string::npos) << r.out;
  // strace -c ends with "100.00 ... <calls> ... total".
  const std::string table = testsupport::read_file(counts);
  long flushes = 0;
  std::istringstream rows(table);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream words(row);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    // The call count is the fourth column whether or not the optional errors column is filled,
    // while the name is the last word. Header, ruler and total rows end in other words and are
    // passed over.
    if (w.size() >= 4 && (w.back() == "fdatasync" || w.back() == "fsync")) flushes += std::stol(w[3]);
  }
  std::printf("2,560 items: %ld flushes, %.2f s\n", flushes, seconds);
  // A flush per item would give at least 2560, so 100 leaves room for a few per envelope and still
  // tells the two apart.
  EXPECT_LT(flushes, 100) << table;
  // Makes sure the low flush count does not come from items that were never stored.
  EXPECT_EQ(site.count("SELECT count(*) FROM episodes WHERE project_id = 'p'"), 2560);
}

// The runs share one outbox: each ceiling below is chosen for the number of undelivered rows left
// by the runs before it.
TEST(IngestCommand, EvidenceCapture) {
  Site site;
  const auto a = site.write("a.jsonl", "{\"kind\":\"episode\",\"text\":\"héllo\"}\n");
  const auto off = site.ingest({a.string(), "--project", "p1"});
  ASSERT_EQ(off.status, 0);
  // With capture off not even the table is created.
  EXPECT_EQ(site.count("SELECT count(*) FROM sqlite_master WHERE name = 'governance_outbox'"), 0);

  const auto b = site.write("b.jsonl", "{\"kind\":\"episode\",\"text\":\"héllo again\"}\n");
  // The spaces and the capital are deliberate: the value is accepted and stored as "coding".
  const auto on = site.ingest({b.string(), "--project", "p1"}, {"QUILLMERE_GOVERNANCE_PRODUCT= Coding "});
  ASSERT_EQ(on.status, 0) << on.err;
  {
    auto conn = site.conn();
    const auto rows = conn.query("SELECT state, product, idempotency_key, payload_json, payload_sha256 FROM governance_outbox");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].as_text(), "pending");
    EXPECT_EQ(rows[0][1].as_text(), "coding");
    EXPECT_EQ(rows[0][2].as_text().size(), 78u);
    const std::string payload = rows[0][3].as_text();
    // The digest covers the exact stored text, so the payload must not be reformatted after
    // hashing.
    EXPECT_EQ(rows[0][4].as_text(), common::sha256_hex(payload));
    // Neither the project id nor the item text may appear as plain text in the evidence payload.
    EXPECT_EQ(payload.find("p1"), std::string::npos);
    EXPECT_EQ(payload.find("héllo"), std::string::npos);
  }
  const auto bad = site.ingest({b.string(), "--project", "p1"}, {"QUILLMERE_GOVERNANCE_PRODUCT=code"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "ingest failed: governance product must be one of: coding, conversational\n");

  const auto c = site.write("c.jsonl", "{\"kind\":\"episode\",\"text\":\"third\"}\n");
  // The row of the second file is still undelivered, so a ceiling of 1 leaves no room (1/1). The
  // envelope is journaled before the capture fails and therefore stays pending instead of being
  // lost.
  const auto full = site.ingest({c.string(), "--project", "p1"},
                                {"QUILLMERE_GOVERNANCE_PRODUCT=coding", "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED=1"});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("ingest failed: GOVERNANCE_OUTBOX_CAPACITY:1/1"), std::string::npos) << full.err;
  EXPECT_EQ(site.count("SELECT count(*) FROM ingest_envelopes WHERE status = 'pending'"), 1);
  // With room again, the run first finishes the pending envelope and then reads the same file,
  // which by now is a replay; hence both phrases in one output.
  const auto room = site.ingest({c.string(), "--project", "p1"},
                                {"QUILLMERE_GOVERNANCE_PRODUCT=coding", "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED=10"});
  EXPECT_EQ(room.status, 0) << room.err;
  EXPECT_TRUE(room.out.starts_with("recovered 1 pending envelope(s)\n")) << room.out;
  EXPECT_NE(room.out.find("(replayed)"), std::string::npos);
  // One row each for the second and third file; the first was ingested with capture off and gets
  // none later.
  EXPECT_EQ(site.count("SELECT count(*) FROM governance_outbox"), 2);

  // A pending journal edited after the fact: skipped with a warning, the
  // new file still lands.
  const auto d = site.write("d.jsonl", "{\"kind\":\"episode\",\"text\":\"fourth\"}\n");
  // Two rows against a ceiling of 2 leave this envelope pending, which the query below depends on.
  site.ingest({d.string(), "--project", "p1"},
              {"QUILLMERE_GOVERNANCE_PRODUCT=coding", "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED=2"});
  auto conn = site.conn();
  const std::string pending = conn.scalar("SELECT envelope_id FROM ingest_envelopes WHERE status = 'pending'")->as_text();
  // Runs over all rows, but replace alters only the journal that contains the word; its recorded
  // hash no longer fits.
  conn.execute("UPDATE ingest_envelopes SET envelope_json = replace(envelope_json, 'fourth', 'FOURTH')");
  conn.commit();
  const auto e = site.write("e.jsonl", "{\"kind\":\"episode\",\"text\":\"fifth\"}\n");
  const auto skipped = site.ingest({e.string(), "--project", "p1"}, {"QUILLMERE_GOVERNANCE_PRODUCT=coding"});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_NE(skipped.err.find("skipping pending envelope " + pending + ": PENDING_ENVELOPE_HASH_MISMATCH:" + pending),
            std::string::npos)
      << skipped.err;
  // The mismatched envelope is kept as pending, neither finished nor deleted.
  EXPECT_EQ(site.count("SELECT count(*) FROM ingest_envelopes WHERE status = 'pending'"), 1);
  EXPECT_EQ(site.count("SELECT count(*) FROM episodes WHERE content = 'fifth'"), 1);
}

// The recovery line counts what was resumed; a journal that no longer reads
// is set aside (it stays pending) and said so on its own line.
TEST(IngestCommand, RecoverySaysWhatItResumedAndWhatItSetAside) {
  Site site;
  // The ceiling decides whether a run can finish: "1" is used up by the first captured row, "10"
  // leaves room for the rest.
  const auto capture = [&](const std::string& ceiling) {
    return std::vector<std::string>{"QUILLMERE_GOVERNANCE_PRODUCT=coding", "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED=" + ceiling};
  };
  // The text serves as both file name and content, so each call with a new word makes a new
  // envelope.
  const auto run = [&](const std::string& text, const std::string& ceiling) {
    return site.ingest({site.write(text + ".jsonl", "{\"kind\":\"episode\",\"text\":\"" + text + "\"}\n").string(),
                        "--project", "p1"},
                       capture(ceiling));
  };
  ASSERT_EQ(run("first", "1").status, 0);
  ASSERT_EQ(run("second", "1").status, 1);  // the outbox is full: "second" stays pending
  {
    auto conn = site.conn();
    conn.execute("UPDATE ingest_envelopes SET envelope_json = replace(envelope_json, 'second', 'SECOND')");
    conn.commit();
  }
  const auto third = run("third", "1");  // "second" is set aside, "third" stays pending at the ceiling
  ASSERT_EQ(third.status, 1);
  EXPECT_TRUE(third.out.starts_with("set aside 1 pending envelope(s) whose journal no longer reads (left pending)\n"))
      << third.out;

  struct Case {
    const char* name;
    std::string text;
    std::string first_lines;
  };
  // The order matters: the first case finishes "third" and sets "second" aside, so the second case
  // finds only "second" still pending.
  const std::vector<Case> cases = {
      {"one resumed, one set aside", "fourth",
       "recovered 1 pending envelope(s)\nset aside 1 pending envelope(s) whose journal no longer reads (left pending)\n"},
      {"only set aside", "fifth", "set aside 1 pending envelope(s) whose journal no longer reads (left pending)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.text, "10");
    EXPECT_EQ(r.status, 0) << r.err;
    // Requiring "envelope " right after the expected lines rules out an extra line such as a
    // recovery count of 0.
    EXPECT_TRUE(r.out.starts_with(c.first_lines + "envelope ")) << r.out;
  }
  EXPECT_EQ(site.count("SELECT count(*) FROM ingest_envelopes WHERE status = 'pending'"), 1);
}

// Two checks on one database: a run killed part way is completed by running it again, and several
// processes finishing the same envelope leave a single link in the chain.
TEST(IngestCommand, KilledMidRunThenResumedAndConcurrentFinalisers) {
  // Forty thousand commits: on a memory file system, to keep the test short.
  MemoryDir memory;
  Site site;
  site.db_dir = memory.path;
  const auto file = site.write("big.jsonl", lines(20000));
  // Creates the database before the polling starts, under another project so that the counts for p
  // are not affected.
  ASSERT_EQ(site.ingest({site.write("init.jsonl", lines(1, "init")).string(), "--project", "q"}).status, 0);
  {
    testsupport::ChildProcess run({testsupport::binary_path().string(), "ingest", file.string(), "--project", "p"},
                                  site.env());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // Reading while the child writes can fail for a moment, for example on a lock; such an error
      // means trying again after the pause.
      try {
        // 3000 of 20000 items is far enough for finished envelopes to exist and early enough to
        // leave most of the work undone.
        if (site.count("SELECT count(*) FROM ingest_items") >= 3000) break;
      } catch (const core::Error&) {
      }
      std::this_thread::sleep_for(20ms);
    }
    // SIGKILL cannot be caught, so the process gets no chance to tidy up. Waiting for it makes
    // sure that it is gone before the database is read and the next run starts.
    run.signal(SIGKILL);
    run.wait();
  }
  // 20000 items make 78 full envelopes and one of 32, so 79 in all. If all were committed already,
  // the second run would test no resumption.
  EXPECT_LT(site.count("SELECT count(*) FROM ingest_envelopes WHERE project_id = 'p' AND status = 'committed'"), 79)
      << "the run was stopped before its end";
  const auto again = site.ingest({file.string(), "--project", "p"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("done: 20000 item(s) in 79 envelope(s)"), std::string::npos);
  EXPECT_NE(again.out.find("ack chain: OK (79 envelope(s))"), std::string::npos) << again.out.substr(again.out.size() - 200);
  const auto episodes = site.count("SELECT count(*) FROM episodes WHERE project_id = 'p'");
  // Nothing may be lost, and the upper bound allows for a kill between storing an item and
  // recording its progress.
  EXPECT_GE(episodes, 20000);
  EXPECT_LE(episodes, 20001) << "at most the item in flight is written twice";

  // One envelope left pending; four runs finalise it at once.
  site.ingest({site.write("x.jsonl", lines(1, "x")).string(), "--project", "f"},
              {"QUILLMERE_GOVERNANCE_PRODUCT=coding"});
  // The one-item run before this filled the outbox to the ceiling of 1 used next, so this envelope
  // is journaled but cannot be finished.
  const auto one = site.write("one.jsonl", lines(40, "four"));
  site.ingest({one.string(), "--project", "f"}, {"QUILLMERE_GOVERNANCE_PRODUCT=coding",
                                                 "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED=1"});
  // Without exactly one pending envelope the four runs below would have nothing to compete for.
  ASSERT_EQ(site.count("SELECT count(*) FROM ingest_envelopes WHERE status = 'pending'"), 1);
  std::vector<std::unique_ptr<testsupport::ChildProcess>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{testsupport::binary_path().string(), "ingest", one.string(), "--project", "f"},
        site.env()));
  // The waiting begins only after all four are started; waiting in the first loop would run them
  // one after another. Each must end with 0, whether it finished the envelope or found it done.
  for (auto& r : runs) EXPECT_EQ(r->wait(60s), 0);
  EXPECT_EQ(site.count("SELECT count(*) FROM ingest_envelopes WHERE project_id = 'f' AND status = 'committed'"), 2);
  // The count alone would not show a forked or doubly written link; verifying the chain does.
  const auto verify = site.ingest({"--verify-chain", "--project", "f"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("OK \u2014 2 envelope(s)"), std::string::npos) << verify.out;
}

}  // namespace
