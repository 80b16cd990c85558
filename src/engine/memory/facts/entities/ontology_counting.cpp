#include "engine/memory/facts/entities/ontology_counting.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::memory::entities {

namespace {

std::string collapse(std::string_view text) {
  std::string out;
  for (const auto& piece : common::split_whitespace(common::lower(text))) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

int source_rank(std::string_view source) {
  if (source == "manual" || source == "external") return 4;
  if (source == "graph") return 3;
  if (source == "ledger-shape") return 1;
  return 2;
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& TYPE_PARENTS() {
  static const std::map<std::string, std::vector<std::string>> parents = {
      {"person", {"agent"}},    {"organization", {"agent"}}, {"agent", {"entity"}},     {"place", {"entity"}},
      {"object", {"entity"}},   {"event", {"occurrence"}},   {"state", {"occurrence"}}, {"occurrence", {"entity"}},
      {"entity", {}},           {"unknown", {}}};
  return parents;
}

const std::set<std::string>& SEMANTIC_LEAF_TYPES() {
  static const std::set<std::string> leaves = {"person", "organization", "place", "object", "event", "state", "unknown"};
  return leaves;
}

const std::set<std::string>& _STATEFUL_EVENTS() {
  static const std::set<std::string> stateful = {"preference_statement", "possession", "statement", "measurement"};
  return stateful;
}

std::set<std::string> type_closure(std::string_view semantic_type) {
  const std::string kind = common::lower(common::strip(semantic_type));
  const auto& parents = TYPE_PARENTS();
  if (!parents.count(kind))
    throw ValueError("type is outside the semantic lattice: " + common::py_repr(semantic_type));
  std::set<std::string> out{kind};
  std::vector<std::string> work{kind};
  while (!work.empty()) {
    const std::string current = work.back();
    work.pop_back();
    for (const auto& parent : parents.at(current))
      if (out.insert(parent).second) work.push_back(parent);
  }
  return out;
}

bool is_semantic_subtype(std::string_view child, std::string_view parent) {
  const std::string wanted = common::lower(common::strip(parent));
  return type_closure(child).count(wanted) > 0;
}

void register_entity_type(core::Connection& conn, std::optional<std::string_view> entity,
                          std::string_view semantic_type, std::string_view source, double confidence,
                          std::optional<std::string_view> project_id) {
  const std::string pid = fact_ledger::require_project_id(project_id);
  const std::string kind = common::lower(common::strip(semantic_type));
  if (!SEMANTIC_LEAF_TYPES().count(kind))
    throw ValueError("unsupported semantic type " + common::py_repr(semantic_type));
  const std::string canonical = collapse(entity.value_or(""));
  if (canonical.empty()) throw ValueError("entity is required");
  // min(1.0, NaN) keeps 1.0, as the comparison with NaN is false.
  const double conf = std::max(0.0, confidence < 1.0 ? confidence : 1.0);
  conn.execute(
      "INSERT INTO fl_entity_semantic_types(project_id,entity,semantic_type,source,confidence) VALUES (?,?,?,?,?) "
      "ON CONFLICT(project_id,entity,semantic_type,source) DO UPDATE SET confidence=excluded.confidence",
      {pid, canonical, kind, source, conf});
  ledger::commit_write(conn);
}

namespace {

struct TypeGroup {
  std::string pid, entity;
  bool all_stateful = true, none_stateful = true;
};

const std::string* text_of(const core::Value& v) {
  return v.type() == core::Value::Type::text ? &v.as_text() : nullptr;
}

// SQLite's own lower(): ASCII letters only.
std::string sqlite_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The (project, lower(entity)) groups of the qualifying facts, in the order
// of GROUP BY over the two texts (byte order), grouped here in one scan
// instead of through a temporary tree of every row. A stored value that is
// not text (which the schema does not write) sends the grouping back to SQL.
std::optional<std::vector<TypeGroup>> scan_type_groups(core::Connection& conn) {
  static const std::set<std::string, std::less<>> stateful_types = {"preference_statement", "possession", "statement",
                                                                    "measurement"};
  std::unordered_map<std::string, std::size_t> slot;
  std::vector<TypeGroup> groups;
  for (const auto& row : conn.query("SELECT COALESCE(project_id,'default'), entity, event_type, aspect "
                                    "FROM fl_fact_events WHERE row_state IN ('active','superseded') "
                                    "AND dedup_of IS NULL")) {
    const std::string *pid = text_of(row[0]), *entity = text_of(row[1]), *type = text_of(row[2]),
                      *aspect = text_of(row[3]);
    if (!pid || !entity || !type || !aspect) return std::nullopt;
    std::string lowered = sqlite_lower(*entity);
    std::string key = std::to_string(pid->size()) + ':' + *pid + lowered;
    const auto [it, fresh] = slot.emplace(std::move(key), groups.size());
    if (fresh) groups.push_back(TypeGroup{*pid, std::move(lowered)});
    const bool stateful = stateful_types.count(*type) > 0 || *aspect == "habitual";
    auto& g = groups[it->second];
    g.all_stateful = g.all_stateful && stateful;
    g.none_stateful = g.none_stateful && !stateful;
  }
  std::sort(groups.begin(), groups.end(), [](const TypeGroup& a, const TypeGroup& b) {
    return std::tie(a.pid, a.entity) < std::tie(b.pid, b.entity);
  });
  return groups;
}

std::vector<TypeGroup> sql_type_groups(core::Connection& conn) {
  std::vector<TypeGroup> groups;
  for (const auto& group : conn.query(
           "SELECT COALESCE(project_id,'default') AS pid, lower(entity) AS ent, min(st), max(st) FROM (SELECT "
           "project_id, entity, (event_type IN ('preference_statement','possession','statement','measurement') OR "
           "aspect='habitual') AS st FROM fl_fact_events WHERE row_state IN ('active','superseded') AND dedup_of IS "
           "NULL) GROUP BY pid, ent"))
    groups.push_back(TypeGroup{group[0].as_text(), group[1].as_text(), group[2].as_int() == 1, group[3].as_int() == 0});
  return groups;
}

}  // namespace

namespace {

// The ledger-shape refresh's work list, beside the ledger and not part of its
// format: the (project, lower(entity)) groups whose facts or stored type rows
// changed since the last refresh (both the old and the new group of a changed
// fact). A group's row depends on its own facts alone, so every other group
// already holds what a refresh over all groups would write. Filled with every
// group when it is created.
//
// Beside it, the qualifying facts indexed by group and shape
// (`erw_fact_type_shape`: 2 a fact of no type or aspect, 1 stateful, 0 not),
// so that a group's row comes from three look-ups, however many facts the
// group has gathered.
#define QS_FACT_SHAPE                                                                                          \
  "CASE WHEN event_type IS NULL OR aspect IS NULL THEN 2 WHEN event_type IN ('preference_statement', "         \
  "'possession', 'statement', 'measurement') OR aspect = 'habitual' THEN 1 ELSE 0 END"
#define QS_QUALIFYING "row_state IN ('active','superseded') AND dedup_of IS NULL"
constexpr std::array<std::string_view, 9> kTypeWorkList = {
    "CREATE TABLE IF NOT EXISTS erw_types_dirty (project_id TEXT NOT NULL, entity TEXT NOT NULL, "
    "PRIMARY KEY (project_id, entity)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS erw_fact_lower_entity ON fl_fact_events(lower(entity))",
    "CREATE INDEX IF NOT EXISTS erw_fact_type_shape ON fl_fact_events(COALESCE(project_id,'default'), lower(entity), "
    QS_FACT_SHAPE ") WHERE " QS_QUALIFYING,
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_types_fact_ai AFTER INSERT ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO erw_types_dirty
        VALUES (COALESCE(new.project_id,'default'), COALESCE(lower(new.entity), char(1)));
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_types_fact_au AFTER UPDATE OF
    project_id, entity, event_type, aspect, row_state, dedup_of ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO erw_types_dirty
        VALUES (COALESCE(old.project_id,'default'), COALESCE(lower(old.entity), char(1))),
               (COALESCE(new.project_id,'default'), COALESCE(lower(new.entity), char(1)));
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_types_fact_ad AFTER DELETE ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO erw_types_dirty
        VALUES (COALESCE(old.project_id,'default'), COALESCE(lower(old.entity), char(1)));
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_types_row_ai AFTER INSERT ON fl_entity_semantic_types
    WHEN new.source = 'ledger-shape' AND new.entity IS NOT NULL BEGIN
    INSERT OR IGNORE INTO erw_types_dirty VALUES (COALESCE(new.project_id,'default'), new.entity);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_types_row_au AFTER UPDATE ON fl_entity_semantic_types BEGIN
    INSERT OR IGNORE INTO erw_types_dirty SELECT COALESCE(old.project_id,'default'), old.entity
        WHERE old.source = 'ledger-shape' AND old.entity IS NOT NULL;
    INSERT OR IGNORE INTO erw_types_dirty SELECT COALESCE(new.project_id,'default'), new.entity
        WHERE new.source = 'ledger-shape' AND new.entity IS NOT NULL;
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_types_row_ad AFTER DELETE ON fl_entity_semantic_types
    WHEN old.source = 'ledger-shape' AND old.entity IS NOT NULL BEGIN
    INSERT OR IGNORE INTO erw_types_dirty VALUES (COALESCE(old.project_id,'default'), old.entity);
END)SQL",
};

std::int64_t type_work_list_objects(core::Connection& conn) {
  return conn
      .scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('erw_types_dirty', 'erw_fact_lower_entity', "
              "'erw_types_fact_ai', 'erw_types_fact_au', 'erw_types_fact_ad', 'erw_types_row_ai', 'erw_types_row_au', "
              "'erw_types_row_ad', 'erw_fact_type_shape')")
      ->as_int();
}

// One group's new row against its stored ones: rewritten unless its only
// stored row already is the new one. A group without qualifying facts keeps
// what it has, as in a refresh over all groups. False, writing nothing, for
// a group with a fact of no type or aspect, which the whole refresh reads by
// SQL's rules.
bool refresh_type_group(core::Connection& conn, const std::string& pid, const std::string& entity) {
#define QS_SHAPE_FOUND(shape)                                                                                   \
  "EXISTS (SELECT 1 FROM fl_fact_events WHERE COALESCE(project_id,'default') = ?1 AND lower(entity) = ?2 AND " \
  QS_QUALIFYING " AND " QS_FACT_SHAPE " = " shape ")"
  const auto found = *conn.query_one(
      "SELECT " QS_SHAPE_FOUND("2") ", " QS_SHAPE_FOUND("1") ", " QS_SHAPE_FOUND("0"), {pid, entity});
#undef QS_SHAPE_FOUND
  if (found[0].as_int()) return false;
  const bool stateful = found[1].as_int() != 0, other = found[2].as_int() != 0;
  if (!stateful && !other) return true;
  const bool all_stateful = !other, none_stateful = !stateful;
  const std::string kind = all_stateful ? "state" : none_stateful ? "event" : "unknown";
  const double confidence = all_stateful || none_stateful ? 0.95 : 0.0;
  const auto stored = conn.query("SELECT semantic_type, confidence FROM fl_entity_semantic_types "
                                 "WHERE entity=? AND source='ledger-shape' AND project_id=?",
                                 {entity, pid});
  if (stored.size() == 1 && stored[0][0].as_text() == kind && stored[0][1].as_double() == confidence) return true;
  conn.execute("DELETE FROM fl_entity_semantic_types WHERE entity=? AND source='ledger-shape' AND project_id=?",
               {entity, pid});
  conn.execute(
      "INSERT INTO fl_entity_semantic_types(project_id,entity,semantic_type,source,confidence) VALUES (?,?,?, "
      "'ledger-shape', ?)",
      {pid, entity, kind, confidence});
  return true;
}
#undef QS_QUALIFYING
#undef QS_FACT_SHAPE

}  // namespace

void apply_ledger_type_work_list(core::Connection& conn) {
  if (type_work_list_objects(conn) == static_cast<std::int64_t>(kTypeWorkList.size())) return;
  const bool fresh = !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'erw_types_dirty'");
  for (const auto statement : kTypeWorkList) conn.execute(statement);
  if (fresh)
    conn.execute("INSERT OR IGNORE INTO erw_types_dirty SELECT DISTINCT COALESCE(project_id,'default'), lower(entity) "
                 "FROM fl_fact_events WHERE entity IS NOT NULL");
  ledger::commit_write(conn);
}

void refresh_changed_ledger_types(core::Connection& conn) {
  if (type_work_list_objects(conn) != static_cast<std::int64_t>(kTypeWorkList.size())) {
    refresh_ledger_types(conn);
    return;
  }
  // A changed fact without an entity (listed as char(1)) or a group with a
  // fact of no type or aspect: the whole refresh, which groups such facts by
  // SQL alone.
  bool whole = conn.query_one("SELECT 1 FROM erw_types_dirty WHERE entity = char(1) LIMIT 1").has_value();
  // Groups rewritten before such a group hold what the whole refresh writes.
  if (!whole)
    for (const auto& row : conn.query("SELECT project_id, entity FROM erw_types_dirty ORDER BY project_id, entity"))
      if (!refresh_type_group(conn, row[0].as_text(), row[1].as_text())) {
        whole = true;
        break;
      }
  if (whole) refresh_ledger_types(conn);
  conn.execute("DELETE FROM erw_types_dirty");
  ledger::commit_write(conn);
}

std::int64_t refresh_ledger_types(core::Connection& conn) {
  // Each (project, lower(entity)) group of the qualifying facts has its
  // "ledger-shape" rows deleted and its one new row inserted; the result is
  // the number of rows deleted plus inserted. A group whose only stored row
  // already is the new one counts the same but is not rewritten: the rows
  // that remain are identical, and an activation over unchanged facts
  // writes nothing.
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, double>>> stored;
  for (const auto& row : conn.query("SELECT COALESCE(project_id,'default'), entity, semantic_type, confidence FROM "
                                    "fl_entity_semantic_types WHERE source='ledger-shape'"))
    stored[{row[0].as_text(), row[1].as_text()}].emplace_back(row[2].as_text(), row[3].as_double());
  std::int64_t changes = 0;
  auto groups = scan_type_groups(conn);
  if (!groups) groups = sql_type_groups(conn);
  for (const auto& group : *groups) {
    const std::string& pid = group.pid;
    const std::string& entity = group.entity;
    const bool all_stateful = group.all_stateful, none_stateful = group.none_stateful;
    const std::string kind = all_stateful ? "state" : none_stateful ? "event" : "unknown";
    const double confidence = all_stateful || none_stateful ? 0.95 : 0.0;
    const auto it = stored.find({pid, entity});
    const std::size_t old_rows = it == stored.end() ? 0 : it->second.size();
    changes += static_cast<std::int64_t>(old_rows) + 1;
    if (old_rows == 1 && it->second[0] == std::pair(kind, confidence)) continue;
    // project_id is NOT NULL in this table, so comparing it directly means
    // the same as through COALESCE and lets the key's index find the rows;
    // through COALESCE every delete scanned the table, and the first
    // activation of a large ledger took seconds.
    conn.execute("DELETE FROM fl_entity_semantic_types WHERE entity=? AND source='ledger-shape' AND project_id=?",
                 {entity, pid});
    conn.execute(
        "INSERT INTO fl_entity_semantic_types(project_id,entity,semantic_type,source,confidence) VALUES (?,?,?, "
        "'ledger-shape', ?)",
        {pid, entity, kind, confidence});
  }
  ledger::commit_write(conn);
  return changes;
}

std::set<std::string> semantic_types(core::Connection& conn, const std::vector<std::string>& entities,
                                     std::optional<std::string_view> project_id) {
  if (entities.empty()) return {};
  const std::string pid = fact_ledger::require_project_id(project_id);
  std::vector<core::Value> params;
  std::string marks;
  for (const auto& entity : entities) {
    if (entity.empty()) continue;
    params.emplace_back(collapse(entity));
    marks += marks.empty() ? "?" : ",?";
  }
  if (params.empty()) return {};
  // project_id is NOT NULL here: the direct comparison lets the key's index
  // serve the lookup.
  params.emplace_back(pid);
  struct Choice {
    int rank = -1;
    double confidence = -1.0;
    std::string type;
  };
  std::map<std::string, Choice> chosen;
  for (const auto& row : conn.query("SELECT entity,semantic_type,source,confidence FROM fl_entity_semantic_types "
                                    "WHERE entity IN (" + marks + ") AND project_id=? ORDER BY "
                                    "confidence DESC",
                                    params)) {
    const Choice candidate{source_rank(row[2].as_text()), row[3].as_double(), row[1].as_text()};
    Choice& current = chosen[row[0].as_text()];
    if (std::pair(candidate.rank, candidate.confidence) > std::pair(current.rank, current.confidence))
      current = candidate;
  }
  std::set<std::string> out;
  for (const auto& [entity, choice] : chosen)
    if (choice.type != "unknown") out.insert(choice.type);
  return out;
}

std::pair<std::string, std::string> dispatch_count_type(core::Connection& conn,
                                                        const std::vector<std::string>& entities,
                                                        std::string_view fallback,
                                                        std::optional<std::string_view> project_id) {
  const auto kinds = semantic_types(conn, entities, project_id);
  if (kinds == std::set<std::string>{"person"}) return {"referents", "ontology:person"};
  if (kinds == std::set<std::string>{"event"}) return {"events", "ontology:event"};
  if (kinds == std::set<std::string>{"state"}) return {"state", "ontology:state"};
  return {std::string(fallback), "question-fallback"};
}

}  // namespace engine::memory::entities
