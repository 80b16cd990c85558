/*
 * Drives one project's job row from phase to phase. run() reloads or creates the row, and each
 * phase method returns the row as stored after its own last update, so the phase text in that
 * returned state picks the next step. Writes to the row after its creation go through
 * _update_state, which commits before the caller carries on. Parsing spreads file reading over a
 * pool but touches the database from the calling thread only, while embedding and verifying work
 * chunk by chunk on that thread. Without the vector extension the same path is taken, with no
 * chunks to embed and no vectors to verify.
 */
#include "core/ingestion_service/backfill_job.hpp"

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "core/indexing/indexing_pool.hpp"
#include "core/ingestion/text.hpp"
#include "core/ingestion/walker.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>

namespace core::ingestion_service {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Backfill job
// ---------------------------------------------------------------------------

namespace {

namespace rows = core::indexing;

std::shared_ptr<spdlog::logger> log() { return common::named_logger("quillmere.layer3.ingestion.orchestrator"); }

// The columns _update_state may write; the names of an update are checked
// against this list before any SQL is built from them.
const std::set<std::string, std::less<>>& writable_columns() {
  // The id, project_id, project_path and started_at columns are absent, so an update can never
  // change which project a row belongs to or when it started.
  static const std::set<std::string, std::less<>> names{"phase",           "files_total",       "files_processed",
                                                        "entities_total",  "entities_embedded", "last_processed_file",
                                                        "completed_at",    "error"};
  return names;
}

// SQLite columns can hold a value of another type than declared, so numbers are turned into text
// here: integer 7 becomes "7". Only null gives no value; an empty text stays an empty text.
std::optional<std::string> opt_text(const core::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.type() == core::Value::Type::integer) return std::to_string(v.as_int());
  if (v.type() == core::Value::Type::real) return common::float_repr(v.as_double());
  return v.as_text();
}

std::int64_t int_or_zero(const core::Value& v) { return v.is_null() ? 0 : v.as_int(); }

// Reads by position, so the indexes must follow the column order of the SELECT in _load_state.
// Null texts that JobState holds as plain strings become empty, and null counters become 0.
JobState state_from_row(const core::Row& r) {
  JobState s;
  s.id = r[0].as_int();
  s.project_id = opt_text(r[1]).value_or("");
  s.project_path = opt_text(r[2]).value_or("");
  s.phase = opt_text(r[3]).value_or("");
  s.files_total = int_or_zero(r[4]);
  s.files_processed = int_or_zero(r[5]);
  s.entities_total = int_or_zero(r[6]);
  s.entities_embedded = int_or_zero(r[7]);
  s.last_processed_file = opt_text(r[8]);
  s.started_at = opt_text(r[9]).value_or("");
  s.completed_at = opt_text(r[10]);
  s.error = opt_text(r[11]);
  return s;
}

// The local wall-clock time as "%Y-%m-%d %H:%M:%S" (completed_at is local
// time on purpose, while started_at is the database's UTC text).
std::string local_now_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, whereas std::localtime returns a buffer shared by
  // all threads.
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// One file of the parse phase, read and chunked ahead of its turn.
struct ParsedFile {
  std::vector<ingestion::Chunk> chunks;
  // Stays empty for a file without chunks, whose hash is not computed because store_file would not
  // record it.
  std::optional<std::string> content_hash;
};

// A vector insert writes into one of sqlite-vec's chunk blobs of 1024
// vectors (3 MB), whose pages SQLite walks from the start; with the default
// 2 MB page cache every insert reads the whole blob again (a fifth of the
// speed). The cache is raised for the job's connection, never lowered.
constexpr std::int64_t MIN_PAGE_CACHE_KIB = 32768;

// SQLite reports the cache size in two units, so both are brought to KiB before comparing. A
// setting of -2000 means 2000 KiB and is raised; 10000 pages of 4096 bytes make 40000 KiB and are
// left as they are.
void ensure_page_cache(core::Connection& conn) {
  auto v = conn.scalar("PRAGMA cache_size");
  if (!v || v->is_null()) return;
  const std::int64_t size = v->as_int();  // pages when positive, KiB when negative
  auto page = conn.scalar("PRAGMA page_size");
  const std::int64_t kib = size < 0 ? -size : size * (page ? page->as_int() : 4096) / 1024;
  // The minus sign makes SQLite take the number as KiB, which gives the same cache whatever the
  // page size. The setting lasts only as long as the connection.
  if (kib < MIN_PAGE_CACHE_KIB) conn.execute("PRAGMA cache_size = -" + std::to_string(MIN_PAGE_CACHE_KIB));
}

}  // namespace

bool JobPhase::contains(std::string_view phase) {
  return phase == SCAN || phase == PARSE || phase == EMBED || phase == VERIFY || phase == COMPLETE ||
         phase == PAUSED || phase == FAILED;
}

std::vector<std::vector<float>> NoOpEmbedder::embed(const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    const std::string digest = common::sha256_raw(text);
    std::vector<float> vector(EMBED_DIM);
    // The digest has 32 bytes, so the index wraps and the pattern repeats along the vector. The
    // cast to unsigned char keeps bytes above 127 from turning negative where char is signed;
    // values therefore lie between 0 and 1, byte 51 giving 0.2.
    for (std::size_t i = 0; i < EMBED_DIM; ++i)
      vector[i] = static_cast<float>(static_cast<double>(static_cast<unsigned char>(digest[i % 32])) / 255.0);
    out.push_back(std::move(vector));
  }
  return out;
}

// Members are initialised in the order the class declares them, not in the order of this list.
// project_path and project_id must stay declared ahead of _gitignore and control_state, which are
// built from them.
BackfillOrchestrator::BackfillOrchestrator(core::Connection& connection, std::string id,
                                           const std::filesystem::path& path, BackfillOptions options)
    : conn(connection),
      project_id(std::move(id)),
      project_path(ingestion::normalize_project_path(path)),
      embedder(options.embedder ? std::move(options.embedder) : std::make_shared<NoOpEmbedder>()),
      clock(options.clock ? std::move(options.clock) : system_seconds),
      skip_policy(options.skip_policy ? std::move(*options.skip_policy) : ingestion::ProjectSkipPolicy{}),
      _gitignore(options.respect_gitignore ? ingestion::load_gitignore(project_path) : nullptr),
      resource_policy(options.resource_policy ? std::move(*options.resource_policy)
                                              : ingestion_service::ResourcePolicy{}),
      control_state(options.control_state ? std::move(options.control_state)
                                          : ingestion::CONTROL_REGISTRY.get_or_create(project_id)),
      _sleep(options.sleep ? std::move(options.sleep) : real_sleep),
      load_vec_(options.load_vec ? std::move(options.load_vec) : core::load_sqlite_vec) {
  // Has to run in the body: load_vec_ is declared last, so it is set only once the initialiser
  // list is done.
  _vec_loaded = _load_sqlite_vec();
  if (_vec_loaded) ensure_page_cache(conn);
  // The control block may outlive this job or be shared with an earlier one, so a notice is also
  // cleared when no line was left out; otherwise an old one would stay visible.
  if (const std::size_t left_out = ingestion::gitignore_lines_over_limit(_gitignore); left_out > 0)
    control_state->set_notice(std::to_string(left_out) + " .gitignore pattern line(s) beyond the first " +
                              std::to_string(ingestion::MAX_GITIGNORE_PATTERNS) + " are not applied");
  else
    control_state->set_notice(std::nullopt);
}

// A failed load is not an error for the job: it is logged at debug level and remembered as false
// in _vec_loaded, which the embed and verify steps consult.
bool BackfillOrchestrator::_load_sqlite_vec() {
  try {
    load_vec_(conn);
    // Extension loading is switched off again on both paths, so that the connection does not keep
    // the ability to load libraries after this step.
    conn.enable_load_extension(false);
    return true;
  } catch (const std::exception& e) {
    log()->debug("sqlite-vec unavailable for orchestrator: {}", e.what());
    try {
      // This call may throw as well, for instance when the connection itself caused the first
      // failure; swallowing that keeps the result a plain false.
      conn.enable_load_extension(false);
    } catch (...) {
    }
    return false;
  }
}

void BackfillOrchestrator::_require_opt_in() { ingestion::require_opt_in(conn, project_path); }

std::optional<JobState> BackfillOrchestrator::_load_state() {
  auto row = conn.query_one(
      "SELECT id, project_id, project_path, phase, files_total, files_processed, entities_total,"
      " entities_embedded, last_processed_file, started_at, completed_at, error"
      " FROM indexing_jobs WHERE project_id = ?",
      {project_id});
  if (!row) return std::nullopt;
  return state_from_row(*row);
}

// An existing row is returned with its phase and counters untouched, which is what lets a new job
// object continue an earlier run. A new row starts in scan with all counters at 0.
JobState BackfillOrchestrator::_ensure_job_row() {
  if (auto state = _load_state()) return *state;
  conn.execute(
      "INSERT INTO indexing_jobs (project_id, project_path, phase, files_total, files_processed,"
      " entities_total, entities_embedded, last_processed_file) VALUES (?, ?, ?, 0, 0, 0, 0, NULL)",
      {project_id, project_path, JobPhase::SCAN});
  conn.commit();
  // Read back rather than built in memory, because the id and started_at are filled in by the
  // database.
  auto state = _load_state();
  if (!state) throw std::logic_error("");
  return *state;
}

JobState BackfillOrchestrator::_update_state(const Fields& fields) {
  if (!fields.empty()) {
    std::vector<std::string> unknown;
    // All unknown names are gathered, each once, before the error is raised, so the message shows
    // them together.
    for (const auto& [name, value] : fields)
      if (!writable_columns().contains(name) &&
          std::find(unknown.begin(), unknown.end(), name) == unknown.end())
        unknown.push_back(name);
    if (!unknown.empty()) {
      std::string shown;
      for (const auto& name : unknown) shown += (shown.empty() ? "" : ", ") + common::py_repr(name);
      throw std::invalid_argument("_update_state: unknown fields {" + shown + "}");
    }
    // Column names come from the fixed list above; every value is bound.
    std::string sql = "UPDATE indexing_jobs SET ";
    std::vector<core::Value> params;
    // Names and values are appended in step, so placeholders and parameters line up. Fields phase
    // and files_total give "SET phase = ?, files_total = ?", and the project id is bound last for
    // the WHERE clause.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      sql += (i ? ", " : "") + fields[i].first + " = ?";
      params.push_back(fields[i].second);
    }
    sql += " WHERE project_id = ?";
    params.emplace_back(project_id);
    conn.execute(sql, core::Params(std::move(params)));
    conn.commit();
  }
  auto state = _load_state();
  if (!state) throw std::logic_error("");
  return *state;
}

JobState BackfillOrchestrator::set_phase(std::string_view phase) { return _update_state({{"phase", phase}}); }

void BackfillOrchestrator::abort_after(std::string_view phase, std::optional<std::int64_t> batches) {
  if (!JobPhase::contains(phase)) throw std::invalid_argument("unknown phase: " + std::string(phase));
  _abort_after_phase = std::string(phase);
  _abort_after_batches = batches;
  // Counting restarts here, so batches done before arming do not count towards the limit.
  _batches_processed = 0;
}

// Called after each committed batch and again at the end of a phase. With "parse" and 2 batches,
// the first batch passes and the check after the second throws, leaving both recorded. Without a
// batch count the first check of the phase throws. The hook stays armed after throwing.
void BackfillOrchestrator::_maybe_abort(std::string_view completed_phase) {
  if (!_abort_after_phase || *_abort_after_phase != completed_phase) return;
  if (_abort_after_batches && _batches_processed < *_abort_after_batches) return;
  throw std::runtime_error("test-abort after phase " + std::string(completed_phase));
}

// --- scan and parse ---------------------------------------------------------

std::vector<std::string> BackfillOrchestrator::_enumerate_files() {
  std::vector<std::string> files;
  ingestion::WalkCallbacks callbacks;
  callbacks.on_file = [&files](const std::filesystem::path& path) { files.push_back(path.native()); };
  ingestion::walk_project_files(project_path, callbacks, skip_policy, _gitignore);
  // Only this plain sort of the texts fixes the walk order.
  std::sort(files.begin(), files.end());
  return files;
}

// Only the number of files is kept, not their paths; the parse phase walks the project again and
// works from its own list.
JobState BackfillOrchestrator::_phase_scan(const JobState&) {
  const auto files = _enumerate_files();
  return _update_state({{"phase", JobPhase::PARSE},
                        {"files_total", static_cast<std::int64_t>(files.size())},
                        {"files_processed", 0}});
}

JobState BackfillOrchestrator::_phase_parse(const JobState& state) {
  const auto files = _enumerate_files();
  std::size_t start = 0;
  if (state.last_processed_file && !state.last_processed_file->empty()) {
    // Resumes just after the last recorded file: if it sits at index 1, work starts at index 2.
    // When that file is no longer in the list, the processed count serves as the position instead,
    // with negative counts taken as 0.
    auto it = std::find(files.begin(), files.end(), *state.last_processed_file);
    start = it != files.end() ? static_cast<std::size_t>(it - files.begin()) + 1
                              : static_cast<std::size_t>(std::max<std::int64_t>(state.files_processed, 0));
  }
  std::int64_t files_processed = state.files_processed;
  std::int64_t entities_total = state.entities_total;
  // Besides skipping needless work, this keeps the unsigned subtraction below from wrapping when
  // the fallback position lies past the end of the list.
  if (start < files.size()) {
    const auto pass_hold = indexing::hold_pass();
    const std::size_t count = files.size() - start;
    // Files are read, chunked and hashed ahead on the indexing pool; this
    // thread stores them one by one in list order, so the counters, the
    // batch updates and the resume point are those of a sequential pass.
    indexing::ordered_pipeline<ParsedFile>(
        indexing::IndexingPool::shared(), count,
        [&files, start](std::size_t i) {
          const std::string& path = files[start + i];
          ParsedFile parsed{ingestion::chunk_file(path), std::nullopt};
          if (!parsed.chunks.empty()) parsed.content_hash = indexing::_file_content_hash(path);
          return parsed;
        },
        [&](std::size_t i, ParsedFile&& parsed) {
          const std::string& path = files[start + i];
          const auto hash = parsed.content_hash;
          entities_total += store_file(path, parsed.chunks, [&hash] { return hash; });
          ++files_processed;
          // Here i counts from this run's first file, not from the start of the list. With 120
          // files left, the row is updated after the 50th, the 100th and the 120th; files stored
          // since the last update are read again if the run stops in between.
          if ((i + 1) % PARSE_BATCH_SIZE != 0 && i + 1 != count) return;
          _update_state({{"files_processed", files_processed},
                         {"entities_total", entities_total},
                         {"last_processed_file", path}});
          ++_batches_processed;
          // Checked only after the update is committed, so a throw here leaves a row from which
          // the next run resumes at the batch boundary.
          _maybe_abort(JobPhase::PARSE);
        },
        nullptr, nullptr, [](const ParsedFile& parsed) {
          std::size_t bytes = 0;
          for (const auto& chunk : parsed.chunks) bytes += chunk.text.size();
          return bytes;
        });
  }
  return set_phase(JobPhase::EMBED);
}

std::int64_t BackfillOrchestrator::_upsert_chunks(const std::string& path, const std::vector<ingestion::Chunk>& chunks) {
  return store_file(path, chunks, [&path] { return indexing::_file_content_hash(path); });
}

// Chunks and file hash are committed together, so a hash is not recorded without the chunks it
// vouches for. content_hash is a function so that _upsert_chunks reads the file only when there
// are chunks to store; the parse phase passes a value computed earlier. If it yields none, the
// chunks are still committed.
std::int64_t BackfillOrchestrator::store_file(const std::string& path, const std::vector<ingestion::Chunk>& chunks,
                                              const std::function<std::optional<std::string>()>& content_hash) {
  if (chunks.empty()) return 0;
  // De-duplication covers the whole project (the copy met first is kept); a
  // chunk whose file and line range are taken leaves the stored one.
  const std::int64_t inserted = rows::insert_new_chunks(conn, project_id, chunks);
  if (auto hash = content_hash()) rows::upsert_file_hash(conn, project_id, path, *hash);
  conn.commit();
  return inserted;
}

// --- embed and verify -------------------------------------------------------

JobState BackfillOrchestrator::_phase_embed(const JobState& state) {
  // The list is taken once, at the start, and holds only chunks still without a vector, so a
  // resumed job does not embed finished ones again. An empty list leads straight to verify.
  const std::vector<rows::PendingChunk> work =
      _vec_loaded ? rows::chunks_without_vector(conn, project_id) : std::vector<rows::PendingChunk>{};
  std::int64_t entities_embedded = state.entities_embedded;
  // One allowance for the whole call, not refilled when the policy lets go: 200 waits of 2 seconds
  // make at most 400 seconds of waiting before the job is paused.
  int budget = MAX_SOFT_PAUSE_ITERATIONS;
  for (std::size_t position = 0; position < work.size();) {
    // Checked before each batch and after each wait, so a batch already begun is finished and
    // stored first. Cancel and pause both end in "paused", so a cancelled job can be resumed too;
    // the flags are not cleared here.
    if (control_state->cancel_flag.is_set() || control_state->pause_flag.is_set())
      return set_phase(JobPhase::PAUSED);
    auto [hold, reason] = resource_policy.should_pause_embedding();
    if (hold) {
      control_state->set_soft_pause_reason(reason);
      if (budget <= 0) return set_phase(JobPhase::PAUSED);
      _sleep(SOFT_PAUSE_WAIT_SECONDS);
      --budget;
      // position has not moved, so the same batch is tried again after the flags and the policy
      // are checked anew.
      continue;
    }
    control_state->set_soft_pause_reason(std::nullopt);

    // The last batch may be short: 40 chunks are embedded as 16, 16 and 8.
    const std::size_t end = std::min(work.size(), position + EMBED_BATCH_SIZE);
    std::vector<std::int64_t> ids;
    std::vector<std::string> texts;
    for (std::size_t i = position; i < end; ++i) {
      ids.push_back(work[i].id);
      texts.push_back(work[i].text);
    }
    std::vector<std::vector<float>> vectors;
    try {
      vectors = embedder->embed(texts);
    } catch (const std::exception& e) {
      // Vectors of earlier batches are already committed and stay; the message is kept in the row
      // and run() returns instead of throwing.
      return _update_state({{"phase", JobPhase::FAILED}, {"error", std::string("embedder raised: ") + e.what()}});
    }
    // The vectors are committed before the counter, so the row does not run ahead of the stored
    // batches.
    _persist_embeddings(ids, vectors);
    // A counter of vectors requested, not of rows stored.
    entities_embedded += static_cast<std::int64_t>(ids.size());
    _update_state({{"entities_embedded", entities_embedded}});
    ++_batches_processed;
    _maybe_abort(JobPhase::EMBED);
    // Signalled after the commit, so whoever wakes on it can already read the new counter.
    control_state->progress_event.set();
    position = end;
  }
  return set_phase(JobPhase::VERIFY);
}

void BackfillOrchestrator::_persist_embeddings(const std::vector<std::int64_t>& ids,
                                               const std::vector<std::vector<float>>& vectors) {
  if (!_vec_loaded) return;
  const std::size_t n = std::min(ids.size(), vectors.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (vectors[i].size() != EMBED_DIM) {
      // A skipped chunk still lacks a vector, as does one whose insert fails below. It is listed
      // again the next time embed runs, and verify fails the job if its sample includes it.
      log()->warn("embedder returned {} dims, expected {}; skipping chunk {}", vectors[i].size(), EMBED_DIM, ids[i]);
      continue;
    }
    try {
      rows::upsert_vector(conn, ids[i], indexing::serialize_embedding(vectors[i]));
    } catch (const core::OperationalError& e) {
      log()->warn("vec0 insert failed for chunk {}: {}", ids[i], e.what());
    }
  }
  conn.commit();
}

bool BackfillOrchestrator::_embeddings_complete() {
  if (!_vec_loaded) return true;
  return rows::count_chunks_without_vector(conn, project_id) == 0;
}

// The first bad chunk ends the check and marks the job failed. A project without chunks yields no
// sample and completes at once.
JobState BackfillOrchestrator::_phase_verify(const JobState&) {
  for (std::int64_t id : rows::sample_chunk_ids(conn, project_id, VERIFY_SAMPLE_SIZE)) {
    auto text = rows::chunk_text(conn, id);
    if (!text || text->empty())
      return _update_state(
          {{"phase", JobPhase::FAILED}, {"error", "verify: chunk " + std::to_string(id) + " missing text"}});
    if (_vec_loaded && !rows::has_vector(conn, id))
      return _update_state({{"phase", JobPhase::FAILED},
                            {"error", "verify: chunk " + std::to_string(id) + " has metadata but no embedding"}});
  }
  return _update_state({{"phase", JobPhase::COMPLETE}, {"completed_at", local_now_text()}});
}

// --- driver -----------------------------------------------------------------

JobState BackfillOrchestrator::run() {
  _require_opt_in();
  JobState state = _ensure_job_row();
  if (state.phase == JobPhase::COMPLETE) return state;
  if (state.phase == JobPhase::SCAN) {
    state = _phase_scan(state);
    // The row already says "parse" at this point, so a run after an abort here does not scan
    // again.
    _maybe_abort(JobPhase::SCAN);
  }
  if (state.phase == JobPhase::PARSE) {
    state = _phase_parse(state);
    _maybe_abort(JobPhase::PARSE);
  }
  if (state.phase == JobPhase::EMBED) {
    state = _phase_embed(state);
    _maybe_abort(JobPhase::EMBED);
  }
  if (state.phase == JobPhase::VERIFY) state = _phase_verify(state);
  return state;
}

std::optional<JobState> BackfillOrchestrator::current_state() { return _load_state(); }

void BackfillOrchestrator::pause() {
  auto state = _load_state();
  if (!state || state->phase == JobPhase::COMPLETE || state->phase == JobPhase::PAUSED) return;
  set_phase(JobPhase::PAUSED);
}

void BackfillOrchestrator::resume() {
  auto state = _load_state();
  if (!state || state->phase != JobPhase::PAUSED) return;
  // A paused row does not tell which phase it was in, so the target is worked out from the
  // counters: 50 of 120 files goes back to parse, 120 of 120 to embed or verify. A total of 0 also
  // means parse, which moves on to embed by itself when it finds no files.
  std::string_view target = JobPhase::PARSE;
  if (state->files_total > 0 && state->files_processed >= state->files_total)
    target = _embeddings_complete() ? JobPhase::VERIFY : JobPhase::EMBED;
  set_phase(target);
}

}  // namespace core::ingestion_service
