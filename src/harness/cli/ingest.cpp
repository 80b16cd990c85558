// `ingest FILE --project P [--producer TAG] [--verify-chain]`: commits memory
// items written as JSON Lines straight into the core database through the
// audited transport, so each batch gets the same hash-chained, replay-exact
// acknowledgement as an item sent to the core's ingest route. No model
// server: the transport runs in its deterministic mode ("hash_v1"). With
// `--verify-chain` it only checks the project's acknowledgement chain.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "harness/cli/entry.hpp"
#include "harness/cli/handlers.hpp"
#include "quillmere/layer3/db.hpp"
#include "tessary_orvo/governance_outbox/settings.hpp"
#include "tessary_orvo/ingest/schema_v0.hpp"
#include "tessary_orvo/ingest/store.hpp"
#include "tessary_orvo/ingest/transport.hpp"
#include "tessary_orvo/memory/store/schema.hpp"

namespace harness::cli {

namespace {

namespace ingest = tessary_orvo::ingest;
namespace outbox = tessary_orvo::governance_outbox;
using Json = nlohmann::ordered_json;

constexpr std::string_view kDash = " \u2014 ";

// Reads the whole input into memory, from standard input for "-", and refuses it entirely if it is
// not valid UTF-8, so no part of a badly encoded file reaches the parser.
std::string read_input(const std::string& file) {
  std::string bytes;
  if (file == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      // Saved at once, because building the message below could overwrite errno.
      const int err = errno;
      throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                               common::py_repr(file));
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!common::valid_utf8(bytes)) {
    // Walks the text again to find the first bad byte for the message. A genuine U+FFFD in the
    // input is three bytes long, so only a replacement of length 1 marks malformed input: for the
    // bytes 61 62 ff the loop stops at position 2 and reports 0xff.
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t len = 0;
      const char32_t cp = common::decode_at(bytes, pos, len);
      if (cp == 0xFFFD && len == 1) break;
      pos += len;
    }
    char hex[8];
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, which would
    // print more than two digits and overrun the intended form.
    std::snprintf(hex, sizeof hex, "0x%02x", pos < bytes.size() ? static_cast<unsigned char>(bytes[pos]) : 0);
    throw std::runtime_error(std::string("'utf-8' codec can't decode byte ") + hex + " in position " +
                             std::to_string(pos));
  }
  return bytes;
}

void verify_only(quillmere::Connection& conn, const std::string& project) {
  // A database nothing was ever ingested into holds an empty, intact chain;
  // checking it must not create the tables.
  const ingest::ChainReport report =
      ingest::ingest_tables_exist(conn) ? ingest::verify_ack_chain(conn, project)
                                        : ingest::ChainReport{true, 0, ingest::_GENESIS, std::nullopt};
  const std::string state = report.ok ? "OK" : "BROKEN at " + report.broken_at.value_or("None");
  std::cout << "ack chain [" << project << "]: " << state << kDash << report.count << " envelope(s), head "
            << report.head.substr(0, 16) << "..." << std::endl;
  // Status 2 tells a broken chain apart from the 1 that failed runs use. The caller continues into
  // the ingest path after this function, so it relies on exit_with not returning.
  exit_with(report.ok ? 0 : 2);
}

void run(quillmere::Connection& conn, const ParsedArgs& args) {
  tessary_orvo::memory::store::apply_v6_schema(conn);
  const std::string project = args.text("project").value_or("default");
  if (args.flag("verify_chain")) verify_only(conn, project);
  const auto file = args.text("file");
  if (!file) {
    std::cerr << "ingest: FILE required (JSONL; one item per line), or --verify-chain" << std::endl;
    // The file name is dereferenced just below, so this too depends on exit_with not returning.
    exit_with(1);
  }
  // Lines break at every boundary of str.splitlines, as the producers of
  // these files expect.
  std::vector<Json> items;
  // Every line is parsed before the first commit, so a malformed line anywhere in the input throws
  // before any of its items is stored. Blank lines are passed over.
  for (const auto& line : common::splitlines(read_input(*file))) {
    if (common::strip(line).empty()) continue;
    items.push_back(common::parse_json(line));
  }
  if (items.empty()) {
    std::cerr << "ingest: no items found" << std::endl;
    exit_with(1);
  }

  ingest::CommitOptions options;
  options.governance_product = outbox::governance_product_from_env();
  // The limit is read from the environment only when a governance product is set; otherwise the
  // default applies.
  options.governance_max_undelivered =
      options.governance_product ? outbox::governance_max_undelivered_from_env() : outbox::DEFAULT_MAX_UNDELIVERED;
  if (options.governance_product) {
    // Envelopes left pending are recovered before new ones are committed, with the same commit
    // options. This happens only with a governance product set.
    const auto recovered = ingest::recover_pending_envelopes(
        conn, {.commit = options, .skip_unreadable_journals = true});
    if (!recovered.empty()) std::cout << "recovered " << recovered.size() << " pending envelope(s)" << std::endl;
  }

  // An ordered map, so the summary lists its keys alphabetically whatever order the items came in.
  std::map<std::string, std::int64_t> tally;
  std::size_t envelopes = 0;
  const std::string producer = args.text("producer").value_or("quillmere-cli/0.1");
  // Cuts the items into envelopes of at most _MAX_ITEMS, in input order; with a limit of 100, 250
  // items would make envelopes of 100, 100 and 50. Each is committed by its own call, and nothing
  // here undoes earlier ones when a later one throws.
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
    // An item counts under its decision when it has a non-empty one, else under its status, so
    // each item adds exactly one to the tally.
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
  // Checks the project's chain rather than this run's envelopes, so the count can exceed the
  // number just committed. The result is only printed here; the exit status that depends on it
  // belongs to --verify-chain.
  const ingest::ChainReport report = ingest::verify_ack_chain(conn, project);
  std::cout << "ack chain: " << (report.ok ? "OK" : "BROKEN") << " (" << report.count << " envelope(s))"
            << std::endl;
}

}  // namespace

void _cmd_ingest(const ParsedArgs& args) {
  // Opened outside the try, so a failure to open the database escapes to the caller without the
  // "ingest failed" line.
  auto conn = quillmere::layer3::open_core_file(quillmere::layer3::get_db_path());
  try {
    run(conn, args);
  } catch (const std::exception& e) {
    // Flushes the progress lines before the error is written, so they come out ahead of it when
    // both streams share a terminal. The connection is then closed before exit_with ends the
    // command.
    std::cout.flush();
    std::cerr << "ingest failed: " << e.what() << std::endl;
    conn.close();
    exit_with(1);
  }
  conn.close();
}

}  // namespace harness::cli
