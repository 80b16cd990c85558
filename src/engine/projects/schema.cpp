/*
 * Creates the project registry's two tables and their indexes as one script, between two commits
 * on the caller's connection.
 */
#include "engine/projects/schema.hpp"

#include <string>

#include "engine/projects/operations_table.hpp"
#include "engine/projects/registry_table.hpp"

namespace engine::projects {

void apply_orvo_schema(core::Connection& conn) {
  conn.commit();
  conn.executescript(std::string(REGISTRY_TABLE_SQL) + std::string(OPERATIONS_TABLE_SQL));
  conn.commit();
}

}  // namespace engine::projects
