/*
 * Keeps external tools in one mutex-guarded map shared by the whole process. Registering and
 * unregistering clean the name the same way, so padded spellings reach the same entry. Readers get
 * a copy and never hold the lock while using it.
 */
#include "core/mcp/registry.hpp"

#include <algorithm>
#include <mutex>

#include "common/pytext.hpp"
#include "common/errors.hpp"

namespace core::mcp {

namespace {

struct Registry {
  std::mutex mutex;
  // std::string compares bytes, and UTF-8 byte order is code-point order.
  std::map<std::string, ToolHandlerPtr> tools;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string clean_name(std::string_view name) { return std::string(common::strip(name)); }

bool is_builtin(const std::string& name) {
  return std::find(_BUILTIN_TOOL_NAMES.begin(), _BUILTIN_TOOL_NAMES.end(), name) != _BUILTIN_TOOL_NAMES.end();
}

}  // namespace

void register_external_tool(std::string_view name, ToolHandlerPtr tool) {
  const std::string clean = clean_name(name);
  if (clean.empty()) throw common::ValueError("external MCP tool name is required");
  if (is_builtin(clean)) throw common::ValueError("cannot replace built-in MCP tool " + common::py_repr(clean));
  if (!tool || !tool->fn) throw common::TypeError("external MCP tool must be callable");
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // emplace leaves an existing entry untouched, so comparing the stored pointer afterwards tells a
  // harmless repeat from a conflict.
  auto [it, inserted] = r.tools.emplace(clean, tool);
  if (!inserted && it->second != tool)
    throw common::ValueError("conflicting external MCP tool " + common::py_repr(clean));
}

bool unregister_external_tool(std::string_view name, ToolHandlerPtr tool) {
  const std::string clean = clean_name(name);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.tools.find(clean);
  if (it == r.tools.end()) return false;
  // A null tool skips the identity check and removes whatever is stored under the name.
  if (tool && it->second != tool) return false;
  r.tools.erase(it);
  return true;
}

std::map<std::string, ToolHandlerPtr> external_tools_snapshot() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The copy is made before the lock is released.
  return r.tools;
}

}  // namespace core::mcp
