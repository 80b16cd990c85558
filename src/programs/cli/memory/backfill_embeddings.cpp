// `backfill-embeddings [--project P] [--max-embeds N] [--max-seconds S]`:
// one bounded pass that re-embeds, with the local model server's embedding
// model, the ledger rows of ingest envelopes committed with hash embeddings
// ("hash_v1"). Only embedding values are rewritten. Rows whose embedding
// fails are counted, not fatal; any other failure ends with status 1.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/json_text.hpp"
#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "core/storage/db.hpp"
#include "engine/memory/code/code_recall/embed_backfill.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace programs::cli {

namespace {

namespace code_recall = engine::memory::code_recall;
namespace llm = engine::memory::llm;

void run(core::Connection& conn, const ParsedArgs& args) {
  const auto config = std::make_shared<const engine::memory::LocalRuntimeConfig>(
      engine::memory::V6Config::load());
  const llm::EmbedFn embed = llm::make_embed_fn(config);
  std::optional<std::string> project = args.text("project");
  if (project && project->empty()) project.reset();
  const code_recall::BackfillResult r =
      code_recall::run_backfill(conn, [&embed](const std::string& text) { return embed(text); }, project,
                                args.integer("max_embeds").value_or(200), args.decimal("max_seconds").value_or(120.0));
  std::cout << "re-embedded " << r.rows_reembedded << " row(s); " << r.envelopes_completed
            << " envelope(s) completed, " << r.envelopes_partial << " partial, " << r.errors << " error(s) in "
            << common::float_repr(r.wall_seconds) << "s";
  if (r.budget_hit) std::cout << " (stopped: " << *r.budget_hit << ")";
  std::cout << std::endl;
}

}  // namespace

void _cmd_backfill_embeddings(const ParsedArgs& args) {
  auto conn = core::storage::open_core_file(core::storage::get_db_path());
  try {
    run(conn, args);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "backfill-embeddings failed: " << e.what() << std::endl;
    conn.close();
    exit_with(1);
  }
  conn.close();
}

}  // namespace programs::cli
