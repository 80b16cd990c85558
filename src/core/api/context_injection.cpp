#include "core/api/context_injection.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <sqlite3.h>

#include "common/hashing.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/storage/codebase_store.hpp"
#include "core/indexing/chunk_rows.hpp"

namespace core::api {
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(LOGGER_NAME);
  return log;
}

const std::string kTruncated = "# ... (file truncated to fit context budget)";

struct Selected {
  std::string path;
  long long budget = 0;
  std::string sha1;  // ingest store only
};

struct Candidate {
  std::string path;
  long long tokens = 0;
  std::string sha1;
};

// Documentation first against its own budget, then code against the total;
// a candidate that does not fit is skipped, a later smaller one may fit.
std::vector<Selected> select_files(const std::vector<Candidate>& docs, const std::vector<Candidate>& code,
                                   long long& total_used) {
  std::vector<Selected> out;
  long long docs_used = 0;
  total_used = 0;
  for (const auto& c : docs) {
    const long long e = std::min(c.tokens, _INJECTION_PER_FILE_BUDGET);
    if (docs_used + e > _INJECTION_DOCS_BUDGET) continue;
    if (total_used + e > _INJECTION_TOKEN_BUDGET) continue;
    out.push_back({c.path, e, c.sha1});
    docs_used += e;
    total_used += e;
  }
  for (const auto& c : code) {
    const long long e = std::min(c.tokens, _INJECTION_PER_FILE_BUDGET);
    if (total_used + e > _INJECTION_TOKEN_BUDGET) continue;
    out.push_back({c.path, e, c.sha1});
    total_used += e;
  }
  return out;
}

// The block's size as every consumer counts it: at least 1, code points / 4.
long long estimated_tokens(std::string_view text) {
  return std::max<long long>(1, static_cast<long long>(common::cp_len(text)) / 4);
}

std::vector<std::string> header(const std::string& project_id, std::size_t k, long long n) {
  return {"# Project context: " + project_id, "# Files included: " + std::to_string(k) + " of " + std::to_string(n),
          ""};
}

// The lines of `text` that fit `room` tokens when the chunk's `tokens` are
// spread over its code points: the longest run of whole lines from the top
// whose share, rounded up, is at most `room`, without its last line feed.
// Empty when not even the first line fits.
std::string lines_within(std::string_view text, long long tokens, long long room) {
  const auto total = static_cast<long long>(common::cp_len(text));
  if (total == 0 || room <= 0) return {};
  std::size_t kept = 0;  // bytes of the whole lines kept so far
  long long kept_cp = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const long long cp = kept_cp + static_cast<long long>(common::cp_len(text.substr(at, end - at)));
    // ceil(tokens * cp / total) <= room, in integers.
    if ((tokens * cp + total - 1) / total > room) break;
    kept = end;
    kept_cp = cp;
    at = end;
  }
  std::string_view out = text.substr(0, kept);
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  return std::string(out);
}

// Appends one file's tag, emitted chunk texts and closing lines; `on_emit`
// sees each chunk's index that is emitted whole or in part. A chunk that
// does not fit what is left of the file's budget is cut to the whole lines
// that do, and the file is marked as cut after it.
template <class Chunk, class Tokens, class Text, class OnEmit>
void append_file(std::vector<std::string>& parts, const Selected& file, const std::vector<Chunk>& chunks,
                 Tokens tokens, Text text, OnEmit on_emit) {
  parts.push_back("<file path=\"" + file.path + "\">");
  long long used = 0;
  bool cut = false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    long long c = tokens(chunks[i]);
    if (c == 0) c = 1;
    if (used + c > file.budget) {
      cut = true;
      std::string head = lines_within(text(chunks[i]), c, file.budget - used);
      if (!head.empty()) {
        parts.push_back(std::move(head));
        on_emit(i);
      }
      break;
    }
    parts.push_back(text(chunks[i]));
    on_emit(i);
    used += c;
  }
  if (cut) parts.push_back(kTruncated);
  parts.push_back("</file>");
  parts.push_back("");
}

std::string finish_text(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += '\n';
    joined += parts[i];
  }
  return std::string(common::rstrip(joined)) + "\n";
}

// The block with its second header line stating the size of the whole
// block, itself included: the figure is settled once writing it no longer
// changes the count.
std::string finish_with_size(std::vector<std::string> parts, long long& tokens) {
  const std::string files_line = parts[1];
  tokens = estimated_tokens(finish_text(parts));
  std::string text;
  for (int round = 0; round < 8; ++round) {
    parts[1] = files_line + " (~" + std::to_string(tokens) + " tokens)";
    text = finish_text(parts);
    const long long now = estimated_tokens(text);
    if (now == tokens) break;
    tokens = std::max(tokens, now);
  }
  return text;
}

json payload(std::string text, std::string hash, const common::Clock& clock, long long tokens, long long expiry,
             std::optional<long long> raw) {
  json out;
  out["block_text"] = std::move(text);
  out["block_hash"] = std::move(hash);
  out["block_built_at"] = common::iso_utc_offset(clock.now());
  out["token_count"] = tokens;
  out["expiry_hint_s"] = expiry;
  out["raw_codebase_tokens"] = raw ? json(*raw) : json(nullptr);
  return out;
}

std::optional<long long> unless_zero(long long v) { return v == 0 ? std::nullopt : std::optional<long long>(v); }

bool is_documentation(const std::string& path) {
  const std::string lower = common::lower(path);
  auto ends = [&](std::string_view s) { return lower.size() >= s.size() && lower.ends_with(s); };
  return ends(".md") || ends(".rst") || ends(".txt");
}

// What the watcher-store block needs of a project's per-file token sums:
// their total, the number of files and the candidates of each kind, in
// order and cut to their limits.
struct WatcherCandidates {
  long long raw = 0;
  long long files = 0;
  std::vector<Candidate> docs;
  std::vector<Candidate> code;
};

WatcherCandidates watcher_candidates_from_rows(Connection& conn, const std::string& project_id) {
  WatcherCandidates out;
  auto sums = indexing::file_token_sums(conn, project_id);
  out.files = static_cast<long long>(sums.size());
  for (auto& s : sums) {
    out.raw += s.tokens;
    (is_documentation(s.file_path) ? out.docs : out.code).push_back({std::move(s.file_path), s.tokens, {}});
  }
  auto order = [](std::vector<Candidate>& v, std::size_t keep) {
    const auto before = [](const Candidate& a, const Candidate& b) {
      return a.tokens != b.tokens ? a.tokens > b.tokens : a.path < b.path;
    };
    if (v.size() > keep) {
      std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(keep), v.end(), before);
      v.resize(keep);
    } else {
      std::sort(v.begin(), v.end(), before);
    }
  };
  order(out.docs, 20);
  order(out.code, 40);
  return out;
}

// Summing every chunk row of a large project took most of a block's time:
// the result is kept per database, project and the chunk table's change
// token (replaced by every insert, update and delete of a chunk row, in any
// process), and worked out again only once the token has moved. The token
// and the sums are read in one snapshot, so that what is kept under a token
// is what its rows say. A few projects are kept.
std::shared_ptr<const WatcherCandidates> watcher_candidates(Connection& conn, const std::string& project_id) {
  std::optional<Transaction> snapshot;
  if (!conn.in_transaction()) snapshot.emplace(conn);
  const auto stamp = indexing::chunk_change_stamp(conn);
  if (!stamp) return std::make_shared<const WatcherCandidates>(watcher_candidates_from_rows(conn, project_id));
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  const std::string database = file ? file : "";
  struct Entry {
    std::string stamp, database, project_id;
    std::shared_ptr<const WatcherCandidates> candidates;
  };
  static std::mutex mutex;
  static std::vector<Entry> kept;
  {
    std::lock_guard lock(mutex);
    for (const auto& e : kept)
      if (e.stamp == *stamp && e.database == database && e.project_id == project_id) return e.candidates;
  }
  auto candidates = std::make_shared<const WatcherCandidates>(watcher_candidates_from_rows(conn, project_id));
  std::lock_guard lock(mutex);
  std::erase_if(kept, [&](const Entry& e) { return e.project_id == project_id && e.database == database; });
  if (kept.size() >= 16) kept.erase(kept.begin());
  kept.push_back({*stamp, database, project_id, candidates});
  return candidates;
}

}  // namespace

json injection_stub(const common::Clock& clock, std::optional<long long> raw_codebase_tokens) {
  return payload("", "empty", clock, 0, 60, raw_codebase_tokens);
}

json _build_injection_block(Connection& conn, const std::string& project_id, const common::Clock& clock) {
  const auto totals = storage::codebase_totals(conn, project_id);
  if (totals.files == 0) {
    json from_chunks = _build_injection_block_from_code_chunks(conn, project_id, clock);
    if (!from_chunks.is_null()) return from_chunks;
    return injection_stub(clock, std::nullopt);
  }
  auto candidates = [&](bool documentation, int limit) {
    std::vector<Candidate> out;
    for (auto& f : storage::codebase_candidates(conn, project_id, documentation, limit)) {
      out.push_back({std::move(f.path), f.token_count, std::move(f.sha1)});
    }
    return out;
  };
  const auto docs = candidates(true, 20);
  const auto code = candidates(false, 40);
  long long total_used = 0;
  const auto selected = select_files(docs, code, total_used);
  if (selected.empty()) return injection_stub(clock, unless_zero(totals.tokens));

  auto parts = header(project_id, selected.size(), totals.files);
  for (const auto& file : selected) {
    const auto chunks = storage::codebase_file_chunks(conn, project_id, file.path);
    if (chunks.empty()) continue;
    append_file(
        parts, file, chunks, [](const storage::CodebaseChunk& c) { return c.token_count; },
        [](const storage::CodebaseChunk& c) { return c.text; }, [](std::size_t) {});
  }
  long long tokens = 0;
  std::string text = finish_with_size(std::move(parts), tokens);

  auto sorted = selected;
  std::sort(sorted.begin(), sorted.end(), [](const Selected& a, const Selected& b) { return a.path < b.path; });
  std::string material = project_id;
  for (const auto& f : sorted) material += "\n" + f.path + ":" + f.sha1;
  const std::string hash = common::sha256_hex(material).substr(0, 16);
  return payload(std::move(text), hash, clock, tokens, 300, totals.tokens);
}

json _build_injection_block_from_code_chunks(Connection& conn, const std::string& project_id,
                                             const common::Clock& clock) {
  const auto found = watcher_candidates(conn, project_id);
  if (found->files == 0) return nullptr;
  const long long raw = found->raw;
  const auto& docs = found->docs;
  const auto& code = found->code;
  long long total_used = 0;
  const auto selected = select_files(docs, code, total_used);
  if (selected.empty()) return injection_stub(clock, unless_zero(raw));

  auto parts = header(project_id, selected.size(), found->files);
  std::string hash_text = project_id;
  for (const auto& file : selected) {
    const auto chunks = indexing::chunks_in_line_order(conn, project_id, file.path);
    if (chunks.empty()) continue;
    append_file(
        parts, file, chunks, [](const indexing::BlockChunk& c) { return c.token_estimate; },
        [](const indexing::BlockChunk& c) { return c.text; },
        [&](std::size_t i) { hash_text += "|" + chunks[i].stable_hash; });
  }
  long long tokens = 0;
  std::string text = finish_with_size(std::move(parts), tokens);
  return payload(std::move(text), common::sha1_hex(hash_text), clock, tokens, 3600, unless_zero(raw));
}

void register_context_injection_route(CoreApp& app, const common::Clock* clock) {
  if (clock == nullptr) clock = &common::system_clock();
  Route route{.method = "GET", .path = "/context/injection", .name = "context_injection", .uses_conn = true};
  route.query = {{.name = "project_id", .type = FieldType::String, .default_value = "default"}};
  route.plain = [clock](RouteCall& call) -> Reply {
    const std::string project_id = call.query["project_id"].get<std::string>();
    try {
      return _build_injection_block(call.db(), project_id, *clock);
    } catch (const std::exception& e) {
      logger()->warn("context_injection failed for {}: {}", project_id, e.what());
      return injection_stub(*clock, std::nullopt);
    }
  };
  app.add_route(std::move(route));
}

}  // namespace core::api
