#include "engine/memory/facts/fact_ledger/provenance.hpp"

#include <algorithm>

#include <optional>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::memory::fact_ledger {

using core::Connection;

std::string session_sha(std::string_view raw_text, std::string_view project_id) {
  if (project_id == "default") return common::sha256_hex(raw_text);
  std::string material(project_id);
  material.push_back('\0');
  material.append(raw_text);
  return common::sha256_hex(material);
}

std::string provenance_hash(std::string_view session_id, std::string_view quote) {
  std::string material(session_id);
  material.push_back('|');
  material.append(quote);
  return common::sha256_hex(material);
}

std::string _norm_ws(std::string_view s) {
  // Plain ASCII (most entity names and quotes) in one pass: the same blanks
  // (\t..\r, \x1c..\x1f, space) and the same lower-casing as below.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    for (const char c : s) {
      if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) {
        gap = !out.empty();
        continue;
      }
      if (gap) out.push_back(' ');
      gap = false;
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
  }
  std::string out;
  for (const auto& piece : common::split_whitespace(common::lower(common::strip(s)))) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

namespace {

// Code-point position of the first occurrence of `needle` in `haystack`.
std::optional<std::size_t> cp_find(std::string_view haystack, std::string_view needle) {
  const std::size_t at = haystack.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return common::cp_len(haystack.substr(0, at));
}

// Where the trimmed quote sits in the turn: its first exact occurrence, else
// the first case-blind one whose slice also matches after normal form.
std::optional<std::size_t> locate_quote(std::string_view content, std::string_view trimmed_quote) {
  if (auto at = cp_find(content, trimmed_quote)) return at;
  const auto at = cp_find(common::lower(content), common::lower(trimmed_quote));
  if (!at) return std::nullopt;
  // The position counts in the lower-cased text and is read back in the
  // stored one; the normal-form test rejects a slice that has shifted.
  const std::size_t length = common::cp_len(trimmed_quote);
  if (_norm_ws(common::cp_slice(content, *at, length)) != _norm_ws(trimmed_quote)) return std::nullopt;
  return at;
}

}  // namespace

bool verify_quote(Connection& conn, std::int64_t event_id) {
  const auto row = conn.query_one(
      "SELECT f.quote, f.span_start, f.span_end, f.turn_id, f.session_id, t.content, t.role "
      "FROM fl_fact_events f LEFT JOIN fl_turns t ON t.turn_id = f.turn_id WHERE f.event_id = ?",
      {event_id});
  if (!row) return false;
  const std::string quote = (*row)[0].opt_text().value_or("");
  const auto span_start = (*row)[1].opt_int();
  const auto span_end = (*row)[2].opt_int();
  const bool has_turn = !(*row)[3].is_null();
  const std::optional<std::string> content =
      (*row)[6].opt_text() == std::optional<std::string>("user") ? (*row)[5].opt_text() : std::nullopt;
  const std::string norm_quote = _norm_ws(quote);

  bool ok = false;
  if (content && span_start && span_end && *span_start >= 0 && *span_start < *span_end &&
      static_cast<std::size_t>(*span_end) <= common::cp_len(*content)) {
    const auto slice = common::cp_slice(*content, static_cast<std::size_t>(*span_start),
                                        static_cast<std::size_t>(*span_end - *span_start));
    ok = _norm_ws(slice) == norm_quote;
  }
  if (!ok && content && _norm_ws(*content).find(norm_quote) != std::string::npos) {
    ok = true;
    if (!span_start) {
      const std::string_view trimmed = common::strip(quote);
      if (const auto at = locate_quote(*content, trimmed)) {
        const auto start = static_cast<std::int64_t>(*at);
        conn.execute("UPDATE fl_fact_events SET span_start = ?, span_end = ? WHERE event_id = ?",
                     {start, start + static_cast<std::int64_t>(common::cp_len(trimmed)), event_id});
      }
    }
  }
  if (!ok && !has_turn) {
    // instr, not LIKE: a quote holding "%" or "_" must not match text that
    // is not there.
    ok = conn.query_one("SELECT 1 FROM fl_turns WHERE session_id = ? AND role = 'user' "
                        "AND instr(lower(content), ?) > 0 LIMIT 1",
                        {(*row)[4], norm_quote})
             .has_value();
  }
  conn.execute("UPDATE fl_fact_events SET row_state = ? WHERE event_id = ? AND row_state = 'candidate'",
               {ok ? "verified" : "quarantined", event_id});
  ledger::commit_write(conn);
  return ok;
}

}  // namespace engine::memory::fact_ledger
