// The kernel's conversational lanes in process: refused while switched
// off (nothing created), evidence kept without the state-index switch,
// vectors labelled with the configured model, the switch rules and
// defaults of a retrieval, a question answered from ingested sessions, and
// a lane's tables dropped under a live kernel created again at its next call.
#include <gtest/gtest.h>

#include "core/sqlite_compat.hpp"
#include "support/chat_source.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/kernel/kernel_core.hpp"
#include "engine/memory/recall/card_loci/hashing.hpp"
#include "engine/memory/recall/card_loci/records.hpp"

namespace {

namespace k = engine::kernel;
namespace cl = engine::memory::card_loci;
using engine::memory::V6Config;

using testsupport::chat_source;

// Opens kernels over one database file, each with its own switches, and drives the conversational
// and state lanes through them. scope, ask and colour name the same tenant, project and subject,
// so indexing, retrieval and state reads address the same data. Option rules are checked on the
// result of _retrieval_options, which needs no stored evidence, while tests that answer a question
// ingest, index and then retrieve. Tables are inspected through a separate connection, so the
// checks see what is in the file and not what the kernel remembers.
cl::EvidenceScope scope() {
  cl::EvidenceScope s;
  s.tenant_id = "t";
  s.project_id = "p";
  s.subject_principal_id = "u";
  return s;
}

// Sets only the identity. The remaining options stay not given, which leaves the kernel free to
// fill them from its configuration.
k::ConversationalRetrieveOptions ask() {
  k::ConversationalRetrieveOptions o;
  o.base.tenant_id = "t";
  o.base.project_id = "p";
  o.base.subject_principal_id = "u";
  return o;
}

// Only the idempotency key and the value vary, so two events describe the same preference. A test
// that expects a new event must pass a key it has not used before.
engine::memory::state_index::StateEvent colour(const std::string& idempotency_key, int value) {
  engine::memory::state_index::StateEvent e;
  e.tenant_id = "t";
  e.project_id = "p";
  e.subject_principal_id = "u";
  e.namespace_ = "prefs";
  e.entity = "User";
  e.predicate = "colour";
  e.value = value;
  e.valid_from = "2024-05-10T08:00:00Z";
  e.source_ref = "r";
  e.source_hash = std::string(64, '0');
  e.extractor_version = "x/1";
  e.idempotency_key = idempotency_key;
  return e;
}

// Gives one score per quote, as many as it receives. The scores are equal, so this reranker
// expresses no preference and only its presence matters.
engine::memory::card_loci::Reranker scorer() {
  return [](std::string_view, std::span<const std::string> quotes) { return std::vector<double>(quotes.size(), 0.5); };
}

class KernelConversational : public ::testing::Test {
 protected:
  testsupport::UserHome home;
  // Initialised from home, so it must stay declared after it.
  std::string db = (home.path() / "k.db").string();
  void SetUp() override { home.env.set("QUILLMERE_PRODUCT", "scrivan"); }

  // Starts from a default configuration and lets the test change just the switches it cares about.
  // Leaving out rerank means the kernel has no reranker of its own.
  std::unique_ptr<k::KernelCore> open(const std::function<void(V6Config&)>& set,
                                        std::optional<engine::memory::card_loci::Reranker> rerank = std::nullopt) {
    V6Config cfg;
    set(cfg);
    k::KernelOptions o;
    o.config = cfg;
    o.rerank_fn = std::move(rerank);
    return std::make_unique<k::KernelCore>(db, std::move(o));
  }
  // Opens a new connection for each look, so it works both beside a live kernel and after close().
  bool table(const char* name) {
    core::Connection conn(db);
    return conn.scalar("SELECT 1 FROM sqlite_master WHERE name=?", {std::string(name)}).has_value();
  }
};

// Accepts Error and the types derived from it. Another exception type escapes and fails the test,
// and a normal return gives a text that cannot match an expected refusal.
template <class Error, class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no refusal";
}

TEST_F(KernelConversational, EveryLaneIsRefusedWhileSwitchedOffAndCreatesNothing) {
  auto kernel = open([](V6Config&) {});
  // One message for all three lanes, so each must check the memory switch before it does any work
  // of its own.
  const std::string off = "card+loci memory is disabled (enable_card_loci_memory=False)";
  EXPECT_EQ(refusal<cl::CardLociDisabled>([&] { kernel->ingest_conversational_evidence({chat_source("hi", "r1")}); }), off);
  EXPECT_EQ(refusal<cl::CardLociDisabled>([&] { kernel->index_conversational_memory(scope()); }), off);
  EXPECT_EQ(refusal<cl::CardLociDisabled>([&] { kernel->retrieve_conversational_memory("q?", ask()); }), off);
  // Closed first, so the table checks look at the file as the kernel left it.
  kernel->close();
  EXPECT_FALSE(table("memory_card_loci_embeddings"));
  EXPECT_FALSE(table("memory_state_surface_evidence"));
}

TEST_F(KernelConversational, EvidenceIsKeptWithoutTheStateSwitchAndLabelledWithTheConfiguredModel) {
  // The state-index switch stays off on purpose: keeping evidence and indexing it must depend on
  // the memory switch alone.
  auto kernel = open([](V6Config& c) { c.enable_card_loci_memory = true; });
  const auto stored = kernel->ingest_conversational_evidence({chat_source("The staging deploy broke", "r1")});
  EXPECT_EQ(stored.surface_evidence.size(), 1u);
  const auto indexed = kernel->index_conversational_memory(scope());
  EXPECT_EQ(indexed.indexed, 1);
  // The test sets no model, so this is the configuration's default. It must appear both in the
  // result and in the stored rows read below.
  EXPECT_EQ(indexed.embedding_model, "text-embedding-3-small");
  kernel->close();
  core::Connection conn(db);
  EXPECT_EQ(conn.scalar("SELECT DISTINCT embedding_model FROM memory_card_loci_embeddings")->as_text(),
            "text-embedding-3-small");
}

TEST_F(KernelConversational, TheRouterWithoutThePackerFailsEvenWhenNothingIsAsked) {
  auto kernel = open([](V6Config& c) {
    c.enable_card_loci_memory = true;
    c.enable_card_loci_query_router = true;
  });
  // ask() requests no routing, so the failure comes from the pair of switches itself and not from
  // anything the caller passed.
  EXPECT_EQ(refusal<cl::CardLociError>([&] { kernel->retrieve_conversational_memory("q?", ask()); }),
            "query routing requires the CARD+LOCI packer (enable_card_loci_packer=False)");
}

TEST_F(KernelConversational, PackerDefaultsComeFromTheConfiguration) {
  auto kernel = open([](V6Config& c) {
    c.enable_card_loci_memory = true;
    c.enable_card_loci_packer = true;
  });
  // Resolves the options without running a retrieval, so the defaults can be read directly.
  auto o = kernel->_retrieval_options(ask());
  EXPECT_TRUE(o.packer_enabled);
  EXPECT_EQ(o.packer_max_sessions, 6);
  EXPECT_EQ(o.packer_budget_tokens, 4000);
  EXPECT_EQ(o.packer_min_chunks, 4);
  EXPECT_EQ(o.packer_max_chunks, 10);
  // Stays false because the router has its own switch, which turning on the packer does not touch.
  EXPECT_FALSE(o.packer_query_routing);
  EXPECT_EQ(o.embedding_model, "text-embedding-3-small");

  // Given options win; packer_enabled false fills in none of the defaults.
  auto given = ask();
  // Defaults are filled in field by field: with a session limit of 2 given, the token budget still
  // comes from the configuration as 4000.
  given.packer_max_sessions = 2;
  given.embedding_model = "m2";
  o = kernel->_retrieval_options(given);
  EXPECT_EQ(o.packer_max_sessions, 2);
  EXPECT_EQ(o.packer_budget_tokens, 4000);
  EXPECT_EQ(o.embedding_model, "m2");
  given = ask();
  given.packer_enabled = false;
  // A default-constructed options object is the reference here. With the packer off, the limits
  // must equal its values and not be filled in from the configuration.
  const cl::RetrieveOptions plain;
  o = kernel->_retrieval_options(given);
  EXPECT_FALSE(o.packer_enabled);
  EXPECT_EQ(o.packer_max_sessions, plain.packer_max_sessions);
  EXPECT_EQ(o.packer_min_chunks, plain.packer_min_chunks);
  EXPECT_EQ(o.packer_max_chunks, plain.packer_max_chunks);
}

TEST_F(KernelConversational, SwitchesAndRerankers) {
  using Reranker = engine::memory::card_loci::Reranker;
  // One row is a kernel's switches, what the caller passes, and the expected refusal. The outer
  // optional of given tells "not given" from "given as none", which the kernel treats differently.
  struct Case {
    const char* name;
    bool reranker_on;
    bool packer_on;
    bool kernel_has;
    // nullopt: not given; {nullopt}: given as none; an empty function: not callable.
    std::optional<std::optional<Reranker>> given;
    // An unset optional leaves the choice to the configuration, while false is an explicit answer.
    // That is why false is accepted with the packer switched off and true is not.
    std::optional<bool> ask_packer;
    std::optional<bool> ask_routing;
    const char* expect;  // "" : accepted
  };
  // The routing row turns the packer on, so its refusal can only come from the router switch.
  // Passing none beside a kernel that has a reranker still fails, because an explicit none
  // overrides the kernel's own. Passing none while the switch is off is accepted, as nothing is
  // being asked for.
  const Case cases[] = {
      {"packer asked, switched off", false, false, false, std::nullopt, true, std::nullopt,
       "CARD+LOCI packer is disabled (enable_card_loci_packer=False)"},
      {"packer passed false, switched off", false, false, false, std::nullopt, false, std::nullopt, ""},
      {"routing asked, switched off", false, true, false, std::nullopt, std::nullopt, true,
       "CARD+LOCI query router is disabled (enable_card_loci_query_router=False)"},
      {"reranker given, switched off", false, false, false, std::optional<Reranker>(scorer()), std::nullopt,
       std::nullopt, "CARD+LOCI reranker is disabled (enable_card_loci_reranker=False)"},
      {"reranker passed as none, switched off", false, false, false, std::optional<Reranker>(), std::nullopt,
       std::nullopt, ""},
      {"on, none anywhere", true, false, false, std::nullopt, std::nullopt, std::nullopt,
       "enable_card_loci_reranker requires rerank_fn to be supplied to the kernel"},
      {"on, passed as none beside the kernel's", true, false, true, std::optional<Reranker>(), std::nullopt,
       std::nullopt, "enable_card_loci_reranker requires rerank_fn to be supplied to the kernel"},
      {"on, not callable", true, false, false, std::optional<Reranker>(Reranker{}), std::nullopt, std::nullopt,
       "enable_card_loci_reranker requires rerank_fn to be callable"},
      {"on, the kernel's", true, false, true, std::nullopt, std::nullopt, std::nullopt, ""},
      {"on, the caller's", true, false, false, std::optional<Reranker>(scorer()), std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto kernel = open(
        [&](V6Config& cfg) {
          // The memory switch is on in all rows, so a refusal always concerns the packer, the
          // router or the reranker.
          cfg.enable_card_loci_memory = true;
          cfg.enable_card_loci_reranker = c.reranker_on;
          cfg.enable_card_loci_packer = c.packer_on;
        },
        c.kernel_has ? std::optional<Reranker>(scorer()) : std::nullopt);
    auto o = ask();
    o.rerank_fn = c.given;
    o.packer_enabled = c.ask_packer;
    o.packer_query_routing = c.ask_routing;
    std::string got;
    try {
      const auto resolved = kernel->_retrieval_options(o);
      // Reached only when the options were accepted. With the reranker on, the resolved options
      // must carry a callable function along with its version and candidate limits, whether it
      // came from the kernel or the caller.
      if (c.reranker_on) {
        EXPECT_TRUE(static_cast<bool>(resolved.rerank_fn)) << c.name;
        EXPECT_EQ(resolved.reranker_version, "card-loci-rerank/v1") << c.name;
        EXPECT_EQ(resolved.rerank_candidate_k, 64) << c.name;
        EXPECT_EQ(resolved.rerank_location_k, 8) << c.name;
      }
    } catch (const cl::CardLociError& e) {
      // The refusals for disabled and for missing parts are both caught here, and the text stays
      // empty when nothing was thrown, which is how an accepted row is written.
      got = e.what();
    }
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

TEST_F(KernelConversational, AQuestionIsAnsweredFromIngestedSessions) {
  auto kernel = open([](V6Config& c) { c.enable_card_loci_memory = true; });
  // Only the first source bears on the question; the other four are there to be outranked.
  kernel->ingest_conversational_evidence({chat_source("The staging deploy broke because DATABASE_URL was missing", "r1"),
                                          chat_source("We picked Postgres 16 for the billing service", "r2"),
                                          chat_source("Lunch was tacos on Friday", "r3"),
                                          chat_source("The release train leaves every Tuesday", "r4"),
                                          chat_source("Alice owns the metrics dashboard", "r5")});
  EXPECT_EQ(kernel->index_conversational_memory(scope()).indexed, 5);
  auto o = ask();
  // The test sets up no memberships, so the membership check is turned off.
  o.base.enforce_membership = false;
  const auto packet = kernel->retrieve_conversational_memory("Why did the staging deploy break?", o);
  ASSERT_EQ(packet.authority, "surface") << packet.to_json().dump();
  ASSERT_FALSE(packet.evidence.empty());
  // The first piece of evidence must be the deploy message, so this checks the ranking and not
  // just that the message was found somewhere.
  EXPECT_NE(packet.evidence[0].source_quote.find("DATABASE_URL"), std::string::npos);
  EXPECT_TRUE(cl::verify_packet(packet));
}

// The kernel applies a lane's tables once, not at every call; another
// connection dropping them must not leave the lane failing on a missing table.
TEST_F(KernelConversational, TablesDroppedUnderALiveKernelAreCreatedAgainAtTheNextCall) {
  // Both switches are needed because the rows below use the retrieval lane and the state lane of
  // the same kernel.
  auto kernel = open([](V6Config& c) {
    c.enable_card_loci_memory = true;
    c.enable_state_index = true;
  });
  // Each lane is used once before any drop, so the kernel has already applied its tables when they
  // disappear.
  kernel->ingest_conversational_evidence({chat_source("The staging deploy broke because DATABASE_URL was missing", "r1")});
  EXPECT_EQ(kernel->index_conversational_memory(scope()).indexed, 1);
  EXPECT_FALSE(kernel->ingest_state_event(colour("k1", 1)).replayed);
  // Must name the same identity, namespace, entity and predicate as colour(), or the reads would
  // miss the events it creates.
  engine::memory::state_index::StateQuery key;
  key.tenant_id = "t";
  key.project_id = "p";
  key.subject_principal_id = "u";
  key.namespace_ = "prefs";
  key.entity = "User";
  key.predicate = "colour";
  auto o = ask();
  o.base.enforce_membership = false;

  struct Case {
    const char* name;
    std::vector<std::string> dropped;
    std::function<void()> call;
  };
  // The rows run in order on one kernel. Dropping the embeddings leaves the evidence in place, so
  // the retrieval still answers from the surface. The second row writes the value 2 into new state
  // tables, and the third drops them again, so its read finds an empty log and must resolve to
  // "unknown" instead of 2.
  const Case cases[] = {
      {"embeddings under a retrieval",
       {"memory_card_loci_embeddings"},
       [&] {
         const auto packet = kernel->retrieve_conversational_memory("Why did the staging deploy break?", o);
         EXPECT_EQ(packet.authority, "surface") << packet.to_json().dump();
       }},
      {"state log under an event",
       {"memory_current_state", "memory_state_events"},
       [&] {
         // "k2" is a new key, and the drop has also removed the event stored under "k1", so the
         // event must count as new and its value become the current state.
         EXPECT_FALSE(kernel->ingest_state_event(colour("k2", 2)).replayed);
         EXPECT_EQ(kernel->current_state(key).value, 2);
       }},
      {"state log under a read",
       {"memory_current_state", "memory_state_events"},
       [&] { EXPECT_EQ(kernel->current_state(key).resolution, "unknown"); }},
  };
  for (const auto& c : cases) {
    {
      // The inner block closes this connection once the drop is committed, so the kernel's next
      // call meets the finished change with no other connection open.
      core::Connection other(db);
      for (const auto& t : c.dropped) other.execute("DROP TABLE " + t);
      other.commit();
    }
    EXPECT_NO_THROW(c.call()) << c.name;
    // Succeeding is not enough: the call must also have put back each dropped table, including in
    // the row that only reads.
    for (const auto& t : c.dropped) EXPECT_TRUE(table(t.c_str())) << c.name << ": " << t;
  }
}

}  // namespace
