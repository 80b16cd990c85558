// Authenticated edits through the engine probe: the applied edit and its
// receipt, every refusal (which writes nothing), the accepted edge forms,
// the restore after a failed witness write, and the inert disabled call.
#include "witness_fixture.hpp"

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "support/engine_probe_table.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace witness_fixture;
using testsupport::probe_call;
using testsupport::probe_error;

namespace {

// Keeps the facts of three_facts() true: only a comment is added.
const std::string NEW_SOURCE = "# edited\n" + SOURCE;

// The cast to unsigned char is required: toupper has undefined behaviour for negative values,
// which a plain char can hold for non-ASCII bytes.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds a request that succeeds on a fresh Repo, then lets changes replace single fields. A case
// therefore names just what differs, and its outcome can be put down to that field. The expected
// hash is that of SOURCE, so the file at PATH must still hold those bytes when the call runs.
Json edit_call(const Repo& repo, const Json& changes = Json::object()) {
  Json call{{"fn", "apply_edit_with_witness_tests"},
            {"repo_root", repo.root.string()},
            {"relative_path", PATH},
            {"new_source", NEW_SOURCE},
            {"facts", three_facts()},
            {"expected_before_sha256", common::sha256_hex(SOURCE)},
            {"event_id", "ev-1"},
            {"actor_principal_id", "agent:1"},
            {"authentication_key", KEY},
            {"enabled", true}};
  // Keys absent from the base request are added, which is how the after_witness_write and
  // before_verification steps get in.
  for (const auto& [key, value] : changes.items()) call[key] = value;
  return call;
}

Json matches_call(const Repo& repo, const Json& receipt) {
  return Json{{"fn", "receipt_matches_repository"}, {"repo_root", repo.root.string()}, {"receipt", receipt},
              {"authentication_key", KEY}};
}

// Finds leftovers of an interrupted write by their name form, a leading dot and a .tmp ending. The
// search covers the given folder alone, not its subfolders.
std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(e.path());
  }
  return out;
}

TEST(AuthenticatedEdit, AppliesTheEditWritesTheWitnessAndReturnsAVerifiedReceipt) {
  Repo repo;
  const Json result = probe_call(edit_call(repo));
  // The default covers an error reply, which has no "applied" key. The test must stop here on
  // failure, because operator[] on a const Json with a missing key is undefined.
  ASSERT_EQ(result.value("applied", false), true) << result;
  const Json& receipt = result["receipt"];
  EXPECT_EQ(read(repo.root / PATH), NEW_SOURCE);
  EXPECT_EQ(receipt["version"], "quillmere.fact-use-edit.v1");
  EXPECT_EQ(receipt["relative_path"], PATH);
  EXPECT_EQ(receipt["before_sha256"], common::sha256_hex(SOURCE));
  EXPECT_EQ(receipt["after_sha256"], common::sha256_hex(NEW_SOURCE));
  // Array comparison is ordered, so this pins the sequence as well as the ids. It is not byte
  // order: "f3" would sort before "f_2", as "3" is 0x33 and "_" is 0x5f.
  EXPECT_EQ(receipt["fact_ids"], Json::array({"f-1", "f_2", "f3"}));
  EXPECT_EQ(receipt["witness_relative_path"], GOLDEN_MODULE);
  EXPECT_EQ(receipt["witness_sha256"], GOLDEN_MODULE_SHA);
  EXPECT_EQ(result["witness"]["content_sha256"], GOLDEN_MODULE_SHA);
  EXPECT_EQ(result["witness"]["fact_n"], 3);
  // The facts hash is taken over the exact text that _fact_payload returns, so any change to that
  // serialisation changes the hash in new receipts.
  const Json payload = probe_call(Json{{"fn", "_fact_payload"}, {"facts", three_facts()}});
  EXPECT_EQ(receipt["facts_sha256"], common::sha256_hex(payload.get<std::string>()));
  EXPECT_TRUE(fs::is_regular_file(repo.root / GOLDEN_MODULE));
  EXPECT_TRUE(temporaries(repo.root / "tessary_orvo").empty());
  // The signature is the oracle's over the returned fields.
  Json request{{"op", "sign"}, {"receipt", receipt}, {"key", KEY}};
  EXPECT_EQ(receipt["signature"], oracle({request})[0]["signature"]);
  EXPECT_TRUE(pytest_available()) << PYTEST_MISSING;
  // Runs the generated tests against the edited source. Status 0 also shows that something was
  // collected, since pytest exits with 5 when it finds no tests.
  const auto run = pytest(repo.root);
  EXPECT_EQ(run.status, 0) << run.out << run.err;

  // The repository check: true now, false after either file changes, for a
  // missing root, and for a path rewritten to escape (the signature breaks).
  Json absolute = receipt;
  absolute["relative_path"] = "/" + PATH;
  Json traversing = receipt;
  traversing["relative_path"] = "tessary_orvo/../" + PATH;
  Json other_root = matches_call(repo, receipt);
  other_root["repo_root"] = (repo.root / "missing").string();
  Json short_key = matches_call(repo, receipt);
  // One byte too short. The repository check answers false for such a key, whereas the edit call
  // refuses it with a ValueError.
  short_key["authentication_key"] = KEY.substr(1);
  // The replies come back in the order of the calls, so the five expected values below line up
  // with this list: the untouched receipt first, then the four altered requests.
  const auto checks = testsupport::run_engine_probe(
      {matches_call(repo, receipt), matches_call(repo, absolute), matches_call(repo, traversing), other_root, short_key});
  EXPECT_EQ(checks, (std::vector<Json>{true, false, false, false, false}));

  write(repo.root / PATH, NEW_SOURCE + "\n");
  EXPECT_EQ(probe_call(matches_call(repo, receipt)), false);
  // Putting the same bytes back makes the receipt match again, so the check depends on content and
  // not on modification times.
  write(repo.root / PATH, NEW_SOURCE);
  EXPECT_EQ(probe_call(matches_call(repo, receipt)), true);
  write(repo.root / GOLDEN_MODULE, read(repo.root / GOLDEN_MODULE) + "#");
  EXPECT_EQ(probe_call(matches_call(repo, receipt)), false);
  // A module that is gone gives a plain false like a changed one, not an error reply.
  fs::remove(repo.root / GOLDEN_MODULE);
  EXPECT_EQ(probe_call(matches_call(repo, receipt)), false);
}

// Each refusal leaves the repository exactly as it was.
TEST(AuthenticatedEdit, RefusalsWriteNothing) {
  const std::string rel = "relative_path must be relative and non-traversing";
  const std::string py = "relative_path must name a Python file under tessary_orvo";
  const std::string stale = "source changed since the caller measured expected_before_sha256";
  struct Case {
    std::string name;
    Json changes;
    std::string kind;
    std::string message;  // empty: not compared
  };
  // Each row changes one field of the valid request. A hash of the wrong length counts as an
  // ordinary mismatch, while one that is still non-ASCII after lower-casing is a TypeError. The
  // traversing path leads back to the very file that may be edited and is refused all the same.
  // The event id of 161 characters is one over the limit; the 160 that still pass are in
  // AcceptedEdgeForms.
  const Case cases[] = {
      {"stale hash", {{"expected_before_sha256", common::sha256_hex(SOURCE + " ")}}, "ValueError", stale},
      {"hash of another length", {{"expected_before_sha256", "abc"}}, "ValueError", stale},
      {"non-ASCII hash", {{"expected_before_sha256", common::sha256_hex(SOURCE).substr(1) + "\xc3\xa9"}}, "TypeError",
       ""},
      // Compared after lower-casing: the Kelvin sign becomes an ASCII "k",
      // a dotted capital I stays non-ASCII.
      {"Kelvin sign in hash", {{"expected_before_sha256", "\xe2\x84\xaa" + common::sha256_hex(SOURCE).substr(1)}},
       "ValueError", stale},
      {"dotted capital I in hash", {{"expected_before_sha256", "\xc4\xb0" + common::sha256_hex(SOURCE).substr(1)}},
       "TypeError", ""},
      {"syntax error", {{"new_source", "def f(:\n    pass\n"}}, "SyntaxError", ""},
      {"NUL character", {{"new_source", std::string("x = 1\n\0\n", 8)}}, "SyntaxError", ""},
      {"not UTF-8", {{"new_source", Json{{"hex", "782027ff270a"}}}}, "UnicodeEncodeError", ""},
      {"absolute path", {{"relative_path", "/" + PATH}}, "ValueError", rel},
      {"traversing path", {{"relative_path", "tessary_orvo/../tessary_orvo/a.py"}}, "ValueError", rel},
      {"empty path", {{"relative_path", ""}}, "ValueError", rel},
      {"backslashes", {{"relative_path", "tessary_orvo\\a.py"}}, "ValueError", py},
      {"upper-case suffix", {{"relative_path", "tessary_orvo/a.PY"}}, "ValueError", py},
      {"missing target", {{"relative_path", "tessary_orvo/b.py"}}, "FileNotFoundError", ""},
      {"empty event id", {{"event_id", "  "}}, "ValueError", "event_id must be a non-empty safe identifier"},
      {"161-character event id", {{"event_id", std::string(161, 'e')}}, "ValueError",
       "event_id must be a non-empty safe identifier"},
      {"inner space", {{"event_id", "ev 1"}}, "ValueError", "event_id must be a non-empty safe identifier"},
      {"slash in actor", {{"actor_principal_id", "agent/1"}}, "ValueError",
       "actor_principal_id must be a non-empty safe identifier"},
      {"non-ASCII actor", {{"actor_principal_id", "agent\xc3\xa9"}}, "ValueError",
       "actor_principal_id must be a non-empty safe identifier"},
      {"31-byte key", {{"authentication_key", KEY.substr(1)}}, "ValueError",
       "authentication_key must contain at least 32 bytes"},
      {"no claims", {{"facts", Json::array()}}, "ValueError", "at least one fact-use claim is required"},
      {"claim about another file", {{"facts", Json::array({fact("x", "def_count", 1, nullptr, "tessary_orvo/b.py")})}},
       "ValueError", "every fact-use claim must bind the edited path"},
      {"duplicate claim ids", {{"facts", Json::array({fact("x", "def_count", 1), fact("x", "def_count", 2)})}},
       "ValueError", "fact ids must be unique"},
      {"claim without scope", {{"facts", Json::array({fact("x", "calls", Json::array())})}}, "ValueError",
       "calls requires a scope"},
  };
  for (const auto& c : cases) {
    // A fresh repository for each case, so a refusal that did write something cannot disturb the
    // cases after it.
    Repo repo;
    const Json result = probe_call(edit_call(repo, c.changes));
    // If the edit were wrongly applied there would be no "error" key; the empty default then
    // differs from the expected kind and the case fails with its name.
    EXPECT_EQ(result.value("error", ""), c.kind) << c.name << ": " << result;
    if (!c.message.empty()) {
      EXPECT_EQ(result.value("message", ""), c.message) << c.name;
    }
    EXPECT_EQ(read(repo.root / PATH), SOURCE) << c.name;
    // Even an empty tests folder left behind counts as a write, so its existence is checked and
    // not just its contents.
    EXPECT_FALSE(fs::exists(repo.root / "tests")) << c.name;
    EXPECT_TRUE(temporaries(repo.root / "tessary_orvo").empty()) << c.name;
  }
}

TEST(AuthenticatedEdit, DiagnosticsNameThePathAndTheResolvedTarget) {
  Repo repo;
  const auto results = testsupport::run_engine_probe({
      edit_call(repo, {{"relative_path", "tessary_orvo//./a.py"}, {"new_source", "x = 1\n\ndef f(:\n    pass\n"}}),
      edit_call(repo, {{"new_source", std::string("x = 1\ny = 2\0\n", 13)}}),
      edit_call(repo, {{"relative_path", "tessary_orvo/./b.py"}}),
      edit_call(repo, {{"repo_root", (repo.root / PATH).string()}}),
      edit_call(repo, {{"repo_root", "/"}}),
  });
  EXPECT_NE(results[0].value("message", "").find("(tessary_orvo/a.py, line 3)"), std::string::npos) << results[0];
  // The NUL follows "y = 2" on the second line, so it too is reported with a position in the
  // source.
  EXPECT_NE(results[1].value("message", "").find("(tessary_orvo/a.py, line 2)"), std::string::npos) << results[1];
  // A missing target is reported by its absolute path under the root, with the "." part already
  // removed.
  EXPECT_EQ(results[2].value("path", ""), (repo.root / "tessary_orvo/b.py").string()) << results[2];
  // Here the root is an existing regular file; the next call passes the filesystem root. Both get
  // the same message, so a caller cannot tell the two apart by it.
  EXPECT_EQ(results[3], probe_error("ValueError", "repo_root must be a non-root directory"));
  EXPECT_EQ(results[4], probe_error("ValueError", "repo_root must be a non-root directory"));
}

TEST(AuthenticatedEdit, AcceptedEdgeForms) {
  struct Case {
    std::string name;
    Json changes;
    std::function<void(const Json& receipt)> check;
  };
  // 80 + 40 + 14 + 26 = 160 characters, the longest accepted id. It also holds the permitted kinds
  // of character together: lower and upper case letters, digits, and the marks "_", ":", "." and
  // "-".
  const std::string id160 = std::string(80, 'a') + std::string(40, 'Z') + "0123456789_:.-" + std::string(26, '9');
  // Accepted values may be normalised before they are recorded: ids lose the space around them,
  // including a multi-byte one, and an upper-case hash is matched and stored in lower case. The
  // actor literal is split in two because "a" is a hex digit and would otherwise be read as part
  // of the escape before it. The hex key has 64 digits, two for each byte, which gives exactly the
  // minimum of 32.
  const Case cases[] = {
      {"160-character event id", {{"event_id", id160}},
       [&](const Json& r) { EXPECT_EQ(r["event_id"], id160); }},
      {"ids trimmed", {{"event_id", " \t ev-1\n"}, {"actor_principal_id", "\xe2\x80\x83" "agent:1 "}},
       [](const Json& r) {
         EXPECT_EQ(r["event_id"], "ev-1");
         EXPECT_EQ(r["actor_principal_id"], "agent:1");
       }},
      {"upper-case expected hash", {{"expected_before_sha256", upper(common::sha256_hex(SOURCE))}},
       [](const Json& r) { EXPECT_EQ(r["before_sha256"], common::sha256_hex(SOURCE)); }},
      {"identical new source", {{"new_source", SOURCE}},
       [](const Json& r) { EXPECT_EQ(r["before_sha256"], r["after_sha256"]); }},
      {"key of exactly 32 bytes", {{"authentication_key", Json{{"hex", std::string(64, '0')}}}},
       [](const Json& r) { EXPECT_EQ(r["signature"].get<std::string>().size(), 64u); }},
  };
  for (const auto& c : cases) {
    Repo repo;
    const Json result = probe_call(edit_call(repo, c.changes));
    // Ends the whole test on the first case not applied, since the check functions read a receipt
    // that would then be absent.
    ASSERT_EQ(result.value("applied", false), true) << c.name << ": " << result;
    c.check(result["receipt"]);
  }
}

TEST(AuthenticatedEdit, NormalisedPathIsEditedAndRecorded) {
  Repo repo;
  write(repo.root / "tessary_orvo/memory/x.py", "def h():\n    pass\n");
  // The path is given unnormalised while the claim names the normal form. The call succeeds, so
  // claims are bound to the path after normalisation; comparing the raw text would refuse this
  // edit.
  const Json result = probe_call(edit_call(
      repo, {{"relative_path", "tessary_orvo//memory/./x.py"},
             {"new_source", "def h():\n    return 1\n"},
             {"expected_before_sha256", common::sha256_hex("def h():\n    pass\n")},
             {"facts", Json::array({fact("h", "def_count", 1, nullptr, "tessary_orvo/memory/x.py")})}}));
  ASSERT_EQ(result.value("applied", false), true) << result;
  EXPECT_EQ(result["receipt"]["relative_path"], "tessary_orvo/memory/x.py");
  EXPECT_EQ(read(repo.root / "tessary_orvo/memory/x.py"), "def h():\n    return 1\n");
}

// The new file is a new file: no mode of the old one is carried over.
TEST(AuthenticatedEdit, TheReplacedFileHasANewFilesMode) {
  Repo repo;
  // Mode 0700 differs from a new file's mode in the execute bit, so a mode copied from the old
  // file would show.
  fs::permissions(repo.root / PATH, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  // umask can only be read by setting it, so a temporary value is installed and the real one is
  // put back at once. The mask belongs to the whole process, so nothing that creates files should
  // run between the two calls.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_EQ(probe_call(edit_call(repo)).value("applied", false), true);
  struct stat st {};
  ASSERT_EQ(::stat((repo.root / PATH).c_str(), &st), 0);
  // With a mask of 022 this expects 0666 & ~022 = 0644. Masking with 07777 drops the file type
  // bits but keeps setuid, setgid and sticky, which must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// A witness write that fails puts the earlier bytes back, leaves no new
// module and no temporary file, keeps modules that were there before, and
// reports the first failure.
TEST(AuthenticatedEdit, FailedWitnessWriteRestoresTheRepository) {
  struct Case {
    std::string name;
    std::function<void(const Repo& repo)> arrange;
    // Any one of these kinds is accepted, because the failure depends on which step first meets
    // the obstacle.
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"a regular file in place of the witness folder",
       [](const Repo& repo) { write(repo.witness_dir(), "not a folder"); },
       {"FileExistsError", "NotADirectoryError"}},
      {"a folder in place of the module, beside an earlier module",
       [](const Repo& repo) {
         // Uses a different claim from the edit's three, so its module is an earlier, unrelated
         // one that the clean-up must not remove.
         const Json earlier = probe_call(Json{{"fn", "write_witness_tests"}, {"repo_root", repo.root.string()},
                                              {"facts", Json::array({fact("old", "def_count", 2)})}, {"enabled", true}});
         // The assertion is allowed here because the lambda returns void; it leaves only the
         // lambda and not the test around it.
         ASSERT_TRUE(earlier.contains("relative_path")) << earlier;
         // A folder already sits at the module's exact path, so the file cannot be put there and
         // the write fails after the witness folder itself was found usable.
         fs::create_directories(repo.root / GOLDEN_MODULE);
       },
       {"IsADirectoryError"}},
  };
  for (const auto& c : cases) {
    Repo repo;
    c.arrange(repo);
    std::map<fs::path, std::string> before;
    // In the first case the witness path is a regular file, and a directory iterator would throw
    // on it. The map then stays empty, and the comparison at the end expects it to be empty again.
    if (fs::is_directory(repo.witness_dir())) {
      for (const auto& e : fs::directory_iterator(repo.witness_dir())) {
        // Folders are recorded by a marker, so the one blocking the module must also survive the
        // clean-up, not just the files beside it.
        before[e.path()] = e.is_regular_file() ? read(e.path()) : "<dir>";
      }
    }
    const Json result = probe_call(edit_call(repo));
    // The kind must be that of the witness write. An error raised later, while the earlier bytes
    // are put back, must not take its place.
    EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), result.value("error", "")), c.kinds.end())
        << c.name << ": " << result;
    EXPECT_EQ(read(repo.root / PATH), SOURCE) << c.name;
    EXPECT_TRUE(temporaries(repo.root / "tessary_orvo").empty()) << c.name;
    std::map<fs::path, std::string> after;
    if (fs::is_directory(repo.witness_dir())) {
      for (const auto& e : fs::directory_iterator(repo.witness_dir())) {
        after[e.path()] = e.is_regular_file() ? read(e.path()) : "<dir>";
      }
    }
    EXPECT_EQ(after, before) << c.name;
  }
}

// A witness module whose bytes changed before the check is restored like a
// failed write; a change after the receipt is signed is reported and
// undone by nothing.
TEST(AuthenticatedEdit, WitnessCheckRestoresAndPostWriteCheckDoesNot) {
  {
    Repo repo;
    const Json result = probe_call(
        edit_call(repo, {{"after_witness_write", Json{{"write", Json{{GOLDEN_MODULE, "# tampered\n"}}}}}}));
    // The whole reply is compared, so an extra field such as a partial receipt would fail here
    // too.
    EXPECT_EQ(result, probe_error("RuntimeError", "witness receipt does not bind generated bytes"));
    EXPECT_EQ(read(repo.root / PATH), SOURCE);
    // The module with the changed bytes is removed as well, although its content is no longer what
    // the call wrote.
    EXPECT_EQ(repo.module_count(), 0u);
    EXPECT_TRUE(fs::is_directory(repo.witness_dir()));  // the folder itself stays
  }
  {
    Repo repo;
    const Json result =
        probe_call(edit_call(repo, {{"before_verification", Json{{"write", Json{{PATH, "x = 'someone else'\n"}}}}}}));
    EXPECT_EQ(result, probe_error("RuntimeError", "post-write receipt verification failed"));
    // The other writer's bytes stay. Putting SOURCE back at this point would destroy a change that
    // the call did not make.
    EXPECT_EQ(read(repo.root / PATH), "x = 'someone else'\n");
    // The witness module also stays, so after this error the repository holds a valid module
    // beside a source file it was not generated for.
    EXPECT_EQ(common::sha256_hex(read(repo.root / GOLDEN_MODULE)), GOLDEN_MODULE_SHA);
  }
}

TEST(AuthenticatedEdit, DisabledIsInertWhateverTheArguments) {
  testsupport::TempDir temp;
  const fs::path missing = temp.path() / "missing";
  // With enabled set to true, several of these values would each be refused: the absolute path,
  // the empty claims, the empty ids and the key of 10 bytes. An ordinary reply therefore shows
  // that the switch is looked at before any argument is checked.
  const Json call{{"fn", "apply_edit_with_witness_tests"},
                  {"repo_root", missing.string()},
                  {"relative_path", "/etc/passwd"},
                  {"new_source", "x"},
                  {"facts", Json::array()},
                  {"expected_before_sha256", ""},
                  {"event_id", ""},
                  {"actor_principal_id", ""},
                  {"authentication_key", "0123456789"},
                  {"enabled", false}};
  // Disabled is a normal result and not an error: the receipt and witness keys are present but
  // null, so a caller can read the same fields either way.
  EXPECT_EQ(probe_call(call), (Json{{"enabled", false}, {"applied", false}, {"receipt", nullptr}, {"witness", nullptr}}));
  // The root named in the call did not exist and must not have been created.
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
