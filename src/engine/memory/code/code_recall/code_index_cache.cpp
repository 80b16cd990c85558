#include "engine/memory/code/code_recall/code_index_cache.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "engine/memory/code/code_recall/recall_ranking.hpp"
#include "engine/memory/base/store/embeddings.hpp"

namespace engine::memory::code_recall {

namespace {

struct Entry {
  std::shared_ptr<CodeChunkIndex> index;
  std::mutex load_mutex;
  bool loaded = false;  // guarded by load_mutex
};

std::mutex _LOCK;
std::map<std::string, std::shared_ptr<Entry>, std::less<>>& _INDEXES() {
  static std::map<std::string, std::shared_ptr<Entry>, std::less<>> indexes;
  return indexes;
}

// Change generations (guarded by _LOCK): the latest of one sequence per
// project, and the one of the latest clear of every project.
struct Generations {
  std::uint64_t next = 0;
  std::uint64_t all_cleared = 0;
  std::map<std::string, std::uint64_t, std::less<>> by_project;
};
Generations& _GENERATIONS() {
  static Generations generations;
  return generations;
}

void note_change(const std::string& project_id) {
  std::lock_guard lock(_LOCK);
  auto& g = _GENERATIONS();
  g.by_project[project_id] = ++g.next;
}

// A project file's turn: passes over one file run one at a time. Gates are
// created on first use and dropped with their last user; std::map keeps a
// gate in place while others come and go.
struct FileGate {
  std::mutex turn;
  int users = 0;  // guarded by _GATES_LOCK
};
std::mutex _GATES_LOCK;
std::map<std::string, FileGate, std::less<>>& _GATES() {
  static std::map<std::string, FileGate, std::less<>> gates;
  return gates;
}

class FileTurn {
 public:
  FileTurn(const std::string& project_id, std::string_view file) {
    if (file.empty()) return;  // scopes without a file have no file to read
    key_ = project_id + '\0' + std::string(file);
    {
      std::lock_guard lock(_GATES_LOCK);
      gate_ = &_GATES()[key_];
      ++gate_->users;
    }
    gate_->turn.lock();
  }
  ~FileTurn() {
    if (!gate_) return;
    gate_->turn.unlock();
    std::lock_guard lock(_GATES_LOCK);
    if (--gate_->users == 0) _GATES().erase(key_);
  }
  FileTurn(const FileTurn&) = delete;
  FileTurn& operator=(const FileTurn&) = delete;

 private:
  std::string key_;
  FileGate* gate_ = nullptr;
};

std::shared_ptr<Entry> entry_for(const std::string& project_id, const llm::EmbedFn* create_with) {
  std::lock_guard lock(_LOCK);
  auto& map = _INDEXES();
  const auto it = map.find(project_id);
  if (it != map.end()) return it->second;
  if (!create_with) return nullptr;
  auto entry = std::make_shared<Entry>();
  entry->index = std::make_shared<CodeChunkIndex>(*create_with, true);
  map.emplace(project_id, entry);
  return entry;
}

std::set<std::string> symbols_from(const core::Value& v) {
  std::set<std::string> out;
  if (v.is_null() || v.as_text().empty()) return out;
  const auto parsed = nlohmann::json::parse(v.as_text());
  if (!parsed.is_array()) throw std::runtime_error("stored symbols are not a JSON array");
  for (const auto& s : parsed) out.insert(s.get<std::string>());
  return out;
}

// A scope's identity in the table and the index: file, name, ordinal.
using ScopeKey = std::tuple<std::string, std::string, int>;

ScopeKey key_of(const Chunk& c) { return {c.place.file, c.name, c.place.ordinal}; }

// Appends the stored scopes that the index does not hold yet.
void load(core::Connection& conn, const std::string& project_id, CodeChunkIndex& index) {
  const auto rows = conn.query(
      "SELECT name, scope_hash, body, embedding, symbols, file_path, ordinal, line_start, line_end FROM code_chunks "
      "WHERE project_id = ?",
      {project_id});
  std::set<ScopeKey> present;
  const auto held = index.chunks();  // the snapshot outlives the loop
  for (const auto& c : *held) present.insert(key_of(*c));
  ChunkList restored;
  for (const auto& row : rows) {
    ScopePlace place{row[5].as_text(), static_cast<int>(row[6].as_int()), row[7].as_int(), row[8].as_int()};
    std::string name = row[0].as_text();
    if (!present.emplace(place.file, name, place.ordinal).second) continue;
    const std::vector<double> v = store::unpack_stored_embedding(row[3]);
    restored.push_back(std::make_shared<const Chunk>(std::move(name), row[2].as_text(), row[1].as_text(),
                                                     std::vector<float>(v.begin(), v.end()), symbols_from(row[4]),
                                                     std::string(), std::string(), std::move(place)));
  }
  index.append_restored(std::move(restored));
  warm_recall_words(index);
}

void forget_chunk(core::Connection& conn, std::string_view project_id, const Chunk& chunk) {
  conn.execute("DELETE FROM code_chunks WHERE project_id = ? AND file_path = ? AND name = ? AND ordinal = ?",
               {project_id, chunk.place.file, chunk.name, static_cast<std::int64_t>(chunk.place.ordinal)});
}

}  // namespace

std::shared_ptr<CodeChunkIndex> _get(const std::string& project_id, const llm::EmbedFn& embed_fn,
                                     core::Connection* conn) {
  const auto entry = entry_for(project_id, &embed_fn);
  if (conn) {
    std::lock_guard lock(entry->load_mutex);
    if (!entry->loaded) {
      load(*conn, project_id, *entry->index);
      entry->loaded = true;
    }
  }
  return entry->index;
}

int _file_turn_users(const std::string& project_id, std::string_view file) {
  std::lock_guard lock(_GATES_LOCK);
  const auto it = _GATES().find(project_id + '\0' + std::string(file));
  return it == _GATES().end() ? 0 : it->second.users;
}

void _persist_chunk(core::Connection& conn, std::string_view project_id, const Chunk& chunk) {
  const std::vector<double> vec(chunk.vector.begin(), chunk.vector.end());
  const std::string symbols =
      common::dumps(nlohmann::ordered_json(std::vector<std::string>(chunk.symbols.begin(), chunk.symbols.end())),
                    common::json_style::standard);
  conn.execute(
      "INSERT INTO code_chunks (project_id, name, scope_hash, body, embedding, symbols, file_path, ordinal, "
      "line_start, line_end) VALUES (?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(project_id, file_path, name, ordinal) DO UPDATE SET scope_hash=excluded.scope_hash, "
      "body=excluded.body, embedding=excluded.embedding, symbols=excluded.symbols, line_start=excluded.line_start, "
      "line_end=excluded.line_end",
      {project_id, chunk.name, chunk.scope_hash, chunk.body, core::Blob{store::pack_embedding(vec)}, symbols,
       chunk.place.file, static_cast<std::int64_t>(chunk.place.ordinal), chunk.place.line_start, chunk.place.line_end});
}

namespace {

// index_source with the file's turn held by the caller.
std::int64_t index_in_turn(const std::string& project_id, std::string_view source, const llm::EmbedFn& embed_fn,
                           core::Connection* conn, std::string_view file) {
  // Moved once whatever the indexing changed is in the index, on every way
  // out: a reader that saw the old number also saw the old records.
  struct Noted {
    const std::string& project_id;
    ~Noted() { note_change(project_id); }
  } noted{project_id};
  try {
    const auto index = _get(project_id, embed_fn, conn);
    // The chunker is deterministic: the scopes it gave the index are the
    // ones to write.
    const std::vector<ScopeSite> scopes = index->index_source(source, file);
    const ChunkList retired = index->retire_superseded(file, scopes);
    warm_recall_words(*index);
    if (conn) {
      std::map<ScopeKey, ChunkPtr> by_key;
      const auto held = index->chunks();  // the snapshot outlives the loop
      for (const auto& c : *held) by_key[key_of(*c)] = c;
      // One transaction per file: its rows change together, or not at all.
      conn->commit();
      core::Transaction tx(*conn);
      for (const auto& site : scopes) {
        const auto it = by_key.find({std::string(file), site.qualname, site.ordinal});
        if (it != by_key.end()) _persist_chunk(*conn, project_id, *it->second);
      }
      for (const auto& c : retired) forget_chunk(*conn, project_id, *c);
      tx.commit();
    }
    return static_cast<std::int64_t>(index->size());
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::int64_t index_source(const std::string& project_id, std::string_view source, const llm::EmbedFn& embed_fn,
                          core::Connection* conn, std::string_view file) {
  const FileTurn turn(project_id, file);
  return index_in_turn(project_id, source, embed_fn, conn, file);
}

std::int64_t index_file(const std::string& project_id, const std::filesystem::path& path,
                        const llm::EmbedFn& embed_fn, core::Connection* conn) {
  if (!path.native().ends_with(".py")) return 0;
  // Read in its turn: a pass that read the file earlier has ended by now.
  const FileTurn turn(project_id, path.native());
  const auto text = read_source_text(path, MAX_INDEXED_FILE_BYTES);
  if (!text) return 0;
  return index_in_turn(project_id, *text, embed_fn, conn, path.native());
}

std::optional<std::int64_t> forget_file(const std::string& project_id, std::string_view file,
                                        core::Connection* conn) {
  if (file.empty()) return 0;  // rows without a file are no file's to forget
  struct Noted {
    const std::string& project_id;
    ~Noted() { note_change(project_id); }
  } noted{project_id};
  const FileTurn turn(project_id, file);
  const auto entry = entry_for(project_id, nullptr);
  // A load running meanwhile would bring the rows back into the index. A
  // loaded index never loads again, and requests wait on this lock: it is
  // held over the delete only while the index is not loaded.
  std::unique_lock<std::mutex> no_load;
  if (entry) {
    no_load = std::unique_lock(entry->load_mutex);
    if (entry->loaded) no_load.unlock();
  }
  std::int64_t rows = 0;
  if (conn) {
    try {
      conn->commit();
      core::Transaction tx(*conn);
      conn->execute("DELETE FROM code_chunks WHERE project_id = ? AND file_path = ?",
                    {project_id, std::string(file)});
      rows = conn->changes();
      tx.commit();
    } catch (...) {
      return std::nullopt;
    }
  }
  const std::size_t records = entry ? entry->index->retire_superseded(file, {}).size() : 0;
  if (entry) warm_recall_words(*entry->index);
  return std::max(rows, static_cast<std::int64_t>(records));
}

std::vector<std::string> stored_files(core::Connection& conn, std::string_view project_id) {
  std::vector<std::string> out;
  for (const auto& row : conn.query("SELECT DISTINCT file_path FROM code_chunks WHERE project_id = ? AND "
                                    "file_path != '' ORDER BY file_path",
                                    {std::string(project_id)}))
    out.push_back(row[0].as_text());
  return out;
}

CodeRecallFn code_index_fn(const std::string& project_id, core::Connection* conn, const llm::EmbedFn& embed_fn,
                           std::int64_t top_k, bool bands) {
  if (!embed_fn) return {};
  std::shared_ptr<CodeChunkIndex> index;
  try {
    index = conn ? _get(project_id, embed_fn, conn) : nullptr;
    if (!conn)
      if (const auto entry = entry_for(project_id, nullptr)) index = entry->index;
  } catch (...) {
    // A failed load: serve what the index holds already, if anything.
    if (const auto entry = entry_for(project_id, nullptr)) index = entry->index;
  }
  if (!index || index->size() == 0) return {};
  return make_code_index_fn(std::move(index), top_k, bands, embed_fn);
}

std::uint64_t change_generation(const std::string& project_id) {
  std::lock_guard lock(_LOCK);
  const auto& g = _GENERATIONS();
  const auto it = g.by_project.find(project_id);
  return std::max(g.all_cleared, it == g.by_project.end() ? 0 : it->second);
}

void clear(std::optional<std::string> project_id) {
  std::lock_guard lock(_LOCK);
  auto& g = _GENERATIONS();
  if (!project_id) {
    _INDEXES().clear();
    g.all_cleared = ++g.next;
  } else {
    _INDEXES().erase(*project_id);
    g.by_project[*project_id] = ++g.next;
  }
}

}  // namespace engine::memory::code_recall
