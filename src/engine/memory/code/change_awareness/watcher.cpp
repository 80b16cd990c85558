/*
 * Keeps the change log as SQL over `file_watch_events` and matches its open rows against the text
 * of facts. The `processed` column is the shared state: an insert or a merge leaves it 0,
 * mark_processed sets it to 1, and dirty_paths reads the rows still at 0, from which
 * stale_fact_ids picks its facts. Symbol lists are stored as JSON text through symbols_json;
 * visit_loads and _loads read such arrays back. The path helpers work on text alone and never ask
 * the file system.
 */
#include "engine/memory/code/change_awareness/watcher.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/clock.hpp"

namespace engine::memory::change_awareness {

std::string _now() { return ledger::_now(); }

std::int64_t last_file_change_id(core::Connection& conn) {
  const auto id = conn.scalar("SELECT MAX(id) FROM file_watch_events");
  return id && !id->is_null() ? id->as_int() : 0;
}

// merge_file_change compares this text with '[]' in SQL, so the spelling of an empty list must not
// change.
std::string symbols_json(const FileChangeEvent& event) {
  return common::dumps(nlohmann::ordered_json(event.symbols_mutated), common::json_style::standard);
}

std::int64_t record_file_change(core::Connection& conn, std::string_view project_id,
                                const FileChangeEvent& event) {
  const std::string symbols = symbols_json(event);
  auto cur = conn.execute(
      "INSERT INTO file_watch_events (project_id, path, ts, change_type, git_sha, symbols_mutated, processed) "
      "VALUES (?, ?, ?, ?, ?, ?, 0)",
      {project_id, event.path, event.timestamp, event.change_type, event.git_sha, symbols});
  const std::int64_t id = cur.lastrowid();
  ledger::commit_write(conn);
  return id;
}

// julianday counts days, so the difference times 86400 is in seconds: stamps 1 s apart match, 3 s
// apart do not. The second use of the event's change type admits the created/modified pair, while
// a "deleted" folds only into a "deleted".
std::optional<std::int64_t> find_merge_candidate(core::Connection& conn, std::string_view project_id,
                                                 const FileChangeEvent& event) {
  // The (project_id, LOWER(path)) index serves the lookup; its rowid order
  // gives the newest row without sorting.
  const auto id = conn.scalar(
      "SELECT id FROM file_watch_events WHERE project_id = ? AND LOWER(path) = LOWER(?) "
      "AND (change_type = ? OR (change_type IN ('created', 'modified') AND ? IN ('created', 'modified'))) "
      "AND ABS((julianday(ts) - julianday(?)) * 86400.0) <= 2.0 "
      "ORDER BY id DESC LIMIT 1",
      {project_id, event.path, event.change_type, event.change_type, event.timestamp});
  if (!id || id->is_null()) return std::nullopt;
  return id->as_int();
}

// The symbol text is bound twice, for the test and for the new value. With ["a"] stored, an event
// without symbols keeps ["a"] and one with ["b"] leaves only ["b"]: lists are replaced, not
// joined. Setting `processed` to 0 reopens a row that was already closed.
void merge_file_change(core::Connection& conn, std::int64_t id, const FileChangeEvent& event) {
  const std::string symbols = symbols_json(event);
  conn.execute(
      "UPDATE file_watch_events SET processed = 0, git_sha = COALESCE(?, git_sha), "
      "symbols_mutated = CASE WHEN ? = '[]' THEN symbols_mutated ELSE ? END WHERE id = ?",
      {event.git_sha, symbols, symbols, id});
  ledger::commit_write(conn);
}

// A report merged under another case keeps the row's first spelling, so the path given here must
// be that stored one.
void mark_processed(core::Connection& conn, std::string_view project_id, std::string_view path) {
  conn.execute("UPDATE file_watch_events SET processed = 1 WHERE project_id = ? AND path = ?", {project_id, path});
  ledger::commit_write(conn);
}

std::map<std::string, std::string> dirty_paths(core::Connection& conn, std::string_view project_id) {
  std::map<std::string, std::string> out;
  for (const auto& row :
       conn.query("SELECT path, MAX(ts) FROM file_watch_events WHERE project_id = ? AND processed = 0 GROUP BY path",
                  {project_id})) {
    // A path whose times are all null maps to ""; no text sorts before that, so it makes no fact
    // stale.
    out[row[0].as_text()] = row[1].is_null() ? std::string() : row[1].as_text();
  }
  return out;
}

std::vector<std::int64_t> stale_fact_ids(core::Connection& conn, std::string_view project_id) {
  struct Dirty {
    std::string path, name, ts;  // path and file name lower-cased
  };
  std::vector<Dirty> dirty;
  for (const auto& [path, ts] : dirty_paths(conn, project_id))
    dirty.push_back({common::lower(path), common::lower(_basename(path)), ts});
  std::vector<std::int64_t> out;
  if (dirty.empty()) return out;
  for (const auto& row : conn.query(
           "SELECT id, text, recorded_at FROM facts WHERE project_id = ? AND status = 'active'", {project_id})) {
    const std::string text = row[1].is_null() ? std::string() : common::lower(row[1].as_text());
    // A null time becomes "", which sorts before every real stamp, so such a fact is stale as soon
    // as its text mentions a path with a dated change.
    const std::string recorded = row[2].opt_text().value_or("");
    for (const auto& d : dirty) {
      // A mentioned path whose change is not later than the fact does not
      // end the walk: another dirty path may still make the fact stale.
      const bool mentioned =
          text.find(d.path) != std::string::npos || text.find(d.name) != std::string::npos;
      if (mentioned && recorded < d.ts) {
        out.push_back(row[0].as_int());
        break;
      }
    }
  }
  return out;
}

namespace {
// The last component of `text` split at any of `seps`, ignoring empty and
// "." components.
std::string_view last_component(std::string_view text, std::string_view seps) {
  // Walks back from the end, one piece per round. For "a/b/./" split at "/" the pieces are "", "."
  // and then "b", which is returned.
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t sep = text.find_last_of(seps, end - 1);
    const std::size_t start = sep == std::string_view::npos ? 0 : sep + 1;
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") return part;
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  return {};
}

// Drops a leading UNC prefix (\\server\share) or drive ("X:", X any one
// character).
std::string_view strip_windows_drive(std::string_view p) {
  if (p.size() > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
    const std::size_t server_end = p.find('\\', 2);
    if (server_end == std::string_view::npos) return p;
    const std::size_t share_end = p.find('\\', server_end + 1);
    if (share_end == server_end + 1) return p;  // empty share: no UNC prefix
    // \\server\share\a.py leaves \a.py, and a share with nothing behind it leaves an empty view.
    return share_end == std::string_view::npos ? std::string_view() : p.substr(share_end);
  }
  std::size_t len = 0;
  if (!p.empty()) common::decode_at(p, 0, len);
  if (len > 0 && p.size() > len && p[len] == ':') return p.substr(len + 1);
  return p;
}
}  // namespace

// The POSIX split comes first, so a drive or UNC prefix is sought only in the last piece between
// slashes. C:\src\a.py has no "/", loses its "C:" and is then split at the backslashes, giving
// a.py. The result is valid only as long as the text behind `path`.
std::string_view basename_view(std::string_view path) {
  return last_component(strip_windows_drive(last_component(path, "/")), "\\/");
}

std::string _basename(std::string_view path) { return std::string(basename_view(path)); }

namespace {
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An array of strings without escapes, read in place: the elements, or
// false when the text is anything else (then the full parser decides).
bool plain_string_array(std::string_view t, std::vector<std::string_view>& out) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < t.size() && is_json_space(t[i])) ++i;
  };
  skip();
  if (i >= t.size() || t[i] != '[') return false;
  ++i;
  skip();
  if (i < t.size() && t[i] == ']') {
    ++i;
    skip();
    return i == t.size();
  }
  bool ascii = true;
  for (;;) {
    if (i >= t.size() || t[i] != '"') return false;
    const std::size_t start = ++i;
    while (i < t.size() && t[i] != '"') {
      const auto c = static_cast<unsigned char>(t[i]);
      // An escape would need decoding, which a view into the text cannot give, and a raw control
      // character is not valid JSON.
      if (c == '\\' || c < 0x20) return false;
      ascii = ascii && c < 0x80;
      ++i;
    }
    if (i >= t.size()) return false;
    out.push_back(t.substr(start, i - start));
    ++i;
    skip();
    // After a comma the loop demands another string, so a trailing comma as in ["a",] is refused.
    if (i < t.size() && t[i] == ',') {
      ++i;
      skip();
      continue;
    }
    if (i >= t.size() || t[i] != ']') return false;
    ++i;
    skip();
    // Text that is not UTF-8 is not JSON: the full parser refuses it.
    return i == t.size() && (ascii || common::valid_utf8(t));
  }
}
}  // namespace

void visit_loads(std::optional<std::string_view> json_text, const std::function<bool(std::string_view)>& fn) {
  if (!json_text || json_text->empty()) return;
  thread_local std::vector<std::string_view> views;
  views.clear();
  if (plain_string_array(*json_text, views)) {
    for (const auto v : views)
      if (!fn(v)) return;
    return;
  }
  for (const auto& item : _loads(json_text))
    if (!fn(item)) return;
}

std::vector<std::string> _loads(std::optional<std::string_view> json_text) {
  std::vector<std::string> out;
  if (!json_text || json_text->empty()) return out;
  try {
    const nlohmann::ordered_json value = common::parse_json(*json_text);
    if (!value.is_array()) return out;
    out.reserve(value.size());
    // A failure here, after some elements were added, ends in the handler that empties the list,
    // so no partial list is returned.
    for (const auto& item : value) out.push_back(item.is_string() ? item.get<std::string>() : common::py_repr(item));
  } catch (const std::exception&) {
    out.clear();  // malformed: no references
  }
  return out;
}

}  // namespace engine::memory::change_awareness
