#include "engine/memory/code/change_awareness/dirty_marks.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/code/code_recall/change_policy.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::memory::change_awareness {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// lower() of the scripting world; ASCII text (paths, identifiers, almost
// always) lower-cases byte by byte with the same result.
std::string lower_text(std::string_view text) {
  return is_ascii(text) ? common::ascii_lower(text) : common::lower(text);
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// lower(text) == lowered, without building lower(text) for ASCII text.
bool lower_equals(std::string_view text, const std::string& lowered) {
  if (!is_ascii(text)) return common::lower(text) == lowered;
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower_char(text[i]) != lowered[i]) return false;
  return true;
}

// The event side of the dependency test, lower-cased once per event.
class EventMatcher {
 public:
  EventMatcher(std::string_view path, const std::vector<std::string>& symbols, bool scope_precise)
      : path_(lower_text(path)), name_(lower_text(basename_view(path))), precise_(scope_precise && !symbols.empty()) {
    for (const auto& s : symbols) symbols_.insert(lower_text(s));
  }

  // A recorded file matches the changed path when their file names are equal
  // ignoring case (an absolute editor path against a relative or bare
  // mention), or the whole texts are.
  bool file_matches(std::string_view file) const {
    return lower_equals(basename_view(file), name_) || lower_equals(file, path_);
  }

  bool depends(std::optional<std::string_view> files_json, std::optional<std::string_view> symbols_json) const {
    if (precise_) return symbol_match(symbols_json);
    bool hit = false;
    visit_loads(files_json, [&](std::string_view f) { return !(hit = file_matches(f)); });
    return hit || (!symbols_.empty() && symbol_match(symbols_json));
  }

 private:
  bool symbol_match(std::optional<std::string_view> symbols_json) const {
    bool hit = false;
    thread_local std::string key;
    visit_loads(symbols_json, [&](std::string_view s) {
      if (is_ascii(s)) {
        key.assign(s);
        for (auto& c : key) c = ascii_lower_char(c);
      } else {
        key = common::lower(s);
      }
      return !(hit = symbols_.contains(key));
    });
    return hit;
  }

  std::string path_, name_;
  std::unordered_set<std::string> symbols_;
  bool precise_;
};

std::optional<std::string_view> opt_view(const core::Value& v) {
  if (v.is_null()) return std::nullopt;
  return std::string_view(v.as_text());
}

bool widening_wanted(const FileChangeEvent& event) {
  LocalRuntimeConfig config;
  try {
    config = LocalRuntimeConfig::load();
  } catch (const std::exception&) {
    return false;  // an unusable configuration file means the defaults: no widening
  }
  if (!config.dependency_staleness_propagation) return false;
  return !config.dependency_staleness_respects_change_class || _event_propagates_to_callers(event);
}

// Flags the hits of one table (a program constant); returns their number.
std::int64_t mark_table(core::Connection& conn, const std::string& table, std::string_view project_id,
                        const EventMatcher& matcher, const std::string& timestamp) {
  nlohmann::ordered_json hits = nlohmann::ordered_json::array();
  auto cur = conn.execute("SELECT id, referenced_files, referenced_symbols, recorded_at FROM " + table +
                              " WHERE project_id = ? AND status = 'active' AND dirty = 0",
                          {project_id});
  while (auto row = cur.fetchone()) {
    const core::Value& recorded = (*row)[3];
    // Recorded in the same second as the change counts: <=, as text.
    if (!recorded.is_null() && recorded.as_text() > timestamp) continue;
    if (matcher.depends(opt_view((*row)[1]), opt_view((*row)[2]))) hits.push_back((*row)[0].as_int());
  }
  if (hits.empty()) return 0;
  // One statement for all hits.
  conn.execute("UPDATE " + table + " SET dirty = 1 WHERE id IN (SELECT value FROM json_each(?))",
               {common::dumps(hits)});
  return static_cast<std::int64_t>(hits.size());
}

}  // namespace

DirtyCounts mark_dirty_for_change(core::Connection& conn, std::string_view project_id,
                                  const FileChangeEvent& event) {
  std::vector<std::string> symbols = event.symbols_mutated;
  if (event.dep_graph && !event.dep_graph->empty() && !symbols.empty() && widening_wanted(event)) {
    const auto closure = stale_closure(*event.dep_graph, std::set<std::string>(symbols.begin(), symbols.end()));
    symbols.assign(closure.begin(), closure.end());  // sorted
  }
  const EventMatcher matcher(event.path, symbols, event.scope_precise);

  DirtyCounts counts;
  // A failure part-way takes back the flags already set and ends the
  // transaction this call opened: left pending, they would hold SQLite's
  // write lock on a connection that callers such as the watcher bridge keep
  // open, and block every other writer.
  ledger::Savepoint own_writes(conn);
  counts.facts = mark_table(conn, "facts", project_id, matcher, event.timestamp);
  counts.assertions = mark_table(conn, "assertions", project_id, matcher, event.timestamp);
  own_writes.release();
  ledger::commit_write(conn);
  return counts;
}

void clear_dirty_for_path(core::Connection& conn, std::string_view project_id, std::string_view path) {
  const EventMatcher matcher(path, {}, false);
  for (const std::string table : {"facts", "assertions"}) {
    std::vector<std::int64_t> ids;
    for (const auto& row :
         conn.query("SELECT id, referenced_files FROM " + table + " WHERE project_id = ? AND dirty = 1", {project_id})) {
      bool hit = false;
      visit_loads(opt_view(row[1]), [&](std::string_view f) { return !(hit = matcher.file_matches(f)); });
      if (hit) ids.push_back(row[0].as_int());
    }
    for (const auto id : ids) conn.execute("UPDATE " + table + " SET dirty = 0 WHERE id = ?", {id});
  }
  ledger::commit_write(conn);
}

bool _depends_on(std::optional<std::string_view> ref_files_json, std::optional<std::string_view> ref_symbols_json,
                 std::string_view ev_path, const std::vector<std::string>& ev_symbols, bool scope_precise) {
  return EventMatcher(ev_path, ev_symbols, scope_precise).depends(ref_files_json, ref_symbols_json);
}

bool _event_propagates_to_callers(const FileChangeEvent& event) {
  if (event.propagate_to_callers) return *event.propagate_to_callers;
  if (!event.change_class || event.change_class->empty()) return true;
  try {
    const auto cls = code_recall::change_class_from_text(common::lower(common::strip(*event.change_class)));
    if (!cls) return true;
    return code_recall::band_for_change(*cls).propagate_to_callers;
  } catch (const std::exception&) {
    return true;  // undeterminable: propagate (a re-index repairs too much marking)
  }
}

}  // namespace engine::memory::change_awareness
