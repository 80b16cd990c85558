#include "programs/core_cli/ingest.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "programs/cli/entry.hpp"
#include "programs/core_cli/chunker.hpp"
#include "programs/core_cli/walk.hpp"
#include "core/storage/codebase_store.hpp"
#include "core/storage/db.hpp"

namespace programs::core_cli {

namespace fs = std::filesystem;

namespace {

fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

std::string last_component(const fs::path& p) {
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") return "";
  return fs::path(text).filename().string();
}

bool numeric_vector(const Embedding& v) {
  if (!v.is_array() || v.size() != EMBED_DIM) return false;
  for (const auto& x : v)
    if (!x.is_number()) return false;
  return true;
}

// The level name in capitals, as the command's warning lines show it.
class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto name = spdlog::level::to_string_view(msg.level);
    for (char c : name) dest.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

void warnings_to_stderr() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<UpperLevel>('*').set_pattern("%*: %v");
  spdlog::set_formatter(std::move(formatter));
  spdlog::set_level(spdlog::level::warn);
}

}  // namespace

core::Connection _open_conn(const std::optional<fs::path>& db_path) {
  core::Connection conn = core::storage::open_core_file(db_path ? *db_path : core::storage::get_db_path());
  core::storage::_load_vec_extension(conn);
  core::storage::init_db(conn);
  // As on the core's own connections: in WAL mode a commit then waits for
  // no disk flush (a crash can lose the last files, never corrupt the
  // database, and the next run redoes them).
  conn.execute("PRAGMA synchronous = NORMAL");
  return conn;
}

std::int64_t _store_chunks(core::Connection& conn, const std::string& project_id, const std::string& rel,
                           const std::vector<std::string>& chunks, const std::vector<Embedding>* embeddings) {
  auto log = common::named_logger("quillmere.cli.ingest");
  std::int64_t total = 0;
  for (std::size_t idx = 0; idx < chunks.size(); ++idx) {
    const std::int64_t tokens = chunk_token_count(chunks[idx]);
    total += tokens;
    const std::int64_t id = core::storage::insert_codebase_chunk(conn, project_id, rel, static_cast<std::int64_t>(idx),
                                                          chunks[idx], tokens);
    if (!embeddings || idx >= embeddings->size() || !numeric_vector((*embeddings)[idx])) continue;
    try {
      core::storage::insert_chunk_vector(conn, id, embedding_json_text((*embeddings)[idx]));
    } catch (const core::OperationalError& e) {
      log->warn("vec0 insert failed (chunk_id={}): {}", id, e.what());
    }
  }
  return total;
}

IngestSummary ingest_project(const fs::path& root_arg, const std::optional<std::string>& project_id_arg,
                             const std::optional<fs::path>& db_path, bool embed) {
  const auto start = std::chrono::steady_clock::now();
  const fs::path root = resolve(root_arg);
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    throw fs::filesystem_error("not a directory: " + root.string(),
                               std::make_error_code(std::errc::no_such_file_or_directory));
  const std::string project_id =
      project_id_arg && !project_id_arg->empty() ? *project_id_arg : last_component(root);

  core::Connection conn = _open_conn(db_path);
  IngestSummary s{project_id, root, 0, 0, 0, 0, 0, 0, 0, 0.0};
  iter_source_files(root, [&](const FileRef& ref) {
    ++s.files_seen;
    std::error_code type_ec;
    if (!fs::is_regular_file(ref.path, type_ec)) {
      ++s.files_failed;
      return;
    }
    const auto read = read_file_bytes(ref.path);
    if (!read) throw fs::filesystem_error("cannot read file", ref.path, std::make_error_code(std::errc::io_error));
    const std::string& bytes = *read;
    const std::string sha = common::sha1_hex(bytes);
    if (core::storage::_existing_sha(conn, project_id, ref.rel) == sha &&
        !(embed && core::storage::chunks_missing_vectors(conn, project_id, ref.rel))) {
      ++s.files_unchanged;
      return;
    }
    const auto text = _read_text(ref.path);
    if (!text) {
      ++s.files_failed;
      return;
    }
    const auto chunks = chunk_text(*text);
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (chunks.empty()) {
      core::storage::_drop_old_chunks(conn, project_id, ref.rel);
      core::storage::_upsert_file(conn, project_id, ref.rel, sha, size, 0);
      conn.commit();
      ++s.files_indexed;
      return;
    }
    std::optional<std::vector<Embedding>> embeddings;
    if (embed) {
      embeddings.emplace();
      for (std::size_t first = 0; first < chunks.size(); first += EMBED_BATCH) {
        const std::vector<std::string> batch(
            chunks.begin() + static_cast<std::ptrdiff_t>(first),
            chunks.begin() + static_cast<std::ptrdiff_t>(std::min(first + EMBED_BATCH, chunks.size())));
        auto vectors = _embed_batch(batch);
        if (!vectors) {
          // One failed batch leaves the whole file without vectors.
          embeddings.reset();
          break;
        }
        for (auto& v : *vectors) embeddings->push_back(std::move(v));
      }
      if (embeddings) s.chunks_embedded += static_cast<std::int64_t>(embeddings->size());
    }
    core::storage::_drop_old_chunks(conn, project_id, ref.rel);
    const std::int64_t written =
        _store_chunks(conn, project_id, ref.rel, chunks, embeddings ? &*embeddings : nullptr);
    core::storage::_upsert_file(conn, project_id, ref.rel, sha, size, written);
    conn.commit();
    ++s.files_indexed;
    s.chunks_written += static_cast<std::int64_t>(chunks.size());
    s.tokens_total += written;
  });
  conn.close();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  s.duration_s = common::py_round(elapsed.count(), 2);
  return s;
}

std::string with_thousands(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

void cmd_ingest(const programs::cli::ParsedArgs& args) {
  std::string path = args.text("path").value_or("");
  if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home) path = std::string(home) + path.substr(1);
  }
  const fs::path root = resolve(path);
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    std::cerr << "ingest: path does not exist: " << root.string() << std::endl;
    programs::cli::exit_with(1);
  }
  if (!fs::is_directory(root, ec)) {
    std::cerr << "ingest: not a directory: " << root.string() << std::endl;
    programs::cli::exit_with(1);
  }
  warnings_to_stderr();
  const auto project_arg = args.text("project_id");
  const bool embed = !args.flag("no_embed");
  const std::string project_id = project_arg && !project_arg->empty() ? *project_arg : last_component(root);
  std::cout << "[quillmere ingest] root: " << root.string() << "\n"
            << "[quillmere ingest] project_id: " << project_id << "\n"
            << "[quillmere ingest] embed: " << (embed ? "True" : "False") << "\n\n"
            << std::flush;
  const IngestSummary s = ingest_project(root, project_arg, std::nullopt, embed);
  std::cout << "  files seen:        " << s.files_seen << "\n"
            << "  files indexed:     " << s.files_indexed << "\n"
            << "  files unchanged:   " << s.files_unchanged << "\n"
            << "  files failed:      " << s.files_failed << "\n"
            << "  chunks written:    " << s.chunks_written << "\n"
            << "  chunks embedded:   " << s.chunks_embedded << "\n"
            << "  tokens total:      " << with_thousands(s.tokens_total) << "\n"
            << "  duration:          " << common::float_repr(s.duration_s) << "s\n";
  if (s.chunks_embedded == 0 && s.chunks_written > 0)
    std::cout << "\n  ! No embeddings were stored. Ollama at " << ollama_base_url()
              << " may be offline. Re-run with the same command after starting it; unchanged files will be "
                 "skipped automatically.\n";
  std::cout << std::flush;
}

}  // namespace programs::core_cli
