// The shadow evaluation's pieces without the network: sampling, the toggle
// file, the store and its status, the shadow block, the prompt hash, where the
// shadow block goes, and the reading of an answer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <set>
#include <sstream>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "proxy/roads/chat/counterfactual.hpp"
#include "core/sqlite_compat.hpp"
#include "support/log_capture.hpp"
#include "support/user_home.hpp"

namespace cf = proxy::memory_client::counterfactual;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Answers from a script and counts the draws.
class ScriptedRandom final : public cf::Random {
 public:
  // Either script may be left out: a uniform draw then gives 0.5 and a pick gives 0, the same
  // values used once a script runs dry.
  explicit ScriptedRandom(std::deque<double> uniforms = {}, std::deque<std::size_t> picks = {})
      : uniforms_(std::move(uniforms)), picks_(std::move(picks)) {}
  double uniform() override {
    ++draws;
    double v = uniforms_.empty() ? 0.5 : uniforms_.front();
    if (!uniforms_.empty()) uniforms_.pop_front();
    return v;
  }
  // A scripted pick outside the range fails the test but is still returned, so a wrong script
  // shows up at the draw that used it.
  std::size_t below(std::size_t n) override {
    ++draws;
    std::size_t v = picks_.empty() ? 0 : picks_.front();
    if (!picks_.empty()) picks_.pop_front();
    EXPECT_LT(v, n);
    return v;
  }
  // Uniform draws and picks share this count, so zero means that no randomness of either kind was
  // used.
  int draws = 0;

 private:
  std::deque<double> uniforms_;
  std::deque<std::size_t> picks_;
};

// Fills the values a stored pair needs, so a test can blank a single field and know that it alone
// causes the outcome. The request id varies to tell rows apart.
cf::ShadowPair full_pair(const std::string& request_id = "r1") {
  return cf::ShadowPair{.session_id = "ses_1",
                        .project_id = "default",
                        .request_id = request_id,
                        .prompt_hash = "0123456789ab",
                        .real_context_hash = "realhash",
                        .shadow_context_hash = "ba9876543210",
                        .real_output = "real answer",
                        .shadow_output = "shadow answer",
                        .real_tokens = 7,
                        .shadow_tokens = 9,
                        .shadow_latency_ms = 12};
}

// The condition is pasted in as SQL text, and the default "1" is true for every row. The query
// fails if the table does not exist, so a result of 0 also shows that the table is there.
std::int64_t count_rows(const fs::path& db, const std::string& where = "1") {
  core::Connection conn(db.string());
  return conn.scalar("SELECT COUNT(*) FROM shadow_outputs WHERE " + where)->as_int();
}

// The mask drops the file type bits and leaves the permissions, so a private file reads 0600. The
// struct starts zeroed, so a failed stat gives 0 after reporting the failure.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// --- sampling ------------------------------------------------------------------

TEST(CounterfactualSampling, EdgeRatesDecideWithoutDrawing) {
  struct Case {
    double rate;
    bool sampled;
  };
  // Rates at or below 0 never sample, and rates at or above 1 do so without a draw. NaN has to
  // count as not sampled, although it compares false with both limits.
  for (const Case& c : std::vector<Case>{{0.0, false}, {-0.5, false}, {1.0, true}, {2.5, true}, {NAN, false}}) {
    ScriptedRandom random;
    EXPECT_EQ(cf::should_sample(c.rate, random), c.sampled) << c.rate;
    EXPECT_EQ(random.draws, 0) << c.rate;
  }
}

TEST(CounterfactualSampling, OneDrawComparedWithTheRate) {
  // With a rate of 0.01, a draw of 0.0099 samples while 0.01 does not. Each call takes exactly one
  // draw, so three calls leave the count at 3.
  ScriptedRandom random({0.0099, 0.01, 0.5});
  EXPECT_TRUE(cf::should_sample(0.01, random));
  EXPECT_FALSE(cf::should_sample(0.01, random));  // equal to the rate is not below it
  EXPECT_FALSE(cf::should_sample(0.01, random));
  EXPECT_EQ(random.draws, 3);

  int hits = 0;
  // This uses the default random source. At 1% of 100000 the expected count is 1000 with a
  // standard deviation near 31, so bounds 200 away are over six deviations out and chance failures
  // are negligible.
  for (int i = 0; i < 100000; ++i) hits += cf::should_sample(0.01) ? 1 : 0;
  EXPECT_GT(hits, 800);
  EXPECT_LT(hits, 1200);
}

// --- toggle ----------------------------------------------------------------------

TEST(CounterfactualToggle, EnableTwiceDisableEverywhere) {
  testsupport::UserHome home;
  const fs::path current = home.config_dir() / ".counterfactual_enabled";
  const fs::path legacy = home.legacy_config_dir() / ".counterfactual_enabled";

  EXPECT_FALSE(cf::is_enabled());
  EXPECT_NO_THROW(cf::disable());  // nothing anywhere: no error

  cf::enable();
  // Enabling again over an existing file must succeed and leave it empty; the file's presence
  // alone is the switch.
  cf::enable();
  ASSERT_TRUE(fs::exists(current));
  EXPECT_EQ(fs::file_size(current), 0u);
  EXPECT_EQ(mode_of(current), 0600u);
  EXPECT_EQ(mode_of(home.config_dir()), 0700u);
  EXPECT_TRUE(cf::is_enabled());
  EXPECT_FALSE(fs::exists(legacy));  // enable never writes the legacy place

  // The legacy file is planted by hand because enable does not create it. Disabling must remove
  // both files, since a legacy file left behind would keep sampling on.
  testsupport::UserHome::write(legacy, "");
  cf::disable();
  EXPECT_FALSE(fs::exists(current));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(cf::is_enabled());
}

TEST(CounterfactualToggle, RecentReadingIsReusedUntilThisProcessChangesIt) {
  testsupport::UserHome home;
  const fs::path current = home.config_dir() / ".counterfactual_enabled";
  EXPECT_FALSE(cf::is_enabled_recently());
  cf::enable();
  EXPECT_TRUE(cf::is_enabled_recently()) << "enabling here is seen at once";
  // A file removed behind the process's back is seen at the next look, not
  // on every request: right after a reading the answer stands.
  fs::remove(current);
  EXPECT_TRUE(cf::is_enabled_recently());
  // The direct check looks at the file and reports the removal, while the recent reading one line
  // earlier still answers true.
  EXPECT_FALSE(cf::is_enabled());
  // The file is already gone, so what counts here is that the remembered true answer does not
  // survive the call.
  cf::disable();
  EXPECT_FALSE(cf::is_enabled_recently()) << "disabling here is seen at once";
  {
    // Another configuration directory is another reading.
    testsupport::UserHome other;
    cf::enable();
    EXPECT_TRUE(cf::is_enabled_recently());
  }
  // The inner home is gone and the first directory is current again. The true answer read for the
  // other directory must not be reused for this one.
  EXPECT_FALSE(cf::is_enabled_recently());
}

TEST(CounterfactualToggle, FileChangesBehindTheProcessAreSeenOnceTheReadingIsASecondOld) {
  using namespace std::chrono_literals;
  testsupport::UserHome home;
  const fs::path current = home.config_dir() / ".counterfactual_enabled";
  // A fixed clock makes the age of a reading exact, so the one second limit can be tested to the
  // millisecond without sleeping.
  common::FixedClock clock(common::UtcTime(1'700'000'000s));
  cf::disable();  // no reading left from another test
  EXPECT_FALSE(cf::is_enabled_recently(clock));

  // Another process (the command line) switches sampling on.
  testsupport::UserHome::write(current, "");
  clock.advance(999ms);
  // The reading was taken at 0 ms. At 999 ms it still stands, and at exactly 1000 ms it has
  // expired, so the limit itself counts as old.
  EXPECT_FALSE(cf::is_enabled_recently(clock)) << "a reading younger than a second stands";
  clock.advance(1ms);
  EXPECT_TRUE(cf::is_enabled_recently(clock)) << "a second later the file is looked at again";

  // ... and off again: the new reading counts from its own look.
  fs::remove(current);
  // The last look was at 1000 ms. At 1600 ms that reading is 600 ms old and stands, though the
  // first one would have expired; at 2000 ms it is a full second old and the file is read again.
  clock.advance(600ms);
  EXPECT_TRUE(cf::is_enabled_recently(clock));
  clock.advance(400ms);
  EXPECT_FALSE(cf::is_enabled_recently(clock));

  // A clock set back does not keep an old reading alive.
  testsupport::UserHome::write(current, "");
  // The last reading now lies ten seconds in the future. Its negative age must count as expired,
  // or the old answer would hold until the clock caught up.
  clock.advance(-10s);
  EXPECT_TRUE(cf::is_enabled_recently(clock));
}

TEST(CounterfactualToggle, LegacyFileEnablesSamplingButNotTheStatus) {
  testsupport::UserHome home;
  // Only the legacy file exists here. The sampling check accepts either place, while the status
  // reports the current one alone, so the two answers differ by design of this check.
  testsupport::UserHome::write(home.legacy_config_dir() / ".counterfactual_enabled", "");
  EXPECT_TRUE(cf::is_enabled());
  EXPECT_FALSE(cf::get_status().enabled);
}

TEST(CounterfactualToggle, ExplicitFile) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "flag";
  EXPECT_FALSE(cf::is_enabled(file));
  // Neither "a" nor "b" exists yet, so enabling has to create the parent directories as well.
  cf::enable(file);
  EXPECT_TRUE(cf::is_enabled(file));
  cf::disable(file);
  EXPECT_FALSE(cf::is_enabled(file));
  EXPECT_NO_THROW(cf::disable(file));
}

TEST(CounterfactualToggle, RefusedRemovalIsRaised) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "locked" / "flag";
  cf::enable(file);
  // Removing a file needs write permission on its directory, not on the file, so the directory
  // loses it. Read and execute stay, which keeps the flag visible to the removal.
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(cf::disable(file), fs::filesystem_error);
  // The permissions are given back so that the temporary directory can be deleted. The check above
  // is an EXPECT, so this line is reached even when it fails.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

// --- store -----------------------------------------------------------------------

TEST(CounterfactualStore, StatusWithoutAStoreCreatesNothing) {
  testsupport::UserHome home;
  const cf::Status status = cf::get_status();
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.db_path, (home.config_dir() / "shadow_outputs.db").string());
  EXPECT_EQ(status.total_pairs, 0);
  EXPECT_EQ(status.judged_pairs, 0);
  EXPECT_FALSE(status.db_error);
  // Asking for the status must leave no database behind, even though it names the path where one
  // would be.
  EXPECT_FALSE(fs::exists(status.db_path));
}

TEST(CounterfactualStore, StatusOfAFileThatIsNoDatabase) {
  testsupport::TempDir dir;
  const fs::path db = dir.path() / "shadow_outputs.db";
  // The content does not begin with the SQLite header, so the failure appears when the file is
  // read. It must come back in db_error with both counts at zero instead of being thrown.
  testsupport::UserHome::write(db, std::string(4096, 'x'));
  const cf::Status status = cf::get_status(dir.path() / "flag", db);
  ASSERT_TRUE(status.db_error);
  EXPECT_NE(status.db_error->find("not a database"), std::string::npos) << *status.db_error;
  EXPECT_EQ(status.total_pairs, 0);
  EXPECT_EQ(status.judged_pairs, 0);
}

TEST(CounterfactualStore, StatusAddsTheTableToAnEmptyFile) {
  testsupport::TempDir dir;
  const fs::path db = dir.path() / "s.db";
  // SQLite accepts a zero-length file as an empty database, so this is no error; the status call
  // creates the table in it.
  testsupport::UserHome::write(db, "");
  const cf::Status status = cf::get_status(dir.path() / "flag", db);
  EXPECT_FALSE(status.db_error);
  EXPECT_EQ(count_rows(db), 0);
}

TEST(CounterfactualStore, WrittenPairIsCountedUntilJudged) {
  testsupport::TempDir dir;
  const fs::path db = dir.path() / "nested" / "shadow_outputs.db";
  // The "nested" directory does not exist, so the write must create it along with the database.
  cf::_write_pair(full_pair(), db);
  ASSERT_TRUE(fs::exists(db));
  EXPECT_EQ(mode_of(db), 0600u);

  core::Connection conn(db.string());
  auto row = conn.query_one("SELECT * FROM shadow_outputs");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["session_id"].as_text(), "ses_1");
  EXPECT_EQ((*row)["real_tokens"].as_int(), 7);
  EXPECT_EQ((*row)["shadow_latency_ms"].as_int(), 12);
  // The judging columns stay null when a pair is written; the judged count depends on a later
  // update.
  EXPECT_TRUE((*row)["judge_preference"].is_null());
  EXPECT_TRUE((*row)["judged_at"].is_null());
  // The time is in SQLite's own text form with a space between date and time, such as 2024-01-31
  // 09:05:00, not the form with a T.
  common::Regex sqlite_time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  EXPECT_TRUE(sqlite_time.full_match((*row)["created_at"].as_text())) << (*row)["created_at"].as_text();

  auto status = cf::get_status(dir.path() / "flag", db);
  EXPECT_EQ(status.total_pairs, 1);
  EXPECT_EQ(status.judged_pairs, 0);
  // Setting the preference is enough to count the pair as judged; judged_at is still null here.
  // The commit is needed because the status is given only the path and cannot see an open
  // transaction.
  conn.execute("UPDATE shadow_outputs SET judge_preference = 'real'");
  conn.commit();
  status = cf::get_status(dir.path() / "flag", db);
  EXPECT_EQ(status.total_pairs, 1);
  EXPECT_EQ(status.judged_pairs, 1);
}

TEST(CounterfactualStore, MissingRequiredValueStoresNothingAndRaisesNothing) {
  testsupport::TempDir dir;
  const fs::path db = dir.path() / "s.db";
  using Field = std::optional<std::string> cf::ShadowPair::*;
  // Pointers to members let one loop blank each required field in turn, starting from a full pair
  // every time.
  for (Field field : {&cf::ShadowPair::session_id, &cf::ShadowPair::project_id, &cf::ShadowPair::request_id,
                      &cf::ShadowPair::prompt_hash, &cf::ShadowPair::shadow_context_hash}) {
    // A new capture per round ensures that the message found belongs to the field just blanked.
    testsupport::LogCapture log(std::string(cf::LOGGER_NAME));
    cf::ShadowPair pair = full_pair();
    pair.*field = std::nullopt;
    cf::_write_pair(pair, db);
    EXPECT_NE(log.text().find("shadow_outputs write failed (non-critical): NOT NULL constraint failed"),
              std::string::npos)
        << log.text();
  }
  EXPECT_EQ(count_rows(db), 0);

  // Optional columns may be empty.
  const cf::ShadowPair sparse{.session_id = "s",
                              .project_id = "p",
                              .request_id = "r",
                              .prompt_hash = "h",
                              .shadow_context_hash = "x",
                              .shadow_latency_ms = 1};
  cf::_write_pair(sparse, db);
  EXPECT_EQ(count_rows(db, "shadow_output IS NULL AND shadow_tokens IS NULL"), 1);
}

TEST(CounterfactualStore, UnwritablePlaceIsADebugLineOnly) {
  testsupport::TempDir dir;
  // The parent of the database path is a regular file, so no directory can be made there. Unlike a
  // permission change, this fails for root too.
  testsupport::UserHome::write(dir.path() / "file", "x");
  testsupport::LogCapture log(std::string(cf::LOGGER_NAME));
  EXPECT_NO_THROW(cf::_write_pair(full_pair(), dir.path() / "file" / "s.db"));
  EXPECT_NE(log.text().find("shadow_outputs write failed (non-critical): "), std::string::npos);
}

TEST(CounterfactualStore, OldestPairsGoBeyondTheBound) {
  testsupport::TempDir dir;
  const fs::path db = dir.path() / "s.db";
  // The third argument bounds the table to three rows, so five writes leave r3, r4 and r5.
  for (int i = 1; i <= 5; ++i) cf::_write_pair(full_pair("r" + std::to_string(i)), db, 3);
  core::Connection conn(db.string());
  std::vector<std::string> kept;
  for (auto& row : conn.query("SELECT request_id FROM shadow_outputs ORDER BY id")) kept.push_back(row[0].as_text());
  EXPECT_EQ(kept, (std::vector<std::string>{"r3", "r4", "r5"}));
  // The bound follows the newest rows even after ids have gaps.
  conn.execute("DELETE FROM shadow_outputs WHERE request_id = 'r4'");
  conn.commit();
  // Rows 3 and 5 remain before this write and the new one gets id 6, making three, so nothing is
  // dropped. A bound computed as highest id minus three would wrongly delete row 3.
  cf::_write_pair(full_pair("r6"), db, 3);
  kept.clear();
  for (auto& row : conn.query("SELECT request_id FROM shadow_outputs ORDER BY id")) kept.push_back(row[0].as_text());
  EXPECT_EQ(kept, (std::vector<std::string>{"r3", "r5", "r6"}));
}

TEST(CounterfactualStore, DefaultStoreLivesInTheConfigurationDirectory) {
  testsupport::UserHome home;
  cf::_write_pair(full_pair());
  EXPECT_EQ(count_rows(home.config_dir() / "shadow_outputs.db"), 1);
  EXPECT_EQ(cf::get_status().total_pairs, 1);
}

// --- shadow block ----------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    // On the last line nl is npos, and substr cuts the oversized length to the rest of the text. A
    // trailing newline would yield one more empty element, so line counts notice it.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(CounterfactualShadowBlock, LineCountFollowsTheTarget) {
  struct Case {
    std::int64_t target;
    std::size_t entries;
  };
  // The counts follow one entry, plus one for every full twelve above 17: 28 gives 1, 29 gives 2,
  // 41 gives 3 and 1000 gives 1 + 983 / 12 = 82. Smaller and negative targets still give one
  // entry.
  const std::vector<Case> cases = {{-40, 1}, {0, 1}, {16, 1}, {17, 1}, {28, 1}, {29, 2}, {41, 3}, {1000, 82}};
  common::Regex entry(
      R"(\[(src/[a-z]+/[a-z]+\.py)\] DEF ([A-Za-z]+(?:, [A-Za-z]+){0,2}) \| DEP \[(src/[a-z]+/[a-z]+\.py)\] ACT)");
  for (const auto& c : cases) {
    auto [text, hash] = cf::build_shadow_context(c.target);
    auto lines = lines_of(text);
    // The two extra lines are the heading and the blank line after it. This is an ASSERT because
    // the lines are indexed next.
    ASSERT_EQ(lines.size(), c.entries + 2) << c.target;
    EXPECT_EQ(lines[0], "PROJECT STATE [shadow: counterfactual]");
    EXPECT_EQ(lines[1], "");
    EXPECT_NE(text.back(), '\n');
    for (std::size_t i = 2; i < lines.size(); ++i) {
      auto m = entry.full_match(lines[i]);
      ASSERT_TRUE(m) << lines[i];
      auto known = [](auto& list, const std::string& s) {
        return std::find(list.begin(), list.end(), s) != list.end();
      };
      // The pattern checks only the shape of a path; this lookup ties both the file and its
      // dependency to the known list.
      EXPECT_TRUE(known(cf::_PATHS, std::string(m->str(1)))) << lines[i];
      EXPECT_TRUE(known(cf::_PATHS, std::string(m->str(3)))) << lines[i];
    }
    // The hash covers the whole block, heading included, and keeps the first 12 hex digits of its
    // SHA-256.
    EXPECT_EQ(hash, common::sha256_hex(text).substr(0, 12));
    EXPECT_TRUE(common::Regex("[0-9a-f]{12}").full_match(hash));
  }
}

TEST(CounterfactualShadowBlock, DrawsPathCountNamesDependencyInThatOrder) {
  // Line 1: path 0, count 3 (pick 2), names 19, 0, 19, dependency 11.
  // Line 2: path 5, count 1 (pick 0), name 3, dependency 5.
  ScriptedRandom random({}, {0, 2, 19, 0, 19, 11, 5, 0, 3, 5});
  auto [text, hash] = cf::build_shadow_context(29, random);
  EXPECT_EQ(text,
            "PROJECT STATE [shadow: counterfactual]\n\n"
            "[src/alpha/main.py] DEF trackMetric, handleRequest, trackMetric | DEP [src/mu/types.py] ACT\n"
            "[src/zeta/helpers.py] DEF renderOutput | DEP [src/zeta/helpers.py] ACT");
  // The first entry takes six draws (path, count, three names, dependency) and the second four.
  // Names may repeat, and a file may depend on itself, as the second entry shows.
  EXPECT_EQ(random.draws, 10);
}

TEST(CounterfactualShadowBlock, AHugeTargetIsBounded) {
  ScriptedRandom random;
  // The largest 64-bit target must neither overflow the line arithmetic nor build an enormous
  // text: the entries stop at the maximum.
  auto [text, hash] = cf::build_shadow_context(std::numeric_limits<std::int64_t>::max(), random);
  EXPECT_EQ(lines_of(text).size(), static_cast<std::size_t>(cf::MAX_SHADOW_LINES) + 2);
}

// --- prompt hash -----------------------------------------------------------------

TEST(CounterfactualPromptHash, LastUserMessageText) {
  auto h = [](const std::string& s) { return common::sha256_hex(s).substr(0, 12); };
  struct Case {
    std::string name;
    std::string messages;
    std::string hashed_text;
  };
  // No user message and a user message without content both hash the empty text, while an explicit
  // null hashes the word "null". Content parts are hashed as JSON with spaces after separators and
  // é as an escape, so a change of formatting would change the hash.
  const std::vector<Case> cases = {
      {"last user before an assistant", R"([{"role":"user","content":"first"},{"role":"user","content":"second"},)"
                                        R"({"role":"assistant","content":"reply"}])",
       "second"},
      {"no user message", R"([{"role":"system","content":"s"},{"role":"assistant","content":"a"}])", ""},
      {"empty list", "[]", ""},
      {"content absent", R"([{"role":"user"}])", ""},
      {"parts as JSON with spaces and escapes",
       R"([{"role":"user","content":[{"type":"text","text":"caf\u00e9"},{"type":"image_url","image_url":{"url":"x"}}]}])",
       R"([{"type": "text", "text": "caf\u00e9"}, {"type": "image_url", "image_url": {"url": "x"}}])"},
      {"null content", R"([{"role":"user","content":null}])", "null"},
      {"non-object elements passed over", R"([{"role":"user","content":"q"}, 3, "x"])", "q"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cf::_hash_prompt(common::parse_json(c.messages)), h(c.hashed_text)) << c.name;
}

// --- where the shadow block goes --------------------------------------------------

TEST(CounterfactualShadowMessages, ClientSystemPromptStaysAndOnlyTheBlockChanges) {
  // 1'700'000'000 seconds is 2023-11-14T22:13:20Z, the time written in the expected marker.
  common::FixedClock clock(common::UtcTime(std::chrono::seconds(1'700'000'000)));
  // The wrapped shadow block as it appears inside a JSON string.
  const std::string marker = R"(<!-- ty:hash=shadow12hash ts=2023-11-14T22:13:20Z -->\nBLOCK\n<!-- /ty -->)";
  struct Case {
    std::string name;
    std::string messages;
    std::string expected;
  };
  // A carried block is replaced in place, keeping the text on both sides. Without one, the block
  // goes before the text of a leading system message, or into a new system message at the front;
  // input that is not a list is treated as empty.
  const std::vector<Case> cases = {
      {"leading system message keeps its text after the block",
       R"([{"role":"system","content":"Be terse."},{"role":"user","content":"q"}])",
       R"([{"role":"system","content":")" + marker + R"(\n\nBe terse."},{"role":"user","content":"q"}])"},
      {"leading user message gets a new system message",
       R"([{"role":"user","content":"q"}])",
       R"([{"role":"system","content":")" + marker + R"("},{"role":"user","content":"q"}])"},
      {"empty list", "[]", R"([{"role":"system","content":")" + marker + R"("}])"},
      {"not a list", R"({"role":"user"})", R"([{"role":"system","content":")" + marker + R"("}])"},
      {"a carried real block is swapped where it stands",
       R"([{"role":"system","content":"Be terse.\n\n<!-- ty:hash=abcdef0123456789 ts=2020-01-01T00:00:00Z -->\nREAL\n<!-- /ty -->\nTail."},{"role":"user","content":"q"}])",
       R"([{"role":"system","content":"Be terse.\n\n)" + marker + R"(\nTail."},{"role":"user","content":"q"}])"},
  };
  for (const auto& c : cases) {
    ordered_json expected = common::parse_json(c.expected);
    ordered_json out = cf::_shadow_messages(common::parse_json(c.messages), "BLOCK", "shadow12hash", clock);
    // Both sides are compared as serialized text from ordered JSON, so the order of keys counts as
    // well as their values.
    EXPECT_EQ(common::dumps(out), common::dumps(expected)) << c.name;
  }
}

// --- reading an answer -----------------------------------------------------------

TEST(CounterfactualAnswer, TextAndCompletionTokens) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> output;
    std::optional<std::int64_t> tokens;
    bool throws;
  };
  // Absent or null parts leave a value empty without an error, while a wrong type throws. Content
  // parts are kept as compact JSON, unlike the spaced form used for the prompt hash.
  const std::vector<Case> cases = {
      {"ordinary", R"({"choices":[{"message":{"content":"hi"}}],"usage":{"completion_tokens":3}})", "hi", 3, false},
      {"empty choices with usage", R"({"choices":[],"usage":{"completion_tokens":5}})", std::nullopt, 5, false},
      {"no choices, no usage", R"({})", std::nullopt, std::nullopt, false},
      {"null content and usage", R"({"choices":[{"message":{"content":null}}],"usage":null})", std::nullopt,
       std::nullopt, false},
      {"message absent", R"({"choices":[{"finish_reason":"stop"}],"usage":{"completion_tokens":null}})",
       std::nullopt, std::nullopt, false},
      {"content parts kept as JSON", R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})",
       R"([{"type":"text","text":"x"}])", std::nullopt, false},
      {"not an object", R"([1])", std::nullopt, std::nullopt, true},
      {"choices not a list: usage never read", R"({"choices":"x","usage":{"completion_tokens":2}})", std::nullopt,
       std::nullopt, true},
      {"output kept before a bad usage", R"({"choices":[{"message":{"content":"kept"}}],"usage":[1]})", "kept",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    cf::ChatAnswer answer;
    bool threw = false;
    try {
      // The answer is filled in as the body is read, output before usage, so what was read before
      // a throw remains. With "usage":[1] the output "kept" survives and the tokens stay empty.
      cf::_read_chat_answer(common::parse_json(c.body), answer);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.throws) << c.name;
    EXPECT_EQ(answer.output, c.output) << c.name;
    EXPECT_EQ(answer.completion_tokens, c.tokens) << c.name;
  }
}

TEST(CounterfactualRequestId, ThirtyTwoHexDigitsOfAVersionFourUuid) {
  // The digits add up as 12 + 1 + 3 + 1 + 15 = 32, without dashes. The 13th is the version, 4, and
  // the 17th is the variant, one of 8, 9, a or b.
  common::Regex uuid4("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = cf::new_request_id();
    EXPECT_TRUE(uuid4.full_match(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 50 means that no id was repeated.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
