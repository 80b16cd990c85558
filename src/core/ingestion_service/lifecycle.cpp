#include "core/ingestion_service/lifecycle.hpp"

#include <cxxabi.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <typeinfo>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion/opt_in.hpp"

namespace core::ingestion_service {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger("quillmere.layer3.ingestion.lifecycle");
  return log;
}

/// The device and inode of the file at `path`, or none when it cannot be
/// read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

/// The unqualified type name of an error ("WatchLimitReached",
/// "runtime_error").
std::string error_kind(const std::exception& error) {
  int status = 0;
  const char* mangled = typeid(error).name();
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const auto cut = name.rfind("::");
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

/// The process-wide derivation; empty means the default.
std::mutex& derivation_mutex() {
  static std::mutex mutex;
  return mutex;
}
ProjectIdDerivation& installed_derivation() {
  static ProjectIdDerivation derivation;
  return derivation;
}

class DefaultWatcher final : public ProjectWatcher {
 public:
  DefaultWatcher(std::unique_ptr<Connection> conn, const std::string& project_id, const std::string& project_path,
                 const FactoryArgs& args)
      : conn_(std::move(conn)),
        watcher_(*conn_, project_id, project_path,
                 indexing::WatcherOptions{.embedder = args.embedder,
                                          .skip_policy = args.skip_policy,
                                          .on_drained = args.on_drained,
                                          .gitignore = args.gitignore}) {}
  void start() override { watcher_.start(); }
  void stop() override { watcher_.stop(SWEEP_JOIN_SECONDS); }
  std::optional<std::string> stopped_reason() const override { return watcher_.stopped_reason(); }

 private:
  std::unique_ptr<Connection> conn_;  // outlives the watcher (declared first)
  indexing::CodebaseWatcher watcher_;
};

}  // namespace

std::unique_ptr<ProjectWatcher> _default_watcher_factory(std::unique_ptr<Connection> conn,
                                                         const std::string& project_id,
                                                         const std::string& project_path, const FactoryArgs& args) {
  return std::make_unique<DefaultWatcher>(std::move(conn), project_id, project_path, args);
}

SweepResult _default_sweep_factory(Connection& conn, const std::string& project_id, const std::string& project_path,
                                   const FactoryArgs& args) {
  indexing::SweepOptions options{.embedder = args.embedder, .skip_policy = args.skip_policy, .gitignore = args.gitignore};
  return indexing::sweep_branch_switch(conn, project_id, project_path, options);
}

std::optional<SweepResult> ProjectRuntime::sweep_result() const {
  std::lock_guard lock(outcome_mutex_);
  return sweep_result_;
}
std::optional<std::string> ProjectRuntime::sweep_error() const {
  std::lock_guard lock(outcome_mutex_);
  return sweep_error_;
}
void ProjectRuntime::set_sweep_result(SweepResult result) {
  std::lock_guard lock(outcome_mutex_);
  sweep_result_ = std::move(result);
}
void ProjectRuntime::set_sweep_error(std::string message) {
  std::lock_guard lock(outcome_mutex_);
  sweep_error_ = std::move(message);
  sweep_over_ = true;
  after_sweep_ = nullptr;
}

bool ProjectRuntime::run_after_sweep(std::function<void(Connection&)> after) {
  std::lock_guard lock(outcome_mutex_);
  if (sweep_over_) return false;
  after_sweep_ = std::move(after);
  return true;
}

void ProjectRuntime::sweep_finished(Connection& conn) {
  std::function<void(Connection&)> after;
  {
    std::lock_guard lock(outcome_mutex_);
    sweep_over_ = true;
    after = std::exchange(after_sweep_, nullptr);
  }
  if (after) after(conn);
}

std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string project_key(const std::string& project_path) { return ingestion::normalize_project_path(project_path); }

std::string default_project_id(const std::string& key) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", crc32(key));
  return "tsp:" + fs::path(key).filename().string() + ":" + hex;
}

void set_project_id_derivation(ProjectIdDerivation derivation) {
  std::lock_guard lock(derivation_mutex());
  installed_derivation() = std::move(derivation);
}

IngestionService::IngestionService(std::string db_path_text, IngestionServiceOptions options)
    : db_path(std::move(db_path_text)),
      embedder(options.embedder),
      resource_policy(options.resource_policy ? std::move(*options.resource_policy) : ResourcePolicy{}),
      skip_policy(std::make_shared<const ingestion::ProjectSkipPolicy>(
          options.skip_policy ? std::move(*options.skip_policy) : ingestion::ProjectSkipPolicy{})),
      watcher_factory_(options.watcher_factory ? std::move(options.watcher_factory) : _default_watcher_factory),
      sweep_factory_(options.sweep_factory ? std::move(options.sweep_factory) : _default_sweep_factory),
      listener_(std::move(options.listener)),
      autostart_watchers_(options.autostart_watchers),
      autostart_sweeps_(options.autostart_sweeps) {}

IngestionService::~IngestionService() { stop(); }

void IngestionService::start() {
  {
    std::lock_guard lock(lock_);
    if (started_) return;
    started_ = true;
  }
  for (const auto& path : _list_opted_in()) {
    {
      std::lock_guard lock(lock_);
      if (stopped_) return;
    }
    try {
      add_project(path);
    } catch (const std::exception& e) {
      logger()->warn("lifecycle: add_project failed for {}: {}", path, e.what());
    }
  }
}

void IngestionService::stop() {
  std::vector<std::shared_ptr<ProjectRuntime>> runtimes;
  {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    stopped_ = true;
    for (const auto& key : order_) runtimes.push_back(projects_.at(key));
  }
  adding_changed_.notify_all();
  for (const auto& runtime : runtimes) {
    if (runtime->watcher) {
      try {
        runtime->watcher->stop();
      } catch (const std::exception& e) {
        logger()->debug("watcher stop raised: {}", e.what());
      }
    }
    if (runtime->sweep_thread && runtime->sweep_thread->alive()) runtime->sweep_thread->join_for(SWEEP_JOIN_SECONDS);
  }
  tell(listener_, "stop", [](SettledChangeListener& l) { l.service_stopped(); });
}

std::shared_ptr<ProjectRuntime> IngestionService::add_project(const std::string& project_path,
                                                              std::optional<std::string> project_id) {
  const std::string key = project_key(project_path);
  {
    std::unique_lock lock(lock_);
    // One add per folder at a time; a second one waits for the first's
    // outcome instead of building a second watcher.
    adding_changed_.wait(lock, [&] { return stopped_ || !adding_.contains(key); });
    if (stopped_) throw std::runtime_error("IngestionService is stopping");
    if (auto it = projects_.find(key); it != projects_.end()) return it->second;
    adding_.insert(key);
  }
  struct AddingMark {
    IngestionService& service;
    const std::string& key;
    ~AddingMark() {
      {
        std::lock_guard lock(service.lock_);
        service.adding_.erase(key);
      }
      service.adding_changed_.notify_all();
    }
  } mark{*this, key};

  // Everything that touches the folder or the database runs outside the
  // service's lock: a folder that is slow to read (a large tree, a hostile
  // ignore file) must not hold up the status reads that take the lock.
  if (!project_id) project_id = _project_id_from_path(key);
  // The sweep's connection is opened beside the watcher's and while the
  // watcher is set up: the first statement on a connection parses the whole
  // schema, which took as long as the watcher's set-up.
  std::future<std::unique_ptr<Connection>> sweep_conn_opened;
  if (autostart_sweeps_) sweep_conn_opened = std::async(std::launch::async, [this] { return _open_connection(); });
  auto conn = _open_connection();
  _ensure_project_opt_in(*conn, key);

  auto runtime = std::make_shared<ProjectRuntime>();
  runtime->project_id = *project_id;
  runtime->project_path = key;
  FactoryArgs args{embedder, skip_policy.get()};
  // Read only once the folder is known to be opted in.
  args.gitignore = ingestion::load_gitignore(key);
  const SettledProject settled = settled_project(*project_id, key);
  if (listener_) {
    args.on_drained = [listener = listener_, settled](const std::vector<indexing::ReindexResult>& results) {
      const auto files = settled_files(results);
      if (files.empty()) return;
      tell(listener, "drain", [&](SettledChangeListener& l) { l.files_settled(settled, files); });
    };
  }
  try {
    runtime->watcher = watcher_factory_(std::move(conn), runtime->project_id, key, args);
    if (autostart_watchers_ && runtime->watcher) {
      runtime->watcher->start();
      runtime->watcher_started = true;
    }
  } catch (const NotOptedIn&) {
    throw;  // nothing is registered; a watcher already built goes with the runtime
  } catch (const std::exception& e) {
    runtime->watcher_error = error_kind(e) + ": " + e.what();
    logger()->warn("lifecycle: watcher construction failed: {}", e.what());
  }
  std::shared_ptr<Connection> sweep_conn = sweep_conn_opened.valid() ? sweep_conn_opened.get() : nullptr;

  std::unique_lock lock(lock_);
  if (stopped_) {
    lock.unlock();
    if (runtime->watcher) runtime->watcher->stop();
    throw std::runtime_error("IngestionService is stopping");
  }
  if (sweep_conn) {
    // The thread shares what it uses, so a sweep that outlives a bounded
    // join (or the service) still has its runtime, policy and factory.
    runtime->sweep_thread = std::make_shared<DaemonThread>(
        "branch-sweep-" + runtime->project_id,
        [runtime, sweep_conn, factory = sweep_factory_, policy = skip_policy, embedder = embedder,
         listener = listener_, settled, gitignore = args.gitignore] {
          _run_sweep(runtime, *sweep_conn, factory,
                     FactoryArgs{.embedder = embedder, .skip_policy = policy.get(), .gitignore = gitignore}, listener,
                     settled);
        });
  }
  projects_.emplace(key, runtime);
  order_.push_back(key);
  return runtime;
}

void IngestionService::remove_project(const std::string& project_path) {
  const std::string key = project_key(project_path);
  std::shared_ptr<ProjectRuntime> runtime;
  {
    std::lock_guard lock(lock_);
    auto it = projects_.find(key);
    if (it == projects_.end()) return;
    runtime = it->second;
    projects_.erase(it);
    std::erase(order_, key);
  }
  if (runtime->watcher) {
    try {
      runtime->watcher->stop();
    } catch (const std::exception& e) {
      logger()->debug("watcher stop raised on remove: {}", e.what());
    }
  }
  if (runtime->sweep_thread && runtime->sweep_thread->alive()) runtime->sweep_thread->join_for(SWEEP_JOIN_SECONDS);
  tell(listener_, "remove", [&](SettledChangeListener& l) { l.project_released(runtime->project_id); });
}

std::shared_ptr<ProjectRuntime> IngestionService::get_project(const std::string& project_path) const {
  std::lock_guard lock(lock_);
  auto it = projects_.find(project_key(project_path));
  return it == projects_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ProjectRuntime>> IngestionService::projects() const {
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<ProjectRuntime>> out;
  out.reserve(order_.size());
  for (const auto& key : order_) out.push_back(projects_.at(key));
  return out;
}

std::vector<std::string> IngestionService::_list_opted_in() {
  auto conn = _open_connection();
  return ingestion::opted_in_paths(*conn);  // the connection closes on every path out
}

void IngestionService::_ensure_project_opt_in(Connection& conn, const std::string& path) {
  auto state = ingestion::opt_in_state(conn, path);
  if (state && *state == ingestion::OPT_IN_STATE_OPTED_IN) return;
  throw NotOptedIn("IngestionService refused to add " + common::py_repr(path) +
                   " \u2014 project_opt_in.state is " + state.value_or("missing"));
}

std::string IngestionService::_project_id_from_path(const std::string& key) const {
  ProjectIdDerivation derivation;
  {
    std::lock_guard lock(derivation_mutex());
    derivation = installed_derivation();
  }
  return derivation ? derivation(*this, key) : default_project_id(key);
}

std::unique_ptr<Connection> IngestionService::_open_connection() const {
  auto conn = std::make_unique<Connection>(storage::open_core_file(db_path));
  // The first statement on a connection reads the whole schema (a third of
  // an attach's set-up); outside the lock, the two connections of an attach
  // read it side by side.
  const bool no_pages = conn->scalar("PRAGMA page_count")->as_int() == 0;
  std::lock_guard lock(init_mutex_);
  // Every attach opens two connections, and the schema pass (each table's
  // statement and the upgrade chain) took as long as the sweep's own set-up
  // on each; what it does lives in the file, so a file it has prepared
  // needs it again only once replaced.
  const auto file = file_identity(db_path);
  if (!file || file != initialised_file_ || no_pages) {
    storage::init_db(*conn);
    initialised_file_ = file;
  } else {
    storage::_load_vec_extension(*conn);
  }
  return conn;
}

SettledProject IngestionService::settled_project(const std::string& project_id, const std::string& key) const {
  return SettledProject{.project_id = project_id, .project_path = key, .db_path = db_path,
                        .resource_policy = resource_policy, .skip_policy = skip_policy};
}

void IngestionService::tell(const std::shared_ptr<SettledChangeListener>& listener, const char* what,
                            const std::function<void(SettledChangeListener&)>& call) {
  if (!listener) return;
  try {
    call(*listener);
  } catch (const std::exception& e) {
    logger()->warn("lifecycle: settled-change listener failed on {}: {}", what, e.what());
  }
}

void IngestionService::_run_sweep(const std::shared_ptr<ProjectRuntime>& runtime, Connection& conn,
                                  const SweepFactory& factory, const FactoryArgs& args,
                                  const std::shared_ptr<SettledChangeListener>& listener,
                                  const SettledProject& project) {
  bool swept = false;
  try {
    runtime->set_sweep_result(factory(conn, runtime->project_id, runtime->project_path, args));
    swept = true;
  } catch (const std::exception& e) {
    runtime->set_sweep_error(e.what());
    logger()->warn("lifecycle: branch-switch sweep failed for {}: {}", runtime->project_path, e.what());
  }
  if (swept) runtime->sweep_finished(conn);
  try {
    conn.close();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a failing close changes nothing here
  }
  if (swept) tell(listener, "sweep", [&](SettledChangeListener& l) { l.project_swept(project); });
}

}  // namespace core::ingestion_service
