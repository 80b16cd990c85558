/*
 * Settles which project a context request means and turns the paths in a pack into
 * project-relative ones. The list built from the registry and the index counts is what project
 * resolution searches, so it is made first. Delivery then takes a finished block, finds the
 * project's root through the registry and rewrites both the file tags in the text and the path
 * list against it. No state is kept between calls apart from one compiled pattern.
 */
#include "engine/mcp_tools/project_delivery.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "core/storage/codebase_store.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "engine/errors.hpp"
#include "engine/projects/active_project.hpp"
#include "engine/projects/registry_table.hpp"

namespace engine::mcp_tools {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Ids read from the count queries may be stored as numbers; as text, an integer 42 and a registry
// id "42" fall under one key.
std::string trimmed_text(const core::Value& v) {
  if (v.is_null()) return "";
  if (v.type() == core::Value::Type::integer) return std::to_string(v.as_int());
  if (v.type() == core::Value::Type::real) return common::float_repr(v.as_double());
  return std::string(common::strip(v.as_text()));
}

// The relative form of one raw path, or nullopt.
std::optional<std::string> relative_path(const fs::path& root, std::string_view raw) {
  fs::path p(std::string(common::strip(raw)));
  if (!p.is_absolute()) {
    // A relative path is never resolved against the root, so one with a ".." part is refused
    // outright, even "src/../a.cpp".
    for (const auto& part : p)
      if (part == "..") return std::nullopt;
    return p.generic_string();
  }
  std::error_code ec;
  // Links are resolved here because the root is canonical too; the weak form also accepts a file
  // that no longer exists.
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  // Compared part by part, not as strings: under root /w/app, /w/app2/x fails at "app2", though
  // its text begins with the root's.
  auto r = root.begin();
  auto q = resolved.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (q == resolved.end() || *q != *r) return std::nullopt;
  }
  fs::path rel;
  for (; q != resolved.end(); ++q)
    if (!q->empty()) rel /= *q;
  return rel.empty() ? std::string(".") : rel.generic_string();
}

// Three groups, so that only the path between the quotes is replaced and later attributes such as
// the line range stay.
const common::Regex& file_tag_re() {
  static const common::Regex re(R"((<file\s+path=")([^"]+)("))");
  return re;
}

}  // namespace

Json _available_projects(core::Connection& conn) {
  std::map<std::string, std::int64_t> counts;
  struct Registered {
    std::string path;
    bool enabled;
  };
  std::map<std::string, Registered> registered;
  try {
    for (const auto& row : projects::all_rows(conn)) {
      const std::string id(common::strip(row.project_id));
      if (id.empty()) continue;
      // Starting at zero keeps a registered project in the list before anything of it is indexed.
      counts.emplace(id, 0);
      registered[id] = Registered{row.project_path, row.enabled};
    }
  } catch (const core::OperationalError&) {
    // Without a readable registry the ids come from the index counts alone.
    registered.clear();
    counts.clear();
  }
  for (auto* reader : {&core::storage::file_counts_by_project, &core::indexing::chunk_counts_by_project}) {
    // Caught per reader, so a failure of one count still leaves the other; the two are summed.
    try {
      for (const auto& [id_value, n] : reader(conn)) {
        const std::string id = trimmed_text(id_value);
        if (!id.empty()) counts[id] += n;
      }
    } catch (const core::OperationalError&) {
    }
  }
  std::vector<std::string> ids;
  for (const auto& [id, n] : counts)
    if (registered.empty() || registered.count(id)) ids.push_back(id);
  // Most rows first, ties by id: a=5, b=5, c=9 gives c, a, b.
  std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    if (counts[a] != counts[b]) return counts[a] > counts[b];
    return a < b;
  });
  Json out = Json::array();
  for (const auto& id : ids) {
    Json entry{{"project_id", id}, {"indexed_rows", counts[id]}};
    if (auto it = registered.find(id); it != registered.end()) {
      entry["project_path"] = it->second.path;
      entry["watch_enabled"] = it->second.enabled;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Throws ValueError for an id without an enabled root, and filesystem_error when the directory
// does not exist; delivery catches both.
fs::path _managed_project_root(core::Connection& conn, const std::string& project_id) {
  auto root = projects::enabled_project_root(conn, project_id);
  if (!root) throw ValueError("Unknown or disabled project_id: " + project_id);
  return fs::canonical(fs::absolute(fs::path(*root)));
}

std::optional<std::string> _active_project_id(core::Connection& conn) {
  try {
    auto row = projects::active_project(conn);
    if (!row) return std::nullopt;
    std::string id(common::strip(row->project_id));
    if (id.empty()) return std::nullopt;
    return id;
  } catch (const core::OperationalError&) {
    return std::nullopt;
  }
}

std::pair<std::optional<std::string>, std::string> _resolve_context_project(core::Connection& conn,
                                                                            const std::string& requested,
                                                                            const Json& projects) {
  std::vector<std::string> available;
  for (const auto& entry : projects) {
    const Json& id = entry.value("project_id", Json());
    if (!id.is_string()) continue;
    std::string t(common::strip(id.get<std::string>()));
    if (!t.empty()) available.push_back(std::move(t));
  }
  auto listed = [&](const std::string& id) { return std::find(available.begin(), available.end(), id) != available.end(); };
  // An explicit id is returned as given, without a look at the list. "default" counts as explicit
  // only when listed; otherwise it goes on like an empty request.
  if (!requested.empty() && requested != "default") return {requested, "explicit"};
  if (requested == "default" && listed("default")) return {"default", "explicit_registered_default"};
  // An active project missing from the list is passed over, and the choice falls to the list's
  // size.
  if (auto active = _active_project_id(conn); active && listed(*active)) return {*active, "active_workspace"};
  if (available.size() == 1) return {available.front(), "only_registered_project"};
  if (available.empty()) return {"default", "legacy_default"};
  return {std::nullopt, "selection_required"};
}

Json _project_relative_context_delivery(core::Connection& conn, const std::string& project_id,
                                        const Json& block) {
  Json copy = block;
  std::string text;
  if (auto it = block.find("block_text"); it != block.end() && it->is_string()) text = it->get<std::string>();
  if (text.empty()) {
    copy["source_paths"] = Json::array();
    return copy;
  }
  fs::path root;
  try {
    root = _managed_project_root(conn, project_id);
  } catch (const ValueError&) {
    // With no usable root the block goes back unchanged, its hash and token count still matching
    // its text.
    return copy;
  } catch (const fs::filesystem_error&) {
    return copy;
  } catch (const core::Error&) {
    return copy;
  }
  std::vector<std::string> delivered;
  // Keeps first-seen order without duplicates: tag paths first, then those named only in the
  // block's list.
  auto add = [&](const std::string& p) {
    if (std::find(delivered.begin(), delivered.end(), p) == delivered.end()) delivered.push_back(p);
  };
  std::string out;
  std::size_t last = 0;
  for (const auto& m : file_tag_re().find_all(text)) {
    out.append(text, last, m.start() - last);
    auto rel = relative_path(root, m.str(2));
    if (!rel) {
      // A tag whose path has no relative form stays as it was, and its path is not added to the
      // list.
      out += m.str(0);
    } else {
      add(*rel);
      out += std::string(m.str(1)) + *rel + std::string(m.str(3));
    }
    last = m.end();
  }
  out.append(text, last, std::string::npos);
  if (auto it = block.find("source_paths"); it != block.end() && it->is_array()) {
    for (const auto& p : *it) {
      const std::string raw = p.is_string() ? p.get<std::string>() : p.dump();
      if (auto rel = relative_path(root, raw)) add(*rel);
    }
  }
  // Added only when the text does not already begin with it, so delivering a block twice does not
  // repeat the notice.
  if (out.rfind(PATH_NOTICE, 0) != 0) out = std::string(PATH_NOTICE) + out;
  copy["block_text"] = out;
  copy["source_paths"] = delivered;
  // Count and hash follow the final text, notice included, so they must come after every rewrite.
  // 4003 code points give 1000 tokens, and fewer than 8 give 1.
  copy["token_count"] = std::max<std::int64_t>(1, static_cast<std::int64_t>(common::cp_len(out)) / 4);
  copy["block_hash"] = common::sha256_hex(out).substr(0, 16);
  return copy;
}

}  // namespace engine::mcp_tools
