#include "programs/setup/routing_step.hpp"

#include <exception>
#include <iostream>

#include "common/pytext.hpp"
#include "engine/mcp_tools/client_config.hpp"
#include "settings/paths.hpp"
#include "engine/tool_config/agent_config.hpp"
#include "engine/tool_config/editor_config_yaml.hpp"
#include "engine/tool_config/env_setup.hpp"
#include "engine/tool_config/integration_detectors.hpp"

namespace programs::setup {

namespace tool_config = engine::tool_config;

namespace {

bool has_error(const std::optional<std::string>& error) { return error && !error->empty(); }

}  // namespace

StepResult wizard_env_routing(const std::string& daemon_url, const std::string& local_model, const Prompt& prompt) {
  print_step_header(6, "Route AI CLIs through Quillmere");
  say("Without this, Claude Code / OpenAI SDK / Aider / Kimi calls go");
  say("direct to the provider and skip the proxy \u2014 your tray will");
  say("stay green but the dashboard will show no savings.");
  std::cout << "\n";
  say("Quillmere will set endpoint variables at the OS user level");
  say("(no provider API keys are read or stored):");
  for (const auto& [name, value] : tool_config::default_vars_for_daemon_url(daemon_url))
    std::cout << "        " << name << " = " << value << "\n";
  std::cout << "\n";
  say("WARNING: while these vars are set, your AI CLIs require the");
  say("Quillmere proxy to be running. While it is stopped, the CLIs");
  say("get a connection-refused error until it is started again.");
  std::cout << "\n";
  say("Options:");
  option("[Y] Apply (recommended)");
  option("[f] Force-apply (overwrite an existing BASE_URL for Bedrock/Vertex)");
  option("[s] Skip \u2014 leave my tools as they are (`quillmere-scrivan env apply` routes them later)");
  std::string choice = ask(prompt, "      Choice [Y/f/s]: ");
  if (choice.empty()) choice = "y";
  if (choice == "s" || choice == "skip" || choice == "n" || choice == "no")
    return {"env-routing", "skipped", "user opted out \u2014 telemetry capture requires manual wrapper"};

  tool_config::EnvApplyResult result;
  try {
    result = tool_config::apply_proxy_env(daemon_url, std::nullopt, choice == "f");
  } catch (const std::exception& e) {
    return {"env-routing", "failed", std::string("apply raised: ") + e.what()};
  }
  for (const auto& [name, value] : result.applied) std::cout << "      set     " << name << " = " << value << "\n";
  for (const auto& [name, value] : result.skipped)
    std::cout << "      skipped " << name << " (already set to " << common::py_repr(value) << "; re-run with [f])\n";
  for (const auto& path : result.rc_files_touched) std::cout << "      wrote   " << path << "\n";
  for (const auto& failure : result.failed) std::cout << "      failed  " << failure.message << "\n";

  std::vector<std::string> editor_details;
  try {
    // Continue's model files only for a Continue installed here.
    const bool continue_installed = tool_config::_continue_client_present(settings::paths_detail::home_dir());
    for (const auto& r : continue_installed ? tool_config::editor_config::apply_all(std::nullopt, "continue", local_model)
                                            : std::vector<tool_config::editor_config::ApplyResult>{}) {
      if (!r.found) continue;
      if (has_error(r.error)) {
        std::cout << "      editor  " << r.config_path.string() << ": " << *r.error << "\n";
      } else if (r.modified) {
        std::cout << "      editor  routed " << r.config_path.string() << "\n";
        editor_details.push_back(r.config_path.string());
      }
    }
  } catch (const std::exception& e) {
    std::cout << "      editor  auto-route skipped: " << e.what() << "\n";
  }

  std::vector<std::string> mcp_details;
  std::set<std::string> agent_clients;
  try {
    auto [mcp_clients, agents] = tool_config::detected_config_clients(settings::paths_detail::home_dir());
    agent_clients = std::move(agents);
    for (const auto& r : engine::mcp_tools::apply_all(std::nullopt, mcp_clients)) {
      if (has_error(r.error)) {
        std::cout << "      mcp     " << r.client << ": " << *r.error << "\n";
      } else if (r.modified) {
        std::cout << "      mcp     registered " << r.client << "\n";
        mcp_details.push_back(r.client);
      }
    }
  } catch (const std::exception& e) {
    std::cout << "      mcp     auto-registration skipped: " << e.what() << "\n";
  }

  std::vector<std::string> agent_details;
  try {
    for (const auto& r : tool_config::agent_config::apply_all(std::nullopt, daemon_url, agent_clients, choice == "f")) {
      if (has_error(r.error)) {
        std::cout << "      agent   " << r.client << ": " << *r.error << "\n";
      } else if (r.modified) {
        std::cout << "      agent   added " << r.client << " Quillmere profile/model\n";
        agent_details.push_back(r.client);
      }
    }
  } catch (const std::exception& e) {
    std::cout << "      agent   auto-route skipped: " << e.what() << "\n";
  }
  std::cout.flush();

  const std::size_t applied = result.applied.size();
  const std::size_t skipped = result.skipped.size();
  if (applied > 0 && skipped == 0)
    return {"env-routing", "ok",
            "set " + std::to_string(applied) + " var(s), routed " + std::to_string(editor_details.size()) +
                " editor config(s), registered " + std::to_string(mcp_details.size()) + " MCP client(s), added " +
                std::to_string(agent_details.size()) + " named agent profile(s); open a new terminal to use"};
  if (applied > 0) return {"env-routing", "ok", "applied " + std::to_string(applied) + ", skipped " + std::to_string(skipped)};
  if (skipped > 0) return {"env-routing", "skipped", "all " + std::to_string(skipped) + " vars already configured by the user"};
  return {"env-routing", "ok", "no changes needed"};
}

}  // namespace programs::setup
