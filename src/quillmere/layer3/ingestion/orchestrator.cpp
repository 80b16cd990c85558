/*
 * Keeps one opt-in decision per project in the project_opt_in table and blocks work on projects
 * that have not opted in. Rows are keyed by the normalized path text. The writer normalizes the
 * path itself, while the two lookups by path compare the string as given, so callers must pass
 * them the output of the same normalization or an existing row is missed.
 */
#include "quillmere/layer3/ingestion/orchestrator.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "quillmere/layer3/ingestion/text.hpp"

namespace quillmere::layer3::ingestion {

namespace fs = std::filesystem;

namespace {

// An absent list and an empty one both become SQL NULL, so the table does not tell them apart;
// other lists are stored as JSON array text.
std::optional<std::string> encode_dirs(const std::optional<std::vector<std::string>>& dirs) {
  if (!dirs || dirs->empty()) return std::nullopt;
  nlohmann::json array = nlohmann::json::array();
  for (const auto& dir : *dirs) array.push_back(dir);
  return common::dumps(array, common::json_style::standard);
}

}  // namespace

std::string normalize_project_path(const fs::path& project_path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(project_path, ec);
  if (ec) absolute = fs::current_path() / project_path;
  // Resolves symlinks in the part of the path that exists and tidies the rest lexically, so a
  // project directory need not exist to get a key.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string out = resolved.native();
  while (out.size() > 1 && out.back() == fs::path::preferred_separator) out.pop_back();
  return out;
}

void record_opt_in(quillmere::Connection& conn, const fs::path& project_path, const OptInChoice& choice) {
  const std::string path = normalize_project_path(project_path);
  // Checked before the SQL runs, so a bad state throws with nothing written.
  if (choice.state != OPT_IN_STATE_OPTED_IN && choice.state != OPT_IN_STATE_OPTED_OUT &&
      choice.state != OPT_IN_STATE_PENDING)
    throw std::invalid_argument("invalid opt-in state: " + choice.state);
  auto added = encode_dirs(choice.user_added_dirs);
  auto excluded = encode_dirs(choice.user_excluded_dirs);
  // A repeated decision replaces the whole row: recording again without directory lists sets both
  // columns to NULL instead of keeping the earlier ones.
  conn.execute(
      "INSERT INTO project_opt_in (project_path, state, user_added_dirs, user_excluded_dirs) "
      "VALUES (?, ?, ?, ?) "
      "ON CONFLICT (project_path) DO UPDATE SET "
      "state = excluded.state, "
      "decided_at = CURRENT_TIMESTAMP, "
      "user_added_dirs = excluded.user_added_dirs, "
      "user_excluded_dirs = excluded.user_excluded_dirs",
      {path, choice.state, added, excluded});
  conn.commit();
}

void require_opt_in(quillmere::Connection& conn, const std::string& normalized_project_path) {
  auto row = conn.query_one("SELECT state FROM project_opt_in WHERE project_path = ?", {normalized_project_path});
  if (!row)
    throw OptInRequired("Hard Rule 70: project_opt_in row missing for " + normalized_project_path +
                        "; call `record_opt_in(...)` first.");
  const auto& state = (*row)[0];
  // The type is tested before as_text(), so NULL and non-text states are refused like any other
  // state but opted in.
  if (state.is_null() || state.type() != quillmere::Value::Type::text || state.as_text() != OPT_IN_STATE_OPTED_IN) {
    std::string shown = state.is_null() ? "None"
                        : state.type() == quillmere::Value::Type::text ? common::py_repr(state.as_text())
                                                                        : "<non-text state>";
    throw OptInRequired("Hard Rule 70: project_opt_in.state == " + shown + " for " + normalized_project_path +
                        "; backfill blocked.");
  }
}

std::optional<std::string> opt_in_state(quillmere::Connection& conn, const std::string& normalized_project_path) {
  // nullopt means that no row exists; a row whose state is NULL yields the text "None".
  auto row = conn.query_one("SELECT CAST(state AS TEXT) FROM project_opt_in WHERE project_path = ?",
                            {normalized_project_path});
  if (!row) return std::nullopt;
  return (*row)[0].is_null() ? std::string("None") : (*row)[0].as_text();
}

std::vector<std::string> opted_in_paths(quillmere::Connection& conn) {
  std::vector<std::string> paths;
  // The state is spelled out in the SQL, so it must stay in step with OPT_IN_STATE_OPTED_IN.
  // Without ORDER BY, callers cannot rely on the order of the paths.
  for (const auto& row : conn.execute("SELECT project_path FROM project_opt_in WHERE state = 'opted_in'").fetchall())
    paths.push_back(row[0].as_text());
  return paths;
}

}  // namespace quillmere::layer3::ingestion
