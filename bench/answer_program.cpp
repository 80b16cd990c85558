// The answer program's own time: one question over a ledger of one written
// session, with an instant in-process model (the slot draft) and scripted
// decisions (no signing, no transport), so what is measured is the
// compilation, scoping, strict read path, certificate evidence and payload
// rendering around the model and decision calls. "Certified" runs the whole
// strict path to a zone-A answer; "Abstained" stops at a refused plan.
// Reported: time per question on one thread.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/test_env.hpp"
#include "engine/memory/answer/certified/answer_program.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace cert = engine::memory::certified;

const char* const kQuestion = "How much did I spend on concert tickets?";
// The model's whole reply to every question, as raw JSON text. It is constant, so the slot draft
// costs only a string copy, and its entity repeats the words of both the question and the ingested
// session.
const std::string kSlots = R"({"candidate_operation":"SUM","entity":"concert tickets"})";

// Both outcomes share one shape: the flag changes only `accepted` and `reason_code`, so a refused
// plan still carries operation SUM and the other fields.
Json select(bool accepted) {
  return Json{{"accepted", accepted},   {"operation", "SUM"},        {"include_planned", false},
              {"distinct", true},       {"count_type", "events"},    {"deficit_gate", false},
              {"duration_diff", false}, {"force_money_unit", true},  {"reason_code", accepted ? "accepted" : "missing_entity"},
              {"policy_version", "quillmere-plan-select/b"}};
}

// With `found` false the id list is empty and the reason is "no_candidates"; with true it holds
// the single id entity_000001, a fixed string that is not looked up in the ledger here.
Json entity(bool found) {
  return Json{{"selected_candidate_ids", found ? Json::array({"entity_000001"}) : Json::array()},
              {"fuzzy", false},
              {"reason_code", found ? "lexical_match" : "no_candidates"},
              {"policy_version", "quillmere-entity-resolution/b"}};
}

const Json kCertificate{{"tier", "CERTIFIED"},         {"zone", "A"},
                        {"disposition", "certified"},  {"answer_allowed", true},
                        {"include_confidence", false}, {"reason_codes", Json::array()},
                        {"policy_version", "quillmere-answer-certificate/b"}};
const Json kSurface{{"disposition", "certified"},   {"answer_allowed", true},
                    {"output_zone", "A"},           {"include_confidence", false},
                    {"reason_code", "zone_a_ledger_certificate"}, {"policy_version", "quillmere-answer-surface/b"}};

// Holds the database for one benchmark run. Members are destroyed in reverse order, so the
// connection closes before the temporary directory object goes; keep `dir` declared first.
struct Ledger {
  testsupport::TempDir dir;
  std::unique_ptr<core::Connection> conn;
  Ledger() {
    conn = std::make_unique<core::Connection>((dir.path() / "core.db").string());
    // One reply per model call during ingestion. The first reports a single $40 purchase whose
    // quote and spans are copied literally from the session text below; the second reports
    // nothing. Change the session sentence and these spans together.
    std::deque<std::string> replies = {
        common::dumps(Json{{"mentions",
                            {{{"trigger_span", "spent"},
                              {"subject_span", "concert tickets"},
                              {"value_span", "$40"},
                              {"quote", "I spent $40 on concert tickets"},
                              {"event_type", "purchase"}}}}}),
        R"({"mentions": []})"};
    // Captures the local queue by reference, so it may be called only while this constructor runs.
    // Once the queue is empty it goes on answering with no mentions, because front() and
    // pop_front() on an empty deque are undefined.
    const auto model = [&replies](const std::string&) {
      std::string r = replies.empty() ? std::string(R"({"mentions": []})") : replies.front();
      if (!replies.empty()) replies.pop_front();
      return r;
    };
    cert::ingest_answer_program_session(*conn, "user: I spent $40 on concert tickets.", "2024-03-05T10:00:00Z",
                                        model, "default");
  }
};

// The ledger is built once, before the timed loop, so ingestion is not measured. Client, script
// and options are made inside the loop, so their small cost is part of each reported time.
void run(benchmark::State& state, bool certified) {
  Ledger ledger;
  const engine::memory::llm::LLMFn model = [](const std::string&) { return kSlots; };
  for (auto _ : state) {
    // A new client for each question, so that every iteration starts from the same full script and
    // no answer is left over from the one before.
    testsupport::ScriptedDecisionClient client;
    if (certified) {
      // Eight answers in the order they are queued: the plan, three entity resolutions of which
      // the first finds nothing, then the certificate and three surface decisions. A change in the
      // order or number of the program's decision calls has to be mirrored here.
      client.answer(select(true)).answer(entity(false)).answer(entity(true)).answer(entity(true));
      client.answer(kCertificate).answer(kSurface).answer(kSurface).answer(kSurface);
    } else {
      client.answer(select(false));
    }
    cert::AnswerProgramOptions options;
    // The options keep a plain pointer, so the client must outlive the call; it does, being
    // declared earlier in the same iteration.
    options.decision.engine_client = &client;
    const auto decision = cert::execute_answer_program(*ledger.conn, kQuestion, model, "default", options);
    // Guards the meaning of the figure: a certified run that abstains, or an abstained run that
    // answers, would time the wrong path. The decision goes into the message, and the loop is left
    // at once because SkipWithError does not leave it by itself.
    if (decision.fired() != certified) {
      state.SkipWithError(("unexpected decision: " + common::dumps(decision.to_dict())).c_str());
      break;
    }
    benchmark::DoNotOptimize(decision);
  }
}

void BM_AnswerProgramCertified(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_AnswerProgramCertified)->Unit(benchmark::kMicrosecond);

void BM_AnswerProgramAbstained(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_AnswerProgramAbstained)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
