// The fact route of the write gate under a scripted decision client: every
// preflight action with and without a nearest fact or abstraction, every
// finalize action, the judge's prompt and replies, the exact-duplicate probe,
// and the nearest-fact scan against a fresh exact read.
#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "support/log_capture.hpp"
#include "engine/memory/base/ledger/batch.hpp"

using namespace gatetest;

namespace {

// The cosine of CANDIDATE_VEC with NEAR is 0.9 / sqrt(0.82), about 0.994. The scripted tests
// expect a different max_sim (0.42, 0.77), which shows that the outcome carries the client's
// number and not the scan's.
const Vec NEAR{1, 0, 0, 0};
const Vec CANDIDATE_VEC{0.9, 0.1, 0, 0};

class CandidateGate : public GateDb {};

}  // namespace

// Each case runs one candidate against a freshly emptied store with one scripted reply, then
// checks four things in turn: the input sent to the client, the returned outcome, the audit row
// and the committed rows. An action that points at a match the store does not hold ends as
// "quarantined", as does an action that preflight does not know.
TEST_F(CandidateGate, PreflightActions) {
  struct Case {
    const char* action;
    bool with_fact;
    bool with_abstraction;
    // Outcome expected from the gate. It is coarser than the action: "duplicate_fact" and
    // "duplicate_abstraction" both end as "duplicate".
    const char* decision;
    // "new", "fact" (the nearest fact) or "" (absent)
    const char* fact_id;
    // Uses the same coding as fact_id. A "novel" outcome leaves it empty even when a nearest fact
    // exists, because preflight reports a matched fact just for a duplicate of it.
    const char* matched;
  };
  const std::vector<Case> cases = {
      {"novel", false, false, "novel", "new", ""},
      {"novel", true, true, "novel", "new", ""},
      {"quarantined", true, true, "quarantined", "", ""},
      {"duplicate_abstraction", true, true, "duplicate", "", ""},
      {"duplicate_abstraction", true, false, "quarantined", "", ""},
      {"duplicate_fact", true, false, "duplicate", "fact", "fact"},
      {"duplicate_fact", false, true, "quarantined", "", ""},
      {"judge", false, true, "quarantined", "", ""},
      {"merge", true, true, "quarantined", "", ""},  // not a preflight action
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.with_fact ? " +fact" : "") + (c.with_abstraction ? " +abstraction" : ""));
    conn.execute("DELETE FROM facts");
    conn.execute("DELETE FROM abstractions");
    conn.execute("DELETE FROM gate_events");
    conn.commit();
    // An id of 0 stands for "no fact stored", so without a fact the "new" check in expect_id asks
    // for an id other than 0.
    const std::int64_t near = c.with_fact ? fact("The API listens on 8080", NEAR) : 0;
    const std::int64_t abs = c.with_abstraction ? abstraction(NEAR) : 0;
    vectors["The API listens on 9090"] = CANDIDATE_VEC;
    // One reply is queued because preflight must settle these cases with a single call. The 0.42
    // has to come back in the outcome and in the audit row.
    client.answer(route(c.action, 0.42));
    bool judged = false;
    // The judge only records that it ran. It must stay unused even for the "judge" action, since
    // that case has no nearest fact to compare the candidate with.
    const auto out = process_candidate(conn, "p", {.text = "The API listens on 9090"},
                                       args([&](const std::string&) { judged = true; return std::string("{}"); }));
    EXPECT_FALSE(judged);
    // Fatal on failure, because the next line reads the first recorded call.
    ASSERT_EQ(client.calls().size(), 1u);
    const Json sent = client.input(0);
    EXPECT_EQ(sent["mode"], "preflight");
    EXPECT_EQ(sent["fact_match"], c.with_fact);
    EXPECT_EQ(sent["abstraction_match"], c.with_abstraction);
    // A missing match is sent as -1.0, the lowest possible cosine, along with a false match flag.
    // When a match exists, this test checks only the flag.
    if (!c.with_fact) {
      EXPECT_EQ(sent["fact_similarity"], -1.0);
    }
    if (!c.with_abstraction) {
      EXPECT_EQ(sent["abstraction_similarity"], -1.0);
    }
    EXPECT_EQ(sent["sketch_available"], false);
    EXPECT_EQ(sent["sketch_similarity"], -1.0);

    EXPECT_EQ(out.decision, c.decision);
    // Turns the table's "fact", "new" and "" into a check on an optional id. The unbraced if/else
    // chain works because the gtest macros are written to be used as single statements.
    const auto expect_id = [&](const char* which, const std::optional<std::int64_t>& got) {
      if (std::string(which) == "fact") EXPECT_EQ(got, near);
      else if (std::string(which) == "new") EXPECT_TRUE(got && *got != near);
      else EXPECT_FALSE(got);
    };
    expect_id(c.fact_id, out.fact_id);
    expect_id(c.matched, out.matched_fact_id);
    EXPECT_EQ(out.max_sim, 0.42);
    EXPECT_FALSE(out.llm_used);
    EXPECT_FALSE(out.sketch_sim);
    const auto rows = audit();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].decision, c.decision);
    EXPECT_EQ(rows[0].candidate_text, "The API listens on 9090");
    // The audit row must repeat the outcome's own matched id, so the two cannot drift apart.
    EXPECT_EQ(rows[0].matched_fact_id, out.matched_fact_id);
    EXPECT_EQ(rows[0].max_sim, 0.42);
    EXPECT_FALSE(rows[0].sketch_sim);
    EXPECT_EQ(rows[0].llm_used, 0);

    // Only "novel" adds a row. With a fact already stored the count goes from 1 to 2, and for
    // every other decision it stays at what the case set up.
    const bool wrote = std::string(c.decision) == "novel";
    EXPECT_EQ(committed("facts"), (c.with_fact ? 1 : 0) + (wrote ? 1 : 0));
    if (c.with_fact) {
      // A confirmed duplicate counts as one use of the fact it repeats. Any other decision must
      // leave the counter at 0.
      EXPECT_EQ(uses("facts", near), std::string(c.fact_id) == "fact" ? 1 : 0);
    }
    if (c.with_abstraction) {
      // Tests the action and not the decision, because "duplicate" is also the decision for a
      // repeated fact, which must not count as a use of the abstraction.
      EXPECT_EQ(uses("abstractions", abs), std::string(c.action) == "duplicate_abstraction" ? 1 : 0);
    }
    // A new client drops the recorded calls, so in the next round the call count of 1 and input(0)
    // refer to that round alone.
    client = testsupport::ScriptedDecisionClient();
  }
}

// The candidate texts differ from the stored one in letter case and punctuation only, and the
// probe still finds the fact by its text. The client has the last word: the first reply confirms
// the duplicate, the second does not.
TEST_F(CandidateGate, ExactDuplicateProbe) {
  const auto existing = fact("The API port is 8443.", NEAR);
  // Empties the record of embedded texts, so that what it holds afterwards was asked for by the
  // gate.
  embedded.clear();
  client.answer(route("duplicate_exact", 1.0));
  auto out = process_candidate(conn, "p", {.text = "the api port, is 8443"}, args());
  // Comparing the whole struct also pins the fields not named here to their defaults, such as no
  // judge and no sketch similarity.
  EXPECT_EQ(out, (GateOutcome{.decision = "duplicate_exact", .fact_id = existing, .matched_fact_id = existing,
                              .max_sim = 1.0}));
  EXPECT_TRUE(embedded.empty()) << "no embedding on this path";
  const Json sent = client.input(0);
  EXPECT_EQ(sent["exact_duplicate"], true);
  EXPECT_EQ(sent["fact_match"], false) << "every other feature keeps its default";
  EXPECT_EQ(uses("facts", existing), 1);

  // An unconfirmed probe does not move on to the similarity route. Although the reply says
  // "novel", the candidate is quarantined, and the reply's 0.3 is dropped: outcome and audit row
  // both show 0.0.
  client.answer(route("novel", 0.3));  // not confirmed
  out = process_candidate(conn, "p", {.text = "THE API PORT IS 8443"}, args());
  EXPECT_EQ(out, (GateOutcome{.decision = "quarantined", .matched_fact_id = existing}));
  EXPECT_TRUE(embedded.empty());
  // Still 1 from the first call, as an unconfirmed match is not a use.
  EXPECT_EQ(uses("facts", existing), 1);
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].max_sim, 1.0);
  EXPECT_EQ(rows[0].matched_fact_id, existing);
  EXPECT_EQ(rows[1].decision, "quarantined");
  EXPECT_EQ(rows[1].max_sim, 0.0);
}

// Two client calls with the judge between them: preflight answers "judge", the judge returns the
// case's reply, and the finalize reply decides. The verdict alone decides nothing, as the
// "quarantined" case shows: its judge says "novel" and no fact is written.
TEST_F(CandidateGate, FinalizeActions) {
  struct Case {
    // The client's second reply, given to the finalize call.
    const char* action;
    // Raw text returned by the judge. For a merge whose merged_text is missing or empty, the
    // candidate's own text becomes the stored text.
    std::string reply;
    const char* decision;
    const char* fact_text_after;  // the nearest fact's text afterwards ("" : unchanged)
    // True where the candidate gets a row of its own, next to the old fact or in place of it.
    bool new_fact;
  };
  const std::vector<Case> cases = {
      {"duplicate_fact", R"({"verdict":"duplicate"})", "duplicate", "", false},
      {"merge", R"({"verdict":"merge","merged_text":"The API listens on 8080 and 9090"})", "merge",
       "The API listens on 8080 and 9090", false},
      {"merge", R"({"verdict":"merge"})", "merge", "The API listens on 9090", false},
      {"merge", R"({"verdict":"merge","merged_text":""})", "merge", "The API listens on 9090", false},
      {"contradict", R"({"verdict":"contradict"})", "contradict", "", true},
      {"novel", R"({"verdict":"novel"})", "novel", "", true},
      {"quarantined", R"({"verdict":"novel"})", "quarantined", "", false},
      {"judge", R"({"verdict":"novel"})", "quarantined", "", false},  // not a finalize action
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.reply);
    conn.execute("DELETE FROM facts");
    conn.execute("DELETE FROM gate_events");
    conn.commit();
    const auto near = fact("The API listens on 8080", NEAR);
    vectors["The API listens on 9090"] = CANDIDATE_VEC;
    // The replies are used in order, so preflight gets 0.9 and finalize gets 0.77. The outcome
    // must show 0.77, the value of the later call.
    client.answer(route("judge", 0.9)).answer(route(c.action, 0.77));
    embedded.clear();
    // The importance of 7 is there to be found again on the new row, which shows that the
    // candidate's fields reach the store.
    const auto out = process_candidate(conn, "p", {.text = "The API listens on 9090", .importance = 7},
                                       args([&](const std::string&) { return c.reply; }));
    EXPECT_EQ(out.decision, c.decision);
    EXPECT_EQ(out.max_sim, 0.77);
    EXPECT_TRUE(out.llm_used);
    EXPECT_EQ(out.matched_fact_id, near);
    EXPECT_EQ(client.input(1)["mode"], "finalize");
    EXPECT_EQ(client.input(1)["judge_status"], "ok");
    // Read through the second connection after the gate returns, so the checks below see committed
    // state.
    const auto old_row = engine::memory::ledger::get_fact(other, near);
    // Both decisions return the existing fact's id, but only a duplicate raises its use counter. A
    // merge rewrites the row and leaves the counter at 0.
    if (std::string(c.decision) == "duplicate" || std::string(c.decision) == "merge") {
      EXPECT_EQ(out.fact_id, near);
      EXPECT_EQ((*old_row)["uses"].as_int(), std::string(c.decision) == "duplicate" ? 1 : 0);
    } else if (c.new_fact) {
      ASSERT_TRUE(out.fact_id);
      EXPECT_NE(*out.fact_id, near);
      const auto row = engine::memory::ledger::get_fact(other, *out.fact_id);
      EXPECT_EQ((*row)["text"].as_text(), "The API listens on 9090");
      EXPECT_EQ((*row)["importance"].as_int(), 7);
    } else {
      EXPECT_FALSE(out.fact_id);
    }
    // A contradiction retires the old fact and keeps its text, while "novel" leaves both rows
    // active.
    EXPECT_EQ((*old_row)["status"].as_text(), std::string(c.decision) == "contradict" ? "superseded" : "active");
    // Dereferencing the string tests its first character, so "" means that the original text must
    // still be there.
    EXPECT_EQ((*old_row)["text"].as_text(), *c.fact_text_after ? c.fact_text_after : "The API listens on 8080");
    // A merge embeds the merged text once more; nothing else does.
    EXPECT_EQ(embedded.size(), std::string(c.decision) == "merge" ? 2u : 1u);
    const auto rows = audit();
    // Two client calls and a judge run still leave one audit row per candidate.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].decision, c.decision);
    EXPECT_EQ(rows[0].llm_used, 1);
    // Once the judge has run, the nearest fact is recorded for every decision in the table, also
    // for "novel" and "quarantined". Preflight leaves it out for those two.
    EXPECT_EQ(rows[0].matched_fact_id, near);
    client = testsupport::ScriptedDecisionClient();
  }
}

// Fixes the whole prompt text, so a change of wording, spacing or numbering fails here. Matches
// are numbered from 1, best first: the cosines with the candidate are about 0.994 for the first
// fact and 0.861 for the second.
TEST_F(CandidateGate, JudgePromptIsByteExact) {
  fact("Port is 8080", NEAR);
  fact("Port was 7070", Vec{0.8, 0.6, 0, 0});
  vectors["port {matches} 9090"] = CANDIDATE_VEC;
  client.answer(route("judge")).answer(route("novel"));
  std::string prompt;
  process_candidate(conn, "p", {.text = "port {matches} 9090"},
                    args([&](const std::string& p) { prompt = p; return std::string("{}"); }));
  // Appears twice in the expected prompt: in the candidate line, where the text's own {matches} is
  // filled in as well, and under EXISTING.
  const std::string matches = "[1] Port is 8080\n[2] Port was 7070";
  EXPECT_EQ(prompt,
            "Compare the CANDIDATE with the numbered EXISTING memories.\n"
            "Return JSON only: {\"verdict\":\"duplicate|merge|contradict|novel\",\"merged_text\":\"optional\"}.\n"
            "duplicate means the same fact; merge means compatible details can be combined;\n"
            "contradict means the candidate replaces an incompatible value; novel means none\n"
            "of those.  Do not invent information.\n"
            "\n"
            "CANDIDATE:\n"
            "port " + matches + " 9090\n"
            "\n"
            "EXISTING:\n" + matches + "\n");
}

// Shows how a judge reply becomes the two fields sent to finalize. An exception gives "error", and
// text that is not JSON or is a list gives "empty". An object gives "ok", with the verdict trimmed
// and lower-cased (" Merge " becomes "merge"), or "unknown" if it is missing, not a string or not
// a known word.
TEST_F(CandidateGate, JudgeReplies) {
  struct Case {
    std::optional<std::string> reply;  // nullopt: the judge raises
    const char* status;
    const char* verdict;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "error", "unknown"},
      {R"({"verdict":" Merge "})", "ok", "merge"},
      {"[]", "empty", "unknown"},
      {R"([{"verdict":"merge"}])", "empty", "unknown"},
      {"not json at all", "empty", "unknown"},
      {R"({"merged_text":"x"})", "ok", "unknown"},
      {R"({"verdict":"supersede"})", "ok", "unknown"},
      {R"({"verdict":5})", "ok", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.value_or("<raises>"));
    conn.execute("DELETE FROM facts");
    conn.commit();
    fact("The API listens on 8080", NEAR);
    vectors["The API listens on 9090"] = CANDIDATE_VEC;
    // Replaced at the start of each round, so input(1) is this round's finalize call. The audit
    // table is not cleared, as this test does not read it.
    client = testsupport::ScriptedDecisionClient();
    client.answer(route("judge")).answer(route("quarantined"));
    testsupport::LogCapture log(GATE_LOGGER);
    const auto out = process_candidate(conn, "p", {.text = "The API listens on 9090"}, args([&](const std::string&) {
                                         // The exception must not leave process_candidate. It is
                                         // logged as a warning with its message, and finalize is
                                         // still asked.
                                         if (!c.reply) throw std::runtime_error("model down");
                                         return *c.reply;
                                       }));
    // Holds for the raising judge too: the flag says that the judge was called, not that it gave
    // an answer.
    EXPECT_TRUE(out.llm_used);
    EXPECT_EQ(client.input(1)["judge_status"], c.status);
    EXPECT_EQ(client.input(1)["judge_verdict"], c.verdict);
    // Only a raised error is logged this way. An unreadable reply passes without this warning.
    EXPECT_EQ(log.count("warning local gate judge failed: model down"), c.reply ? 0 : 1) << log.text();
  }
}

TEST_F(CandidateGate, ScanLimitTiesAndTheMatrixStayExact) {
  // Three facts at the same similarity, one better: the better first, then
  // the tied ones in read order.
  const auto a = fact("a", Vec{1, 0, 0, 0});
  const auto b = fact("b", Vec{0, 1, 0, 0});
  const auto c = fact("c", Vec{1, 0, 0, 0});
  const auto d = fact("d", Vec{0.6, 0.8, 0, 0});
  const Vec q{1, 0, 0, 0};
  // Reduces a scan to its ids, so that the checks below compare rank order alone.
  auto ids = [&](std::int64_t k) {
    std::vector<std::int64_t> out;
    for (const auto& m : _top_matches(conn, "p", q, k)) out.push_back(m.id);
    return out;
  };
  // The cosines with q are 1.0 for a and c, 0.6 for d and 0.0 for b. The tie between a and c keeps
  // read order.
  EXPECT_EQ(ids(8), (std::vector<std::int64_t>{a, c, d, b}));
  // A limit below 1 is raised to 1, so zero and negative limits still return the best row.
  EXPECT_EQ(ids(0), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(ids(-5), (std::vector<std::int64_t>{a}));

  // Many rows: the scan keeps 32 and matches a fresh exact scan bit for bit,
  // also after writes by another connection and by the gate itself.
  for (int i = 0; i < 60; ++i) fact("f" + std::to_string(i), testsupport::fake_ollama_vector("f" + std::to_string(i), 8));
  // The reference result: it reads the active rows afresh through the other connection and scores
  // each one. The stable sort keeps ties in read order, and the cut at 32 mirrors the scan's own
  // upper limit.
  const auto exact_scan = [&](const Vec& v) {
    std::vector<Match> all;
    for (const auto& r : other.query("SELECT id, embedding, text, type FROM facts WHERE project_id = 'p' AND status = 'active'"))
      all.push_back({r[0].as_int(), engine::memory::store::cosine_blob(r[1].as_blob().bytes, v),
                     r[2].as_text(), r[3].as_text()});
    std::stable_sort(all.begin(), all.end(), [](const Match& x, const Match& y) { return x.similarity > y.similarity; });
    all.resize(std::min<std::size_t>(all.size(), 32));
    return all;
  };
  const Vec probe = testsupport::fake_ollama_vector("probe", 8);
  // There are 64 rows by now and 100 are asked for, so both sides must return the same 32.
  EXPECT_EQ(_top_matches(conn, "p", probe, 100), exact_scan(probe));
  // A change committed by another connection must reach the next scan on conn: fact a scored 1.0
  // against q and has to vanish from the result.
  other.execute("UPDATE facts SET status = 'demoted' WHERE id = ?", {a});
  other.commit();
  EXPECT_EQ(_top_matches(conn, "p", q, 100), exact_scan(q));
  client.answer(route("novel"));
  process_candidate(conn, "p", {.text = "brand new"}, args());
  EXPECT_EQ(_top_matches(conn, "p", probe, 100), exact_scan(probe));
}

// With assertions on, the triple extractor picks the route. No triple means the candidate is
// stored as a fact; when triples come out, each one is stored as an assertion and no fact is
// added.
TEST_F(CandidateGate, AssertionRouteTakesOverWhenTriplesComeOut) {
  cfg.assertions_on = true;
  const JudgeFn triples_none = [](const std::string&) { return std::string("{\"is_triple\": false}"); };
  CandidateArgs a = args();
  a.triple_fn = triples_none;
  client.answer(route("novel"));
  EXPECT_EQ(process_candidate(conn, "p", {.text = "plain words"}, a).decision, "novel");
  EXPECT_EQ(committed("facts"), 1) << "no triple: the fact route";

  cfg.multi_value_extraction = true;
  a.triple_fn = [](const std::string&) {
    return std::string(R"({"triples":[{"subject":"api","relation":"port","object":"8443"},)"
                       R"({"subject":"api","relation":"tls port","object":"9443"}]})");
  };
  // One reply per triple, since each triple is decided by its own client call.
  client.answer(route("novel")).answer(route("novel"));
  const auto out = process_candidate(conn, "p", {.text = "api port 8443, tls port 9443 in src/app.py"}, a);
  EXPECT_EQ(out.decision, "novel");
  // Still the one fact from the first candidate.
  EXPECT_EQ(committed("facts"), 1);
  EXPECT_EQ(committed("assertions"), 2);
  // On this route fact_id holds an assertion's id, and with several triples the outcome is that of
  // the last one.
  const auto last = engine::memory::ledger::get_assertion(other, *out.fact_id);
  EXPECT_EQ((*last)["relation_norm"].as_text(), "tls port");
  EXPECT_EQ((*last)["referenced_files"].as_text(), R"(["src/app.py"])");
  const auto rows = audit();
  // One row from the first candidate and one for each triple. The triple's row carries the full
  // candidate text, not the extracted part.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].candidate_text, "api port 8443, tls port 9443 in src/app.py");
  EXPECT_EQ(rows[2].matched_fact_id, std::nullopt);
}

// The search starts from "none" at -1.0 and replaces its best only on a strictly higher cosine.
// Both the unbeatable -1.0 and the win of the earlier row in a tie follow from that.
TEST_F(CandidateGate, NearestAbstractionEdges) {
  const auto opposite = abstraction(Vec{-1, 0, 0, 0});
  EXPECT_EQ(_best_abstraction(conn, "p", Vec{1, 0, 0, 0}), (std::pair<std::optional<std::int64_t>, double>{std::nullopt, -1.0}))
      << "a cosine of exactly -1.0 never wins";
  // A vector of another length scores 0.0 instead of failing, and so beats the opposite vector's
  // -1.0.
  const auto other_length = abstraction(Vec{1, 0, 0});
  EXPECT_EQ(_best_abstraction(conn, "p", Vec{1, 0, 0, 0}), (std::pair<std::optional<std::int64_t>, double>{other_length, 0.0}));
  const auto tie_first = abstraction(Vec{0, 1, 0, 0});
  abstraction(Vec{0, 1, 0, 0});
  EXPECT_EQ(_best_abstraction(conn, "p", Vec{0, 1, 0, 0}).first, tie_first);
  EXPECT_NE(opposite, tie_first);
}

TEST_F(CandidateGate, SketchInsideABatchCommitsOrRollsBackWithIt) {
  cfg.sketch_on = true;
  cfg.sketch_dim = 64;
  // Queues exactly one reply for each candidate, so calls and replies stay in step across both
  // batches.
  const auto novel = [&](const std::string& text) {
    client.answer(route("novel", 0.1));
    return process_candidate(conn, "p", {.text = text}, args());
  };
  {
    engine::memory::ledger::BatchScope batch(conn);
    const auto first = novel("first fact");
    // With the sketch on but nothing in it, the gate reports it as available with a similarity of
    // 0.0. That differs from the switched-off state, which sends false and -1.0.
    EXPECT_EQ(first.sketch_sim, 0.0) << "no sketch yet";
    EXPECT_EQ(client.input(0)["sketch_available"], true);
    EXPECT_EQ(client.input(0)["sketch_similarity"], 0.0);
    const auto second = novel("second fact");
    ASSERT_TRUE(second.sketch_sim);
    batch.rollback();
  }
  // The sketch, the facts and the audit rows were all written inside the batch, so the rollback
  // must remove all three.
  EXPECT_EQ(committed("gist_sketch"), 0);
  EXPECT_EQ(committed("facts"), 0);
  EXPECT_EQ(committed("gate_events"), 0);
  {
    engine::memory::ledger::BatchScope batch(conn);
    // The same texts again, which also tests the rollback: a leftover "first fact" would be found
    // by the exact-duplicate probe, and the "novel" reply would then quarantine the candidate.
    novel("first fact");
    novel("second fact");
    batch.commit();
  }
  // Two facts share one sketch row, which is updated and not added to.
  EXPECT_EQ(committed("gist_sketch"), 1);
  EXPECT_EQ(committed("facts"), 2);
  EXPECT_EQ(committed("gate_events"), 2);
  const auto rows = audit();
  EXPECT_TRUE(rows[0].sketch_sim);
}

TEST_F(CandidateGate, RolledBackWritesNeverLingerInTheMatrix) {
  // A batch adds two facts and rolls back: the change count returns to where
  // it was. Another writer then adds two other facts, bringing the count to
  // the value the batch had reached; the scan must show the other writer's
  // rows, not the rolled-back ones.
  fact("kept", Vec{0, 0, 1, 0});
  vectors["batch one"] = Vec{1, 0, 0, 0};
  vectors["batch two"] = Vec{0.9, 0.1, 0, 0};
  {
    // This scope ends without commit(), and that is what rolls the two facts back.
    engine::memory::ledger::BatchScope batch(conn);
    client.answer(route("novel")).answer(route("novel"));
    process_candidate(conn, "p", {.text = "batch one"}, args());
    process_candidate(conn, "p", {.text = "batch two"}, args());
    // Inside the batch the scan must already show the gate's uncommitted rows. "batch one" scores
    // 1.0 and "batch two" about 0.994.
    EXPECT_EQ(_top_matches(conn, "p", Vec{1, 0, 0, 0}, 8).front().text, "batch one");
  }
  for (const char* text : {"other one", "other two"}) {
    other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                  "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
                  {text, core::Blob{engine::memory::store::pack_embedding(Vec{0, 1, 0, 0})}});
    other.commit();
  }
  std::vector<std::string> texts;
  for (const auto& m : _top_matches(conn, "p", Vec{1, 0, 0, 0}, 8)) texts.push_back(m.text);
  // All three rows are at right angles to the query and score 0.0, so they come back in read
  // order.
  EXPECT_EQ(texts, (std::vector<std::string>{"kept", "other one", "other two"}));
}

namespace {

// The gate with no client handed in, decided by this machine's engine through
// the real client; the transport records what the gate asked.
class GateOnTheLocalEngine : public GateDb {
 protected:
  // Swaps the scripted client out of the arguments, so the gate falls back to the default client
  // that the engine member below sets up.
  CandidateArgs local_args(JudgeFn judge) {
    CandidateArgs a = args(std::move(judge));
    a.decision = {.product = "scrivan"};
    return a;
  }
  // Must stay declared before engine: members are initialised in declaration order, and engine's
  // initialiser already uses the transport.
  std::shared_ptr<testsupport::RecordingLocalTransport> transport =
      std::make_shared<testsupport::RecordingLocalTransport>();
  testsupport::ScopedDefaultClient engine{transport->public_key_b64(), transport};
};

const char* const CANDIDATE = "The API listens on 9090";

}  // namespace

// The judge's verdict "merge" against an exact record: the finalize step
// learns it from the nearest stored fact, so the engine keeps the candidate
// apart instead of merging into a record the ledger protects.
TEST_F(GateOnTheLocalEngine, AnExactRecordAsTheNearestMatchIsNeverMergedInto) {
  struct Case {
    const char* nearest_type;
    bool matched_exact_record;
    const char* decision;
  };
  const std::vector<Case> cases = {
      {"exact_record", true, "novel"},
      {"mutable_fact", false, "merge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nearest_type);
    conn.execute("DELETE FROM facts");
    conn.execute("DELETE FROM gate_events");
    conn.commit();
    const auto near = fact("The API listens on 8080", NEAR, c.nearest_type);
    vectors[CANDIDATE] = CANDIDATE_VEC;
    // The transport keeps its inputs across the rounds, so each round reads from its own starting
    // index. If the first round ends with 2 inputs, the second looks at [2] and [3].
    const auto sent_before = transport->inputs("gate.route.v1").size();
    const auto out = process_candidate(conn, "p", {.text = CANDIDATE},
                                       local_args([](const std::string&) { return R"({"verdict":"merge"})"; }));

    const auto sent = transport->inputs("gate.route.v1");
    // One preflight and one finalize call. The size is asserted first because both are read by
    // index.
    ASSERT_EQ(sent.size(), sent_before + 2);
    EXPECT_EQ(sent[sent_before]["exact_record"], false);  // the candidate is a plain fact
    EXPECT_EQ(sent[sent_before + 1]["mode"], "finalize");
    EXPECT_EQ(sent[sent_before + 1]["judge_verdict"], "merge");
    EXPECT_EQ(sent[sent_before + 1]["matched_exact_record"], c.matched_exact_record);

    EXPECT_EQ(out.decision, c.decision);
    EXPECT_EQ(out.matched_fact_id, near);
    const auto nearest_row = engine::memory::ledger::get_fact(other, near);
    ASSERT_TRUE(out.fact_id);
    // The protected record keeps its id and text, and the candidate gets its own row. The plain
    // fact is overwritten with the candidate's text, because the verdict brings no merged_text.
    if (c.matched_exact_record) {
      EXPECT_NE(*out.fact_id, near);
      EXPECT_EQ((*nearest_row)["text"].as_text(), "The API listens on 8080");
      EXPECT_EQ((*engine::memory::ledger::get_fact(other, *out.fact_id))["text"].as_text(), CANDIDATE);
    } else {
      EXPECT_EQ(*out.fact_id, near);
      EXPECT_EQ((*nearest_row)["text"].as_text(), CANDIDATE);
    }
    ASSERT_EQ(audit().size(), 1u);
    EXPECT_EQ(audit()[0].decision, c.decision);
  }
}

// Every judge outcome but a readable reply is a failed judge: the candidate
// is held back even with the near band retained, and nothing is written.
TEST_F(GateOnTheLocalEngine, AFailedJudgeQuarantinesWhateverTheFailure) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // nullopt: the judge raises
    const char* status;
    const char* decision;
  };
  const std::vector<Case> cases = {
      {"timed out", std::nullopt, "error", "quarantined"},
      {"empty reply", "", "empty", "quarantined"},
      {"unparseable reply", "the model rambled", "empty", "quarantined"},
      {"a list", R"(["novel"])", "empty", "quarantined"},
      // A readable reply without a verdict: the retained near band keeps it.
      {"no verdict", R"({"verdict":"unsure"})", "ok", "novel"},
  };
  // Set for all cases, so that the held-back ones show a failed judge outweighing the setting.
  // Only the readable reply without a known verdict lets it take effect.
  cfg.text_gate_retain_all = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn.execute("DELETE FROM facts");
    conn.execute("DELETE FROM gate_events");
    conn.commit();
    const auto near = fact("The API listens on 8080", NEAR);
    vectors[CANDIDATE] = CANDIDATE_VEC;
    testsupport::LogCapture log(GATE_LOGGER);
    const auto out = process_candidate(conn, "p", {.text = CANDIDATE}, local_args([&](const std::string&) {
                                         if (!c.reply) throw std::runtime_error("timed out after 30 s");
                                         return *c.reply;
                                       }));
    // The finalize call is the last one of a round, so back() finds it without counting earlier
    // inputs.
    const auto finalize = transport->inputs("gate.route.v1").back();
    EXPECT_EQ(finalize["mode"], "finalize");
    EXPECT_EQ(finalize["judge_status"], c.status);
    EXPECT_EQ(finalize["retain_near_band"], true);
    EXPECT_EQ(out.decision, c.decision);
    EXPECT_TRUE(out.llm_used);
    // Counts 2 when the candidate was kept beside the old fact, and 1 when it was held back.
    const auto active = other.scalar("SELECT COUNT(*) FROM facts WHERE status = 'active'")->as_int();
    EXPECT_EQ(active, std::string(c.decision) == "novel" ? 2 : 1);
    EXPECT_EQ((*engine::memory::ledger::get_fact(other, near))["text"].as_text(), "The API listens on 8080");
    ASSERT_EQ(audit().size(), 1u);
    EXPECT_EQ(audit()[0].decision, c.decision);
  }
}
