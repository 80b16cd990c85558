// The external tool registry: names, identity and the order of refusals.
#include <gtest/gtest.h>

#include "core/mcp/registry.hpp"
#include "engine/errors.hpp"

namespace {

using core::mcp::Json;
namespace mcp = core::mcp;

// Each call returns a new object with the same content. The tests rely on this: two results look
// alike but count as different tools, because the registry compares the pointers.
mcp::ToolHandlerPtr make_tool() {
  return std::make_shared<const mcp::ToolHandler>(
      mcp::ToolHandler{"t", {}, [](const Json&) { return Json::object(); }});
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (auto& [name, tool] : mcp::external_tools_snapshot()) out.push_back(name);
  return out;
}

// Every test leaves the process-wide registry as it found it.
class Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    // names() returns a copy, so entries can be removed while the loop runs. Without a handler
    // argument the entry goes whoever registered it.
    for (auto& n : names()) mcp::unregister_external_tool(n);
  }
};

TEST_F(Registry, NamesAreTrimmedAndIdentityDecidesConflicts) {
  auto tool = make_tool();
  mcp::register_external_tool("  code_pack \t", tool);
  mcp::register_external_tool("code_pack", tool);  // the same object again
  EXPECT_EQ(names(), std::vector<std::string>{"code_pack"});
  auto twin = make_tool();
  try {
    // The twin is equal in content but another object, so it conflicts, while repeating the first
    // registration above was accepted without effect.
    mcp::register_external_tool("code_pack", twin);
    FAIL() << "conflict accepted";
  } catch (const engine::ValueError& e) {
    EXPECT_STREQ(e.what(), "conflicting external MCP tool 'code_pack'");
  }
  // The refused attempt must leave the first handler in place, and removal with the wrong handler
  // must fail as well.
  EXPECT_EQ(mcp::external_tools_snapshot().at("code_pack"), tool);
  EXPECT_FALSE(mcp::unregister_external_tool("code_pack", twin));
  EXPECT_EQ(names(), std::vector<std::string>{"code_pack"});
  EXPECT_FALSE(mcp::unregister_external_tool("other"));
  // The name is trimmed here too, so any padded spelling reaches the same entry.
  EXPECT_TRUE(mcp::unregister_external_tool("\n code_pack  ", tool));
  EXPECT_TRUE(names().empty());
}

TEST_F(Registry, RefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    bool callable;
    const char* message;
    bool type_error;
  };
  // Several rows are wrong in two ways, and the expected message shows which check comes first. A
  // blank name without a handler reports the name, and get_context without one reports the
  // built-in tool; the missing handler is reported only for a name that is otherwise acceptable.
  for (const auto& c : {Case{"   ", false, "external MCP tool name is required", false},
                        Case{"", true, "external MCP tool name is required", false},
                        Case{"get_context", false, "cannot replace built-in MCP tool 'get_context'", false},
                        Case{" search_memory ", true, "cannot replace built-in MCP tool 'search_memory'", false},
                        Case{"fresh", false, "external MCP tool must be callable", true}}) {
    mcp::ToolHandlerPtr tool = c.callable ? make_tool() : nullptr;
    try {
      mcp::register_external_tool(c.name, tool);
      // Records the failure and goes on, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const engine::TypeError& e) {
      EXPECT_TRUE(c.type_error) << c.name;
      EXPECT_STREQ(e.what(), c.message);
    } catch (const engine::ValueError& e) {
      EXPECT_FALSE(c.type_error) << c.name;
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A handler without a function is not callable either.
  auto hollow = std::make_shared<const mcp::ToolHandler>();
  EXPECT_THROW(mcp::register_external_tool("hollow", hollow), engine::TypeError);
  // No refused call may leave an entry behind.
  EXPECT_TRUE(names().empty());
  // Letter case makes another name.
  mcp::register_external_tool("Get_Context", make_tool());
  EXPECT_EQ(names(), std::vector<std::string>{"Get_Context"});
}

TEST_F(Registry, SnapshotIsInCodePointOrder) {
  for (const char* n : {"zeta", "\u00e9clair", "Alpha", "beta", "_under"}) mcp::register_external_tool(n, make_tool());
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "_under", "beta", "zeta", "\u00e9clair"}));
}

}  // namespace
