/*
 * Records assertions about a project's code once the quotation supplied with them has been found
 * in a file under the project root, and reads them back by project, subject and relation. A write
 * proves the quote first, hashes path and quote into the evidence, commits a one-item envelope and
 * turns the acknowledgement and the stored row into a status. A read fetches the active row and
 * the most recently retired one. Both apply the schema before they use the assertions table, and
 * both answer blank required fields with status "rejected" without opening a connection.
 */
#include "engine/mcp_tools/verified_facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/mcp_tools/core_connection.hpp"
#include "engine/mcp_tools/project_delivery.hpp"
#include "engine/memory/base/ledger/text.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace engine::mcp_tools {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* COMMITTED_INSTRUCTION =
    "Use the current value in future routed answers; retired values are withheld.";
constexpr const char* RETAINED_INSTRUCTION =
    "This value is retained for audit only and is not active. Verify the current project source before using it.";

// Gives messages such as "[Errno 2] No such file or directory: '/srv/app/a.cpp'". The error number
// is taken by value, so the string building here cannot change it.
[[noreturn]] void raise_os_error(int err, const std::string& path) {
  throw SourceOsError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + common::py_repr(path));
}

// Equal to the root or below it, on whole components.
bool inside(const std::string& path, const std::string& root) {
  // A plain text comparison, so both paths must already be resolved. The added "/" keeps
  // "/srv/app2" from counting as below "/srv/app"; the root "/" already ends in one, and "//"
  // would match nothing.
  if (path == root) return true;
  const std::string prefix = root == "/" ? root : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

struct Fd {
  // Owns the descriptor and closes it on every exit, a throw included. It must not be copied,
  // since each copy would close the same number.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's text as a text-mode read gives it: UTF-8 with undecodable bytes
// as U+FFFD, CR LF and lone CR as LF.
std::string decoded_text(std::string bytes) {
  // Valid text is moved through untouched; only bytes that are not valid UTF-8 take the detour
  // through code points.
  std::string text = common::valid_utf8(bytes) ? std::move(bytes) : common::from_u32(common::to_u32(bytes));
  if (text.find('\r') == std::string::npos) return text;
  // CR LF must go first: replacing lone CRs first would turn "a\r\nb" into "a\n\nb", and a quote
  // spanning both lines would no longer match.
  text = common::replace_all(text, "\r\n", "\n");
  return common::replace_all(text, "\r", "\n");
}

Json json_of(const core::Value& v) {
  switch (v.type()) {
    case core::Value::Type::null:
      return nullptr;
    case core::Value::Type::integer:
      return v.as_int();
    case core::Value::Type::real:
      return v.as_double();
    case core::Value::Type::text:
      return v.as_text();
    case core::Value::Type::blob:
      return v.as_blob().bytes;
  }
  return nullptr;
}

Json view_of(const std::vector<core::Row>& rows, std::initializer_list<const char*> columns) {
  // No row gives null, which the caller can tell from a row whose columns are null. Only the first
  // row is used, and the names listed must be among the selected columns.
  if (rows.empty()) return nullptr;
  Json out = Json::object();
  for (const char* c : columns) out[c] = json_of(rows.front()[c]);
  return out;
}

}  // namespace

std::string _evidence_sha256(std::string_view relative_path, std::string_view quote) {
  // The newline keeps path "a" with quote "bc" apart from path "ab" with quote "c". Only path and
  // quote are hashed, so edits elsewhere in the file leave the evidence unchanged.
  std::string data(relative_path);
  data += '\n';
  data += quote;
  return common::sha256_hex(data);
}

std::pair<std::string, std::string> _verified_source_quote(core::Connection& conn, const std::string& project_id,
                                                           const std::string& source_path,
                                                           const std::string& source_quote,
                                                           const std::string& object_value) {
  // Trimming drops the indentation of the quote's first line, but line breaks and indentation
  // further in must match the file exactly.
  const std::string quote(common::strip(source_quote));
  const std::string value(common::strip(object_value));
  // The limit is counted in characters, not bytes, so a quote of non-ASCII text may take up more
  // than 4096 bytes.
  const std::size_t quote_len = common::cp_len(quote);
  if (quote_len == 0 || quote_len > MAX_QUOTE_CHARS)
    throw ValueError("source_quote must contain 1..4096 characters");
  // An exact, case-sensitive match: value "Debug" with quote "mode = debug" is refused.
  if (value.empty() || quote.find(value) == std::string::npos)
    throw ValueError("the asserted object must appear exactly in source_quote");

  fs::path root_path;
  // Only a vanished root folder is converted here; the ValueError for an unknown or disabled
  // project passes through to the caller.
  try {
    root_path = _managed_project_root(conn, project_id);
  } catch (const fs::filesystem_error& e) {
    raise_os_error(e.code().value(), e.path1().string());
  }
  const std::string root = root_path.string();

  const std::string supplied(common::strip(source_path));
  // An absolute path is accepted as it stands and a relative one is taken from the root; neither
  // is trusted until it has been resolved and compared below.
  const fs::path candidate = fs::path(supplied).is_absolute() ? fs::path(supplied) : root_path / supplied;
  char buf[PATH_MAX];
  // Resolves links and ".." and fails for a missing file. The text comparison needs this: with
  // root "/srv/app", "src/../../x.txt" starts with the root when joined but resolves to
  // "/srv/x.txt" and is refused.
  if (::realpath(candidate.c_str(), buf) == nullptr) raise_os_error(errno, candidate.string());
  const std::string resolved(buf);
  if (!inside(resolved, root)) throw ValueError("source_path must resolve inside the registered project");

  // One descriptor for the checks and the read. O_NOFOLLOW refuses a final
  // link swapped in since resolution; O_NONBLOCK keeps a FIFO from blocking
  // the open before its type is seen.
  Fd file{::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    // ELOOP is how O_NOFOLLOW reports a link as the last component, so it gets the same refusal as
    // a path outside the root.
    if (errno == ELOOP) throw ValueError("source_path must resolve inside the registered project");
    raise_os_error(errno, resolved);
  }
  // A directory above the file may have been swapped for a link as well:
  // the opened file's own path must still lie inside the root.
  char opened[PATH_MAX];
  const std::string fd_link = "/proc/self/fd/" + std::to_string(file.fd);
  // readlink writes no terminator, so the buffer is offered one byte short to leave room for it.
  const ssize_t n = ::readlink(fd_link.c_str(), opened, sizeof opened - 1);
  if (n > 0) {
    opened[n] = '\0';
    if (!inside(opened, root)) throw ValueError("source_path must resolve inside the registered project");
  }
  struct ::stat st {};
  // Asks the descriptor, not the path, so type and size belong to the very file that will be read.
  if (::fstat(file.fd, &st) != 0) raise_os_error(errno, resolved);
  // Opening a directory read-only succeeds, so directories are turned away here, along with FIFOs
  // and devices.
  if (!S_ISREG(st.st_mode)) throw ValueError("source_path must be a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > MAX_SOURCE_BYTES)
    throw ValueError("source_path exceeds the 4 MiB verified-write limit");
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);

  // A file that grows after the check is still held to the limit.
  std::string bytes;
  // One byte beyond the limit is enough to notice an oversized file: at 4 MiB, 4194304 bytes pass
  // and a 4194305th is refused, however large the file has become.
  bytes.resize(MAX_SOURCE_BYTES + 1);
  std::size_t got = 0;
  // read may return less than asked for, so the loop goes on until end of file or a full buffer; a
  // call interrupted by a signal is repeated.
  while (got < bytes.size()) {
    const ssize_t r = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, resolved);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got > MAX_SOURCE_BYTES) throw ValueError("source_path exceeds the 4 MiB verified-write limit");
  // Cuts off the unused zero bytes, which would otherwise be decoded as part of the file.
  bytes.resize(got);

  // Searches the decoded text, in which every line end is LF, so a quote written with LF also
  // matches a file stored with CR LF.
  if (decoded_text(std::move(bytes)).find(quote) == std::string::npos)
    throw ValueError("source_quote is not present in the current file bytes");

  // Root "/srv/app" and file "/srv/app/src/a.cpp" give substr(9), "src/a.cpp"; for root "/" only
  // the one slash is cut. Working from the resolved path means that different spellings of one
  // file, or a link to it, give the same path and so the same evidence.
  std::string relative = resolved == root ? std::string(".") : resolved.substr(root == "/" ? 1 : root.size() + 1);
  return {relative, quote};
}

Json tool_remember_verified_code_fact(const std::string& project_id, const std::string& subject,
                                      const std::string& relation, const std::string& object,
                                      const std::string& source_path, const std::string& source_quote) {
  const std::string pid(common::strip(project_id));
  const std::string subj(common::strip(subject));
  const std::string rel(common::strip(relation));
  const std::string obj(common::strip(object));
  // Path and quote are not tested here; an empty quote is refused by _verified_source_quote.
  if (pid.empty() || subj.empty() || rel.empty() || obj.empty())
    return Json{{"status", "rejected"}, {"reason", "project_id, subject, relation, and object are required"}};

  return _with_core_connection([&](core::Connection& conn) -> Json {
    std::string path, quote;
    // Verification comes before the schema and the ledger, so a refusal writes nothing to either.
    // These handlers cover only this step: errors from the schema or the commit leave the function
    // as exceptions.
    try {
      std::tie(path, quote) = _verified_source_quote(conn, pid, source_path, source_quote, obj);
    } catch (const ValueError& e) {
      return Json{{"status", "rejected"}, {"reason", e.what()}};
    } catch (const SourceOsError& e) {
      return Json{{"status", "rejected"}, {"reason", e.what()}};
    } catch (const core::Error& e) {
      return Json{{"status", "rejected"}, {"reason", e.what()}};
    }

    memory::store::apply_v6_schema(conn);
    const std::string evidence = _evidence_sha256(path, quote);
    ingest::IngestEnvelope fields;
    fields.project_id = pid;
    fields.producer = "mcp/remember_verified_code_fact:" + path;
    // The same fact with the same evidence gives the same key, so a repeated call can be
    // recognised and reported as replayed. A changed object, path or quote gives a new key.
    fields.idempotency_key = common::sha256_hex(pid + "\n" + subj + "\n" + rel + "\n" + obj + "\n" + evidence);
    ingest::IngestItem item;
    item.kind = "assertion";
    item.subject = subj;
    item.relation = rel;
    item.object = obj;
    // Reads, for example, "parser max_depth 64", then on the next line "SOURCE src/a.cpp:
    // max_depth = 64".
    item.text = subj + " " + rel + " " + obj + "\nSOURCE " + path + ": " + quote;
    // Justified only by the successful check above; code that skips _verified_source_quote must
    // not set this.
    item.unverified = false;
    fields.items.push_back(std::move(item));
    const auto envelope = ingest::IngestEnvelope::from_fields(std::move(fields));

    const ingest::IngestAck ack = ingest::commit_envelope(conn, envelope);
    // The envelope carried one item, so the first acknowledgement is the one for this fact.
    if (ack.items.empty()) return Json{{"status", "error"}, {"reason", "ledger write failed"}};
    const ingest::ItemAck& first = ack.items.front();
    if (first.status != "committed")
      return Json{{"status", "error"},
                  {"reason", first.error && !first.error->empty() ? *first.error : std::string("ledger write failed")}};

    // An item acknowledged as committed need not be the active value, so the row's own status is
    // read too. Without an id, a row or a status this stays empty, and the decision alone settles
    // the outcome.
    std::optional<std::string> ledger_status;
    if (first.ledger_id) {
      auto rows = conn.query("SELECT status FROM assertions WHERE id = ?", {*first.ledger_id});
      if (!rows.empty() && !rows.front()[0].is_null()) ledger_status = rows.front()[0].as_text();
    }
    const Json decision = first.decision ? Json(*first.decision) : Json(nullptr);
    const Json ledger_id = first.ledger_id ? Json(*first.ledger_id) : Json(nullptr);
    // An empty optional compares unequal to a string, so a missing decision or status needs no
    // test of its own.
    const bool quarantined = first.decision == "quarantined" || ledger_status == "quarantined";
    const bool retired = ledger_status == "superseded" || ledger_status == "demoted";
    // Quarantine takes precedence: decision "quarantined" with a row marked "superseded" is
    // reported as "quarantined". The reply names the ledger status and warns against using the
    // value.
    if (quarantined || retired)
      return Json{{"status", quarantined ? "quarantined" : "retired"},
                  {"project_id", pid},
                  {"source_path", path},
                  {"evidence_sha256", evidence},
                  {"decision", decision},
                  {"ledger_status", ledger_status ? Json(*ledger_status) : Json(nullptr)},
                  {"ledger_id", ledger_id},
                  {"replayed", ack.replayed},
                  {"instruction", RETAINED_INSTRUCTION}};
    return Json{{"status", "committed"},
                {"project_id", pid},
                {"source_path", path},
                {"evidence_sha256", evidence},
                {"decision", decision},
                {"ledger_id", ledger_id},
                {"superseded_id", first.superseded_id ? Json(*first.superseded_id) : Json(nullptr)},
                {"replayed", ack.replayed},
                {"instruction", COMMITTED_INSTRUCTION}};
  });
}

Json tool_get_verified_code_fact(const std::string& project_id, const std::string& subject,
                                 const std::string& relation) {
  const std::string pid(common::strip(project_id));
  const std::string subj(common::strip(subject));
  const std::string rel(common::strip(relation));
  if (pid.empty() || subj.empty() || rel.empty())
    return Json{{"status", "rejected"}, {"reason", "project_id, subject, and relation are required"}};

  return _with_core_connection([&](core::Connection& conn) -> Json {
    // Has to precede the queries, which need the assertions table.
    memory::store::apply_v6_schema(conn);
    // The lookup columns hold normalised names, so the caller's names go through normalize_entity
    // before they are compared; the project id is matched as trimmed.
    const core::Params key{pid, memory::ledger::normalize_entity(subj), memory::ledger::normalize_entity(rel)};
    const Json current = view_of(
        conn.query("SELECT id, subject, relation, object, valid_from, recorded_at, dirty FROM assertions"
                   " WHERE project_id = ? AND subject_norm = ? AND relation_norm = ? AND status = 'active' LIMIT 1",
                   key),
        {"id", "subject", "relation", "object", "valid_from", "recorded_at", "dirty"});
    // Of several retired values the one with the latest valid_to wins, and the higher id breaks a
    // tie: ids 7 and 9 retired at the same time give 9. It is fetched whether or not an active row
    // exists, so a "not_found" reply may still carry a previous value.
    const Json previous = view_of(
        conn.query("SELECT id, subject, relation, object, valid_from, valid_to, recorded_at FROM assertions"
                   " WHERE project_id = ? AND subject_norm = ? AND relation_norm = ? AND status = 'superseded'"
                   " ORDER BY valid_to DESC, id DESC LIMIT 1",
                   key),
        {"id", "subject", "relation", "object", "valid_from", "valid_to", "recorded_at"});
    std::string status = "ready";
    const char* instruction = "Use the active value; do not resurrect the retired value.";
    // A dirty mark of 0 or null leaves the value ready; another number, or a non-null value that
    // is not a number, makes it stale. A stale row is still returned in "current". The key is read
    // from a const object, which requires it to exist, so "dirty" must stay in the column list
    // above.
    if (current.is_null()) {
      status = "not_found";
      instruction = "No active source-verified value exists for this key.";
    } else if (const Json& dirty = current["dirty"]; dirty.is_number() ? dirty.get<double>() != 0 : !dirty.is_null()) {
      status = "stale";
      instruction = "The source changed after verification. Do not use this value until it is verified again.";
    }
    return Json{{"status", status},
                {"project_id", pid},
                {"current", current},
                {"previous", previous},
                {"instruction", instruction}};
  });
}

core::mcp::ToolHandlerPtr remember_verified_code_fact_tool() {
  using core::mcp::ParamType;
  // One shared handler, created on first use. No parameter has a default, and the lambda reads
  // each with at(), so the names there must match this list.
  static const auto tool = std::make_shared<const core::mcp::ToolHandler>(core::mcp::ToolHandler{
      std::string(REMEMBER_VERIFIED_CODE_FACT_DESCRIPTION),
      {{"project_id", ParamType::text, std::nullopt, ""},
       {"subject", ParamType::text, std::nullopt, ""},
       {"relation", ParamType::text, std::nullopt, ""},
       {"object", ParamType::text, std::nullopt, ""},
       {"source_path", ParamType::text, std::nullopt, ""},
       {"source_quote", ParamType::text, std::nullopt, ""}},
      [](const Json& a) {
        return tool_remember_verified_code_fact(
            a.at("project_id").get<std::string>(), a.at("subject").get<std::string>(),
            a.at("relation").get<std::string>(), a.at("object").get<std::string>(),
            a.at("source_path").get<std::string>(), a.at("source_quote").get<std::string>());
      }});
  return tool;
}

core::mcp::ToolHandlerPtr get_verified_code_fact_tool() {
  using core::mcp::ParamType;
  static const auto tool = std::make_shared<const core::mcp::ToolHandler>(core::mcp::ToolHandler{
      std::string(GET_VERIFIED_CODE_FACT_DESCRIPTION),
      {{"project_id", ParamType::text, std::nullopt, ""},
       {"subject", ParamType::text, std::nullopt, ""},
       {"relation", ParamType::text, std::nullopt, ""}},
      [](const Json& a) {
        return tool_get_verified_code_fact(a.at("project_id").get<std::string>(), a.at("subject").get<std::string>(),
                                           a.at("relation").get<std::string>());
      }});
  return tool;
}

}  // namespace engine::mcp_tools
