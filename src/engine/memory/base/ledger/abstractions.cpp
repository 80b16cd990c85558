/*
 * Turns a NewAbstraction into one active row of the abstractions table: the checks come first,
 * then the evidence count and its confidence band are derived from the provenance list, and the
 * commit is optional so that a caller can join the insert to other writes.
 */
#include "engine/memory/base/ledger/abstractions.hpp"

#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/ledger/assertions.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/clock.hpp"
#include "engine/memory/base/ledger/values.hpp"

namespace engine::memory::ledger {

using core::Value;

std::int64_t create_abstraction(core::Connection& conn, std::string_view project_id,
                                const NewAbstraction& abstraction) {
  if (abstraction.level != "abstraction" && abstraction.level != "prior") {
    throw ValueError("unknown level " + common::py_repr(abstraction.level));
  }
  // Must stay ahead of the next line, which dereferences the optional list; an absent list throws
  // here.
  const std::string provenance = _require_provenance(abstraction.source_fact_ids, "source_fact_ids");
  // Repeated ids count too: {4, 4, 9} gives 3, which `_confidence_for` maps to "med" although only
  // two facts stand behind it.
  const auto evidence = static_cast<std::int64_t>(abstraction.source_fact_ids->size());
  const bool has_episodes = abstraction.source_episode_ids && !abstraction.source_episode_ids->empty();
  auto cur = conn.execute(
      "INSERT INTO abstractions (project_id, level, text, embedding, source_fact_ids, source_episode_ids, "
      "created_at, evidence_count, confidence, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'active')",
      {Value(project_id), Value(abstraction.level), Value(abstraction.text),
       abstraction.embedding ? Value(core::Blob{*abstraction.embedding}) : Value(), Value(provenance),
       has_episodes ? Value(id_list_json(*abstraction.source_episode_ids)) : Value(), Value(_now()),
       Value(evidence), Value(_confidence_for(evidence))});
  const std::int64_t id = cur.lastrowid();
  if (abstraction.commit) commit_write(conn);
  return id;
}

}  // namespace engine::memory::ledger
