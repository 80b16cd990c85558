#include "core/indexing/branch_switch.hpp"

#include "core/storage/db.hpp"

#include "common/hashing.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "core/indexing/indexing_pool.hpp"
#include "core/ingestion/opt_in.hpp"
#include "core/ingestion/progress.hpp"
#include "core/ingestion/text.hpp"
#include "core/ingestion/walker.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <utility>

namespace core::indexing {

namespace fs = std::filesystem;
namespace text = ingestion::text;
using Clock = std::chrono::steady_clock;

// Written files handed to the pool at once to be freed there.
constexpr std::size_t DISPOSE_BATCH = 32;

// How long a pass without the hash index keeps its transaction open while
// the writer waits for the pool.
constexpr std::chrono::milliseconds IDLE_COMMIT_INTERVAL{25};

namespace {

// One file of the hash diff after its read: gone, unchanged, or prepared.
struct Hashed {
  enum class State { unreadable, unchanged, changed } state = State::unreadable;
  PreparedFile prepared;
};

void count_indexed(SweepResult& sweep, const ReindexResult& r, std::int64_t SweepResult::*files) {
  if (r.skipped_reason && !r.skipped_reason->empty()) {
    ++sweep.skipped_files;
    return;
  }
  ++(sweep.*files);
  sweep.chunks_added += r.added;
  sweep.chunks_removed += r.removed;
  sweep.chunks_unchanged += r.unchanged;
  sweep.chunks_embedded += r.embedded;
}

// The checkpoint threads of passes that have returned, each finishing its
// last checkpoint. Reaped as new ones come; never destroyed (passes on daemon
// threads may end at exit), so that one still copying at exit is simply cut
// off, which SQLite's checkpoints are made to survive.
class LingeringCheckpoints {
 public:
  static LingeringCheckpoints& instance() {
    static auto* held = new LingeringCheckpoints;
    return *held;
  }
  void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](Lingering& l) {
      if (!l.done->load()) return false;
      l.thread.join();
      return true;
    });
    threads_.push_back({std::move(thread), std::move(done)});
  }

 private:
  struct Lingering {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Lingering> threads_;
};

// While a pass writes, its log is copied into the database file by a thread
// of its own rather than by the writer's commits (SQLite's automatic
// checkpoint runs inside the commit that crosses its threshold, and took a
// seventh of the writer's time). Passive checkpoints never wait for and never
// block the writer or readers. When the pass ends, the thread makes one last
// checkpoint of what the pass wrote last (a rebuilt index is several
// megabytes) after the pass has returned: otherwise the next commit on any
// connection, such as the one that reports the pass as done, copies it and
// waits for the disk. Nothing happens for a database without a file.
class BackgroundCheckpoints {
 public:
  explicit BackgroundCheckpoints(Connection& conn) : conn_(conn) {
    const std::string file = storage::database_file(conn).string();
    if (file.empty()) return;
    auto mode = conn.scalar("PRAGMA journal_mode");
    if (!mode || mode->type() != Value::Type::text || mode->as_text() != "wal") return;
    auto threshold = conn.scalar("PRAGMA wal_autocheckpoint");
    threshold_ = threshold ? threshold->as_int() : 1000;
    conn.execute("PRAGMA wal_autocheckpoint = 0").fetchall();
    state_ = std::make_shared<State>();
    thread_ = std::thread([state = state_, file] { run(*state, file); });
  }
  ~BackgroundCheckpoints() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->wake.notify_one();
    LingeringCheckpoints::instance().adopt(std::move(thread_), std::shared_ptr<std::atomic<bool>>(state_, &state_->done));
    try {
      conn_.execute("PRAGMA wal_autocheckpoint = " + std::to_string(threshold_)).fetchall();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the default threshold then stays off on this connection
    }
  }
  BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
  BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> done{false};
  };

  static void run(State& state, const std::string& file) {
    try {
      Connection own(file);
      std::unique_lock lock(state.mutex);
      for (;;) {
        const bool stopping = state.wake.wait_for(lock, INTERVAL, [&] { return state.stopping; });
        lock.unlock();
        own.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall();
        if (stopping) break;
        lock.lock();
      }
    } catch (const std::exception& e) {
      // The log then grows until a commit elsewhere copies it back.
      common::named_logger("quillmere.layer3.ingestion.branch_switch")->debug("background checkpoint stopped: {}", e.what());
    }
    state.done = true;
  }

  static constexpr std::chrono::milliseconds INTERVAL{100};
  Connection& conn_;
  std::int64_t threshold_ = 1000;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

namespace {

// The walk of _enumerate_files; with `defer_file_checks` a file is listed
// once its language is known, and should_index is left to the caller.
std::vector<fs::path> enumerate(const fs::path& root, const ingestion::ProjectSkipPolicy& policy,
                                const ingestion::GitignoreMatcher& gitignore_matcher, bool defer_file_checks) {
  std::vector<fs::path> files;
  ingestion::walk_project_files(
      root,
      {.on_file =
           [&](const fs::path& path) {
             if (!common::valid_utf8(path.native())) {
               common::named_logger("quillmere.layer3.ingestion.branch_switch")
                   ->warn("skipping file whose name is not valid UTF-8: {}",
                          common::py_repr(text::decode_utf8_replace(path.native())));
               return;
             }
             files.push_back(path);
           },
       .defer_file_checks = defer_file_checks},
      policy, gitignore_matcher);
  return files;
}

}  // namespace

std::vector<fs::path> _enumerate_files(const fs::path& root, const ingestion::ProjectSkipPolicy& policy,
                                       const ingestion::GitignoreMatcher& gitignore_matcher) {
  return enumerate(root, policy, gitignore_matcher, false);
}

std::optional<std::string> _file_sha256(const fs::path& path) { return _file_content_hash(path); }

std::vector<std::size_t> _first_index_order(const std::vector<std::uintmax_t>& sizes, std::size_t workers) {
  // In bytes, as if every worker read at one rate: a file queued in path
  // order starts once the bytes before it, but for those still in hand on
  // the other workers, have been read, and ends its own bytes later on its
  // one worker. It is late when that is past the pass's end (all bytes over
  // all workers) by more than a 32nd.
  const auto total = static_cast<long double>(std::accumulate(sizes.begin(), sizes.end(), std::uintmax_t{0}));
  const auto w = static_cast<long double>(std::max<std::size_t>(1, workers));
  const long double in_hand = sizes.empty() ? 0 : (w - 1) * total / static_cast<long double>(sizes.size());
  std::vector<std::size_t> large, rest;
  long double from_here = total;  // the bytes of this file and those after it
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto size = static_cast<long double>(sizes[i]);
    (size > 0 && size * w > from_here + in_hand + total / 32 ? large : rest).push_back(i);
    from_here -= size;
  }
  std::stable_sort(large.begin(), large.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::vector<std::size_t> order;
  order.reserve(sizes.size());
  std::size_t next = 0;
  for (const std::size_t i : large) {
    order.push_back(i);
    if (next < rest.size()) order.push_back(rest[next++]);
  }
  order.insert(order.end(), rest.begin() + static_cast<std::ptrdiff_t>(next), rest.end());
  return order;
}

SweepResult run_sweep_pass(Connection& conn, const std::string& project_id, const fs::path& root,
                           const ingestion::ProjectSkipPolicy& policy, const ingestion::GitignoreMatcher& matcher,
                           bool vec_loaded, Embedder* embedder) {
  const auto started = Clock::now();
  const auto pass_hold = hold_pass();
  SweepResult sweep;
  // The walk only lists: each file's skip rules (which open it) are asked on
  // the pool below, where a refused file counts as one that was not listed.
  std::vector<fs::path> files = enumerate(root, policy, matcher, true);
  const std::map<std::string, std::string> stored = stored_file_hashes(conn, project_id);

  // New files first, then the files with a stored hash, each in path order:
  // the order in which they are queued and their results written, unless
  // the project stores no file yet (then the order is the one below).
  std::vector<std::pair<std::string, fs::path>> listed;
  listed.reserve(files.size());
  for (auto& f : files) listed.emplace_back(text::path_text(f), std::move(f));
  if (!stored.empty()) {
    std::stable_partition(listed.begin(), listed.end(), [&](const auto& e) { return !stored.contains(e.first); });
    const auto first_stored =
        std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return stored.contains(e.first); });
    std::sort(listed.begin(), first_stored);
    std::sort(first_stored, listed.end());
  } else {
    // A first index writes files as they finish (below), so it may queue
    // them in any order. In path order, the rows of the files that finish
    // together go side by side at the end of the chunk table's path indexes;
    // largest first, each file's rows went into the middle of them (an
    // eighth more of the writer's instructions on a tree of 900 files), and
    // the writer waited for the first large files before it had anything to
    // write. Only a file that would start too late to end with the others
    // goes first (see _first_index_order): no large file keeps the pass
    // waiting on one worker while the others idle.
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uintmax_t> sizes(listed.size());
    // One stat per file, spread over the pool: on one thread they took as
    // long as the walk.
    parallel_slices(IndexingPool::shared(), listed.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(listed[i].second, ec);
        sizes[i] = ec ? 0 : size;
      }
    });
    std::vector<std::pair<std::string, fs::path>> queued;
    queued.reserve(listed.size());
    for (const std::size_t i : _first_index_order(sizes, IndexingPool::shared().size()))
      queued.push_back(std::move(listed[i]));
    listed = std::move(queued);
  }
  // On the board of running sweeps (the indexing page) until it returns.
  auto progress = ingestion::RUNNING_SWEEPS.begin(project_id, text::path_text(root),
                                                  static_cast<std::int64_t>(listed.size()));
  std::set<std::string> current;
  // Made again before the writer's settings are given back (its page cache
  // serves the build), or by its destructor after a failure.
  std::optional<DeferredHashIndex> deferred_index;
  if (stored.empty() && defer_hash_index_for(conn, project_id, listed.size())) deferred_index.emplace(conn);
  BackgroundCheckpoints checkpoints(conn);
  auto& pool = IndexingPool::shared();
  // Which group the results being committed belong to: the deleted paths
  // are written after every changed file is committed.
  bool writing_deleted = false;
  // Written files are freed on the pool, a batch at a time.
  std::vector<PreparedFile> spent;
  GroupedWrites writer(
      conn, embedder != nullptr,
      [&](PreparedFile& file, ChunkInsert& insert) {
        return apply_prepared(conn, project_id, file, vec_loaded, embedder, &insert);
      },
      [&](ReindexResult&& result, PreparedFile&& file) {
        if (writing_deleted) {
          if (result.file_missing) {
            ++sweep.deleted_files;
            sweep.chunks_removed += result.removed;
          }
        } else {
          count_indexed(sweep, result, stored.contains(file.path_text) ? &SweepResult::modified_files
                                                                         : &SweepResult::new_files);
        }
        sweep.file_results.push_back(std::move(result));
        spent.push_back(std::move(file));
        if (spent.size() == DISPOSE_BATCH) pool.dispose(std::exchange(spent, {}));
      });

  std::function<Hashed(std::size_t)> hash_and_chunk = [&](std::size_t i) {
    const auto& [key, path] = listed[i];
    Hashed out;
    if (!ingestion::should_index(path, root, policy, matcher).indexed) return out;
    std::string bytes, error;
    if (!text::read_file(path, bytes, error)) return out;
    std::string hash = common::sha256_hex(bytes);
    auto known = stored.find(key);
    if (known != stored.end() && known->second == hash) {
      out.state = Hashed::State::unchanged;
      return out;
    }
    out.state = Hashed::State::changed;
    out.prepared = prepare_file(root, path, policy, matcher, nullptr, &bytes, std::move(hash));
    return out;
  };
  std::function<void(std::size_t, Hashed&&)> write_changed = [&](std::size_t i, Hashed&& h) {
    progress.advance();
    // A refused or unreadable file is not current: with a stored hash it is
    // among the deleted paths, and its recheck there decides what happens to
    // it.
    if (h.state == Hashed::State::unreadable) return;
    current.insert(listed[i].first);
    if (h.state == Hashed::State::unchanged) {
      ++sweep.unchanged_files;
      return;
    }
    writer.write(std::move(h.prepared));
  };
  // Waiting for the pool, the writer keeps its transaction only up to the
  // commit interval: the write lock is never held idle for long. Without
  // the hash index, a commit writes little more than the rows it adds (they
  // go to the ends of the table and of its other indexes), so such a pass,
  // when it waits, commits as soon as its transaction is
  // IDLE_COMMIT_INTERVAL old: the log is written while the writer has
  // nothing else to do, instead of all of it after the last file (a commit
  // of 12-18 ms after the last file on a 30 MB JS/TS tree).
  std::function<void()> flush = [&] { writer.flush(); };
  const std::chrono::nanoseconds kept_idle = deferred_index ? COMMIT_INTERVAL - IDLE_COMMIT_INTERVAL
                                                            : std::chrono::nanoseconds(0);
  std::function<std::chrono::nanoseconds()> grace = [&] {
    return std::max(std::chrono::nanoseconds(0), writer.remaining() - kept_idle);
  };
  std::function<std::size_t(const Hashed&)> hashed_bytes = [](const Hashed& h) { return held_bytes(h.prepared); };
  if (stored.empty()) {
    // A first index writes each file as it finishes: every stored row of a
    // file depends on that file alone, so only the row ids follow the order,
    // and the writer never waits on a slow file while others are ready.
    completion_pipeline<Hashed>(pool, listed.size(), hash_and_chunk, write_changed, flush, grace, hashed_bytes);
  } else {
    ordered_pipeline<Hashed>(pool, listed.size(), hash_and_chunk, write_changed, flush, grace, hashed_bytes);
  }
  writer.flush();
  if (deferred_index) deferred_index->restore();
  writing_deleted = true;

  std::vector<std::string> deleted;
  for (const auto& [key, hash] : stored)
    if (!current.contains(key)) deleted.push_back(key);  // ascending: the map is ordered

  std::function<PreparedFile(std::size_t)> recheck = [&](std::size_t i) {
    return prepare_file(root, fs::path(deleted[i]), policy, matcher);
  };
  std::function<void(std::size_t, PreparedFile&&)> write_deleted = [&](std::size_t, PreparedFile&& p) {
    writer.write(std::move(p));
  };
  std::function<std::size_t(const PreparedFile&)> prepared_bytes = [](const PreparedFile& p) { return held_bytes(p); };
  ordered_pipeline<PreparedFile>(pool, deleted.size(), recheck, write_deleted, flush, grace, prepared_bytes);
  writer.flush();
  if (!spent.empty()) pool.dispose(std::move(spent));
  sweep.elapsed_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return sweep;
}

SweepResult sweep_branch_switch(Connection& conn, const std::string& project_id, const fs::path& project_root,
                                const SweepOptions& options) {
  const auto started = Clock::now();
  const fs::path root(ingestion::normalize_project_path(project_root));
  const auto& policy = options.skip_policy ? *options.skip_policy : ingestion::default_skip_policy();
  ingestion::GitignoreMatcher matcher = !options.respect_gitignore ? nullptr
                                        : options.gitignore       ? *options.gitignore
                                                                  : ingestion::load_gitignore(root);
  // One probe for the whole sweep rather than one per file.
  const bool vec_loaded = _try_load_vec(conn);
  SweepResult result = run_sweep_pass(conn, project_id, root, policy, matcher, vec_loaded, options.embedder);
  result.elapsed_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return result;
}

}  // namespace core::indexing
