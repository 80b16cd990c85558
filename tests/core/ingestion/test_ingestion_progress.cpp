// Indexing progress snapshots and the control registry.
#include "common/json_text.hpp"
#include "core/ingestion/progress.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace core::ingestion;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// 2026-06-07 04:32:11 UTC.
const Clock::time_point kStarted = Clock::time_point(std::chrono::seconds(1780806731));

// Builds a job row whose started_at is the same instant as kStarted, so a snapshot at kStarted +
// 20s has 20 seconds elapsed. Despite its name, counters may replace any field, such as error or
// last_processed_file.
json job(const std::string& phase, json counters = json::object()) {
  json row = {{"id", 7},
              {"project_id", "tsp:demo:0123456789"},
              {"project_path", "/home/u/demo"},
              {"phase", phase},
              {"files_total", 0},
              {"files_processed", 0},
              {"entities_total", 0},
              {"entities_embedded", 0},
              {"last_processed_file", nullptr},
              {"started_at", "2026-06-07 04:32:11"},
              {"completed_at", nullptr},
              {"error", nullptr}};
  for (auto& [k, v] : counters.items()) row[k] = v;
  return row;
}

TEST(IngestionProgress, ParsesOnlyTheTwoDatabaseForms) {
  // One-digit fields, repeated inner spaces and a lower-case "t" pass; fractions, zone suffixes
  // and outer spaces do not. Calendar limits hold too: 29 February passes in the leap year 2024,
  // while 30 February, second 60 and year 0 fail.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"2026-06-07 04:32:11", true},     {"2026-06-07T04:32:11", true},     {"2026-06-07t04:32:11", true},
      {"2026-6-7 4:32:11", true},        {"2026-06-07  04:32:11", true},    {"2026-06-07 04:32:11.5", false},
      {"2026-06-07T04:32:11Z", false},   {"2026-06-07T04:32:11+00:00", false}, {" 2026-06-07 04:32:11", false},
      {"2026-06-07 04:32:11 ", false},   {"2026-02-30 00:00:00", false},    {"2026-06-07 04:32:60", false},
      {"2024-02-29 00:00:00", true},     {"0000-01-01 00:00:00", false},    {"", false},
      {std::nullopt, false},             {"yesterday", false},
  };
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(detail::parse_db_timestamp(text).has_value(), ok) << text.value_or("<none>");
  // Compares with a fixed instant, so reading the text as local time would fail on a machine
  // outside UTC.
  EXPECT_EQ(detail::parse_db_timestamp(std::string("2026-06-07 04:32:11")), kStarted);
  EXPECT_EQ(detail::parse_db_timestamp(std::string("2026-06-07T04:32:11")), kStarted);
}

TEST(IngestionProgress, SafeFraction) {
  // The result is held within 0 to 1: 12 of 10 gives 1.0 and -1 of 10 gives 0.0. A zero or
  // negative total gives 0.0 instead of a division.
  const std::vector<std::tuple<double, double, double>> cases = {
      {5, 0, 0.0}, {5, -1, 0.0}, {12, 10, 1.0}, {-1, 10, 0.0}, {1, 4, 0.25}, {0, 0, 0.0}};
  for (auto [num, denom, expected] : cases) EXPECT_DOUBLE_EQ(detail::safe_pct(num, denom), expected);
}

TEST(IngestionProgress, SnapshotFigures) {
  struct Case {
    std::string label;
    json row;
    // Offset from kStarted to the moment of the snapshot; it may be negative.
    Clock::duration after;
    // An empty value means the snapshot must report no figure, which differs from a rate of 0.0.
    std::optional<double> rate_files, rate_entities, eta;
    double files_pct, entities_pct, elapsed;
  };
  // Rates are processed counts over elapsed seconds, and the estimate is what remains over the
  // rate. In the first case 40 / 20 s = 2 files/s, and the 60 left take 30 s. With both kinds
  // open, files need 50 / 5 = 10 s and entities 90 / 1 = 90 s, so 90 is reported. Rates need more
  // than 0.5 s elapsed, and a start in the future counts as 0 s. Overshoot caps the fraction but
  // not the rate: 9 of 3 files in 3 s gives 1.0 and 3.0.
  const std::vector<Case> cases = {
      {"parse 40/100 in 20 s", job("parse", {{"files_total", 100}, {"files_processed", 40}}), 20s, 2.0, 0.0, 30.0,
       0.4, 0.0, 20.0},
      {"embed 50/250 in 100 s",
       job("embed", {{"files_total", 100}, {"files_processed", 100}, {"entities_total", 250},
                     {"entities_embedded", 50}}),
       100s, 1.0, 0.5, 400.0, 1.0, 0.2, 100.0},
      {"both estimates: the larger wins",
       job("parse", {{"files_total", 100}, {"files_processed", 50}, {"entities_total", 100},
                     {"entities_embedded", 10}}),
       10s, 5.0, 1.0, 90.0, 0.5, 0.1, 10.0},
      {"exactly half a second: no rates", job("parse", {{"files_total", 10}, {"files_processed", 1}}), 500ms,
       std::nullopt, std::nullopt, std::nullopt, 0.1, 0.0, 0.5},
      {"0.6 s: rates", job("parse", {{"files_total", 10}, {"files_processed", 3}}), 600ms, 5.0, 0.0, 1.4, 0.3, 0.0,
       0.6},
      {"started later than now", job("parse", {{"files_total", 10}, {"files_processed", 3}}), -5s, std::nullopt,
       std::nullopt, std::nullopt, 0.3, 0.0, 0.0},
      {"verify has rates but no estimate", job("verify", {{"files_total", 4}, {"files_processed", 2}}), 4s, 0.5,
       0.0, std::nullopt, 0.5, 0.0, 4.0},
      {"complete with no files", job("complete"), 3600s, 0.0, 0.0, std::nullopt, 0.0, 0.0, 3600.0},
      {"more processed than total", job("scan", {{"files_total", 3}, {"files_processed", 9}}), 3s, 3.0, 0.0,
       std::nullopt, 1.0, 0.0, 3.0},
      {"null and missing counters read 0",
       json{{"phase", "parse"}, {"started_at", "2026-06-07 04:32:11"}, {"files_total", nullptr}}, 2s, 0.0, 0.0,
       std::nullopt, 0.0, 0.0, 2.0},
      {"counters stored as text", job("parse", {{"files_total", "100"}, {"files_processed", " 40 "}}), 20s, 2.0,
       0.0, 30.0, 0.4, 0.0, 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = build_snapshot(c.row, kStarted + c.after);
    // Equal when both are empty, or when both hold values less than 1e-9 apart; the presence check
    // comes first so that neither is dereferenced empty.
    auto near = [](std::optional<double> a, std::optional<double> b) {
      return a.has_value() == b.has_value() && (!a || std::abs(*a - *b) < 1e-9);
    };
    EXPECT_TRUE(near(s.rate_files_per_second, c.rate_files)) << s.rate_files_per_second.value_or(-1);
    EXPECT_TRUE(near(s.rate_entities_per_second, c.rate_entities)) << s.rate_entities_per_second.value_or(-1);
    EXPECT_TRUE(near(s.eta_seconds, c.eta)) << s.eta_seconds.value_or(-1);
    EXPECT_DOUBLE_EQ(s.files_pct, c.files_pct);
    EXPECT_DOUBLE_EQ(s.entities_pct, c.entities_pct);
    EXPECT_NEAR(s.elapsed_seconds, c.elapsed, 1e-9);
  }
}

TEST(IngestionProgress, UnknownStartGivesNoRates) {
  // The "Z" form is a real time but not an accepted one, so it behaves like null: elapsed stays 0
  // and no rate or estimate follows.
  for (json started : {json(nullptr), json("2026-06-07T04:32:11Z"), json("")}) {
    auto row = job("parse", {{"files_total", 10}, {"files_processed", 5}});
    row["started_at"] = started;
    auto s = build_snapshot(row, kStarted + 100s);
    EXPECT_EQ(s.elapsed_seconds, 0.0);
    EXPECT_FALSE(s.rate_files_per_second);
    EXPECT_FALSE(s.eta_seconds);
    // The stored text is passed through even when it cannot be parsed; only null turns into an
    // empty string.
    EXPECT_EQ(s.started_at, started.is_string() ? started.get<std::string>() : "");
  }
  auto missing = job("parse");
  missing.erase("started_at");
  EXPECT_EQ(build_snapshot(missing, kStarted).started_at, "");
}

TEST(IngestionProgress, FinishedJobKeepsAgeing) {
  auto row = job("complete", {{"files_total", 10}, {"files_processed", 10}});
  // Elapsed time runs to the moment of the snapshot, not to completed_at. The 10 files thus give
  // about 0.167 files/s after 60 s but only 0.0167 after 600 s.
  row["completed_at"] = "2026-06-07 04:33:11";
  auto early = build_snapshot(row, kStarted + 60s);
  auto late = build_snapshot(row, kStarted + 600s);
  EXPECT_GT(late.elapsed_seconds, early.elapsed_seconds);
  EXPECT_LT(*late.rate_files_per_second, *early.rate_files_per_second);
}

TEST(IngestionProgress, DictHasTwentyKeysInOrder) {
  // A nearly empty row exercises the defaults: a null phase and absent text fields read as "",
  // absent counters as 0.
  auto s = build_snapshot(json{{"phase", nullptr}}, kStarted);
  auto d = s.to_dict();
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // Comparing vectors makes the order of the keys part of the check, so a reordered or additional
  // key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "project_id", "project_path", "phase", "files_total", "files_processed", "entities_total",
                      "entities_embedded", "last_processed_file", "started_at", "completed_at", "error", "files_pct",
                      "entities_pct", "elapsed_seconds", "eta_seconds", "rate_files_per_second",
                      "rate_entities_per_second", "is_paused", "is_cancelling", "soft_pause_reason", "notice"}));
  // Pins the serialised text as well: no spaces between items, whole fractions written as 0.0, and
  // empty optionals written as null rather than left out.
  EXPECT_EQ(common::dumps(d),
            R"({"project_id":"","project_path":"","phase":"","files_total":0,"files_processed":0,)"
            R"("entities_total":0,"entities_embedded":0,"last_processed_file":null,"started_at":"",)"
            R"("completed_at":null,"error":null,"files_pct":0.0,"entities_pct":0.0,"elapsed_seconds":0.0,)"
            R"("eta_seconds":null,"rate_files_per_second":null,"rate_entities_per_second":null,)"
            R"("is_paused":false,"is_cancelling":false,"soft_pause_reason":null,"notice":null})");

  // Files are finished, so only entities count towards the estimate: 2 in 2 s is 1.0 per second,
  // and the 6 left need 6 s.
  auto row = job("embed", {{"files_total", 4}, {"files_processed", 4}, {"entities_total", 8},
                           {"entities_embedded", 2}, {"last_processed_file", "src/a.py"}, {"error", "boom"}});
  auto full = build_snapshot(row, kStarted + 2s).to_dict();
  EXPECT_EQ(full["project_id"], "tsp:demo:0123456789");
  EXPECT_EQ(full["last_processed_file"], "src/a.py");
  EXPECT_EQ(full["error"], "boom");
  EXPECT_EQ(full["started_at"], "2026-06-07 04:32:11");
  EXPECT_EQ(full["rate_entities_per_second"], 1.0);
  EXPECT_EQ(full["eta_seconds"], 6.0);
}

TEST(IngestionProgress, CounterThatIsNotAnIntegerFails) {
  // Text must hold a whole number, so "4.2" is refused as text, although the JSON number 4.9 below
  // is accepted and truncated to 4.
  for (json bad : {json("4.2"), json("ten"), json::array({1})})
    EXPECT_THROW(build_snapshot(job("parse", {{"files_total", bad}}), kStarted), std::invalid_argument) << bad;
  EXPECT_EQ(build_snapshot(job("parse", {{"files_total", 4.9}}), kStarted).files_total, 4);
}

TEST(IngestionProgress, ControlFlagsInTheSnapshot) {
  auto control = std::make_shared<ControlState>();
  auto row = job("embed");
  auto s = build_snapshot(row, kStarted, control);
  EXPECT_FALSE(s.is_paused);
  EXPECT_FALSE(s.is_cancelling);
  EXPECT_FALSE(s.soft_pause_reason);

  // The row's phase is still "embed", so the paused state below can come only from the flag. The
  // block is read when a snapshot is built, hence the new build_snapshot call after each change.
  control->pause_flag.set();
  control->set_soft_pause_reason("on-battery");
  s = build_snapshot(row, kStarted, control);
  EXPECT_TRUE(s.is_paused);
  EXPECT_EQ(s.soft_pause_reason, "on-battery");

  control->cancel_flag.set();
  EXPECT_TRUE(build_snapshot(row, kStarted, control).is_cancelling);

  // A stored "paused" phase reports paused without a block and with a
  // cleared flag (what survives a restart).
  EXPECT_TRUE(build_snapshot(job("paused"), kStarted).is_paused);
  control->pause_flag.clear();
  EXPECT_TRUE(build_snapshot(job("paused"), kStarted, control).is_paused);
  // A paused phase alone does not imply a cancel; that state comes from the control block.
  EXPECT_FALSE(build_snapshot(job("paused"), kStarted).is_cancelling);
}

TEST(IngestionProgress, ResumeAfterCancelClearsBothFlags) {
  // This registry is shared by the whole process, so the test uses an id of its own and drops it
  // at the end.
  auto& registry = CONTROL_REGISTRY;
  auto block = registry.get_or_create("resume-after-cancel");
  // The cancel route: cancel flag, then pause flag.
  block->cancel_flag.set();
  block->pause_flag.set();
  // Set beforehand to show that resume leaves this event alone while clearing the other two.
  block->progress_event.set();
  EXPECT_TRUE(build_snapshot(job("paused"), kStarted, block).is_cancelling);

  // Looks the block up again by id, as a separate caller would; the checks on the earlier pointer
  // hold only if both refer to one block.
  registry.get_or_create("resume-after-cancel")->resume();
  EXPECT_FALSE(block->cancel_flag.is_set());
  EXPECT_FALSE(block->pause_flag.is_set());
  EXPECT_TRUE(block->progress_event.is_set());
  auto s = build_snapshot(job("embed"), kStarted, block);
  EXPECT_FALSE(s.is_cancelling);
  EXPECT_FALSE(s.is_paused);
  registry.drop("resume-after-cancel");
}

TEST(IngestionProgress, RegistryLifecycle) {
  ControlRegistry registry;
  EXPECT_EQ(registry.get("p"), nullptr);
  // The second lookup would find a block if the first had created one.
  EXPECT_EQ(registry.get("p"), nullptr) << "get must not create";
  auto a = registry.get_or_create("p");
  EXPECT_EQ(registry.get_or_create("p"), a);
  EXPECT_EQ(registry.get("p"), a);
  EXPECT_NE(registry.get_or_create("P"), a) << "ids compare with letter case";
  // An empty id is an ordinary key and gets a block too.
  EXPECT_NE(registry.get_or_create(""), nullptr);

  a->pause_flag.set();
  registry.drop("p");
  // Dropping an id that was never registered does nothing and must not throw.
  registry.drop("never-there");
  EXPECT_EQ(registry.get("p"), nullptr);
  // The same id now yields a new block with clear flags. Because a still owns the old one, its
  // address cannot be reused, which keeps the pointer comparison meaningful.
  auto b = registry.get_or_create("p");
  EXPECT_NE(b, a);
  EXPECT_FALSE(b->pause_flag.is_set());
  EXPECT_TRUE(a->pause_flag.is_set()) << "holders keep the dropped block";

  auto c1 = std::make_shared<ControlState>(), c2 = std::make_shared<ControlState>();
  c1->pause_flag.set();
  EXPECT_FALSE(c2->pause_flag.is_set()) << "blocks never share events";
}

TEST(IngestionProgress, ConcurrentGetOrCreateGivesOneBlock) {
  ControlRegistry registry;
  // Sized in advance so that each thread writes only its own element; growing the vector from the
  // threads would be a data race.
  std::vector<std::shared_ptr<ControlState>> seen(16);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes i while the threads run.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = registry.get_or_create("race"); });
  // Joining first makes every thread's write visible before the results are compared.
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(IngestionProgress, EventWaitsUntilSet) {
  ManualResetEvent event;
  // Nothing has set the event yet, so the wait runs out and returns false.
  EXPECT_FALSE(event.wait_for(10ms));
  std::thread setter([&] { event.set(); });
  // Returns whether the setter runs before or after the wait begins, because the event stays set.
  event.wait();
  // A std::thread destroyed while still joinable terminates the program.
  setter.join();
  EXPECT_TRUE(event.is_set());
  // A zero timeout still succeeds: the earlier wait did not consume the signal, so only clear can
  // reset the event.
  EXPECT_TRUE(event.wait_for(0ms));
}

}  // namespace
