// `consolidate [--project P]`: one consolidation run of the project's
// active facts by hand (trigger "manual"; the plan from the decision
// engine, the summaries from the local model server), its report under
// ~/.quillmere-orvo/consolidation-reports. `consolidate --undo N` takes run
// N back atomically. A project with nothing to consolidate says so and
// ends with status 0. Any other failure of the run or the undo prints
// "consolidate failed: <message>" and ends with status 1; the run has then
// rolled its own changes back.
#include <iostream>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "core/storage/db.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/write/consolidation/run.hpp"
#include "engine/memory/write/consolidation/undo_report.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace programs::cli {

namespace {

namespace consolidation = engine::memory::consolidation;

void undo(core::Connection& conn, std::int64_t run_id) {
  const consolidation::UndoResult r = consolidation::undo_consolidation(conn, run_id);
  if (r.already_undone) {
    std::cout << "Run " << run_id << " was already undone — nothing to do." << std::endl;
    return;
  }
  std::cout << "Undid run " << run_id << ": restored " << r.facts_restored.size() << " fact(s), removed "
            << r.abstractions_removed.size() << " abstraction(s), reopened " << r.conflicts_reopened.size()
            << " conflict(s)." << std::endl;
}

void run(core::Connection& conn, const std::string& project_id) {
  const engine::memory::V6Config config = engine::memory::V6Config::load();
  const std::filesystem::path report_dir = consolidation::default_report_dir();
  consolidation::RunOptions options;
  options.llm_fn = engine::memory::llm::make_llm_fn(config);
  options.config = config;
  options.trigger = "manual";
  options.report_dir = report_dir;
  const consolidation::ConsolidationRun r = consolidation::run_consolidation(conn, project_id, options);
  std::cout << "Consolidation run " << r.run_id << ": " << r.abstractions_created.size() << " abstraction(s) written, "
            << r.facts_demoted.size() << " fact(s) demoted, " << r.skipped.size() << " cluster(s) skipped, "
            << r.llm_calls << " LLM call(s) in " << common::float_repr(r.wall_seconds) << "s.\n"
            << "Report: " << report_dir.string() << "\n"
            << "Undo:   " << consolidation::undo_command(r.run_id) << std::endl;
}

}  // namespace

void _cmd_consolidate(const ParsedArgs& args) {
  auto conn = core::storage::open_core_file(core::storage::get_db_path());
  try {
    if (const auto run_id = args.integer("undo")) {
      undo(conn, *run_id);
    } else {
      run(conn, args.text("project").value_or("default"));
    }
  } catch (const consolidation::NothingToConsolidate&) {
    std::cout << "Nothing to consolidate: project " << common::py_repr(args.text("project").value_or("default"))
              << " has no active facts that could be grouped." << std::endl;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "consolidate failed: " << e.what() << std::endl;
    conn.close();
    exit_with(1);
  }
  conn.close();
}

}  // namespace programs::cli
