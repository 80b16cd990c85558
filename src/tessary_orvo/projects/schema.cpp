#include "tessary_orvo/projects/schema.hpp"

#include <string>

#include "tessary_orvo/projects/operations_table.hpp"
#include "tessary_orvo/projects/registry_table.hpp"

namespace tessary_orvo::projects {

void apply_orvo_schema(quillmere::Connection& conn) {
  conn.commit();
  conn.executescript(std::string(REGISTRY_TABLE_SQL) + std::string(OPERATIONS_TABLE_SQL));
  conn.commit();
}

}  // namespace tessary_orvo::projects
