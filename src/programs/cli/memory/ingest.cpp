// `ingest FILE --project P [--producer TAG] [--verify-chain]`: commits memory
// items written as JSON Lines straight into the core database through the
// audited transport, so each batch gets the same hash-chained, replay-exact
// acknowledgement as an item sent to the core's ingest route. No model
// server: the transport runs in its deterministic mode ("hash_v1"). With
// `--verify-chain` it only checks the project's acknowledgement chain.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "core/storage/db.hpp"
#include "engine/governance_outbox/settings.hpp"
#include "engine/ingest/schema_v0.hpp"
#include "engine/ingest/store.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace programs::cli {

namespace {

namespace ingest = engine::ingest;
namespace outbox = engine::governance_outbox;
using Json = nlohmann::ordered_json;

constexpr std::string_view kDash = " \u2014 ";

// Bounds of one input: more is refused before anything is committed.
constexpr std::size_t kMaxInputBytes = 64u << 20;
constexpr std::size_t kMaxInputLines = 100000;

[[noreturn]] void os_error(int err, const std::string& file) {
  throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + common::py_repr(file));
}

[[noreturn]] void too_large() {
  throw std::runtime_error("input exceeds " + std::to_string(kMaxInputBytes) + " bytes");
}

// At most kMaxInputBytes from `fd`; one byte more is refused.
std::string read_bounded(int fd, const std::string& file) {
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) os_error(errno, file);
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxInputBytes) too_large();
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The input's bytes. A named file must be a regular file (a FIFO or a
// device such as /dev/zero would block or read without end); standard
// input may be a pipe, and is bounded as it is read.
std::string read_input(const std::string& file) {
  std::string bytes;
  if (file == "-") {
    bytes = read_bounded(STDIN_FILENO, file);
  } else {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) os_error(errno, file);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) os_error(errno, file);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + common::py_repr(file));
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxInputBytes) too_large();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    bytes = read_bounded(fd, file);
  }
  if (!common::valid_utf8(bytes)) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t len = 0;
      const char32_t cp = common::decode_at(bytes, pos, len);
      if (cp == 0xFFFD && len == 1) break;
      pos += len;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", pos < bytes.size() ? static_cast<unsigned char>(bytes[pos]) : 0);
    throw std::runtime_error(std::string("'utf-8' codec can't decode byte ") + hex + " in position " +
                             std::to_string(pos));
  }
  return bytes;
}

void verify_only(core::Connection& conn, const std::string& project) {
  // A database nothing was ever ingested into holds an empty, intact chain;
  // checking it must not create the tables.
  const ingest::ChainReport report =
      ingest::ingest_tables_exist(conn) ? ingest::verify_ack_chain(conn, project)
                                        : ingest::ChainReport{true, 0, ingest::_GENESIS, std::nullopt};
  const std::string state = report.ok ? "OK" : "BROKEN at " + report.broken_at.value_or("None");
  std::cout << "ack chain [" << project << "]: " << state << kDash << report.count << " envelope(s), head "
            << report.head.substr(0, 16) << "..." << std::endl;
  exit_with(report.ok ? 0 : 2);
}

void run(core::Connection& conn, const ParsedArgs& args) {
  // The core's journal, write-ahead logging (kept in the file). While
  // another process holds the file the switch cannot be made; the commits
  // are then only slower.
  try {
    conn.execute("PRAGMA journal_mode=WAL").fetchall();
    conn.commit();
  } catch (const core::OperationalError&) {
  }
  conn.execute("PRAGMA synchronous = NORMAL");
  engine::memory::store::apply_v6_schema(conn);
  const std::string project = args.text("project").value_or("default");
  if (args.flag("verify_chain")) verify_only(conn, project);
  const auto file = args.text("file");
  if (!file) {
    std::cerr << "ingest: FILE required (JSONL; one item per line), or --verify-chain" << std::endl;
    exit_with(1);
  }
  // Lines break at every boundary of str.splitlines, as the producers of
  // these files expect.
  std::vector<std::string> lines;
  {
    std::vector<std::string> all = common::splitlines(read_input(*file));
    for (auto& line : all)
      if (!common::strip(line).empty()) lines.push_back(std::move(line));
  }
  if (lines.size() > kMaxInputLines)
    throw std::runtime_error("input holds " + std::to_string(lines.size()) + " items; at most " +
                             std::to_string(kMaxInputLines) + " are taken at once");
  // Every line is read before anything is committed: a bad line refuses the
  // whole input.
  std::vector<Json> items;
  items.reserve(lines.size());
  for (auto& line : lines) {
    items.push_back(common::parse_json(line));
    std::string().swap(line);
  }
  if (items.empty()) {
    std::cerr << "ingest: no items found" << std::endl;
    exit_with(1);
  }

  ingest::CommitOptions options;
  options.governance_product = outbox::governance_product_from_env();
  options.governance_max_undelivered =
      options.governance_product ? outbox::governance_max_undelivered_from_env() : outbox::DEFAULT_MAX_UNDELIVERED;
  if (options.governance_product) {
    // A journal that no longer reads is skipped (each one named in a warning)
    // so that it cannot block this run; the count says it was not resumed.
    std::vector<ingest::SetAsideJournal> set_aside;
    const auto recovered = ingest::recover_pending_envelopes(
        conn, {.commit = options, .skip_unreadable_journals = true, .set_aside = &set_aside});
    if (!recovered.empty()) std::cout << "recovered " << recovered.size() << " pending envelope(s)" << std::endl;
    if (!set_aside.empty())
      std::cout << "set aside " << set_aside.size() << " pending envelope(s) whose journal no longer reads (left pending)"
                << std::endl;
  }

  std::map<std::string, std::int64_t> tally;
  std::size_t envelopes = 0;
  const std::string producer = args.text("producer").value_or("quillmere-cli/0.1");
  for (std::size_t start = 0; start < items.size(); start += ingest::_MAX_ITEMS) {
    Json body = Json::object();
    body["schema"] = ingest::SCHEMA_V0;
    body["project_id"] = project;
    body["producer"] = producer;
    Json batch = Json::array();
    for (std::size_t i = start; i < items.size() && i < start + ingest::_MAX_ITEMS; ++i) batch.push_back(items[i]);
    body["items"] = std::move(batch);
    const ingest::IngestEnvelope envelope = ingest::IngestEnvelope::from_json(body);
    const ingest::IngestAck ack = ingest::commit_envelope(conn, envelope, options);
    ++envelopes;
    for (const auto& item : ack.items)
      ++tally[item.decision && !item.decision->empty() ? *item.decision : item.status];
    std::cout << "envelope " << ack.envelope_id.substr(0, 12) << "..." << (ack.replayed ? " (replayed)" : "")
              << ": " << ack.item_count << " item(s), chain head " << ack.ack_hash.substr(0, 12) << "..."
              << std::endl;
  }
  std::string summary;
  for (const auto& [key, count] : tally) {
    if (!summary.empty()) summary += ", ";
    summary += key + "=" + std::to_string(count);
  }
  std::cout << "done: " << items.size() << " item(s) in " << envelopes << " envelope(s)" << kDash << summary
            << std::endl;
  const ingest::ChainReport report = ingest::verify_ack_chain(conn, project);
  std::cout << "ack chain: " << (report.ok ? "OK" : "BROKEN") << " (" << report.count << " envelope(s))"
            << std::endl;
}

}  // namespace

void _cmd_ingest(const ParsedArgs& args) {
  // The core's own connection settings: write-ahead log, synchronous
  // NORMAL. Each item's progress is still committed before the next item is
  // routed (as over the core's route), but a commit no longer waits for the
  // disk (rollback-journal FULL cost eight fdatasync calls per item).
  auto conn = core::storage::open_core_file(core::storage::get_db_path());
  try {
    run(conn, args);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "ingest failed: " << e.what() << std::endl;
    conn.close();
    exit_with(1);
  }
  conn.close();
}

}  // namespace programs::cli
