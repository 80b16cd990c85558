/*
 * Exercises the kernel against temporary SQLite files and in-memory databases: construction and
 * startup recovery, the write calls, the read calls, closing, and locking between threads. Cases
 * that assert values mostly run under a home whose environment and install key belong to the test,
 * since the gate's decision depends on them. Results are checked twice where possible, from the
 * returned object and from the stored rows, which are read through the kernel's own read path or a
 * second connection to the same file. The concurrency cases judge waiting by the order of events
 * and not by measured time.
 */
#include "engine/kernel/kernel_core.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/memory_seed.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/ingest/store.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/errors.hpp"

namespace {

namespace k = engine::kernel;
using Clock = std::chrono::steady_clock;

std::string pragma(core::Connection& c, const std::string& name) {
  auto v = c.scalar("PRAGMA " + name);
  return v->type() == core::Value::Type::text ? v->as_text() : std::to_string(v->as_int());
}

TEST(KernelConstruction, DefaultsPragmasAndPrivateFile) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "k.db").string();
  k::KernelCore kern(path);
  EXPECT_EQ(kern._embed_mode, "hash_v1");
  EXPECT_EQ(kern._embed_fn("x").size(), 768u);
  EXPECT_FALSE(kern._judge_fn);
  EXPECT_FALSE(kern._triple_fn);
  EXPECT_FALSE(kern._verify_fn);
  EXPECT_FALSE(kern._governance_product);
  EXPECT_EQ(kern._governance_max_undelivered, 100000);
  EXPECT_FALSE(kern._is_memory);
  EXPECT_TRUE(kern._wal);
  // These settings belong to a connection, apart from the journal mode, so this checks the
  // connection a read is given and not just the writer. For temp_store, 2 is SQLite's value for
  // memory.
  kern._read([&](core::Connection& c) {
    EXPECT_EQ(pragma(c, "journal_mode"), "wal");
    EXPECT_EQ(pragma(c, "foreign_keys"), "1");
    EXPECT_EQ(pragma(c, "busy_timeout"), "5000");
    EXPECT_EQ(pragma(c, "temp_store"), "2");
  });
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The log has to be inspected while the kernel is open, because closing the last connection
  // removes it.
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KernelConstruction, LocationsDecideMemoryAndWal) {
  testsupport::TempDir dir;
  struct Case {
    std::string path;
    std::optional<bool> wal;
    bool is_memory, wal_on;
    std::string journal;
  };
  // An unset option means WAL for a file and no WAL for ":memory:". In the second row the
  // "mode=memory" in the name makes the kernel count the location as memory, which overrides the
  // explicit request for WAL; its journal mode is then "delete" and not "memory".
  const std::vector<Case> cases = {
      {":memory:", std::nullopt, true, false, "memory"},
      {(dir.path() / "f.db?mode=memory").string(), true, true, false, "delete"},
      {(dir.path() / "nowal.db").string(), false, false, false, "delete"},
      {(dir.path() / "wal.db").string(), std::nullopt, false, true, "wal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    k::KernelOptions o;
    o.wal = c.wal;
    k::KernelCore kern(c.path, o);
    EXPECT_EQ(kern._is_memory, c.is_memory);
    EXPECT_EQ(kern._wal, c.wal_on);
    kern._read([&](core::Connection& c2) { EXPECT_EQ(pragma(c2, "journal_mode"), c.journal); });
  }
}

TEST(KernelConstruction, SettingsAreValidatedBeforeAnythingIsOpened) {
  testsupport::TempDir dir;
  // The three refused constructions share this path, so a single existence check after them covers
  // them all.
  const auto path = dir.path() / "never.db";
  k::KernelOptions zero;
  zero.governance_max_undelivered = 0;
  EXPECT_THROW(k::KernelCore(path.string(), zero), engine::ValueError);
  k::KernelOptions bad;
  bad.governance_product = "banking";
  try {
    k::KernelCore kern(path.string(), bad);
    FAIL();
  } catch (const engine::ValueError& e) {
    // A search for the prefix that may start only at position 0 is a starts-with test; the list of
    // products that follows is left open.
    EXPECT_EQ(std::string(e.what()).rfind("governance product must be one of: ", 0), 0u);
  }
  // for_product chooses the configuration itself, so one supplied by the caller is refused and not
  // silently replaced.
  k::KernelOptions with_config;
  with_config.config = engine::memory::V6Config{};
  try {
    k::KernelCore::for_product(path.string(), "lattis", with_config);
    FAIL();
  } catch (const engine::TypeError& e) {
    EXPECT_STREQ(e.what(), "for_product owns config; construct MemoryKernel directly");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The same path now opens normally, which shows that the refusals above came from the settings
  // and not from the location.
  auto lattis = k::KernelCore::for_product(path.string(), "lattis");
  EXPECT_TRUE(lattis->cfg.enable_state_index);
  EXPECT_TRUE(lattis->cfg.enable_rung3_structured);
  k::KernelOptions embed;
  // The vector is 8 wide where the default embedder gives 768; only the reported mode is checked
  // here, and it depends on a function having been supplied.
  embed.embed_fn = k::EmbedFn{[](const std::string&) { return std::vector<double>(8, 0.5); }, {}};
  EXPECT_EQ(k::KernelCore(":memory:", embed)._embed_mode, "producer");
}

// The write gate decides through the local decision engine with this test's
// install key, under the coding product.
struct ScrivanHome {
  testsupport::UserHome home;
  ScrivanHome() {
    // The environment has to be in place before the key is reset, so that whatever next asks for
    // the key finds this test's home and product.
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    engine::memory::decisions::reset_process_install_key();
  }
  // A destructor body runs before the members are destroyed, so the key is dropped while the
  // temporary home still exists and does not carry over into the next test.
  ~ScrivanHome() { engine::memory::decisions::reset_process_install_key(); }
};

TEST(KernelConstruction, AFailingPragmaWarnsOnceAndLeavesAWorkingKernel) {
  // Declared before the kernel, and so destroyed after it: the home and key outlast every use the
  // kernel makes of them.
  ScrivanHome scrivan;
  testsupport::TempDir dir;
  k::KernelCore kern((dir.path() / "k.db").string());
  // Inside a transaction the safety level cannot change: the last
  // statement fails and the ones before it have run.
  core::Connection other((dir.path() / "rollback.db").string());
  other.execute("CREATE TABLE t (x)");
  // The insert leaves a transaction open without an explicit BEGIN; the assertion below confirms
  // it, since the failure under test depends on it.
  other.execute("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(other.in_transaction());
  // Attached after the kernel was built, so the counts cover only the direct call below and
  // nothing from construction.
  testsupport::LogCapture log(k::KERNEL_LOGGER);
  EXPECT_NO_THROW(kern._apply_pragmas(other, true));
  EXPECT_EQ(log.count("kernel pragma setup degraded: "), 1) << log.text();
  EXPECT_EQ(log.count("Safety level may not be changed inside a transaction"), 1) << log.text();
  other.rollback();
  EXPECT_EQ(pragma(other, "busy_timeout"), "5000");
  EXPECT_EQ(pragma(other, "temp_store"), "2");
  // 2 is FULL, SQLite's usual default: the refused statement left the level where it was.
  EXPECT_EQ(pragma(other, "synchronous"), "2");
  // The kernel itself is untouched and keeps working.
  EXPECT_EQ(kern.assert_value("p", "api", "port", "1").decision, "novel");
  EXPECT_EQ(kern.stats("p")["episodes"], 1);
}

TEST(KernelConstruction, PendingEnvelopesResumeOnlyWithAGovernanceProduct) {
  testsupport::UserHome home;
  const std::string path = (home.path() / "k.db").string();
  const auto env = engine::ingest::IngestEnvelope::from_json_text(
      R"({"project_id":"p1","items":[{"kind":"episode","text":"a"},{"kind":"episode","text":"b"}]})");
  {
    k::KernelCore first(path);
    core::Connection crashed(path);
    engine::ingest::CommitOptions crash;
    // Throwing the first time this point is reached ends the commit partway through a two-item
    // envelope, which stays in the file as work for a later start.
    crash.fault_injector = [](std::string_view point) {
      if (point == "after_item_commit") throw std::runtime_error("crash");
    };
    EXPECT_THROW(engine::ingest::commit_envelope(crashed, env, crash), std::runtime_error);
  }
  {
    // Without a governance product the start leaves the envelope alone, so there is no
    // acknowledgement yet. The block closes this kernel before the next one opens the file.
    k::KernelCore no_capture(path);
    EXPECT_FALSE(no_capture.ack(env.envelope_id()));
  }
  k::KernelOptions capture;
  capture.governance_product = "coding";
  k::KernelCore resumed(path, capture);
  auto ack = resumed.ack(env.envelope_id());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->items.size(), 2u);
  // Two episodes and not three: resuming completes the envelope without storing an item a second
  // time.
  EXPECT_EQ(resumed.stats("p1")["episodes"], 2);
  EXPECT_TRUE(resumed.verify_chain("p1").ok);
}

// A journal written before the envelope bounds existed no longer validates:
// the kernel must still start, resume the rest and keep that journal.
TEST(KernelConstruction, AJournalOverTodaysBoundsIsSetAsideAndTheRestResumes) {
  namespace ing = engine::ingest;
  const auto item = [](std::string text) {
    ing::IngestItem i;
    i.kind = "episode";
    i.text = std::move(text);
    return i;
  };
  // Starts from an envelope that is valid and lets the edit break one thing, so each case fails
  // for a single reason. The fields are assigned directly because from_fields would refuse the
  // result.
  const auto old_envelope = [&](auto&& edit) {
    ing::IngestEnvelope e;
    e.project_id = "p1";
    e.items = {item("old")};
    edit(e);
    return e;
  };
  // One character past the limit, the shortest value that no longer validates.
  const std::string over_id(ing::_MAX_ID + 1, 'i');
  // The first member is the field name that the warning in the log is expected to carry, so it has
  // to match the validator's spelling, including the index in "symbols_mutated.0".
  const std::vector<std::pair<std::string, ing::IngestEnvelope>> cases = {
      {"project_id", old_envelope([&](auto& e) { e.project_id = over_id; })},
      {"producer", old_envelope([&](auto& e) { e.producer = over_id; })},
      {"idempotency_key", old_envelope([](auto& e) { e.idempotency_key = std::string(ing::_MAX_KEY + 1, 'k'); })},
      {"text", old_envelope([](auto& e) { e.items[0].text = std::string(ing::_MAX_TEXT + 1, 't'); })},
      {"role", old_envelope([&](auto& e) { e.items[0].role = over_id; })},
      {"path", old_envelope([](auto& e) {
         e.items[0].kind = "file_event";
         e.items[0].path = std::string(ing::_MAX_PATH + 1, 'p');
       })},
      {"symbols_mutated.0", old_envelope([](auto& e) {
         e.items[0].kind = "file_event";
         e.items[0].path = "a.py";
         e.items[0].symbols_mutated = {std::string(ing::_MAX_SYMBOL + 1, 's')};
       })},
      {"symbols_mutated", old_envelope([](auto& e) {
         e.items[0].kind = "file_event";
         e.items[0].path = "a.py";
         // The loop includes its upper limit and so adds one name more than allowed. The names are
         // short, so only their number breaks a bound.
         for (std::size_t n = 0; n <= ing::_MAX_SYMBOLS; ++n) e.items[0].symbols_mutated.push_back("f" + std::to_string(n));
       })},
      {"items", old_envelope([](auto& e) {
         e.items.clear();
         // Each file carries exactly the permitted number of symbols, so only the envelope's total
         // is exceeded. With limits of, say, 10 per file and 100 per envelope, k runs from 0 to 10
         // and gives 11 files with 110 symbols.
         for (std::size_t k = 0; k * ing::_MAX_SYMBOLS <= ing::_MAX_ENVELOPE_SYMBOLS; ++k) {
           ing::IngestItem i;
           i.kind = "file_event";
           i.path = "f" + std::to_string(k) + ".py";
           for (std::size_t n = 0; n < ing::_MAX_SYMBOLS; ++n) i.symbols_mutated.push_back("s" + std::to_string(n));
           e.items.push_back(std::move(i));
         }
       })},
  };
  testsupport::UserHome home;
  const std::string path = (home.path() / "k.db").string();
  const auto sound = ing::IngestEnvelope::from_json_text(R"({"project_id":"p1","items":[{"kind":"episode","text":"a"}]})");
  std::map<std::string, std::string> journals;  // envelope id -> journal as stored
  {
    k::KernelCore first(path);
    // The journals go in through a second connection after the kernel has started, so recovery
    // first meets them at the next start.
    core::Connection conn(path);
    for (const auto& [field, env] : cases) {
      // Confirms that the case really is invalid today; otherwise it would simply resume and prove
      // nothing about setting aside.
      EXPECT_THROW(ing::IngestEnvelope::from_fields(env), ing::EnvelopeValidationError) << field;
      ing::insert_pending_envelope(conn, env, env.envelope_id(), "hash_v1");
      journals[env.envelope_id()] = env.canonical_json();
    }
    // The valid envelope is inserted after all the invalid ones, so it can be resumed only if
    // recovery carries on past a journal it rejects.
    ing::insert_pending_envelope(conn, sound, sound.envelope_id(), "hash_v1");
  }
  // Both captures must exist before the kernel is built, because recovery runs and logs inside the
  // constructor. The transport logger reports each journal, the kernel logger the summary.
  testsupport::LogCapture logs(ing::TRANSPORT_LOGGER);
  testsupport::LogCapture kernel_logs(k::KERNEL_LOGGER);
  k::KernelOptions capture;
  capture.governance_product = "coding";
  // Held in an optional so that it can be built inside the no-throw assertion, outlive that
  // statement, and be closed explicitly before the second start.
  std::optional<k::KernelCore> kern;
  ASSERT_NO_THROW(kern.emplace(path, capture));

  ASSERT_TRUE(kern->ack(sound.envelope_id()));
  // One episode comes from the valid envelope; the set-aside journals, several of which hold
  // episode items, added none.
  EXPECT_EQ(kern->stats("p1")["episodes"], 1);
  EXPECT_EQ(kern->startup_recovery().resumed, 1);
  // A set collapses repeated ids, so a size equal to the number of cases means that many different
  // envelopes were reported.
  std::set<std::string> set_aside;
  for (const auto& s : kern->startup_recovery().set_aside) set_aside.insert(s.envelope_id);
  EXPECT_EQ(set_aside.size(), cases.size());
  for (const auto& [field, env] : cases) {
    const std::string id = env.envelope_id();
    SCOPED_TRACE(field);
    EXPECT_TRUE(set_aside.count(id));
    EXPECT_FALSE(kern->ack(id));
    // Kept as it was: still pending, the journal unchanged.
    const auto row = kern->_read([&](core::Connection& c) {
      return c.query_one("SELECT status, envelope_json FROM ingest_envelopes WHERE envelope_id = ?", {id});
    });
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].as_text(), "pending");
    // Compared as text with the JSON recorded at insertion, so even a rewrite with the same
    // meaning would fail.
    EXPECT_EQ((*row)[1].as_text(), journals[id]);
    // One warning names the journal and the field that no longer passes.
    int named = 0;
    for (const auto& line : logs.lines())
      if (line.find("skipping pending envelope " + id) != std::string::npos) {
        ++named;
        EXPECT_NE(line.find(field + ": "), std::string::npos) << line;
      }
    EXPECT_EQ(named, 1) << logs.text();
  }
  // The kernel's own summary has to say which database is affected and how many envelopes were set
  // aside.
  EXPECT_NE(kernel_logs.text().find(path), std::string::npos) << kernel_logs.text();
  EXPECT_NE(kernel_logs.text().find(std::to_string(cases.size()) + " pending envelope"), std::string::npos)
      << kernel_logs.text();

  // A later start sets them aside again and still starts.
  kern.reset();
  k::KernelCore again(path, capture);
  // Nothing is left to resume, since the valid envelope was finished by the previous start, while
  // the set-aside ones are still pending and are found again.
  EXPECT_EQ(again.startup_recovery().resumed, 0);
  EXPECT_EQ(again.startup_recovery().set_aside.size(), cases.size());
}

// Gives each test its own home, directory and file-backed kernel. Member order matters: the path
// needs the directory and the kernel needs both the path and the key, and destruction in reverse
// closes the kernel before its directory is removed.
class KernelLanes : public ::testing::Test {
 protected:
  ScrivanHome scrivan;
  testsupport::TempDir dir;
  std::string path = (dir.path() / "k.db").string();
  k::KernelCore kern{path};

  // Returns the first row of a query run through the kernel's read path. The result is
  // dereferenced without a check, so the query must match something; a COUNT always does.
  core::Row one(const std::string& sql, const core::Params& params = {}) {
    return kern._read([&](core::Connection& c) { return *c.query_one(sql, params); });
  }
};

TEST_F(KernelLanes, AssertValueDecidesNovelDuplicateContradict) {
  auto first = kern.assert_value("p1", "API", "port", "8443");
  EXPECT_EQ(first.decision, "novel");
  ASSERT_TRUE(first.assertion_id);
  EXPECT_FALSE(first.superseded_id);
  EXPECT_GE(first.latency_us, 0);
  // With no text supplied, the episode's content is the triple joined by spaces, with the
  // subject's capitals kept.
  auto ep = one("SELECT role, content FROM episodes WHERE id = ?", {first.episode_id});
  EXPECT_EQ(ep[0].as_text(), "kernel");
  EXPECT_EQ(ep[1].as_text(), "API port 8443");

  auto again = kern.assert_value("p1", "API", "port", "8443");
  EXPECT_EQ(again.decision, "duplicate");
  EXPECT_FALSE(again.superseded_id);
  auto changed = kern.assert_value("p1", "API", "port", "9443");
  EXPECT_EQ(changed.decision, "contradict");
  // The value replaced is the one from the first call, so the duplicate in between did not become
  // the current assertion.
  EXPECT_EQ(changed.superseded_id, first.assertion_id);
  EXPECT_NE(changed.assertion_id, first.assertion_id);
}

TEST_F(KernelLanes, RecordTextIsTrimmedTextOrTheTriplesRendering) {
  struct Case {
    std::optional<std::string> text;
    std::string subject, relation, object, content;
  };
  // Missing, empty and whitespace-only text all fall back to the triple, and other text is trimmed
  // at both ends. In the last row the empty object leaves no trailing space: "svc owner".
  const std::vector<Case> cases = {
      {std::nullopt, " svc ", " mode ", "fast", "svc mode fast"},
      {"", "svc", "mode", "fast", "svc mode fast"},
      {" \t\n", "svc", "mode", "fast", "svc mode fast"},
      {"  the service runs fast \n", "svc", "mode", "fast", "the service runs fast"},
      {std::nullopt, "svc", "owner", "", "svc owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    k::AssertOptions o;
    o.text = c.text;
    try {
      auto r = kern.assert_value("p", c.subject, c.relation, c.object, o);
      EXPECT_EQ(one("SELECT content FROM episodes WHERE id = ?", {r.episode_id})[0].as_text(), c.content);
    } catch (const std::exception& e) {
      // A blank object may be refused by the gate; the episode stays.
      EXPECT_TRUE(c.object.empty()) << e.what();
      // A throw leaves no result to take the episode id from, so the newest episode is read
      // instead.
      EXPECT_EQ(one("SELECT content FROM episodes ORDER BY id DESC LIMIT 1")[0].as_text(), c.content);
    }
  }
}

TEST_F(KernelLanes, ClassificationSetsRevertAndUnverifiedFlags) {
  // A change of an existing value with unverified values held back: the
  // flag the sources decide wins over the argument.
  k::KernelOptions strict;
  strict.config = engine::memory::V6Config{};
  strict.config->quarantine_unverified = true;
  // Hides the fixture's kernel for the rest of this test, because the option has to be set at
  // construction.
  k::KernelCore kern((dir.path() / "strict.db").string(), strict);
  struct Case {
    std::string name;
    bool unverified;
    std::string commit, pre, post, decision;
  };
  // When both sources are given they settle the flag: a new source with PORT = 2 does not support
  // 8080, so the value is held back although the argument said verified, while PORT = 8080 clears
  // a flag that was set. With one source missing the argument stands.
  const std::vector<Case> cases = {
      {"plain", false, "", "", "", "contradict"},
      {"flagged", true, "", "", "", "quarantined"},
      {"sources do not confirm", false, "", "PORT = 1\n", "PORT = 2\n", "quarantined"},
      {"sources confirm", true, "", "PORT = 1\n", "PORT = 8080\n", "contradict"},
      {"only one source keeps the flag", true, "", "PORT = 1\n", "", "quarantined"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh project for each case, so the only earlier value is the "1" asserted next.
    const std::string project = "pc" + std::to_string(n++);
    kern.assert_value(project, "svc", "port", "1");
    k::AssertOptions o;
    o.unverified = c.unverified;
    o.commit_message = c.commit;
    o.pre_src = c.pre;
    o.post_src = c.post;
    auto r = kern.assert_value(project, "svc", "port", "8080", o);
    EXPECT_EQ(r.decision, c.decision);
    // A value held in quarantine must not retire the one it disagrees with.
    if (r.decision != "contradict") {
      EXPECT_FALSE(r.superseded_id);
    }
  }
}

TEST_F(KernelLanes, RevertMarkersDecideWhetherAnOldValueMayReturn) {
  // With resurrection blocked, only a revert brings back a superseded value.
  k::KernelOptions o;
  o.config = engine::memory::V6Config{};
  o.config->no_resurrect_superseded = true;
  o.config->revert_handling = true;
  k::KernelCore kern((dir.path() / "revert.db").string(), o);
  struct Case {
    std::string name;
    bool is_revert;
    std::string commit, pre, post, decision;
  };
  const std::string marker = "Revert \"bump port\"\n\nThis reverts commit 0123abcd4567ef.\n";
  // The argument counts only when there is neither a message nor a pair of sources. Given either,
  // the revert flag is worked out from them, so an argument of true is lost if the message has no
  // marker, and a change from PORT = 2 to PORT = 1 is not by itself taken as a revert.
  const std::vector<Case> cases = {
      {"no revert", false, "", "", "", "quarantined"},
      {"the argument alone", true, "", "", "", "contradict"},
      {"a marker in the message", false, marker, "", "", "contradict"},
      {"a message without a marker replaces the argument", true, "bump port back", "", "", "quarantined"},
      {"sources alone replace the argument", true, "", "PORT = 2\n", "PORT = 1\n", "quarantined"},
      {"a marker with sources", false, marker, "PORT = 2\n", "PORT = 1\n", "contradict"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "pr" + std::to_string(n++);
    kern.assert_value(project, "svc", "port", "1");
    // After this "1" is superseded by "2", so the assertion of "1" below is an attempt to bring
    // back an old value.
    ASSERT_EQ(kern.assert_value(project, "svc", "port", "2").decision, "contradict");
    k::AssertOptions back;
    back.is_revert = c.is_revert;
    back.commit_message = c.commit;
    back.pre_src = c.pre;
    back.post_src = c.post;
    EXPECT_EQ(kern.assert_value(project, "svc", "port", "1", back).decision, c.decision);
  }
}

TEST_F(KernelLanes, ImportanceOutOfRangeLeavesTheEpisode) {
  k::AssertOptions o;
  o.importance = 11;
  EXPECT_ANY_THROW(kern.assert_value("pi", "a", "b", "c", o));
  // The episode is stored before the importance is rejected, so the observation survives although
  // the assertion fails.
  EXPECT_EQ(one("SELECT COUNT(*) FROM episodes WHERE project_id = 'pi'")[0].as_int(), 1);
}

TEST_F(KernelLanes, FileChangesWithinTwoSecondsAreOneEvent) {
  struct Case {
    std::string second_ts;
    bool same;
  };
  // Measured from the first event at 00:00:00: one second later joins it, three seconds later
  // starts a new event.
  const std::vector<Case> cases = {{"2026-01-01T00:00:01Z", true}, {"2026-01-01T00:00:03Z", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second_ts);
    const std::string project = "pf" + std::to_string(n++);
    engine::memory::change_awareness::FileChangeEvent a, b;
    // The two paths differ only in letter case, and the change types differ as well; neither keeps
    // the events from being merged.
    a.path = "SRC/App.py";
    a.change_type = "created";
    a.timestamp = "2026-01-01T00:00:00Z";
    b.path = "src/app.py";
    b.change_type = "modified";
    b.timestamp = c.second_ts;
    // A fact that names the file, learned before the change.
    kern._read([&](core::Connection& conn) {
      // The file reference and the learning time are written straight into the row, so the match
      // does not depend on how text is scanned for paths. The explicit commit makes them visible
      // to the kernel's other connections.
      testsupport::seed_memory(conn, project, {.facts = {"App settings live in src/app.py"}});
      conn.execute("UPDATE facts SET referenced_files = '[\"src/app.py\"]', recorded_at = '2025-01-01T00:00:00Z' "
                   "WHERE project_id = ?",
                   {project});
      conn.commit();
    });
    auto ra = kern.file_changed(project, a);
    auto rb = kern.file_changed(project, b);
    EXPECT_EQ(ra.event_id == rb.event_id, c.same);
    EXPECT_EQ(ra.marked_dirty.facts, 1);
    // Zero in both cases, even when the second change is a separate event: the count covers facts
    // newly flagged, and this one already was.
    EXPECT_EQ(rb.marked_dirty.facts, 0) << "already flagged";
    EXPECT_EQ(ra.marked_dirty.assertions, 0);
  }
}

TEST_F(KernelLanes, IngestAcknowledgesWithTheKernelsEmbedMode) {
  const auto env = engine::ingest::IngestEnvelope::from_json_text(
      R"({"project_id":"p1","items":[{"kind":"episode","text":"hello"}]})");
  auto ack = kern.ingest(env);
  EXPECT_EQ(ack.embed_mode, "hash_v1");
  EXPECT_FALSE(ack.replayed);
  // The same envelope sent again is recognised and answered as a replay.
  EXPECT_TRUE(kern.ingest(env).replayed);

  k::KernelOptions o;
  o.embed_fn = k::EmbedFn{[](const std::string&) { return std::vector<double>(768, 0.1); }, {}};
  k::KernelCore producer((dir.path() / "producer.db").string(), o);
  // The same envelope is new to this second database, and its acknowledgement carries the mode of
  // the kernel that stored it.
  EXPECT_EQ(producer.ingest(env).embed_mode, "producer");
}

TEST_F(KernelLanes, StatsCountThePrivateProjectOnly) {
  auto empty = kern.stats("p1");
  // Comparing the serialised text pins the order of the keys as well as their values.
  EXPECT_EQ(empty.dump(),
            R"({"project_id":"p1","wal":true,"embed_mode":"hash_v1","episodes":0,"facts":0,"assertions":0,)"
            R"("abstractions":0,"active_assertions":0,"envelopes":0})");
  kern.assert_value("p1", "api", "port", "1");
  kern.assert_value("p1", "api", "port", "2");
  kern.assert_value("p2", "api", "port", "1");
  auto s = kern.stats("p1");
  EXPECT_EQ(s["episodes"], 2);
  EXPECT_EQ(s["assertions"], 2);
  // Both values stay in the ledger, but the second superseded the first, so just one is active.
  // The assertion under p2 is not counted.
  EXPECT_EQ(s["active_assertions"], 1);
  // The project id is matched as a literal value; if it were spliced into the SQL, the condition
  // would match every project and the count would not be zero.
  EXPECT_EQ(kern.stats("x' OR 1=1 --")["episodes"], 0);
}

TEST_F(KernelLanes, CurrentValueAndAsOfReadTheLedgerThroughNormalisedKeys) {
  k::AssertOptions jan, feb;
  jan.valid_from = "2026-01-01T00:00:00Z";
  feb.valid_from = "2026-02-01T00:00:00Z";
  auto first = kern.assert_value("p1", "API", "port", "8443", jan);
  auto second = kern.assert_value("p1", "API", "port", "9443", feb);
  ASSERT_EQ(second.decision, "contradict");
  // Spelled differently from what was asserted: the article and the letter case are normalised
  // away before the lookup.
  auto now = kern.current_value("p1", "the api", "Port");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["object"], "9443");
  EXPECT_FALSE(now->contains("embedding"));
  // The rows keep their key order, with the id first.
  EXPECT_EQ(now->begin().key(), "id");
  EXPECT_FALSE(kern.current_value("p1", "api", "host"));
  EXPECT_FALSE(kern.current_value("p9", "api", "port"));

  struct Case {
    std::string t;
    std::optional<std::string> subject, relation;
    std::vector<std::string> objects;
  };
  // The first value holds from January 1 until the second takes over on February 1, so January 15
  // gives 8443, February 15 gives 9443 and December gives nothing. An empty relation acts like an
  // absent one, and with neither key the whole project is read.
  const std::vector<Case> cases = {
      {"2026-01-15T00:00:00Z", "api", "port", {"8443"}},
      {"2026-02-15T00:00:00Z", "The API!", "PORT", {"9443"}},
      {"2025-12-01T00:00:00Z", "api", "port", {}},
      {"2026-01-15T00:00:00Z", "api", "", {"8443"}},
      {"2026-02-15T00:00:00Z", std::nullopt, std::nullopt, {"9443"}},
      {"2026-01-15T00:00:00Z", "nothing", "here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t + " " + c.subject.value_or("-"));
    std::vector<std::string> got;
    for (const auto& row : kern.as_of("p1", c.t, c.subject, c.relation)) {
      EXPECT_FALSE(row.contains("embedding"));
      got.push_back(row["object"].get<std::string>());
    }
    EXPECT_EQ(got, c.objects);
  }
  // The historical read returns the original assertion itself, with the id it had when it was
  // written.
  EXPECT_EQ(first.assertion_id, kern.as_of("p1", "2026-01-15T00:00:00Z", "api", "port")[0]["id"].get<std::int64_t>());
}

TEST_F(KernelLanes, BeliefReadsTransactionTimeAndBadTimesRaise) {
  // A backdated correction: 8443 learned on Jan 5; on Jan 20 we learn that
  // the port has been 9443 since Jan 10.
  k::AssertOptions jan1, jan10;
  jan1.valid_from = "2026-01-01T00:00:00Z";
  jan10.valid_from = "2026-01-10T00:00:00Z";
  auto first = kern.assert_value("p1", "api", "port", "8443", jan1);
  auto second = kern.assert_value("p1", "api", "port", "9443", jan10);
  ASSERT_EQ(second.decision, "contradict");
  {
    core::Connection clock(path);
    // The dates in this story lie apart from the moment the test runs, so the times at which the
    // values were learned are set directly in the table.
    clock.execute("UPDATE assertions SET created_at = ?, recorded_at = ? WHERE id = ?",
                  {"2026-01-05T00:00:00Z", "2026-01-05T00:00:00Z", *first.assertion_id});
    clock.execute("UPDATE assertions SET created_at = ?, recorded_at = ? WHERE id = ?",
                  {"2026-01-20T00:00:00Z", "2026-01-20T00:00:00Z", *second.assertion_id});
    clock.commit();
  }
  struct Case {
    std::string t;
    bool belief;
    std::optional<std::string> relation;
    std::vector<std::string> objects;
  };
  // On January 15 the correction has not been learned yet, so belief still says 8443, while the
  // valid-time read says 9443, true since January 10. On January 3 it is the other way round: 8443
  // already held but was not learned until January 5, so belief is empty.
  const std::vector<Case> cases = {
      {"2026-01-15T00:00:00Z", true, "port", {"8443"}},
      {"2026-01-15T00:00:00Z", false, "port", {"9443"}},
      {"2026-01-15T00:00:00+00:00", true, std::nullopt, {"8443"}},
      {"2026-01-15T00:00:00Z", false, std::nullopt, {"9443"}},
      {"2026-01-25T00:00:00Z", true, "port", {"9443"}},
      {"2026-01-03T00:00:00Z", true, "port", {}},
      {"2026-01-03T00:00:00Z", false, "port", {"8443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t + (c.belief ? " belief" : " valid") + (c.relation ? " point" : " project"));
    std::vector<std::string> got;
    for (const auto& row : kern.as_of("p1", c.t, "API", c.relation, c.belief)) got.push_back(row["object"]);
    EXPECT_EQ(got, c.objects);
  }
  // A malformed or empty time is refused in both modes and does not read as "no rows".
  for (const bool belief : {false, true}) {
    EXPECT_THROW(kern.as_of("p1", "yesterday", "api", "port", belief), engine::ValueError);
    EXPECT_THROW(kern.as_of("p1", "", std::nullopt, std::nullopt, belief), engine::ValueError);
  }
}

TEST(KernelWorlds, CurrentValuePrefixesTheWorldOnlyWhenScopingIsOn) {
  ScrivanHome scrivan;
  for (const bool scoping : {false, true}) {
    SCOPED_TRACE(scoping);
    k::KernelOptions o;
    o.config = engine::memory::V6Config{};
    o.config->world_scoping = scoping;
    k::KernelCore kern(":memory:", o);
    k::AssertOptions dev;
    dev.world = "dev";
    kern.assert_value("p", "api", "port", "1");
    // With scoping on, this lands in a separate world and leaves the first value alone. With it
    // off, the world has no effect on the key, so both lookups must find the same row.
    kern.assert_value("p", "api", "port", "2", dev);
    auto main_row = kern.current_value("p", "api", "port");
    auto dev_row = kern.current_value("p", "api", "port", "dev");
    ASSERT_TRUE(main_row);
    ASSERT_TRUE(dev_row);
    if (scoping) {
      EXPECT_EQ((*main_row)["object"], "1");
      EXPECT_EQ((*dev_row)["object"], "2");
    } else {
      EXPECT_EQ((*main_row)["object"], (*dev_row)["object"]);
    }
  }
}

TEST_F(KernelLanes, AckAndChainReadTheAuditTrail) {
  EXPECT_FALSE(kern.ack("never"));
  auto empty = kern.verify_chain("p1");
  // A project with no history verifies as an intact chain of length zero, not as an error.
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.count, 0);
  const auto env = engine::ingest::IngestEnvelope::from_json_text(
      R"({"project_id":"p1","items":[{"kind":"episode","text":"hello"}]})");
  auto written = kern.ingest(env);
  auto stored = kern.ack(written.envelope_id);
  ASSERT_TRUE(stored);
  // An acknowledgement read back from storage is marked as replayed, even though the envelope was
  // ingested only once.
  EXPECT_TRUE(stored->replayed);
  auto chain = kern.verify_chain("p1");
  EXPECT_TRUE(chain.ok);
  EXPECT_EQ(chain.count, 1);
  EXPECT_EQ(kern.stats("p1")["envelopes"], 1);
}

TEST_F(KernelLanes, LeavingAScopeByAnExceptionClosesAndKeepsTheError) {
  // The last connection to a file closes by checkpointing its log into the
  // file and removing it: a kernel left open keeps "-wal" beside the file.
  const std::string scoped = (dir.path() / "scoped.db").string();
  try {
    k::KernelCore kernel(scoped);
    kernel.assert_value("p", "a", "b", "c");
    // Shows that the log is there while the kernel is open; without this, its absence later would
    // prove nothing.
    ASSERT_TRUE(std::filesystem::exists(scoped + "-wal"));
    throw std::logic_error("caller's own");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "caller's own");
  }
  // Stack unwinding destroyed the kernel before the handler ran. This check comes before the next
  // connection is opened, since that could create the log again.
  EXPECT_FALSE(std::filesystem::exists(scoped + "-wal"));
  core::Connection after(scoped);
  EXPECT_EQ(after.scalar("SELECT COUNT(*) FROM episodes")->as_int(), 1);
}

TEST_F(KernelLanes, CloseStopsWritesButFileReadsGoOn) {
  kern.assert_value("p1", "api", "port", "1");
  kern.close();
  // Closing twice has to be harmless.
  kern.close();
  EXPECT_THROW(kern.assert_value("p1", "api", "port", "2"), core::Error);
  // Still one episode: the refused write stored nothing, and the read works because a file can be
  // opened on a connection of its own.
  EXPECT_EQ(one("SELECT COUNT(*) FROM episodes")[0].as_int(), 1);

  k::KernelCore mem(":memory:");
  mem.close();
  // An in-memory database exists only within its connection, so once that is closed there is
  // nothing left to read, unlike the file-backed kernel below.
  EXPECT_THROW(mem._read([](core::Connection& c) { return c.scalar("SELECT 1"); }), core::Error);
  EXPECT_THROW(mem.stats("p"), core::Error);
  EXPECT_EQ(kern.stats("p1")["episodes"], 1);
  EXPECT_TRUE(kern.current_value("p1", "api", "port"));
}

TEST_F(KernelLanes, FailingReadClosesItsConnectionAndReleasesTheLock) {
  // The explicit return type makes this a read that yields a value; a body that only throws would
  // otherwise be deduced as void.
  EXPECT_THROW(kern._read([](core::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  k::KernelCore mem(":memory:");
  EXPECT_THROW(mem._read([](core::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The write has to come from another thread: the kernel's lock is a recursive mutex, so this
  // thread could take it again even if the failed read had never let go.
  auto other = std::async(std::launch::async, [&] { return mem.assert_value("p", "a", "b", "c").decision; });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(KernelConcurrency, MemoryReadsWaitForTheLaneFileReadsDoNot) {
  ScrivanHome scrivan;
  testsupport::TempDir dir;
  for (const bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory" : "file");
    k::KernelCore kern(memory ? std::string(":memory:") : (dir.path() / "c.db").string());
    kern.assert_value("p", "api", "port", "1");
    // One promise tells the reader that the lane is in place, the other tells the lane that the
    // read is over.
    std::promise<void> held, read;
    std::atomic<bool> released{false};
    auto lane = std::async(std::launch::async, [&, read_done = read.get_future()] {
      std::lock_guard<std::recursive_mutex> hold(kern._write_lock);
      // A lane in progress: the writer holds an open write transaction.
      kern._read([](core::Connection&) {});
      held.set_value();
      // Let go after a while for a memory read, which waits for the lane;
      // only once the read is done (20 s at most) for a file read, which
      // must not wait: the order of the two tells, whatever the machine's
      // speed.
      read_done.wait_for(memory ? std::chrono::milliseconds(400) : std::chrono::milliseconds(20000));
      // Set while the lock is still held, since the guard is released only when the lambda ends. A
      // read that had to wait for the lock therefore finds the flag already true.
      released = true;
    });
    // Reading any earlier could slip in before the lock is taken and pass without testing
    // anything.
    held.get_future().wait();
    auto n = kern._read([](core::Connection& c) { return c.scalar("SELECT COUNT(*) FROM episodes")->as_int(); });
    // Sampled before the lane is told that the read is done; the other way round, the lane could
    // set the flag first and make a read that never waited look as if it had.
    const bool while_held = !released;
    read.set_value();
    lane.wait();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(while_held, !memory) << (memory ? "the read did not wait for the lane" : "the read waited for the lane");
  }
}

TEST(KernelConcurrency, FileReadsDoNotWaitForAHeldWriteLock) {
  ScrivanHome scrivan;
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "held.db").string();
  k::KernelCore kern(path);
  kern.assert_value("p", "api", "port", "8443");
  // The write lock is held by the kernel's own lane (its lock and an open
  // write transaction on the writer), or by another connection to the file.
  for (const bool own_lane : {true, false}) {
    SCOPED_TRACE(own_lane ? "kernel lane" : "other connection");
    std::promise<void> held, read;
    std::atomic<bool> done{false};
    // The lock is let go once the reads are done, or after 20 s: reads that
    // waited for it end after that, reads that did not before it.
    auto holder = std::async(std::launch::async, [&, reads_done = read.get_future()] {
      // A lock guard can be neither moved nor assigned, so the optional builds it in place. That
      // makes the lock conditional and still keeps it until the lambda ends.
      std::optional<std::lock_guard<std::recursive_mutex>> lane;
      if (own_lane) lane.emplace(kern._write_lock);
      core::Connection writer(path);
      // IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would put it off until
      // the first write.
      writer.execute("BEGIN IMMEDIATE");
      writer.execute("INSERT INTO episodes (project_id, ts, role, content) VALUES ('p', 'z', 'x', 'y')");
      held.set_value();
      reads_done.wait_for(std::chrono::seconds(20));
      // Raised before the rollback frees the write lock, so a read that was blocked by it would
      // see the flag set.
      done = true;
      // Discards the inserted row, so the second pass starts from the same data.
      writer.rollback();
    });
    held.get_future().wait();
    for (int i = 0; i < 5; ++i) {
      auto row = kern.current_value("p", "api", "port");
      ASSERT_TRUE(row);
      // Readers in WAL mode see the last committed state, so the open transaction neither blocks
      // them nor changes what they find.
      EXPECT_EQ((*row)["object"], "8443");
    }
    const bool while_held = !done;
    read.set_value();
    // Unlike a plain wait, this also rethrows an exception raised in the holder thread.
    holder.get();
    EXPECT_TRUE(while_held) << "a read waited for the held write lock";
  }
}

}  // namespace
