#include "engine/projects/code_index_fill.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include "common/hashing.hpp"
#include "common/logging.hpp"
#include "core/indexing/branch_switch.hpp"
#include "core/indexing/indexing_pool.hpp"
#include "core/ingestion/progress.hpp"
#include "core/ingestion_service/daemon_thread.hpp"
#include "core/storage/db.hpp"
#include "engine/memory/code/code_recall/code_index_cache.hpp"
#include "engine/memory/code/code_recall/scope_index.hpp"
#include "engine/projects/code_index_files.hpp"

namespace engine::projects {

namespace fs = std::filesystem;
namespace isvc = core::ingestion_service;

namespace {

std::shared_ptr<spdlog::logger> log() { return common::named_logger("tessary_orvo.api_overlay"); }

constexpr std::chrono::seconds POLICY_CHECK_INTERVAL{1};

// Where a worker's embedding failures are noted. The index embeds on its
// caller's thread, with the function of the call that created it (perhaps
// an earlier job's), so the failure is noted for whichever job's worker
// runs on this thread.
struct EmbedWatch {
  std::mutex mutex;
  std::optional<std::string> error;

  void note(const char* what) {
    std::lock_guard lock(mutex);
    if (!error) error = what;
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return error.has_value();
  }
};
thread_local EmbedWatch* t_watch = nullptr;

memory::llm::EmbedFn watched(memory::llm::EmbedFn embed) {
  memory::llm::EmbedFn out;
  out.one = [inner = std::move(embed.one)](const std::string& text) {
    try {
      return inner(text);
    } catch (const std::exception& e) {
      if (t_watch) t_watch->note(e.what());
      throw;
    }
  };
  if (embed.batch) {
    out.batch = [inner = std::move(embed.batch)](const std::vector<std::string>& texts) {
      try {
        return inner(texts);
      } catch (const std::exception& e) {
        if (t_watch) t_watch->note(e.what());
        throw;
      }
    };
  }
  return out;
}

struct Job {
  isvc::SettledProject project;
  bool whole = false;
  std::vector<isvc::SettledFile> files;  // in report order, one entry per path
};

bool is_python(const std::string& path) { return path.ends_with(".py"); }

/// The file's bytes, or none when it is not a regular file the index would
/// read. The name is opened once, and what was opened is checked: a name
/// swapped for a link (O_NOFOLLOW) or for a FIFO (O_NONBLOCK, so the open
/// does not wait for a writer) since the walk or the watcher saw it is not
/// read.
std::optional<std::string> read_bytes(const fs::path& path) {
  return memory::code_recall::read_regular_file(path, memory::code_recall::MAX_INDEXED_FILE_BYTES, false);
}

core::Connection open_connection(const std::string& db_path) {
  core::Connection conn = core::storage::open_core_file(db_path);
  // As the core's other writers: a commit does not wait for the disk.
  conn.execute("PRAGMA synchronous = NORMAL");
  return conn;
}

bool forget_from_index(const std::string& project_id, const std::string& file, core::Connection* conn) {
  return memory::code_recall::forget_file(project_id, file, conn).has_value();
}

void merge_files(std::vector<isvc::SettledFile>& into, const std::vector<isvc::SettledFile>& files) {
  for (const auto& file : files) {
    const auto same = std::find_if(into.begin(), into.end(), [&](const auto& f) { return f.path == file.path; });
    if (same == into.end()) {
      into.push_back(file);
    } else {
      same->removed = file.removed;  // the latest report tells the file's state
    }
  }
}

}  // namespace

struct CodeIndexFiller::State {
  CodeIndexFillOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Job> queue;
  std::string running_project;  // empty: no job runs
  bool cancel_running = false;
  bool closed = false;
  bool runner_active = false;  // a runner thread takes jobs
  // The projects whose last pass stopped without the model, as that pass
  // saw them: the model's return brings a pass over each.
  std::map<std::string, isvc::SettledProject, std::less<>> waiting_for_model;
  std::shared_ptr<isvc::DaemonThread> runner;

  bool stop_requested(const std::string& project_id) const {
    std::lock_guard lock(mutex);
    return closed || (running_project == project_id && cancel_running);
  }

  void enqueue(const std::shared_ptr<State>& self, Job job) {
    std::lock_guard lock(mutex);
    if (closed) return;
    // A project whose last pass stopped without the model lacks more than
    // these files: the first change after it is a pass over the whole.
    if (waiting_for_model.contains(job.project.project_id)) {
      job.whole = true;
      job.files.clear();
    }
    const auto waiting = std::find_if(queue.begin(), queue.end(), [&](const Job& j) {
      return j.project.project_id == job.project.project_id;
    });
    if (waiting != queue.end()) {
      waiting->project = std::move(job.project);
      // A pass over the whole project reads every file as it is then.
      if (job.whole || waiting->whole) {
        waiting->whole = true;
        waiting->files.clear();
      } else {
        merge_files(waiting->files, job.files);
      }
    } else {
      queue.push_back(std::move(job));
    }
    if (!runner_active) {
      runner_active = true;
      runner = std::make_shared<isvc::DaemonThread>("code-index-fill", [self] { run(self); });
    }
    changed.notify_all();
  }

  static void run(const std::shared_ptr<State>& self) {
    for (bool prioritised = false;;) {
      Job job;
      {
        std::lock_guard lock(self->mutex);
        if (self->closed || self->queue.empty()) {
          self->runner_active = false;
          self->changed.notify_all();
          return;
        }
        job = std::move(self->queue.front());
        self->queue.pop_front();
        self->running_project = job.project.project_id;
        self->cancel_running = false;
      }
      if (!std::exchange(prioritised, true)) {
        // This thread's own priority (a Linux thread's niceness is its
        // own); the workers it starts inherit it.
        try {
          isvc::apply_cpu_priority(job.project.resource_policy.cpu_priority);
        } catch (const std::exception& e) {
          log()->debug("code-recall index priority not applied: {}", e.what());
        }
      }
      try {
        self->run_job(job);
      } catch (const std::exception& e) {
        log()->warn("code-recall index of {} failed: {}", job.project.project_path, e.what());
      }
      std::lock_guard lock(self->mutex);
      self->running_project.clear();
      self->changed.notify_all();
    }
  }

  // The files a job indexes, in order; forgets the files that are gone.
  std::vector<fs::path> files_of(const Job& job, core::Connection& conn,
                                 const std::map<std::string, std::string, std::less<>>& recorded) const {
    const auto& id = job.project.project_id;
    std::vector<fs::path> out;
    if (job.whole) {
      const fs::path root(job.project.project_path);
      const auto policy = job.project.skip_policy ? job.project.skip_policy
                                                  : std::make_shared<const core::ingestion::ProjectSkipPolicy>();
      std::set<std::string, std::less<>> listed;
      for (auto& file : core::indexing::_enumerate_files(root, *policy, core::ingestion::load_gitignore(root))) {
        if (!is_python(file.string())) continue;
        listed.insert(file.string());
        out.push_back(std::move(file));
      }
      for (const auto& [path, hash] : recorded)
        if (!listed.contains(path)) forget(conn, id, path, true);
      for (const auto& path : stored_files(conn, id)) {
        // Only a file known to be gone: another error (a folder not readable
        // for now) keeps what was indexed.
        std::error_code ec;
        const bool gone = fs::symlink_status(path, ec).type() == fs::file_type::not_found;
        if (gone && !listed.contains(path) && !recorded.contains(path)) forget(conn, id, path, false);
      }
      return out;
    }
    for (const auto& file : job.files) {
      if (!is_python(file.path)) continue;
      if (file.removed) {
        forget(conn, id, file.path, recorded.contains(file.path));
      } else {
        out.emplace_back(file.path);
      }
    }
    return out;
  }

  // The file leaves the code index, then its hash record (kept when the
  // index could not forget it, so that the next pass tries again).
  void forget(core::Connection& conn, const std::string& project_id, const std::string& path, bool recorded) const {
    const auto& forget_file = options.forget_file ? options.forget_file : ForgetFileFn(forget_from_index);
    if (!forget_file(project_id, path, &conn)) {
      log()->warn("code-recall index kept the scopes of removed {}: the database refused the change", path);
      return;
    }
    if (recorded) forget_indexed_file(conn, project_id, path);
  }

  std::vector<std::string> stored_files(core::Connection& conn, const std::string& project_id) const {
    try {
      return options.stored_files ? options.stored_files(conn, project_id)
                                  : memory::code_recall::stored_files(conn, project_id);
    } catch (const std::exception& e) {
      log()->debug("code-recall index files not listed: {}", e.what());
      return {};
    }
  }

  // Waits while the policy says pause; false when the job is to stop.
  bool wait_for_policy(const Job& job, std::chrono::steady_clock::time_point& last_check) const {
    const auto& id = job.project.project_id;
    for (bool told = false;;) {
      if (stop_requested(id)) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_check < POLICY_CHECK_INTERVAL) return true;
      last_check = now;
      std::pair<bool, std::string> decision{false, ""};
      try {
        decision = job.project.resource_policy.should_pause_embedding();
      } catch (const std::exception& e) {
        log()->debug("resource policy probe failed: {}", e.what());
      }
      if (!decision.first) return true;
      if (!told) {
        told = true;
        log()->info("code-recall index of {} paused: {}", job.project.project_path, decision.second);
      }
      std::unique_lock lock(mutex);
      changed.wait_for(lock, options.pause_recheck, [&] {
        return closed || (running_project == id && cancel_running);
      });
      last_check = {};
    }
  }

  void run_job(const Job& job) {
    const memory::LocalRuntimeConfig config = options.load_config ? options.load_config() : memory::V6Config::load();
    if (!config.code_chunk_index_on) return;
    // A job reads and indexes the project's files right after its sweep:
    // the core gives its heap back once it has ended too.
    const auto pass_hold = core::indexing::hold_pass();
    const auto& project = job.project;
    core::Connection conn = open_connection(project.db_path);
    apply_code_index_files_schema(conn);
    const auto recorded = indexed_file_hashes(conn, project.project_id);
    const std::vector<fs::path> files = files_of(job, conn, recorded);
    if (files.empty()) return;

    // The failure of a scope's embedding is seen here, not only as the 0
    // that index_file gives for any failure: without the model no file can
    // be indexed, and the job ends instead of reading the rest.
    EmbedWatch watch;
    const memory::llm::EmbedFn embed =
        watched(options.make_embed ? options.make_embed(config) : memory::llm::make_embed_fn(config));

    auto ticket = core::ingestion::RUNNING_SWEEPS.begin(project.project_id, project.project_path,
                                                        static_cast<std::int64_t>(files.size()),
                                                        core::ingestion::SWEEP_STAGE_CODE_RECALL);
    std::atomic<std::size_t> next{0}, done{0};
    const auto work = [&](core::Connection& db) {
      t_watch = &watch;
      auto last_check = std::chrono::steady_clock::time_point{};
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= files.size() || watch.failed() || !wait_for_policy(job, last_check)) break;
        index_one(project.project_id, files[i], recorded, embed, db);
        ticket.advance();
        ++done;
      }
      t_watch = nullptr;
    };
    const auto allowed = std::max<std::int64_t>(1, project.resource_policy.effective_concurrent_embeddings());
    const std::size_t workers = std::min(files.size(), static_cast<std::size_t>(allowed));
    std::vector<std::thread> helpers;
    for (std::size_t w = 1; w < workers; ++w) {
      helpers.emplace_back([&] {
        try {
          core::Connection db = open_connection(project.db_path);
          work(db);
        } catch (const std::exception& e) {
          log()->warn("code-recall index of {} failed: {}", project.project_path, e.what());
        }
      });
    }
    try {
      work(conn);
    } catch (...) {
      for (auto& t : helpers) t.join();
      throw;
    }
    for (auto& t : helpers) t.join();

    // A pass that went through every file ends a wait; one stopped on the
    // way (project released, service stopping) tells nothing of the model.
    const bool through = done.load() == files.size();
    std::lock_guard lock(mutex);
    if (watch.error) {
      core::ingestion::RUNNING_SWEEPS.wait(project.project_id, project.project_path,
                                           core::ingestion::SWEEP_STAGE_CODE_RECALL,
                                           core::ingestion::SWEEP_WAIT_EMBEDDING_MODEL, config.embed_model);
      if (waiting_for_model.insert_or_assign(project.project_id, project).second)
        log()->info("code-recall index of {} waits for the embedding model: {}", project.project_path, *watch.error);
    } else if (through) {
      core::ingestion::RUNNING_SWEEPS.resume(project.project_id, core::ingestion::SWEEP_STAGE_CODE_RECALL);
      waiting_for_model.erase(project.project_id);
    }
  }

  // The index takes the bytes read above, not the name again: what was
  // checked is what is indexed.
  std::int64_t index_read(const std::string& project_id, const fs::path& file, std::string_view bytes,
                          const memory::llm::EmbedFn& embed, core::Connection& db) const {
    if (options.index_file) return options.index_file(project_id, file, embed, &db);
    const auto text = memory::code_recall::source_text(bytes);
    if (!text) return 0;
    return memory::code_recall::index_source(project_id, *text, embed, &db, file.native());
  }

  void index_one(const std::string& project_id, const fs::path& file,
                 const std::map<std::string, std::string, std::less<>>& recorded, const memory::llm::EmbedFn& embed,
                 core::Connection& db) const {
    const auto bytes = read_bytes(file);
    if (!bytes) return;
    const std::string hash = common::sha256_hex(*bytes);
    const std::string key = file.string();
    if (const auto it = recorded.find(key); it != recorded.end() && it->second == hash) return;
    // 0 is any failure, but also a file without scopes while the project's
    // index is still empty: such a file is read again by the next job,
    // which costs no embedding.
    if (index_read(project_id, file, *bytes, embed, db) > 0) {
      record_indexed_file(db, project_id, key, hash);
    }
  }
};

CodeIndexFiller::CodeIndexFiller(CodeIndexFillOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

CodeIndexFiller::~CodeIndexFiller() { service_stopped(); }

void CodeIndexFiller::project_swept(const isvc::SettledProject& project) {
  state_->enqueue(state_, Job{.project = project, .whole = true});
}

void CodeIndexFiller::files_settled(const isvc::SettledProject& project, const std::vector<isvc::SettledFile>& files) {
  Job job{.project = project};
  merge_files(job.files, files);
  state_->enqueue(state_, std::move(job));
}

void CodeIndexFiller::local_model_returned() {
  std::vector<isvc::SettledProject> waiting;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    for (const auto& [id, project] : state_->waiting_for_model) {
      // A pass already queued for the project runs with the model as it is
      // by then.
      const bool queued = std::any_of(state_->queue.begin(), state_->queue.end(),
                                      [&](const Job& j) { return j.project.project_id == id; });
      if (!queued) waiting.push_back(project);
    }
  }
  for (auto& project : waiting) {
    log()->info("code-recall index of {} resumes: the local model is back", project.project_path);
    state_->enqueue(state_, Job{.project = std::move(project), .whole = true});
  }
}

void CodeIndexFiller::project_released(const std::string& project_id) {
  core::ingestion::RUNNING_SWEEPS.resume(project_id, core::ingestion::SWEEP_STAGE_CODE_RECALL);
  std::lock_guard lock(state_->mutex);
  state_->waiting_for_model.erase(project_id);
  std::erase_if(state_->queue, [&](const Job& j) { return j.project.project_id == project_id; });
  if (state_->running_project == project_id) state_->cancel_running = true;
  state_->changed.notify_all();
}

void CodeIndexFiller::service_stopped() {
  std::shared_ptr<isvc::DaemonThread> runner;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->queue.clear();
    runner = state_->runner;
    state_->changed.notify_all();
  }
  if (runner) runner->join_for(std::chrono::duration<double>(state_->options.join_limit).count());
}

bool CodeIndexFiller::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [this] { return state_->queue.empty() && state_->running_project.empty(); });
}

}  // namespace engine::projects
