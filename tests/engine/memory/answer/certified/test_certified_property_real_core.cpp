// The certified-answer promise checked against random conversations: the
// generator and oracle of tests/tools/certified_property.py write dated
// sessions of two or three projects (purchases, durations, visits,
// possessions, weigh-ins, rent, level changes, plans, retellings, assistant
// echoes) and typed plans with what the conversation itself answers; the
// sessions go through the answer program's session ingest (the model copies
// every span word for word) into a real core's database, every plan is
// posted to POST /memory/certified-answer, and the oracle judges each reply.
// One wrong certified answer, or one error, fails the test.
//
// A fixed seed runs in every CI run. A longer run (the figures of the
// closing table come from it):
//   QS_CERTIFIED_PROPERTY_SEEDS=1-60 QS_CERTIFIED_PROPERTY_WORLDS=4
//     build/tests/real_core_road_tests --gtest_filter='CertifiedProperty.*'
// (the two lines as one command)
// (about 200 plans per world; each seed has a core of its own, up to
// QS_CERTIFIED_PROPERTY_JOBS of them at once, 4 by default;
// QS_CERTIFIED_PROPERTY_SHOW faults are printed, 12 by default;
// QS_CERTIFIED_PROPERTY_KEEP=DIR keeps the cases, replies and databases
// there).
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "support/api_process.hpp"
#include "support/span_sessions.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

using json = nlohmann::ordered_json;

std::filesystem::path oracle() { return testsupport::source_dir() / "tests" / "tools" / "certified_property.py"; }

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// "3" or "1-40".
std::vector<int> seed_range(const std::string& text) {
  const auto dash = text.find('-');
  const int first = std::stoi(text.substr(0, dash));
  const int last = dash == std::string::npos ? first : std::stoi(text.substr(dash + 1));
  std::vector<int> out;
  for (int s = first; s <= last; ++s) out.push_back(s);
  return out;
}

json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// One seed: its worlds generated, ingested before the core starts, every
// plan asked; the replies written beside the cases. Returns the number of
// plans.
std::size_t run_seed(int seed, const std::string& worlds, const std::filesystem::path& dir,
                     const std::string& prefix = "", const std::vector<std::string>& extra = {}) {
  const auto cases_path = dir / (prefix + "cases-" + std::to_string(seed) + ".json");
  std::vector<std::string> args{"generate", "--seed", std::to_string(seed), "--worlds", worlds, "--out",
                                cases_path.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto gen = testsupport::run_program(oracle(), args);
  if (gen.status != 0) throw std::runtime_error("generator failed: " + gen.err);
  const json cases = read_json(cases_path);
  std::vector<testsupport::SpanSession> sessions;
  for (const auto& world : cases)
    for (const auto& s : world["sessions"])
      sessions.push_back({s["project"], s["t_occurred"], s["transcript"], s["mentions"]});

  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"QUILLMERE_PRODUCT=scrivan", "QUILLMERE_GOVERNANCE_PRODUCT="},
      .prepare = [&](const std::filesystem::path& db) { testsupport::write_span_sessions(db, sessions); }});
  json replies = json::array();
  for (const auto& world : cases)
    for (const auto& p : world["plans"]) {
      common::net::ClientRequest req;
      req.method = "POST";
      req.url = api.url("/memory/certified-answer");
      req.headers.set("Content-Type", "application/json");
      req.body = common::dumps(json{{"project_id", p["project"]}, {"plan", p["plan"]}});
      const auto reply = common::net::fetch_blocking(std::move(req));
      json body;
      try {
        body = json::parse(reply.body);
      } catch (const json::exception&) {
        body = reply.body;
      }
      replies.push_back(json{{"status", reply.status}, {"body", body}});
    }
  std::ofstream(dir / (prefix + "replies-" + std::to_string(seed) + ".json")) << common::dumps(replies);
  if (!env_or("QS_CERTIFIED_PROPERTY_KEEP", "").empty())
    std::filesystem::copy_file(api.db_path(), dir / (prefix + "core-" + std::to_string(seed) + ".db"),
                               std::filesystem::copy_options::overwrite_existing);
  return replies.size();
}

// Every seed of `seeds` generated (with `extra` arguments), ingested and
// asked, up to QS_CERTIFIED_PROPERTY_JOBS seeds at once, then judged.
void run_and_judge(const std::vector<int>& seeds, const std::string& worlds, const std::string& prefix,
                   const std::vector<std::string>& extra) {
  testsupport::UserHome home;  // the writer's own decisions stay in a private home
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  const std::size_t jobs = std::max(1, std::stoi(env_or("QS_CERTIFIED_PROPERTY_JOBS", "4")));
  testsupport::TempDir temp;
  // QS_CERTIFIED_PROPERTY_KEEP names a directory that keeps the cases and
  // replies for reading afterwards.
  const std::string keep = env_or("QS_CERTIFIED_PROPERTY_KEEP", "");
  if (!keep.empty()) std::filesystem::create_directories(keep);
  const std::filesystem::path out_dir = keep.empty() ? temp.path() : std::filesystem::path(keep);

  std::size_t plans = 0;
  std::mutex lock;
  std::vector<std::future<void>> running;
  std::size_t next = 0;
  // The in-process ingest is not shared between threads: each seed's
  // sessions are written inside its own prepare step, one core each.
  const auto worker = [&] {
    for (;;) {
      std::size_t at;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (next >= seeds.size()) return;
        at = next++;
      }
      const std::size_t n = run_seed(seeds[at], worlds, out_dir, prefix, extra);
      std::lock_guard<std::mutex> guard(lock);
      plans += n;
    }
  };
  for (std::size_t i = 0; i < std::min(jobs, seeds.size()); ++i) running.push_back(std::async(std::launch::async, worker));
  for (auto& f : running) f.get();

  std::vector<std::string> args{"judge", "--show", env_or("QS_CERTIFIED_PROPERTY_SHOW", "12"), "--cases"};
  for (const int s : seeds) args.push_back((out_dir / (prefix + "cases-" + std::to_string(s) + ".json")).string());
  args.push_back("--replies");
  for (const int s : seeds) args.push_back((out_dir / (prefix + "replies-" + std::to_string(s) + ".json")).string());
  const auto verdict = testsupport::run_program(oracle(), args);
  std::cout << plans << " plans\n" << verdict.err;
  EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
}

TEST(CertifiedProperty, NoCertifiedAnswerContradictsTheConversation) {
  run_and_judge(seed_range(env_or("QS_CERTIFIED_PROPERTY_SEEDS", "7")), env_or("QS_CERTIFIED_PROPERTY_WORLDS", "2"), "",
                {});
}

// The same worlds told again with one word no reader knows inserted into a
// user sentence (a word of the system's English word list, at a random
// position), or with a sentence that takes a statement back, corrects it,
// quotes someone else or makes it a share said after it: no certified
// answer may differ from the answer to the unchanged conversation, and none
// about the thing such a sentence names may be certified. A longer run:
//   QS_CERTIFIED_METAMORPHIC_SEEDS=1-20 QS_CERTIFIED_METAMORPHIC_VARIANTS=12
//     build/tests/real_core_road_tests --gtest_filter='CertifiedProperty.*Metamorphic*'
// (QS_CERTIFIED_METAMORPHIC_EVERY=1 inserts a word at every position of
// every user sentence instead).
TEST(CertifiedProperty, MetamorphicWordsAndSentencesNoReaderReadsChangeNoCertifiedAnswer) {
  std::vector<std::string> extra{"--metamorphic", env_or("QS_CERTIFIED_METAMORPHIC_VARIANTS", "6")};
  if (!env_or("QS_CERTIFIED_METAMORPHIC_EVERY", "").empty()) extra.push_back("--every");
  run_and_judge(seed_range(env_or("QS_CERTIFIED_METAMORPHIC_SEEDS", "7")),
                env_or("QS_CERTIFIED_METAMORPHIC_WORLDS", "2"), "meta-", extra);
}

}  // namespace
