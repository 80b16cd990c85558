// The installed interface (MemoryKernel over its public types) hands what a
// program gives to the engine's kernel, and its results back, field for field.
#include "engine/kernel/memory_kernel.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/memory_seed.hpp"
#include "support/user_home.hpp"

namespace {

namespace k = engine::kernel;

class KernelInterface : public ::testing::Test {
 protected:
  // home is a member and so already exists when this body runs; the variable is in place before a
  // test body builds its first kernel.
  KernelInterface() { home.env.set("QUILLMERE_PRODUCT", "scrivan"); }

  std::string db() const { return (home.path() / "memory.db").string(); }

  // One fact of `project` that names `files` and `symbols` (JSON arrays),
  // learned on 2025-01-01.
  void seed_fact(const std::string& project, const std::string& files, const std::string& symbols) {
    // Uses a connection of its own, committed and closed before returning, because the kernel
    // under test holds the same file open and could not see uncommitted rows.
    core::Connection conn(db());
    testsupport::seed_memory(conn, project, {.facts = {"The runner lives in src/app.py"}});
    // Sets the three columns the cases turn on. The fixed recorded_at lies after the "dated"
    // change of 2024-06-01 and before the present, so one change falls before the fact was learned
    // and an undated one after it.
    conn.execute(
        "UPDATE facts SET referenced_files = ?, referenced_symbols = ?, recorded_at = '2025-01-01T00:00:00Z' "
        "WHERE project_id = ?",
        {files, symbols, project});
    conn.commit();
    conn.close();
  }

  testsupport::UserHome home;
};

TEST_F(KernelInterface, AFileChangeReachesDirtyMarkingWithEveryField) {
  // Widening along the dependency graph is a configured step.
  testsupport::UserHome::write(home.config_dir() / "quillmere_v6.toml",
                               "[flags]\ndependency_staleness_propagation = true\n"
                               "dependency_staleness_respects_change_class = true\n");
  // The variants below copy an earlier one and alter a single field where they can, so a different
  // count of marked facts points at that field.
  const k::FileChange on_app{.path = "src/app.py"};
  k::FileChange dated = on_app;
  dated.timestamp = "2024-06-01T00:00:00Z";
  k::FileChange run_only = on_app;
  run_only.symbols_mutated = {"run"};
  k::FileChange run_precise = run_only;
  // The same change as run_only but for this flag. The fact names src/app.py and the symbol
  // "other": by file it matches and is marked, by symbol "run" it does not.
  run_precise.scope_precise = true;
  // Its path, src/lib.py, is not the file the seeded facts name, so a match here has to come from
  // the symbols and not from the file.
  k::FileChange callee{.path = "src/lib.py", .symbols_mutated = {"callee"}, .scope_precise = true};
  // Maps a caller to what it calls. The fact names "caller" while the change mutates "callee", so
  // marking it means walking this edge backwards, from the callee to its caller.
  callee.dep_graph = std::map<std::string, std::set<std::string>>{{"caller", {"callee"}}};
  k::FileChange callee_kept = callee;
  callee_kept.propagate_to_callers = false;
  k::FileChange callee_cosmetic = callee;
  callee_cosmetic.change_class = "cosmetic";
  k::FileChange deleted{.path = "src/app.py", .change_type = "deleted", .git_sha = "abc123"};
  // fact_symbols is JSON text, stored as it stands in the fact's referenced_symbols; facts_marked
  // is the expected first number of DirtyCounts.
  struct Case {
    const char* name;
    k::FileChange change;
    std::string fact_symbols;
    std::int64_t facts_marked;
  };
  const std::vector<Case> cases = {
      {"no timestamp: the call's time, after the fact", on_app, "[]", 1},
      {"a timestamp before the fact was learned", dated, "[]", 0},
      {"the file matches without precise scope", run_only, R"(["other"])", 1},
      {"precise scope: the symbols alone decide", run_precise, R"(["other"])", 0},
      {"the graph widens to the caller", callee, R"(["caller"])", 1},
      {"an explicit no to callers", callee_kept, R"(["caller"])", 0},
      {"a cosmetic change stays with its scope", callee_cosmetic, R"(["caller"])", 0},
      {"type and commit are stored", deleted, "[]", 1},
  };
  // One kernel serves all the cases. Isolation comes from the project names, files0 to files7,
  // which keep one case's facts and events out of the next one's counts.
  k::MemoryKernel kernel(db());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "files" + std::to_string(n++);
    seed_fact(project, R"(["src/app.py"])", c.fact_symbols);
    const k::FileChangedResult result = kernel.file_changed(project, c.change);
    EXPECT_EQ(result.marked_dirty, (k::DirtyCounts{c.facts_marked, 0}));
    // Reads the event back through a second connection, which proves that it was committed to the
    // file and not merely held by the kernel.
    core::Connection conn(db());
    const auto row = conn.query_one(
        "SELECT id, path, ts, change_type, git_sha, symbols_mutated FROM file_watch_events WHERE project_id = ?",
        {project});
    // Must be an ASSERT: the row is dereferenced right below.
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].as_int(), result.event_id);
    EXPECT_EQ((*row)[1].as_text(), c.change.path);
    // Without a timestamp the kernel supplies the time of the call, which the test cannot know, so
    // the stored value is compared just where the case gave one.
    if (c.change.timestamp) {
      EXPECT_EQ((*row)[2].as_text(), *c.change.timestamp);
    }
    EXPECT_EQ((*row)[3].as_text(), c.change.change_type);
    // A NULL column becomes an empty optional, so a change without a commit compares equal to its
    // unset git_sha and an empty string stored in its place would fail.
    EXPECT_EQ((*row)[4].is_null() ? std::optional<std::string>() : (*row)[4].as_text(), c.change.git_sha);
    // Rebuilds the stored JSON by hand from the first symbol, which suffices while no case mutates
    // more than one. A case with two symbols would need this expression extended.
    EXPECT_EQ((*row)[5].as_text(),
              c.change.symbols_mutated.empty() ? "[]" : "[\"" + c.change.symbols_mutated[0] + "\"]");
    conn.close();
  }
}

TEST_F(KernelInterface, AnEnvelopeTextIsCommittedChainedAndReplayed) {
  k::MemoryKernel kernel(db());
  // Kept in one string because the replay check further down depends on sending the same text
  // twice.
  const std::string envelope =
      R"({"project_id":"p","items":[{"kind":"episode","role":"user","text":"hello"}]})";
  const engine::ingest::IngestAck ack = kernel.ingest(envelope);
  EXPECT_EQ(ack.item_count, 1);
  EXPECT_FALSE(ack.replayed);
  const k::ChainReport chain = kernel.verify_chain("p");
  EXPECT_TRUE(chain.ok);
  EXPECT_EQ(chain.count, 1);
  // With a single envelope in the chain, its head is that envelope's own acknowledgement hash.
  EXPECT_EQ(chain.head, ack.ack_hash);
  EXPECT_FALSE(chain.broken_at);
  // The second delivery is recognised and flagged as a replay. The envelope count of 1 checked
  // below shows that it added nothing.
  EXPECT_TRUE(kernel.ingest(envelope).replayed);
  const auto stored = kernel.ack(ack.envelope_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ack_hash, ack.ack_hash);
  EXPECT_EQ(kernel.stats("p")["envelopes"], 1);

  // Three ways to be refused: text that does not parse, an empty item list, and a missing
  // project_id. The chain is counted again afterwards because a refusal must not leave a partial
  // write behind.
  for (const char* bad : {"not json", R"({"project_id":"p","items":[]})", R"({"items":[{"kind":"episode"}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(kernel.ingest(bad), engine::ValueError);
  }
  EXPECT_EQ(kernel.verify_chain("p").count, 1) << "a refused envelope writes nothing";
}

TEST_F(KernelInterface, AProducersEmbedderIsTheKernels) {
  // Held through a shared pointer because the lambda is copied into the options and onwards; the
  // copies then increment one counter that the test can still read.
  auto calls = std::make_shared<int>(0);
  k::KernelOptions options;
  options.embed_fn = k::EmbedFn{[calls](const std::string&) {
                                  ++*calls;
                                  return std::vector<double>(768, 0.1);
                                },
                                {}};
  k::MemoryKernel kernel(db(), options);
  const auto ack = kernel.ingest(R"({"project_id":"p","items":[{"kind":"episode","text":"uses postgres"}]})");
  // The mode recorded with the envelope and the one in the stats must both name the program's
  // function; a kernel built without one reports "hash_v1".
  EXPECT_EQ(ack.embed_mode, "producer");
  EXPECT_EQ(kernel.stats("p")["embed_mode"], "producer");
  kernel.assert_value("p", "api server", "port", "8080");
  EXPECT_GT(*calls, 0) << "the fast lane embeds with the program's function";
}

TEST_F(KernelInterface, ForProductOwnsTheConfiguration) {
  k::KernelOptions options;
  // Even a default configuration counts as one given: the refusal depends on the optional being
  // set, not on its contents.
  options.config = engine::memory::V6Config{};
  // Written as try and catch, not EXPECT_THROW, because the message is checked too.
  try {
    k::MemoryKernel::for_product(db(), "scrivan", options);
    FAIL() << "no TypeError";
  } catch (const engine::TypeError& e) {
    EXPECT_STREQ(e.what(), "for_product owns config; construct MemoryKernel directly");
  }
  // Has to come before the next statement, which creates this very file. It shows that the options
  // are checked before the database is opened.
  EXPECT_FALSE(std::filesystem::exists(db())) << "nothing is opened";
  EXPECT_TRUE(k::MemoryKernel::for_product(db(), "scrivan")->verify_chain("p").ok);
}

TEST_F(KernelInterface, StateKeysReachTheIndexWhole) {
  k::KernelOptions options;
  // The optional must hold a configuration before the switch on the next line can be set through
  // it.
  options.config = engine::memory::V6Config{};
  options.config->enable_state_index = true;
  k::MemoryKernel kernel(db(), options);
  engine::memory::state_index::StateEvent event;
  event.tenant_id = "t";
  event.project_id = "p";
  event.subject_principal_id = "u";
  event.namespace_ = "prefs";
  event.entity = "User";
  event.predicate = "colour";
  event.value = 7;
  event.valid_from = "2024-05-10T08:00:00Z";
  event.source_ref = "r";
  event.source_hash = std::string(64, '0');
  event.extractor_version = "x/1";
  event.idempotency_key = "i1";
  // The same event goes in twice under idempotency key "i1". The second append returns the first
  // one's id and hash and is marked as replayed, so a producer can retry without writing a second
  // event.
  const k::StateAppendResult first = kernel.ingest_state_event(event);
  EXPECT_FALSE(first.replayed);
  EXPECT_EQ(first.resolution, "active");
  const k::StateAppendResult again = kernel.ingest_state_event(event);
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(again.event_id, first.event_id);
  EXPECT_EQ(again.event_hash, first.event_hash);

  // Repeats the six identifying fields of the event above. They have to agree exactly, since the
  // cases below show that a difference in one of them finds nothing.
  const k::StateQuery key{.tenant_id = "t", .project_id = "p", .subject_principal_id = "u",
                          .namespace_ = "prefs", .entity = "User", .predicate = "colour"};
  struct Case {
    const char* name;
    k::StateQuery query;
    std::string resolution;
  };
  std::vector<Case> cases = {{"the key", key, "active"}};
  // Pairs a pointer to member with another value, so that a case differs from the good key in
  // exactly one field. If the interface dropped or swapped a field on the way to the index, that
  // case would come back "active".
  for (auto [name, member, other] : std::vector<std::tuple<const char*, std::string k::StateQuery::*, const char*>>{
           {"another tenant", &k::StateQuery::tenant_id, "t2"},
           {"another project", &k::StateQuery::project_id, "q"},
           {"another subject", &k::StateQuery::subject_principal_id, "v"},
           {"another namespace", &k::StateQuery::namespace_, "work"},
           {"another entity", &k::StateQuery::entity, "Team"},
           {"another predicate", &k::StateQuery::predicate, "size"}}) {
    Case c{name, key, "unknown"};
    c.query.*member = other;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = kernel.current_state(c.query);
    EXPECT_EQ(now.resolution, c.resolution);
    // One entry for the real key although the event was sent twice, because the replay added no
    // history; none for the altered keys.
    EXPECT_EQ(kernel.state_history(c.query).size(), c.resolution == "active" ? 1u : 0u);
  }
  EXPECT_EQ(kernel.current_state(key).value, 7);
  // The event is valid from 08:00:00. One second earlier the state is "unknown", and on the
  // following day it is "active".
  EXPECT_EQ(kernel.state_as_of(key, "2024-05-10T07:59:59Z").resolution, "unknown");
  EXPECT_EQ(kernel.state_as_of(key, "2024-05-11T00:00:00Z").resolution, "active");
  // An event appended directly brings no surface evidence with it, so this list stays empty
  // although the state exists.
  EXPECT_TRUE(kernel.state_surface_evidence("t", "p", "u", "prefs").empty());
  // A channel reaches the index too: channel-scoped state needs the identity
  // tables, which this database does not have.
  k::StateQuery in_channel = key;
  in_channel.channel_id = "c";
  try {
    (void)kernel.current_state(in_channel);
    // ADD_FAILURE lets the test carry on to the switched-off kernel below, where FAIL would return
    // at once.
    ADD_FAILURE() << "a channel-scoped read was answered";
  } catch (const engine::memory::state_index::StateIdentityError& e) {
    EXPECT_STREQ(e.what(), "identity schema is required for channel-scoped state");
  }

  // Default options on a separate file: the state index is off, and the same key that was answered
  // above now throws.
  k::MemoryKernel off((home.path() / "off.db").string());
  EXPECT_THROW(off.current_state(key), engine::memory::state_index::StateIndexDisabled);
}

TEST_F(KernelInterface, TheFreeFormComparisonFollowsTheKernelsSwitch) {
  namespace qr = engine::memory::query_router;
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    k::KernelOptions options;
    options.config = engine::memory::V6Config{};
    options.config->semantic_disagreement_routing_on = on;
    // A file for either setting, so the second kernel does not open what the first one left.
    k::MemoryKernel kernel((home.path() / (on ? "on.db" : "off.db")).string(), options);
    const auto decision = kernel.assess_free_form_answer_disagreement("Paris", "Lyon", "Capital of France?");
    // The same two answers are compared under both settings, so the status can differ through the
    // switch alone. The reason is printed on failure.
    EXPECT_EQ(decision.status(), on ? qr::DecisionStatus::review : qr::DecisionStatus::disabled) << decision.reason();
  }
}

// Replies, in order, to one session write (the span-copy writer's two
// passes) and one question (the planner's slots).
k::LLMFn scripted_model() {
  // The queue is shared, so copies of the returned function draw from one script. The test passes
  // the same model to the session write, which uses the first two replies, and then to the
  // question, which needs the third. An extra or missing call in the first step would shift the
  // plan out of place.
  auto replies = std::make_shared<std::deque<std::string>>(std::deque<std::string>{
      R"({"mentions": [{"trigger_span": "spent", "subject_span": "concert tickets", "value_span": "$40",)"
      R"( "quote": "I spent $40 on concert tickets", "event_type": "purchase"}]})",
      R"({"mentions": []})",
      R"({"candidate_operation": "SUM", "entity": "concert tickets"})",
  });
  // The prompt is ignored and replies go out by order alone. Once the script has run dry the
  // answer is an empty JSON object, so further calls get parseable text instead of an exception.
  return [replies](const std::string&) {
    if (replies->empty()) return std::string("{}");
    // Copied before the pop, which destroys the element that front() refers to.
    std::string next = replies->front();
    replies->pop_front();
    return next;
  };
}

TEST_F(KernelInterface, AnAnswerCarriesItsPlanAndSupport) {
  k::MemoryKernel kernel(db());
  const k::LLMFn model = scripted_model();
  const nlohmann::ordered_json report = kernel.ingest_answer_program_session(
      "p", "user: I spent $40 on concert tickets.", "2024-03-05T10:00:00Z", model);
  EXPECT_GE(report["n_committed"].get<std::int64_t>(), 1) << report.dump();
  k::AnswerProgramLaneOptions ask;
  ask.llm_fn = model;
  const k::AnswerDecision certified = kernel.answer_program("p", "How much did I spend on concert tickets?", ask);
  // An ASSERT, since the checks below read the answer and the plan. On failure the reason says why
  // the program did not fire.
  ASSERT_TRUE(certified.fired()) << certified.reason;
  // The answer is the value span of the purchase exactly as written in the session, currency sign
  // included.
  EXPECT_EQ(certified.answer, "$40");
  EXPECT_EQ(certified.reason, "strict-zone-a");
  ASSERT_TRUE(certified.plan_json);
  EXPECT_EQ(nlohmann::json::parse(*certified.plan_json)["entity"], "concert tickets");
  EXPECT_FALSE(certified.support_ids.empty());

  // The same question over the same data, but without a model to plan it. The kernel abstains with
  // a reason instead of throwing, and both the answer and the plan stay unset.
  const k::AnswerDecision unplanned = kernel.answer_program("p", "How much did I spend on concert tickets?");
  EXPECT_EQ(unplanned.status, "abstained");
  EXPECT_EQ(unplanned.reason, "answer-program planning requires an explicit producer");
  EXPECT_FALSE(unplanned.answer);
  EXPECT_FALSE(unplanned.plan_json);
}

}  // namespace
