// The agent-framework retriever: scope validation, the query and packet
// checks, the abstention and completeness rules, the metadata contract,
// equal documents from both hooks (also from many threads at once), and
// the production retrieval over a seeded core database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/storage/db.hpp"
#include "support/chat_source.hpp"
#include "support/user_home.hpp"
#include "engine/errors.hpp"
#include "engine/integrations/langchain.hpp"
#include "engine/memory/recall/card_loci/embedding_index.hpp"
#include "engine/memory/recall/card_loci/hashing.hpp"
#include "engine/memory/recall/card_loci/retrieval.hpp"
#include "engine/memory/recall/card_loci/source_ingest.hpp"
#include "engine/memory/base/state_index/schema.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace lc = engine::integrations::langchain;
namespace cl = engine::memory::card_loci;

// Runs the retriever against two kinds of backend: a scripted function that returns a fixed
// packet, and the default retrieval over a database file under the test's user home. Scripted and
// over build the first kind, while LangchainProduction seeds the database and writes the flags
// before the second kind is asked anything. An expected exception goes through refusal, so the
// checks compare its message text. kFull carries each packet entry the metadata copies, with the
// mismatch entry as the number 1 so that its conversion to a boolean is visible.
const Json kFull{{"query", "q"},
                 {"authority", "surface"},
                 {"category", "c"},
                 {"query_shape", "s"},
                 {"retrieval_route", "r"},
                 {"query_type_hint", "temporal"},
                 {"query_type_hint_mismatch", 1},
                 {"complete", true},
                 {"abstain", false},
                 {"answer_policy", "quote"},
                 {"required_evidence_slots", {"a"}},
                 {"covered_evidence_slots", {"a"}},
                 {"missing_evidence_slots", Json::array()},
                 {"context", "the context"},
                 {"citations", {{{"evidence_id", "e1"}}}},
                 {"packet_hash", "h"},
                 {"ranker_version", "rv"},
                 {"packer_version", "pv"}};

// A retriever over a fixed packet that records the arguments of each call.
struct Scripted {
  Json packet;
  // Shared by pointer because fn() hands out a copy of the function: calls recorded inside the
  // retriever are still visible through the Scripted object.
  std::shared_ptr<std::vector<Json>> calls = std::make_shared<std::vector<Json>>();
  // The packet is captured by value, so a retriever stays usable after its Scripted is gone and
  // returns the same packet on each call.
  lc::RetrieveFn fn() const {
    return [packet = packet, calls = calls](const Json& kwargs) {
      calls->push_back(kwargs);
      return packet;
    };
  }
};

// Replaces whatever retrieve_fn the given fields hold. The tenant is passed with blanks around it,
// so the tests that compare scopes also depend on the trimming.
lc::QuillmereRetriever over(const Scripted& s, lc::RetrieverFields f = {}) {
  f.retrieve_fn = s.fn();
  return lc::create_retriever(" t1 ", "p", "u", std::move(f));
}

// Returns the message of an Error or of a type derived from it. Any other exception passes through
// and fails the test, and a call that does not throw yields a text that no expected message
// equals.
template <class Error, class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no refusal";
}

TEST(LangchainRetriever, ConstructionTrimsAndRefusesAnEmptyScope) {
  // A query_type of blanks ends up empty; it does not fall back to "auto", which is what a
  // retriever gets when the field is not given at all.
  const auto r = lc::create_retriever(" t1 ", "p", "u", {.channel_id = " c ", .query_type = "   "});
  EXPECT_EQ(r.fields().tenant_id, "t1");
  EXPECT_EQ(r.fields().channel_id, "c");
  EXPECT_EQ(r.fields().query_type, "");
  // Both bad fields are reported in one message, tenant first, joined by "; ". The tab shows that
  // blanks other than spaces are trimmed too, and the valid project is not mentioned.
  EXPECT_EQ(refusal<engine::ValueError>([] { lc::create_retriever("  ", "p", " \t"); }),
            "tenant_id: identity scope fields must not be empty; "
            "subject_principal_id: identity scope fields must not be empty");
}

TEST(LangchainRetriever, QueriesAndPackets) {
  Scripted s{kFull};
  const auto r = over(s, {.actor_principal_id = ""});
  EXPECT_EQ(refusal<engine::ValueError>([&] { r._get_relevant_documents(" \n "); }), "query must not be empty");
  EXPECT_EQ(refusal<engine::ValueError>([&] { r._get_relevant_documents(std::nullopt); }),
            "query must not be empty");
  // Neither a blank nor an absent query may reach the retrieval function.
  EXPECT_TRUE(s.calls->empty());

  const auto docs = r._get_relevant_documents("  Why?  ");
  ASSERT_EQ(s.calls->size(), 1u);
  // The dump fixes the order of the arguments as well as their values, since Json keeps insertion
  // order. The empty actor is passed on as it was given; only the scope in the metadata fills it
  // in.
  EXPECT_EQ((*s.calls)[0].dump(),
            R"({"query":"Why?","tenant_id":"t1","project_id":"p","subject_principal_id":"u","query_type":"auto",)"
            R"("channel_id":"","actor_principal_id":"","observed_before":""})");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].page_content, "the context");
  std::vector<std::string> keys;
  for (const auto& [k, v] : docs[0].metadata.items()) keys.push_back(k);
  // Seventeen keys in a fixed order: the scope plus sixteen of the eighteen entries in kFull. The
  // packet's query is not copied, and its context becomes the page content instead.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "quillmere_scope", "quillmere_packet_hash", "quillmere_authority", "quillmere_category",
                      "quillmere_query_shape", "quillmere_retrieval_route", "quillmere_query_type_hint",
                      "quillmere_query_type_hint_mismatch", "quillmere_complete", "quillmere_abstain",
                      "quillmere_answer_policy", "quillmere_required_evidence_slots",
                      "quillmere_covered_evidence_slots", "quillmere_missing_evidence_slots", "quillmere_citations",
                      "quillmere_ranker_version", "quillmere_packer_version"}));
  // An empty actor falls back to the subject here, so "" is reported as "u".
  EXPECT_EQ(docs[0].metadata["quillmere_scope"].dump(),
            R"({"tenant_id":"t1","project_id":"p","subject_principal_id":"u","channel_id":"",)"
            R"("actor_principal_id":"u","observed_before":""})");
  // The packet holds the number 1, which Json does not treat as equal to true, so this passes only
  // if the value was converted.
  EXPECT_EQ(docs[0].metadata["quillmere_query_type_hint_mismatch"], true);
  EXPECT_EQ(docs[0].metadata["quillmere_citations"], kFull["citations"]);

  // An array is valid JSON but has no named entries, so it is refused with a type error and not
  // read as an empty packet.
  Scripted listed{Json::array({1, 2})};
  EXPECT_EQ(refusal<engine::TypeError>([&] { over(listed)._get_relevant_documents("q"); }),
            "Quillmere retrieval must return a mapping packet");
}

TEST(LangchainRetriever, AbstentionAndCompletenessRules) {
  struct Case {
    const char* name;
    Json packet;
    bool require_complete;
    bool return_abstentions;
    std::size_t documents;
  };
  // Abstention and completeness are separate gates: the first row is complete and still gives
  // nothing, because return_abstentions is false.
  const Case cases[] = {
      {"abstains", {{"abstain", true}, {"complete", true}}, true, false, 0},
      {"abstains, returned", {{"abstain", true}, {"complete", true}}, true, true, 1},
      {"incomplete", {{"complete", false}}, true, false, 0},
      {"incomplete, not required", {{"complete", false}}, false, false, 1},
      {"no complete entry counts as incomplete", Json::object(), true, false, 0},
      {"no abstain entry counts as answering", {{"complete", "yes"}}, true, false, 1},
  };
  for (const auto& c : cases) {
    Scripted s{c.packet};
    const auto docs =
        over(s, {.require_complete = c.require_complete, .return_abstentions = c.return_abstentions})
            ._get_relevant_documents("q");
    ASSERT_EQ(docs.size(), c.documents) << c.name;
    if (docs.empty()) continue;
    const Json& m = docs[0].metadata;
    // Presence alone is enough for the expected value, because the rows that have an abstain entry
    // all set it to true. A new row with abstain false would need a different check.
    EXPECT_EQ(m["quillmere_abstain"], c.packet.contains("abstain")) << c.name;
    // The string "yes" differs from false, so the expected value is true and the metadata must
    // hold a boolean, not the string. A missing entry is expected as false.
    EXPECT_EQ(m["quillmere_complete"], c.packet.contains("complete") && c.packet["complete"] != false) << c.name;
  }
}

TEST(LangchainRetriever, MissingEntriesTakeTheirDefaults) {
  // The complete entry is needed to get a document at all; without it the default completeness
  // rule would return none.
  Scripted s{{{"complete", true}}};
  const auto docs = over(s)._get_relevant_documents("q");
  ASSERT_EQ(docs.size(), 1u);
  const Json& m = docs[0].metadata;
  EXPECT_EQ(docs[0].page_content, "");
  EXPECT_EQ(m["quillmere_query_type_hint"], "auto");
  EXPECT_EQ(m["quillmere_packet_hash"], "");
  EXPECT_EQ(m["quillmere_required_evidence_slots"], Json::array());
  EXPECT_EQ(m["quillmere_citations"], Json::array());
  EXPECT_EQ(m["quillmere_query_type_hint_mismatch"], false);
}

TEST(LangchainRetriever, BothHooksGiveEqualDocumentsFromManyThreads) {
  Scripted s{kFull};
  const auto r = over(s, {.actor_principal_id = "a"});
  // Also the reference for the threads below, whose retriever has the same scope once " t1 " is
  // trimmed.
  const auto expected = r._get_relevant_documents("q");
  EXPECT_EQ(r._aget_relevant_documents("q").get(), expected);
  // The lambda covers both the call and the get, so the refusal may surface at either point.
  EXPECT_EQ(refusal<engine::ValueError>([&] { r._aget_relevant_documents(" ").get(); }),
            "query must not be empty");

  // A shared retriever under many threads: nothing but its fields is shared.
  auto calls = std::make_shared<std::atomic<int>>(0);
  lc::RetrieverFields f;
  f.actor_principal_id = "a";
  // Counts with an atomic because many calls may run at once; the plain vector in Scripted would
  // be a data race here.
  f.retrieve_fn = [calls](const Json&) {
    calls->fetch_add(1);
    return kFull;
  };
  const auto shared = lc::create_retriever("t1", "p", "u", f);
  constexpr int kThreads = 16;
  constexpr int kEach = 8;
  std::atomic<int> equal{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::future<std::vector<lc::Document>>> pending;
      // Each thread starts all eight calls before it waits for the first, so calls overlap within
      // a thread as well as between threads.
      for (int i = 0; i < kEach; ++i) pending.push_back(shared._aget_relevant_documents("q"));
      for (auto& p : pending)
        if (p.get() == expected) equal.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  // Both totals must be 16 * 8 = 128: each call gave the expected documents and ran the retrieval
  // function exactly once.
  EXPECT_EQ(equal.load(), kThreads * kEach);
  EXPECT_EQ(calls->load(), kThreads * kEach);
}

// The query router must stay last, because the production test switches it off by dropping the
// final element.
const std::vector<std::string> kFlags = {"enable_state_index", "enable_rung3_structured", "enable_card_loci_memory",
                                         "enable_card_loci_packer", "enable_card_loci_query_router"};

using testsupport::chat_source;

class LangchainProduction : public ::testing::Test {
 protected:
  testsupport::UserHome home;
  std::filesystem::path db = home.path() / "core.db";
  // The retriever is never handed a database path, so the environment has to name the file that
  // seed() fills.
  LangchainProduction() {
    home.env.set("QUILLMERE_PRODUCT", "scrivan").set("TY_DB_PATH", db.string()).unset("QUILLMERE_SERVICE_MODE");
  }
  void flags(const std::vector<std::string>& on) {
    std::string text = "[flags]\n";
    for (const auto& f : on) text += f + " = true\n";
    testsupport::UserHome::write(home.config_dir() / "quillmere_v6.toml", text);
  }
  // The tables must exist before the sources are ingested. The connection closes on return, so
  // later retrievals open the file themselves.
  void seed() {
    auto conn = core::storage::open_core_file(db);
    core::storage::init_db(conn);
    cl::apply_schema(conn);
    engine::memory::state_index::apply_state_index_schema(conn);
    cl::ingest_source_memories(conn, {chat_source("The staging deploy broke because DATABASE_URL was missing", "r1"),
                                      chat_source("We picked Postgres 16 for the billing service", "r2")});
  }
};

TEST_F(LangchainProduction, TheDefaultRetrievalAnswersWithAVerifiablePacket) {
  seed();
  flags(kFlags);
  // Source quotations alone do not make a complete answer: by default the
  // chain gets nothing.
  EXPECT_TRUE(lc::create_retriever("t", "p", "u", {.query_type = "temporal"})
                  ._get_relevant_documents("Why did the staging deploy break?")
                  .empty());
  const auto r = lc::create_retriever("t", "p", "u", {.query_type = "temporal", .require_complete = false});
  const auto docs = r._get_relevant_documents("Why did the staging deploy break?");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].metadata["quillmere_authority"], "surface") << docs[0].metadata;
  EXPECT_NE(docs[0].page_content.find("DATABASE_URL"), std::string::npos);

  // The same retrieval made directly: its packet verifies and carries the hash.
  cl::RetrieveOptions options;
  // These values must match what the default retrieval uses, or the two packet hashes would
  // differ. The actor is "u" because the retriever was given none and falls back to the subject.
  options.tenant_id = "t";
  options.project_id = "p";
  options.subject_principal_id = "u";
  options.actor_principal_id = "u";
  options.enforce_membership = false;
  options.embedding_model = "nomic-embed-text";
  options.packer_enabled = true;
  options.packer_query_routing = true;
  options.packer_max_sessions = 6;
  options.packer_min_chunks = 4;
  options.packer_max_chunks = 10;
  options.query_type_hint = "temporal";
  auto conn = core::storage::open_core_file(db);
  const auto packet = cl::retrieve(conn, "Why did the staging deploy break?", options);
  EXPECT_TRUE(cl::verify_packet(packet));
  EXPECT_EQ(docs[0].metadata["quillmere_packet_hash"], packet.packet_hash);

  // A flag off: the retrieval's own error reaches the caller unchanged.
  flags({kFlags.begin(), kFlags.end() - 1});
  // The retriever was built while all flags were on, so this also shows that the flags are read at
  // each retrieval and not at construction.
  EXPECT_EQ(refusal<engine::RuntimeError>([&] { r._get_relevant_documents("Why?"); }),
            "retrieve_context MCP requires the default-OFF state, Rung-3, CARD+LOCI, packer, and query-router flags");
}

}  // namespace
