// The `retrieve_context` MCP tool, registered as a host application would
// before assembling the MCP server and called through its handler: the
// refusals in their order (service mode, the five flags, the required
// arguments, none opening the database), the 18-key reply over a seeded
// core database, channel membership, and the registration rules.
#include <gtest/gtest.h>

#include "core/storage/db.hpp"
#include "core/mcp/mcp_app.hpp"
#include "core/mcp/registry.hpp"
#include "support/chat_source.hpp"
#include "support/user_home.hpp"
#include "engine/errors.hpp"
#include "engine/identity/channels.hpp"
#include "engine/mcp_tools/retrieval_tool.hpp"
#include "engine/memory/recall/card_loci/embedding_index.hpp"
#include "engine/memory/recall/card_loci/hashing.hpp"
#include "engine/memory/recall/card_loci/rendering.hpp"
#include "engine/memory/recall/card_loci/retrieval.hpp"
#include "engine/memory/recall/card_loci/source_ingest.hpp"
#include "engine/memory/base/state_index/records.hpp"
#include "engine/memory/base/state_index/schema.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace cl = engine::memory::card_loci;
namespace mcp = core::mcp;
namespace orvo_mcp = engine::mcp_tools;

// The names as the configuration file spells them. A test that needs one flag off removes it by
// its index here.
const std::vector<std::string> kFlags = {"enable_state_index", "enable_rung3_structured", "enable_card_loci_memory",
                                         "enable_card_loci_packer", "enable_card_loci_query_router"};
// One text for whichever flag is off; it doesn't say which, so the test names the flag itself when
// a case fails.
constexpr const char* kFlagsMessage =
    "retrieve_context MCP requires the default-OFF state, Rung-3, CARD+LOCI, packer, and query-router flags";
constexpr const char* kServiceMessage =
    "retrieve_context MCP is disabled in service mode until OIDC claims are bound to the MCP request";
constexpr const char* kRequiredMessage = "query, tenant_id, project_id, and subject_principal_id are required";

using testsupport::chat_source;

// Gives each test its own home directory, configuration file and database path, so that the tool
// finds its settings as in a real process. The database isn't created here; a test that needs one
// calls seed().
class RetrievalTool : public ::testing::Test {
 protected:
  testsupport::UserHome home;
  // Must stay below `home`: members are initialised in the order of declaration, and this one uses
  // home.path().
  std::filesystem::path db = home.path() / "core.db";

  // Starts from the state in which registration succeeds: all five flags on and service mode off.
  // The variable is unset explicitly because one inherited from the surrounding environment would
  // turn the tool off.
  RetrievalTool() {
    home.env.set("QUILLMERE_PRODUCT", "scrivan").set("TY_DB_PATH", db.string()).unset("QUILLMERE_SERVICE_MODE");
    flags(kFlags);
  }
  // The registry of external tools belongs to the process and outlives the fixture, so a tool left
  // in it would show up in the next test.
  void TearDown() override { mcp::unregister_external_tool("retrieve_context"); }

  // The engine configuration file with exactly `on` switched on.
  void flags(const std::vector<std::string>& on) {
    // The whole file is written anew, so a flag missing from `on` falls back to its default, which
    // is off.
    std::string text = "[flags]\n";
    for (const auto& f : on) text += f + " = true\n";
    testsupport::UserHome::write(home.config_dir() / "quillmere_v6.toml", text);
  }
  // The schemas have to exist before the ingest writes to them. Of the two sources only r1 speaks
  // of the deploy, which lets a test tell a relevant first citation from an arbitrary one.
  void seed() {
    auto conn = core::storage::open_core_file(db);
    core::storage::init_db(conn);
    cl::apply_schema(conn);
    engine::memory::state_index::apply_state_index_schema(conn);
    cl::ingest_source_memories(conn, {chat_source("The staging deploy broke because DATABASE_URL was missing", "r1"),
                                      chat_source("We picked Postgres 16 for the billing service", "r2")});
  }
  // A call as the MCP server makes it: arguments bound to the handler's
  // parameters, then its function.
  static Json call(const Json& arguments) {
    // at() throws when the tool isn't registered. The pointer is copied out of the temporary
    // snapshot, which keeps the handler alive during the call.
    const auto tool = mcp::external_tools_snapshot().at("retrieve_context");
    return tool->fn(mcp::bind_arguments(*tool, arguments));
  }
  // Returns the message of an `Error`, or "no refusal" when the call completes. Any other
  // exception passes through and fails the test, so a check of the message also checks the type.
  template <class Error>
  static std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.what();
    }
    return "no refusal";
  }
};

TEST_F(RetrievalTool, ServiceModeIsReadAtEveryCheck) {
  struct Case {
    const char* value;
    bool on;
  };
  // Surrounding blanks and letter case don't matter for the values that switch the mode on; the
  // empty string counts as off, the same as an unset variable.
  for (const auto& c : {Case{" ON ", true}, Case{"yes", true}, Case{"True", true}, Case{"1", true}, Case{"off", false},
                        Case{"0", false}, Case{"", false}}) {
    home.env.set("QUILLMERE_SERVICE_MODE", c.value);
    EXPECT_EQ(orvo_mcp::_service_mode(), c.on) << c.value;
  }
  home.env.unset("QUILLMERE_SERVICE_MODE");
  EXPECT_FALSE(orvo_mcp::_service_mode());

  // Registered while the mode is off, so the refusal that follows must come from the handler
  // looking at the mode again when it is called.
  ASSERT_TRUE(orvo_mcp::register_mcp_retrieval_tool());
  home.env.set("QUILLMERE_SERVICE_MODE", " ON ");
  const Json valid{{"query", "Why did the deploy break?"}, {"tenant_id", "t"}, {"project_id", "p"},
                   {"subject_principal_id", "u"}};
  EXPECT_EQ(refusal<engine::RuntimeError>([&] { call(valid); }), kServiceMessage);
  EXPECT_FALSE(orvo_mcp::register_mcp_retrieval_tool());
  // The refused registration did more than return false: it also took away the tool registered
  // earlier in this test.
  EXPECT_TRUE(mcp::external_tools_snapshot().empty());
}

TEST_F(RetrievalTool, RefusalsComeBeforeTheDatabase) {
  // No database can be opened here: a refusal that reached it would be a
  // database error instead.
  home.env.set("TY_DB_PATH", (home.path() / "missing" / "core.db").string());
  // Registration succeeds although the database path leads into a directory that doesn't exist, so
  // it can't depend on opening the file.
  ASSERT_TRUE(orvo_mcp::register_mcp_retrieval_tool());
  for (std::size_t off = 0; off < kFlags.size(); ++off) {
    std::vector<std::string> on = kFlags;
    on.erase(on.begin() + static_cast<std::ptrdiff_t>(off));
    // The tool was registered with all flags on and the file changes afterwards. The refusal
    // therefore shows that the flags are read at the call.
    flags(on);
    // All arguments are empty, so this call breaks the rule on required arguments as well. Getting
    // the flags message proves that the flags are checked first.
    EXPECT_EQ(refusal<engine::RuntimeError>([] {
                call(Json{{"query", ""}, {"tenant_id", ""}, {"project_id", ""}, {"subject_principal_id", ""}});
              }),
              kFlagsMessage)
        << kFlags[off];
  }
  flags(kFlags);
  // Each set of arguments blanks a different one, and in a different way: tab and newline, nothing
  // at all, a space, and the ideographic space U+3000, which is blank to a Unicode-aware trim but
  // not to an ASCII one.
  for (const Json& args : {Json{{"query", " \t\n"}, {"tenant_id", "t"}, {"project_id", "p"}, {"subject_principal_id", "u"}},
                           Json{{"query", "q?"}, {"tenant_id", ""}, {"project_id", "p"}, {"subject_principal_id", "u"}},
                           Json{{"query", "q?"}, {"tenant_id", "t"}, {"project_id", " "}, {"subject_principal_id", "u"}},
                           Json{{"query", "q?"}, {"tenant_id", "t"}, {"project_id", "p"}, {"subject_principal_id", "\u3000"}}})
    EXPECT_EQ(refusal<engine::ValueError>([&] { call(args); }), kRequiredMessage) << args;
  // An attempt to prepare the database directory would have left it behind.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "missing"));
}

TEST_F(RetrievalTool, TheReplyCarriesThePacketItsContextAndCitations) {
  seed();
  // Builds a new server at each use, because a server takes up the external tools when it is
  // assembled. The names are copied as strings, so they stay valid after the shutdown.
  const auto listed = [] {
    const auto server = mcp::create_mcp_server();
    std::vector<std::string> names;
    for (const auto& [name, tool] : server->tools()) names.push_back(name);
    server->shutdown();
    return std::find(names.begin(), names.end(), "retrieve_context") != names.end();
  };
  EXPECT_FALSE(listed());  // nothing registers it on its own
  ASSERT_TRUE(orvo_mcp::register_mcp_retrieval_tool());
  EXPECT_TRUE(listed());  // a server assembled after the registration offers it
  // The blanks around the query and the tenant have to be trimmed before use, and the blank
  // channel has to count as none. The comparison with a direct retrieval below depends on all
  // three.
  const Json reply = call(Json{{"query", "  Why did the staging deploy break?  "},
                               {"tenant_id", " t "},
                               {"project_id", "p"},
                               {"subject_principal_id", "u"},
                               {"query_type", "temporal"},
                               {"channel_id", "  "}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // The keys are compared as a list, so their order is part of what the test fixes, not just their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "authority", "category", "query_shape", "retrieval_route",
                                            "query_type_hint", "query_type_hint_mismatch", "complete", "abstain",
                                            "answer_policy", "required_evidence_slots", "covered_evidence_slots",
                                            "missing_evidence_slots", "context", "citations", "packet_hash",
                                            "ranker_version", "packer_version"}));
  EXPECT_EQ(reply["query"], "Why did the staging deploy break?");
  ASSERT_EQ(reply["authority"], "surface") << reply;
  // The caller's hint is reported back but doesn't win: the query is a "why" question, and the
  // reply marks the hint as a mismatch.
  EXPECT_EQ(reply["query_type_hint"], "temporal");
  EXPECT_EQ(reply["query_type_hint_mismatch"], true);
  EXPECT_EQ(reply["packer_version"], "card-loci-hybrid-packer/v2");
  // An ASSERT, because indexing an empty constant array on the next line would be undefined
  // behaviour.
  ASSERT_FALSE(reply["citations"].empty());
  const Json& first = reply["citations"][0];
  std::vector<std::string> citation_keys;
  for (const auto& [k, v] : first.items()) citation_keys.push_back(k);
  EXPECT_EQ(citation_keys, (std::vector<std::string>{"evidence_id", "source_ref", "source_hash", "conversation_id",
                                                     "session_id", "turn_id", "valid_from", "observed_at",
                                                     "authority"}));
  EXPECT_EQ(first["authority"], "non_authoritative");
  // The source about the deploy comes first, ahead of the one about Postgres.
  EXPECT_EQ(first["source_ref"], "r1");

  // The same retrieval made directly gives the packet the reply was built
  // from: its hash verifies and its reader text is the reply's context.
  cl::RetrieveOptions options;
  // These options have to match what the tool derives from the call above: the trimmed tenant, the
  // subject standing in as actor because none was given, and no membership check because no
  // channel was named. The packer limits likewise mirror the tool's, so a change there has to be
  // repeated here.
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
  // Equal hashes also require that two retrievals over unchanged data build the same packet.
  EXPECT_EQ(reply["packet_hash"], packet.packet_hash);
  EXPECT_EQ(reply["context"], cl::render_context(packet));
  EXPECT_TRUE(reply["context"].get<std::string>().starts_with("[SOURCE-BOUND EVIDENCE — NON-AUTHORITATIVE]\n"));
}

TEST_F(RetrievalTool, ANamedChannelEnforcesMembership) {
  seed();
  {
    // Channel "team" of project p, owned by the subject, with one active
    // member and one who left; the subject's evidence in it.
    namespace id = engine::identity;
    auto conn = core::storage::open_core_file(db);
    id::apply_identity_schema(conn);
    id::create_channel(conn, "t", "team", "p", "shared", "u");
    id::set_membership(conn, "t", "team", "member");
    // The last argument stores the membership as inactive. This gives a row for someone who left,
    // a different case from an actor who has no row.
    id::set_membership(conn, "t", "team", "left", "member", false);
    cl::SourceMemory shared = chat_source("The staging deploy broke because the team rotated the deploy key", "rt");
    // Puts this source in the channel. The ones from seed() carry no "team" channel, so a citation
    // of "rt" shows that the channel's own evidence was found.
    shared.channel_id = "team";
    cl::ingest_source_memories(conn, {shared});
  }
  ASSERT_TRUE(orvo_mcp::register_mcp_retrieval_tool());
  struct Case {
    const char* actor;
    const char* refusal;
  };
  // The one who left and the one who never joined get the same message, so the refusal doesn't
  // reveal which of the two applies.
  for (const auto& c : {Case{"member", "no refusal"}, Case{"intruder", "actor is not an active channel member"},
                        Case{"left", "actor is not an active channel member"}}) {
    // Declared outside the lambda so that the reply can be checked after refusal() returns; it
    // stays null when the call is refused.
    Json reply;
    const std::string refused = refusal<engine::memory::state_index::StateIdentityError>([&] {
      reply = call(Json{{"query", "Why did the staging deploy break?"}, {"tenant_id", "t"}, {"project_id", "p"},
                        {"subject_principal_id", "u"}, {"channel_id", "team"}, {"actor_principal_id", c.actor}});
    });
    EXPECT_EQ(refused, c.refusal) << c.actor;
    // Compared as a string_view because == on two char pointers would compare addresses.
    if (std::string_view(c.refusal) == "no refusal") {
      ASSERT_EQ(reply["authority"], "surface") << reply;
      ASSERT_FALSE(reply["citations"].empty()) << reply;
      // The seeded source r1 also tells of the staging deploy, so this checks the channel and not
      // just the topic.
      EXPECT_EQ(reply["citations"][0]["source_ref"], "rt") << reply;
    }
  }
}

TEST_F(RetrievalTool, RegistrationLeavesAnotherToolAloneAndRefusesToReplaceIt) {
  const auto other = std::make_shared<const mcp::ToolHandler>(
      mcp::ToolHandler{"another", {}, [](const Json&) { return Json::object(); }});
  mcp::register_external_tool("retrieve_context", other);
  flags({"enable_state_index"});
  EXPECT_FALSE(orvo_mcp::register_mcp_retrieval_tool());
  // A registration that declines because of its flags must not clear the name when another handler
  // holds it. The same pointer shows the entry wasn't touched.
  EXPECT_EQ(mcp::external_tools_snapshot().at("retrieve_context"), other);
  engine::memory::LocalRuntimeConfig on;
  on.enable_state_index = on.enable_rung3_structured = on.enable_card_loci_memory = on.enable_card_loci_packer =
      on.enable_card_loci_query_router = true;
  // With the flags satisfied the name clash becomes an error, where flags that are off merely give
  // false.
  EXPECT_EQ(refusal<engine::ValueError>([&] { orvo_mcp::register_mcp_retrieval_tool(on); }),
            "conflicting external MCP tool 'retrieve_context'");
  mcp::unregister_external_tool("retrieve_context");
  // The file still has a single flag on, so success here can come only from the configuration
  // passed in.
  EXPECT_TRUE(orvo_mcp::register_mcp_retrieval_tool(on));  // a configuration handed in is used as given
  EXPECT_EQ(mcp::external_tools_snapshot().at("retrieve_context")->description,
            orvo_mcp::RETRIEVE_CONTEXT_DESCRIPTION);
}

}  // namespace
